#include "platform/program_arguments.hpp"

namespace tessaron::platform {

std::optional<int> help_only_arguments_exit(std::span<const char* const> arguments,
                                            std::string_view usage, std::ostream& out,
                                            std::ostream& err) {
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() == 1 && std::string_view(arguments[0]) == "--help") {
    out << usage << std::flush;
    return 0;
  }
  err << usage << std::flush;
  return 2;
}

}  // namespace tessaron::platform
