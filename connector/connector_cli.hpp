#pragma once

// The program's command line: a few options over the settings the
// environment gave, and the start sequence that serves them.

#include <iosfwd>
#include <string>
#include <vector>

#include "connector/connector_settings.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kProgramDescription = "Run the local Keelwire OpenAI connector";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = Outcome::kRun;
  ConnectorSettings settings;
  // kHelp: the help text; kUsageError: the usage line and the error.
  std::string message;
  // Options that carried a secret, in the order given (names only).
  std::vector<std::string> secret_options;
};

// `args` excludes the program name. Options not given leave their field as
// the environment set it.
CommandLine parse_command_line(const std::vector<std::string>& args, ConnectorSettings settings);

// One line per secret option for standard error, naming the option only.
std::string secret_option_warning(const std::string& option);

// The two banner lines.
std::string connector_banner(const ConnectorSettings& settings);

// The whole program: watchdog, settings, command line, application, banner,
// serving until a signal. Returns the exit status.
int run_connector(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tessaron::connector
