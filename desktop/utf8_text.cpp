#include "desktop/utf8_text.hpp"

#include <cstdint>
#include <optional>

namespace tessaron::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;       // bytes consumed
  bool valid;               // false: the consumed bytes become one U+FFFD
  char32_t code_point = 0;  // when valid
};

// Follows the "maximal subpart" rule, so a truncated sequence costs one
// replacement character and the byte that broke it is decoded afresh.
Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size()) return {k, false};
    const std::uint8_t b = byte(at + k);
    const std::uint8_t low = k == 1 ? second_low : 0x80;
    const std::uint8_t high = k == 1 ? second_high : 0xBF;
    if (b < low || b > high) return {k, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {length, true, value};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence s = next_sequence(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      out.append(kReplacement);
    }
    at += s.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence s = next_sequence(bytes, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Sequence s = next_sequence(text, at);
    if (!s.valid || !is_unicode_white_space(s.code_point)) out.append(text.substr(at, s.length));
    at += s.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence s = next_sequence(text, begin);
    if (!s.valid || !is_unicode_white_space(s.code_point)) break;
    begin += s.length;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Sequence s = next_sequence(text, at);
    at += s.length;
    if (!s.valid || !is_unicode_white_space(s.code_point)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessaron::desktop
