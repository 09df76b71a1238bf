// What each index of the audit table costs a call's record: the record's
// insert (in a commit of its own, as a call stores it) on a file of the
// relay's schema with 10^5 rows, with every index the relay keeps, with
// the one that nothing reads (by model) that earlier versions kept too,
// and with each kept index left out in turn. Reported as the insert's time
// against the relay's own indexes, and as pages written per insert (the
// connection's cache writes: the same on every run). Synchronous writes
// are off here, so the disk's sync time does not hide the work; the
// relay's commits sync.
//
//   relay_audit_index_bench [--rows=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {
namespace {

std::int64_t g_rows = 100'000;

using bench::options_at;
using bench::scratch;

struct Variant {
  const char* name;
  // Run on a copy of the relay's file before the inserts.
  const char* change;
};

// The model index as earlier versions made it.
constexpr const char* kModelIndex =
    "CREATE INDEX idx_audit_events_model_created ON audit_events (model_alias, created_at DESC)";

const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"BM_RelaysIndexes", ""},
      {"BM_WithTheModelIndex", kModelIndex},
      {"BM_WithoutTenantCreated", "DROP INDEX idx_audit_events_tenant_created"},
      {"BM_WithoutPending", "DROP INDEX idx_audit_events_pending"},
      {"BM_WithoutCreated", "DROP INDEX idx_audit_events_created"},
      {"BM_WithoutChannelCreated", "DROP INDEX idx_audit_events_channel_created"},
  };
  return all;
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

std::filesystem::path base_file() { return scratch().path() / "base.sqlite3"; }

// The relay's file with `g_rows` sealed rows of a thousand accounts, one in
// ten through a channel, spread over the last day.
void prepare_base() {
  static bool done = false;
  if (done) return;
  done = true;
  { RelayStore create(options_at(base_file())); }
  auto db = Connection::open(base_file());
  run_transaction(*db, TxBegin::immediate, [](Connection& c) {
    c.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES ('r', 1, 1)");
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
        "channel_id_hash, model_alias, merkle_batch_id, merkle_proof_json, created_at) "
        "SELECT 'seed_' || i, 'acct_' || (i % 1000), printf('%064x', i), "
        "'{\"request_id\":\"seed_' || i || '\",\"token_usage_total\":1410,\"padding\":\"' || "
        "substr(replace(hex(zeroblob(400)), '0', 'p'), 1, 700) || '\"}', "
        "CASE WHEN i % 10 = 0 THEN 'chn_' || (i % 97) END, 'deepseek-v4-flash', 1, '[]', "
        "1767225600 + i FROM n",
        {g_rows});
  });
  db->query("PRAGMA wal_checkpoint(TRUNCATE)");
}

void BM_Insert(benchmark::State& state, const Variant& variant) {
  prepare_base();
  const auto file = scratch().path() / (std::string(variant.name) + ".sqlite3");
  std::filesystem::copy_file(base_file(), file, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  check(db,
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        SQLITE_OK);
  check(db,
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY; "
                     "PRAGMA recursive_triggers=ON;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
  check(db, sqlite3_exec(db, variant.change, nullptr, nullptr, nullptr), SQLITE_OK);
  // The record's own insert, as the chat road runs it.
  sqlite3_stmt* insert = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO audit_events (request_id, tenant_id, event_hash, "
                           "event_json, channel_id_hash, model_alias, created_at) VALUES (?1, ?2, "
                           "?3, ?4, json_extract(?4, '$.channel_hash'), json_extract(?4, "
                           "'$.model_alias'), ?5)",
                           -1, &insert, nullptr),
        SQLITE_OK);
  const std::string padding(700, 'p');
  std::int64_t i = 0;
  int cache_writes = 0, high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &cache_writes, &high, 1);
  for (auto _ : state) {
    ++i;
    const std::string id = "bench_" + std::to_string(i);
    const std::string document = "{\"model_alias\":\"deepseek-v4-flash\",\"padding\":\"" + padding +
                                 "\",\"request_id\":\"" + id + "\",\"token_usage_total\":1410}";
    const std::string hash = "h" + std::to_string(i) + std::string(40, 'e');
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, ("acct_" + std::to_string(i % 1000)).c_str(), -1,
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, document.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 1767225600 + g_rows + i);
    check(db, sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &cache_writes, &high, 0);
  state.counters["pages_per_insert"] =
      static_cast<double>(cache_writes) / static_cast<double>(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  using namespace tessaron::relay::store;
  auto rest = tessaron::bench::take_number_flag(argc, argv, "--rows=", g_rows);
  for (const auto& v : variants()) {
    benchmark::RegisterBenchmark(v.name, BM_Insert, v)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(5000);
  }
  std::printf("audit rows before the inserts: %lld\n", static_cast<long long>(g_rows));
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& r) {
        r.print_ratio("BM_WithTheModelIndex", "BM_RelaysIndexes",
                      "insert with the model index (earlier versions) / the relay's indexes");
        for (const auto& v : variants()) {
          if (std::string(v.name).starts_with("BM_Without")) {
            r.print_ratio(v.name, "BM_RelaysIndexes", std::string(v.name + 3) + " / all kept");
          }
        }
        return true;
      });
}
