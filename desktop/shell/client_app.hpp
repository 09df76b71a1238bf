#pragma once

#include <memory>
#include <string>

#include "desktop/connector_supervisor.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/command_table.hpp"

namespace tessaron::desktop::shell {

inline constexpr std::string_view kProductName = "Tessaron Client";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kDescription = "Tessaron Client desktop runtime";
inline constexpr std::string_view kMainWindowLabel = "main";

// What the program prints for --help, and with any other argument, which it
// refuses: both before the shell opens a display.
std::string client_program_usage();

// The application as the client configures its shell.
ShellConfig client_shell_config();

// The page's four commands over the one runtime.
CommandTable client_commands(const std::shared_ptr<ConnectorRuntime>& runtime);

// Maximises the main window, then requests the first start-up.
void client_setup(Shell& shell);

// Shuts the supervisor down on the exit request and on the final exit.
void client_exit(Shell& shell, ShellEvent event);

}  // namespace tessaron::desktop::shell
