// tessaron-client: the desktop client. One window shows the launcher page
// while the connector starts, then the connector's own pages.
#include <cstdio>

#include "desktop/shell/client_app.hpp"

int main() {
  using namespace tessaron::desktop;
  using namespace tessaron::desktop::shell;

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
