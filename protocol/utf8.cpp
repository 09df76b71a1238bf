/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy counting and lossy conversion
 * on that single decoder, so they agree on where a broken sequence ends. Their loops finish
 * because a step is at least one byte long, even on bad input. utf8_code_points stands apart: it
 * looks only at each byte's top two bits.
 */
#include "protocol/utf8.hpp"

#include <cstdint>

namespace tessaron::protocol {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Requires `at` < bytes.size(): the lead byte is read without a bounds check.
Utf8Step next_utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  char32_t value = 0;
  // C0 and C1 could only start overlong forms, so they fall through to the one-byte failure.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
    // surrogate.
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
    // The offending byte is not counted: E2 82 41 gives length 2, and the next step reads 41 as
    // "A".
    if (b < low || b > high) return {k, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {length, true, value};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const Utf8Step step = next_utf8_step(text, at);
  return step.valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Most text checked is ASCII (paths, headers, log fields): its bytes
    // are passed over without decoding a step each.
    if (static_cast<std::uint8_t>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = next_utf8_step(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::size_t utf8_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t utf8_lossy_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += next_utf8_step(text, at).length;
  return count;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out.append(kReplacement);
    }
    at += step.length;
  }
  return out;
}

}  // namespace tessaron::protocol
