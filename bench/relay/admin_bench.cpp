// Operator routes against what lies beneath them, each a ratio of the same
// run:
// - GET /v1/admin/accounts?limit=500 over 10^4 accounts, served, against the
//   bare list_accounts service call (at most 1.5);
// - GET /v1/admin/audit/events?limit=100 over 10^6 chat audit rows against
//   the same over 10^3 (at most 1.2);
// - the activation funnel built from 10^5 users' rows against reading those
//   rows from the store (at most 0.5).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/relay/served_relay.hpp"
#include "relay/services/admin/activation.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::bench {
namespace {

const std::vector<platform::Header>& admin_headers() {
  static const std::vector<platform::Header> headers{
      {"Authorization", "Bearer " + std::string(kBenchAdminToken)}};
  return headers;
}

constexpr int kAccounts = 10'000;

ServedRelay& with_accounts() {
  static std::unique_ptr<ServedRelay> relay = [] {
    auto r = std::make_unique<ServedRelay>("admin-accounts");
    seed_accounts(r->store(), kAccounts);
    return r;
  }();
  return *relay;
}

void BM_AdminAccountsRoute(benchmark::State& state) {
  auto& relay = with_accounts();
  KeptAliveClient client(relay.port());
  for (auto _ : state) {
    const auto answer = client.request("GET", "/v1/admin/accounts?limit=500", admin_headers());
    if (answer.status != 200) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AdminAccountsRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListAccountsService(benchmark::State& state) {
  auto& relay = with_accounts();
  for (auto _ : state) {
    auto page = relay.runtime().admin->list_accounts(500, 0, std::nullopt);
    if (page.items.size() != 500) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListAccountsService)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `rows` chat audit rows: one recorded as the chat road records it, the
// rest copies of its document under their own ids, hashes and times.
std::unique_ptr<ServedRelay> with_audit_rows(std::int64_t rows) {
  auto r = std::make_unique<ServedRelay>("admin-audit-" + std::to_string(rows));
  auto& store = r->store();
  store.bootstrap_tenant("acct_bench", "token", "deepseek-v4-flash");
  store.insert_audit_event("req-seed", "acct_bench", chat_audit_document("req-seed"));
  store.transaction(relay::store::TxBegin::immediate, [&](relay::store::Connection& db) {
    db.execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
        "model_alias, created_at) "
        "SELECT 'req-' || x, s.tenant_id, 'hash-' || x, s.event_json, s.model_alias, "
        "s.created_at - x FROM n, (SELECT * FROM audit_events WHERE request_id = 'req-seed') s",
        {rows - 1});
  });
  return r;
}

void run_audit_page(benchmark::State& state, std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<ServedRelay>> relays;
  auto& relay = relays[rows];
  if (!relay) relay = with_audit_rows(rows);
  KeptAliveClient client(relay->port());
  for (auto _ : state) {
    const auto answer = client.request("GET", "/v1/admin/audit/events?limit=100", admin_headers());
    if (answer.status != 200) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
}
void BM_AuditEventsOf1e3(benchmark::State& state) { run_audit_page(state, 1'000); }
BENCHMARK(BM_AuditEventsOf1e3)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_AuditEventsOf1e6(benchmark::State& state) { run_audit_page(state, 1'000'000); }
BENCHMARK(BM_AuditEventsOf1e6)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kPortalUsers = 100'000;

// Portal users linked to accounts, half of them with a device token, as the
// store's activation read finds them.
ServedRelay& with_portal_users() {
  static std::unique_ptr<ServedRelay> relay = [] {
    auto r = std::make_unique<ServedRelay>("admin-funnel");
    seed_accounts(r->store(), kPortalUsers);
    r->store().transaction(relay::store::TxBegin::immediate, [&](relay::store::Connection& db) {
      db.execute(
          "INSERT INTO portal_accounts (role, email, password_salt, password_hash, "
          "linked_account_id, status, created_at, updated_at, last_login_at) "
          "SELECT 'user', tenant_id || '@example.com', 'salt', 'digest', tenant_id, 'active', "
          "created_at, created_at, created_at + 60 FROM tenants WHERE tenant_id LIKE 'acct_%'");
      db.execute(
          "INSERT INTO tenant_access_tokens (tenant_id, token_hash, device_id_hash, created_at, "
          "updated_at) "
          "SELECT tenant_id, 'token-' || tenant_id, 'device', created_at + 120, created_at + 120 "
          "FROM tenants "
          "WHERE tenant_id LIKE 'acct_%' AND rowid % 2 = 0");
    });
    return r;
  }();
  return *relay;
}

void BM_ActivationRowsRead(benchmark::State& state) {
  auto& store = with_portal_users().store();
  for (auto _ : state) {
    auto rows = store.admin_user_activation_rows();
    if (rows.size() != kPortalUsers) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ActivationRowsRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ActivationFunnelBuild(benchmark::State& state) {
  const auto rows = with_portal_users().store().admin_user_activation_rows();
  for (auto _ : state) {
    auto funnel = relay::services::build_admin_activation_funnel(rows);
    if (funnel.total_users != kPortalUsers) state.SkipWithError("users missing");
    benchmark::DoNotOptimize(funnel);
  }
}
BENCHMARK(BM_ActivationFunnelBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::bench

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        bool ok =
            reporter.print_ratio("BM_AdminAccountsRoute", "BM_ListAccountsService",
                                 "GET /v1/admin/accounts?limit=500 / list_accounts, 10^4", 1.5);
        ok = reporter.print_ratio("BM_AuditEventsOf1e6", "BM_AuditEventsOf1e3",
                                  "GET /v1/admin/audit/events?limit=100, 10^6 / 10^3 rows", 1.2) &&
             ok;
        ok = reporter.print_ratio("BM_ActivationFunnelBuild", "BM_ActivationRowsRead",
                                  "activation funnel build / row read, 10^5 users", 0.5) &&
             ok;
        return ok;
      });
}
