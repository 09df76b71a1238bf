#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/json_text.hpp"

namespace tessaron::protocol {
namespace {

// About 1 MiB of audit-like documents: nested objects, texts with non-ASCII
// and characters to escape, integers and doubles.
nlohmann::json large_document() {
  nlohmann::json events = nlohmann::json::array();
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    nlohmann::json event = {
        {"request_id", "req_" + std::to_string(1000000 + i)},
        {"tenant_id", "acct_demo"},
        {"model", "secure-deepseek-v4-flash"},
        {"status", i % 7 == 0 ? "upstream_error" : "ok"},
        {"usage", {{"prompt_tokens", 120 + i}, {"completion_tokens", 80 + i}, {"ratio", 0.25 * i}}},
        {"note", "请求已完成 \"quoted\"\tline\n"},
        {"hashes",
         {"ce36863f51b6baf9d16397ffb3e9af506b284a816f72d487e55943c1fd974d6d",
          "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"}},
        {"flags", {{"stream", i % 2 == 0}, {"byok", nullptr}}},
    };
    size += canonical_json_text(event).size();
    events.push_back(std::move(event));
  }
  return {{"events", std::move(events)}, {"format", "tessaron-audit-v1"}};
}

void BM_CanonicalJson1MiB(benchmark::State& state) {
  const nlohmann::json document = large_document();
  const std::size_t bytes = canonical_json_text(document).size();
  for (auto _ : state) benchmark::DoNotOptimize(canonical_json_text(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalJson1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron::protocol
