// Archiving a 1 MiB signed team report (canonical text, digest, two files
// created exclusively and synced, the index row) against a bare exclusive
// write and sync of the same bytes; and detection claims: 8 threads racing
// for 100 due schedules against one thread taking them in turn.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {
namespace {

// Sets the number of schedules, the spacing of the threads' starting points and the number of
// claims each round must reach.
constexpr int kSchedules = 100;

std::filesystem::path worm() { return bench::scratch().path() / "worm"; }

// The archive directory has to be in the options before the store is constructed, so a lambda
// prepares them.
RelayStore& record_store() {
  static RelayStore store([] {
    auto o = bench::options_at(bench::scratch().path() / "records.sqlite3");
    o.worm_dir = worm();
    return o;
  }());
  return store;
}

// A report of about 1 MiB of canonical text, shaped like a team report:
// one object per call.
const protocol::JsonObject& report() {
  // Calls are added until their dumped text reaches 1,048,576 bytes. The whole array is dumped
  // again for each check, which is slow, but the static runs it only once. The finished report is
  // slightly larger, as the outer fields come on top.
  static const protocol::JsonObject doc = [] {
    nlohmann::json calls = nlohmann::json::array();
    for (int i = 0; calls.dump().size() < (1u << 20); ++i) {
      calls.push_back({{"request_id", "req_" + std::to_string(i)},
                       {"event_hash", std::string(64, 'a' + i % 6)},
                       {"model_alias", "deepseek-v4-flash"},
                       {"member_hash", std::string(43, 'm')},
                       {"token_usage_total", 1410 + i},
                       {"created_at", 1'767'225'600 + i}});
    }
    return protocol::JsonObject(nlohmann::json{
        {"report_type", "team_audit"}, {"team_id", "team_1"}, {"calls", std::move(calls)}});
  }();
  return doc;
}

// The store and the report are made before the loop, so only the archiving is timed. Every
// iteration archives the same document under the same digests.
void BM_ArchiveTeamReport(benchmark::State& state) {
  auto& store = record_store();
  const auto& doc = report();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = store
                .archive_team_audit_report("team-digest", std::nullopt, doc, "report-digest",
                                           "report-ed25519-v1-000000000001", 30)
                .report_size_bytes;
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
// The iteration count is fixed because each round leaves files of about 1 MiB on disk. The
// baseline uses the same 30.
BENCHMARK(BM_ArchiveTeamReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The same bytes written once: created exclusively, written, synced, and
// the directory synced so the new name survives a crash too.
void BM_BareExclusiveWriteAndSync(benchmark::State& state) {
  // The text is rendered once, outside the loop, so the baseline pays for writing and syncing but
  // not for making the canonical text.
  const std::string bytes = protocol::canonical_json_text(report().get()) + "\n";
  const auto dir = bench::scratch().path() / "bare";
  std::filesystem::create_directories(dir);
  // Static, so the numbering goes on across repetitions. A counter starting at 1 each time would
  // reuse bare_1.json, and O_EXCL would refuse to create it.
  static int n = 0;
  for (auto _ : state) {
    const auto path = dir / ("bare_" + std::to_string(++n) + ".json");
    // O_EXCL makes the open fail if the name exists. The mode 0400 applies to later opens, so this
    // descriptor can still write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::string_view rest = bytes;
    // write may take fewer bytes than it was given, so the loop goes on with the remainder until
    // nothing is left.
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0) throw std::runtime_error("cannot write");
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("cannot sync");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0 || ::close(dfd) != 0) {
      throw std::runtime_error("cannot sync directory");
    }
  }
}
BENCHMARK(BM_BareExclusiveWriteAndSync)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

RelayStore& schedule_store() {
  // Allocated with new and never deleted, so no destructor runs for it at exit. The schedules are
  // inserted once, on the first call.
  static RelayStore* store = [] {
    auto* s = new RelayStore(bench::options_at(bench::scratch().path() / "schedules.sqlite3"));
    for (int i = 0; i < kSchedules; ++i) {
      s->upsert_model_detection_schedule("model-" + std::to_string(i),
                                         {.target_base_url = "https://api.example.com/v1",
                                          .target_base_url_hash = "url-hash",
                                          .requested_model = "deepseek-v4-flash",
                                          .api_key_ciphertext = "ct",
                                          .api_key_nonce = "nonce",
                                          .api_key_hash = "key-hash",
                                          .interval_minutes = 60});
    }
    return s;
  }();
  return *store;
}

// Every thread walks all schedules from its own starting point and tries
// to claim each; exactly one claim per schedule may succeed.
void claim_due_schedules(benchmark::State& state, int threads) {
  auto& store = schedule_store();
  std::vector<std::string> codes;
  for (int i = 0; i < kSchedules; ++i) codes.push_back("model-" + std::to_string(i));
  for (auto _ : state) {
    // Makes every schedule due and free again, outside the measured time. Without this the claims
    // of one iteration would still hold in the next, and the count below would fall short.
    state.PauseTiming();
    store.transaction(TxBegin::lazy, [](Connection& db) {
      db.execute("UPDATE model_detection_schedules SET next_run_at = 0, lease_until = NULL");
    });
    state.ResumeTiming();
    std::atomic<int> claimed{0};
    std::vector<std::thread> workers;
    // Starting and joining the threads is part of the measured time, also for the single claimer,
    // so both variants pay for it.
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kSchedules; ++i) {
          // Starting points are spread evenly. With 8 threads, t = 1 starts at 12 and t = 7 at 87,
          // and the latter wraps to 0 at i = 13. Each thread still tries all 100, so 800 attempts
          // compete for 100 claims.
          const auto& code = codes[(i + t * kSchedules / threads) % kSchedules];
          if (store.claim_model_detection_schedule(code)) ++claimed;
        }
      });
    }
    for (auto& w : workers) w.join();
    // Read after all threads are joined, so the count is final. More than 100 means a schedule was
    // claimed twice, fewer means one was never claimed.
    if (claimed.load() != kSchedules) state.SkipWithError("a schedule was claimed twice or never");
  }
  // Counts successful claims, not attempts, so the rates for one and eight threads can be
  // compared. kIsRate divides the total by the elapsed time.
  state.counters["claims_per_s"] =
      benchmark::Counter(static_cast<double>(kSchedules) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
void BM_ClaimsByOneThread(benchmark::State& state) { claim_due_schedules(state, 1); }
BENCHMARK(BM_ClaimsByOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClaimsByEightThreads(benchmark::State& state) { claim_due_schedules(state, 8); }
BENCHMARK(BM_ClaimsByEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& r) {
        // Only the archive ratio decides the result. The claim ratio is printed for information
        // and its return value is dropped.
        const bool ok = r.print_ratio("BM_ArchiveTeamReport", "BM_BareExclusiveWriteAndSync",
                                      "1 MiB team report, archive / bare write and sync", 1.3);
        r.print_ratio("BM_ClaimsByEightThreads", "BM_ClaimsByOneThread",
                      "100 due schedules, 8 racing claimers / 1 claimer (time to claim all)");
        return ok;
      });
}
