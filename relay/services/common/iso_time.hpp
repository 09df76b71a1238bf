#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::services {

// An ISO 8601 date and time as peers write it: "YYYY-MM-DD", "T" or one
// space, "HH:MM" with optional ":SS" and a fraction after the seconds, then
// "Z", "+HH:MM", "-HH:MM" or nothing (read as UTC). Whole Unix seconds, the
// fraction dropped; nothing for any other text, a date alone included.
std::optional<std::int64_t> parse_iso8601_utc(std::string_view text);

// strftime of the UTC calendar time of `unix_seconds`, whatever the
// process's time zone.
std::string format_utc(std::int64_t unix_seconds, const char* pattern);

// "YYYY-MM-DDTHH:MM:SS+00:00".
std::string format_utc_iso(std::int64_t unix_seconds);

}  // namespace tessaron::relay::services
