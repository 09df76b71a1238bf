// A start of the store on a file with many audit events (by default 10^6),
// against one full read of the audit table that extracts the two members
// the start once copied into columns at every start: a second start must
// read no audit row and write nothing (goal: 3 s at 10^6 rows, reported
// beside the read), and the first start of a file an earlier version left
// (members never copied once, usage never counted) does both once.
//
//   relay_store_start_bench [--events=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {
namespace {

std::int64_t g_events = 1'000'000;

using bench::options_at;
using bench::scratch;

std::filesystem::path events_file() { return scratch().path() / "relay.sqlite3"; }

// An audit document of the usual size and shape. Most calls are direct
// (no channel, so their channel column stays NULL) and one in a hundred
// lacks its model alias: rows whose NULLs a start that copied at every
// start looked at again.
std::string document(std::int64_t i) {
  std::string doc = "{";
  if (i % 10 == 0) {
    doc += "\"channel_hash\":\"chn-hash-" + std::to_string(i % 97) +
           "-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",";
  }
  doc += "\"client_tool\":\"codex\",\"event_type\":\"chat_completion\",\"latency_ms\":" +
         std::to_string(i % 900) + ",";
  if (i % 100 != 0) doc += "\"model_alias\":\"deepseek-v4-flash\",";
  doc += "\"request_ciphertext_hash\":\"" + std::string(64, 'c') + "\",\"request_id\":\"req_" +
         std::to_string(i) + "\",\"response_format\":\"sse\",\"tenant_id\":\"acct_" +
         std::to_string(i % 1000) + "\",\"timestamp\":" + std::to_string(1'767'225'600 + i) +
         ",\"token_usage_completion\":210,\"token_usage_prompt\":1200,\"token_usage_total\":1410,"
         "\"upstream_receipt_status\":\"absent\"}";
  return doc;
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

// The file as the relay leaves it: created by a start, events stored with
// their copied members.
void prepare_events_file() {
  static bool done = false;
  if (done) return;
  done = true;
  { RelayStore create(options_at(events_file())); }
  auto db = Connection::open(events_file());
  run_transaction(*db, TxBegin::immediate, [](Connection& c) {
    for (std::int64_t i = 0; i < g_events; ++i) {
      const std::string id = "req_" + std::to_string(i);
      c.execute(
          "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
          "channel_id_hash, model_alias, created_at) VALUES (?1, ?2, ?3, ?4, "
          "json_extract(?4, '$.channel_hash'), json_extract(?4, '$.model_alias'), ?5)",
          {id, "acct_" + std::to_string(i % 1000), "hash-" + id, document(i), 1'767'225'600 + i});
    }
  });
  db.reset();
  // The store takes the rows in and leaves the file checkpointed and
  // closed, as after a stop.
  { RelayStore reopen(options_at(events_file())); }
}

void BM_FullReadOfCopiedMembers(benchmark::State& state) {
  prepare_events_file();
  sqlite3* db = nullptr;
  check(db,
        sqlite3_open_v2(events_file().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "SELECT json_extract(event_json, '$.channel_hash'), "
                           "json_extract(event_json, '$.model_alias') FROM audit_events",
                           -1, &stmt, nullptr),
        SQLITE_OK);
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
      ++rows;
    }
    sqlite3_reset(stmt);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_FullReadOfCopiedMembers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SecondStart(benchmark::State& state) {
  prepare_events_file();
  // Every commit by another connection moves this connection's data version.
  auto watcher = Connection::open(events_file());
  const auto before = watcher->query_one("PRAGMA data_version")->integer("data_version");
  for (auto _ : state) {
    RelayStore store(options_at(events_file()));
  }
  const auto after = watcher->query_one("PRAGMA data_version")->integer("data_version");
  state.counters["commits_seen"] = static_cast<double>(after - before);
  if (after != before) state.SkipWithError("a start with nothing to do wrote to the file");
}
BENCHMARK(BM_SecondStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The file as an earlier version leaves it: no mark of the rows taken in
// and no running totals.
void BM_FirstStartOfAnOlderFile(benchmark::State& state) {
  prepare_events_file();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = Connection::open(events_file());
      db->execute_script(
          "UPDATE audit_event_count SET taken_through_rowid = NULL; "
          "DROP TABLE account_usage_totals;");
    }
    state.ResumeTiming();
    RelayStore store(options_at(events_file()));
  }
}
BENCHMARK(BM_FirstStartOfAnOlderFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) {
      tessaron::relay::store::g_events = std::stoll(argv[i] + 9);
    } else {
      rest.push_back(argv[i]);
    }
  }
  auto args = tessaron::bench::with_default_flags(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=5"));
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::printf("audit events: %lld\n", static_cast<long long>(tessaron::relay::store::g_events));
  tessaron::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A start that read the rows would cost about one such read.
  bool ok = reporter.print_ratio("BM_SecondStart", "BM_FullReadOfCopiedMembers",
                                 "second start / full read of the copied members", 0.1);
  ok = reporter.print_below("BM_SecondStart", "second start, ms", 3000.0) && ok;
  reporter.print_ratio("BM_FirstStartOfAnOlderFile", "BM_FullReadOfCopiedMembers",
                       "first start of an older file (once) / full read of the copied members");
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
