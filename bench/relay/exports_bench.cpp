// The export paths of the channel workspace, each against its own baseline
// in the same run: the secret scan of 1,000 proof packages against writing
// their canonical text, the channel's ZIP against building its packages
// alone, and the same export beside 10^3 and 10^6 calls of other channels.
//
//   relay_exports_bench [--seeded=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "protocol/json_text.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/proof_exports.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/audit/audit_service.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/database.hpp"

namespace tessaron::relay::http {
namespace {

namespace fs = std::filesystem;

// Besides filling the store, this is the count BM_BuildPackages insists on. channel_proofs asks
// for 1000 rows with a literal of its own, so the two numbers have to be changed together.
constexpr int kProofs = 1000;
constexpr std::int64_t kSmallOthers = 1000;
// Not a constant, because main hands it to take_seeded_flag. large_store reads it once, when it
// first opens, so a later change has no effect.
std::int64_t g_large_others = 1'000'000;
constexpr std::string_view kChannel = "chn_bench";

std::string request_id(int i) { return "req-bench-" + std::to_string(i); }

// The channel's 1,000 sealed calls, and `others` calls of other channels
// written in one statement.
std::unique_ptr<store::RelayStore> open_seeded(const fs::path& file, std::int64_t others) {
  auto store = std::make_unique<store::RelayStore>(bench::options_at(file));
  store->bootstrap_tenant("acct_bench", "token", "deepseek-v4-flash");
  // The stored events and the query in channel_proofs both use id_hash of kChannel. If the two
  // differed, the query would find no rows for the channel.
  const std::string channel_hash = services::id_hash(kChannel);
  for (int i = 0; i < kProofs; ++i) {
    store->insert_audit_event(request_id(i), "acct_bench",
                              nlohmann::json{{"request_id", request_id(i)},
                                             {"channel_hash", channel_hash},
                                             {"model_alias", "secure-deepseek-v4-flash"},
                                             {"request_ciphertext_hash", "ct-" + request_id(i)},
                                             {"encrypted_response_hash", "er-" + request_id(i)},
                                             {"gateway_key_id", "gk"},
                                             {"upstream_credential_mode", "gateway_token_broker"},
                                             {"upstream_receipt_status", "missing"},
                                             {"token_usage", 10}});
  }
  // Sealed before the filler rows below are written, so none of them can be part of this batch.
  store->seal_pending_merkle_batch(kProofs);
  // The recursion counts i from 1 to `others` inside SQLite. i % 500 spreads the rows over 500
  // channel hashes: 1,000 rows give each of them 2, and 1,000,000 rows give each 2,000. printf
  // pads i to 64 hex digits, so every row has its own event_hash; i = 255 becomes 62 zeros and
  // then ff.
  store->transaction(store::TxBegin::immediate, [&](store::Connection& db) {
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
        "channel_id_hash, model_alias, created_at) "
        "SELECT 'other_req_' || i, 'acct_bench', printf('%064x', i), "
        "'{\"request_id\":\"other_req_' || i || '\"}', 'other_' || (i % 500), "
        "'deepseek-v4-flash', 1 FROM n",
        {others});
  });
  return store;
}

// Opened and filled on the first call, then shared by every benchmark that uses it, so none of
// them may write to it.
store::RelayStore& small_store() {
  static auto store = open_seeded(bench::scratch().path() / "small.sqlite3", kSmallOthers);
  return *store;
}
// Holds the same channel as small_store and differs only in the number of filler rows, so a gap
// between the two ZIP benchmarks comes from the table size.
store::RelayStore& large_store() {
  static auto store = open_seeded(bench::scratch().path() / "large.sqlite3", g_large_others);
  return *store;
}

// One query lists the channel's rows, then each row's proof package is built by its request id.
// The cost is therefore one listing plus 1,000 separate builds.
std::vector<protocol::AuditProofResponse> channel_proofs(store::RelayStore& store) {
  services::AuditService audit(store);
  std::vector<protocol::AuditProofResponse> proofs;
  for (const auto& row : store.audit_events_for_channel(services::id_hash(kChannel), std::nullopt,
                                                        std::nullopt, 1000)) {
    proofs.push_back(audit.proof_package(row.request_id));
  }
  return proofs;
}

// Built once and kept, so the text and scan benchmarks work on identical documents and neither
// times the building. Both call it ahead of their loops.
const std::vector<nlohmann::ordered_json>& packages() {
  static const auto built = [] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& proof : channel_proofs(small_store()))
      out.push_back(proof_export_package(proof));
    return out;
  }();
  return built;
}

void BM_CanonicalText(benchmark::State& state) {
  const auto& docs = packages();
  for (auto _ : state) {
    for (const auto& doc : docs) benchmark::DoNotOptimize(protocol::canonical_json_text(doc));
  }
}

void BM_SecretScan(benchmark::State& state) {
  const auto& docs = packages();
  for (auto _ : state) {
    for (const auto& doc : docs) {
      // The test also uses the scan's result. A hit marks the run as failed, so a scan that ends
      // in a refusal isn't taken for a measurement.
      if (find_token_shaped_secret(doc)) state.SkipWithError("refused a clean package");
    }
  }
}

void BM_BuildPackages(benchmark::State& state) {
  auto& store = small_store();
  for (auto _ : state) {
    auto proofs = channel_proofs(store);
    // A short list would make the baseline look faster than it is and distort the ZIP ratio built
    // on it.
    if (proofs.size() != kProofs) state.SkipWithError("missing proofs");
    benchmark::DoNotOptimize(proofs);
  }
}

// The proofs are gathered inside the timed loop, just as BM_BuildPackages does. The ratio of the
// two therefore shows what writing the ZIP adds to building the packages.
void run_zip(benchmark::State& state, store::RelayStore& store) {
  const std::string channel_hash = services::id_hash(kChannel);
  for (auto _ : state) {
    auto zip = build_channel_proof_zip(channel_hash, channel_proofs(store), 1'767'225'600);
    benchmark::DoNotOptimize(zip);
  }
}

void BM_ChannelZip(benchmark::State& state) { run_zip(state, small_store()); }
void BM_ChannelZipLargeTable(benchmark::State& state) { run_zip(state, large_store()); }

BENCHMARK(BM_CanonicalText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPackages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelZipLargeTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  // Must come before large_store(), which reads g_large_others when it first opens. The benchmark
  // library is then given `rest` and not argv.
  auto rest = tessaron::bench::take_seeded_flag(argc, argv, tessaron::relay::http::g_large_others);
  // Seeded before timing starts, so no benchmark pays for it.
  tessaron::relay::http::small_store();
  tessaron::relay::http::large_store();
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& r) {
        // In the later lines print_ratio stands to the left of `&& ok`, so each ratio is still
        // computed and printed after an earlier one has returned false.
        bool ok = r.print_ratio("BM_SecretScan", "BM_CanonicalText",
                                "secret scan vs canonical text of 1,000 packages", 0.5);
        ok = r.print_ratio("BM_ChannelZip", "BM_BuildPackages",
                           "channel ZIP vs its 1,000 packages alone", 1.5) &&
             ok;
        ok = r.print_ratio("BM_ChannelZipLargeTable", "BM_ChannelZip",
                           "channel ZIP beside 10^6 vs 10^3 other calls", 1.2) &&
             ok;
        return ok;
      });
}
