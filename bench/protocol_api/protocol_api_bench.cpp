// A 1 MiB body of 10,000 list items, read as text and checked against its
// record declaration, and a built record checked against its own.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/api/channel_records.hpp"

namespace {

using namespace tessaron::protocol;

constexpr std::size_t kItems = 10000;
constexpr std::size_t kBodyBytes = 1 << 20;

// Binding items padded so the body comes to 1 MiB.
std::string large_body() {
  const std::string head = R"({"total":10000,"items":[)";
  const std::size_t per_item = (kBodyBytes - head.size() - 2 + kItems - 1) / kItems;
  std::string body = head;
  for (std::size_t i = 0; i < kItems; ++i) {
    std::string item = R"({"channel_id":"chn_)" + std::to_string(i) + R"(","account_id":"acct_)";
    const std::string tail = R"(","created_at":1700000000})";
    const std::size_t used = item.size() + tail.size() + (i + 1 < kItems ? 1 : 0);
    item.append(per_item > used ? per_item - used : 1, 'a');
    item += tail;
    if (i + 1 < kItems) item += ",";
    body += item;
  }
  body += "]}";
  return body;
}

void BM_ParseLargeBody(benchmark::State& state) {
  const std::string body = large_body();
  for (auto _ : state) {
    auto parsed = parse_record_text<AdminChannelBindingListResponse>(body, {"body"});
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = benchmark::Counter(
      static_cast<double>(body.size()), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_ParseLargeBody)->Unit(benchmark::kMillisecond);

void BM_ValidateLargeRecord(benchmark::State& state) {
  const auto record = parse_record_text<AdminChannelBindingListResponse>(large_body());
  for (auto _ : state) validate_record(record);
}
BENCHMARK(BM_ValidateLargeRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
