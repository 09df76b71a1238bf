#pragma once

// Reads and changes the plan of an account or a channel, and holds a
// channel to its plan's quota of active model routes.

#include <optional>
#include <string_view>

#include "protocol/api/accounts_records.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/record.hpp"
#include "relay/plans/plans.hpp"
#include "relay/store/account_history.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

// A plan from a stored row: the code (default "user_free" for an account,
// "channel_pilot" for a channel) and its stored overrides.
protocol::PlanInfo plan_from_row(const store::TenantRow& row);
protocol::PlanInfo plan_from_row(const store::ChannelRow& row);
// The same from an account summary's plan code and overrides text; default
// "user_free".
protocol::PlanInfo plan_from_status(const store::AccountSummary& summary);
// The operator's view of the summary, with its plan.
protocol::AdminAccountSummary account_item_with_plan(const store::AccountSummary& summary);
using plans::plan_grants;

class PlanService {
 public:
  explicit PlanService(store::RelayStore& store);

  protocol::PlanInfo account_plan(std::string_view account_id);
  // The account's plan after its subscription is brought up to date, so an
  // expired or newly paid subscription reads as it now stands.
  protocol::PlanInfo current_account_plan(std::string_view account_id);
  protocol::PlanInfo channel_plan(std::string_view channel_id);
  protocol::PlanUpdateResponse update_account_plan(std::string_view account_id,
                                                   const protocol::PlanUpdateRequest& request);
  // A downgrade below the channel's active routes is refused unless forced;
  // forced, the routes updated least recently are disabled first.
  protocol::PlanUpdateResponse update_channel_plan(std::string_view channel_id,
                                                   const protocol::PlanUpdateRequest& request);
  // The check and the activation that follows it are separate steps, so two
  // activations at once may each pass with one place left.
  void ensure_can_activate_channel_route(std::string_view channel_id);

 private:
  store::RelayStore& store_;
};

}  // namespace tessaron::relay::services
