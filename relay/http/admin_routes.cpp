/*
 * Binds the operator's tenant, account, billing, audit and report key endpoints to calls on
 * runtime.admin. List routes first describe their query as a small struct whose descriptor names
 * the accepted keys and limits; with_admin_query fills it, and admin_call then checks the operator
 * before the lambda runs. Query and body are therefore read before the operator check. Most
 * handlers only pass values on; the tenant upsert also compares two ids, and key revocation builds
 * its JSON by hand.
 */
#include "relay/http/admin_routes.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/api/accounts_records.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/record.hpp"
#include "relay/http/admin_route_support.hpp"
#include "relay/http/refusals.hpp"
#include "relay/services/admin/activation.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::OperationOrigin;
using namespace admin_detail;

// Shared by the account, order, audit event and operation audit lists, so a change here moves the
// cap of all four.
constexpr std::int64_t kMaxListLimit = 500;
// has_default() in the descriptors takes no value; the number used when a request omits the limit
// comes from the member initialisers that name this constant.
constexpr std::int64_t kDefaultListLimit = 100;

// Query of the account list. Each member needs a matching entry in descriptor(), which ties it to
// its key in the URL.
struct AdminAccountListQuery {
  std::int64_t limit = kDefaultListLimit;
  std::int64_t offset = 0;
  // Stays empty when the key is absent, which is distinct from an empty string and reaches the
  // service as no status at all.
  std::optional<std::string> status;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& AdminAccountListQuery::descriptor() {
  using R = AdminAccountListQuery;
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. Later calls return the same object, so callers may hold the reference. The other
  // query descriptors here rely on the same pattern.
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "AdminAccountListQuery",
      {protocol::field<&R::limit>("limit").range(1, kMaxListLimit).has_default(),
       protocol::field<&R::offset>("offset").at_least(0).has_default(),
       protocol::field<&R::status>("status").one_of({"active", "disabled"}).has_default()});
  return d;
}

// The funnel has its own, lower cap instead of sharing the list limit.
constexpr std::int64_t kMaxActivationRecentLimit = 100;

struct AdminActivationFunnelQuery {
  // The default is the service's own constant while the cap is set in this file, so the two can
  // drift: a default above 100 would lie outside the range that the descriptor declares.
  std::int64_t recent_limit = services::DEFAULT_ACTIVATION_RECENT_LIMIT;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& AdminActivationFunnelQuery::descriptor() {
  using R = AdminActivationFunnelQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "AdminActivationFunnelQuery", {protocol::field<&R::recent_limit>("recent_limit")
                                         .range(1, kMaxActivationRecentLimit)
                                         .has_default()});
  return d;
}

// Has no offset, unlike the other lists: a caller can set how many orders come back but cannot
// page through them.
struct AdminOrderListQuery {
  std::int64_t limit = kDefaultListLimit;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& AdminOrderListQuery::descriptor() {
  using R = AdminOrderListQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "AdminOrderListQuery",
      {protocol::field<&R::limit>("limit").range(1, kMaxListLimit).has_default()});
  return d;
}

// The account id is free text here, with no list of allowed values, so an unknown id passes the
// query check and goes on to the service.
struct AdminAuditEventsQuery {
  std::optional<std::string> account_id;
  std::int64_t limit = kDefaultListLimit;
  std::int64_t offset = 0;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& AdminAuditEventsQuery::descriptor() {
  using R = AdminAuditEventsQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "AdminAuditEventsQuery",
      {protocol::field<&R::account_id>("account_id").has_default(),
       protocol::field<&R::limit>("limit").range(1, kMaxListLimit).has_default(),
       protocol::field<&R::offset>("offset").at_least(0).has_default()});
  return d;
}

// The two target filters are independent: the descriptor accepts an id without a type, and a type
// without an id.
struct AdminOperationAuditQuery {
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::int64_t limit = kDefaultListLimit;
  std::int64_t offset = 0;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& AdminOperationAuditQuery::descriptor() {
  using R = AdminOperationAuditQuery;
  // The target types form a closed list. When the service starts to record a new kind of target,
  // its name must be added here too, or operators cannot filter by it.
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "AdminOperationAuditQuery",
      {protocol::field<&R::target_type>("target_type")
           .one_of({"account", "channel", "upstream_credential", "channel_upstream_credential",
                    "channel_model_route", "billing_price", "billing_order", "report_signing_key"})
           .has_default(),
       protocol::field<&R::target_id>("target_id").has_default(),
       protocol::field<&R::limit>("limit").range(1, kMaxListLimit).has_default(),
       protocol::field<&R::offset>("offset").at_least(0).has_default()});
  return d;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
nlohmann::ordered_json report_key_json(const store::ReportSigningKeyRow& row) {
  nlohmann::ordered_json out;
  out["key_id"] = row.key_id;
  out["public_key"] = row.public_key;
  out["status"] = row.status;
  out["first_seen_at"] = row.first_seen_at;
  out["last_seen_at"] = row.last_seen_at;
  // A missing time is written as null rather than left out, so the key set is the same for each
  // row. The explicit ordered_json gives the conditional a type that nullptr can convert to, and
  // the optional is dereferenced only when it holds a value.
  out["retired_at"] = row.retired_at ? nlohmann::ordered_json(*row.retired_at) : nullptr;
  out["revoked_at"] = row.revoked_at ? nlohmann::ordered_json(*row.revoked_at) : nullptr;
  return out;
}

// Passed to plain by name, so its parameters must stay in the order runtime, request, origin. The
// answer is built from the rows that the revoking call returns, which saves a second read that
// might see a different state.
Response revoke_report_key(const RelayRuntime& runtime, Request& request,
                           const OperationOrigin& origin) {
  // Starting from array() makes an empty result come out as [] instead of null.
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& row :
       runtime.admin->revoke_report_signing_key(request.param("key_id"), origin)) {
    keys.push_back(report_key_json(row));
  }
  // nlohmann reads a list of pairs that each begin with a string as an object, so this yields
  // {"ok": true, "keys": [...]}.
  return Response::json(nlohmann::ordered_json{{"ok", true}, {"keys", std::move(keys)}});
}

// As with the channel routes, the handlers refer to `slot` for as long as the router may call
// them.
void register_account_routes(platform::Router& router, RuntimeSlot& slot) {
  router.put(
      "/v1/admin/tenants/{tenant_id}",
      with_admin_body<protocol::TenantUpsertRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::TenantUpsertRequest& body, const OperationOrigin& origin) {
            // The tenant is named twice, in the path and in the body, and the service sees only
            // the body. A PUT to .../tenants/a whose body says "b" is refused here, since it would
            // otherwise write a tenant other than the one addressed. The check relies on refuse
            // not coming back to the handler.
            if (body.tenant_id != request.param("tenant_id")) {
              refuse(Refusal::TenantIdMismatch);
            }
            return Response::record(runtime.admin->upsert_tenant(body, origin));
          }));
  router.patch(
      "/v1/admin/tenants/{tenant_id}/policy",
      with_admin_body<protocol::TenantPolicyUpdateRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::TenantPolicyUpdateRequest& body, const OperationOrigin& origin) {
            // Here the tenant id is taken from the path and handed over beside the body, so there
            // is no second id to compare.
            return Response::record(
                runtime.admin->update_policy(request.param("tenant_id"), body, origin));
          }));
  router.post(
      "/v1/admin/accounts",
      with_admin_body<protocol::AdminAccountCreateRequest>(
          slot, [](const RelayRuntime& runtime, Request&,
                   const protocol::AdminAccountCreateRequest& body, const OperationOrigin& origin) {
            return Response::record(runtime.admin->create_account(body, origin));
          }));
  router.get(
      "/v1/admin/accounts",
      with_admin_query<AdminAccountListQuery>(slot, [](const RelayRuntime& runtime, Request&,
                                                       const AdminAccountListQuery& query,
                                                       const OperationOrigin&) {
        // The view points into `query`, which outlives the call. It is set only when a status was
        // sent, so absence is passed on as absence and not as "".
        std::optional<std::string_view> status;
        if (query.status) status = *query.status;
        return Response::record(runtime.admin->list_accounts(query.limit, query.offset, status));
      }));
  router.get("/v1/admin/activation-funnel",
             with_admin_query<AdminActivationFunnelQuery>(
                 slot, [](const RelayRuntime& runtime, Request&,
                          const AdminActivationFunnelQuery& query, const OperationOrigin&) {
                   return Response::record(runtime.admin->activation_funnel(query.recent_limit));
                 }));
  router.get("/v1/admin/accounts/{account_id}",
             plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin&) {
               return Response::record(runtime.admin->get_account(request.param("account_id")));
             }));
  router.patch(
      "/v1/admin/accounts/{account_id}/plan",
      with_admin_body<protocol::PlanUpdateRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::PlanUpdateRequest& body, const OperationOrigin& origin) {
            return Response::record(
                runtime.admin->update_account_plan(request.param("account_id"), body, origin));
          }));
  router.post(
      "/v1/admin/accounts/{account_id}/credit/actions",
      with_admin_body<protocol::AdminCreditActionRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::AdminCreditActionRequest& body, const OperationOrigin& origin) {
            // The ledger's own refusals (spendable credit short, a
            // reused key with other terms) are the operator's to read: the
            // store's value errors are answered 409 with their text.
            return Response::record(
                runtime.admin->apply_credit_action(request.param("account_id"), body, origin));
          }));
  router.post(
      "/v1/admin/accounts/{account_id}/rotate-token",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
        return Response::record(
            runtime.admin->rotate_account_token(request.param("account_id"), origin));
      }));
  // Same helper as for channels, with the account operations given in the order save, remove,
  // test. "account_id" must match the placeholder in the path, as the handlers fetch the id by
  // that name.
  register_upstream_credential_routes<&services::AdminService::upsert_upstream_credential,
                                      &services::AdminService::delete_upstream_credential,
                                      &services::AdminService::test_account_upstream_credential>(
      router, slot, "/v1/admin/accounts/{account_id}", "account_id");
}

void register_billing_routes(platform::Router& router, RuntimeSlot& slot) {
  router.get("/v1/admin/billing/prices",
             plain(slot, [](const RelayRuntime& runtime, Request&, const OperationOrigin&) {
               return Response::record(runtime.admin->list_billing_prices());
             }));
  router.post("/v1/admin/billing/prices",
              with_admin_body<protocol::AdminBillingPriceCreateRequest>(
                  slot, [](const RelayRuntime& runtime, Request&,
                           const protocol::AdminBillingPriceCreateRequest& body,
                           const OperationOrigin& origin) {
                    return Response::record(runtime.admin->create_billing_price(body, origin));
                  }));
  // Unlike its neighbours, this route passes an extra option that carries its own not-found text
  // for the operator context. The price version comes from the path, so no body is read.
  router.post(
      "/v1/admin/billing/prices/{price_version_id}/activate",
      plain(slot,
            [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
              return Response::record(
                  runtime.admin->activate_billing_price(request.param("price_version_id"), origin));
            }),
      answers_as(services::AnswerContext::kOperator, PRICE_VERSION_NOT_FOUND_DETAIL));
  // Works on a model alias, whereas activation works on a price version, so the two calls do not
  // take the same id.
  router.post(
      "/v1/admin/billing/models/{model_alias}/deactivate",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
        return Response::record(
            runtime.admin->deactivate_billing_price(request.param("model_alias"), origin));
      }));
  router.get("/v1/admin/billing/orders",
             with_admin_query<AdminOrderListQuery>(
                 slot, [](const RelayRuntime& runtime, Request&, const AdminOrderListQuery& query,
                          const OperationOrigin&) {
                   return Response::record(runtime.admin->list_billing_orders(query.limit));
                 }));
  router.get("/v1/admin/billing/reconciliation",
             plain(slot, [](const RelayRuntime& runtime, Request&, const OperationOrigin&) {
               return Response::record(runtime.admin->billing_reconciliation());
             }));
}

void register_audit_routes(platform::Router& router, RuntimeSlot& slot) {
  router.get("/v1/admin/audit/events",
             with_admin_query<AdminAuditEventsQuery>(
                 slot, [](const RelayRuntime& runtime, Request&, const AdminAuditEventsQuery& query,
                          const OperationOrigin&) {
                   // Same conversion as for the account status: the filter borrows the text held
                   // by `query` and stays empty when the key was not sent.
                   std::optional<std::string_view> account_id;
                   if (query.account_id) account_id = *query.account_id;
                   return Response::record(
                       runtime.admin->list_audit_events(account_id, query.limit, query.offset));
                 }));
  router.get("/v1/admin/operation-audit/events",
             with_admin_query<AdminOperationAuditQuery>(
                 slot, [](const RelayRuntime& runtime, Request&,
                          const AdminOperationAuditQuery& query, const OperationOrigin&) {
                   std::optional<std::string_view> target_type;
                   std::optional<std::string_view> target_id;
                   if (query.target_type) target_type = *query.target_type;
                   if (query.target_id) target_id = *query.target_id;
                   // Type comes before id. Both are optional views, so the compiler would accept
                   // them the other way round and the filters would silently be crossed.
                   return Response::record(runtime.admin->list_operation_audit_events(
                       target_type, target_id, query.limit, query.offset));
                 }));
  // The store's refusal of the active key is answered 409 with its text.
  router.post("/v1/admin/report-signing-keys/{key_id}/revoke", plain(slot, revoke_report_key),
              answers_as(services::AnswerContext::kOperator, REPORT_KEY_NOT_FOUND_DETAIL));
}

}  // namespace

// No method and path pair occurs in two groups, so the order of the calls is free. Channel routes
// are not included: register_admin_channel_routes has to be called as well.
void register_admin_routes(platform::Router& router, RuntimeSlot& slot) {
  register_account_routes(router, slot);
  register_billing_routes(router, slot);
  register_audit_routes(router, slot);
}

}  // namespace tessaron::relay::http
