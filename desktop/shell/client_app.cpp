/*
 * Configures the shell for this client and connects its events and page commands to one shared
 * ConnectorRuntime. Setup and exit fetch that runtime from the shell by type, so it must be handed
 * to manage() before run(). The commands instead hold it through their own shared pointers.
 */
#include "desktop/shell/client_app.hpp"

#include "desktop/commands.hpp"
#include "desktop/launch_environment.hpp"

namespace tessaron::desktop::shell {

std::string client_program_usage() {
  std::string text;
  text += "Usage: tessaron-client [-h | --help]\n";
  text += "\n";
  text += std::string(kDescription) + ": one window that starts the local Tessaron\n";
  text += "connector (or reuses a current one) and then shows the connector's pages.\n";
  text += "\n";
  text += "It takes no arguments. Its files (" + std::string(kEnvFileName) + ", " +
          std::string(kRuntimeEndpointFileName) + ", " + std::string(kLogFileName) + ")\n";
  text += "live in $XDG_DATA_HOME/" + std::string(kApplicationIdentifier) + ", else in\n";
  text += "~/.local/share/" + std::string(kApplicationIdentifier) + ". In its " +
          std::string(kEnvFileName) + ", " + std::string(kHostKey) + " and\n";
  text += std::string(kPortKey) + " choose the connector's endpoint (default " +
          std::string(kDefaultHost) + ":" + std::to_string(kDefaultPort) + ").\n";
  text +=
      std::string(kConnectorBinaryVariable) + " in the environment names the connector program\n";
  text += "to start instead of the one packaged beside the client.\n";
  return text;
}

ShellConfig client_shell_config() {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kApplicationIdentifier;
  config.description = kDescription;
  // client_setup looks the window up by this same label; with another one the lookup gives null
  // and the window is not maximised.
  config.window_label = kMainWindowLabel;
  config.window_title = kProductName;
  config.start_page = "index.html";
  config.width = 1100;
  config.height = 760;
  config.min_width = 820;
  config.min_height = 620;
  return config;
}

// A command still running on a worker thread keeps the runtime alive through its captured pointer.
CommandTable client_commands(const std::shared_ptr<ConnectorRuntime>& runtime) {
  return {
      {"connector_health", [runtime] { return connector_health(*runtime); }},
      {"connector_endpoint", [runtime] { return connector_endpoint(*runtime); }},
      {"connector_startup_status", [runtime] { return connector_startup_status(*runtime); }},
      {"restart_connector", [runtime] { return restart_connector(runtime); }},
  };
}

// The event loop has not started yet, so slow work here would hold back the page.
void client_setup(Shell& shell) {
  if (ShellWindow* window = shell.window(kMainWindowLabel)) window->maximize();
  start_connector_in_background(shell.state<ConnectorRuntime>());
}

// Closing the window leads to two shutdown calls, one per event, and a signal handled before the
// loop ends adds a third.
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
