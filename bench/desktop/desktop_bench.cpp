// Probe, port-search and restart timings. Restarts run against the real
// connector program when it is part of the build, and against the fake one of
// the desktop tests.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/connector_supervisor.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace tessaron::desktop;

struct Listener {
  tessaron::platform::UniqueFd fd;
  std::uint16_t port = 0;
};

// A listener that never accepts: connections complete in the backlog and
// then hear nothing, like a silent peer.
Listener listen_on(std::uint16_t port) {
  Listener out;
  out.fd = tessaron::platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(out.fd.get(), 4096) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  out.port = ntohs(address.sin_port);
  return out;
}

std::uint16_t closed_port() { return listen_on(0).port; }

void BM_ProbeFreePort(benchmark::State& state) {
  const std::uint16_t port = closed_port();
  for (auto _ : state) benchmark::DoNotOptimize(connector_health_report("127.0.0.1", port));
}
BENCHMARK(BM_ProbeFreePort)->Unit(benchmark::kMillisecond);

void BM_ProbeSilentPeer(benchmark::State& state) {
  const Listener silent = listen_on(0);
  for (auto _ : state) benchmark::DoNotOptimize(connector_health_report("127.0.0.1", silent.port));
}
BENCHMARK(BM_ProbeSilentPeer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The fallback search costs one port test per taken port: 23 of them when the
// whole range 18998..19020 is held.
void BM_FallbackSearch23TakenPorts(benchmark::State& state) {
  std::vector<Listener> taken;
  for (int attempt = 0; taken.size() < 23 && attempt < 50; ++attempt) {
    taken.clear();
    taken.push_back(listen_on(0));
    try {
      for (int i = 1; i < 23; ++i) taken.push_back(listen_on(taken.front().port + i));
    } catch (const std::runtime_error&) {
      taken.clear();
    }
  }
  for (auto _ : state) {
    for (const Listener& l : taken) benchmark::DoNotOptimize(is_port_open("127.0.0.1", l.port));
  }
}
BENCHMARK(BM_FallbackSearch23TakenPorts)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(TESSARON_CONNECTOR_PROGRAM) || defined(TESSARON_FAKE_CONNECTOR)
// Each iteration is one restart as the page asks for it: the supervisor kills
// the connector it started, starts a new one on the same port and waits for
// its health answer. A connector that is not listening yet at the first probe
// costs a whole 500 ms poll step.
void BM_RestartToReady(benchmark::State& state, const char* program, const char* settings) {
  char pattern[] = "/tmp/tessaron-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root / "app" / "bin");
  std::ofstream(root / "app" / ".env.example")
      << "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=" << closed_port() << "\n"
      << settings;
  EnvMap client_env = current_process_environment();
  client_env[std::string(kConnectorBinaryVariable)] = program;
  SupervisorDependencies deps = default_supervisor_dependencies(client_env, root / "app");
  deps.application = std::make_shared<FixedApplicationHandle>(root / "app", root / "data");
  deps.standard_error = [](std::string_view) {};
  auto runtime = std::make_shared<ConnectorRuntime>(std::move(deps));
  const auto became_ready = [&] {
    for (;;) {
      const ConnectorStartupPhase phase = runtime->status().phase;
      if (phase == ConnectorStartupPhase::Ready) return true;
      if (phase == ConnectorStartupPhase::Failed) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  start_connector_in_background(runtime);
  if (became_ready()) {
    for (auto _ : state) {
      start_connector_in_background(runtime);
      if (!became_ready()) {
        state.SkipWithError("the connector failed to restart");
        break;
      }
    }
  } else {
    state.SkipWithError("the connector failed to start");
  }
  runtime->shutdown();
  std::filesystem::remove_all(root);
}
#endif

#ifdef TESSARON_CONNECTOR_PROGRAM
BENCHMARK_CAPTURE(BM_RestartToReady, real_connector, TESSARON_CONNECTOR_PROGRAM,
                  "SECURE_CONNECTOR_GATEWAY_BASE_URL=http://127.0.0.1:8097\n"
                  "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL=http://127.0.0.1:8097/v1\n")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
#endif

// The supervisor's own share: a stand-in that listens at once.
#ifdef TESSARON_FAKE_CONNECTOR
BENCHMARK_CAPTURE(BM_RestartToReady, fake_connector, TESSARON_FAKE_CONNECTOR,
                  "FAKE_CONNECTOR_MODE=ready\n")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
