#pragma once

// The command line of a program that is configured by its environment and
// takes no arguments but --help. Decided before anything else runs, so that
// asking for help never reads settings, opens a display or binds a port.

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace tessaron::platform {

// The exit status when the arguments (without the program name) end the
// program at once: 0 when they only ask for help (-h, --help), with `usage`
// on `out`; 2 for
// anything else, with `usage` on `err` and then a line "PROGRAM: error: "
// naming the first argument refused. An option is named by the part before
// any "=", and a word not at all: either may be a secret typed in the wrong
// place. None for no arguments.
std::optional<int> help_only_arguments_exit(std::string_view program,
                                            std::span<const char* const> arguments,
                                            std::string_view usage, std::ostream& out,
                                            std::ostream& err);

// The arguments of main() after the program name.
inline std::span<const char* const> program_arguments(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

}  // namespace tessaron::platform
