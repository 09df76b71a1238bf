#include "desktop/shell/command_table.hpp"

#include <cstdio>

#include "desktop/commands.hpp"

namespace tessaron::desktop::shell {

CommandReply run_command(const CommandTable& table, std::string_view name) {
  const auto it = table.find(name);
  if (it == table.end()) {
    return {false, command_error_json(CommandError("unknown command: " + std::string(name)))};
  }
  try {
    return {true, it->second()};
  } catch (const CommandError& e) {
    return {false, command_error_json(e)};
  } catch (const std::exception&) {
    // Only the kind is reported; a command's own text may carry local paths.
    std::fprintf(stderr, "Tessaron Client command %s failed unexpectedly\n", it->first.c_str());
    return {false, command_error_json(CommandError("command failed: " + it->first))};
  }
}

}  // namespace tessaron::desktop::shell
