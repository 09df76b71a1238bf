#pragma once

// One truth rule for JSON values read from callers, so the relay and the
// connector agree on what a "stream" or "detail" member asks for.

#include <nlohmann/json_fwd.hpp>

namespace tessaron::protocol {

// Truth as the callers' own languages read a JSON value: null, false, zero,
// and the empty text, list and object are false; everything else (the text
// "false" included) is true.
bool is_truthy(const nlohmann::json& value);
bool is_truthy(const nlohmann::ordered_json& value);

}  // namespace tessaron::protocol
