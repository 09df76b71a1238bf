#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/api/team_records.hpp"
#include "relay/store/account_history.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/teams.hpp"
#include "relay/store/tests/team_fixture.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {
namespace {

class TeamBudgetGateTest : public TeamStoreTest {
 protected:
  void SetUp() override {
    TeamStoreTest::SetUp();
    owner_ = person("owner");
    member_ = person("member");
    team_ = store().create_team_workspace(owner_.portal_id, owner_.tenant, "Team", 10'000).team_id;
    member_id_ = join(team_, owner_, member_);
    store().create_team_project(team_, owner_.portal_id, "Alpha", 5'000);
    project_ = store().team_projects(team_, owner_.portal_id).at(0).project_id;
    store().assign_team_project_member(team_, project_, member_id_, owner_.portal_id);
  }
  TeamPerson owner_, member_;
  std::string team_, member_id_, project_;
};

TEST_F(TeamBudgetGateTest, NamesTheBudgetARequestWouldOverrun) {
  // The team has 9,500 used; the project 1,000 of 5,000.
  usage(owner_, "req-owner", 8'500);
  usage(member_, "req-member", 1'000);
  // Last month's usage counts toward nothing.
  clock().set_unix_seconds(kFebruaryStart + kDay);
  usage(member_, "req-old", 1'000'000);
  clock().set_unix_seconds(kMarchStart + 3 * kDay);

  struct Case {
    std::string name;
    std::string tenant;
    std::int64_t requested;
    std::optional<std::string> expected;
  } cases[] = {
      {"team room left", member_.tenant, 500, std::nullopt},
      {"team over though the project has room", member_.tenant, 1'000, "team"},
      {"negative request counts as 0", member_.tenant, -5'000, std::nullopt},
      {"owner without a project", owner_.tenant, 500, std::nullopt},
      {"owner over the team", owner_.tenant, 501, "team"},
      {"not a member", "acct-stranger", 1'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().team_monthly_budget_violation(c.tenant, c.requested), c.expected);
  }
}

TEST_F(TeamBudgetGateTest, ProjectOverItsOwnBudget) {
  usage(member_, "req-a", 4'500);
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 500), std::nullopt);
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 501), "project");
  // Project usage takes the total when there is one.
  event(member_, "req-b", {{"token_usage_total", 400}, {"token_usage", 1}});
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 101), "project");
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 100), std::nullopt);
}

TEST_F(TeamBudgetGateTest, UsageOutsideTheAssignmentIsNotTheProjects) {
  usage(member_, "req-before", 4'000);  // same second as the assignment: counted
  clock().advance_seconds(60);
  store().assign_team_project_member(team_, std::nullopt, member_id_, owner_.portal_id);
  clock().advance_seconds(60);
  usage(member_, "req-unassigned", 3'000);
  clock().advance_seconds(60);
  store().assign_team_project_member(team_, project_, member_id_, owner_.portal_id);
  // 4,000 in the first window, none in the second yet.
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 1'000), std::nullopt);
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 1'001), "project");
}

TEST_F(TeamBudgetGateTest, HugeReportedUsageSaturates) {
  usage(member_, "req-huge-1", std::int64_t{1} << 62);
  usage(member_, "req-huge-2", std::int64_t{1} << 62);
  usage(member_, "req-huge-3", std::int64_t{1} << 62);
  EXPECT_EQ(store().team_monthly_budget_violation(member_.tenant, 1), "team");
  const auto view = store().team_workspace_for_account(owner_.portal_id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->monthly_token_used, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(view->budget_status, "exhausted");
  EXPECT_EQ(view->monthly_token_remaining, 0);
  // (2^63 - 1) × 100 / 10,000, rounded down.
  EXPECT_EQ(view->monthly_token_usage_percent, 92233720368547758);
}

// What calls still running may use counts like usage already recorded, in
// every budget, until the call is recorded or released, or its hold's
// lifetime has passed.
TEST_F(TeamBudgetGateTest, ReservationsOfRunningCallsCountUntilTheyEnd) {
  using R = TokenReservation;
  const auto reserve = [&](const TeamPerson& who, const std::string& request_id,
                           std::int64_t tokens) {
    return store().reserve_call_tokens(who.tenant, request_id, tokens);
  };
  // The project has 5,000 of the team's 10,000.
  EXPECT_EQ(reserve(member_, "req-1", 4'000), R::kReserved);
  EXPECT_EQ(reserve(member_, "req-2", 1'001), R::kProjectBudgetExceeded);
  EXPECT_EQ(reserve(member_, "req-1", 10), R::kRequestIdTaken);
  EXPECT_EQ(reserve(owner_, "req-3", 6'001), R::kTeamBudgetExceeded);
  EXPECT_EQ(reserve(owner_, "req-3", 6'000), R::kReserved);
  EXPECT_EQ(reserve(member_, "req-4", 1), R::kTeamBudgetExceeded);
  EXPECT_FALSE(store().has_daily_token_budget(owner_.tenant, 194'001));
  EXPECT_EQ(store().team_monthly_budget_violation(owner_.tenant, 1), "team");

  // The record of a call takes the place of its reservation.
  usage(member_, "req-1", 16);
  EXPECT_EQ(reserve(member_, "req-5", 3'984), R::kReserved);
  EXPECT_EQ(reserve(member_, "req-6", 1), R::kTeamBudgetExceeded);
  // A call that ends without a record frees its tokens, hold or none.
  store().release_usage_credit("req-5", "request_failed");
  EXPECT_EQ(reserve(member_, "req-6", 3'984), R::kReserved);

  // A call that never ends (its process was killed) lapses with a hold's
  // lifetime.
  clock().advance_seconds(CREDIT_PREAUTHORIZATION_TTL_SECONDS);
  EXPECT_EQ(reserve(owner_, "req-7", 9'984), R::kReserved);
  EXPECT_EQ(reserve(owner_, "req-8", 1), R::kTeamBudgetExceeded);
}

TEST(TeamBudgetFieldsTest, PercentRemainingAndStatus) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    std::int64_t used, budget;
    TeamBudgetFields expected;
  } cases[] = {
      {"79 percent is healthy", 79, 100, {21, 79, "healthy"}},
      {"80 of 100 warns", 80, 100, {20, 80, "warning"}},
      {"100 of 100 is exhausted", 100, 100, {0, 100, "exhausted"}},
      {"budget 0 counts as 1", 0, 0, {0, 0, "exhausted"}},
      {"budget 0 with use", 3, 0, {0, 300, "exhausted"}},
      {"percent rounds down", 2, 3, {1, 66, "healthy"}},
      {"negative use is 0 percent", -50, 100, {150, 0, "healthy"}},
      {"2^62 of 100", std::int64_t{1} << 62, 100, {0, 4611686018427387904LL, "exhausted"}},
      {"beyond 64 bits saturates", kMax, 1, {0, kMax, "exhausted"}},
      {"remaining saturates", std::numeric_limits<std::int64_t>::min(), kMax, {kMax, 0, "healthy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(team_budget_fields(c.used, c.budget), c.expected);
  }
}

// A scan would give the same answers; only the plan shows the range read.
TEST_F(TeamStoreTest, BudgetSumsReadTheAccountTimeIndex) {
  const auto db = raw_connection();
  for (const auto sql : {ACCOUNT_TOKEN_USAGE_SQL, ACCOUNT_CALL_COUNTS_SQL}) {
    SCOPED_TRACE(std::string(sql));
    std::string plan;
    for (const auto& row : db->query("EXPLAIN QUERY PLAN " + std::string(sql), {"acct", 0, 10})) {
      plan += row.text("detail") + "\n";
    }
    EXPECT_NE(plan.find("idx_audit_events_tenant_created"), std::string::npos) << plan;
    EXPECT_NE(plan.find("created_at>? AND created_at<?"), std::string::npos) << plan;
  }
}

class DailyBudgetTest : public TeamStoreTest {};

TEST_F(DailyBudgetTest, TheUtcDayBoundsTheUsage) {
  const auto alice = person("alice");
  const std::int64_t day_end = kMarchStart + 3 * kDay - 1;  // 2026-03-03T23:59:59Z
  clock().set_unix_seconds(kMarchStart + 3 * kDay - kDay);  // 00:00:00 of the 3rd
  usage(alice, "req-first-second", 100);
  clock().set_unix_seconds(day_end - kDay);  // the 2nd's last second
  usage(alice, "req-yesterday", 7'000);
  clock().set_unix_seconds(day_end);
  usage(alice, "req-last-second", 1'000);
  event(alice, "req-no-usage", {{"token_usage_total", 50}});
  event(alice, "req-text-usage", {{"token_usage", " 20 "}});

  EXPECT_EQ(store().daily_token_usage(alice.tenant), 1'120);
  EXPECT_EQ(store().daily_token_usage(alice.tenant, day_end - kDay), 7'000);
  clock().set_unix_seconds(day_end + 1);
  EXPECT_EQ(store().daily_token_usage(alice.tenant), 0);
  EXPECT_EQ(store().daily_token_usage(alice.tenant, day_end), 1'120);
}

TEST_F(DailyBudgetTest, RequestFitsWithinTheDailyBudget) {
  const auto alice = person("alice");  // the default daily budget, 200,000
  usage(alice, "req-a", 150'000);
  usage(alice, "req-b", 49'000);
  struct Case {
    std::string name;
    std::string account;
    std::int64_t requested;
    bool expected;
  } cases[] = {
      {"exactly the budget", alice.tenant, 1'000, true},
      {"one past the budget", alice.tenant, 1'001, false},
      {"unknown account", "acct-nobody", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().has_daily_token_budget(c.account, c.requested), c.expected);
  }
  usage(alice, "req-c", 1'001);
  EXPECT_FALSE(store().has_daily_token_budget(alice.tenant, 0));
  // A negative request buys no room back.
  EXPECT_FALSE(store().has_daily_token_budget(alice.tenant, -1'000));
  // Tomorrow starts from zero.
  EXPECT_TRUE(store().has_daily_token_budget(alice.tenant, 200'000,
                                             utc_day_start(clock().unix_seconds()) + kDay));
}

TEST_F(DailyBudgetTest, ReservationsCountAgainstTheDailyBudget) {
  const auto alice = person("alice");  // the default daily budget, 200,000
  usage(alice, "req-a", 150'000);
  EXPECT_EQ(store().reserve_call_tokens(alice.tenant, "req-b", 40'000),
            TokenReservation::kReserved);
  EXPECT_EQ(store().reserve_call_tokens(alice.tenant, "req-c", 10'001),
            TokenReservation::kDailyBudgetExceeded);
  EXPECT_EQ(store().reserve_call_tokens(alice.tenant, "req-c", 10'000),
            TokenReservation::kReserved);
  // An unknown account has no budget to reserve in.
  EXPECT_EQ(store().reserve_call_tokens("acct-nobody", "req-d", 0),
            TokenReservation::kDailyBudgetExceeded);
}

}  // namespace
}  // namespace tessaron::relay::store
