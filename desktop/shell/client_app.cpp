#include "desktop/shell/client_app.hpp"

#include "desktop/commands.hpp"

namespace tessaron::desktop::shell {

ShellConfig client_shell_config() {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kApplicationIdentifier;
  config.description = kDescription;
  config.window_label = kMainWindowLabel;
  config.window_title = kProductName;
  config.start_page = "index.html";
  config.width = 1100;
  config.height = 760;
  config.min_width = 820;
  config.min_height = 620;
  return config;
}

CommandTable client_commands(const std::shared_ptr<ConnectorRuntime>& runtime) {
  return {
      {"connector_health", [runtime] { return connector_health(*runtime); }},
      {"connector_endpoint", [runtime] { return connector_endpoint(*runtime); }},
      {"connector_startup_status", [runtime] { return connector_startup_status(*runtime); }},
      {"restart_connector", [runtime] { return restart_connector(runtime); }},
  };
}

void client_setup(Shell& shell) {
  if (ShellWindow* window = shell.window(kMainWindowLabel)) window->maximize();
  start_connector_in_background(shell.state<ConnectorRuntime>());
}

void client_exit(Shell& shell, ShellEvent event) {
  switch (event) {
    case ShellEvent::ExitRequested:
    case ShellEvent::Exit:
      // The second call finds no child; the exit is never held back.
      shell.state<ConnectorRuntime>()->shutdown();
      break;
  }
}

}  // namespace tessaron::desktop::shell
