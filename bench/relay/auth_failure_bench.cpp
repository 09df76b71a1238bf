// Counting one failed authentication (the source's window and the account
// label's, each one sliding-window reservation) against one bare
// reservation on the same store, in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

// Moves one second per reading, so every window stays about 60 entries
// deep however long the benchmark runs.
class SteppingClock final : public platform::Clock {
 public:
  std::int64_t unix_millis() const override { return (1'767'225'600 + ++ticks_) * 1000; }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

const RelayRuntime& shared_runtime() {
  static const auto runtime = [] {
    settings::Settings settings;
    settings.database_path = (bench::scratch().path() / "relay.sqlite3").string();
    settings.auth_failure_limit_per_minute = 1'000'000;  // every failure admitted
    settings.bootstrap_vendor_token = "bench-token";
    RuntimeOptions options;
    options.clock = std::make_shared<SteppingClock>();
    options.environment = std::make_shared<platform::MapEnvironment>();
    options.log = RelayLog(
        {std::make_shared<platform::MemoryLogSink>(), std::make_shared<platform::MemoryLogSink>()},
        platform::LogLevel::error);
    return build_relay_runtime(settings, options);
  }();
  return *runtime;
}

std::string subject(std::int64_t n) { return "198.51.100." + std::to_string(n % 200); }

void BM_BareReservation(benchmark::State& state) {
  const auto& runtime = shared_runtime();
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        runtime.store->reserve_rate_limit("bench-bare", subject(++n), 1'000'000, 60));
  }
}
BENCHMARK(BM_BareReservation)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecordAuthFailure(benchmark::State& state) {
  const auto& runtime = shared_runtime();
  std::int64_t n = 0;
  for (auto _ : state) record_auth_failure(runtime, subject(++n), "admin-api");
}
BENCHMARK(BM_RecordAuthFailure)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& reporter) {
        return reporter.print_ratio("BM_RecordAuthFailure", "BM_BareReservation",
                                    "record_auth_failure / one bare reservation", 2.2);
      });
}
