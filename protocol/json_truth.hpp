#pragma once

// One truth rule for JSON values read from callers, so the relay and the
// connector agree on what a "stream" or "detail" member asks for.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace tessaron::protocol {

// Truth as the callers' own languages read a JSON value: null, false, zero,
// and the empty text, list and object are false; everything else (the text
// "false" included) is true.
bool is_truthy(const nlohmann::json& value);
bool is_truthy(const nlohmann::ordered_json& value);

// The member `key` of an object, or null when `object` is no object or has
// no such member: callers' bodies may be any JSON at all.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

}  // namespace tessaron::protocol
