// tessaron-client: the desktop client. One window shows the launcher page
// while the connector starts, then the connector's own pages.
#include <cstdio>
#include <iostream>

#include "desktop/shell/client_app.hpp"
#include "platform/program_arguments.hpp"

int main(int argc, char** argv) {
  using namespace tessaron::desktop;
  using namespace tessaron::desktop::shell;
  // Before the shell: it would open a display first.
  if (const auto status = tessaron::platform::help_only_arguments_exit(
          "tessaron-client", tessaron::platform::program_arguments(argc, argv),
          client_program_usage(), std::cout, std::cerr)) {
    return *status;
  }

  // Packaged resources (bin/ and .env.example) sit beside the program.
  SupervisorDependencies deps =
      default_supervisor_dependencies(current_process_environment(), executable_dir());
  const auto directories = deps.application;
  auto runtime = std::make_shared<ConnectorRuntime>(std::move(deps));

  Shell shell(client_shell_config(), directories);
  shell.manage(runtime);
  for (auto& [name, handler] : client_commands(runtime)) shell.command(name, handler);
  shell.on_setup(&client_setup);
  try {
    shell.build();
    shell.run(&client_exit);
  } catch (const ShellError& e) {
    std::fprintf(stderr, "Tessaron Client could not start: %s\n", e.what());
    runtime->shutdown();
    return 1;
  }
  return 0;
}
