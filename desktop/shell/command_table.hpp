#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessaron::desktop::shell {

// A page command: no arguments, a compact JSON result; a failure throws
// desktop::CommandError with the text the page is shown.
using CommandHandler = std::function<std::string()>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// What goes back over the page bridge: the result's JSON text when `ok`,
// otherwise the JSON string the call is rejected with.
struct CommandReply {
  bool ok = false;
  std::string json;

  bool operator==(const CommandReply&) const = default;
};

// Runs one command to its end on the calling thread; the boundary where a
// command's failure becomes the page's rejection.
CommandReply run_command(const CommandTable& table, std::string_view name);

}  // namespace tessaron::desktop::shell
