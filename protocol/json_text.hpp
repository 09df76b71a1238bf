#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tessaron::protocol {

// The project's one JSON text writer. No whitespace, non-ASCII characters
// written raw, control characters as lower-case \u00xx, integers in decimal
// and doubles in their shortest round-trip form with a "." or an exponent.
// NaN, infinities, invalid UTF-8 and binary values are refused with ValueError.
//
// Canonical form: object keys sorted by code point at every level. Everything
// that is signed, hashed or bound as associated data uses it.
std::string canonical_json_text(const nlohmann::json& value);
std::string canonical_json_text(const nlohmann::ordered_json& value);
std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::json& value);
std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::ordered_json& value);

// Compact form: the same writer with keys in the value's own order; with an
// ordered_json that is field order, as records and sealed plaintexts need.
std::string compact_json_text(const nlohmann::ordered_json& value);
std::string compact_json_text(const nlohmann::json& value);

}  // namespace tessaron::protocol
