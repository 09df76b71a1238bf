// What the relay takes up by itself, without waiting for a call: a record
// left unsealed or a snapshot left without its batch by an earlier run, and
// the upkeep's thread itself, which starts with the relay and ends with it.

#include "relay/services/audit_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/database.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/eventually.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::eventually;
using testing::bearer;
using testing::json_header;
using testing::RelayTestApp;
using testing::RelayTestAppOptions;
using testing::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

int chat_call(const RelayTestApp& app) {
  return app
      .call("POST", "/v1/user/chat/completions",
            {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
            json{{"messages", {{{"role", "user"}, {"content", "hello"}}}}}.dump())
      .status;
}

json proof_of(const RelayTestApp& app, const std::string& request_id) {
  const auto answer = app.call("GET", "/v1/audit/proof/" + request_id);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse(answer.body);
}

// A relay restarted on the database another one used.
Env shared_database(const TempDir& data, Env more = {}) {
  more["RELAY_DATABASE_PATH"] = (data.path() / "relay.sqlite3").string();
  more["RELAY_MODEL_DETECTION_SCHEDULER_ENABLED"] = "false";
  return more;
}

// A seal that failed after the record committed left the call unprovable.
// Before, only a later call sealed it, and a restart did nothing; now the
// restarted relay seals it at its start, with no call made.
TEST(AuditUpkeep, ACallLeftUnsealedIsProvableAfterARestartWithoutAnotherCall) {
  TempDir data;
  std::string request_id;
  {
    RelayTestApp first({.env = shared_database(data)});
    first.store().connect()->execute(
        "CREATE TRIGGER fail_seals BEFORE INSERT ON merkle_batches "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    ASSERT_EQ(chat_call(first), 200);
    request_id = first.store()
                     .connect()
                     ->query_one("SELECT request_id FROM audit_events ORDER BY rowid DESC LIMIT 1")
                     ->text("request_id");
    const auto unproven = proof_of(first, request_id);
    EXPECT_EQ(unproven.at("merkle_verified"), false);
    EXPECT_TRUE(unproven.at("merkle_root").is_null());
  }
  store::Connection::open(data.path() / "relay.sqlite3")->execute("DROP TRIGGER fail_seals");

  RelayTestApp second({.env = shared_database(data)});
  EXPECT_TRUE(
      eventually([&] { return proof_of(second, request_id).at("merkle_verified") == true; }));
  EXPECT_FALSE(proof_of(second, request_id).at("merkle_root").is_null());
  EXPECT_EQ(
      second.store().connect()->query_one("SELECT COUNT(*) AS n FROM audit_events")->integer("n"),
      1)
      << "no call was made";
}

// A snapshot whose batch the database never committed (its seal died
// before the commit) is moved out of the archive when the relay starts, and
// the server log names it, before the batch id is given again.
TEST(AuditUpkeep, AtStartASnapshotWithoutItsBatchIsSetAsideAndLogged) {
  TempDir data;
  TempDir worm;
  const auto env = shared_database(data, {{"RELAY_AUDIT_WORM_DIR", worm.path().string()}});
  {
    RelayTestApp first({.env = env});
    ASSERT_EQ(chat_call(first), 200);
  }
  const std::string orphan = store::merkle_snapshot_name(2, std::string(64, 'a'));
  { std::ofstream(worm.path() / orphan) << "{\"batch_id\":2}\n"; }

  RelayTestApp second({.env = env});
  EXPECT_FALSE(std::filesystem::exists(worm.path() / orphan));
  EXPECT_TRUE(std::filesystem::exists(worm.path() / store::MERKLE_SET_ASIDE_DIR / orphan));
  bool logged = false;
  for (const auto& record : second.server_records()) {
    if (record.event != MERKLE_SNAPSHOT_SET_ASIDE_EVENT) continue;
    const std::string line = platform::format_log_line(record);
    logged = line.find(orphan) != std::string::npos &&
             line.find(store::SNAPSHOT_BATCH_NOT_HELD) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ASSERT_EQ(chat_call(second), 200);
  EXPECT_TRUE(std::filesystem::exists(
      worm.path() / store::merkle_snapshot_name(
                        2, second.store()
                               .connect()
                               ->query_one("SELECT root_hash FROM merkle_batches WHERE id = 2")
                               ->text("root_hash"))));
}

// A call the upstream served whose own record the store refused: the
// record is kept and written once the store takes writes again. A whole
// answer is not sent without its record, so it is a failed call, answered
// 503; a stream already delivered in full is a success, billed as one.
TEST(AuditUpkeep, AServedCallWhoseRecordFailsIsRecordedLater) {
  RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}},
                    .audit_upkeep_period = std::chrono::hours(1)});
  const auto row = [&](const std::string& sql) { return app.store().connect()->query_one(sql); };
  const auto chat = [&](bool stream) {
    return app.call(
        "POST", "/v1/chat/completions",
        {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
        json{{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"stream", stream}}.dump());
  };
  const auto refuse_records = [&] {
    app.store().connect()->execute(
        "CREATE TRIGGER refuse_records BEFORE INSERT ON audit_events "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  };
  const auto take_records = [&] {
    app.store().connect()->execute("DROP TRIGGER refuse_records");
    app.runtime().upkeep->run_pass();
    EXPECT_EQ(app.runtime().upkeep->kept(), 0u);
  };

  refuse_records();
  const auto whole = chat(false);
  EXPECT_EQ(whole.status, 503) << whole.body;
  EXPECT_TRUE(whole.headers.get("retry-after").has_value());
  EXPECT_TRUE(json::parse(whole.body).at("error").is_object()) << whole.body;
  take_records();
  const auto failed =
      row("SELECT a.request_id AS request_id, json_extract(a.event_json, '$.audit_outcome') AS "
          "outcome, "
          "p.status AS hold FROM audit_events a "
          "JOIN credit_preauthorizations p ON p.request_id = a.request_id");
  ASSERT_TRUE(failed.has_value()) << "the whole call's record is written";
  EXPECT_EQ(failed->text("outcome"), "failed");
  EXPECT_EQ(failed->text("hold"), "released");

  refuse_records();
  const auto streamed = chat(true);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  const std::string key = "\"audit_event_hash\":\"";
  const auto at = streamed.body.find(key);
  ASSERT_NE(at, std::string::npos) << streamed.body;
  const auto start = at + key.size();
  const std::string answered_hash =
      streamed.body.substr(start, streamed.body.find('"', start) - start);
  take_records();
  const auto served =
      row("SELECT a.event_hash AS event_hash, json_extract(a.event_json, '$.audit_outcome') AS "
          "outcome, "
          "p.status AS hold, (SELECT COUNT(*) FROM credit_ledger l "
          "  WHERE l.request_id = a.request_id AND l.entry_type = 'usage_debit') AS debits "
          "FROM audit_events a JOIN credit_preauthorizations p ON p.request_id = a.request_id "
          "ORDER BY a.rowid DESC LIMIT 1");
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->is_null("outcome")) << "a success";
  EXPECT_EQ(served->text("hold"), "settled");
  EXPECT_EQ(served->integer("debits"), 1);
  EXPECT_EQ(served->text("event_hash"), answered_hash) << "the record the answer named";
}

// The thread looks for work at once and then every period, and the stop
// ends it at once even in the middle of its wait, telling the log what it
// still held.
TEST(AuditUpkeep, TheThreadRunsFromTheStartAndEndsWithTheStop) {
  RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}},
                    .audit_upkeep_period = std::chrono::milliseconds(20)});
  app.runtime().upkeep->keep_hold_release("req-never-held");
  EXPECT_TRUE(eventually([&] { return app.runtime().upkeep->kept() == 0; }))
      << "a kept release of an unknown hold is done at the next look";

  RelayTestApp waiting({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}}});
  waiting.store().connect()->execute(
      "CREATE TRIGGER refuse_records BEFORE INSERT ON audit_events "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  waiting.runtime().upkeep->keep_record(
      "req-kept", waiting.settings().bootstrap_tenant_id,
      protocol::JsonObject(json{{"request_id", "req-kept"}, {"audit_outcome", "failed"}}));
  const auto asked = std::chrono::steady_clock::now();
  waiting.server().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
      << "the stop does not wait out the period";
  bool lost = false;
  for (const auto& record : waiting.server_records()) {
    lost = lost || record.event == services::AUDIT_WRITES_LOST_EVENT;
  }
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace tessaron::relay::http
