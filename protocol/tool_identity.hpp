#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaron::protocol {

inline constexpr std::array<std::string_view, 3> KNOWN_CLIENT_TOOLS = {"WorkBuddy", "Codex",
                                                                       "Cherry Studio"};
inline constexpr std::string_view DEFAULT_CLIENT_TOOL = "OpenAI-compatible";

// Maps request header values (the relay passes X-Tessaron-Client, then
// User-Agent) to one of the four tool names. Each value is trimmed,
// ASCII-lower-cased and has "_" and " " turned into "-"; the first value that
// names a tool wins, even when a later one names another. Absent values count
// as empty.
std::string normalize_client_tool(std::span<const std::optional<std::string_view>> values);
std::string normalize_client_tool(std::initializer_list<std::optional<std::string_view>> values);

}  // namespace tessaron::protocol
