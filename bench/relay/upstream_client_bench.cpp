// The upstream client's own cost, each as a ratio measured in the same run:
// 100,000 event-stream lines read through UpstreamStream::next() against a
// bare next_line loop over the same blocks, and a whole chat completion
// against the loopback fake upstream (the relay's configured URL) against a
// bare CurlTransport::send of the same request, compared by their median
// call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "test_support/fake_upstream.hpp"

namespace tessaron::relay::services {
namespace {

// Counts the delta events alone; the end marker stream_blocks() appends comes on top and must
// yield no piece.
constexpr int kLines = 100'000;
constexpr std::size_t kBlockBytes = 16 * 1024;

// What a provider sends: delta events of a few words, in transfer blocks,
// then the end of the answer.
const std::vector<std::string>& stream_blocks() {
  // Built on the first call and kept, so both stream benchmarks read identical bytes.
  // stream_answer() still copies the blocks for each iteration inside the timed loop, a cost both
  // sides bear alike.
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> out(1);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = testing::FakeUpstream::sse_delta("word " + std::to_string(i) + " ");
      // An event is kept whole in one block: with 16,350 bytes held, a 40-byte event would make
      // 16,390, over 16,384, so it opens a new block. Starting the vector with one empty string is
      // what makes back() valid on the first pass.
      if (out.back().size() + line.size() > kBlockBytes) out.emplace_back();
      out.back() += line;
    }
    out.back() += testing::FakeUpstream::kSseDone;
    return out;
  }();
  return blocks;
}

platform::ScriptedTransport::Answer stream_answer() {
  platform::ScriptedTransport::Answer a;
  a.headers.add("Content-Type", "text/event-stream");
  a.blocks = stream_blocks();
  return a;
}

// The state the benchmarks share. Members are built in the order declared, so settings, store and
// key must stay above the broker that is constructed from them. The constructor body runs once all
// of them exist, which is why it can ask the last one, fake, for its base URL.
struct World {
  World() : store(bench::options_at(bench::scratch().path() / "relay.sqlite3")) {
    // Account id and model alias must match those in request(), or the calls would name a tenant
    // or model that was not set up here.
    store.bootstrap_tenant("acct_bench", "vendor-token", "deepseek-v4-flash");
    settings.upstream_api_key = "sk-bench";
    settings.upstream_base_url = fake.base_url();
  }
  UpstreamChatRequest request() const {
    UpstreamChatRequest r;
    r.account_id = "acct_bench";
    r.model_alias = "deepseek-v4-flash";
    r.messages = {{"user", "hello"}};
    r.max_tokens = 64;
    r.request_id = "req-bench";
    r.request_ciphertext_hash = "ct-hash";
    return r;
  }

  store::RelayStore store;
  settings::Settings settings;
  protocol::SecretBoxKey key = protocol::derive_secretbox_key(protocol::Bytes(32, 1));
  TokenBroker broker{settings, store, key};
  platform::SystemClock clock;
  testing::FakeUpstream fake;
};

World& world() {
  // Built at first use and shared from then on. The benchmarks fetch it before their timed loops,
  // so the set-up stays out of the figures.
  static World w;
  return w;
}

void BM_BareNextLine(benchmark::State& state) {
  platform::ScriptedTransport transport;
  for (auto _ : state) {
    transport.push(stream_answer());
    auto stream = transport.open(platform::HttpCall{});
    // Counts non-empty lines only, and the count is handed to DoNotOptimize so that the reading
    // loop has a result the compiler must keep.
    std::size_t lines = 0;
    while (auto line = stream->next_line(1024 * 1024)) lines += !line->empty();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_BareNextLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Same transport and blocks as the bare loop, so what differs is the work of open_chat_stream()
// and next().
void BM_StreamNext(benchmark::State& state) {
  platform::ScriptedTransport transport;
  UpstreamClient client(world().settings, world().broker, transport, public_address_policy(),
                        world().clock);
  const auto request = world().request();
  for (auto _ : state) {
    transport.push(stream_answer());
    auto stream = client.open_chat_stream(request);
    std::size_t pieces = 0;
    while (auto piece = stream.next()) ++pieces;
    // Each delta event must come out as exactly one piece. Without this test a next() that dropped
    // events would look faster; 99,999 pieces already fail the run.
    if (pieces != kLines) state.SkipWithError("pieces lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StreamNext)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-call latencies of the whole-answer benchmarks, for their medians.
std::vector<double>& latencies(const std::string& name) {
  // A std::map does not move its values on insertion, so the reference timed_calls() holds stays
  // valid when another name is added. An unknown name gets an empty vector, whose median is 0.
  static std::map<std::string, std::vector<double>> all;
  return all[name];
}

// Takes a copy because nth_element reorders its input. For an even count it returns the upper of
// the two middle values: {4, 1, 3, 2} gives index 2, which is 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Samples are appended and not cleared between runs of the same benchmark, so p50_us, and the
// median main() takes later, cover every call made under that name so far.
template <typename Call>
void timed_calls(benchmark::State& state, const std::string& name, Call&& call) {
  auto& out = latencies(name);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    // The second clock reading is taken before push_back runs, so growing the vector does not
    // count towards the sample.
    out.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_us"] = median(out);
}

void BM_BareCurlSend(benchmark::State& state) {
  platform::CurlTransport transport;
  platform::HttpCall call;
  call.method = "POST";
  call.url = world().fake.base_url() + "/chat/completions";
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  call.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
  // Spells out the model, message and token limit of World::request() by hand; a change to one
  // needs the same change here, or the ratio compares different requests.
  call.body =
      R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hello"}],"max_tokens":64,"stream":false})";
  timed_calls(state, "BM_BareCurlSend", [&] {
    auto answer = transport.send(call);
    // An error answer may come back sooner than a completion and would lower the baseline, so it
    // fails the run.
    if (answer.status != 200) state.SkipWithError("fake upstream failed");
  });
}
BENCHMARK(BM_BareCurlSend)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_CompleteChat(benchmark::State& state) {
  platform::CurlTransport transport;
  UpstreamClient client(world().settings, world().broker, transport, public_address_policy(),
                        world().clock);
  const auto request = world().request();
  timed_calls(state, "BM_CompleteChat", [&] {
    auto result = client.complete_chat(request);
    benchmark::DoNotOptimize(result.token_usage);
  });
}
BENCHMARK(BM_CompleteChat)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tessaron::relay::services

int main(int argc, char** argv) {
  using tessaron::relay::services::latencies;
  using tessaron::relay::services::median;
  auto args = tessaron::bench::with_default_flags(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"));
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  tessaron::bench::RatioReporter reporter;
  // Must come before the ratios below: they read what the reporter and latencies() gathered during
  // the run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool ok = reporter.print_ratio("BM_StreamNext", "BM_BareNextLine",
                                 "100,000 stream lines, next() / bare next_line", 2.0);
  const double client_p50 = median(latencies("BM_CompleteChat"));
  const double bare_p50 = median(latencies("BM_BareCurlSend"));
  // The median is 0 when the bare benchmark did not run, for example under a filter; the ratio is
  // then left out and ok keeps its value. With 210 us bare, 240 us gives 1.143 and passes, 260 us
  // gives 1.238 and fails.
  if (bare_p50 > 0) {
    const double ratio = client_p50 / bare_p50;
    std::printf("whole completion p50, complete_chat / bare send: %.3fx (limit 1.20x) %s\n", ratio,
                ratio <= 1.2 ? "ok" : "EXCEEDED");
    ok = ok && ratio <= 1.2;
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
