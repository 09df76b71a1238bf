#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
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
// The canonical form with every non-ASCII character written as a lower-case
// \uxxxx escape (a surrogate pair above U+FFFF), for JSON that travels in an
// HTTP header and must read back to the same value on any peer.
std::string canonical_ascii_json_text(const nlohmann::json& value);

// Compact form: the same writer with keys in the value's own order; with an
// ordered_json that is field order, as records and sealed plaintexts need.
std::string compact_json_text(const nlohmann::ordered_json& value);
std::string compact_json_text(const nlohmann::json& value);
// Field order indented by two spaces per level, for documents a person saves
// and reads: a member is written `"key": value`, one member or item a line,
// an empty object or array as `{}` or `[]`, and no line break at the end.
// Strings and numbers are written exactly as in the compact form.
std::string pretty_json_text(const nlohmann::ordered_json& value);

// The compact form written piece by piece, for values the caller holds in
// its own types (records), so that no JSON tree is built only to be written
// and thrown away. Each piece is written exactly as compact_json_text writes
// the same value; the caller places the brackets, colons and commas.
class CompactJsonWriter {
 public:
  void punctuation(char c);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  void value(const nlohmann::ordered_json& value);
  std::string take() &&;

 private:
  std::string text_;
  std::size_t length_ = 0;
};

// Reading text that comes from outside. Copying, checking or writing a
// parsed value recurses once per level, so a few hundred kilobytes of "["
// would overflow a thread's stack: deeper nesting is refused like a syntax
// error. Each parsed value costs several times its text, so a document of
// more values, or an object of more members, than any legal message holds
// is refused the same way, before anything is built. Both parsers give a
// discarded value for refused text; `refused_at`, when given, receives the
// byte position of the fault (the text's length for a limit).
inline constexpr std::size_t kMaxJsonNesting = 512;
inline constexpr std::size_t kMaxJsonValues = 1'000'000;
inline constexpr std::size_t kMaxJsonMembers = 100'000;
bool json_text_within_limits(std::string_view text);
nlohmann::json parse_json_text(std::string_view text);
// The members named in `names` of the object in `text`, each as
// parse_json_text would give it (of a repeated member the last), in an object
// of their own, without building the rest of the document. The text is judged
// whole as parse_json_text judges it, limits included: a discarded value for
// text it refuses, and null for a document that is no object.
nlohmann::json parse_json_members(std::string_view text, std::span<const std::string_view> names);
// Objects keep their members in the order the text gives them; a repeated
// key keeps the place where it first appeared and takes its last value.
nlohmann::ordered_json parse_ordered_json_text(std::string_view text,
                                               std::size_t* refused_at = nullptr);

}  // namespace tessaron::protocol
