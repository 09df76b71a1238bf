// What the relay takes up by itself, without waiting for a call: a record
// left unsealed or a snapshot left without its batch by an earlier run, and
// the upkeep's thread itself, which starts with the relay and ends with it.

#include "relay/services/audit/audit_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/encoding.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/database.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/billing_fixture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/manual_clock.hpp"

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

// An OpenAI-style call of the bootstrap account, whole or streamed.
platform::HttpAnswer openai_chat(const RelayTestApp& app, bool stream) {
  return app.call(
      "POST", "/v1/chat/completions",
      {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
      json{{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"stream", stream}}.dump());
}

// The store refuses every audit record, as a full disk would.
constexpr std::string_view kRefuseRecords =
    "CREATE TRIGGER refuse_records BEFORE INSERT ON audit_events "
    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";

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
    if (record.event != services::MERKLE_SNAPSHOT_SET_ASIDE_EVENT) continue;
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
  const auto chat = [&](bool stream) { return openai_chat(app, stream); };
  const auto refuse_records = [&] { app.store().connect()->execute(kRefuseRecords); };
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

// The number the stop reported lost, or nothing when it reported none.
std::optional<std::int64_t> lost_at_stop(const RelayTestApp& app) {
  for (const auto& record : app.server_records()) {
    if (record.event != services::AUDIT_WRITES_LOST_EVENT) continue;
    std::optional<std::int64_t> count;
    bool at_stop = false;
    for (const auto& field : record.fields) {
      if (field.key == "count") count = std::get<std::int64_t>(field.value);
      if (field.key == "write") at_stop = std::get<std::string>(field.value) == "kept_at_stop";
    }
    if (at_stop) return count;
  }
  return std::nullopt;
}

// Records the store refused are kept in memory; the stop gives them one
// last try, so calls served while the disk was full, which came back just
// before the stop, keep their records and their holds end (settled for a
// delivered stream, released for a refused whole answer). What the store
// still refuses, or what the stop's bound leaves no time for, is reported
// lost, and the stop keeps to its bound either way.
TEST(AuditUpkeep, TheStopWritesWhatIsKeptWithinItsBound) {
  struct Case {
    const char* name;
    bool store_back;
    // Every reading of the upkeep's clock takes a second: a store slow to
    // take each write, against a bound of three.
    bool slow;
    std::int64_t written;
    // The streams' holds wait for their records; the refused answer's
    // was released when it failed.
    std::int64_t holds_left;
    std::int64_t debits;
  };
  // Three kept records, in the order of the calls: two streams delivered
  // in full, then one whole answer refused.
  const Case cases[] = {
      {"the store takes writes again", true, false, 3, 0, 2},
      {"the store still refuses", false, false, 0, 2, 0},
      {"each write takes a second of the three", true, true, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monotonic = std::make_shared<tessaron::testing::ManualMonotonicClock>();
    RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}},
                      .audit_upkeep_period = std::chrono::hours(1),
                      .audit_stop_write_bound = std::chrono::seconds(3),
                      .monotonic = [monotonic] { return monotonic->now(); }});
    app.store().connect()->execute(kRefuseRecords);
    ASSERT_EQ(openai_chat(app, true).status, 200);
    ASSERT_EQ(openai_chat(app, true).status, 200);
    ASSERT_EQ(openai_chat(app, false).status, 503);
    ASSERT_EQ(app.runtime().upkeep->kept(), 3u);
    if (c.store_back) app.store().connect()->execute("DROP TRIGGER refuse_records");
    if (c.slow) monotonic->step_each_reading(std::chrono::seconds(1));

    const auto asked = std::chrono::steady_clock::now();
    app.server().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
        << "the stop does not wait for a store that refuses";

    const auto db = store::Connection::open(app.dir() / "relay.sqlite3");
    const auto count = [&](const std::string& sql) { return db->query_one(sql)->integer("n"); };
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_events"), c.written);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM credit_preauthorizations WHERE status = 'active'"),
              c.holds_left);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM credit_ledger WHERE entry_type = 'usage_debit'"),
              c.debits);
    if (c.written == 3) {
      EXPECT_FALSE(lost_at_stop(app).has_value());
    } else {
      EXPECT_EQ(lost_at_stop(app), 3 - c.written);
    }
  }
}

std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string sha256_of(const std::string& bytes) {
  return protocol::sha256_hex(protocol::as_byte_view(bytes));
}

// The root over the event digests in batch order, built here the way the
// tree is defined: leaves "leaf:" and the digest, nodes "node:" and both
// children, an odd last node paired with itself.
std::string merkle_root_of(const std::vector<std::string>& event_hashes) {
  std::vector<std::string> level;
  for (const auto& hash : event_hashes) level.push_back(sha256_of("leaf:" + hex_bytes(hash)));
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      up.push_back(sha256_of("node:" + hex_bytes(level[i]) + hex_bytes(right)));
    }
    level = std::move(up);
  }
  return level.empty() ? std::string() : level.front();
}

// Each snapshot at the top of the archive names a batch the database holds,
// with its root, and no batch id has two.
void expect_archive_matches_batches(const std::filesystem::path& worm, store::Connection& db) {
  std::map<std::int64_t, int> per_id;
  for (const auto& entry : std::filesystem::directory_iterator(worm)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
    const std::int64_t id = std::stoll(name.substr(13, 12));
    ++per_id[id];
    const auto batch = db.query_one("SELECT root_hash FROM merkle_batches WHERE id = ?1", {id});
    ASSERT_TRUE(batch) << name << " names a batch the database does not hold";
    EXPECT_EQ(store::merkle_snapshot_name(id, batch->text("root_hash")), name);
  }
  for (const auto& [id, n] : per_id) EXPECT_EQ(n, 1) << "snapshots of batch " << id;
}

// A backlog of unsealed records (an outage's, or an earlier run's) is not
// the calls' to seal: a call seals its own record, provable at once as
// ever, and only a small share of the oldest besides, so it is not held up
// by the backlog. The upkeep's pass works the backlog off in chunks, each a
// batch and a write transaction of its own with a rest after it, until
// nothing is left unsealed. Every batch's root recomputes from its
// records, and every snapshot from its digest file.
TEST(AuditUpkeep, ABacklogIsSealedInChunksOfTheUpkeepsNotByTheCalls) {
  TempDir worm;
  RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"},
                            {"RELAY_AUDIT_WORM_DIR", worm.path().string()}},
                    .audit_upkeep_period = std::chrono::hours(1)});
  constexpr std::int64_t kBacklog = 1'500;
  const std::string account = app.settings().bootstrap_tenant_id;
  app.store().group_writes([&] {
    for (std::int64_t i = 0; i < kBacklog; ++i) {
      const std::string id = "req-backlog-" + std::to_string(i);
      app.store().insert_audit_event(
          id, account, json{{"request_id", id}, {"model_alias", "deepseek-v4-flash"}});
    }
  });
  const auto db = store::Connection::open(app.dir() / "relay.sqlite3");
  const auto number = [&](const std::string& sql) { return db->query_one(sql)->integer("n"); };
  const std::string largest_batch = "SELECT COALESCE(MAX(event_count), 0) AS n FROM merkle_batches";
  const std::string unsealed =
      "SELECT COUNT(*) AS n FROM audit_events WHERE merkle_batch_id IS NULL";

  const auto answer = openai_chat(app, false);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(number(largest_batch), 1 + store::CALL_SEAL_SHARE)
      << "the call sealed more than its share";
  EXPECT_EQ(number(unsealed), kBacklog - store::CALL_SEAL_SHARE);
  const auto call = db->query_one(
      "SELECT request_id FROM audit_events WHERE request_id NOT LIKE 'req-backlog-%'");
  ASSERT_TRUE(call);
  EXPECT_TRUE(app.store().verify_audit_event(call->text("request_id")).proof_valid)
      << "the call's own record is sealed with it";

  std::int64_t rests = 0;
  app.runtime().upkeep->run_pass([&](std::chrono::milliseconds rest) {
    EXPECT_GE(rest, std::chrono::milliseconds(1));
    ++rests;
    return true;
  });
  EXPECT_EQ(number(unsealed), 0);
  EXPECT_LE(number(largest_batch), services::AuditUpkeep::kSealChunk);
  EXPECT_EQ(rests, (kBacklog - store::CALL_SEAL_SHARE - 1) / services::AuditUpkeep::kSealChunk)
      << "a rest between every two chunks";

  const auto batches = db->query("SELECT id, root_hash, event_count FROM merkle_batches");
  for (const auto& batch : batches) {
    std::vector<std::string> hashes;
    for (const auto& row :
         db->query("SELECT event_hash FROM audit_events WHERE merkle_batch_id = ?1 "
                   "ORDER BY created_at, request_id",
                   {batch.integer("id")})) {
      hashes.push_back(row.text("event_hash"));
    }
    EXPECT_EQ(static_cast<std::int64_t>(hashes.size()), batch.integer("event_count"));
    EXPECT_EQ(merkle_root_of(hashes), batch.text("root_hash")) << "batch " << batch.integer("id");
  }
  expect_archive_matches_batches(worm.path(), *db);
  EXPECT_EQ(store::files_in(worm.path()).size(), 2 * batches.size());
  EXPECT_TRUE(store::sha256sum_check_passes(worm.path()));
  for (const auto& row : db->query("SELECT request_id FROM audit_events")) {
    ASSERT_TRUE(app.store().verify_audit_event(row.text("request_id")).proof_valid);
  }
}

// A seal of another relay process on the same archive that dies before its
// commit leaves a snapshot of a batch this relay's database never holds;
// once this relay commits that batch id for records of its own, the
// archive has two snapshots of one batch. The upkeep's pass sets the dead
// one aside without waiting for a restart, once its look is due (the look
// lists the whole archive, so it is not made at every pass).
TEST(AuditUpkeep, ThePassSetsAsideASnapshotAnotherProcessLeftWithoutARestart) {
  TempDir worm;
  auto monotonic = std::make_shared<tessaron::testing::ManualMonotonicClock>();
  RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"},
                            {"RELAY_AUDIT_WORM_DIR", worm.path().string()}},
                    .audit_upkeep_period = std::chrono::hours(1),
                    .monotonic = [monotonic] { return monotonic->now(); }});
  ASSERT_EQ(chat_call(app), 200);
  const auto batch_names = [&] {
    std::vector<std::string> names;
    for (const auto& file : store::files_in(worm.path())) {
      const std::string name = file.filename().string();
      if (std::filesystem::is_regular_file(file) &&
          name.starts_with("merkle-batch-000000000002-") && name.ends_with(".json")) {
        names.push_back(name);
      }
    }
    return names;
  };

  // The other process saw the database as it is now; its batch 2 never
  // reaches this relay's file.
  const auto copy = app.dir() / "other-process.sqlite3";
  app.store().connect()->execute("VACUUM INTO ?1", {copy.string()});
  {
    store::StoreOptions options;
    options.database_path = copy;
    options.worm_dir = worm.path();
    store::RelayStore other(options);
    other.insert_audit_event("req-other-process", app.settings().bootstrap_tenant_id,
                             json{{"request_id", "req-other-process"}});
    ASSERT_EQ(other.seal_pending_merkle_batch(), 2);
  }
  const auto orphan = batch_names();
  ASSERT_EQ(orphan.size(), 1u);
  ASSERT_EQ(chat_call(app), 200);
  ASSERT_EQ(batch_names().size(), 2u) << "this relay's batch 2 beside the other's";

  app.runtime().upkeep->run_pass();
  EXPECT_EQ(batch_names().size(), 2u) << "the look waits for its period";
  monotonic->advance(services::AuditUpkeep::kOrphanLookPeriod);
  EXPECT_TRUE(app.runtime().upkeep->pending());
  app.runtime().upkeep->run_pass();

  EXPECT_EQ(batch_names().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(worm.path() / store::MERKLE_SET_ASIDE_DIR / orphan.front()));
  expect_archive_matches_batches(worm.path(), *app.store().connect());
  bool logged = false;
  for (const auto& record : app.server_records()) {
    if (record.event != services::MERKLE_SNAPSHOT_SET_ASIDE_EVENT) continue;
    const std::string line = platform::format_log_line(record);
    logged = line.find(orphan.front()) != std::string::npos &&
             line.find(store::SNAPSHOT_ROOT_DIFFERS) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(app.runtime().upkeep->pending()) << "nothing new to look at";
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
