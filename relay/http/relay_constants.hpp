#pragma once

// Values the relay's route families share, kept in one place so that no text
// or amount is typed twice.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessaron::relay::http {

inline constexpr std::string_view APP_TITLE = "Keelwire Relay";
inline constexpr std::string_view APP_VERSION = "0.1.0";

// Prefixes of secrets that must never appear in a report or an export: the
// relay's account tokens, channel keys, local connector keys, and the prefix
// provider API keys share.
inline constexpr std::array<std::string_view, 4> SENSITIVE_TOKEN_MARKERS{"sat_", "sch_", "slc_",
                                                                         "sk-"};

// Downloads and exports that carry an account's data are never cached.
inline constexpr std::string_view NO_STORE = "no-store";

// The name the access records are written under.
inline constexpr std::string_view ACCESS_LOGGER_NAME = "keelwire_relay.access";

// The directory "static" beside the relay program, whose pages and assets
// are served under /static.
std::filesystem::path default_static_dir();

}  // namespace tessaron::relay::http
