/*
 * Settles a command line that may hold nothing but help requests, returning an exit status for the
 * caller to end with, or nullopt to carry on.
 */
#include "platform/program_arguments.hpp"

#include <algorithm>
#include <string>

namespace tessaron::platform {
namespace {

bool asks_for_help(std::string_view argument) { return argument == "-h" || argument == "--help"; }

std::string refusal(std::string_view argument) {
  // Only text starting with a dash is echoed, cut at the first "=": "--token=abc" is reported as
  // "--token".
  if (!argument.starts_with("-")) return "unrecognized positional argument";
  return "unrecognized argument: " + std::string(argument.substr(0, argument.find('=')));
}

}  // namespace

std::optional<int> help_only_arguments_exit(std::string_view program,
                                            std::span<const char* const> arguments,
                                            std::string_view usage, std::ostream& out,
                                            std::ostream& err) {
  if (arguments.empty()) return std::nullopt;
  // One refused argument outweighs any help request, so "--help extra" returns 2.
  const auto refused = std::find_if(arguments.begin(), arguments.end(),
                                    [](const char* argument) { return !asks_for_help(argument); });
  if (refused == arguments.end()) {
    out << usage << std::flush;
    return 0;
  }
  err << usage << program << ": error: " << refusal(*refused) << "\n" << std::flush;
  return 2;
}

}  // namespace tessaron::platform
