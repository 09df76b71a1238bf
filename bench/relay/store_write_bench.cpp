// A small write (one insert in its own transaction, as a nonce reservation
// or a rate-limit admission does) through the store's runner and pool,
// against the same statements on one open bare SQLite connection, and
// against a connection opened and closed per operation.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {
namespace {

constexpr const char* kInsert =
    "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES (?1, ?2, ?3, ?4)";

using bench::options_at;
using bench::scratch;

std::filesystem::path shared_file() { return scratch().path() / "relay.sqlite3"; }

RelayStore& shared_store() {
  static RelayStore store(options_at(shared_file()));
  return store;
}

std::int64_t next_nonce() {
  static std::int64_t n = 0;
  return ++n;
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_BareSqliteWrite(benchmark::State& state) {
  shared_store();  // the schema exists and the keeper is open, as for the runner
  sqlite3* db = nullptr;
  check(db,
        sqlite3_open_v2(shared_file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        SQLITE_OK);
  check(db,
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; "
                     "PRAGMA recursive_triggers=ON;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
  check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), SQLITE_OK);
  check(db, sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr), SQLITE_OK);
  check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), SQLITE_OK);
  for (auto _ : state) {
    const std::string nonce = std::to_string(next_nonce());
    check(db, sqlite3_step(begin), SQLITE_DONE);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, nonce.c_str(), static_cast<int>(nonce.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "req", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, 1);
    check(db, sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    check(db, sqlite3_step(commit), SQLITE_DONE);
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareSqliteWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunnerWrite(benchmark::State& state) {
  auto& store = shared_store();
  for (auto _ : state) {
    const std::string nonce = std::to_string(next_nonce());
    store.transaction(TxBegin::lazy, [&](Connection& db) {
      db.execute(kInsert, {"bench", nonce, "req", 1});
    });
  }
}
BENCHMARK(BM_RunnerWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The shape without a pool: every operation opens, configures and closes its
// own connection, and with none other open the close checkpoints the journal.
void BM_ConnectionPerOperation(benchmark::State& state) {
  const auto file = scratch().path() / "per-operation.sqlite3";
  { RelayStore create(options_at(file)); }
  for (auto _ : state) {
    const std::string nonce = std::to_string(next_nonce());
    auto db = Connection::open(file);
    run_transaction(*db, TxBegin::lazy, [&](Connection& c) {
      c.execute(kInsert, {"bench", nonce, "req", 1});
    });
  }
}
BENCHMARK(BM_ConnectionPerOperation)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& reporter) {
        const bool ok = reporter.print_ratio("BM_RunnerWrite", "BM_BareSqliteWrite",
                                             "small write, runner and pool / bare SQLite", 1.15);
        reporter.print_ratio("BM_ConnectionPerOperation", "BM_BareSqliteWrite",
                             "small write, connection per operation / bare SQLite");
        return ok;
      });
}
