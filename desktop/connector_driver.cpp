// Starts a connector program through the supervisor, waits until it is ready
// or has failed, then shuts it down. Exit status 0 only when it became ready.
//
//   tessaron_connector_driver PROGRAM [--data-dir DIR] [--resources DIR]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "desktop/connector_supervisor.hpp"

namespace {

using namespace tessaron::desktop;

int usage() {
  std::fputs("usage: tessaron_connector_driver PROGRAM [--data-dir DIR] [--resources DIR]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string program = argv[1];
  std::filesystem::path data_dir;
  std::filesystem::path resources = executable_dir();
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string option = argv[i];
    if (option == "--data-dir") {
      data_dir = argv[i + 1];
    } else if (option == "--resources") {
      resources = argv[i + 1];
    } else {
      return usage();
    }
  }

  EnvMap client_environment = current_process_environment();
  client_environment[std::string(kConnectorBinaryVariable)] = program;
  SupervisorDependencies deps = default_supervisor_dependencies(client_environment, resources);
  if (!data_dir.empty()) {
    deps.application = std::make_shared<FixedApplicationHandle>(resources, data_dir);
  }
  const auto application = deps.application;
  auto runtime = std::make_shared<ConnectorRuntime>(std::move(deps));

  const auto began = std::chrono::steady_clock::now();
  start_connector_in_background(runtime);
  ConnectorStartupStatus status = runtime->status();
  // The run reports through the published status only, so it is polled like the page does.
  while (status.phase != ConnectorStartupPhase::Ready &&
         status.phase != ConnectorStartupPhase::Failed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = runtime->status();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::printf("%s: %s (%lld ms)\n", std::string(phase_text(status.phase)).c_str(),
              status.detail.c_str(), static_cast<long long>(took.count()));

  int exit_code = 1;
  if (status.phase == ConnectorStartupPhase::Ready) {
    SocketProbe probe;
    const ConnectorEnvironment env = connector_environment(*application, probe);
    const ConnectorHealth health = probe.health(env.endpoint.host, env.endpoint.port);
    std::printf("endpoint %s: %s\n", env.endpoint.base_url.c_str(), health.status.c_str());
    if (health.ready) exit_code = 0;
  }
  runtime->shutdown();
  return exit_code;
}
