#pragma once

// Internal to the cashier adapter and its flows: how the cashier's JSON
// values are read. Pulls in nlohmann; never include it from a public header.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::services::cashier_detail {

// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name);

// A value as text: a string as it is, an integer in decimal, null as empty,
// anything else as its compact JSON text.
std::string value_text(const nlohmann::json& value);

// The one reading of the cashier's positive integers: a JSON integer, or
// trimmed ASCII digit text without sign or leading zero, above 0 and within
// int64_t. Booleans and floats (100.0 too) are refused.
std::optional<std::int64_t> positive_integer(const nlohmann::json& value);

}  // namespace tessaron::relay::services::cashier_detail
