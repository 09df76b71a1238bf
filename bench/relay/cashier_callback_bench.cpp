// Verifying a payment callback on a 4 KB body (headers read, timestamp and
// window, HMAC-SHA256 over the signed message, constant-time compare, JSON
// parse and field rules) against a bare HMAC-SHA256 of the same bytes.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "platform/http.hpp"
#include "protocol/bytes.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "relay/services/billing/cashier.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAppName = "tessaron_bench";
constexpr std::string_view kTimestamp = "1767225600";
constexpr std::string_view kNonce = "bench-nonce";

std::string callback_body() {
  nlohmann::ordered_json body = {
      {"appName", kAppName},
      {"eventType", "PAYMENT_SUCCESS"},
      {"orderNo", "PC000001"},
      {"merchantOrderNo", "ord_0123456789abcdef01234567"},
      {"channel", "ALIPAY"},
      {"orderStatus", "PAID"},
      {"amountCent", 1000},
      {"currency", "CNY"},
      {"externalTradeNo", "2026010122001"},
      {"paidAt", "2026-01-01T08:00:00+08:00"},
      {"attach", ""},
  };
  const std::size_t base = protocol::compact_json_text(body).size();
  body["attach"] = std::string(4096 - base, 'a');
  return protocol::compact_json_text(body);
}

const std::string& body() {
  static const std::string text = callback_body();
  return text;
}

void BM_BareHmac(benchmark::State& state) {
  const std::string message = std::string(kAppName) + "\n" + std::string(kTimestamp) + "\n" +
                              std::string(kNonce) + "\n" + body();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protocol::hmac_sha256(protocol::as_byte_view(kSecret), protocol::as_byte_view(message)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_BareHmac);

void BM_VerifyCallback(benchmark::State& state) {
  testing::ManualClock clock(1'767'225'600);
  const CashierAdapter adapter({.api_base_url = "https://cashier.test/api",
                                .app_name = std::string(kAppName),
                                .app_secret = std::string(kSecret),
                                .callback_url = "https://relay.test/callback",
                                .return_url = "https://portal.test/billing",
                                .expire_minutes = 15},
                               clock, [] { return "n"; });
  platform::Headers headers;
  headers.add("X-Pay-App-Name", std::string(kAppName));
  headers.add("X-Pay-Timestamp", std::string(kTimestamp));
  headers.add("X-Pay-Nonce", std::string(kNonce));
  headers.add("X-Pay-Signature", cashier_signature(kSecret, kAppName, kTimestamp, kNonce, body()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter.verify_callback(body(), headers));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_VerifyCallback);

}  // namespace
}  // namespace tessaron::relay::services

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& r) {
        return r.print_ratio("BM_VerifyCallback", "BM_BareHmac",
                             "4 KB callback, verify_callback / bare HMAC-SHA256", 3.0);
      });
}
