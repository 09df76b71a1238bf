#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::protocol {

// One step of a UTF-8 reader. A well-formed sequence is `valid` with its
// code point; otherwise `length` covers the maximal subpart of a sequence
// that went wrong (at least one byte), which a lenient reader turns into one
// U+FFFD before it reads on from the byte that broke it.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
  char32_t code_point = 0;
};
Utf8Step next_utf8_step(std::string_view text, std::size_t at);

// Length of the well-formed UTF-8 sequence that starts at `text[at]`, or 0
// when there is none there: overlong forms, surrogates and values past
// U+10FFFF are refused, as JSON texts and sealed plaintexts must be valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Code points as the relay's and connector's length limits count them:
// every byte that does not continue a sequence starts one. It never fails
// on bytes that are not UTF-8: a stray continuation byte adds nothing, any
// other byte counts as one.
std::size_t utf8_code_points(std::string_view text);

// Code points as decode_utf8_lossy would produce them: each maximal invalid
// subpart counts as the one U+FFFD it becomes.
std::size_t utf8_lossy_code_points(std::string_view text);

// The bytes as UTF-8 text with every maximal invalid subpart replaced by
// U+FFFD, for bytes from outside that must become text (a peer's header).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tessaron::protocol
