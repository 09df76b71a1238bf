#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::protocol {

// ASCII-only text rules shared by tool and model names, so the relay and the
// connector agree byte for byte whatever the locale.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer: an optional sign and digits only, surrounding white
// space ignored. Anything else, and a value outside int64, is absent.
inline std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
  std::string_view digits = ascii_trim(text);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
  // Digits only: from_chars would stop at "." or "e" and read "1.5" as 1.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // The sign goes back in front of the magnitude, so INT64_MIN fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const char* last = signed_text.data() + signed_text.size();
  const auto [end, ec] = std::from_chars(signed_text.data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// A whole number as settings and the connector's bodies give it: blanks
// around, an optional sign, digits. Beyond int64 it saturates, so clamping
// still gives the bound.
inline std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = ascii_trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    out = out > (kMax - digit) / 10 ? kMax : out * 10 + digit;
  }
  return negative ? -out : out;
}

}  // namespace tessaron::protocol
