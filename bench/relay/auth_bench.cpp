// The portal session read against what lies beneath it, and a quick route's
// tail latency while password sign-ins load the relay, each a ratio of the
// same run:
// - GET /v1/auth/me with a live session, served, against a served route
//   that makes no store call (time ratio at most 2), and, shown without a
//   limit, against the store's portal_account_for_session alone (the round
//   trip dominates a read this small);
// - the p99 of GET /v1/auth/me while 8 clients sign in by password without
//   pause, against its p99 with the relay idle (at most 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/served_relay.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::bench {
namespace {

constexpr std::string_view kPassword = "bench-password-correct-horse";

struct SignedIn {
  ServedRelay relay{"auth"};
  std::string session;

  SignedIn() {
    const std::string email = "bench@example.com";
    const auto registered = relay.call(
        "POST", "/v1/auth/register", {{"Content-Type", "application/json"}},
        nlohmann::json{{"role", "user"}, {"email", email}, {"password", kPassword}}.dump());
    if (registered.status != 200) throw std::runtime_error("register: " + registered.body);
    session = sign_in();
  }

  std::string sign_in() {
    const auto answer =
        relay.call("POST", "/v1/auth/login", {{"Content-Type", "application/json"}},
                   nlohmann::json{{"email", "bench@example.com"}, {"password", kPassword}}.dump());
    if (answer.status != 200) throw std::runtime_error("login: " + answer.body);
    return nlohmann::json::parse(answer.body)["session_token"].get<std::string>();
  }

  // Whether the relay knew the session, asked over `client`'s connection.
  bool me(KeptAliveClient& client) {
    const auto answer =
        client.request("GET", "/v1/auth/me", {{"Authorization", "Bearer " + session}});
    return answer.status == 200 && answer.body.find("\"authenticated\":true") != std::string::npos;
  }
};

SignedIn& signed_in() {
  static SignedIn s;
  return s;
}

void BM_AuthMeRoute(benchmark::State& state) {
  auto& s = signed_in();
  KeptAliveClient client(s.relay.port());
  for (auto _ : state) {
    if (!s.me(client)) state.SkipWithError("session refused");
  }
}
BENCHMARK(BM_AuthMeRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PingRoute(benchmark::State& state) {
  auto& s = signed_in();
  KeptAliveClient client(s.relay.port());
  for (auto _ : state) {
    if (client.request("GET", "/bench/ping").status != 200) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_PingRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PortalAccountForSession(benchmark::State& state) {
  auto& s = signed_in();
  for (auto _ : state) {
    auto account = s.relay.store().portal_account_for_session(s.session);
    if (!account) state.SkipWithError("session refused");
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_PortalAccountForSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

double p99_of_me(SignedIn& s, KeptAliveClient& client, int calls) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!s.me(client)) throw std::runtime_error("session refused");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[static_cast<std::size_t>(calls * 99 / 100)];
}

// Prints the loaded / idle p99 ratio; false when it is above 2.
bool tail_under_sign_ins() {
  auto& s = signed_in();
  constexpr int kCalls = 1000;
  KeptAliveClient client(s.relay.port());
  p99_of_me(s, client, 100);  // warm caches
  const double idle = p99_of_me(s, client, kCalls);
  std::atomic<bool> stop{false};
  std::atomic<int> sign_ins{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) {
        s.sign_in();
        sign_ins.fetch_add(1);
      }
    });
  }
  while (sign_ins.load() < 8) std::this_thread::yield();
  const double loaded = p99_of_me(s, client, kCalls);
  stop = true;
  for (auto& t : load) t.join();
  const double ratio = loaded / idle;
  std::printf("GET /v1/auth/me p99 idle %.0f us, under 8 password sign-ins %.0f us (%d sign-ins)\n",
              idle, loaded, sign_ins.load());
  std::printf("quick route p99 under 8 sign-ins / idle: %.3fx (limit 2.00x) %s\n", ratio,
              ratio <= 2.0 ? "ok" : "EXCEEDED");
  return ratio <= 2.0;
}

}  // namespace
}  // namespace tessaron::bench

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // Shown without a limit: the route's round trip dominates a store read
        // this small, so the served route without a store call is the baseline.
        reporter.print_ratio("BM_AuthMeRoute", "BM_PortalAccountForSession",
                             "GET /v1/auth/me / portal_account_for_session");
        bool ok =
            reporter.print_ratio("BM_AuthMeRoute", "BM_PingRoute",
                                 "GET /v1/auth/me / a served route without guard or store", 2.0);
        ok = tessaron::bench::tail_under_sign_ins() && ok;
        return ok;
      });
}
