// The relay's start on a file where another program stored many audit rows
// since the relay last ran: it serves at once, its budget checks count
// those rows while a thread of its own and the calls' write groups take
// them in, and a stop before the take-in ends loses nothing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/database.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tenants.hpp"
#include "test_support/eventually.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::detail_of;
using testing::json_header;
using testing::RelayTestApp;
using testing::RelayTestAppOptions;
using testing::TempDir;

// More than the start takes in itself, and more past the mark than a
// budget check reads one by one; together past the account's daily budget.
constexpr std::int64_t kForeignRows = START_INTAKE_ROWS + 2'000;
constexpr std::int64_t kTokensEach = 100;

// Holds the take-in before its first chunk until opened; a stop ends the
// hold.
class Hold {
 public:
  std::function<void(std::stop_token)> seam() {
    return [this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return open_; });
    };
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

class AuditIntake : public ::testing::Test {
 protected:
  AuditIntake() {
    // The relay's own file, as a stop leaves it.
    RelayTestApp first(options());
    account_ = first.settings().bootstrap_tenant_id;
    day_ = first.clock().unix_seconds();
  }

  RelayTestAppOptions options(std::function<void(std::stop_token)> hold = {}) {
    RelayTestAppOptions out;
    out.env = {{"RELAY_DATABASE_PATH", file().string()}};
    out.before_audit_intake = std::move(hold);
    return out;
  }
  std::filesystem::path file() const { return dir_.path() / "relay.sqlite3"; }

  // Straight into the table, as another program writes them: no member
  // copied into its column, no usage counted.
  void store_foreign_rows() {
    auto db = store::Connection::open(file());
    db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
        "SELECT 'foreign-' || i, ?2, 'foreign-' || i, "
        "json_object('token_usage', ?3, 'model_alias', 'deepseek-v4-flash'), ?4 + i % 3600 "
        "FROM n",
        {kForeignRows, account_, kTokensEach, day_});
  }

  platform::HttpAnswer chat(RelayTestApp& app) {
    const json body{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"max_tokens", 64}};
    return app.call("POST", "/v1/user/chat/completions",
                    {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
                    body.dump());
  }

  TempDir dir_;
  std::string account_;
  std::int64_t day_ = 0;
};

TEST_F(AuditIntake, TheRelayServesAndCountsTheRowsWhileTheyAreTakenIn) {
  store_foreign_rows();
  Hold hold;
  RelayTestApp app(options(hold.seam()));
  ASSERT_TRUE(app.store().audit_intake_pending());
  ASSERT_GT(kForeignRows * kTokensEach, app.settings().default_daily_token_budget);

  EXPECT_EQ(app.call("GET", "/health").status, 200);
  EXPECT_EQ(app.store().daily_token_usage(account_), kForeignRows * kTokensEach);
  const auto refused = chat(app);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(detail_of(refused), "daily token budget exceeded");

  // Room for one call: it is served, and its own row counts with the rest.
  store::TenantPolicyUpdate policy;
  policy.daily_token_budget = 1'000'000'000;
  app.store().update_tenant_policy(account_, policy);
  const auto served = chat(app);
  ASSERT_EQ(served.status, 200) << served.body;
  const auto with_call = app.store().daily_token_usage(account_);
  EXPECT_GT(with_call, kForeignRows * kTokensEach);
  // Calls' groups take the backlog in themselves: it drains even while the
  // background take-in is held.
  EXPECT_FALSE(app.store().audit_intake_pending()) << "taken in by the calls' groups";

  hold.open();
  ASSERT_TRUE(tessaron::testing::eventually([&] { return !app.store().audit_intake_pending(); }));
  EXPECT_EQ(app.store().daily_token_usage(account_), with_call);
  EXPECT_EQ(chat(app).status, 200);
  // The members another program left out are copied once taken in.
  EXPECT_EQ(app.store().get_audit_event("foreign-" + std::to_string(kForeignRows))->model_alias,
            "deepseek-v4-flash");
}

TEST_F(AuditIntake, AStopWhileTheTakeInIsHeldLeavesTheRowsToTheNextStart) {
  store_foreign_rows();
  {
    Hold hold;
    RelayTestApp held(options(hold.seam()));
    ASSERT_TRUE(held.store().audit_intake_pending());
  }
  RelayTestApp next(options());
  ASSERT_TRUE(tessaron::testing::eventually([&] { return !next.store().audit_intake_pending(); }));
  EXPECT_EQ(next.store().daily_token_usage(account_), kForeignRows * kTokensEach);
  EXPECT_EQ(next.store().get_audit_event("foreign-" + std::to_string(kForeignRows))->model_alias,
            "deepseek-v4-flash");
}

}  // namespace
}  // namespace tessaron::relay::http
