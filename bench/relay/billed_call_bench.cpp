// One billed call's store sequence (the credit hold, then the audit record
// with its settlement and the seal in one commit) through the store,
// against the same statements on one bare SQLite connection; the store's
// call on a file that already holds 10^3 calls against one that holds 10^6
// (by default); and the seal's snapshot and digest files (three more syncs)
// against none.
//
//   relay_billed_call_bench [--seeded=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/random_source.hpp"
#include "protocol/json_text.hpp"
#include "protocol/merkle.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/audit_intake.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;
using bench::options_at;
using bench::scratch;

constexpr std::int64_t kSmallSeed = 1'000;
std::int64_t g_large_seed = 1'000'000;
constexpr std::string_view kAlias = "deepseek-v4-flash";
constexpr std::string_view kPrice = "price_bench_v1";
constexpr std::string_view kMode = "gateway_token_broker";
// Reserved for 4,000 tokens in and 1,000 out; charged for 1,200 and 210.
constexpr std::int64_t kReserved = 4'000 + 2'000;
constexpr std::int64_t kCost = 1'200 + 420;

fs::path small_file() { return scratch().path() / "small.sqlite3"; }
fs::path large_file() { return scratch().path() / "large.sqlite3"; }

// A file as the relay leaves it after `calls` billed calls of a thousand
// other accounts: each with its sealed audit event, settled hold and usage
// debit. The accounts "bench" and "bare" make the measured calls.
void seed(const fs::path& file, std::int64_t calls) {
  {
    RelayStore store(options_at(file));
    auto db = store.connect();
    db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
        "SELECT 'seed_' || i, 'h', 'm', 1 FROM n "
        "UNION ALL SELECT 'bench', 'h', 'm', 1 UNION ALL SELECT 'bare', 'h', 'm', 1");
    NewPriceVersion v;
    v.price_version_id = kPrice;
    v.model_alias = kAlias;
    v.input_price_micros_per_million = 1'000'000;
    v.output_price_micros_per_million = 2'000'000;
    v.source = "bench";
    store.add_price_version(v);
    for (const char* tenant : {"bench", "bare"}) {
      store.grant_credit(tenant, 1'000'000'000'000'000, "CNY", std::string("seed:") + tenant,
                         "bench");
    }
  }
  auto db = Connection::open(file);
  run_transaction(*db, TxBegin::immediate, [&](Connection& c) {
    const std::string n =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
    c.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, 1)",
              {std::string(64, '0'), calls});
    c.execute(n + "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
                  "model_alias, merkle_batch_id, merkle_proof_json, created_at) "
                  "SELECT 'seed_req_' || i, 'seed_' || (i % 1000), printf('%064x', i), "
                  "'{\"model_alias\":\"deepseek-v4-flash\",\"request_id\":\"seed_req_' || i || "
                  "'\",\"token_usage_completion\":210,\"token_usage_prompt\":1200}', "
                  "'deepseek-v4-flash', 1, '[]', 1000 + i FROM n",
              {calls});
    c.execute(n + "INSERT INTO credit_preauthorizations (request_id, tenant_id, model_alias, "
                  "price_version_id, reserved_micros, actual_micros, currency, status, "
                  "created_at, updated_at) "
                  "SELECT 'seed_req_' || i, 'seed_' || (i % 1000), ?2, ?3, 6000, 1620, 'CNY', "
                  "'settled', 1000 + i, 1000 + i FROM n",
              {calls, kAlias, kPrice});
    c.execute(n + "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
                  "delta_available_micros, balance_after_micros, frozen_after_micros, currency, "
                  "request_id, price_version_id, input_tokens, output_tokens, description, "
                  "created_at) "
                  "SELECT 'led_' || printf('%024x', i), 'seed_' || (i % 1000), "
                  "'usage:seed_' || (i % 1000) || ':seed_req_' || i, 'usage_debit', -1620, 0, 0, "
                  "'CNY', 'seed_req_' || i, ?2, 1200, 210, 'deepseek-v4-flash 模型调用', "
                  "1000 + i FROM n",
              {calls, kPrice});
  });
}

void seed_once(const fs::path& file, std::int64_t calls) {
  static std::map<fs::path, bool> done;
  if (done[file]) return;
  done[file] = true;
  seed(file, calls);
}

// An audit document of the usual size and shape.
nlohmann::json document(const std::string& request_id) {
  return {{"audit_outcome", "succeeded"},
          {"client_tool", "codex"},
          {"event_type", "chat_completion"},
          {"latency_ms", 812},
          {"model_alias", kAlias},
          {"request_ciphertext_hash", std::string(64, 'c')},
          {"request_id", request_id},
          {"response_format", "sse"},
          {"token_usage_completion", 210},
          {"token_usage_prompt", 1200},
          {"token_usage_total", 1410},
          {"upstream_credential_mode", kMode},
          {"upstream_receipt_status", "absent"}};
}

std::int64_t next_call() {
  static std::int64_t n = 0;
  return ++n;
}

void store_billed_call(RelayStore& store) {
  const std::string id = "bench_req_" + std::to_string(next_call());
  if (!store.preauthorize_usage_credit("bench", id, kAlias, kMode, 4'000, 1'000)) {
    throw std::runtime_error("no hold");
  }
  // Recorded and sealed in one commit, as the chat road records a call.
  if (store.insert_and_seal_audit_event(id, "bench", document(id)).settlement_failure) {
    throw std::runtime_error("settlement failed");
  }
}

RelayStore& store_on(const fs::path& file, bool snapshots) {
  static std::map<std::pair<fs::path, bool>, std::unique_ptr<RelayStore>> stores;
  auto& slot = stores[{file, snapshots}];
  if (!slot) {
    auto options = options_at(file);
    if (snapshots) options.worm_dir = scratch().path() / "worm";
    slot = std::make_unique<RelayStore>(options);
  }
  return *slot;
}

void run_store(benchmark::State& state, const fs::path& file, std::int64_t seeded, bool snapshots) {
  seed_once(file, seeded);
  auto& store = store_on(file, snapshots);
  for (auto _ : state) store_billed_call(store);
}

void BM_StoreBilledCall(benchmark::State& state) {
  run_store(state, small_file(), kSmallSeed, false);
}
BENCHMARK(BM_StoreBilledCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreBilledCallLargeFile(benchmark::State& state) {
  run_store(state, large_file(), g_large_seed, false);
}
BENCHMARK(BM_StoreBilledCallLargeFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreBilledCallWithSnapshots(benchmark::State& state) {
  run_store(state, small_file(), kSmallSeed, true);
}
BENCHMARK(BM_StoreBilledCallWithSnapshots)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store's statements, prepared once on one connection and stepped by
// hand: what the call costs without the pool, the runner, the row objects
// and the savepoint type.
class BareConnection {
 public:
  // monostate binds NULL.
  using Arg = std::variant<std::monostate, std::int64_t, std::string>;
  using Rows = std::vector<std::vector<std::string>>;

  explicit BareConnection(const fs::path& file) {
    check(
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    check(sqlite3_exec(db_,
                       "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                       "PRAGMA synchronous=FULL; PRAGMA recursive_triggers=ON; "
                       "PRAGMA mmap_size=268435456;",
                       nullptr, nullptr, nullptr));
    sqlite3_busy_timeout(db_, 5000);
  }
  ~BareConnection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  // Steps the statement to its end; gives its rows as text.
  Rows run(const std::string& sql, const std::vector<Arg>& args = {}) {
    sqlite3_stmt*& stmt = statements_[sql];
    if (stmt == nullptr) check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr));
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (std::holds_alternative<std::monostate>(args[i])) {
        sqlite3_bind_null(stmt, at);
      } else if (const auto* v = std::get_if<std::int64_t>(&args[i])) {
        sqlite3_bind_int64(stmt, at, *v);
      } else {
        const auto& s = std::get<std::string>(args[i]);
        sqlite3_bind_text(stmt, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    Rows rows;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return rows;
  }

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

const std::string kHoldColumns =
    "request_id, tenant_id, model_alias, price_version_id, reserved_micros, actual_micros, "
    "currency, status, release_reason, created_at, updated_at";
const std::string kLedgerColumns =
    "entry_id, tenant_id, idempotency_key, entry_type, delta_available_micros, "
    "delta_frozen_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
    "price_version_id, input_tokens, output_tokens, description, metadata_json, created_at";
const std::string kEnsureAccount =
    "INSERT INTO credit_accounts (tenant_id, currency, available_micros, frozen_micros, "
    "updated_at) VALUES (?1, ?2, 0, 0, ?3) ON CONFLICT (tenant_id) DO NOTHING";
const std::string kAccount =
    "SELECT available_micros, tenant_id, currency, frozen_micros, updated_at "
    "FROM credit_accounts WHERE tenant_id = ?1";
const std::string kPriceColumns =
    "v.price_version_id AS price_version_id, v.currency AS currency, "
    "v.input_price_micros_per_million AS input_price, "
    "v.output_price_micros_per_million AS output_price";

void bare_billed_call(BareConnection& db, platform::RandomSource& random) {
  const std::string id = "bare_req_" + std::to_string(next_call());
  const std::string tenant = "bare";
  const std::int64_t now = std::time(nullptr);

  db.run("BEGIN IMMEDIATE");
  db.run("SELECT 1 AS taken FROM credit_preauthorizations WHERE request_id = ?1", {id});
  db.run(
      "UPDATE credit_preauthorizations "
      "SET status = 'expired', release_reason = 'reservation_expired', updated_at = ?1 "
      "WHERE status = 'active' AND created_at < ?2",
      {now, now - CREDIT_PREAUTHORIZATION_TTL_SECONDS});
  db.run("SELECT " + kPriceColumns +
             " FROM billing_price_assignments a "
             "JOIN billing_price_versions v ON v.price_version_id = a.active_price_version_id "
             "WHERE a.model_alias = ?1 AND a.activated_at <= ?2 AND v.effective_at <= ?2 "
             "AND (?3 IS NULL OR a.activation_audit_rowid < ?3)",
         {std::string(kAlias), now, std::monostate{}});
  db.run(kEnsureAccount, {tenant, std::string("CNY"), now});
  db.run(kAccount, {tenant});
  db.run(
      "SELECT reserved_micros FROM credit_preauthorizations "
      "WHERE tenant_id = ?1 AND status = 'active'",
      {tenant});
  db.run(
      "INSERT INTO credit_preauthorizations (request_id, tenant_id, model_alias, "
      "price_version_id, reserved_micros, actual_micros, currency, status, release_reason, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 'active', NULL, ?7, ?7)",
      {id, tenant, std::string(kAlias), std::string(kPrice), kReserved, std::string("CNY"), now});
  db.run("SELECT " + kHoldColumns + " FROM credit_preauthorizations WHERE request_id = ?1", {id});
  db.run("COMMIT");

  const auto event = document(id);
  const std::string hash = event_hash(event);
  const std::string text = protocol::canonical_json_text(event);
  // The record, taken in, settled and sealed: one commit.
  db.run("BEGIN IMMEDIATE");
  db.run(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
      "channel_id_hash, model_alias, created_at) "
      "VALUES (?1, ?2, ?3, ?4, json_extract(?4, '$.channel_hash'), "
      "json_extract(?4, '$.model_alias'), ?5)",
      {id, tenant, hash, text, now});
  const std::int64_t rowid = db.last_insert_rowid();
  db.run("SELECT tenant_id, created_at, " + std::string(EVENT_FIGURE_COLUMNS) +
         " FROM audit_events WHERE rowid > " + std::string(AUDIT_INTAKE_MARK_SQL) +
         " ORDER BY rowid");
  db.run(std::string(ACCOUNT_TOTALS_SECOND_SQL), {tenant, now});
  db.run(std::string(ACCOUNT_TOTALS_ADD_SQL),
         {tenant, now, std::int64_t{0}, std::int64_t{1410}, std::int64_t{1}, std::int64_t{0}});
  db.run("UPDATE audit_event_count SET taken_through_rowid = ?1 WHERE id = 1", {rowid});
  db.run("SAVEPOINT settle");
  db.run("SELECT " + kHoldColumns +
             " FROM credit_preauthorizations WHERE request_id = ?1 AND tenant_id = ?2",
         {id, tenant});
  db.run("SELECT " + kPriceColumns + " FROM billing_price_versions v WHERE v.price_version_id = ?1",
         {std::string(kPrice)});
  db.run(kEnsureAccount, {tenant, std::string("CNY"), now});
  db.run(kAccount, {tenant});
  const std::string key = "usage:" + tenant + ":" + id;
  db.run("SELECT " + kLedgerColumns + " FROM credit_ledger WHERE idempotency_key = ?1", {key});
  db.run(kEnsureAccount, {tenant, std::string("CNY"), now});
  const std::int64_t balance = std::stoll(db.run(kAccount, {tenant}).at(0).at(0)) - kCost;
  const std::string entry_id = "led_" + random.hex(12);
  db.run(
      "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
      "delta_available_micros, delta_frozen_micros, balance_after_micros, frozen_after_micros, "
      "currency, request_id, price_version_id, input_tokens, output_tokens, description, "
      "metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      {entry_id, tenant, key, std::string("usage_debit"), -kCost, std::int64_t{0}, balance,
       std::int64_t{0}, std::string("CNY"), id, std::string(kPrice), std::int64_t{1200},
       std::int64_t{210}, std::string("deepseek-v4-flash 模型调用"),
       std::string("{\"model_alias\":\"deepseek-v4-flash\"}"), now});
  db.run(
      "UPDATE credit_accounts SET available_micros = ?2, frozen_micros = ?3, updated_at = ?4 "
      "WHERE tenant_id = ?1",
      {tenant, balance, std::int64_t{0}, now});
  db.run("SELECT " + kLedgerColumns + " FROM credit_ledger WHERE entry_id = ?1", {entry_id});
  db.run(
      "UPDATE credit_preauthorizations "
      "SET status = ?3, actual_micros = ?4, release_reason = ?5, updated_at = ?6 "
      "WHERE request_id = ?1 AND tenant_id = ?2 AND status IN ('active', 'expired')",
      {id, tenant, std::string("settled"), kCost, std::monostate{}, now});
  db.run("RELEASE settle");
  const auto pending = db.run(
      "SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
      "ORDER BY created_at, request_id LIMIT ?1",
      {std::int64_t{1000}});
  std::vector<std::string> hashes;
  for (const auto& row : pending) hashes.push_back(row.at(1));
  const auto tree = protocol::build_merkle_root_and_proofs(hashes);
  db.run("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, ?3)",
         {tree.root, static_cast<std::int64_t>(pending.size()), now});
  const std::int64_t batch_id = db.last_insert_rowid();
  for (const auto& row : pending) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : tree.proofs.find(row.at(1))->second) {
      steps.push_back({{"hash", s.hash}, {"side", s.side}});
    }
    db.run(
        "UPDATE audit_events SET merkle_batch_id = ?2, merkle_proof_json = ?3 "
        "WHERE request_id = ?1",
        {row.at(0), batch_id, protocol::canonical_json_text(steps)});
  }
  db.run("COMMIT");
}

void BM_BareBilledCall(benchmark::State& state) {
  seed_once(small_file(), kSmallSeed);
  store_on(small_file(), false);  // the keeper connection is open, as for the store
  BareConnection db(small_file());
  platform::SystemRandom random;
  for (auto _ : state) bare_billed_call(db, random);
}
BENCHMARK(BM_BareBilledCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  auto rest = tessaron::bench::take_seeded_flag(argc, argv, tessaron::relay::store::g_large_seed);
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // Ratios of time per call: the store may take 1.25 times the bare
        // statements' time (0.8 of their calls per second).
        bool ok = reporter.print_ratio("BM_StoreBilledCall", "BM_BareBilledCall",
                                       "billed call, store / bare statements", 1.25);
        ok = reporter.print_ratio("BM_StoreBilledCallLargeFile", "BM_StoreBilledCall",
                                  "billed call, large file / small file", 1.2) &&
             ok;
        reporter.print_ratio("BM_StoreBilledCallWithSnapshots", "BM_StoreBilledCall",
                             "billed call, with snapshot files / without");
        return ok;
      });
}
