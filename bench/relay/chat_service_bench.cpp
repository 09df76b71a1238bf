// One whole chat call through the chat service (preparation, the fake
// upstream's answer, the audit record with its settlement and seal) on a
// temporary file, against the commit sequence such a call needs run as
// plain statements on one connection of its own; the service's call by a
// caller with 10^5 audit rows of its own today (by default) against a fresh
// caller's; the service's call on a file that already holds 10^6 audit rows
// of other accounts (by default) against one that holds 10^3; and the CPU
// of preparation without any store access.
//
//   relay_chat_service_bench [--seeded=N] [--own-rows=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/merkle.hpp"
#include "relay/services/chat/chat_audit.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::services {
namespace {

namespace fs = std::filesystem;
using bench::options_at;
using bench::scratch;

constexpr std::int64_t kSmallSeed = 1'000;
std::int64_t g_large_seed = 1'000'000;
constexpr std::string_view kAlias = "deepseek-v4-flash";
constexpr std::string_view kToken = "sat_bench-token";

fs::path small_file() { return scratch().path() / "small.sqlite3"; }
fs::path large_file() { return scratch().path() / "large.sqlite3"; }

std::int64_t g_own_rows = 100'000;

// The callers: "bench_fresh" and "bare_fresh" start with no calls of their
// own, "bench_own" with g_own_rows of them today. Each takes every call of
// its benchmark, so its day grows as a busy account's does.
constexpr std::string_view kCallers[] = {"bench_fresh", "bench_own", "bare_fresh"};

// `rows` sealed audit rows of a thousand other accounts, plus the callers
// with credit and a development price.
void seed(const fs::path& file, std::int64_t rows) {
  {
    store::RelayStore store(options_at(file));
    store::NewPriceVersion v;
    v.price_version_id = "price_bench";
    v.model_alias = std::string(kAlias);
    v.input_price_micros_per_million = 1'000'000;
    v.output_price_micros_per_million = 2'000'000;
    v.source = "bench";
    store.add_price_version(v);
    auto db = store.connect();
    db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
        "SELECT 'seed_' || i, 'h', 'm', 1 FROM n");
    for (const auto caller : kCallers) {
      db->execute(
          "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, "
          "max_tokens_per_request, daily_token_budget, status, created_at) "
          "VALUES (?1, ?2, ?3, 4096, 1000000000000, 'active', 1)",
          {caller, store::hash_secret(kToken), kAlias});
      db->execute(
          "INSERT INTO credit_accounts (tenant_id, currency, available_micros, frozen_micros, "
          "updated_at) VALUES (?1, 'CNY', 1000000000000000, 0, 1)",
          {caller});
    }
  }
  auto db = store::Connection::open(file);
  bench::seed_sealed_audit_rows(*db, rows);
  bench::seed_own_audit_rows(*db, "bench_own", g_own_rows, std::time(nullptr));
}

void seed_once(const fs::path& file, std::int64_t rows) {
  static std::map<fs::path, bool> done;
  if (done[file]) return;
  done[file] = true;
  seed(file, rows);
}

// The service with everything it holds, in fake upstream mode.
struct Relay {
  explicit Relay(const fs::path& file)
      : store(options_at(file)),
        key(protocol::derive_secretbox_key(protocol::Bytes(32, 0x42))),
        broker(settings_with_fake(settings), store, key),
        upstream(settings, broker, transport, platform::AddressPolicy{}, clock),
        service(store, settings, upstream, key, clock,
                platform::Logger(std::make_shared<platform::MemoryLogSink>())) {}

  static const settings::Settings& settings_with_fake(settings::Settings& s) {
    s.fake_upstream = true;
    return s;
  }

  settings::Settings settings;
  platform::SystemClock clock;
  store::RelayStore store;
  protocol::SecretBoxKey key;
  TokenBroker broker;
  platform::CurlTransport transport;
  UpstreamClient upstream;
  ChatService service;
};

Relay& relay_on(const fs::path& file) {
  static std::map<fs::path, std::unique_ptr<Relay>> relays;
  auto& slot = relays[file];
  if (!slot) slot = std::make_unique<Relay>(file);
  return *slot;
}

std::int64_t next_call() {
  static std::int64_t n = 0;
  return ++n;
}

ChatCall bench_call(std::string_view caller) {
  const std::int64_t call = next_call();
  const std::string n = std::to_string(call);
  ChatCall c;
  c.request.tenant_id = std::string(caller);
  c.request.user_public_key = "device-public-key";
  c.request.key_id = "device-key";
  c.request.request_id = "bench_req_" + n;
  c.request.nonce = "bench_nonce_" + n;
  c.request.model_alias = std::string(kAlias);
  c.request.max_tokens = 1000;
  c.payload.messages = {{"system", "You are a careful assistant."},
                        {"user", std::string(2000, 'q')}};
  c.payload.vendor_token = std::string(kToken);
  c.request_ciphertext = protocol::Bytes(2600, 0x5a);
  c.gateway_key_id = "relay-key";
  c.received_at = std::time(nullptr);
  return c;
}

void run_service(benchmark::State& state, const fs::path& file, std::int64_t seeded,
                 std::string_view caller = "bench_fresh") {
  seed_once(file, seeded);
  auto& relay = relay_on(file);
  for (auto _ : state) {
    const auto done = relay.service.complete_chat(bench_call(caller));
    relay.service.finalize_audit(done.pending_audit, std::string(64, 'e'),
                                 {.encrypted_response_bytes = 900,
                                  .chunk_count = 1,
                                  .response_format = "secure-response-v1"});
  }
}

void BM_ServiceChatCall(benchmark::State& state) { run_service(state, small_file(), kSmallSeed); }
BENCHMARK(BM_ServiceChatCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServiceChatCallOwnRows(benchmark::State& state) {
  run_service(state, small_file(), kSmallSeed, "bench_own");
}
BENCHMARK(BM_ServiceChatCallOwnRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServiceChatCallLargeFile(benchmark::State& state) {
  run_service(state, large_file(), g_large_seed);
}
BENCHMARK(BM_ServiceChatCallLargeFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reads and commits of one such call as plain statements: token and
// budget reads, the device key, the hold, both nonces, the request id
// check, and the audit row with its debit, its usage and the seal.
void bare_chat_call(store::Connection& db) {
  const std::int64_t call = next_call();
  const std::string n = std::to_string(call);
  const std::string id = "bare_req_" + n;
  const std::string tenant = "bare_fresh";
  const std::int64_t now = std::time(nullptr);
  const std::int64_t day = now - now % 86400;

  db.query_one("SELECT * FROM tenants WHERE tenant_id = ?1 AND vendor_token_hash = ?2",
               {tenant, store::hash_secret(kToken)});
  // The day's usage from the running totals: the sums through its last
  // second and through the second before it.
  db.query_one(store::ACCOUNT_USAGE_TOTALS_SQL, {tenant, day - 1, day + 86399, 1});
  db.execute("BEGIN");
  db.execute(
      "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) "
      "VALUES (?1, 'device-key', 'device-public-key', ?2) "
      "ON CONFLICT (tenant_id, key_id) DO NOTHING",
      {tenant, now});
  db.query_one(
      "SELECT user_public_key FROM device_keys WHERE tenant_id = ?1 AND key_id = "
      "'device-key'",
      {tenant});
  db.execute("COMMIT");

  db.execute("BEGIN IMMEDIATE");
  db.query_one("SELECT 1 FROM credit_preauthorizations WHERE request_id = ?1", {id});
  db.query_one(
      "SELECT SUM(reserved_micros) AS r FROM credit_preauthorizations "
      "WHERE tenant_id = ?1 AND status = 'active'",
      {tenant});
  db.query_one("SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {tenant});
  db.execute(
      "INSERT INTO credit_preauthorizations (request_id, tenant_id, model_alias, "
      "price_version_id, reserved_micros, actual_micros, currency, status, "
      "release_reason, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'price_bench', 5200, NULL, 'CNY', 'active', NULL, ?4, ?4)",
      {id, tenant, kAlias, now});
  db.execute("COMMIT");

  for (const auto& [scope, nonce] :
       {std::pair<std::string, std::string>{tenant, "bare_nonce_" + n}, {"chat-request-id", id}}) {
    db.execute("BEGIN IMMEDIATE");
    db.execute("DELETE FROM used_nonces WHERE created_at < ?1", {now - 900});
    db.execute(
        "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        {scope, nonce, id, now});
    db.execute("COMMIT");
  }
  db.query_one("SELECT * FROM audit_events WHERE request_id = ?1", {id});

  const nlohmann::json event = {{"request_id", id},           {"model_alias", kAlias},
                                {"token_usage_prompt", 1200}, {"token_usage_completion", 210},
                                {"token_usage_total", 1410},  {"padding", std::string(1500, 'p')}};
  const std::string text = protocol::canonical_json_text(event);
  const std::string hash = protocol::sha256_hex(
      protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The record, its settlement, its usage in the running totals and the
  // seal: one commit.
  db.execute("BEGIN IMMEDIATE");
  db.execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
      "model_alias, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {id, tenant, hash, text, kAlias, now});
  const std::int64_t rowid = db.last_insert_rowid();
  store::add_to_account_totals(db, tenant, now, store::UsageFigures{.tokens = 1410, .requests = 1});
  db.execute("UPDATE audit_event_count SET taken_through_rowid = ?1 WHERE id = 1", {rowid});
  db.execute(
      "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
      "delta_available_micros, balance_after_micros, frozen_after_micros, currency, "
      "request_id, price_version_id, input_tokens, output_tokens, description, created_at) "
      "VALUES (?1, ?2, ?3, 'usage_debit', -1620, 0, 0, 'CNY', ?4, 'price_bench', 1200, 210, "
      "'bench', ?5)",
      {"led_" + n, tenant, "usage:" + id, id, now});
  db.execute(
      "UPDATE credit_accounts SET available_micros = available_micros - 1620, "
      "updated_at = ?2 WHERE tenant_id = ?1",
      {tenant, now});
  db.execute(
      "UPDATE credit_preauthorizations SET status = 'settled', actual_micros = 1620, "
      "updated_at = ?2 WHERE request_id = ?1",
      {id, now});
  const auto pending = db.query(
      "SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
      "ORDER BY created_at, request_id LIMIT 1000");
  std::vector<std::string> hashes;
  for (const auto& row : pending) hashes.push_back(row.text("event_hash"));
  const auto tree = protocol::build_merkle_root_and_proofs(hashes);
  db.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, ?3)",
             {tree.root, static_cast<std::int64_t>(pending.size()), now});
  const auto batch = db.query_one("SELECT last_insert_rowid() AS id")->integer("id");
  for (const auto& row : pending) {
    db.execute(
        "UPDATE audit_events SET merkle_batch_id = ?2, merkle_proof_json = '[]' "
        "WHERE request_id = ?1",
        {row.text("request_id"), batch});
  }
  db.execute("COMMIT");
}

void BM_BareChatCall(benchmark::State& state) {
  seed_once(small_file(), kSmallSeed);
  relay_on(small_file());  // the store's keeper connection is open, as for the service
  auto db = store::Connection::open(small_file());
  for (auto _ : state) bare_chat_call(*db);
}
BENCHMARK(BM_BareChatCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What preparation computes besides the store: hashes, size metrics, the
// hold's bound and the 26-member document.
void BM_PrepareCpu(benchmark::State& state) {
  const ChatCall c = bench_call("bench");
  for (auto _ : state) {
    AuditPreparation p;
    p.request_id = c.request.request_id;
    p.account_id = c.request.tenant_id;
    p.user_public_key = c.request.user_public_key;
    p.model_alias = c.request.model_alias;
    p.client_tool = c.payload.client_tool;
    p.request_ciphertext_hash = protocol::sha256_b64url(c.request_ciphertext);
    p.request_ciphertext_bytes = static_cast<std::int64_t>(c.request_ciphertext.size());
    p.credential_mode = "gateway_token_broker";
    p.key_custody_mode = "platform_managed";
    p.gateway_key_id = c.gateway_key_id;
    p.received_at = c.received_at;
    p.metrics = chat_size_metrics(c.payload.messages);
    benchmark::DoNotOptimize(credit_input_token_bound(p.metrics));
    auto doc = preparation_audit_document(p);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_PrepareCpu)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaron::relay::services

int main(int argc, char** argv) {
  auto seeded =
      tessaron::bench::take_seeded_flag(argc, argv, tessaron::relay::services::g_large_seed);
  auto rest =
      tessaron::bench::take_number_flag(static_cast<int>(seeded.size()), seeded.data(),
                                        "--own-rows=", tessaron::relay::services::g_own_rows);
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // Time per call: the service may take 1.25 times the bare sequence
        // (0.8 of its calls per second).
        bool ok = reporter.print_ratio("BM_ServiceChatCall", "BM_BareChatCall",
                                       "chat call, service / bare commit sequence", 1.25);
        ok = reporter.print_ratio("BM_ServiceChatCallLargeFile", "BM_ServiceChatCall",
                                  "chat call, 10^6 audit rows / 10^3", 1.2) &&
             ok;
        ok = reporter.print_ratio("BM_ServiceChatCallOwnRows", "BM_ServiceChatCall",
                                  "chat call, caller with 10^5 rows of its own today / fresh "
                                  "caller",
                                  1.2) &&
             ok;
        reporter.print_ratio("BM_PrepareCpu", "BM_ServiceChatCall",
                             "preparation CPU without the store / whole call");
        return ok;
      });
}
