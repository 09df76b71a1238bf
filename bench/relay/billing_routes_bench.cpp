// The money routes against the work beneath them, in the same run:
//   - a cashier payment callback end to end (loopback HTTP, signature and
//     window, record check, the store's payment event and the operator
//     audit event) against the bare apply_verified_payment_event call, each
//     on an order of its own;
//   - building and signing a statement of 5,000 calls and 5,000 ledger
//     entries against the canonical text of the finished document alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "relay/http/billing_statement.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_cashier.hpp"
#include "test_support/loopback_call.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAppName = "tessaron_bench";
constexpr std::string_view kAccount = "acct-bench";
constexpr std::int64_t kOrderMicros = 10'000'000;
constexpr int kIterations = 400;

// One relay with the cashier configured, serving on loopback.
RelayApp cashier_app(std::shared_ptr<testing::ManualClock> clock) {
  settings::Settings settings;
  settings.database_path = (bench::scratch().path() / "relay.sqlite3").string();
  settings.bootstrap_vendor_token = "bench-token";
  settings.cashier_api_base_url = "https://cashier.test/api";
  settings.cashier_app_name = std::string(kAppName);
  settings.cashier_app_secret = std::string(kSecret);
  settings.cashier_callback_url = "https://relay.test/v1/payments/cashier/callback";
  settings.cashier_return_url = "https://portal.test/billing";
  AppOptions options;
  options.runtime.clock = std::move(clock);
  options.runtime.environment = std::make_shared<platform::MapEnvironment>();
  options.log_sinks = {std::make_shared<platform::MemoryLogSink>(),
                       std::make_shared<platform::MemoryLogSink>()};
  return create_app(settings, std::move(options));
}

struct Served {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  RelayApp app = cashier_app(clock);
  platform::HttpServer server{*app.router, platform::ServerOptions{}};
  int orders = 0;

  Served() {
    server.start();
    store().bootstrap_tenant(kAccount, "token-bench", "deepseek-v4-flash");
  }
  store::RelayStore& store() const { return *app.slot->runtime()->store; }

  std::vector<std::string> new_orders(std::int64_t count) {
    std::vector<std::string> ids;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string key = std::string(kAccount) + ":bench-order-" + std::to_string(++orders);
      ids.push_back(
          store()
              .create_billing_order(kAccount, kOrderMicros, "CNY", key, "pellacor_cashier")
              .order_id);
    }
    return ids;
  }
};

Served& served() {
  static Served instance;
  return instance;
}

void BM_BareStorePaymentEvent(benchmark::State& state) {
  auto& s = served();
  const auto ids = s.new_orders(state.max_iterations);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& id = ids[next++];
    benchmark::DoNotOptimize(s.store().apply_verified_payment_event(
        "pellacor_cashier", "PAYMENT_SUCCESS:PC-" + id, "payment_succeeded", id, kOrderMicros,
        "CNY", "trade-" + id, s.clock->unix_seconds()));
  }
}
BENCHMARK(BM_BareStorePaymentEvent)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SignedCallbackEndToEnd(benchmark::State& state) {
  auto& s = served();
  const auto ids = s.new_orders(state.max_iterations);
  const std::string stamp = std::to_string(s.clock->unix_seconds());
  std::vector<std::pair<std::string, std::vector<platform::Header>>> calls;
  for (const auto& id : ids) {
    const std::string body = protocol::compact_json_text(
        nlohmann::ordered_json{{"appName", kAppName},
                               {"eventType", "PAYMENT_SUCCESS"},
                               {"orderNo", "PC-" + id},
                               {"merchantOrderNo", id},
                               {"channel", "ALIPAY"},
                               {"orderStatus", "PAID"},
                               {"amountCent", kOrderMicros / 10'000},
                               {"currency", "CNY"},
                               {"externalTradeNo", "trade-" + id},
                               {"paidAt", "2026-01-01T08:00:00+08:00"}});
    calls.emplace_back(
        body, testing::FakeCashier::signed_callback(body, kAppName, kSecret, stamp, "nonce-" + id));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto& [body, headers] = calls[next++];
    const auto answer = testing::loopback_call(s.server.port(), "POST",
                                               "/v1/payments/cashier/callback", headers, body);
    if (answer.status != 200) state.SkipWithError("callback refused");
  }
}
BENCHMARK(BM_SignedCallbackEndToEnd)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

store::BillingStatement large_statement() {
  store::BillingStatement data;
  data.currency = "CNY";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    data.calls.push_back({.requested_at = 1'767'225'600 + i,
                          .request_id = "req-" + n,
                          .model = "deepseek-v4-flash",
                          .client_tool = "codex",
                          .status = "succeeded",
                          .input_tokens = 120,
                          .output_tokens = 80,
                          .total_tokens = 200,
                          .billing_status = "billed",
                          .cost_micros = 280,
                          .currency = "CNY",
                          .price_version_id = "price_dev_deepseek_v1"});
    data.ledger_entries.push_back({.entry_id = "led-" + n,
                                   .entry_type = "usage_debit",
                                   .delta_available_micros = -280,
                                   .balance_after_micros = 10'000'000 - 280 * (i + 1),
                                   .currency = "CNY",
                                   .request_id = "req-" + n,
                                   .price_version_id = "price_dev_deepseek_v1",
                                   .input_tokens = 120,
                                   .output_tokens = 80,
                                   .created_at = 1'767'225'600 + i});
  }
  data.request_count = data.calls_included = 5000;
  data.ledger_entry_count = data.ledger_entries_included = 5000;
  return data;
}

struct StatementInputs {
  store::BillingStatement data = large_statement();
  protocol::Ed25519PrivateKey key =
      protocol::load_ed25519_private_key(protocol::generate_ed25519_private_key_b64url());
  std::string public_key = protocol::ed25519_public_key_b64url(key);
  BillingMonthWindow window{"2026-01", 1'767'225'600, 1'769'904'000};
  ReportSigner signer() const { return {key, "report-ed25519-v1-bench", public_key, true}; }
};

const StatementInputs& statement_inputs() {
  static const StatementInputs inputs;
  return inputs;
}

void BM_StatementBuildAndSign(benchmark::State& state) {
  const auto& in = statement_inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        build_user_billing_statement(in.data, kAccount, in.window, 1'767'300'000, in.signer()));
  }
}
BENCHMARK(BM_StatementBuildAndSign)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatementCanonicalTextOnly(benchmark::State& state) {
  const auto& in = statement_inputs();
  const auto document =
      build_user_billing_statement(in.data, kAccount, in.window, 1'767'300'000, in.signer());
  for (auto _ : state) benchmark::DoNotOptimize(protocol::canonical_json_text(document));
}
BENCHMARK(BM_StatementCanonicalTextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        const bool callback =
            reporter.print_ratio("BM_SignedCallbackEndToEnd", "BM_BareStorePaymentEvent",
                                 "signed callback end to end / bare store payment event", 1.5);
        reporter.print_ratio("BM_StatementBuildAndSign", "BM_StatementCanonicalTextOnly",
                             "statement build and sign / canonical text of the result");
        return callback;
      });
}
