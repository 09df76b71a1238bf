// Token checks against the size of their tables: validate_vendor_token with
// 10^3 and 10^5 further tokens stored, get_tenant_by_vendor_token with 10^2
// and 10^5 tenants. The lookups go through the token-digest and main-token
// indexes, so each pair should cost the same; the ratios show whether they do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::store {
namespace {

using bench::options_at;
using bench::scratch;

// How many tokens each run cycles through, spread evenly over the table, so
// no run keeps hitting one cached page.
constexpr std::int64_t kProbes = 64;
// Further tokens belong to this many tenants, whatever their number.
constexpr std::int64_t kTokenTenants = 100;

std::string tenant_id(std::int64_t i) { return "acct_bench_" + std::to_string(i); }
std::string main_token(std::int64_t i) { return "sat_main_" + std::to_string(i); }
std::string device_token(std::int64_t i) { return "sat_device_" + std::to_string(i); }

struct Probe {
  std::string tenant_id;
  std::string token;
};

struct Tables {
  std::unique_ptr<RelayStore> store;
  std::vector<Probe> main_probes;
  std::vector<Probe> device_probes;
};

// A file with `tenants` tenants and `tokens` client-device tokens, written
// in one transaction (the operations' own path would take minutes for
// 10^5 rows, and only the final table size matters here).
Tables build_tables(std::int64_t tenants, std::int64_t tokens) {
  Tables t;
  const auto file = scratch().path() / ("tokens-" + std::to_string(tenants) + "-" +
                                        std::to_string(tokens) + ".sqlite3");
  t.store = std::make_unique<RelayStore>(options_at(file));
  t.store->transaction(TxBegin::immediate, [&](Connection& db) {
    for (std::int64_t i = 0; i < tenants; ++i) {
      db.execute(
          "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
          "VALUES (?1, ?2, 'm', 1)",
          {tenant_id(i), hash_secret(main_token(i))});
    }
    for (std::int64_t i = 0; i < tokens; ++i) {
      db.execute(
          "INSERT INTO tenant_access_tokens "
          "(tenant_id, token_hash, device_id_hash, purpose, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 'client_device', 1, 1)",
          {tenant_id(i % kTokenTenants), hash_secret(device_token(i)),
           hash_secret("device-" + std::to_string(i))});
    }
  });
  for (std::int64_t p = 0; p < kProbes; ++p) {
    const std::int64_t tenant = p * tenants / kProbes;
    t.main_probes.push_back({tenant_id(tenant), main_token(tenant)});
    if (tokens > 0) {
      const std::int64_t token = p * tokens / kProbes;
      t.device_probes.push_back({tenant_id(token % kTokenTenants), device_token(token)});
    }
  }
  return t;
}

Tables& tables(std::int64_t tenants, std::int64_t tokens) {
  static std::map<std::pair<std::int64_t, std::int64_t>, Tables> built;
  auto it = built.find({tenants, tokens});
  if (it == built.end())
    it = built.emplace(std::pair{tenants, tokens}, build_tables(tenants, tokens)).first;
  return it->second;
}

void require(bool found) {
  if (!found) throw std::runtime_error("a probe token was not accepted");
}

// A device token's check: the tenant read, the main digest compared, the
// token found by its digest and its use recorded in one small write.
void BM_ValidateDeviceToken(benchmark::State& state, std::int64_t tokens) {
  Tables& t = tables(kTokenTenants, tokens);
  std::size_t i = 0;
  for (auto _ : state) {
    const Probe& probe = t.device_probes[i++ % t.device_probes.size()];
    require(t.store->validate_vendor_token(probe.tenant_id, probe.token).has_value());
  }
}
BENCHMARK_CAPTURE(BM_ValidateDeviceToken, tokens_1e3, 1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateDeviceToken, tokens_1e5, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_TenantByMainToken(benchmark::State& state, std::int64_t tenants) {
  Tables& t = tables(tenants, 1000);
  std::size_t i = 0;
  for (auto _ : state) {
    const Probe& probe = t.main_probes[i++ % t.main_probes.size()];
    require(t.store->get_tenant_by_vendor_token(probe.token).has_value());
  }
}
BENCHMARK_CAPTURE(BM_TenantByMainToken, tenants_1e2, 100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantByMainToken, tenants_1e5, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A further token: the main-token lookup misses, then the token's digest
// finds its tenant.
void BM_TenantByDeviceToken(benchmark::State& state, std::int64_t tenants) {
  Tables& t = tables(tenants, 1000);
  std::size_t i = 0;
  for (auto _ : state) {
    const Probe& probe = t.device_probes[i++ % t.device_probes.size()];
    require(t.store->get_tenant_by_vendor_token(probe.token).has_value());
  }
}
BENCHMARK_CAPTURE(BM_TenantByDeviceToken, tenants_1e2, 100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TenantByDeviceToken, tenants_1e5, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  // The pairs differ by a few per cent at most, less than a loaded
  // machine's noise over few repetitions.
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=15"),
      [](const tessaron::bench::RatioReporter& reporter) {
        bool ok = reporter.print_ratio("BM_ValidateDeviceToken/tokens_1e5",
                                       "BM_ValidateDeviceToken/tokens_1e3",
                                       "validate_vendor_token, 10^5 / 10^3 further tokens", 1.2);
        ok = reporter.print_ratio("BM_TenantByMainToken/tenants_1e5",
                                  "BM_TenantByMainToken/tenants_1e2",
                                  "get_tenant_by_vendor_token (main), 10^5 / 10^2 tenants", 1.2) &&
             ok;
        ok = reporter.print_ratio(
                 "BM_TenantByDeviceToken/tenants_1e5", "BM_TenantByDeviceToken/tenants_1e2",
                 "get_tenant_by_vendor_token (device), 10^5 / 10^2 tenants", 1.2) &&
             ok;
        return ok;
      });
}
