// Whole answers of several megabytes from the loopback fake upstream through
// the relay program's cloud-user entry, whose direct road seals the answer
// in 80-character chunks for the call's record: one answer alone, then three
// at once. The relay runs as a child process, so its
// resident memory is its own: read from /proc at the start, at its peak and
// once the answers are done (after the memory has had a moment to settle);
// the peak is counted from each benchmark's start.
// Counters: seconds per round, answer megabytes per second, megabytes of
// resident memory. Every answer is checked whole.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/http_client.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/program_runner.hpp"

namespace tessaron::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccount = "acct_large";
constexpr std::string_view kToken = "sat_large_answer_token_000001";

// VmRSS or VmHWM of a process, in megabytes.
double memory_mb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// Resident memory once it has stopped falling (or after two seconds).
double settled_rss_mb(pid_t pid) {
  double last = memory_mb(pid, "VmRSS");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = memory_mb(pid, "VmRSS");
    if (now >= last) return now;
    last = now;
  }
  return last;
}

// The account the calls use, billed from the relay's credit, in a database
// the child then opens.
void seed(const std::filesystem::path& database) {
  relay::store::RelayStore store(options_at(database));
  store.create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1'000'000'000);
  relay::store::NewPriceVersion price;
  price.price_version_id = "price_large";
  price.model_alias = "deepseek-v4-flash";
  price.currency = "CNY";
  price.input_price_micros_per_million = 1;
  price.output_price_micros_per_million = 1;
  price.source = "bench";
  price.effective_at = 0;
  store.add_price_version(price);
  store.grant_credit(kAccount, 1'000'000'000, "CNY", "large-grant", "bench grant");
}

class World {
 public:
  World() {
    const auto database = scratch().path() / "large.sqlite3";
    seed(database);
    relay_.emplace(TESSARON_RELAY_PROGRAM, std::vector<std::string>{},
                   std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                            "RELAY_ENVIRONMENT=development", "RELAY_PORT=0",
                                            "RELAY_DATABASE_PATH=" + database.string(),
                                            "RELAY_FAKE_UPSTREAM=false",
                                            "RELAY_UPSTREAM_BASE_URL=" + upstream_.base_url(),
                                            "RELAY_UPSTREAM_API_KEY=sk-large-answer",
                                            "RELAY_MODEL_DETECTION_SCHEDULER_ENABLED=false"},
                   scratch().path());
    if (!relay_->wait_for_stdout_lines(1)) return;
    const auto& out = relay_->out();
    const auto colon = out.rfind(':');
    if (colon != std::string::npos)
      url_ = "http://127.0.0.1" + out.substr(colon, out.find('\n') - colon);
  }
  bool started() const { return !url_.empty(); }
  pid_t pid() const { return relay_->pid(); }

  // One whole call answering `text`; false unless the answer holds it whole.
  bool call(const std::string& text) {
    upstream_.push(
        testing::FakeUpstream::Reply{.body = testing::FakeUpstream::completion_body(text)});
    platform::HttpCall call;
    call.method = "POST";
    call.url = url_ + "/v1/chat/completions";
    call.protocols = platform::AllowedProtocols::kHttpAndHttps;
    call.headers = {{"Authorization", "Bearer " + std::string(kToken)},
                    {"Content-Type", "application/json"}};
    call.body = R"({"messages":[{"role":"user","content":"x"}]})";
    call.idle_timeout = std::chrono::minutes(10);
    call.max_body_bytes = 64 * 1024 * 1024;
    const auto answer = transport_.send(call);
    if (answer.status != 200) return false;
    const auto body = nlohmann::json::parse(answer.body);
    return body["choices"][0]["message"]["content"] == text;
  }

 private:
  testing::FakeUpstream upstream_;
  std::optional<testing::ProgramRun> relay_;
  std::string url_;
  platform::CurlTransport transport_;
};

World& world() {
  static World w;
  return w;
}

// state.range(0): megabytes per answer; state.range(1): answers at once.
void BM_WholeAnswerThroughTheCloudUserEntry(benchmark::State& state) {
  if (!world().started()) return state.SkipWithError("the relay did not start");
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  const auto at_once = static_cast<int>(state.range(1));
  // Code points outside ASCII too, so the 80-character cut meets them.
  std::string text;
  while (text.size() < bytes) text += "lorem ipsum dolor sit amet, 你好世界 ";
  text.resize(bytes - bytes % 64);
  if (!world().call("warm")) return state.SkipWithError("the warm-up call failed");
  const double start_mb = settled_rss_mb(world().pid());
  // The peak counts from here, not from an earlier benchmark.
  std::ofstream(("/proc/" + std::to_string(world().pid()) + "/clear_refs").c_str()) << "5";
  double seconds = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::thread> callers;
    std::atomic<int> whole{0};
    for (int i = 0; i < at_once; ++i) {
      callers.emplace_back([&] { whole += world().call(text) ? 1 : 0; });
    }
    for (auto& caller : callers) caller.join();
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
    if (whole != at_once) state.SkipWithError("an answer came back cut or changed");
  }
  const double after_mb = settled_rss_mb(world().pid());
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["seconds_per_round"] = seconds / rounds;
  state.counters["answer_mb_per_s"] =
      static_cast<double>(bytes) * at_once * rounds / (1024 * 1024) / seconds;
  state.counters["rss_start_mb"] = start_mb;
  state.counters["rss_peak_mb"] = memory_mb(world().pid(), "VmHWM");
  state.counters["rss_after_mb"] = after_mb;
  state.counters["rss_after_over_start_mb"] = after_mb - start_mb;
}
BENCHMARK(BM_WholeAnswerThroughTheCloudUserEntry)
    ->ArgNames({"mb", "at_once"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({10, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessaron::bench

BENCHMARK_MAIN();
