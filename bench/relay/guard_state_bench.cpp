// The short-lived guard state and the password digest against what lies
// beneath them, each as a ratio of the same run:
// - reserve_rate_limit in the tables against the bare prune, count and
//   insert transaction on one open SQLite connection, and in Redis beside
//   it, from 1 and 8 threads;
// - hash_password against one bare PBKDF2 call with the same salt text.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "platform/random_source.hpp"
#include "platform/redis_client.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::relay::store {
namespace {

using bench::options_at;
using bench::scratch;

// Far above what a run reaches inside one window: every call is admitted,
// so each one prunes, counts and inserts.
constexpr std::int64_t kLimit = 1'000'000'000;
constexpr std::int64_t kWindow = 60;
// Subjects cycle so the counted range stays small, as it does for real
// sources.
constexpr std::int64_t kSubjects = 1000;

std::string subject(std::int64_t n) { return "source-" + std::to_string(n % kSubjects); }

std::int64_t next_call() {
  static std::atomic<std::int64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed);
}

std::filesystem::path table_file() { return scratch().path() / "guards.sqlite3"; }

RelayStore& table_store() {
  static RelayStore store(options_at(table_file()));
  return store;
}

RelayStore& redis_store() {
  static testing::RedisServer server;
  static RelayStore store([] {
    auto options = options_at(scratch().path() / "guards-redis.sqlite3");
    options.redis = platform::RedisClient::connect(server.url());
    return options;
  }());
  return store;
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

// The statements the table form runs, prepared once on one connection that
// each benchmark thread opens for itself.
class BareWindow {
 public:
  BareWindow() {
    check(db_,
          sqlite3_open_v2(table_file().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          SQLITE_OK);
    check(db_, sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    prepare(&begin_, "BEGIN IMMEDIATE");
    prepare(&prune_, "DELETE FROM rate_limit_events WHERE created_at < ?1");
    prepare(&count_,
            "SELECT COUNT(*) FROM rate_limit_events "
            "WHERE created_at >= ?1 AND bucket = ?2 AND subject_hash = ?3");
    prepare(&insert_,
            "INSERT INTO rate_limit_events (created_at, bucket, subject_hash) VALUES (?1, ?2, ?3)");
    prepare(&commit_, "COMMIT");
  }
  ~BareWindow() {
    for (auto* s : {begin_, prune_, count_, insert_, commit_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  bool reserve(const std::string& subject_hash, std::int64_t now) {
    step(begin_, SQLITE_DONE);
    sqlite3_bind_int64(prune_, 1, now - kWindow);
    step(prune_, SQLITE_DONE);
    sqlite3_bind_int64(count_, 1, now - kWindow);
    sqlite3_bind_text(count_, 2, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(count_, 3, subject_hash.data(), static_cast<int>(subject_hash.size()),
                      SQLITE_STATIC);
    check(db_, sqlite3_step(count_), SQLITE_ROW);
    const bool admitted = sqlite3_column_int64(count_, 0) < kLimit;
    sqlite3_reset(count_);
    if (admitted) {
      sqlite3_bind_int64(insert_, 1, now);
      sqlite3_bind_text(insert_, 2, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 3, subject_hash.data(), static_cast<int>(subject_hash.size()),
                        SQLITE_STATIC);
      step(insert_, SQLITE_DONE);
    }
    step(commit_, SQLITE_DONE);
    return admitted;
  }

 private:
  void prepare(sqlite3_stmt** stmt, const char* sql) {
    check(db_, sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr), SQLITE_OK);
  }
  void step(sqlite3_stmt* stmt, int expected) {
    check(db_, sqlite3_step(stmt), expected);
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *prune_ = nullptr, *count_ = nullptr, *insert_ = nullptr,
               *commit_ = nullptr;
};

void require(bool admitted) {
  if (!admitted) throw std::runtime_error("a reservation below the limit was refused");
}

void BM_BareWindowTransaction(benchmark::State& state, int /*threads*/) {
  table_store();  // the schema
  BareWindow bare;
  for (auto _ : state) {
    // The store digests the subject too; the bare loop pays the same.
    const std::string digest = hash_secret(subject(next_call()));
    require(bare.reserve(digest, std::time(nullptr)));
  }
}
BENCHMARK_CAPTURE(BM_BareWindowTransaction, threads_1, 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BareWindowTransaction, threads_8, 8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(8);

void BM_ReserveRateLimitTables(benchmark::State& state, int /*threads*/) {
  RelayStore& store = table_store();
  for (auto _ : state)
    require(store.reserve_rate_limit("bench", subject(next_call()), kLimit, kWindow));
}
BENCHMARK_CAPTURE(BM_ReserveRateLimitTables, threads_1, 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReserveRateLimitTables, threads_8, 8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(8);

void BM_ReserveRateLimitRedis(benchmark::State& state, int /*threads*/) {
  RelayStore& store = redis_store();
  for (auto _ : state)
    require(store.reserve_rate_limit("bench", subject(next_call()), kLimit, kWindow));
}
BENCHMARK_CAPTURE(BM_ReserveRateLimitRedis, threads_1, 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReserveRateLimitRedis, threads_8, 8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(8);

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSalt = "c2FsdHNhbHRzYWx0c2FsdHNh";

void BM_BarePbkdf2(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()),
                          static_cast<int>(kSalt.size()), PASSWORD_HASH_ITERATIONS, EVP_sha256(),
                          sizeof out, out) != 1) {
      throw std::runtime_error("PBKDF2 failed");
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePbkdf2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashPassword(benchmark::State& state) {
  platform::SystemRandom random;
  for (auto _ : state) benchmark::DoNotOptimize(hash_password(kPassword, kSalt, random));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        bool ok = true;
        // Google Benchmark names runs by function and capture alone, so the
        // thread count is part of the capture name.
        for (const char* threads : {"threads_1", "threads_8"}) {
          const std::string suffix = std::string("/") + threads;
          ok = reporter.print_ratio(
                   "BM_ReserveRateLimitTables" + suffix, "BM_BareWindowTransaction" + suffix,
                   std::string("reserve_rate_limit tables / bare transaction, ") + threads, 1.2) &&
               ok;
          reporter.print_ratio("BM_ReserveRateLimitRedis" + suffix,
                               "BM_ReserveRateLimitTables" + suffix,
                               std::string("reserve_rate_limit Redis / tables, ") + threads);
        }
        ok = reporter.print_ratio("BM_HashPassword", "BM_BarePbkdf2", "hash_password / bare PBKDF2",
                                  1.05) &&
             ok;
        return ok;
      });
}
