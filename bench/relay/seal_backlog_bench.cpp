// Whole chat calls through the served relay (OpenAI-compatible route, the
// chat service, the audit record with its settlement and seal, snapshot
// files in a write-once directory) while the audit upkeep seals a backlog
// of 10^5 unsealed records (by default), against the same calls with
// nothing to seal, in the same run. Each benchmark's time is the 99th
// percentile of its calls' latencies; four clients call at once, each on a
// kept-alive connection. The goal: the backlog at most doubles the calls'
// p99.
//
//   relay_seal_backlog_bench [--backlog=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/served_relay.hpp"
#include "bench/relay/store_bench_support.hpp"
#include "platform/log.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/audit/audit_upkeep.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

namespace fs = std::filesystem;
using bench::scratch;
using Clock = std::chrono::steady_clock;

std::int64_t g_backlog = 100'000;
constexpr int kClients = 4;
// Calls per client with nothing to seal.
constexpr int kQuietCalls = 250;
constexpr std::string_view kToken = "bench-vendor-token";
constexpr std::string_view kBacklogAccount = "backlog_account";

// A relay served on loopback, its store on a file of its own with a
// write-once directory, and the upkeep's thread left idle after its pass at
// start: the benchmark runs the backlog's pass itself, as that thread would,
// so it knows when the backlog is gone.
struct BacklogRelay {
  BacklogRelay() {
    auto settings = bench::chat_bench_settings(scratch().path() / "backlog.sqlite3", kToken);
    settings.audit_worm_dir = scratch().path() / "worm";
    settings.model_detection_scheduler_enabled = false;
    AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    options.runtime.audit_upkeep_period = std::chrono::hours(24);
    options.log_sinks = {std::make_shared<platform::MemoryLogSink>(),
                         std::make_shared<platform::MemoryLogSink>()};
    options.static_dir = scratch().path() / "static";
    app = std::make_unique<RelayApp>(create_app(settings, std::move(options)));
    platform::ServerOptions server_options;
    server_options.io_threads = 2;
    server_options.worker_threads = 16;
    server = std::make_unique<platform::HttpServer>(*app->router, server_options);
    server->start();
    const auto& rt = runtime();
    rt.store->grant_credit(rt.settings.bootstrap_tenant_id, 1'000'000'000'000'000, "CNY",
                           "bench-credit", "bench");
    rt.store->create_tenant(std::string(kBacklogAccount), "backlog-token", "deepseek-v4-flash",
                            4096, 1'000'000'000'000);
  }

  const RelayRuntime& runtime() const { return *app->slot->runtime(); }

  // `rows` stored records of another account that no seal has taken yet,
  // each of the size the chat road writes, taken in by one stored record
  // after them as the store takes in every row.
  void add_backlog(std::int64_t rows) {
    static std::int64_t added = 0;
    const auto db = runtime().store->connect();
    db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
        "created_at) "
        "SELECT 'backlog_' || (?2 + i), ?3, printf('b%063x', ?2 + i), "
        "'{\"client_tool\":\"codex\",\"model_alias\":\"deepseek-v4-flash\",\"request_id\":"
        "\"backlog_' || (?2 + i) || '\",\"request_padding\":\"' || "
        "substr(replace(hex(zeroblob(600)), '0', 'p'), 1, 1100) || "
        "'\",\"token_usage\":20,\"token_usage_total\":20}', 'deepseek-v4-flash', ?4 FROM n",
        {rows, added, std::string(kBacklogAccount), std::int64_t{std::time(nullptr)}});
    added += rows;
    const std::string last = "backlog_taken_in_" + std::to_string(added);
    runtime().store->insert_audit_event(last, kBacklogAccount,
                                        nlohmann::json{{"request_id", last}});
  }

  std::int64_t unsealed() const {
    return runtime()
        .store->connect()
        ->query_one("SELECT COUNT(*) AS n FROM audit_events WHERE merkle_batch_id IS NULL")
        ->integer("n");
  }

  std::unique_ptr<RelayApp> app;
  std::unique_ptr<platform::HttpServer> server;
};

BacklogRelay& relay() {
  static BacklogRelay served;
  return served;
}

// `kClients` clients calling until `more()` says stop; every call's
// latency, in seconds.
std::vector<double> call_latencies(const std::function<bool(int done_by_client)>& more) {
  const std::string body =
      R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hello"}]})";
  std::vector<std::vector<double>> per_client(kClients);
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      bench::KeptAliveClient client(relay().server->port());
      while (!failed && more(static_cast<int>(per_client[c].size()))) {
        const auto started = Clock::now();
        const auto answer = client.request("POST", "/v1/chat/completions",
                                           {{"Content-Type", "application/json"},
                                            {"Authorization", "Bearer " + std::string(kToken)}},
                                           body);
        if (answer.status != 200) failed = true;
        per_client[c].push_back(std::chrono::duration<double>(Clock::now() - started).count());
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) return {};
  std::vector<double> all;
  for (const auto& one : per_client) all.insert(all.end(), one.begin(), one.end());
  return all;
}

double p99(std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  return latencies[static_cast<std::size_t>(0.99 * static_cast<double>(latencies.size() - 1))];
}

void BM_CallP99NothingToSeal(benchmark::State& state) {
  for (auto _ : state) {
    const auto latencies = call_latencies([](int done) { return done < kQuietCalls; });
    if (latencies.empty()) {
      state.SkipWithError("a call was refused");
      return;
    }
    state.SetIterationTime(p99(latencies));
    state.counters["calls"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(BM_CallP99NothingToSeal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CallP99WhileABacklogIsSealed(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    relay().add_backlog(g_backlog);
    state.ResumeTiming();
    std::atomic<bool> sealed{false};
    const auto started = Clock::now();
    // The upkeep's pass as its thread runs it, resting after each chunk
    // for as long as the chunk took.
    std::thread pass([&] {
      relay().runtime().upkeep->run_pass([](std::chrono::milliseconds rest) {
        std::this_thread::sleep_for(rest);
        return true;
      });
      sealed = true;
    });
    const auto latencies = call_latencies([&](int) { return !sealed.load(); });
    pass.join();
    const double drain = std::chrono::duration<double>(Clock::now() - started).count();
    if (latencies.empty() || relay().unsealed() != 0) {
      state.SkipWithError("a call was refused or the backlog was not sealed");
      return;
    }
    state.SetIterationTime(p99(latencies));
    state.counters["calls"] = static_cast<double>(latencies.size());
    state.counters["sealed_per_s"] = static_cast<double>(g_backlog) / drain;
    state.counters["drain_s"] = drain;
  }
}
BENCHMARK(BM_CallP99WhileABacklogIsSealed)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  auto rest =
      tessaron::bench::take_number_flag(argc, argv, "--backlog=", tessaron::relay::http::g_backlog);
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=3"),
      [](const tessaron::bench::RatioReporter& reporter) {
        return reporter.print_ratio("BM_CallP99WhileABacklogIsSealed", "BM_CallP99NothingToSeal",
                                    "call p99 while a backlog is sealed / with nothing to seal",
                                    2.0);
      });
}
