/*
 * Recognises client software by substring search, so a full User-Agent with versions and other
 * products around the name still matches.
 */
#include "protocol/tool_identity.hpp"

#include "protocol/ascii_text.hpp"

namespace tessaron::protocol {

std::string normalize_client_tool(std::span<const std::optional<std::string_view>> values) {
  for (const auto& value : values) {
    std::string text = ascii_lower(ascii_trim(value.value_or(std::string_view{})));
    for (char& c : text) {
      // Folding both characters to a hyphen lets "Cherry Studio" and "cherry_studio" match one
      // needle; the spelling with no separator needs its own.
      if (c == '_' || c == ' ') c = '-';
    }
    if (text.find("workbuddy") != std::string::npos) return std::string(KNOWN_CLIENT_TOOLS[0]);
    if (text.find("codex") != std::string::npos) return std::string(KNOWN_CLIENT_TOOLS[1]);
    if (text.find("cherry-studio") != std::string::npos ||
        text.find("cherrystudio") != std::string::npos) {
      return std::string(KNOWN_CLIENT_TOOLS[2]);
    }
  }
  return std::string(DEFAULT_CLIENT_TOOL);
}

std::string normalize_client_tool(std::initializer_list<std::optional<std::string_view>> values) {
  return normalize_client_tool(std::span(values.begin(), values.size()));
}

}  // namespace tessaron::protocol
