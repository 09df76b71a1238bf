// A proof package against the bare read of the audit record and proof it is
// built from, and one page of the operator's account list on a small and a
// large account table.

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/random_source.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/audit/audit_service.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::relay::services {
namespace {

using store::RelayStore;

// The seeding loop, the sealing limit and the modulus in both proof benchmarks use this one
// number, so each id asked for is one that was stored and offered for sealing.
constexpr int kEvents = 1000;

std::string request_id(int i) { return "req-" + std::to_string(i); }

// One sealed batch of calls, as the chat road leaves them.
RelayStore& proof_store() {
  // The store is built on the first call and then shared by both proof benchmarks. Each of them
  // calls this before its timed loop, so seeding and sealing stay out of the figures.
  static std::unique_ptr<RelayStore> store = [] {
    auto s =
        std::make_unique<RelayStore>(bench::options_at(bench::scratch().path() / "proofs.sqlite3"));
    s->bootstrap_tenant("acct_bench", "token", "deepseek-v4-flash");
    for (int i = 0; i < kEvents; ++i) {
      // The same id goes in as the row's key and into the document, so the two agree.
      s->insert_audit_event(request_id(i), "acct_bench", bench::chat_audit_document(request_id(i)));
    }
    // Sealing has to follow the inserts, since both benchmarks report an error for an event
    // without a proof. The limit equals the number of events, so one call has room for them all.
    s->seal_pending_merkle_batch(kEvents);
    return s;
  }();
  return *store;
}

void BM_ProofPackage(benchmark::State& state) {
  AuditService audit(proof_store());
  int i = 0;
  for (auto _ : state) {
    // The ids go round in order: i = 999 asks for req-999 and i = 1000 for req-0 again.
    auto package = audit.proof_package(request_id(i++ % kEvents));
    if (!package.merkle_verified) state.SkipWithError("unverified package");
    benchmark::DoNotOptimize(package);
  }
}
BENCHMARK(BM_ProofPackage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareAuditEventWithProof(benchmark::State& state) {
  auto& store = proof_store();
  int i = 0;
  for (auto _ : state) {
    // The ids are taken in the same order as in BM_ProofPackage, so the ratio in main compares
    // work over the same rows.
    auto row = store.get_audit_event(request_id(i++ % kEvents));
    if (!row || !row->merkle_proof) state.SkipWithError("missing proof");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_BareAuditEventWithProof)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An operator service over a store of `accounts` accounts, seeded in one
// transaction; it never calls out, so its transport is never used.
struct AccountTable {
  // The count is part of the file name, so the tables of 1000 and 100000 accounts do not share a
  // database.
  explicit AccountTable(int accounts)
      : store(bench::options_at(bench::scratch().path() /
                                ("accounts-" + std::to_string(accounts) + ".sqlite3"))),
        key(protocol::derive_secretbox_key(protocol::Bytes(32, 7))),
        admin(store, key, transport, public_address_policy(), clock, random) {
    bench::seed_accounts(store, accounts);
  }
  RelayStore store;
  protocol::SecretBoxKey key;
  platform::ScriptedTransport transport;
  platform::SystemClock clock;
  platform::SystemRandom random;
  // Members are built in the order they are declared, and this one takes the store, key,
  // transport, clock and random source above it. It must stay last, which also means it is
  // destroyed first.
  AdminService admin;
};

void run_account_page(benchmark::State& state, int accounts) {
  // The library may call a benchmark function several times while it settles the iteration count
  // and repeats runs. Keeping the tables here by size means each is seeded once per process.
  static std::map<int, std::unique_ptr<AccountTable>> tables;
  // For a new size this inserts a null pointer, which the next line fills through the reference.
  auto& table = tables[accounts];
  if (!table) table = std::make_unique<AccountTable>(accounts);
  for (auto _ : state) {
    auto page = table->admin.list_accounts(100, 0, std::nullopt);
    // The page must be full and the total must be the whole table, so 100 items with a total of
    // 100000 pass for the large one. Anything else marks the run as an error instead of giving a
    // time.
    if (page.items.size() != 100 || page.total != accounts) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_AccountPageOf1e3(benchmark::State& state) { run_account_page(state, 1000); }
BENCHMARK(BM_AccountPageOf1e3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AccountPageOf1e5(benchmark::State& state) { run_account_page(state, 100000); }
BENCHMARK(BM_AccountPageOf1e5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::services

int main(int argc, char** argv) {
  // Random interleaving mixes the repetitions of the benchmarks, so a slow spell of the machine is
  // less likely to fall on one side of a ratio only.
  return tessaron::bench::run_benchmarks(
      argc, argv,
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
       "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"},
      [](const tessaron::bench::RatioReporter& r) {
        bool ok = r.print_ratio("BM_ProofPackage", "BM_BareAuditEventWithProof",
                                "proof package / bare record and proof read", 1.5);
        // The call stands to the left of the && so that this ratio is printed even when the first
        // has failed.
        ok = r.print_ratio("BM_AccountPageOf1e5", "BM_AccountPageOf1e3",
                           "account page of 100, 10^5 / 10^3 accounts", 2.0) &&
             ok;
        return ok;
      });
}
