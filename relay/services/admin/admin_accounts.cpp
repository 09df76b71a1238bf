// The operator service's account family: accounts and their tokens, plans,
// credit and upstream credentials.

#include <nlohmann/json.hpp>

#include "protocol/api/billing_records.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/admin/admin_internal.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/identifiers.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kTargetAccount = "account";
constexpr std::string_view kTargetUpstreamCredential = "upstream_credential";

std::optional<std::string> reason_or_null(const std::optional<std::string>& reason) {
  if (reason && !reason->empty()) return reason;
  return std::nullopt;
}

}  // namespace

protocol::TenantUpsertResponse AdminService::upsert_tenant(
    const protocol::TenantUpsertRequest& request, const OperationOrigin& origin) {
  store_.bootstrap_tenant(request.tenant_id, request.vendor_token, request.upstream_model,
                          request.max_tokens_per_request, request.daily_token_budget);
  record_operation("tenant.upsert", kTargetAccount, request.tenant_id,
                   nlohmann::ordered_json{
                       {"default_model", request.upstream_model},
                       {"max_tokens_per_request", request.max_tokens_per_request},
                       {"daily_token_budget", request.daily_token_budget},
                       {"vendor_token_rotated", true},
                   },
                   origin);
  return {request.tenant_id,
          request.upstream_model,
          request.max_tokens_per_request,
          request.daily_token_budget,
          std::string(store::TENANT_STATUS_ACTIVE),
          std::nullopt};
}

protocol::AdminAccountCreateResponse AdminService::create_account(
    const protocol::AdminAccountCreateRequest& request, const OperationOrigin& origin) {
  const std::string account_id =
      given_or_generated_id(request.account_id, &generate_account_id, random_);
  if (store_.tenant_exists(account_id)) throw AccountAlreadyExists(account_id);
  const std::string token = generate_access_token(random_);
  try {
    store_.create_tenant(account_id, token, request.default_model, request.max_tokens_per_request,
                         request.daily_token_budget);
  } catch (const store::ConstraintError& e) {
    // Another create of the same id won between the check and the insert.
    if (is_taken_key(e)) throw AccountAlreadyExists(account_id);
    throw;
  }
  record_operation("account.create", kTargetAccount, account_id,
                   nlohmann::ordered_json{
                       {"default_model", request.default_model},
                       {"max_tokens_per_request", request.max_tokens_per_request},
                       {"daily_token_budget", request.daily_token_budget},
                       {"access_token_issued", true},
                   },
                   origin);
  return {account_id,
          token,
          request.default_model,
          request.max_tokens_per_request,
          request.daily_token_budget,
          std::string(store::TENANT_STATUS_ACTIVE),
          std::nullopt};
}

protocol::TenantPolicyResponse AdminService::update_policy(
    std::string_view account_id, const protocol::TenantPolicyUpdateRequest& request,
    const OperationOrigin& origin) {
  store::TenantPolicyUpdate update;
  update.upstream_model = request.upstream_model;
  update.max_tokens_per_request = request.max_tokens_per_request;
  update.daily_token_budget = request.daily_token_budget;
  update.status = request.status;
  update.disabled_reason = request.disabled_reason;
  store::TenantRow row;
  try {
    row = store_.update_tenant_policy(account_id, update);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  nlohmann::ordered_json metadata{
      {"default_model", json_or_null(request.upstream_model)},
      {"max_tokens_per_request", request.max_tokens_per_request
                                     ? nlohmann::ordered_json(*request.max_tokens_per_request)
                                     : nlohmann::ordered_json(nullptr)},
      {"daily_token_budget", request.daily_token_budget
                                 ? nlohmann::ordered_json(*request.daily_token_budget)
                                 : nlohmann::ordered_json(nullptr)},
      {"status", json_or_null(request.status)},
      {"disabled_reason_set", reason_or_null(request.disabled_reason).has_value()},
  };
  record_operation("account.policy.update", kTargetAccount, account_id, metadata, origin);
  return {row.tenant_id,          row.upstream_model, row.max_tokens_per_request,
          row.daily_token_budget, row.status,         reason_or_null(row.disabled_reason)};
}

protocol::AdminAccountListResponse AdminService::list_accounts(
    std::int64_t limit, std::int64_t offset, std::optional<std::string_view> status) {
  const auto page = store_.admin_account_summaries(limit, offset, status);
  protocol::AdminAccountListResponse out;
  out.total = page.total;
  out.limit = limit;
  out.offset = offset;
  out.items.reserve(page.items.size());
  for (const auto& summary : page.items) out.items.push_back(account_item_with_plan(summary));
  return out;
}

protocol::AdminAccountDetailResponse AdminService::get_account(std::string_view account_id) {
  auto detail = store_.admin_account_detail(account_id);
  if (!detail) throw AccountNotFound(std::string(account_id));
  protocol::AdminAccountDetailResponse out;
  static_cast<protocol::AdminAccountSummary&>(out) = account_item_with_plan(detail->summary);
  out.recent_requests = std::move(detail->recent_requests);
  out.billing = protocol::to_json(store_.billing_summary(account_id));
  out.upstream_credential_configured = detail->upstream_credential_configured;
  out.upstream_credential_status = std::move(detail->upstream_credential_status);
  out.upstream_base_url_hash = std::move(detail->upstream_base_url_hash);
  out.upstream_api_key_hash = std::move(detail->upstream_api_key_hash);
  return out;
}

protocol::PlanUpdateResponse AdminService::update_account_plan(
    std::string_view account_id, const protocol::PlanUpdateRequest& request,
    const OperationOrigin& origin) {
  auto answer = plans_.update_account_plan(account_id, request);
  record_operation(
      "account.plan.update", kTargetAccount, account_id,
      nlohmann::ordered_json{
          {"plan_code", answer.plan.code},
          {"entitlement_overrides_set",
           plans::entitlement_overrides_text(request.entitlement_overrides).has_value()},
      },
      origin);
  return answer;
}

protocol::AdminCreditActionResponse AdminService::apply_credit_action(
    std::string_view account_id, const protocol::AdminCreditActionRequest& request,
    const OperationOrigin& origin) {
  require_account(account_id);
  const std::string idempotency_key = std::string(account_id) + ":" + request.idempotency_key;
  auto result = store_.apply_admin_credit_action(account_id, request.action, request.amount_micros,
                                                 request.currency, idempotency_key, request.reason);
  if (!result.idempotent_replay) {
    record_operation("account.credit." + request.action, kTargetAccount, account_id,
                     nlohmann::ordered_json{
                         {"amount_micros", request.amount_micros},
                         {"currency", request.currency},
                         {"reason_set", true},
                     },
                     origin);
  }
  return {std::move(result.account_id), std::move(result.action), std::move(result.currency),
          result.available_micros,      result.frozen_micros,     std::move(result.ledger_entry)};
}

protocol::AdminAccountRotateTokenResponse AdminService::rotate_account_token(
    std::string_view account_id, const OperationOrigin& origin) {
  const std::string token = generate_access_token(random_);
  try {
    store_.rotate_vendor_token(account_id, token);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  record_operation("account.token.rotate", kTargetAccount, account_id,
                   nlohmann::ordered_json{{"access_token_issued", true}}, origin);
  return {std::string(account_id), token};
}

protocol::AdminAccountRotateTokenResponse AdminService::issue_account_device_token(
    std::string_view account_id, std::string_view device_id, const OperationOrigin& origin) {
  store_.reconcile_subscription(account_id);
  const auto plan = plans_.account_plan(account_id);
  const std::int64_t limit = plans::max_active_devices(plan).value_or(DEFAULT_DEVICE_LIMIT);
  const std::string token = generate_access_token(random_);
  store_.issue_tenant_device_token(account_id, device_id, token, limit);
  record_operation("account.device_token.issue", kTargetAccount, account_id,
                   nlohmann::ordered_json{
                       {"device_token_issued", true},
                       {"device_id_hash", hex_digest(device_id)},
                       {"max_active_devices", limit},
                   },
                   origin);
  return {std::string(account_id), token};
}

protocol::AdminAccountRotateTokenResponse AdminService::issue_account_portal_test_token(
    std::string_view account_id, const OperationOrigin& origin) {
  require_account(account_id);
  const std::string token = generate_access_token(random_);
  store_.issue_tenant_portal_test_token(account_id, token);
  record_operation("account.portal_test_token.issue", kTargetAccount, account_id,
                   nlohmann::ordered_json{
                       {"portal_test_token_issued", true},
                       {"expires_in_seconds", store::PORTAL_TEST_TOKEN_TTL_SECONDS},
                   },
                   origin);
  return {std::string(account_id), token};
}

protocol::AdminUpstreamCredentialResponse AdminService::upsert_upstream_credential(
    std::string_view account_id, const protocol::AdminUpstreamCredentialRequest& request,
    const OperationOrigin& origin) {
  require_account(account_id);
  const auto sealed = seal_upstream(key_, request.upstream_base_url, request.upstream_api_key,
                                    upstream_credential_aad(account_id));
  auto fields = sealed_credential_fields<store::UpstreamCredentialFields>(sealed, request);
  fields.provider = request.provider;
  fields.upstream_model = std::string(protocol::ascii_trim(request.upstream_model));
  fields.credential_scope = request.credential_scope;
  const auto row = store_.upsert_upstream_credential(account_id, fields);
  record_operation("upstream_credential.upsert", kTargetUpstreamCredential, account_id,
                   saved_credential_details("account_id_hash", account_id, row,
                                            {{"credential_scope", row.credential_scope},
                                             {"upstream_model", row.upstream_model}}),
                   origin);
  return saved_credential_answer<protocol::AdminUpstreamCredentialResponse>(account_id, row);
}

protocol::AdminUpstreamCredentialResponse AdminService::delete_upstream_credential(
    std::string_view account_id, const OperationOrigin& origin) {
  require_account(account_id);
  store_.delete_upstream_credential(account_id);
  record_operation("upstream_credential.delete", kTargetUpstreamCredential, account_id,
                   nlohmann::ordered_json{{"account_id_hash", id_hash(account_id)}}, origin);
  protocol::AdminUpstreamCredentialResponse out;
  out.account_id = std::string(account_id);
  out.configured = false;
  return out;
}

protocol::AdminUpstreamTestResponse AdminService::test_account_upstream_credential(
    std::string_view account_id, std::string_view model, std::chrono::milliseconds timeout,
    const OperationOrigin& origin) {
  require_account(account_id);
  const auto credential = store_.get_upstream_credential(account_id);
  if (!credential || credential->status != "active") {
    throw AccountUpstreamCredentialNotConfigured(std::string(account_id));
  }
  auto answer = probe_credential(
      credential->upstream_base_url, {credential->api_key_nonce, credential->api_key_ciphertext},
      upstream_credential_aad(account_id), credential->upstream_base_url_hash,
      credential->api_key_hash, model, timeout);
  answer.account_id = std::string(account_id);
  record_operation("upstream_credential.test", kTargetUpstreamCredential, account_id,
                   probe_metadata("account_id_hash", id_hash(account_id), answer), origin);
  return answer;
}

}  // namespace tessaron::relay::services
