/*
 * Serves the signed-in user's part of the portal: workspace, default model, own upstream key, call
 * history, tool evidence, tokens and distribution configuration. The route wrappers take the
 * runtime from the slot, check the session and then call a handler with runtime, request and user,
 * so the handlers hold no checks of their own for login. The work is done by the free functions
 * further down, which pass the linked relay account id to the account and admin services.
 * Functions that change the own key or the distribution configuration answer with the state read
 * back afterwards.
 */
#include "relay/http/portal_user_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/record.hpp"
#include "relay/http/billing_routes.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_identity.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"
#include "relay/services/portal/tool_evidence.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_probe.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::AnswerContext;

// Put before the account's number or e-mail in the actor field, so number 7 is recorded as
// "portal:7".
constexpr std::string_view kPortalActorPrefix = "portal:";
constexpr std::string_view kUpstreamCredentialTarget = "upstream_credential";
constexpr std::string_view kActiveStatus = "active";
// The default model is judged by the Chinese catalogue, which is the one
// the workspace shows.
constexpr std::string_view kCatalogLocale = "zh-CN";
// The largest page a caller may ask for and the page size used when no limit is given. The default
// must stay within the range that the query record enforces.
constexpr std::int64_t kMaxCallPage = 100;
constexpr std::int64_t kDefaultCallPage = 50;

struct ToolEvidenceQuery {
  // Without the parameter the evidence is answered as plain JSON for the page.
  bool download = false;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& ToolEvidenceQuery::descriptor() {
  using R = ToolEvidenceQuery;
  // Built once, on the first call, and shared by later requests; the language makes the
  // initialization of a local static thread-safe.
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ToolEvidenceQuery", {protocol::field<&R::download>("download").has_default()});
  return d;
}

struct PortalUserCallsQuery {
  // The member defaults are what a request without these parameters gets, since both fields are
  // marked as having one.
  std::int64_t limit = kDefaultCallPage;
  std::int64_t offset = 0;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& PortalUserCallsQuery::descriptor() {
  using R = PortalUserCallsQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "PortalUserCallsQuery",
      {protocol::field<&R::limit>("limit").range(1, kMaxCallPage).has_default(),
       protocol::field<&R::offset>("offset").at_least(0).has_default()});
  return d;
}

// The operator's records name the portal account that acted: own-key
// changes by its number, token changes by its address.
services::OperationOrigin origin_by_id(const PortalUser& user, std::string_view source) {
  // The number is used here because it identifies the portal account without putting its address
  // in the record.
  return {std::string(kPortalActorPrefix) + std::to_string(user.portal.id), std::string(source)};
}

services::OperationOrigin origin_by_email(const PortalUser& user, std::string_view source) {
  return {std::string(kPortalActorPrefix) + user.portal.email, std::string(source)};
}

// fn(runtime, request, user), the user checked before anything is read.
template <typename F>
platform::Handler user_route(RuntimeSlot& slot, F fn) {
  // The slot is captured by reference and must outlive the router. The handler itself is moved
  // into the closure.
  return [&slot, fn = std::move(fn)](Request& request) {
    // Whatever the slot returns is kept in a local for the whole call, because the reference below
    // points into it and is used until the handler returns.
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    // A failed check leaves by refusal, so the handler runs only for a user-role account that has
    // a linked relay account.
    const PortalUser user = require_portal_user(runtime, request);
    return fn(runtime, request, user);
  };
}

// As user_route, with the body read after the session check.
template <typename Body, typename F>
platform::Handler user_body_route(RuntimeSlot& slot, F fn) {
  // Wrapping user_route keeps the session check in one place and leaves the parsing to the inner
  // call. A caller without a session is thus refused before its body is interpreted.
  return user_route(slot, [fn = std::move(fn)](const RelayRuntime& runtime, Request& request,
                                               const PortalUser& user) {
    return fn(runtime, request, user, platform::body_record<Body>(request));
  });
}

std::string source_of(const RelayRuntime& runtime, const Request& request) {
  return client_source(request, runtime.settings);
}

// An optional body: none when it is empty, blank or JSON null.
std::optional<protocol::PortalUserByokModelRequest> optional_own_key_body(const Request& request) {
  const std::string_view text = protocol::ascii_trim(request.body());
  // Having no body selects the stored credential in test_portal_user_byok_model. The comparison is
  // exact, so "NULL" goes on to the record parser instead.
  if (text.empty() || text == "null") return std::nullopt;
  return platform::body_record<protocol::PortalUserByokModelRequest>(request);
}

// A credential the user has not saved, probed as it was given: the answer
// and the operator's record name the URL and key only by digests of the
// texts given.
protocol::AdminUpstreamTestResponse test_given_own_key(
    const RelayRuntime& runtime, const PortalUser& user,
    const protocol::PortalUserByokModelRequest& request, std::string_view source) {
  // The address is checked before the timer starts and before anything is sent, so a refused URL
  // produces neither a probe nor an operation record.
  const std::string chat_url = user_public_chat_url(runtime, request.upstream_base_url);

  protocol::AdminUpstreamTestResponse out;
  // The wall clock gives the time of the test, while the steady clock below measures its length,
  // so a clock adjustment during the probe cannot distort the latency.
  out.tested_at = runtime.clock->unix_seconds();
  const auto started = std::chrono::steady_clock::now();
  const auto result = services::probe_upstream(*runtime.transport, runtime.address_policy, chat_url,
                                               protocol::ascii_trim(request.upstream_api_key),
                                               OWN_KEY_TEST_TIMEOUT);
  out.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
  // Any status other than reachable counts as not ok; the exact status and error code are passed
  // on beside it.
  out.ok = result.status == services::PROBE_STATUS_REACHABLE;
  // This test belongs to an account, so the channel id is left empty and the account id is set.
  out.channel_id = std::nullopt;
  out.account_id = user.account_id;
  // The label comes from the checked URL and not from the provider named in the request, so it
  // describes the host that was probed.
  out.provider = services::upstream_provider_label(chat_url);
  out.model = std::string(protocol::ascii_trim(request.upstream_model));
  out.status = result.status;
  out.probe_type = std::string(services::PROBE_TYPE_METADATA_ONLY);
  out.plaintext_probe_sent = false;
  out.upstream_base_url_hash = services::id_hash(request.upstream_base_url);
  out.upstream_api_key_hash = services::id_hash(request.upstream_api_key);
  out.error_code = result.error_code;
  out.note = std::string(services::upstream_probe_note(result.status, result.error_code));

  // Recorded after the probe whatever its result, so failed tests show up as well. The metadata is
  // built from the finished answer, which is why this comes last.
  runtime.admin->record_operation(
      PREVIEW_TEST_EVENT, kUpstreamCredentialTarget, user.account_id,
      services::probe_metadata("account_id_hash", services::id_hash(user.account_id), out),
      origin_by_id(user, source));
  return out;
}

// The evidence as the page shows it, or as the file a user keeps: indented,
// with a final line break. Neither form is kept by a cache.
Response tool_evidence_answer(const nlohmann::ordered_json& evidence, bool download) {
  // The download is built as bytes because the JSON response would not carry the indentation and
  // the closing line break.
  Response response = download ? Response::bytes(protocol::pretty_json_text(evidence) + "\n",
                                                 std::string(platform::kJsonMediaType))
                               : Response::json(evidence);
  if (download) response.attachment(TOOL_EVIDENCE_FILE_NAME);
  // Set after the two forms have come together, so it applies to both.
  response.header("Cache-Control", std::string(NO_STORE));
  return response;
}

Response activation_answer(bool recorded, const std::string& event_type) {
  nlohmann::ordered_json out;
  out["ok"] = true;
  // Tells the caller whether the service recorded the event; "ok" is true either way, so an event
  // that was not recorded is no error.
  out["recorded"] = recorded;
  out["event_type"] = event_type;
  return Response::json(out);
}

void register_workspace_routes(platform::Router& router, RuntimeSlot& slot,
                               const platform::RouteOptions& user_answers) {
  router.get("/v1/portal/user",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const PortalUser& user) {
                          return Response::record(portal_user_workspace(runtime, user));
                        }),
             user_answers);
  router.put(
      "/v1/portal/user/default-model",
      user_body_route<protocol::PortalUserDefaultModelRequest>(
          slot,
          [](const RelayRuntime& runtime, Request&, const PortalUser& user,
             const protocol::PortalUserDefaultModelRequest& body) {
            return Response::record(update_portal_user_default_model(runtime, user, body.model));
          }),
      user_answers);
}

void register_own_model_routes(platform::Router& router, RuntimeSlot& slot,
                               const platform::RouteOptions& user_answers) {
  router.get("/v1/portal/user/byok-model",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const PortalUser& user) {
                          return Response::record(
                              portal_user_byok_model_response(runtime, user.account_id));
                        }),
             user_answers);
  // Unlike the read above, the two changing routes pass on the client's source, which ends up in
  // the operation record.
  router.put("/v1/portal/user/byok-model",
             user_body_route<protocol::PortalUserByokModelRequest>(
                 slot,
                 [](const RelayRuntime& runtime, Request& request, const PortalUser& user,
                    const protocol::PortalUserByokModelRequest& body) {
                   return Response::record(upsert_portal_user_byok_model(
                       runtime, user, body, source_of(runtime, request)));
                 }),
             user_answers);
  router.del("/v1/portal/user/byok-model",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                          return Response::record(delete_portal_user_byok_model(
                              runtime, user, source_of(runtime, request)));
                        }),
             user_answers);
  router.post(
      "/v1/portal/user/byok-model/test",
      user_route(slot,
                 [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                   return Response::record(test_portal_user_byok_model(
                       runtime, user, optional_own_key_body(request), source_of(runtime, request)));
                 }),
      answers_as(AnswerContext::kPortalOwnModelTest, {}, {.long_running = true}));
}

void register_activity_routes(platform::Router& router, RuntimeSlot& slot,
                              const platform::RouteOptions& user_answers) {
  router.get("/v1/portal/user/calls",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                          // The query is read inside the handler, so the session check has already
                          // passed when a bad parameter is reported.
                          const auto query = platform::query_record<PortalUserCallsQuery>(request);
                          return Response::record(
                              portal_user_calls(runtime, user, query.limit, query.offset));
                        }),
             user_answers);
  router.get("/v1/portal/user/tool-evidence",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                          const auto query = platform::query_record<ToolEvidenceQuery>(request);
                          // The evidence is the same for both forms; the download flag changes how
                          // it is written out.
                          return tool_evidence_answer(portal_user_tool_evidence(runtime, user),
                                                      query.download);
                        }),
             user_answers);
  router.post("/v1/portal/user/activation-events",
              user_body_route<protocol::PortalActivationEventRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request& request, const PortalUser& user,
                     const protocol::PortalActivationEventRequest& body) {
                    const bool recorded = record_portal_user_activation_event(
                        runtime, user, body, source_of(runtime, request));
                    return activation_answer(recorded, body.event_type);
                  }),
              answers_as(AnswerContext::kPortalUser, {}, {.status = 202}));
}

void register_token_routes(platform::Router& router, RuntimeSlot& slot,
                           const platform::RouteOptions& user_answers) {
  router.post(
      "/v1/portal/user/rotate-token",
      user_route(slot,
                 [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                   // The token is rotated for the linked relay account, not for the portal
                   // session, and the session cookie is not touched here.
                   return Response::record(runtime.admin->rotate_account_token(
                       user.account_id, origin_by_email(user, source_of(runtime, request))));
                 }),
      user_answers);
  router.post(
      "/v1/portal/user/test-token",
      user_route(slot,
                 [](const RelayRuntime& runtime, Request& request, const PortalUser& user) {
                   // The limit is checked before the token is issued, and per account, so several
                   // sessions of one user share it.
                   enforce_account_action_rate_limit(runtime, user.account_id);
                   return Response::record(runtime.admin->issue_account_portal_test_token(
                       user.account_id, origin_by_email(user, source_of(runtime, request))));
                 }),
      user_answers);
}

void register_distribution_config_routes(platform::Router& router, RuntimeSlot& slot,
                                         const platform::RouteOptions& user_answers) {
  router.get("/v1/portal/user/distribution-config",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const PortalUser& user) {
                          return Response::record(
                              user_distribution_config_response(runtime, user.account_id));
                        }),
             user_answers);
  router.put(
      "/v1/portal/user/distribution-config",
      user_body_route<protocol::UserDistributionConfigRequest>(
          slot,
          [](const RelayRuntime& runtime, Request&, const PortalUser& user,
             const protocol::UserDistributionConfigRequest& body) {
            return Response::record(portal_user_save_distribution_config(runtime, user, body));
          }),
      user_answers);
  router.del("/v1/portal/user/distribution-config",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const PortalUser& user) {
                          // After the deletion the configuration is read again, so the answer has
                          // the same shape as that of the GET route and shows what now applies.
                          runtime.accounts->delete_distribution_config(user.account_id);
                          return Response::record(
                              user_distribution_config_response(runtime, user.account_id));
                        }),
             user_answers);
}

}  // namespace

PortalUser require_portal_user(const RelayRuntime& runtime, const platform::Request& request) {
  auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  auto& linked = session.account.linked_account_id;
  // A user profile may exist without a relay account. An empty link is treated like an absent one,
  // because the functions below pass this id on as a key.
  if (!linked || linked->empty()) refuse(Refusal::UserAccountNotLinked);
  // The id is copied first: "linked" refers into session.account, which the next line moves from.
  std::string account_id = *linked;
  return {std::move(session.account), std::move(account_id)};
}

std::string user_public_chat_url(const RelayRuntime& runtime, std::string_view base_url) {
  // The policy is applied to the normalized URL, the same text that is returned, so callers that
  // use the result use exactly what was checked.
  std::string chat_url = services::normalize_chat_url(base_url);
  const auto parts = platform::split_url(chat_url);
  const auto refused = [] { return services::UpstreamHostNotAllowed(); };
  // A URL that cannot be split has no host to judge and is refused with the same error as a
  // blocked host.
  if (!parts) throw refused();
  // One blocked address is enough to refuse the host: with one public and one blocked address the
  // call throws.
  for (const auto& address : platform::policy_addresses(runtime.address_policy, parts->host)) {
    if (services::is_blocked_address(address)) throw refused();
  }
  return chat_url;
}

std::int64_t user_call_retention_cutoff(const RelayRuntime& runtime, std::string_view account_id) {
  return runtime.accounts->call_retention_cutoff(account_id);
}

protocol::PortalUserWorkspaceResponse portal_user_workspace(const RelayRuntime& runtime,
                                                            const PortalUser& user) {
  protocol::PortalUserWorkspaceResponse out;
  out.profile = portal_profile_from_row(user.portal);
  out.account = runtime.accounts->status(user.account_id);
  out.recent_requests =
      runtime.accounts->request_items(user.account_id, WORKSPACE_RECENT_REQUESTS).items;
  // The status may already carry the plan; the plan service is asked only when it does not.
  out.plan = out.account.plan ? *out.account.plan : runtime.plans->account_plan(user.account_id);
  // Copied from the plan chosen above, so the two parts of the answer agree.
  out.entitlements = out.plan.entitlements;
  out.billing = runtime.accounts->billing_summary(user.account_id);
  // Must follow the line above, which replaces the whole billing record. The payment mode comes
  // from the relay's set-up and not from the account's summary.
  out.billing.payment_mode = std::string(billing_payment_mode(runtime));
  out.distribution_config = user_distribution_config_response(runtime, user.account_id);
  return out;
}

protocol::PortalUserDefaultModelResponse update_portal_user_default_model(
    const RelayRuntime& runtime, const PortalUser& user, std::string_view model) {
  // The name is reduced to its catalogue alias in lower case, so spellings that differ in case
  // reach the same entry and can be compared with the own-key alias below.
  const std::string code = protocol::ascii_lower(protocol::catalog_model_alias(model));
  const auto detail = services::public_model_detail(
      code, kCatalogLocale, runtime.model_detection->public_model_evidence());
  const auto& codes = services::public_model_codes();
  // Having a detail is not enough: its code must also be on the public list. Both cases get the
  // same refusal, so the answer does not show that an unlisted model exists.
  if (!detail || std::find(codes.begin(), codes.end(), detail->code) == codes.end()) {
    refuse(Refusal::MarketplaceModelNotFound);
  }
  // An own-key model can be chosen only by a user whose configured alias is this same one. Both
  // sides are normalized alike before the comparison, so case makes no difference.
  if (protocol::is_byok_model_alias(code)) {
    const auto own = portal_user_byok_model_response(runtime, user.account_id);
    if (!own.configured || !own.alias ||
        protocol::ascii_lower(protocol::catalog_model_alias(*own.alias)) != code) {
      refuse(Refusal::ByokModelSelectionUnconfigured);
    }
  }
  // Comes after the two checks above, so a user without the matching own key hears about that
  // first and not about the pause.
  if (!detail->availability.selectable) refuse(Refusal::MarketplaceSelectionPaused);
  // The catalogue's own code is stored and not the text the caller sent, which keeps the stored
  // value in one spelling. The answer then reports what the account holds.
  const auto account = runtime.accounts->update_default_model(user.account_id, detail->code);
  protocol::PortalUserDefaultModelResponse out;
  out.default_model = account.default_model;
  out.availability_status = detail->availability.status;
  out.recommended = detail->availability.recommended;
  return out;
}

protocol::PortalUserByokModelResponse upsert_portal_user_byok_model(
    const RelayRuntime& runtime, const PortalUser& user,
    const protocol::PortalUserByokModelRequest& request, std::string_view source) {
  // The scope is checked first, so an account that may not use its own key causes no address
  // lookup and no write.
  runtime.accounts->require_own_key_scope(user.account_id);
  // Called for its refusal; the result is dropped and the credential keeps the base URL as the
  // user gave it.
  user_public_chat_url(runtime, request.upstream_base_url);
  protocol::AdminUpstreamCredentialRequest credential;
  credential.provider = request.provider;
  credential.upstream_base_url = request.upstream_base_url;
  credential.upstream_api_key = request.upstream_api_key;
  credential.upstream_model = request.upstream_model;
  // Custody, scope and status are set by the relay and not taken from the request, so a user
  // cannot widen the credential beyond own-key use.
  credential.key_custody_mode = std::string(services::KEY_CUSTODY_PLATFORM_MANAGED);
  credential.credential_scope = std::string(services::CREDENTIAL_SCOPE_BYOK_ONLY);
  credential.status = std::string(kActiveStatus);
  runtime.admin->upsert_upstream_credential(user.account_id, credential,
                                            origin_by_id(user, source));
  // Read back from storage so that the answer shows the saved state and not an echo of the
  // request.
  return portal_user_byok_model_response(runtime, user.account_id);
}

protocol::PortalUserByokModelResponse delete_portal_user_byok_model(const RelayRuntime& runtime,
                                                                    const PortalUser& user,
                                                                    std::string_view source) {
  // Deleting needs the same scope as saving, and the check comes before the credential is removed.
  runtime.accounts->require_own_key_scope(user.account_id);
  runtime.admin->delete_upstream_credential(user.account_id, origin_by_id(user, source));
  return portal_user_byok_model_response(runtime, user.account_id);
}

protocol::AdminUpstreamTestResponse test_portal_user_byok_model(
    const RelayRuntime& runtime, const PortalUser& user,
    const std::optional<protocol::PortalUserByokModelRequest>& request, std::string_view source) {
  // A request with a body is tested as given and saves no credential. Without one the admin
  // service tests the stored credential, with the account's own-key model and the same timeout.
  if (request) return test_given_own_key(runtime, user, *request, source);
  return runtime.admin->test_account_upstream_credential(
      user.account_id, runtime.accounts->own_key_model(user.account_id), OWN_KEY_TEST_TIMEOUT,
      origin_by_id(user, source));
}

protocol::PortalUserCallsResponse portal_user_calls(const RelayRuntime& runtime,
                                                    const PortalUser& user, std::int64_t limit,
                                                    std::int64_t offset) {
  // Limit and offset are passed on unchecked; the HTTP route has already bounded them through its
  // query record, and another caller must do so itself.
  return runtime.accounts->call_history(user.account_id, limit, offset);
}

nlohmann::ordered_json portal_user_tool_evidence(const RelayRuntime& runtime,
                                                 const PortalUser& user) {
  // The relay's version goes along so that the evidence can state which version produced it.
  return runtime.accounts->tool_evidence(user.account_id, APP_VERSION);
}

bool record_portal_user_activation_event(const RelayRuntime& runtime, const PortalUser& user,
                                         const protocol::PortalActivationEventRequest& request,
                                         std::string_view source) {
  return runtime.accounts->record_activation_event(user.account_id, request.event_type, source,
                                                   request.tool);
}

protocol::UserDistributionConfigResponse portal_user_save_distribution_config(
    const RelayRuntime& runtime, const PortalUser& user,
    const protocol::UserDistributionConfigRequest& request) {
  // Declared outside the try block because the checked URL is needed for the save below.
  std::string chat_url;
  try {
    chat_url = user_public_chat_url(runtime, request.distributor_base_url);
  } catch (const services::UpstreamCallError& error) {
    // The general answer for the error keeps its status, while its detail is reworded for the
    // distributor URL. The throw leaves before the save, so a refused URL keeps the earlier
    // configuration in place.
    const auto refused = services::business_error_answer(error);
    throw platform::HttpError(refused.status,
                              std::string(distribution_proxy_url_error_detail(refused.detail)));
  }

  // The checked chat URL is passed beside the request, so the service need not normalize it again.
  // The associated data is made from the account id and therefore differs between accounts.
  runtime.accounts->save_distribution_config(user.account_id, request, chat_url,
                                             runtime.secretbox_key,
                                             user_distribution_config_aad(user.account_id));
  return user_distribution_config_response(runtime, user.account_id);
}

void register_portal_user_routes(platform::Router& router, RuntimeSlot& slot) {
  // One set of answer options is shared by the groups; the own-key test and the activation events
  // build their own because they need a different context, duration or status.
  const auto user_answers = answers_as(AnswerContext::kPortalUser);
  register_workspace_routes(router, slot, user_answers);
  register_own_model_routes(router, slot, user_answers);
  register_activity_routes(router, slot, user_answers);
  register_token_routes(router, slot, user_answers);
  register_distribution_config_routes(router, slot, user_answers);
}

}  // namespace tessaron::relay::http
