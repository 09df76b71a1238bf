/*
 * Derives a plan from the code and overrides held in a stored row, and writes plan changes back
 * through the store. The free functions do the derivation, and the PlanService methods load or
 * update a row, turn a missing one into a not-found error and hand it to them. For channels the
 * plan also sets a quota of active model routes, which is compared with the store's count when the
 * plan changes and before a route is activated.
 */
#include "relay/services/billing/plan_service.hpp"

#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

protocol::PlanInfo plan_with_default(std::optional<std::string_view> code,
                                     std::string_view default_code,
                                     const std::optional<protocol::JsonObject>& overrides) {
  const std::string normalised = plans::normalize_plan_code(code, default_code);
  return plans::plan_info(normalised, overrides);
}

// Accounts keep their overrides as text, so they are parsed here; no text means no overrides.
// Channel rows already hold them as an object and skip this step.
std::optional<protocol::JsonObject> stored_overrides(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return plans::parse_entitlement_overrides(text);
}

}  // namespace

protocol::PlanInfo plan_from_row(const store::TenantRow& row) {
  return plan_with_default(row.plan_code, plans::PLAN_USER_FREE,
                           stored_overrides(row.entitlement_overrides_json));
}

protocol::PlanInfo plan_from_row(const store::ChannelRow& row) {
  // Only a channel that has no code starts on the pilot plan; a stored code
  // outside the known set reads as the free user plan, as for an account, so
  // a corrupt code never grants a route.
  if (protocol::ascii_trim(row.plan_code).empty()) {
    return plans::plan_info(plans::PLAN_CHANNEL_PILOT, row.entitlement_overrides);
  }
  return plans::plan_info(row.plan_code, row.entitlement_overrides);
}

protocol::PlanInfo plan_from_status(const store::AccountSummary& summary) {
  return plan_with_default(summary.plan_code, plans::PLAN_USER_FREE,
                           stored_overrides(summary.entitlement_overrides_json));
}

protocol::AdminAccountSummary account_item_with_plan(const store::AccountSummary& summary) {
  protocol::AdminAccountSummary out;
  out.account_id = summary.account_id;
  out.status = summary.status;
  out.disabled_reason = summary.disabled_reason;
  out.default_model = summary.default_model;
  out.max_tokens_per_request = summary.max_tokens_per_request;
  out.daily_token_budget = summary.daily_token_budget;
  out.daily_token_used = summary.daily_token_used;
  out.daily_token_remaining = summary.daily_token_remaining;
  out.created_at = summary.created_at;
  out.request_count = summary.request_count;
  out.token_usage_total = summary.token_usage_total;
  out.last_request_at = summary.last_request_at;
  out.plan = plan_from_status(summary);
  return out;
}

PlanService::PlanService(store::RelayStore& store) : store_(store) {}

protocol::PlanInfo PlanService::account_plan(std::string_view account_id) {
  const auto row = store_.get_tenant(account_id);
  if (!row) throw AccountNotFound(std::string(account_id));
  return plan_from_row(*row);
}

protocol::PlanInfo PlanService::current_account_plan(std::string_view account_id) {
  // Has to come before the read: account_plan loads the row afresh, so it sees what the
  // reconciliation changed.
  store_.reconcile_subscription(account_id);
  return account_plan(account_id);
}

protocol::PlanInfo PlanService::channel_plan(std::string_view channel_id) {
  const auto row = store_.get_channel(channel_id);
  if (!row) throw ChannelNotFound(std::string(channel_id));
  return plan_from_row(*row);
}

protocol::PlanUpdateResponse PlanService::update_account_plan(
    std::string_view account_id, const protocol::PlanUpdateRequest& request) {
  const auto text = plans::entitlement_overrides_text(request.entitlement_overrides);
  store::TenantRow row;
  try {
    // The store gets a view into text, which therefore has to live until the call returns. An
    // unknown account shows up as the store's NotFoundError, so there is no lookup beforehand.
    row = store_.update_tenant_plan(account_id, request.plan_code,
                                    text ? std::optional<std::string_view>(*text) : std::nullopt);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  protocol::PlanUpdateResponse out;
  out.subject_type = "account";
  out.subject_id = std::string(account_id);
  // Built from the row the store returned, so the answer shows the plan as stored and not as
  // requested.
  out.plan = plan_from_row(row);
  out.changed_at = store_.clock().unix_seconds();
  return out;
}

protocol::PlanUpdateResponse PlanService::update_channel_plan(
    std::string_view channel_id, const protocol::PlanUpdateRequest& request) {
  // Checked first, because the steps below count and may disable routes before the plan update
  // could report a missing channel.
  if (!store_.get_channel(channel_id)) throw ChannelNotFound(std::string(channel_id));
  // Overrides that have no text form count as none, for the quota below as well as for the stored
  // row, so both work from the same value.
  const std::optional<protocol::JsonObject> overrides =
      plans::entitlement_overrides_text(request.entitlement_overrides)
          ? request.entitlement_overrides
          : std::nullopt;
  // The quota is that of the requested plan, not of the one now stored.
  const auto quota = plans::max_active_model_routes(
      plan_with_default(request.plan_code, plans::PLAN_CHANNEL_PILOT, overrides));
  std::vector<std::string> disabled;
  // The comparison is strict, since filling the quota exactly is allowed: with a quota of 3, a
  // channel with 3 active routes passes, while one with 5 is refused or, when forced, has its
  // excess disabled before the new plan is written.
  if (quota && store_.active_channel_model_route_count(channel_id) > *quota) {
    if (!request.force) throw PlanDowngradeConflict(std::string(channel_id));
    disabled = store_.disable_excess_channel_model_routes(channel_id, *quota);
  }
  store::ChannelRow row;
  try {
    row = store_.update_channel_plan(channel_id, request.plan_code, overrides);
  } catch (const store::NotFoundError&) {
    throw ChannelNotFound(std::string(channel_id));
  }
  protocol::PlanUpdateResponse out;
  out.subject_type = "channel";
  out.subject_id = std::string(channel_id);
  out.plan = plan_from_row(row);
  out.changed_at = store_.clock().unix_seconds();
  out.disabled_route_ids = std::move(disabled);
  return out;
}

void PlanService::ensure_can_activate_channel_route(std::string_view channel_id) {
  // An unknown channel throws from channel_plan. A plan without a quota sets no limit.
  const auto quota = plans::max_active_model_routes(channel_plan(channel_id));
  if (!quota) return;
  // Here equality already refuses, because one more route is about to be added: with a quota of 3,
  // a channel with 2 active routes passes and one with 3 does not.
  if (store_.active_channel_model_route_count(channel_id) >= *quota) {
    throw PlanLimitExceeded(std::string(channel_id));
  }
}

}  // namespace tessaron::relay::services
