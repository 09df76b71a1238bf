#pragma once

// What the relay tells about an account from its audit documents: totals,
// today's usage against the daily budget, and the plain-language items of
// its call history.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tessaron::relay::store {

inline constexpr std::int64_t UTC_DAY_SECONDS = 86400;

// The first second of the UTC day holding `unix_seconds`.
std::int64_t utc_day_start(std::int64_t unix_seconds);

}  // namespace tessaron::relay::store
