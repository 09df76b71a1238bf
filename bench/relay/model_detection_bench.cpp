// The detection probe against a target that floods it, read from a stream
// made up on demand so the target itself holds nothing: a million small
// chunks (reading stops at the chunk cap) and a 50 MB line without an end
// (reading stops at the line cap). Each is compared with the probe of a
// good stream of exactly the chunk cap, and the resident memory each adds is
// reported. Then the two evidence gatherers over a store with 1,000 results
// per public code against one with 20.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/random_source.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/model_detection/model_detection_probe.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"
#include "relay/services/model_detection/model_detection_stream.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "store_bench_support.hpp"
#include "test_support/manual_clock.hpp"
#include "test_support/resident_memory.hpp"

namespace tessaron::bench {
namespace {

// One whole server-sent event of 59 bytes, closed by the blank line. A million of them come to 59
// MB, yet at most 64 are held in one block.
constexpr std::string_view kChunk = R"(data: {"model":"m","choices":[{"delta":{"content":"x"}}]})"
                                    "\n\n";

// Writes blocks on demand: `chunks` chunk events (then [DONE] when `done`),
// or one line of `line_bytes` bytes that never ends.
class MadeUpStream final : public platform::HttpStream {
 public:
  // The three sources are drained in a fixed order: the endless line, the chunks, then the closing
  // events. A source given as zero or false is skipped.
  MadeUpStream(std::int64_t chunks, bool done, std::size_t line_bytes)
      : chunks_(chunks), done_(done), line_left_(line_bytes) {
    headers_.add("Content-Type",
                 line_bytes > 0 || chunks > 0 ? "text/event-stream" : "application/json");
  }
  int status() const override { return 200; }
  const platform::Headers& headers() const override { return headers_; }
  std::optional<std::string> next_block() override {
    if (line_left_ > 0) {
      // Blocks of 64 KiB holding only 'x' and no newline, so a reader never meets the end of the
      // line. 50 MiB takes 800 such blocks.
      const std::size_t n = std::min<std::size_t>(line_left_, 64 * 1024);
      line_left_ -= n;
      return std::string(n, 'x');
    }
    if (chunks_ > 0) {
      std::string block;
      // Up to 64 events go into one block, and the last block takes what is left. 1,000,000 chunks
      // make exactly 15,625 blocks, while 100 would make one of 64 and one of 36.
      const std::int64_t n = std::min<std::int64_t>(chunks_, 64);
      for (std::int64_t i = 0; i < n; ++i) block += kChunk;
      chunks_ -= n;
      return block;
    }
    // The flag is cleared first, so the ending goes out once and the next call reports the end of
    // the stream. The ending carries a usage event of its own before [DONE], which counts towards
    // the number of events sent.
    if (done_) {
      done_ = false;
      return std::string(
          R"(data: {"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"
          "\n\ndata: [DONE]\n\n");
    }
    return std::nullopt;
  }
  // Empties all three sources, so a next_block after close returns nothing.
  void close() override {
    chunks_ = 0;
    line_left_ = 0;
    done_ = false;
  }

 private:
  platform::Headers headers_;
  std::int64_t chunks_;
  bool done_;
  std::size_t line_left_;
};

// Answers by method alone and never looks at the URL, so nothing leaves the process. Each call
// that is not a GET gets a fresh stream with the full counts.
class MadeUpTarget final : public platform::HttpTransport {
 public:
  MadeUpTarget(std::int64_t chunks, bool done, std::size_t line_bytes)
      : chunks_(chunks), done_(done), line_bytes_(line_bytes) {}
  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) override {
    if (call.method == "GET") return std::make_unique<ModelsList>();
    return std::make_unique<MadeUpStream>(chunks_, done_, line_bytes_);
  }

 private:
  // The model list is one block and then the end. Its only id is "m", the same model that probe()
  // asks for, so the identity check has a match.
  struct ModelsList final : platform::HttpStream {
    platform::Headers h;
    bool sent = false;
    int status() const override { return 200; }
    const platform::Headers& headers() const override { return h; }
    std::optional<std::string> next_block() override {
      if (sent) return std::nullopt;
      sent = true;
      return std::string(R"({"data":[{"id":"m"}]})");
    }
    void close() override { sent = true; }
  };
  std::int64_t chunks_;
  bool done_;
  std::size_t line_bytes_;
};

// The clock and the address policy are static, so they are made once and shared by all probes. The
// last argument is the real steady clock, not the manual one.
relay::services::ModelDetectionResult probe(platform::HttpTransport& target) {
  static testing::ManualClock clock;
  static const platform::AddressPolicy policy = relay::services::public_address_policy();
  return relay::services::detect_openai_compatible_model(
      "https://target.invalid/v1", "sk-bench-key", "m", std::chrono::seconds(30), target, policy,
      clock, &std::chrono::steady_clock::now);
}

// Runs one probe per iteration against a new target and checks the streaming verdict, so a probe
// that ended for some other reason isn't counted as a good measurement.
void run_probe(benchmark::State& state, std::int64_t chunks, bool done, std::size_t line_bytes,
               const char* expected_code) {
  std::size_t grown = 0;
  for (auto _ : state) {
    MadeUpTarget target(chunks, done, line_bytes);
    // Reading and resetting the peak is kept out of the measured time. The target made just before
    // holds only three small values, so it adds almost nothing to the time or the memory.
    state.PauseTiming();
    testing::reset_peak_resident();
    const std::size_t before = testing::peak_resident_bytes();
    state.ResumeTiming();
    const auto result = probe(target);
    state.PauseTiming();
    // Both readings are peaks and the reset comes before the first, so the difference is what this
    // probe added. The largest growth over all iterations is kept.
    grown = std::max(grown, testing::peak_resident_bytes() - before);
    // The size is tested first, which makes index 2 valid. The dimensions come in the order
    // connectivity, model identity, streaming, usage, so index 2 is the streaming verdict.
    if (result.dimensions.size() != 4 || result.dimensions[2].code != expected_code) {
      state.SkipWithError("unexpected streaming verdict");
    }
    state.ResumeTiming();
  }
  state.counters["resident_growth_bytes"] = static_cast<double>(grown);
}

void BM_GoodStreamAtTheChunkCap(benchmark::State& state) {
  // One below the cap, because the usage event sent before [DONE] is one more chunk. Together they
  // reach the cap exactly and the stream still counts as good.
  run_probe(state, relay::services::kMaxDetectionChunks - 1, true, 0, "native_sse_observed");
}
BENCHMARK(BM_GoodStreamAtTheChunkCap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MillionChunkFlood(benchmark::State& state) {
  // No ending is asked for. The expected verdict is the failure for a stream that was not read to
  // a proper end.
  run_probe(state, 1'000'000, false, 0, "invalid_sse_stream");
}
BENCHMARK(BM_MillionChunkFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiftyMegabyteLine(benchmark::State& state) {
  // With zero chunks the stream is the line alone, 52,428,800 bytes without a newline.
  run_probe(state, 0, false, 50u * 1024 * 1024, "invalid_sse_stream");
}
BENCHMARK(BM_FiftyMegabyteLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store holding `per_code` results for every public code, and a runner
// over it whose probe is never called.
struct EvidenceStore {
  // per_code is part of the file name, so the stores with 20 and 1,000 results never share a
  // database.
  explicit EvidenceStore(int per_code)
      : store(bench::options_at(bench::scratch().path() /
                                ("evidence-" + std::to_string(per_code) + ".sqlite3"))),
        key(protocol::derive_secretbox_key(protocol::Bytes(32, 9))),
        admin(store, key, transport, relay::services::public_address_policy(), clock, random),
        runner(store, admin, key, settings, transport, clock) {
    relay::services::ModelDetectionResult r;
    r.status = "passed";
    r.checked_at = "2026-12-16T09:30:00+00:00";
    r.requested_model = "m";
    r.dimensions = {{"connectivity", "passed", "models_endpoint_reachable", "s"},
                    {"model_identity", "passed", "model_listed", "s"},
                    {"true_streaming", "passed", "native_sse_observed", "s"},
                    {"usage_reporting", "passed", "usage_complete", "s"}};
    r.stream.first_chunk_latency_ms = 400;
    // The document is made once and stored for every code and row, so the two stores differ only
    // in the number of rows.
    const protocol::JsonObject document(relay::services::model_detection_result_json(r));
    for (std::string_view code : relay::services::public_model_codes()) {
      for (int i = 0; i < per_code; ++i) {
        store.insert_model_detection_result(code, document, "target-hash", "key-hash");
      }
    }
  }
  // Members are built in the order declared here, whatever the initialiser list says. admin is
  // given store, key, transport, clock and random, and runner is given admin and settings as well,
  // so those must stay above them.
  relay::store::RelayStore store;
  protocol::SecretBoxKey key;
  platform::ScriptedTransport transport;
  testing::ManualClock clock;
  platform::SystemRandom random;
  relay::settings::Settings settings;
  relay::services::AdminService admin;
  relay::services::ModelDetectionRunner runner;
};

void gather(benchmark::State& state, EvidenceStore& evidence) {
  // The history summaries and the freshness of every public code, gathered
  // the way the public views read them.
  for (auto _ : state) benchmark::DoNotOptimize(evidence.runner.public_model_evidence());
}

void BM_GatherersTwentyPerCode(benchmark::State& state) {
  // Static, so the store is filled once, before the loop, and not again when the library calls
  // this function for more iterations or repetitions.
  static EvidenceStore evidence(20);
  gather(state, evidence);
}
BENCHMARK(BM_GatherersTwentyPerCode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GatherersThousandPerCode(benchmark::State& state) {
  // Fifty times the rows of the other store. If the gatherers read only a bounded part per code,
  // the two times stay close.
  static EvidenceStore evidence(1000);
  gather(state, evidence);
}
BENCHMARK(BM_GatherersThousandPerCode)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::bench

int main(int argc, char** argv) {
  using namespace tessaron::bench;
  return run_benchmarks(
      argc, argv, repeated_runs("--benchmark_repetitions=3"), [](const RatioReporter& r) {
        // This ratio and the one for the gatherers decide the result. The ratio for the long line
        // is only printed, since its return value is dropped.
        bool ok = r.print_ratio("BM_MillionChunkFlood", "BM_GoodStreamAtTheChunkCap",
                                "million-chunk flood / good stream at the cap");
        r.print_ratio("BM_FiftyMegabyteLine", "BM_GoodStreamAtTheChunkCap",
                      "50 MB line / good stream at the cap");
        ok = r.print_ratio("BM_GatherersThousandPerCode", "BM_GatherersTwentyPerCode",
                           "gatherers, 1000 / 20 results per code", 1.2) &&
             ok;
        return ok;
      });
}
