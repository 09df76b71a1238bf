/*
 * Tests how a plan change reaches a channel's routes, an account's stored overrides and the
 * operator event log, and how a stored row turns into a plan. The fixture tests make changes
 * through admin() and then read store() and the events to see what was left behind, so a refused
 * change can be told from one half applied. The PlanFromRowTest cases need no fixture: they fill
 * rows in memory and check the plan and quota that come out.
 */
#include "relay/services/billing/plan_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/services/common/errors.hpp"
#include "relay/services/tests/admin_fixture.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::ordered_json;
using ::testing::UnorderedElementsAre;

// Without overrides the field stays unset, which is a different request from one carrying an empty
// object; the account test relies on the empty object to clear what is stored.
protocol::PlanUpdateRequest plan_request(std::string code,
                                         std::optional<ordered_json> overrides = std::nullopt,
                                         bool force = false) {
  protocol::PlanUpdateRequest r;
  r.plan_code = std::move(code);
  if (overrides) r.entitlement_overrides = protocol::JsonObject(*overrides);
  r.force = force;
  return r;
}

// Status is a parameter because an active route counts against the plan's quota while a disabled
// one does not.
protocol::ChannelModelRouteCreateRequest route_request(std::string secure_model,
                                                       std::string status = "active") {
  protocol::ChannelModelRouteCreateRequest r;
  r.secure_model = std::move(secure_model);
  r.upstream_model = "deepseek-v4-flash";
  r.upstream_base_url = "https://api.provider.test/v1";
  r.upstream_api_key = "sk-route";
  r.status = std::move(status);
  return r;
}

class PlanServiceTest : public ::testing::Test, public AdminFixture {
 protected:
  // Five active routes, each updated a second after the last except the
  // final two, which tie.
  void five_active_routes(const std::string& channel) {
    // The standard plan allows five active routes, so the loop fills it exactly and a later move
    // to any smaller quota has routes to disable.
    admin().update_channel_plan(channel, plan_request("channel_standard"));
    const char* ids[] = {"cmr_a", "cmr_b", "cmr_c", "cmr_d", "cmr_e"};
    for (int i = 0; i < 5; ++i) {
      // With the clock at t on entry, cmr_a to cmr_d are stamped t+1 to t+4, and cmr_e is written
      // without an advance, so it shares t+4 with cmr_d.
      if (i < 4) clock().advance_seconds(1);
      store::ChannelModelRouteFields f;
      f.secure_model = std::string("secure-m") + static_cast<char>('0' + i);
      f.upstream_model = "m";
      f.provider = "deepseek";
      f.upstream_base_url = "https://api.provider.test/v1/chat/completions";
      store().create_channel_model_route(ids[i], channel, f);
    }
    // A failed ASSERT leaves just this helper; the calling test would still go on.
    ASSERT_EQ(store().active_channel_model_route_count(channel), 5);
  }
};

TEST_F(PlanServiceTest, ADowngradeBelowTheActiveRoutesNeedsForce) {
  const std::string channel = make_channel("chn_plans");
  five_active_routes(channel);
  // Counted after the setup, so that a difference later can come only from the refused change.
  const auto events = event_count();

  // Five active routes against the pilot quota of one is a conflict without force, and the refusal
  // must leave the plan, the routes and the event log as they were.
  EXPECT_THROW(admin().update_channel_plan(channel, plan_request("channel_pilot")),
               PlanDowngradeConflict);
  EXPECT_EQ(admin().plans().channel_plan(channel).code, "channel_standard");
  EXPECT_EQ(store().active_channel_model_route_count(channel), 5);
  EXPECT_EQ(event_count(), events);

  // The {} here is an empty optional, not an empty JSON object, so the request carries no
  // overrides.
  const auto answer = admin().update_channel_plan(channel, plan_request("channel_pilot", {}, true));
  EXPECT_EQ(answer.subject_type, "channel");
  EXPECT_EQ(answer.subject_id, channel);
  EXPECT_EQ(answer.plan.code, "channel_pilot");
  EXPECT_EQ(answer.changed_at, clock().unix_seconds());
  // cmr_d and cmr_e tie on their update time; the larger id stays.
  EXPECT_THAT(answer.disabled_route_ids, UnorderedElementsAre("cmr_a", "cmr_b", "cmr_c", "cmr_d"));
  EXPECT_EQ(store().get_channel_model_route("cmr_e")->status, "active");
  EXPECT_EQ(store().active_channel_model_route_count(channel), 1);
  const auto last = operator_events().back();
  EXPECT_EQ(last.event_type, "channel.plan.update");
  // Five active routes less the quota of one that stays gives four.
  EXPECT_EQ(last.metadata.get().at("disabled_route_count"), 4);
  EXPECT_EQ(last.metadata.get().at("force"), true);
}

TEST_F(PlanServiceTest, TheQuotaGuardsActivationNotDisabledRoutes) {
  const std::string channel = make_channel("chn_quota");
  admin().create_channel_model_route(channel, route_request("first"));
  // At the pilot plan's quota of one.
  EXPECT_THROW(admin().create_channel_model_route(channel, route_request("second")),
               PlanLimitExceeded);
  // The same model name that was just refused is accepted once the route is disabled, so the quota
  // is checked against the requested status.
  const auto parked =
      admin().create_channel_model_route(channel, route_request("second", "disabled"));
  EXPECT_EQ(parked.status, "disabled");
  // This request sets nothing but the status. It is refused here and sent again unchanged after
  // the plan changes, so the plan alone accounts for the different outcome.
  protocol::ChannelModelRouteUpdateRequest activate;
  activate.status = "active";
  const auto events = event_count();
  EXPECT_THROW(admin().update_channel_model_route(channel, parked.route_id, activate),
               PlanLimitExceeded);
  EXPECT_EQ(store().get_channel_model_route(parked.route_id)->status, "disabled");
  EXPECT_EQ(event_count(), events);

  // A null quota is unlimited.
  admin().update_channel_plan(channel, plan_request("private_deployment"));
  EXPECT_EQ(admin().list_channel_model_routes(channel).limit, std::nullopt);
  EXPECT_EQ(admin().update_channel_model_route(channel, parked.route_id, activate).status,
            "active");
  admin().create_channel_model_route(channel, route_request("third"));
  // The first route, the parked one now activated and the third.
  EXPECT_EQ(store().active_channel_model_route_count(channel), 3);

  // A quota of 0 forbids every active route.
  admin().update_channel_plan(
      channel,
      plan_request("private_deployment", ordered_json{{"max_active_model_routes", 0}}, true));
  // The plan code did not change; the override alone replaced the null quota with 0. Force was
  // passed because three active routes stood above the new quota.
  EXPECT_EQ(store().active_channel_model_route_count(channel), 0);
  EXPECT_THROW(admin().create_channel_model_route(channel, route_request("fourth")),
               PlanLimitExceeded);
  const auto list = admin().list_channel_model_routes(channel);
  // A limit of 0 is a real limit and must not be read as the null that means unlimited. The total
  // still counts the three disabled routes, and the refused fourth adds nothing.
  EXPECT_EQ(list.limit, 0);
  EXPECT_EQ(list.total, 3);
  EXPECT_EQ(list.active_count, 0);
}

TEST_F(PlanServiceTest, AccountPlansStoreOverridesAndAnEmptyObjectClearsThem) {
  const std::string account = make_account("acct_plan");
  EXPECT_EQ(admin().plans().account_plan(account).code, "user_free");

  const auto answer = admin().update_account_plan(
      account, plan_request("user_pro", ordered_json{{"max_active_devices", 2}, {"zeta", "é"}}));
  EXPECT_EQ(answer.subject_type, "account");
  EXPECT_EQ(answer.plan.code, "user_pro");
  EXPECT_EQ(answer.plan.entitlements.get().at("max_active_devices"), 2);
  EXPECT_TRUE(answer.disabled_route_ids.empty());
  // Overrides are stored as compact JSON text in the order given, with é kept as a character
  // rather than an escape, and with a key such as zeta kept as well.
  EXPECT_EQ(store().get_tenant(account)->entitlement_overrides_json,
            R"({"max_active_devices":2,"zeta":"é"})");
  EXPECT_EQ(operator_events().back().metadata.get().at("entitlement_overrides_set"), true);

  admin().update_account_plan(account, plan_request("user_pro", ordered_json::object()));
  // Clearing stores null, not the text of an empty object.
  EXPECT_EQ(store().get_tenant(account)->entitlement_overrides_json, std::nullopt);
  EXPECT_EQ(operator_events().back().metadata.get().at("entitlement_overrides_set"), false);

  EXPECT_THROW(admin().update_account_plan("acct_missing", plan_request("user_pro")),
               AccountNotFound);
  EXPECT_THROW(admin().plans().channel_plan("chn_missing"), ChannelNotFound);
  EXPECT_THROW(admin().update_channel_plan("chn_missing", plan_request("channel_pilot")),
               ChannelNotFound);
}

// A blank code counts as no code. An unknown code does not fall back to the pilot plan but to
// user_free, whose route quota is 0, so channel_platinum gives a channel no active routes at all.
TEST(PlanFromRowTest, OnlyAChannelWithoutACodeGetsThePilotPlan) {
  struct Case {
    const char* name;
    std::string stored;
    std::string code;
    std::int64_t route_quota;
  };
  const std::vector<Case> cases = {
      {"no code", "", "channel_pilot", 1},
      {"blank code", "   ", "channel_pilot", 1},
      {"known code kept", "channel_standard", "channel_standard", 5},
      {"unknown code", "channel_platinum", "user_free", 0},
      {"user code on a channel", "user_pro", "user_pro", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::ChannelRow channel;
    channel.plan_code = c.stored;
    const auto plan = plan_from_row(channel);
    EXPECT_EQ(plan.code, c.code);
    EXPECT_EQ(plan.entitlements.get().at("max_active_model_routes"), c.route_quota);
  }
}

TEST(PlanFromRowTest, DefaultsDependOnTheSubject) {
  // Neither row is given a code, so the row's type alone decides which default applies.
  store::TenantRow tenant;
  EXPECT_EQ(plan_from_row(tenant).code, "user_free");
  store::ChannelRow channel;
  EXPECT_EQ(plan_from_row(channel).code, "channel_pilot");
  channel.plan_code = "channel_growth_enterprise";
  channel.entitlement_overrides =
      protocol::JsonObject(ordered_json{{"max_active_model_routes", 7}});
  EXPECT_EQ(plan_from_row(channel).entitlements.get().at("max_active_model_routes"), 7);

  // An account summary carries its overrides as JSON text, where the channel row above holds a
  // parsed object; both must reach the entitlements. The summary's own fields must come through
  // unchanged next to the plan.
  store::AccountSummary summary;
  summary.account_id = "a";
  summary.daily_token_remaining = 5;
  EXPECT_EQ(account_item_with_plan(summary).plan->code, "user_free");
  summary.plan_code = "user_team";
  summary.entitlement_overrides_json = R"({"max_active_devices":3})";
  const auto item = account_item_with_plan(summary);
  EXPECT_EQ(item.account_id, "a");
  EXPECT_EQ(item.daily_token_remaining, 5);
  EXPECT_EQ(item.plan->code, "user_team");
  EXPECT_EQ(item.plan->entitlements.get().at("max_active_devices"), 3);
}

}  // namespace
}  // namespace tessaron::relay::services
