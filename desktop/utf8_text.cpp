/*
 * Walks UTF-8 text one step at a time to drop white space, either everywhere or only at the two
 * ends. Both walks share one white-space test and leave decoding to the protocol core. Removal
 * builds a new string, whereas trimming returns a view into the caller's bytes, which must outlive
 * it.
 */
#include "desktop/utf8_text.hpp"

#include "protocol/utf8.hpp"

namespace tessaron::desktop {

// The protocol core reads UTF-8 for the whole program; the helpers here only
// add the client's white-space rules on top.
std::string decode_utf8_lossy(std::string_view bytes) { return protocol::decode_utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) { return protocol::is_valid_utf8(bytes); }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const protocol::Utf8Step s = protocol::next_utf8_step(text, at);
    // A step that does not decode counts as text, so its bytes are kept unchanged.
    if (!s.valid || !is_unicode_white_space(s.code_point)) out.append(text.substr(at, s.length));
    at += s.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const protocol::Utf8Step s = protocol::next_utf8_step(text, begin);
    if (!s.valid || !is_unicode_white_space(s.code_point)) break;
    begin += s.length;
  }
  // `end` moves only past text: for " a b " begin is 1 and end stops at 4, leaving "a b".
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const protocol::Utf8Step s = protocol::next_utf8_step(text, at);
    at += s.length;
    if (!s.valid || !is_unicode_white_space(s.code_point)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessaron::desktop
