/*
 * Checks tenant accounts and their tokens in the store: creation, policy and plan changes, the
 * main token, the further tokens for devices and the portal test, and device keys. Tests act
 * through the store and then compare its answers with rows read by raw SQL, which leaves those
 * rows as they are. The clock is moved by hand, since expiry, trim order and time stamps hang on
 * it. The helpers remember the plain text of each device's latest token, because the table holds
 * only digests.
 */
#include "relay/store/tenants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// Accounts and their tokens live only in tables: one backend.
class TenantTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(); }
  RelayStore& store() { return *store_; }

  // The stored row of a further token, found by its device id (or the
  // portal test device text) and purpose.
  std::optional<AccessTokenRow> token_row(std::string_view tenant_id, std::string_view device_id,
                                          std::string_view purpose = TOKEN_PURPOSE_CLIENT_DEVICE) {
    // The table holds digests, so the device id is hashed before the search. Reading by raw SQL
    // leaves last_used_at alone, whereas validating the token would set it.
    const auto row = raw_connection()->query_one(
        "SELECT id, tenant_id, token_hash, device_id_hash, purpose, created_at, updated_at, "
        "last_used_at, revoked_at FROM tenant_access_tokens "
        "WHERE tenant_id = ?1 AND device_id_hash = ?2 AND purpose = ?3",
        {tenant_id, hash_secret(device_id), purpose});
    if (!row) return std::nullopt;
    return AccessTokenRow{row->integer("id"),
                          row->text("tenant_id"),
                          row->text("token_hash"),
                          row->text("device_id_hash"),
                          row->text("purpose"),
                          row->integer("created_at"),
                          row->integer("updated_at"),
                          row->optional_integer("last_used_at"),
                          row->optional_integer("revoked_at")};
  }
  // The portal test token shares the table with the device tokens. Its device text is built from
  // the tenant id, so it is the same on each issue, and the purpose sets it apart.
  std::optional<AccessTokenRow> portal_test_row(std::string_view tenant_id) {
    return token_row(tenant_id, "portal-test:" + std::string(tenant_id), TOKEN_PURPOSE_PORTAL_TEST);
  }

  // Device ids whose latest token the store accepts.
  std::set<std::string> valid_devices(const std::string& tenant_id,
                                      const std::vector<std::string>& devices) {
    std::set<std::string> valid;
    for (const std::string& device : devices) {
      // A device with no recorded token is skipped. Only the latest token is tried, and an
      // accepted one gets a new last_used_at, so this check writes to the rows it looks at.
      const auto latest = latest_tokens_.find(tenant_id + "/" + device);
      if (latest == latest_tokens_.end()) continue;
      if (store().validate_vendor_token(tenant_id, latest->second)) valid.insert(device);
    }
    return valid;
  }

  // Counts tokens not yet revoked, by purpose, so that the portal test token stays out.
  std::int64_t active_device_rows(std::string_view tenant_id) {
    return raw_connection()
        ->query_one(
            "SELECT COUNT(*) AS n FROM tenant_access_tokens WHERE tenant_id = ?1 "
            "AND purpose = 'client_device' AND revoked_at IS NULL",
            {tenant_id})
        ->integer("n");
  }

  // Every issue draws a new token, as the services do.
  std::string issue_device(const std::string& tenant_id, const std::string& device,
                           std::int64_t limit) {
    // The serial number keeps tokens apart when one device is issued again. The lock covers the
    // map but not the store call, so parallel issues do meet in the store. Threads need devices of
    // their own, or the map could end with a token the store has already replaced. A refused issue
    // throws before the map is changed.
    std::string token = "tok-" + tenant_id + "-" + device + "-" + std::to_string(serial_++);
    store().issue_tenant_device_token(tenant_id, device, token, limit);
    std::lock_guard lock(tokens_mutex_);
    latest_tokens_[tenant_id + "/" + device] = token;
    return token;
  }

  std::mutex tokens_mutex_;
  std::map<std::string, std::string> latest_tokens_;
  std::atomic<int> serial_{0};
  std::unique_ptr<RelayStore> store_;
};

// The key of the error must be the id asked for. Other exception types pass through and fail the
// test on their own.
template <class F>
void expect_not_found(F&& operation, const std::string& key) {
  try {
    operation();
    ADD_FAILURE() << "no NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.key(), key);
  }
}

template <class F>
void expect_value_error(F&& operation, const std::string& message) {
  try {
    operation();
    ADD_FAILURE() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(TenantTest, BootstrapCreatesWithDefaultsAndRereadsTheRow) {
  const std::int64_t t = clock().unix_seconds();
  EXPECT_FALSE(store().tenant_exists("acct_a"));
  EXPECT_EQ(store().get_tenant("acct_a"), std::nullopt);

  store().bootstrap_tenant("acct_a", "sat_main", "secure-model");
  ASSERT_TRUE(store().tenant_exists("acct_a"));
  EXPECT_FALSE(store().tenant_exists("acct_b"));
  const auto row = store().get_tenant("acct_a");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (TenantRow{.tenant_id = "acct_a",
                             .vendor_token_hash = hash_secret("sat_main"),
                             .upstream_model = "secure-model",
                             .max_tokens_per_request = 8000,
                             .daily_token_budget = 200000,
                             .plan_code = "user_free",
                             .entitlement_overrides_json = std::nullopt,
                             .status = "active",
                             .disabled_reason = std::nullopt,
                             .created_at = t}));
  const auto stored = raw_connection()->query_one(
      "SELECT vendor_token_hash FROM tenants WHERE tenant_id = 'acct_a'");
  EXPECT_EQ(stored->text("vendor_token_hash").find("sat_main"), std::string::npos);
}

TEST_F(TenantTest, BootstrapAgainOverwritesPolicyButKeepsPlanAndCreationTime) {
  const std::int64_t t = clock().unix_seconds();
  store().bootstrap_tenant("acct_a", "sat_one", "model-one", 100, 1000, "disabled", "paused");
  // bootstrap_tenant is given neither plan nor overrides, so raw SQL sets them to values that a
  // reset would visibly change.
  raw_connection()->execute(
      "UPDATE tenants SET plan_code = 'user_pro', entitlement_overrides_json = '{\"x\":1}' "
      "WHERE tenant_id = 'acct_a'");

  clock().advance_seconds(500);
  store().bootstrap_tenant("acct_a", "sat_two", "model-two");
  const auto row = store().get_tenant("acct_a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->vendor_token_hash, hash_secret("sat_two"));
  EXPECT_EQ(row->upstream_model, "model-two");
  EXPECT_EQ(row->max_tokens_per_request, 8000) << "each start resets the per-request limit";
  EXPECT_EQ(row->daily_token_budget, 200000);
  EXPECT_EQ(row->status, "active");
  EXPECT_EQ(row->disabled_reason, std::nullopt) << "the reason is reset with the status";
  EXPECT_EQ(row->plan_code, "user_pro");
  EXPECT_EQ(row->entitlement_overrides_json, "{\"x\":1}");
  EXPECT_EQ(row->created_at, t);

  // 0 and an empty reason are values, not "left out": 0 does not fall back to 8000 or 200000, and
  // the empty reason is stored as text and not as null.
  store().bootstrap_tenant("acct_a", "sat_two", "model-two", 0, 0, "disabled", "");
  const auto zeroed = store().get_tenant("acct_a");
  EXPECT_EQ(zeroed->max_tokens_per_request, 0) << "given values apply, 0 included";
  EXPECT_EQ(zeroed->daily_token_budget, 0);
  EXPECT_EQ(zeroed->disabled_reason, "");
}

TEST_F(TenantTest, PolicyUpdateChangesOnlyWhatIsGiven) {
  struct Case {
    const char* name;
    TenantPolicyUpdate update;
    TenantRow expected;  // tenant_id, token digest and created_at are filled in
  };
  // The starting row is disabled with a reason, so the cases can show when that reason is kept,
  // cleared or replaced.
  const TenantRow start{.upstream_model = "m0",
                        .max_tokens_per_request = 100,
                        .daily_token_budget = 1000,
                        .plan_code = "user_free",
                        .status = "disabled",
                        .disabled_reason = "abuse"};
  // Copies the starting row and changes the copy, so each case states just what differs.
  auto with = [&](auto change) {
    TenantRow row = start;
    change(row);
    return row;
  };
  const std::vector<Case> cases = {
      {"nothing given answers the row", {}, start},
      {"model only", {.upstream_model = "m1"}, with([](TenantRow& r) { r.upstream_model = "m1"; })},
      {"a given 0 applies",
       {.max_tokens_per_request = 0, .daily_token_budget = 0},
       with([](TenantRow& r) {
         r.max_tokens_per_request = 0;
         r.daily_token_budget = 0;
       })},
      {"reactivation without a reason clears it", {.status = "active"}, with([](TenantRow& r) {
         // The cleared reason is an empty string here, while a second bootstrap without a reason
         // leaves null.
         r.status = "active";
         r.disabled_reason = "";
       })},
      {"reactivation with a reason keeps the one given",
       {.status = "active", .disabled_reason = "appeal"},
       with([](TenantRow& r) {
         r.status = "active";
         r.disabled_reason = "appeal";
       })},
      {"disabling without a reason keeps the old one", {.status = "disabled"}, start},
      {"every field",
       {.upstream_model = "m2",
        .max_tokens_per_request = 5,
        .daily_token_budget = 6,
        .status = "disabled",
        .disabled_reason = "late"},
       with([](TenantRow& r) {
         r.upstream_model = "m2";
         r.max_tokens_per_request = 5;
         r.daily_token_budget = 6;
         r.disabled_reason = "late";
       })},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a tenant of its own, so no case starts from what the one before it left.
    const std::string id = "acct_" + std::to_string(n++);
    store().bootstrap_tenant(id, "sat", start.upstream_model, start.max_tokens_per_request,
                             start.daily_token_budget, start.status, start.disabled_reason);
    TenantRow expected = c.expected;
    expected.tenant_id = id;
    expected.vendor_token_hash = hash_secret("sat");
    expected.created_at = clock().unix_seconds();
    EXPECT_EQ(store().update_tenant_policy(id, c.update), expected);
    EXPECT_EQ(store().get_tenant(id), expected) << "the answer is what is stored";
  }

  // An empty update still looks the tenant up: a missing one is an error, not a quiet no-op.
  expect_not_found([&] { store().update_tenant_policy("acct_missing", {}); }, "acct_missing");
  expect_not_found([&] { store().update_tenant_policy("acct_missing", {.status = "active"}); },
                   "acct_missing");
}

// The token is valid for 3,600 seconds: at t + 3599 it passes, at t + 3600 it is refused.
// validate_vendor_token records use and writes the expiry; get_tenant_by_vendor_token only reads.
TEST_F(TenantTest, PortalTestTokenLivesAnHourFromItsLastIssue) {
  const std::int64_t t = clock().unix_seconds();
  store().bootstrap_tenant("acct_a", "sat_main", "m");
  store().issue_tenant_portal_test_token("acct_a", "ptt-1");
  const auto first = portal_test_row("acct_a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created_at, t);
  EXPECT_EQ(first->updated_at, t);

  clock().set_unix_seconds(t + 3599);
  ASSERT_TRUE(store().get_tenant_by_vendor_token("ptt-1"));
  ASSERT_TRUE(store().validate_vendor_token("acct_a", "ptt-1"));
  EXPECT_EQ(portal_test_row("acct_a")->last_used_at, t + 3599);

  clock().set_unix_seconds(t + 3600);
  // The order of the two calls matters: the lookup comes first so that the row can be seen still
  // unrevoked, then the validation marks it revoked at the present time.
  EXPECT_EQ(store().get_tenant_by_vendor_token("ptt-1"), std::nullopt);
  EXPECT_EQ(portal_test_row("acct_a")->revoked_at, std::nullopt)
      << "the bare lookup writes nothing";
  EXPECT_EQ(store().validate_vendor_token("acct_a", "ptt-1"), std::nullopt);
  const auto expired = portal_test_row("acct_a");
  EXPECT_EQ(expired->revoked_at, t + 3600);
  EXPECT_EQ(expired->updated_at, t + 3600);
  EXPECT_EQ(store().get_tenant_by_vendor_token("ptt-1"), std::nullopt);

  clock().set_unix_seconds(t + 5000);
  // A new issue takes over the same row: id and created_at stay, the digest is replaced, and
  // revoked_at and last_used_at are emptied.
  store().issue_tenant_portal_test_token("acct_a", "ptt-2");
  const auto reissued = portal_test_row("acct_a");
  EXPECT_EQ(reissued->id, first->id) << "one portal test token per tenant";
  EXPECT_EQ(reissued->created_at, t) << "the first issue time stays";
  EXPECT_EQ(reissued->updated_at, t + 5000);
  EXPECT_EQ(reissued->revoked_at, std::nullopt);
  EXPECT_EQ(reissued->last_used_at, std::nullopt);
  EXPECT_EQ(store().validate_vendor_token("acct_a", "ptt-1"), std::nullopt) << "replaced";
  // The hour runs from updated_at, not created_at: t + 8599 is long past an hour from the first
  // issue, yet the token passes.
  clock().set_unix_seconds(t + 5000 + 3599);
  EXPECT_TRUE(store().validate_vendor_token("acct_a", "ptt-2"));
  EXPECT_EQ(store().get_tenant_by_vendor_token("ptt-2")->tenant_id, "acct_a");
  EXPECT_EQ(active_device_rows("acct_a"), 0) << "a portal test token is no device";

  expect_not_found([&] { store().issue_tenant_portal_test_token("acct_missing", "ptt-3"); },
                   "acct_missing");
}

TEST_F(TenantTest, TokenChecksAcceptMainAndFurtherTokensOfTheirOwnTenantOnly) {
  const std::int64_t t = clock().unix_seconds();
  store().bootstrap_tenant("acct_a", "sat_a", "m");
  // This tenant is disabled and still gets answers from both lookups below, so neither of them
  // refuses a token because of status.
  store().bootstrap_tenant("acct_b", "sat_b", "m", 8000, 200000, "disabled", "x");
  const std::string phone = issue_device("acct_a", "phone", 5);
  store().issue_tenant_portal_test_token("acct_a", "ptt-a");

  clock().advance_seconds(10);
  EXPECT_EQ(store().validate_vendor_token("acct_a", "sat_a")->tenant_id, "acct_a");
  EXPECT_EQ(token_row("acct_a", "phone")->last_used_at, std::nullopt)
      << "the main token leaves further tokens' use alone";
  EXPECT_EQ(store().validate_vendor_token("acct_a", phone)->tenant_id, "acct_a");
  EXPECT_EQ(token_row("acct_a", "phone")->last_used_at, t + 10);
  EXPECT_EQ(store().validate_vendor_token("acct_b", phone), std::nullopt)
      << "another tenant's device token";
  EXPECT_EQ(store().validate_vendor_token("acct_b", "sat_a"), std::nullopt);
  EXPECT_EQ(store().validate_vendor_token("acct_a", "sat_wrong"), std::nullopt);
  EXPECT_EQ(store().validate_vendor_token("acct_missing", "sat_a"), std::nullopt);
  EXPECT_EQ(store().validate_vendor_token("acct_b", "sat_b")->status, "disabled")
      << "status is the caller's to judge";

  EXPECT_EQ(store().get_tenant_by_vendor_token("sat_b")->tenant_id, "acct_b");
  EXPECT_EQ(store().get_tenant_by_vendor_token(phone)->tenant_id, "acct_a");
  EXPECT_EQ(store().get_tenant_by_vendor_token("nothing"), std::nullopt);

  clock().advance_seconds(10);
  // Rotation replaces only the main token's digest. The old token stops at once, while the further
  // tokens live in another table.
  store().rotate_vendor_token("acct_a", "sat_a2");
  EXPECT_EQ(store().validate_vendor_token("acct_a", "sat_a"), std::nullopt);
  EXPECT_EQ(store().get_tenant_by_vendor_token("sat_a"), std::nullopt);
  EXPECT_TRUE(store().validate_vendor_token("acct_a", "sat_a2"));
  EXPECT_TRUE(store().validate_vendor_token("acct_a", phone)) << "rotation keeps devices";
  EXPECT_TRUE(store().validate_vendor_token("acct_a", "ptt-a")) << "and the portal test token";
  expect_not_found([&] { store().rotate_vendor_token("acct_missing", "sat"); }, "acct_missing");
}

TEST_F(TenantTest, BareTokenLookupTakesTheOldestTenantOfASharedMainToken) {
  // Two tenants may share a main token. acct_z is created first and sorts last by id, so the
  // answer tells the two orders apart.
  store().bootstrap_tenant("acct_z", "sat_shared", "m");
  store().bootstrap_tenant("acct_a", "sat_shared", "m");
  EXPECT_EQ(store().get_tenant_by_vendor_token("sat_shared")->tenant_id, "acct_z")
      << "first by rowid, not by id";
  // The SQL is written out here, so the plan speaks for this statement. SQLite keeps entries with
  // equal index keys in rowid order, which lets the index serve both the search and the ORDER BY.
  const auto plan = raw_connection()->query(
      "EXPLAIN QUERY PLAN SELECT tenant_id FROM tenants WHERE vendor_token_hash = ?1 "
      "ORDER BY rowid",
      {hash_secret("sat_shared")});
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.back().text("detail").find("idx_tenants_vendor_token_hash"), std::string::npos);
  for (const Row& step : plan) {
    EXPECT_EQ(step.text("detail").find("TEMP B-TREE"), std::string::npos) << "no sort step";
  }
}

// The trim order at issue: with a device limit of n, the newest n issues
// stay. A reissue counts as the newest even when other devices were issued
// in the same second with higher row ids.
TEST_F(TenantTest, DeviceTrimKeepsTheNewestIssuesAndNeverTheReissueItRevokes) {
  struct Case {
    const char* name;
    std::int64_t limit;
    // 0 puts the issues of a case into one second, where the time alone cannot tell which is
    // newest.
    std::int64_t seconds_between;
    std::vector<std::string> issues;
    std::set<std::string> valid;
  };
  // Traced for limit 2 in one second: after A, B, C the tokens of B and C are left. A is then
  // issued again on its old, lowest row; it must count as newest, so B goes and A and C stay.
  // Ordering by time and row id alone would revoke the token just handed out.
  const std::vector<Case> cases = {
      {"limit 2, a second apart", 2, 1, {"A", "B", "C"}, {"B", "C"}},
      {"limit 2, a second apart, A again", 2, 1, {"A", "B", "C", "A"}, {"A", "C"}},
      {"limit 2, one second, A again", 2, 0, {"A", "B", "C", "A"}, {"A", "C"}},
      {"limit 1, one second, A again", 1, 0, {"A", "B", "A"}, {"A"}},
      {"limit 3, one second, B again", 3, 0, {"A", "B", "C", "D", "B"}, {"B", "C", "D"}},
  };
  const std::vector<std::string> all = {"A", "B", "C", "D"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "acct_" + std::to_string(n++);
    store().bootstrap_tenant(id, "sat_" + id, "m");
    store().issue_tenant_portal_test_token(id, "ptt-" + id);
    for (const std::string& device : c.issues) {
      issue_device(id, device, c.limit);
      EXPECT_LE(active_device_rows(id), c.limit) << "the limit holds after every issue";
      clock().advance_seconds(c.seconds_between);
    }
    EXPECT_EQ(valid_devices(id, all), c.valid);
    EXPECT_TRUE(store().validate_vendor_token(id, "ptt-" + id)) << "never counted or trimmed";
  }
}

TEST_F(TenantTest, DeviceTokenIssueRefusesALowLimitAndAMissingTenant) {
  store().bootstrap_tenant("acct_a", "sat", "m");
  issue_device("acct_a", "A", 2);
  const auto before = token_row("acct_a", "A");
  clock().advance_seconds(5);
  // Device A has a token already, so the refusal must leave that row unchanged in full; device B
  // below has none, and no row may remain.
  expect_value_error([&] { store().issue_tenant_device_token("acct_a", "A", "tok-new", 0); },
                     "max_active_tokens must be at least 1");
  EXPECT_EQ(token_row("acct_a", "A"), before) << "the refused issue was rolled back";
  expect_value_error([&] { store().issue_tenant_device_token("acct_a", "B", "tok-B", -1); },
                     "max_active_tokens must be at least 1");
  EXPECT_EQ(token_row("acct_a", "B"), std::nullopt);
  expect_not_found([&] { store().issue_tenant_device_token("acct_missing", "A", "tok", 2); },
                   "acct_missing");
}

// Eight threads issue five devices each, 40 in total, and three stay active. Adding a token and
// trimming the rest must be one step against other writers, or more than three could remain.
TEST_F(TenantTest, ConcurrentIssuesKeepTheDeviceLimit) {
  store().bootstrap_tenant("acct_a", "sat", "m");
  std::atomic<int> serial{0};
  const int issued = count_successes(8, 5, [&](int thread) {
    // The number makes each device new, so no call is a mere reissue.
    const std::string device = "d" + std::to_string(thread) + "-" + std::to_string(serial++);
    issue_device("acct_a", device, 3);
    return true;
  });
  EXPECT_EQ(issued, 40);
  EXPECT_EQ(active_device_rows("acct_a"), 3);
}

TEST_F(TenantTest, PlanChangeTrimsDevicesToTheNewPlansLimit) {
  const std::vector<std::string> devices = {"A", "B", "C"};
  // Starts on user_pro and passes a device limit of 5 by hand, so three devices are active before
  // the plan change under test. A second between issues makes the trim order A, B, C.
  auto tenant_with_devices = [&](const std::string& id) {
    store().bootstrap_tenant(id, "sat_" + id, "m");
    store().update_tenant_plan(id, "user_pro", std::nullopt);
    store().issue_tenant_portal_test_token(id, "ptt-" + id);
    for (const std::string& device : devices) {
      issue_device(id, device, 5);
      clock().advance_seconds(1);
    }
  };

  tenant_with_devices("acct_free");
  // The free plan leaves room for one device, so A and B are revoked.
  const TenantRow row = store().update_tenant_plan("acct_free", "user_free", std::nullopt);
  EXPECT_EQ(row.plan_code, "user_free");
  EXPECT_EQ(valid_devices("acct_free", devices), std::set<std::string>{"C"}) << "the newest stays";
  EXPECT_TRUE(store().validate_vendor_token("acct_free", "ptt-acct_free"));

  tenant_with_devices("acct_private");
  EXPECT_EQ(store()
                .update_tenant_plan("acct_private", "private_deployment", std::nullopt)
                .entitlement_overrides_json,
            std::nullopt);
  EXPECT_EQ(valid_devices("acct_private", devices), (std::set<std::string>{"A", "B", "C"}))
      << "a plan without a device limit revokes nothing";

  tenant_with_devices("acct_over");
  // The override of 2 wins over the free plan's single device, so B and C stay.
  const TenantRow over =
      store().update_tenant_plan("acct_over", "user_free", R"({"max_active_devices":2})");
  EXPECT_EQ(over.entitlement_overrides_json, R"({"max_active_devices":2})");
  EXPECT_EQ(valid_devices("acct_over", devices), (std::set<std::string>{"B", "C"}))
      << "the overrides decide the limit";

  tenant_with_devices("acct_low");
  const auto before = store().get_tenant("acct_low");
  struct Refusal {
    const char* overrides;
    const char* message;
  };
  // Both overrides are refused when the limit is read from them: 0 is too low, "many" is not a
  // number. The plan and the devices must then be as before, so the new plan may not be stored on
  // its own.
  for (const Refusal& r :
       {Refusal{R"({"max_active_devices":0})", "max_active_tokens must be at least 1"},
        Refusal{R"({"max_active_devices":"many"})", "invalid max_active_devices entitlement"}}) {
    SCOPED_TRACE(r.overrides);
    expect_value_error([&] { store().update_tenant_plan("acct_low", "user_team", r.overrides); },
                       r.message);
    EXPECT_EQ(store().get_tenant("acct_low"), before) << "the plan change was rolled back";
    EXPECT_EQ(valid_devices("acct_low", devices), (std::set<std::string>{"A", "B", "C"}));
  }

  expect_not_found([&] { store().update_tenant_plan("acct_missing", "user_pro", std::nullopt); },
                   "acct_missing");
}

// The trim steps work on the caller's connection and leave the commit to the caller. They answer
// with the number of tokens revoked.
TEST_F(TenantTest, TrimStepsRunInTheCallersTransaction) {
  store().bootstrap_tenant("acct_a", "sat", "m");
  for (const std::string device : {"A", "B", "C"}) {
    issue_device("acct_a", device, 5);
    clock().advance_seconds(1);
  }
  const std::int64_t now = clock().unix_seconds();
  EXPECT_THROW(
      store().transaction(TxBegin::lazy,
                          [&](Connection& db) {
                            // Three active devices and room for one under user_free give 2. The
                            // throw after it makes the transaction roll back, which must bring
                            // both tokens back.
                            EXPECT_EQ(trim_devices_by_plan_db(db, "acct_a", "user_free", now), 2);
                            throw InternalError("caller fails later");
                          }),
      InternalError);
  EXPECT_EQ(active_device_rows("acct_a"), 3) << "the caller's rollback undoes the trim";

  EXPECT_EQ(store().transaction(TxBegin::lazy,
                                [&](Connection& db) {
                                  return trim_devices_by_plan_db(db, "acct_a", "channel_pilot",
                                                                 now);
                                }),
            0);
  EXPECT_EQ(store().transaction(
                TxBegin::lazy,
                [&](Connection& db) { return trim_client_device_tokens_db(db, "acct_a", 2, now); }),
            1);
  EXPECT_EQ(token_row("acct_a", "A")->revoked_at, now);
  EXPECT_THROW(store().transaction(TxBegin::lazy,
                                   [&](Connection& db) {
                                     return trim_devices_by_plan_db(db, "acct_missing", "user_free",
                                                                    now);
                                   }),
               NotFoundError);
}

// The first public key bound to a key id is final. Callers must use the returned key, which may
// not be the one they passed.
TEST_F(TenantTest, DeviceKeyKeepsItsFirstBinding) {
  store().bootstrap_tenant("acct_a", "sat", "m");
  EXPECT_EQ(store().get_device_key("acct_a", "k1"), std::nullopt);
  EXPECT_EQ(store().upsert_device_key("acct_a", "k1", "pk-first"), "pk-first");
  EXPECT_EQ(store().upsert_device_key("acct_a", "k1", "pk-second"), "pk-first")
      << "a later different key gets the first one back";
  EXPECT_EQ(store().get_device_key("acct_a", "k1"), "pk-first");

  // Two first uses race on each key id; both must see the one winner.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new key id each round makes both calls a first use, and twenty rounds give the race more
    // chances to occur.
    const std::string key_id = "race-" + std::to_string(round);
    std::string answers[2];
    count_successes(2, 1, [&](int thread) {
      // Each thread writes its own element, so the array needs no lock; it is read after
      // count_successes returns.
      answers[thread] =
          store().upsert_device_key("acct_a", key_id, "pk-thread-" + std::to_string(thread));
      return true;
    });
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(store().get_device_key("acct_a", key_id), answers[0]);
  }

  try {
    // The refusal comes from the foreign key to the tenant row, so the caller gets a
    // ConstraintError here and not a NotFoundError as from the token operations.
    store().upsert_device_key("acct_missing", "k1", "pk");
    ADD_FAILURE() << "bound a key to no tenant";
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintKind::foreign_key);
  }
}

}  // namespace
}  // namespace tessaron::relay::store
