#include "relay/services/account_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/errors.hpp"
#include "relay/services/errors.hpp"
#include "relay/services/identifiers.hpp"
#include "relay/services/plan_service.hpp"

namespace tessaron::relay::services {

AccountService::AccountService(store::RelayStore& store, const protocol::Settings& settings,
                               const platform::Clock& clock, platform::RandomSource& random)
    : store_(store), settings_(settings), clock_(clock), random_(random) {}

protocol::UserRegisterResponse AccountService::register_user(
    const protocol::UserRegisterRequest& request, std::string_view source) {
  if (!store_.reserve_registration(source, settings_.registration_limit_per_hour)) {
    throw RegistrationRateLimited();
  }
  const std::string account_id = generate_account_id(random_);
  const std::string token = generate_access_token(random_);
  const std::int64_t budget =
      request.daily_token_budget.value_or(settings_.default_daily_token_budget);
  store_.create_tenant(account_id, token, request.default_model, request.max_tokens_per_request,
                       budget);
  return {account_id, token, request.default_model, request.max_tokens_per_request, budget};
}

protocol::AccountStatusResponse AccountService::status(std::string_view account_id) {
  store_.reconcile_subscription(account_id);
  const auto summary = store_.account_status(account_id);
  if (!summary) throw AccountNotFound(std::string(account_id));
  protocol::AccountStatusResponse out;
  out.account_id = summary->account_id;
  out.status = summary->status;
  if (summary->disabled_reason && !summary->disabled_reason->empty()) {
    out.disabled_reason = summary->disabled_reason;
  }
  out.default_model = summary->default_model;
  out.max_tokens_per_request = summary->max_tokens_per_request;
  out.daily_token_budget = summary->daily_token_budget;
  out.daily_token_used = summary->daily_token_used;
  // Both are at least 0, so the difference cannot overflow.
  out.daily_token_remaining =
      std::max<std::int64_t>(0, summary->daily_token_budget - summary->daily_token_used);
  out.created_at = summary->created_at;
  out.request_count = summary->request_count;
  out.token_usage_total = summary->token_usage_total;
  out.last_request_at = summary->last_request_at;
  out.plan = plan_from_status(*summary);
  return out;
}

protocol::AccountRequestsResponse AccountService::request_items(std::string_view account_id,
                                                                std::int64_t limit) {
  return {std::string(account_id), store_.account_request_items(account_id, limit)};
}

protocol::AccountStatusResponse AccountService::update_default_model(std::string_view account_id,
                                                                     std::string_view model) {
  store::TenantPolicyUpdate update;
  update.upstream_model = std::string(model);
  try {
    store_.update_tenant_policy(account_id, update);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  return status(account_id);
}

protocol::AccountRotateTokenResponse AccountService::rotate_token(std::string_view account_id) {
  const std::string token = generate_access_token(random_);
  try {
    store_.rotate_vendor_token(account_id, token);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  return {std::string(account_id), token};
}

void AccountService::bind_device_key(std::string_view account_id, std::string_view key_id,
                                     std::string_view public_key) {
  // The store binds only a free pair and answers what the pair holds, so
  // of two first uses with different keys only one can win.
  if (store_.upsert_device_key(account_id, key_id, public_key) != public_key) {
    throw DeviceKeyConflict(std::string(key_id));
  }
}

protocol::JsonObject AccountService::handle_secure_action(
    const protocol::PlainAccountPayload& payload, std::string_view device_key_id,
    std::string_view device_public_key, std::string_view nonce, std::string_view request_id) {
  const std::string& account_id = payload.account_id;
  if (!store_.reserve_rate_limit(ACCOUNT_ACTION_BUCKET, account_id,
                                 settings_.account_action_limit_per_minute,
                                 ACCOUNT_ACTION_WINDOW_SECONDS)) {
    throw AccountActionRateLimited(account_id);
  }
  const auto account = store_.validate_vendor_token(account_id, payload.access_token);
  if (!account) throw InvalidAccountToken(account_id);
  if (account->status != store::TENANT_STATUS_ACTIVE) throw AccountDisabled(account_id);
  if (!store_.reserve_nonce(account_id, nonce, request_id)) throw NonceAlreadyUsed(account_id);
  bind_device_key(account_id, device_key_id, device_public_key);

  if (payload.action == "status") return protocol::to_json(status(account_id));
  if (payload.action == "requests") return protocol::to_json(request_items(account_id));
  if (payload.action == "rotate_token") return protocol::to_json(rotate_token(account_id));
  // The record admits only the three actions; anything else is a caller's fault.
  throw protocol::ValueError("unknown account action");
}

}  // namespace tessaron::relay::services
