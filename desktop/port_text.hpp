#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron::desktop {

// A port written with decimal digits only (leading zeros allowed), 0 to 65535.
inline std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tessaron::desktop
