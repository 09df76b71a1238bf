// The operator's order views, subscription reconciliation and the monthly
// statement, each against the bare database work beneath it in the same
// run:
//   - every order reconciled (admin_billing_orders with no limit, and the
//     reconciliation summary) over 10^4 orders and 5 x 10^4 ledger entries,
//     against one plain SELECT of the same order rows;
//   - reconcile_subscription, which runs before every plan-dependent portal
//     answer, against an empty BEGIN IMMEDIATE / COMMIT through the runner;
//   - billing_statement over 10^5 audit rows (a tenth of them the
//     account's) at line limits 100 and 10,000, with the heap and SQLite
//     peaks of each, against one plain read of the account's documents of
//     the period.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "protocol/json_text.hpp"
#include "relay/store/billing_internal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {
namespace {

using bench::options_at;
using bench::scratch;

constexpr std::int64_t ORDERS = 10'000;
constexpr std::int64_t LEDGER_ENTRIES = 50'000;
constexpr std::int64_t TENANTS = 1'000;
constexpr std::int64_t AUDIT_ROWS = 100'000;
constexpr std::int64_t START = 1'767'225'600;  // 2026-01-01
constexpr std::int64_t MONTH = 31 * 86'400;

std::string tenant(std::int64_t i) { return "acct_" + std::to_string(i % TENANTS); }

// Orders of every status across two providers, each with the events and
// ledger entries the operations write for it; the remaining entries are
// usage debits, as most of a real ledger is.
RelayStore& orders_store() {
  static RelayStore* store = [] {
    auto* s = new RelayStore(options_at(scratch().path() / "orders.sqlite3"));
    auto db = Connection::open(scratch().path() / "orders.sqlite3");
    run_transaction(*db, TxBegin::immediate, [](Connection& c) {
      for (std::int64_t t = 0; t < TENANTS; ++t) {
        c.execute(
            "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
            "VALUES (?1, 'h', 'deepseek-v4-flash', 1)",
            {tenant(t)});
      }
      c.execute(
          "INSERT INTO billing_price_versions (price_version_id, model_alias, currency, "
          "input_price_micros_per_million, output_price_micros_per_million, source, "
          "effective_at, created_at) VALUES ('price_1', 'm', 'CNY', 1, 1, 'bench', 0, 0)");
      std::int64_t entries = 0;
      std::vector<std::int64_t> balance(TENANTS, 0);
      auto entry = [&](std::int64_t t, const char* type, std::int64_t delta,
                       const std::string& metadata) {
        balance[t] += delta;
        const std::string id = "led_" + std::to_string(entries++);
        c.execute(
            "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
            "delta_available_micros, balance_after_micros, frozen_after_micros, currency, "
            "request_id, price_version_id, description, metadata_json, created_at) VALUES "
            "(?1, ?2, ?1, ?3, ?4, ?5, 0, 'CNY', ?6, ?7, 'bench', ?8, ?9)",
            {id, tenant(t), type, delta, balance[t],
             std::string_view(type) == "usage_debit" ? Value(id) : Value(),
             std::string_view(type) == "usage_debit" ? Value("price_1") : Value(), metadata,
             START + entries});
      };
      const char* statuses[] = {"pending", "paid", "paid", "refunded", "refund_pending"};
      for (std::int64_t i = 0; i < ORDERS; ++i) {
        const std::int64_t t = i % TENANTS;
        const std::string id = "ord_" + std::to_string(1'000'000 + i);
        const std::string provider = i % 2 ? "pellacor_cashier" : "development_demo";
        const bool subscription = i % 10 == 0;
        const std::string status = statuses[i % 5];
        c.execute(
            "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
            "amount_micros, currency, status, provider, created_at, updated_at, plan_code, "
            "billing_period, seat_count, subscription_expires_at) VALUES "
            "(?1, ?2, ?1, ?3, 10000000, 'CNY', ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10)",
            {id, tenant(t), subscription ? "subscription" : "credit_topup", status, provider,
             START + i, subscription ? Value("user_pro") : Value(),
             subscription ? Value("monthly") : Value(), subscription ? Value(1) : Value(),
             subscription ? Value(START + MONTH) : Value()});
        std::optional<std::string> from;
        for (const std::string& to : {std::string("pending"), status}) {
          if (from == to) break;
          c.execute(
              "INSERT INTO billing_order_events (event_id, order_id, tenant_id, from_status, "
              "to_status, provider, metadata_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
              "'{}', ?7)",
              {"ore_" + id + to, id, tenant(t), from, to, provider, START + i});
          from = to;
        }
        if (status == "pending") continue;
        if (provider == "pellacor_cashier") {
          c.execute(
              "INSERT INTO payment_adapter_events (provider, provider_event_id_hash, event_type, "
              "order_id, amount_micros, currency, provider_reference_hash, payload_hash, "
              "resulting_order_status, occurred_at, created_at) VALUES (?1, ?2, "
              "'payment_succeeded', ?3, 10000000, 'CNY', ?4, 'p', 'paid', ?5, ?5)",
              {provider, hash_secret("evt" + id), id, hash_secret("ref" + id), START + i});
        }
        if (subscription) continue;
        const std::string metadata =
            R"({"order_id":")" + id + R"(","provider":")" + provider + R"("})";
        entry(t, "topup", 10'000'000, metadata);
        if (status == "refunded") entry(t, "refund", -10'000'000, metadata);
        if (status == "refund_pending") entry(t, "refund_hold", -10'000'000, metadata);
      }
      while (entries < LEDGER_ENTRIES) entry(entries % TENANTS, "usage_debit", -1, "{}");
    });
    return s;
  }();
  return *store;
}

void BM_PlainOrderSelect(benchmark::State& state) {
  auto& store = orders_store();
  for (auto _ : state) {
    auto lease = store.connect();
    auto rows = lease->query("SELECT " + std::string(billing_detail::ORDER_COLUMNS) +
                             " FROM billing_orders ORDER BY created_at DESC, order_id DESC");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PlainOrderSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdminBillingOrdersAll(benchmark::State& state) {
  auto& store = orders_store();
  for (auto _ : state) {
    auto items = store.admin_billing_orders(std::nullopt);
    if (items.size() != ORDERS) state.SkipWithError("orders missing");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_AdminBillingOrdersAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconciliationSummary(benchmark::State& state) {
  auto& store = orders_store();
  for (auto _ : state) {
    auto summary = store.billing_reconciliation_summary();
    if (summary.total_orders != ORDERS) state.SkipWithError("orders missing");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_ReconciliationSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrdersAndSummary(benchmark::State& state) {
  auto& store = orders_store();
  for (auto _ : state) {
    auto items = store.admin_billing_orders(std::nullopt);
    auto summary = store.billing_reconciliation_summary();
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_OrdersAndSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

// An account on a paid plan with a valid subscription, an expired one and
// three devices: what reconciliation meets on an ordinary portal answer.
RelayStore& subscription_store() {
  static RelayStore* store = [] {
    auto* s = new RelayStore(options_at(scratch().path() / "subscription.sqlite3"));
    s->bootstrap_tenant("acct", "acct-token", "deepseek-v4-flash");
    for (int i = 0; i < 3; ++i) {
      s->issue_tenant_device_token("acct", "device-" + std::to_string(i), "t" + std::to_string(i),
                                   5);
    }
    for (int i = 0; i < 2; ++i) {
      const auto order =
          s->create_subscription_order("acct", "user_pro", "monthly", 1, 59'000'000, "CNY",
                                       "acct:sub-" + std::to_string(i), "development_demo");
      s->activate_development_subscription_order("acct", order.order_id);
    }
    return s;
  }();
  return *store;
}

void BM_BareImmediateTransaction(benchmark::State& state) {
  auto& store = subscription_store();
  for (auto _ : state) store.transaction(TxBegin::immediate, [](Connection&) {});
}
BENCHMARK(BM_BareImmediateTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReconcileSubscription(benchmark::State& state) {
  auto& store = subscription_store();
  for (auto _ : state) {
    auto valid = store.reconcile_subscription("acct");
    if (!valid) state.SkipWithError("no valid subscription");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ReconcileSubscription)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 10^5 audit documents of the usual shape over one month, every tenth the
// account's; half of the account's calls carry a usage debit.
RelayStore& statement_store() {
  static RelayStore* store = [] {
    auto* s = new RelayStore(options_at(scratch().path() / "statement.sqlite3"));
    auto db = Connection::open(scratch().path() / "statement.sqlite3");
    run_transaction(*db, TxBegin::immediate, [](Connection& c) {
      for (const char* t : {"acct", "others"}) {
        c.execute(
            "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
            "VALUES (?1, 'h', 'deepseek-v4-flash', 1)",
            {t});
      }
      c.execute(
          "INSERT INTO billing_price_versions (price_version_id, model_alias, currency, "
          "input_price_micros_per_million, output_price_micros_per_million, source, "
          "effective_at, created_at) VALUES ('price_1', 'm', 'CNY', 1, 1, 'bench', 0, 0)");
      std::int64_t balance = 1'000'000'000;
      for (std::int64_t i = 0; i < AUDIT_ROWS; ++i) {
        const bool own = i % 10 == 0;
        const std::string request_id = "req_" + std::to_string(i);
        const std::int64_t at = START + i * (MONTH / AUDIT_ROWS);
        const nlohmann::json event = {{"audit_outcome", "succeeded"},
                                      {"client_tool", "codex"},
                                      {"encrypted_response_hash", std::string(64, 'e')},
                                      {"latency_ms", 900 + i % 300},
                                      {"model_alias", "secure-deepseek-v4-flash"},
                                      {"request_ciphertext_hash", std::string(64, 'c')},
                                      {"request_id", request_id},
                                      {"request_started_at", at},
                                      {"response_format", "sse"},
                                      {"streaming_mode", "native_upstream_stream"},
                                      {"token_usage", 1410},
                                      {"token_usage_completion", 210},
                                      {"token_usage_prompt", 1200},
                                      {"token_usage_total", 1410},
                                      {"upstream_credential_mode", "gateway_token_broker"},
                                      {"upstream_receipt_status", "verified"}};
        const std::string text = protocol::canonical_json_text(event);
        c.execute(
            "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
            "model_alias, created_at) VALUES (?1, ?2, ?3, ?4, 'secure-deepseek-v4-flash', ?5)",
            {request_id, own ? "acct" : "others", hash_secret(text), text, at});
        if (own && i % 20 == 0) {
          balance -= 1410;
          c.execute(
              "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
              "delta_available_micros, balance_after_micros, frozen_after_micros, currency, "
              "request_id, price_version_id, input_tokens, output_tokens, description, "
              "created_at) VALUES (?1, 'acct', ?1, 'usage_debit', -1410, ?2, 0, 'CNY', ?3, "
              "'price_1', 1200, 210, 'bench', ?4)",
              {"led_" + request_id, balance, request_id, at});
        }
      }
    });
    return s;
  }();
  return *store;
}

void BM_PlainPeriodDocuments(benchmark::State& state) {
  auto& store = statement_store();
  for (auto _ : state) {
    auto lease = store.connect();
    std::int64_t bytes = 0;
    const Value params[] = {"acct", START, START + MONTH};
    lease->for_each(
        "SELECT request_id, event_json, created_at FROM audit_events "
        "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at < ?3 ORDER BY created_at",
        params, [&](const Row& row) { bytes += row.text("event_json").size(); });
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainPeriodDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_statements(benchmark::State& state, std::int64_t line_limit) {
  auto& store = statement_store();
  for (auto _ : state) {
    auto statement = store.billing_statement("acct", START, START + MONTH, line_limit);
    if (statement.request_count != AUDIT_ROWS / 10) state.SkipWithError("calls missing");
    benchmark::DoNotOptimize(statement);
  }
}
// Two functions rather than arguments: the ratios are keyed by name.
void BM_StatementLimit100(benchmark::State& state) { run_statements(state, 100); }
void BM_StatementLimit10000(benchmark::State& state) { run_statements(state, 10'000); }
BENCHMARK(BM_StatementLimit100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatementLimit10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident peak would not show the statement: memory the warm-up
// freed stays resident and is reused. The heap's own peak does, counted by
// this program's operator new below, and SQLite keeps its own.
// Counting is on only while a statement is measured, so the timed runs
// pay nothing for it.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap_live{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_allocation(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto live = g_heap_live += static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_heap_peak.load();
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
  }
}

// The heap and SQLite peaks one statement adds over what is live before it.
void report_statement_peak(std::int64_t line_limit) {
  auto& store = statement_store();
  store.billing_statement("acct", START, START + MONTH, line_limit);  // warm the pool and cache
  g_heap_live = 0;
  g_heap_peak = 0;
  const std::int64_t before = 0;
  const std::int64_t sqlite_before = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  g_counting = true;
  const auto statement = store.billing_statement("acct", START, START + MONTH, line_limit);
  g_counting = false;
  std::printf(
      "billing_statement line limit %lld: %zu calls listed, heap peak +%lld KiB, SQLite peak "
      "+%lld KiB\n",
      static_cast<long long>(line_limit), statement.calls.size(),
      static_cast<long long>((g_heap_peak.load() - before) / 1024),
      static_cast<long long>((sqlite3_memory_highwater(0) - sqlite_before) / 1024));
}

}  // namespace
}  // namespace tessaron::relay::store

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  tessaron::relay::store::note_allocation(p);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (tessaron::relay::store::g_counting.load(std::memory_order_relaxed)) {
    tessaron::relay::store::g_heap_live -= static_cast<std::int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

int main(int argc, char** argv) {
  using tessaron::relay::store::report_statement_peak;
  auto args = tessaron::bench::with_default_flags(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"));
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  tessaron::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool ok = true;
  ok &= reporter.print_ratio("BM_AdminBillingOrdersAll", "BM_PlainOrderSelect",
                             "all orders reconciled / plain order SELECT", 3.0);
  ok &= reporter.print_ratio("BM_ReconciliationSummary", "BM_PlainOrderSelect",
                             "reconciliation summary / plain order SELECT", 3.0);
  reporter.print_ratio("BM_OrdersAndSummary", "BM_PlainOrderSelect",
                       "all orders reconciled plus the summary / plain order SELECT");
  ok &= reporter.print_ratio("BM_ReconcileSubscription", "BM_BareImmediateTransaction",
                             "reconcile_subscription / bare BEGIN IMMEDIATE and COMMIT", 3.0);
  reporter.print_ratio("BM_StatementLimit100", "BM_PlainPeriodDocuments",
                       "statement, line limit 100 / plain read of the period's documents");
  reporter.print_ratio("BM_StatementLimit10000", "BM_PlainPeriodDocuments",
                       "statement, line limit 10000 / plain read of the period's documents");
  report_statement_peak(100);
  report_statement_peak(10'000);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
