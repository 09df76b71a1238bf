/*
 * Tests the record of recent exchanges that a connector runtime keeps: a list capped at 20
 * records, running counters and a bounded map from request id to client tool. The tests push JSON
 * records in through commit_connector_exchange and read the result back with metrics() and
 * snapshot(). The status steers a commit: "sending" appends, while an outcome takes over the
 * newest entry of the same request if that is still "sending", and is appended otherwise. Counters
 * keep counting after old records drop out, until reset_connector_session_audit puts everything
 * back. Each test builds its own runtime, so no counts carry over between tests.
 */
#include "connector/exchange_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/connector_runtime.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Builds the smallest record these tests need. Keys in extra are assigned last, so they add fields
// or override the defaults: passing {"tool", "channel"} replaces "user", and since the key already
// exists it keeps its position in the ordered object.
ordered_json record(const std::string& request_id, const std::string& status,
                    ordered_json extra = ordered_json::object()) {
  ordered_json r = {{"recorded_at", 1700000000},
                    {"tool", "user"},
                    {"status", status},
                    {"request_id", request_id}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

std::unique_ptr<ConnectorRuntime> new_runtime() {
  return std::make_unique<ConnectorRuntime>(ConnectorSettings{}, "development", nullptr,
                                            std::nullopt);
}

// Takes the id argument from the record itself, so the id used for matching cannot differ from the
// one stored. A record without a string request_id makes get throw.
void commit(ConnectorRuntime& runtime, const ordered_json& r) {
  commit_connector_exchange(runtime, r, r["request_id"].get<std::string>());
}

// Flattens the log, oldest entry first, into "id:status" strings, so one vector comparison checks
// order, length and status together.
std::vector<std::string> ids_and_statuses(const ExchangeLog& log) {
  std::vector<std::string> out;
  // The snapshot is held in a local because the loop iterates over an array inside it; looping
  // straight over a member of a temporary would leave the reference dangling.
  auto snap = log.snapshot();
  for (const auto& r : snap["exchange_log"]) {
    out.push_back(r["request_id"].get<std::string>() + ":" + r["status"].get<std::string>());
  }
  return out;
}

TEST(ExchangeLog, InitialMetricsInTheirOrder) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // Compares the serialized text rather than the values, so the order of the keys and the
  // difference between null and 0 are checked too.
  EXPECT_EQ(
      protocol::compact_json_text(log.metrics()),
      R"({"total_requests":0,"user_requests":0,"channel_requests":0,"encrypted_outbound_count":0,)"
      R"("decrypted_inbound_count":0,"error_count":0,"connector_errors":0,"distribution_errors":0,)"
      R"("provider_errors":0,"local_byok_requests":0,"native_stream_count":0,"last_latency_ms":null,)"
      R"("last_status":"idle"})");
  auto snap = log.snapshot();
  EXPECT_TRUE(snap["last_exchange"].is_null());
  EXPECT_TRUE(snap["exchange_log"].empty());
}

TEST(ExchangeLog, AnOutcomeReplacesItsSendingEntry) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // Only this first record carries an outbound format, so the encrypted_outbound_count of 1 below
  // comes from here and must survive the replacement by the outcome.
  commit(*runtime, record("req_a", "sending", {{"outbound", {{"format", "secure-envelope-v1"}}}}));
  commit(*runtime, record("req_a", "decrypted", {{"latency_ms", 42}}));
  EXPECT_EQ(ids_and_statuses(log), (std::vector<std::string>{"req_a:decrypted"}));
  auto m = log.metrics();
  // Two commits but one request: total_requests rises on "sending" and not again on the outcome.
  EXPECT_EQ(m["total_requests"], 1);
  EXPECT_EQ(m["decrypted_inbound_count"], 1);
  EXPECT_EQ(m["encrypted_outbound_count"], 1);
  EXPECT_EQ(m["last_latency_ms"], 42);
  EXPECT_EQ(m["last_status"], "decrypted");
  EXPECT_EQ(log.snapshot()["last_exchange"]["status"], "decrypted");
}

TEST(ExchangeLog, TwentyFiveCallsLeaveTheLastTwenty) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // Each outcome replaces its own "sending" entry, so 25 calls add 25 entries, not 50. With room
  // for 20, req_0 to req_4 drop out and req_5 to req_24 remain.
  for (int i = 0; i < 25; ++i) {
    auto id = "req_" + std::to_string(i);
    commit(*runtime, record(id, "sending"));
    commit(*runtime, record(id, "decrypted"));
  }
  auto entries = ids_and_statuses(log);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), "req_5:decrypted");
  EXPECT_EQ(entries.back(), "req_24:decrypted");
  // Trimming the list must not touch the counters, which cover all 25 calls.
  EXPECT_EQ(log.metrics()["total_requests"], 25);
  EXPECT_EQ(log.metrics()["decrypted_inbound_count"], 25);
}

TEST(ExchangeLog, AnOutcomeWhoseSendingEntryWasPushedOutIsAppended) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // Runs to 20 inclusive, which makes 21 entries: req_0 is pushed out and req_1 to req_20 stay.
  // The outcome for req_0 then finds nothing to replace, is appended, and pushes out req_1, so the
  // front becomes req_2.
  for (int i = 0; i <= 20; ++i) commit(*runtime, record("req_" + std::to_string(i), "sending"));
  commit(*runtime, record("req_0", "connector_error"));
  auto entries = ids_and_statuses(log);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), "req_2:sending");
  EXPECT_EQ(entries.back(), "req_0:connector_error");
}

TEST(ExchangeLog, TheWalkStopsAtTheNewestEntryOfTheSameRequest) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  commit(*runtime, record("req_a", "sending"));
  commit(*runtime, record("req_a", "sending"));    // a second "sending" always appends
  commit(*runtime, record("req_a", "decrypted"));  // replaces the newer one only
  EXPECT_EQ(ids_and_statuses(log), (std::vector<std::string>{"req_a:sending", "req_a:decrypted"}));
  commit(*runtime, record("req_a", "connector_error"));  // newest is not "sending": appended
  EXPECT_EQ(ids_and_statuses(log), (std::vector<std::string>{"req_a:sending", "req_a:decrypted",
                                                             "req_a:connector_error"}));
  commit(*runtime, record("req_b", "sending"));
  // Going back from the end, the walk skips req_b and meets req_a's connector_error. That is not
  // "sending", so this record is appended as the fifth entry, and the older req_a:sending at the
  // front is left alone.
  commit(*runtime, record("req_a", "provider_error"));
  EXPECT_EQ(ids_and_statuses(log).back(), "req_a:provider_error")
      << "an unrelated newer entry is walked past";
  EXPECT_EQ(ids_and_statuses(log).size(), 5u);
}

TEST(ExchangeLog, CountersFollowTheStatusTable) {
  // One row per status or variant. The list in incremented is complete: a counter named there must
  // rise by exactly one, and a counter left out must not move, so an empty list means that no
  // counter changes.
  struct Case {
    const char* name;
    ordered_json record;
    std::vector<std::string> incremented;
  };
  const Case cases[] = {
      {"managed user sending",
       record("r", "sending", {{"outbound", {{"format", "secure-envelope-v1"}}}}),
       {"total_requests", "user_requests", "encrypted_outbound_count"}},
      {"channel sending, unknown format",
       record("r", "sending", {{"tool", "channel"}, {"outbound", {{"format", "unknown"}}}}),
       {"total_requests", "channel_requests"}},
      {"own-provider sending",
       record("r", "sending",
              {{"connector_distribution_mode", "local_byok"},
               {"outbound", {{"format", "openai-json-local-direct"}}}}),
       {"total_requests", "user_requests", "local_byok_requests"}},
      {"decrypted", record("r", "decrypted"), {"decrypted_inbound_count"}},
      {"streamed own-provider completion",
       record("r", "completed", {{"response", {{"native_streaming", true}}}}),
       {"native_stream_count"}},
      {"plain own-provider completion",
       record("r", "completed", {{"response", {{"native_streaming", false}}}}),
       {}},
      {"connector error", record("r", "connector_error"), {"error_count", "connector_errors"}},
      {"distribution error",
       record("r", "distribution_error"),
       {"error_count", "distribution_errors"}},
      {"provider error", record("r", "provider_error"), {"error_count", "provider_errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows all use the id "r", so each one needs a fresh runtime; otherwise an outcome could
    // replace an entry left by an earlier row.
    auto runtime = new_runtime();
    auto& log = runtime->exchanges();
    auto before = log.metrics();
    commit(*runtime, c.record);
    auto after = log.metrics();
    for (auto& [key, value] : after.items()) {
      // These two are not counters. One is a string and the other may be null, so get<int> below
      // would throw on them.
      if (key == "last_status" || key == "last_latency_ms") continue;
      bool expected =
          std::find(c.incremented.begin(), c.incremented.end(), key) != c.incremented.end();
      EXPECT_EQ(value.get<int>() - before[key].get<int>(), expected ? 1 : 0) << key;
    }
    EXPECT_EQ(after["last_status"], c.record["status"]);
  }
}

TEST(ExchangeLog, LastLatencyChangesOnlyWhenTheRecordHasOne) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  commit(*runtime, record("r1", "decrypted", {{"latency_ms", 17}}));
  // An explicit null counts as having no latency: the 17 from r1 stays, while last_status still
  // moves on to "sending".
  commit(*runtime, record("r2", "sending", {{"latency_ms", nullptr}}));
  EXPECT_EQ(log.metrics()["last_latency_ms"], 17);
  EXPECT_EQ(log.metrics()["last_status"], "sending");
}

TEST(ExchangeLog, ResetAtSignOutRestoresTheInitialState) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  log.remember_client_tool("req_a", "Codex");
  commit(*runtime, record("req_a", "sending"));
  commit(*runtime, record("req_a", "decrypted", {{"latency_ms", 9}}));
  reset_connector_session_audit(*runtime);
  auto snap = log.snapshot();
  EXPECT_TRUE(snap["last_exchange"].is_null());
  EXPECT_TRUE(snap["exchange_log"].empty());
  // Compares with a newly constructed log, so a counter added later is covered without a change
  // here.
  EXPECT_EQ(snap["metrics"], ExchangeLog().metrics());
  EXPECT_EQ(snap["metrics"]["last_status"], "idle");
  EXPECT_TRUE(snap["metrics"]["last_latency_ms"].is_null());
  EXPECT_EQ(log.client_tool_count(), 0u);
}

TEST(ExchangeLog, ClientToolMapIsBoundedAndForgetsFinishedCalls) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // The map holds 100 ids. The 101st insert, req_100, drops req_0 and leaves req_1 to req_100.
  for (int i = 0; i < 101; ++i) log.remember_client_tool("req_" + std::to_string(i), "Codex");
  EXPECT_EQ(log.client_tool_count(), 100u);
  EXPECT_FALSE(log.client_tool("req_0")) << "the oldest inserted goes first";
  EXPECT_EQ(log.client_tool("req_100").value_or(""), "Codex");
  log.remember_client_tool("req_1", "WorkBuddy");  // an update keeps its place...
  EXPECT_EQ(log.client_tool("req_1").value_or(""), "WorkBuddy");
  EXPECT_EQ(log.client_tool_count(), 100u);
  log.remember_client_tool("req_101", "Codex");  // ...so it is still the next to go
  EXPECT_FALSE(log.client_tool("req_1"));
  EXPECT_TRUE(log.client_tool("req_2"));

  // The tool has to outlive the "sending" record because the record of the outcome looks it up
  // again; the outcome's commit then frees the slot.
  commit(*runtime, record("req_50", "sending"));
  EXPECT_TRUE(log.client_tool("req_50")) << "a sending record keeps the tool";
  commit(*runtime, record("req_50", "decrypted"));
  EXPECT_FALSE(log.client_tool("req_50"));
}

TEST(ExchangeLog, ReadersAlwaysSeeTheLogAndTheCountersOfTheSameMoment) {
  auto runtime = new_runtime();
  auto& log = runtime->exchanges();
  // Set by the reader after its first snapshot; the writer spins on it before its first commit, so
  // the two threads overlap.
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // On a loaded machine the writer could otherwise finish before the
    // reader looks even once.
    while (!reading) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) commit(*runtime, record("req_" + std::to_string(i), "sending"));
    done = true;
  });
  bool consistent = true;
  // The body runs before the condition is tested, so at least one snapshot is taken and reading is
  // set; without that the writer would never start and join would hang.
  do {
    auto snap = log.snapshot();
    reading = true;
    auto total = snap["metrics"]["total_requests"].get<std::size_t>();
    // Each commit here is a "sending" with a new id, so it adds one entry and one to the total.
    // The size must therefore equal the total up to 20 and stay at 20 after that: a total of 7
    // needs 7 entries, a total of 500 needs 20.
    consistent = consistent && snap["exchange_log"].size() == std::min<std::size_t>(total, 20);
  } while (!done && consistent);
  // Joined even when the loop ended early on a mismatch: destroying a joinable std::thread
  // terminates the process, and the writer still uses the runtime.
  writer.join();
  EXPECT_TRUE(consistent) << "a snapshot held a log and counters of different moments";
}

}  // namespace
}  // namespace tessaron::connector
