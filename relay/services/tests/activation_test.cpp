/*
 * Checks the two pure functions behind the activation view, with no store or clock. Rows of
 * optional times go into build_admin_activation_funnel, and each table case lists the stage
 * counts, median, target figures and per-user lines that must come out. Further tests cover the
 * list limit and a target chosen by the caller. The median helper has its own table, as its
 * rounding and its behaviour near the integer limits are hard to see through the funnel.
 */
#include "relay/services/admin/activation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::relay::services {
namespace {

using Row = store::UserActivationRow;
using Time = std::optional<std::int64_t>;
// Expected times are written as offsets from this value, so the seconds to first success can be
// read off directly: kReg + 599 means 599.
constexpr std::int64_t kReg = 1'767'225'600;

// The times are positional: login, device, copied, success, proof. An empty pair of braces means
// the event never happened, which differs from a time of 0 or below.
Row row(std::string id, std::int64_t registered, Time login = {}, Time device = {},
        Time copied = {}, Time success = {}, Time proof = {}) {
  return Row{std::move(id), registered, login, device, copied, success, proof};
}

// Filled by position in the tables, so the field order here must match them. The access_ready time
// is the earliest usable one of device, copied and success.
struct UserExpect {
  std::string stage;
  Time last_login;
  Time access_ready;
  Time first_success;
  Time proof_viewed;
  Time seconds;
};

TEST(ActivationFunnel, StagesMedianAndTarget) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    // A later stage implies the ones before it, so a user with only a device time still counts as
    // logged in. A proof view is the exception and needs a first success.
    std::vector<std::int64_t> counts;  // registered .. proof_viewed
    // Empty when no user has a first success, since there is nothing to take a median of.
    Time median;
    std::int64_t met;
    // Users with a first success; only these can meet or miss the target.
    std::int64_t eligible;
    // Empty when nobody is eligible, unlike a stage's conversion rate, which is then 0.
    std::optional<double> rate;
    // In row order, with skipped rows left out.
    std::vector<UserExpect> users;
  };
  // With first successes after 599 and 601 seconds, the median is 1200 / 2 = 600 and only the
  // first user is within the default target of 600, so the rate is 1 / 2. A success 10 seconds
  // before registration keeps its own time of kReg - 10, but its duration is raised to 0 and it
  // meets the target. A login time of -1 still puts the user in the logged_in stage, though the
  // time itself is reported as empty.
  const Case cases[] = {
      {"no rows", {}, {0, 0, 0, 0, 0}, {}, 0, 0, {}, {}},
      {"a proof view without a first success does not count",
       {row("acct_a", kReg, {}, kReg + 50, {}, {}, kReg + 90)},
       {1, 1, 1, 0, 0},
       {},
       0,
       0,
       {},
       {{"access_ready", {}, kReg + 50, {}, {}, {}}}},
      {"a copied tool configuration alone is access ready and logged in",
       {row("acct_a", kReg, {}, {}, kReg + 30)},
       {1, 1, 1, 0, 0},
       {},
       0,
       0,
       {},
       {{"access_ready", {}, kReg + 30, {}, {}, {}}}},
      {"599 and 601 seconds: one of two meets the target, median 600",
       {row("acct_a", kReg, kReg, {}, {}, kReg + 599, kReg + 700),
        row("acct_b", kReg, kReg, {}, {}, kReg + 601)},
       {2, 2, 2, 2, 1},
       600,
       1,
       2,
       0.5,
       {{"proof_viewed", kReg, kReg + 599, kReg + 599, kReg + 700, 599},
        {"first_call", kReg, kReg + 601, kReg + 601, {}, 601}}},
      {"values 1 and 2: 1.5 reported as 2",
       {row("acct_a", kReg, {}, {}, {}, kReg + 1), row("acct_b", kReg, {}, {}, {}, kReg + 2)},
       {2, 2, 2, 2, 0},
       2,
       2,
       2,
       1.0,
       {{"first_call", {}, kReg + 1, kReg + 1, {}, 1},
        {"first_call", {}, kReg + 2, kReg + 2, {}, 2}}},
      {"values 2 and 3: 2.5 reported as 2",
       {row("acct_a", kReg, {}, {}, {}, kReg + 2), row("acct_b", kReg, {}, {}, {}, kReg + 3)},
       {2, 2, 2, 2, 0},
       2,
       2,
       2,
       1.0,
       {{"first_call", {}, kReg + 2, kReg + 2, {}, 2},
        {"first_call", {}, kReg + 3, kReg + 3, {}, 3}}},
      {"a first success before registration gives 0 seconds",
       {row("acct_a", kReg, {}, kReg + 5, {}, kReg - 10)},
       {1, 1, 1, 1, 0},
       0,
       1,
       1,
       1.0,
       {{"first_call", {}, kReg - 10, kReg - 10, {}, 0}}},
      {"an empty id and a registration not above 0 are skipped",
       {row("  ", kReg, kReg), row("acct_z", 0, kReg), row("acct_n", -5), row("acct_a", kReg)},
       {1, 0, 0, 0, 0},
       {},
       0,
       0,
       {},
       {{"registered", {}, {}, {}, {}, {}}}},
      {"negative times never count as earliest",
       {row("acct_a", kReg, -1, -3, kReg + 8, -2, -4)},
       {1, 1, 1, 0, 0},
       {},
       0,
       0,
       {},
       {{"access_ready", {}, kReg + 8, {}, {}, {}}}},
      {"a present last login logs in even when it is negative",
       {row("acct_a", kReg, -1)},
       {1, 1, 0, 0, 0},
       {},
       0,
       0,
       {},
       {{"logged_in", {}, {}, {}, {}, {}}}},
      {"three completions: the middle one",
       {row("acct_a", kReg, {}, {}, {}, kReg + 900), row("acct_b", kReg, {}, {}, {}, kReg + 10),
        row("acct_c", kReg, {}, {}, {}, kReg + 400)},
       {3, 3, 3, 3, 0},
       400,
       2,
       3,
       2.0 / 3.0,
       {{"first_call", {}, kReg + 900, kReg + 900, {}, 900},
        {"first_call", {}, kReg + 10, kReg + 10, {}, 10},
        {"first_call", {}, kReg + 400, kReg + 400, {}, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto funnel = build_admin_activation_funnel(c.rows);
    EXPECT_EQ(funnel.format, "tessaron-admin-activation-funnel-v1");
    // Skipped rows are not users: the case with four rows, three of them unusable, has a total of
    // 1.
    EXPECT_EQ(funnel.total_users, c.counts[0]);
    // Stops the test here on a wrong size, because the loop below indexes five stages.
    ASSERT_EQ(funnel.stages.size(), 5u);
    // Codes, labels and c.counts are matched by index, so all three must keep the order of the
    // funnel.
    const char* codes[] = {"registered", "logged_in", "access_ready", "first_call", "proof_viewed"};
    const char* labels[] = {"注册用户", "完成登录", "接入已准备", "首次成功调用", "查看 Proof"};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(funnel.stages[i].code, codes[i]);
      EXPECT_EQ(funnel.stages[i].label, labels[i]);
      EXPECT_EQ(funnel.stages[i].count, c.counts[i]) << codes[i];
      // The share is taken of all registered users. With none registered it is 0, which also
      // avoids dividing by zero.
      const double rate = c.counts[0] == 0 ? 0.0 : double(c.counts[i]) / double(c.counts[0]);
      EXPECT_DOUBLE_EQ(funnel.stages[i].conversion_rate, rate) << codes[i];
    }
    EXPECT_EQ(funnel.median_seconds_to_first_success, c.median);
    EXPECT_EQ(funnel.target_seconds, 600);
    EXPECT_EQ(funnel.target_met_users, c.met);
    EXPECT_EQ(funnel.target_eligible_users, c.eligible);
    // Once both sides are known to agree on having a value, the dereference below is valid.
    ASSERT_EQ(funnel.target_met_rate.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_DOUBLE_EQ(*funnel.target_met_rate, *c.rate);
    }
    ASSERT_EQ(funnel.recent_users.size(), c.users.size());
    for (std::size_t i = 0; i < c.users.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& got = funnel.recent_users[i];
      const auto& want = c.users[i];
      EXPECT_EQ(got.current_stage, want.stage);
      EXPECT_EQ(got.last_login_at, want.last_login);
      EXPECT_EQ(got.access_ready_at, want.access_ready);
      EXPECT_EQ(got.first_success_at, want.first_success);
      EXPECT_EQ(got.proof_viewed_at, want.proof_viewed);
      EXPECT_EQ(got.seconds_to_first_success, want.seconds);
      // Holds for every listed user because the rows with another registration time are the ones
      // that get skipped.
      EXPECT_EQ(got.registered_at, kReg);
    }
  }
}

TEST(ActivationFunnel, RecentUsersKeepInputOrderWithinTheLimit) {
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) rows.push_back(row("acct_" + std::to_string(i), kReg - i));
  struct Case {
    std::int64_t limit;
    std::size_t listed;
  };
  // The limit is brought into the range 1 to 100: 0 and -4 become 1, and 500 becomes 100. The
  // total stays 150, as the limit only shortens the list.
  for (const Case c : {Case{20, 20}, Case{0, 1}, Case{-4, 1}, Case{100, 100}, Case{500, 100}}) {
    SCOPED_TRACE(c.limit);
    const auto funnel = build_admin_activation_funnel(rows, c.limit);
    EXPECT_EQ(funnel.total_users, 150);
    ASSERT_EQ(funnel.recent_users.size(), c.listed);
    for (std::size_t i = 0; i < c.listed; ++i) {
      EXPECT_EQ(funnel.recent_users[i].account_id, "acct_" + std::to_string(i));
    }
  }
}

TEST(ActivationFunnel, TargetSecondsIsTheGivenOne) {
  const std::vector<Row> rows = {row("acct_a", kReg, {}, {}, {}, kReg + 100),
                                 row("acct_b", kReg, {}, {}, {}, kReg + 200)};
  // Durations of 100 and 200 seconds against a target of 150: one user meets it, and the median is
  // 300 / 2 = 150.
  const auto funnel = build_admin_activation_funnel(rows, 20, 150);
  EXPECT_EQ(funnel.target_seconds, 150);
  EXPECT_EQ(funnel.target_met_users, 1);
  EXPECT_EQ(funnel.median_seconds_to_first_success, 150);
}

TEST(MedianHalvesToEven, ExactInIntegers) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t median;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An even count takes the mean of the two middle values after sorting: 9, 1, 5, 3 becomes 1, 3,
  // 5, 9 and gives (3 + 5) / 2 = 4. A mean ending in .5 goes to the even neighbour, so 1.5 and 2.5
  // both give 2, while 3.5 gives 4 and 0.5 gives 0.
  const Case cases[] = {
      {{7}, 7},
      {{1, 2}, 2},
      {{2, 3}, 2},
      {{3, 4}, 4},
      {{4, 6}, 5},
      {{9, 1, 5, 3}, 4},
      {{0, 1}, 0},
      {{kMax - 1, kMax}, kMax - 1},  // sum would overflow; the mean ends in .5, kMax - 1 is even
      {{kMax, kMax}, kMax},
      {{9'007'199'254'740'993, 9'007'199'254'740'995}, 9'007'199'254'740'994},  // beyond a double
  };
  for (const auto& c : cases) {
    // The cases have no names, so the values themselves label a failure.
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(median_halves_to_even(c.values), c.median);
  }
}

}  // namespace
}  // namespace tessaron::relay::services
