// One full public catalogue build and write, against writing the same
// document from the catalogue built beforehand, in the same run; the status
// summary's and the catalogue's builds per second beside it. Evidence: a fresh pass and history for
// the flash entry, the form the routes hand over.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "store_bench_support.hpp"

namespace tessaron::bench {
namespace {

using relay::services::ModelEvidence;

ModelEvidence flash_evidence() {
  relay::services::ModelDetectionResult r;
  r.status = "passed";
  r.checked_at = "2026-12-16T09:30:00+00:00";
  r.requested_model = "deepseek-v4-flash";
  r.listed_model = r.returned_model = r.requested_model;
  r.dimensions = {{"connectivity", "passed", "models_endpoint_reachable", "s"},
                  {"model_identity", "passed", "model_listed", "s"},
                  {"true_streaming", "passed", "native_sse_observed", "s"},
                  {"usage_reporting", "passed", "usage_complete", "s"}};
  r.stream = {412, 980, 6, 5, true};
  r.usage = {12, 1, true};
  relay::services::ModelDetectionHistorySummary h;
  h.sample_count = h.passed_count = 5;
  h.observed_pass_ratio = 1.0;
  h.low_sample = false;
  h.latest_streak_status = "passed";
  h.latest_streak_count = 5;
  relay::services::ModelDetectionFreshness f;
  f.status = "fresh";
  f.reason = "within_window";
  f.age_seconds = 60;
  ModelEvidence e;
  e.results.emplace();
  e.results->emplace("deepseek-v4-flash",
                     protocol::JsonObject(relay::services::model_detection_result_json(r)));
  e.histories.emplace();
  e.histories->emplace("deepseek-v4-flash", h);
  e.freshness.emplace();
  e.freshness->emplace("deepseek-v4-flash", f);
  return e;
}

void BM_CatalogBuildAndWrite(benchmark::State& state) {
  const ModelEvidence evidence = flash_evidence();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protocol::record_json_text(relay::services::public_model_catalog("en-US", evidence)));
  }
}
BENCHMARK(BM_CatalogBuildAndWrite);

// The same answer written from the catalogue built beforehand, through the
// same record writer the routes use.
void BM_CatalogWritePrebuilt(benchmark::State& state) {
  const auto catalog = relay::services::public_model_catalog("en-US", flash_evidence());
  for (auto _ : state) benchmark::DoNotOptimize(protocol::record_json_text(catalog));
}
BENCHMARK(BM_CatalogWritePrebuilt);

// The writer alone over a JSON value built beforehand, for scale.
void BM_CatalogJsonValueWrite(benchmark::State& state) {
  const nlohmann::ordered_json value =
      protocol::to_json(relay::services::public_model_catalog("en-US", flash_evidence()));
  for (auto _ : state) benchmark::DoNotOptimize(protocol::compact_json_text(value));
}
BENCHMARK(BM_CatalogJsonValueWrite);

void BM_StatusBuild(benchmark::State& state) {
  const ModelEvidence evidence = flash_evidence();
  for (auto _ : state) {
    benchmark::DoNotOptimize(relay::services::public_model_status("en-US", evidence, 0));
  }
  state.SetItemsProcessed(state.iterations());  // builds per second
}
BENCHMARK(BM_StatusBuild);

void BM_CatalogBuild(benchmark::State& state) {
  const ModelEvidence evidence = flash_evidence();
  for (auto _ : state) {
    benchmark::DoNotOptimize(relay::services::public_model_catalog("zh-CN", evidence));
  }
  state.SetItemsProcessed(state.iterations());  // builds per second
}
BENCHMARK(BM_CatalogBuild);

}  // namespace
}  // namespace tessaron::bench

int main(int argc, char** argv) {
  using namespace tessaron::bench;
  return run_benchmarks(
      argc, argv, repeated_runs("--benchmark_repetitions=5"), [](const RatioReporter& r) {
        const bool ok = r.print_ratio("BM_CatalogBuildAndWrite", "BM_CatalogWritePrebuilt",
                                      "catalogue build and write / write only", 3.0);
        r.print_ratio("BM_CatalogWritePrebuilt", "BM_CatalogJsonValueWrite",
                      "record write / JSON value write");
        r.print_ratio("BM_StatusBuild", "BM_CatalogWritePrebuilt",
                      "status build / catalogue write only");
        r.print_ratio("BM_CatalogBuild", "BM_CatalogWritePrebuilt",
                      "catalogue build / catalogue write only");
        return ok;
      });
}
