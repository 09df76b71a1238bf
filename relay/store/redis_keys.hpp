#pragma once

// How the store names what it keeps in Redis.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaron::relay::store {

inline constexpr std::string_view DEFAULT_REDIS_KEY_PREFIX = "tessaron";

// ":" stripped at both ends; "tessaron" when nothing is left.
std::string normalize_redis_key_prefix(std::string_view prefix);

// The prefix, then the parts, joined by ":". A ":" inside a part becomes
// "_", so no part can pose as two; the prefix is taken as it is.
std::string redis_key(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace tessaron::relay::store
