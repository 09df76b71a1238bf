// The user workspace through the whole application (routing, session
// guard, the service and store calls, the answer's JSON) against the same
// service and store calls made directly, and the call history of one
// account beside 10^3 and 10^6 calls of other accounts.
//
//   relay_portal_user_bench [--seeded=N]   (the large table's rows, 10^6)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http.hpp"
#include "relay/http/billing_routes.hpp"
#include "relay/http/portal_user_routes.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

// This is not constant because main hands it to the flag parser. It is read once, when large_app()
// first builds its store, and a change after that has no effect.
std::int64_t g_seeded = 1'000'000;
constexpr std::int64_t kSmallTable = 1'000;
// This is more than the 50 calls the history benchmarks ask for, so their page can be filled from
// the account's own rows.
constexpr std::int64_t kOwnCalls = 60;
constexpr std::string_view kAccount = "acct-bench-user";
constexpr std::string_view kSession = "tns_bench-user-session";

// One application over its own database file, started as the server
// starts it, with a signed-in user whose account holds kOwnCalls calls and
// `others` calls of other accounts beside them.
class BenchApp {
 public:
  // The order matters: the application is created, its start hooks run, and only then is it
  // seeded, because seed() works through the runtime's own services and store.
  BenchApp(const std::string& name, std::int64_t others) {
    settings::Settings settings;
    settings.database_path = (bench::scratch().path() / (name + ".sqlite3")).string();
    settings.fake_upstream = true;
    settings.bootstrap_vendor_token = "bench-token";
    // The access log and the security headers are off here, so their cost is not part of the
    // route's time.
    settings.enable_access_log = false;
    settings.enable_security_headers = false;
    AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    options.log_sinks = {std::make_shared<platform::MemoryLogSink>(),
                         std::make_shared<platform::MemoryLogSink>()};
    options.static_dir = bench::scratch().path() / "no-static";
    app_ = create_app(settings, std::move(options));
    app_.router->run_start_hooks();
    seed(others);
  }
  ~BenchApp() { app_.router->run_stop_hooks(); }

  const RelayRuntime& runtime() const { return *app_.slot->runtime(); }

  // The request goes straight to the router in this process, with no socket between. The bearer
  // token is the session that seed() stored, and without it the request would carry no sign-in.
  platform::Response get(const std::string& path) const {
    platform::RequestInit init;
    init.method = "GET";
    init.target = path;
    init.headers.add("Authorization", "Bearer " + std::string(kSession));
    init.peer_address = "127.0.0.1";
    platform::Request request(std::move(init));
    return app_.router->handle(request);
  }

 private:
  // Each step needs the one before: the portal user is created for the account, and the session
  // takes the id that creating the user returned.
  void seed(std::int64_t others) {
    const auto& rt = runtime();
    protocol::AdminAccountCreateRequest create;
    create.account_id = std::string(kAccount);
    rt.admin->create_account(create);
    const auto portal = rt.store->create_portal_account(
        "user", "bench@example.com", "correct-horse-battery", "Bench", std::nullopt, kAccount);
    // The lifetime is 31,536,000 seconds, one year, so the session does not run out during a run.
    rt.store->create_portal_session(portal.id, kSession, "bench", 86'400 * 365);
    const std::int64_t now = rt.clock->unix_seconds();
    // Written in one transaction, as a store would hold them after months.
    rt.store->transaction(store::TxBegin::lazy, [&](store::Connection& db) {
      // Rows 0 to 59 belong to the measured account and the rest are spread over 500 others: row
      // 60 goes to acct-other-60 and row 500 to acct-other-0. With 1,000 other calls each of those
      // accounts holds 2, and with 1,000,000 each holds 2,000.
      for (std::int64_t i = 0; i < others + kOwnCalls; ++i) {
        const bool own = i < kOwnCalls;
        const std::string id = "req-" + std::to_string(i);
        const std::string tenant =
            own ? std::string(kAccount) : "acct-other-" + std::to_string(i % 500);
        // The times repeat over the hour before now: row 0 is 3600 seconds old, row 3599 one
        // second old, and row 3600 is 3600 seconds old again. The account's own 60 calls therefore
        // lie in the oldest minute, among other accounts' calls with the same times in the large
        // table.
        db.execute(
            "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
            "created_at) VALUES (?1, ?2, ?3, ?4, 'deepseek-v4-flash', ?5)",
            {id, tenant, "hash-" + id,
             std::string(R"({"token_usage":12,"token_usage_prompt":8,"token_usage_completion":4})"),
             now - 3600 + i % 3600});
      }
    });
  }

  RelayApp app_;
};

BenchApp& small_app() {
  static BenchApp app("small", kSmallTable);
  return app;
}
BenchApp& large_app() {
  // The row count is taken at the first call, so main must parse its flag before it calls this.
  static BenchApp app("large", g_seeded);
  return app;
}

void BM_WorkspaceRoute(benchmark::State& state) {
  const auto& app = small_app();
  for (auto _ : state) {
    // One call covers routing, the session check, the service and store work and the JSON, which
    // BM_WorkspaceDirect does without the router.
    auto response = app.get("/v1/portal/user");
    if (response.status() != 200) state.SkipWithError("workspace answer was not 200");
    benchmark::DoNotOptimize(response.body());
  }
}
BENCHMARK(BM_WorkspaceRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the route asks of the services and the store, in its order, with the
// answer's record written as the route writes it.
void BM_WorkspaceDirect(benchmark::State& state) {
  const auto& app = small_app();
  const auto& rt = app.runtime();
  for (auto _ : state) {
    // The session is not used further on. It is looked up because the route's guard has to do so,
    // and leaving it out would make the direct side too cheap.
    const auto session = rt.store->portal_account_for_session(kSession);
    protocol::PortalUserWorkspaceResponse out;
    out.account = rt.accounts->status(kAccount);
    out.recent_requests = rt.accounts->request_items(kAccount, WORKSPACE_RECENT_REQUESTS).items;
    // The plan is optional in the account status and is read here without a check, so the account
    // must have one. The entitlements are then copied from this plan, which is why it is set
    // first.
    out.plan = *out.account.plan;
    out.entitlements = out.plan.entitlements;
    ensure_user_billing(rt, kAccount);
    out.billing = rt.store->billing_summary(kAccount);
    // This comes after the summary is assigned, which would otherwise overwrite the mode.
    out.billing.payment_mode = std::string(billing_payment_mode(rt));
    out.distribution_config = user_distribution_config_response(rt, kAccount);
    benchmark::DoNotOptimize(session);
    // The text is written inside the timed loop because the route's time includes writing its
    // answer too.
    benchmark::DoNotOptimize(protocol::record_json_text(out));
  }
}
BENCHMARK(BM_WorkspaceDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both history benchmarks share this body and differ only in the application passed in, so their
// ratio shows what the other accounts' rows cost.
void calls_page(benchmark::State& state, const BenchApp& app) {
  for (auto _ : state) {
    auto response = app.get("/v1/portal/user/calls?limit=50");
    if (response.status() != 200) state.SkipWithError("calls answer was not 200");
    benchmark::DoNotOptimize(response.body());
  }
}

void BM_CallsBesideSmallTable(benchmark::State& state) { calls_page(state, small_app()); }
BENCHMARK(BM_CallsBesideSmallTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CallsBesideLargeTable(benchmark::State& state) { calls_page(state, large_app()); }
BENCHMARK(BM_CallsBesideLargeTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  // The returned arguments stay in this variable because run_benchmarks is given a pointer into
  // them.
  auto args = tessaron::bench::take_seeded_flag(argc, argv, tessaron::relay::http::g_seeded);
  // Both stores are seeded before any timing starts.
  tessaron::relay::http::small_app();
  tessaron::relay::http::large_app();
  return tessaron::bench::run_benchmarks(
      static_cast<int>(args.size()), args.data(),
      tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // Both results are stored before they are combined, so the second ratio is printed even if
        // the first is over its limit.
        const bool workspace = reporter.print_ratio(
            "BM_WorkspaceRoute", "BM_WorkspaceDirect",
            "GET /v1/portal/user / its service and store calls made directly", 1.3);
        const bool calls = reporter.print_ratio(
            "BM_CallsBesideLargeTable", "BM_CallsBesideSmallTable",
            "GET /v1/portal/user/calls beside 10^6 / beside 10^3 other calls", 1.2);
        return workspace && calls;
      });
}
