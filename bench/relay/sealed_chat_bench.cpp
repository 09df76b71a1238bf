// One whole sealed chat call through the relay's HTTP route (source and
// channel checks, signature, opening, the chat service, sealing the answer)
// against the chat service's own store sequence for the same call without
// HTTP or any cryptography, in the same run; the route for a caller with
// 10^5 audit rows of its own today (by default) against a fresh caller;
// and the route on a file that holds 10^6 audit rows of other accounts (by
// default) against one that holds 10^3. Requests are sealed and signed
// outside the timed part.
//
//   relay_sealed_chat_bench [--seeded=N] [--own-rows=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/served_relay.hpp"
#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

namespace fs = std::filesystem;
using bench::scratch;

constexpr std::int64_t kSmallSeed = 1'000;
std::int64_t g_large_seed = 1'000'000;
constexpr std::string_view kToken = "bench-vendor-token";

std::int64_t g_own_rows = 100'000;

// Each takes every call of its benchmark, so its day grows as a busy
// account's does; "route_own" starts with g_own_rows calls of today.
constexpr std::string_view kCallers[] = {"route_fresh", "route_own", "service_fresh"};

fs::path small_file() { return scratch().path() / "small.sqlite3"; }
fs::path large_file() { return scratch().path() / "large.sqlite3"; }

// `rows` sealed audit rows of a thousand other accounts.
void seed(const fs::path& file, std::int64_t rows) {
  store::RelayStore store(bench::options_at(file));
  auto db = store.connect();
  db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
      "SELECT 'seed_' || i, 'h', 'm', 1 FROM n");
  bench::seed_sealed_audit_rows(*db, rows);
  bench::seed_own_audit_rows(*db, "route_own", g_own_rows, std::time(nullptr));
}

// A served relay on one file, with a channel bound to its account, and a
// client that keeps one transport.
struct ServedRelay {
  explicit ServedRelay(const fs::path& file, std::int64_t rows) {
    seed(file, rows);
    const auto settings = bench::chat_bench_settings(file, kToken);
    AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    options.log_sinks = {std::make_shared<platform::MemoryLogSink>(),
                         std::make_shared<platform::MemoryLogSink>()};
    options.static_dir = file.parent_path() / "static";
    app = std::make_unique<RelayApp>(create_app(settings, std::move(options)));
    platform::ServerOptions server_options;
    server_options.io_threads = 2;
    server = std::make_unique<platform::HttpServer>(*app->router, server_options);
    server->start();

    const auto& rt = runtime();
    protocol::AdminChannelCreateRequest request;
    const auto created = rt.admin->create_channel(request);
    channel_id = created.channel_id;
    channel_key = created.channel_key;
    for (const std::string_view caller : kCallers) {
      const std::string tenant(caller);
      rt.store->create_tenant(tenant, kToken, "deepseek-v4-flash", 4096, 1'000'000'000'000);
      rt.store->bind_channel_account(channel_id, tenant);
      // The channel brings no key of its own, so the account pays.
      rt.store->grant_credit(tenant, 1'000'000'000'000'000, "CNY", "seed:" + tenant, "bench");
    }
  }

  const RelayRuntime& runtime() const { return *app->slot->runtime(); }

  protocol::SecureChatRequest next_request(std::string_view caller) {
    auto& pool = pools[std::string(caller)];
    if (pool.empty()) {
      protocol::SecureChatRequestOptions given;
      given.relay_public_key = runtime().server_public_key;
      given.vendor_token = std::string(kToken);
      given.messages = {{"system", "You are a careful assistant."},
                        {"user", std::string(2000, 'q')}};
      given.model_alias = "deepseek-v4-flash";
      given.max_tokens = 1000;
      for (int i = 0; i < 64; ++i) {
        given.tenant_id = std::string(caller);
        pool.push_back(protocol::build_secure_chat_request(given, identity).request);
      }
    }
    auto request = std::move(pool.front());
    pool.pop_front();
    return request;
  }

  bool send(const protocol::SecureChatRequest& request) {
    platform::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/secure/chat/completions";
    call.headers = {{"Content-Type", "application/json"},
                    {"X-Relay-Channel-Id", channel_id},
                    {"X-Relay-Channel-Key", channel_key}};
    call.body = protocol::record_json_text(request);
    call.protocols = platform::AllowedProtocols::kHttpAndHttps;
    return transport.send(call).status == 200;
  }

  std::unique_ptr<RelayApp> app;
  std::unique_ptr<platform::HttpServer> server;
  std::string channel_id;
  std::string channel_key;
  protocol::ClientIdentity identity = protocol::generate_client_identity();
  std::map<std::string, std::deque<protocol::SecureChatRequest>> pools;
  platform::CurlTransport transport;
};

ServedRelay& relay_on(const fs::path& file, std::int64_t rows) {
  static std::map<fs::path, std::unique_ptr<ServedRelay>> relays;
  auto& slot = relays[file];
  if (!slot) slot = std::make_unique<ServedRelay>(file, rows);
  return *slot;
}

void run_route(benchmark::State& state, const fs::path& file, std::int64_t rows,
               std::string_view caller = "route_fresh") {
  auto& relay = relay_on(file, rows);
  for (auto _ : state) {
    state.PauseTiming();
    const auto request = relay.next_request(caller);
    state.ResumeTiming();
    if (!relay.send(request)) {
      state.SkipWithError("the sealed chat call was refused");
      return;
    }
  }
}

void BM_SealedChatRoute(benchmark::State& state) { run_route(state, small_file(), kSmallSeed); }
BENCHMARK(BM_SealedChatRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SealedChatRouteOwnRows(benchmark::State& state) {
  run_route(state, small_file(), kSmallSeed, "route_own");
}
BENCHMARK(BM_SealedChatRouteOwnRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SealedChatRouteLargeFile(benchmark::State& state) {
  run_route(state, large_file(), g_large_seed);
}
BENCHMARK(BM_SealedChatRouteLargeFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Everything the same call commits, through the same relay's store and
// chat service, grouped as the route groups it: the source and account chat
// windows, the channel check with its use, preparation (policy, device key,
// nonce and request id) in one commit, then the fake upstream's answer, the
// audit record and its seal. No HTTP, no envelope, no signature.
void BM_ServiceStoreSequence(benchmark::State& state) {
  auto& relay = relay_on(small_file(), kSmallSeed);
  const auto& rt = relay.runtime();
  // Across repetitions too: every call needs a request id and nonce of its own.
  static std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = std::to_string(++n);
    services::ChatCall call;
    call.request.tenant_id = "service_fresh";
    call.request.user_public_key = "device-public-key";
    call.request.key_id = "device-key";
    call.request.request_id = "service_req_" + id;
    call.request.nonce = "service_nonce_" + id;
    call.request.model_alias = "deepseek-v4-flash";
    call.request.max_tokens = 1000;
    call.payload.messages = {{"system", "You are a careful assistant."},
                             {"user", std::string(2000, 'q')}};
    call.payload.vendor_token = std::string(kToken);
    call.request_ciphertext = protocol::Bytes(2600, 0x5a);
    call.gateway_key_id = rt.server_key_id;
    call.received_at = std::time(nullptr);
    call.channel_id = relay.channel_id;
    services::ChannelAuthAttempt attempt;
    attempt.channel_id = relay.channel_id;
    attempt.channel_key = relay.channel_key;
    state.ResumeTiming();
    auto prepared = rt.store->group_writes([&] {
      rt.store->reserve_rate_limit("secure-chat", "127.0.0.1",
                                   rt.settings.secure_source_limit_per_minute);
      rt.chat->authenticate_channel(attempt, call.request.tenant_id, false);
      return rt.chat->prepare_chat_request(call);
    });
    const auto done = rt.chat->complete_prepared_chat(call, std::move(prepared));
    rt.chat->finalize_audit(done.pending_audit, std::string(64, 'e'),
                            {.encrypted_response_bytes = 900,
                             .chunk_count = 1,
                             .response_format = "secure-response-v1"});
  }
}
BENCHMARK(BM_ServiceStoreSequence)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  auto seeded = tessaron::bench::take_seeded_flag(argc, argv, tessaron::relay::http::g_large_seed);
  auto rest = tessaron::bench::take_number_flag(static_cast<int>(seeded.size()), seeded.data(),
                                                "--own-rows=", tessaron::relay::http::g_own_rows);
  return tessaron::bench::run_benchmarks(
      static_cast<int>(rest.size()), rest.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // Time per call: the route may take 1.25 times the store sequence
        // (0.8 of its calls per second).
        bool ok = reporter.print_ratio("BM_SealedChatRoute", "BM_ServiceStoreSequence",
                                       "sealed chat call, route / store sequence", 1.25);
        ok = reporter.print_ratio("BM_SealedChatRouteLargeFile", "BM_SealedChatRoute",
                                  "sealed chat call, 10^6 audit rows / 10^3", 1.0 / 0.9) &&
             ok;
        ok = reporter.print_ratio("BM_SealedChatRouteOwnRows", "BM_SealedChatRoute",
                                  "sealed chat call, caller with 10^5 rows of its own today / "
                                  "fresh caller",
                                  1.2) &&
             ok;
        return ok;
      });
}
