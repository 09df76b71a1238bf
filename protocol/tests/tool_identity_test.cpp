/*
 * Pins how client header values map to a tool name: values are tried in order, the first one that
 * contains a known name decides, and OpenAI-compatible is the answer when none does.
 */
#include "protocol/tool_identity.hpp"

#include <gtest/gtest.h>

namespace tessaron::protocol {
namespace {

TEST(ToolIdentityTest, HeaderValuesMapToKnownTools) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string_view>> values;
    const char* tool;
  };
  // Order matters in two ways. Across values the earlier one wins, so codex then workbuddy gives
  // Codex; inside a single value workbuddy is preferred wherever it stands, so codex-workbuddy
  // gives WorkBuddy.
  const Case cases[] = {
      {"Cherry_Studio in any case", {"my CHERRY_studio/1.2"}, "Cherry Studio"},
      {"cherry studio with a space", {"  Cherry Studio  "}, "Cherry Studio"},
      {"cherrystudio run together", {"CherryStudio"}, "Cherry Studio"},
      {"empty text", {""}, "OpenAI-compatible"},
      {"absent value", {std::nullopt}, "OpenAI-compatible"},
      {"no values", {}, "OpenAI-compatible"},
      {"curl agent", {"curl/8.4.0"}, "OpenAI-compatible"},
      {"word codex", {"openai codex cli"}, "Codex"},
      {"unrelated then WorkBuddy", {"python-requests/2.31", "WorkBuddy/3.0"}, "WorkBuddy"},
      {"absent then codex", {std::nullopt, "Codex"}, "Codex"},
      {"first match wins", {"codex", "workbuddy"}, "Codex"},
      {"workbuddy before codex in one value", {"codex-workbuddy"}, "WorkBuddy"},
      {"non-ASCII capitals are not folded", {"ＣＯＤＥＸ"}, "OpenAI-compatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalize_client_tool(std::span(c.values)), c.tool);
  }
  // An underscore is accepted within Cherry_Studio but not within Work_Buddy, whatever the case.
  EXPECT_EQ(normalize_client_tool({"x", "WORK_BUDDY"}), "OpenAI-compatible");
  EXPECT_EQ(normalize_client_tool({"x", "Work_Buddy"}), "OpenAI-compatible");
  EXPECT_EQ(normalize_client_tool({"x", "WorkBuddy"}), "WorkBuddy");
}

}  // namespace
}  // namespace tessaron::protocol
