#include "protocol/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "protocol/errors.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::protocol {
namespace {

// The text being written. std::string::push_back is not inlined at -O2 and
// dominated the writer's cost on small values, so bytes go straight into a
// buffer that grows geometrically and is cut to length at the end.
class TextSink {
 public:
  [[gnu::always_inline]] void push_back(char c) {
    if (length_ == text_.size()) grow(1);
    text_[length_++] = c;
  }
  [[gnu::always_inline]] void append(const char* data, std::size_t n) {
    if (text_.size() - length_ < n) grow(n);
    std::memcpy(&text_[length_], data, n);
    length_ += n;
  }
  void append(std::size_t n, char c) {
    if (text_.size() - length_ < n) grow(n);
    std::memset(&text_[length_], c, n);
    length_ += n;
  }
  void append(std::string_view text, std::size_t pos, std::size_t n = std::string_view::npos) {
    const std::string_view part = text.substr(pos, n);
    append(part.data(), part.size());
  }
  [[gnu::always_inline]] TextSink& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  std::string take() && {
    text_.resize(length_);
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    text_.resize(std::max(text_.size() * 2, length_ + n + 256));
  }

  std::string text_;
  std::size_t length_ = 0;
};

// ASCII bytes that are written as they are.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// True when none of the eight bytes at `p` is a control character, a quote,
// a backslash or a non-ASCII byte.
inline bool plain_ascii_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return ((x & kHigh) | below_space | quote | backslash) == 0;
}

void write_string(TextSink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escape in one go.
    std::size_t run = i;
    // Digests and base64url texts are long plain runs: skip them a word at
    // a time before looking at single bytes.
    while (run + 8 <= s.size() && plain_ascii_word(s.data() + run)) run += 8;
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (kPlainAscii[c]) {
        ++run;
        continue;
      }
      if (c < 0x80) break;
      const std::size_t n = utf8_sequence_length(s, run);
      if (n == 0) throw ValueError("JSON text must be valid UTF-8");
      run += n;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i = run + 1;
  }
  out.push_back('"');
}

template <typename Int>
void write_integer(TextSink& out, Int value) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
}

// Shortest round-trip digits, laid out as fixed notation while the decimal
// point falls within 16 places before and 4 after the first digit, else as
// d.ddde±XX; a fixed form always keeps a "." so the value reads back as a
// double.
void write_double(TextSink& out, double v) {
  if (!std::isfinite(v)) throw ValueError("JSON cannot represent NaN or infinity");
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::array<char, 32> digit_buf{};
  std::size_t digit_count = 0;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digit_buf[digit_count++] = ch;
  }
  const std::string_view digits(digit_buf.data(), digit_count);
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point < count) {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    }
    return;
  }
  out.push_back(digits.front());
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  write_integer(out, magnitude);
}

template <typename Json>
constexpr bool kMembersSorted = std::is_same_v<Json, nlohmann::json>;


template <typename Json>
void write_value(TextSink& out, const Json& v, bool sort_keys) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
      write_integer(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      write_integer(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: write_double(out, v.template get<double>()); return;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, sort_keys);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      const auto write_member = [&](const std::string& key, const Json& member) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, member, sort_keys);
      };
      // nlohmann::json keeps its members in a std::map, whose byte order of
      // UTF-8 keys already is code-point order; only insertion-ordered
      // objects need sorting.
      if (!sort_keys || kMembersSorted<Json>) {
        for (auto it = v.cbegin(); it != v.cend(); ++it) write_member(it.key(), it.value());
      } else {
        std::vector<typename Json::const_iterator> members;
        members.reserve(v.size());
        for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (const auto& it : members) write_member(it.key(), it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  throw ValueError("JSON value has no text form");
}

template <typename Json>
std::string write_text(const Json& v, bool sort_keys) {
  TextSink out;
  write_value(out, v, sort_keys);
  return std::move(out).take();
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string canonical_json_text(const nlohmann::json& value) { return write_text(value, true); }
std::string canonical_json_text(const nlohmann::ordered_json& value) {
  return write_text(value, true);
}
std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::json& value) {
  return text_bytes(canonical_json_text(value));
}

bool json_nesting_within_limit(std::string_view text) {
  // Brackets inside strings do not count; a text that is not JSON at all is
  // left for the parser to refuse.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_json_text(std::string_view text) {
  if (!json_nesting_within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json parse_ordered_json_text(std::string_view text) {
  if (!json_nesting_within_limit(text)) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}
std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::ordered_json& value) {
  return text_bytes(canonical_json_text(value));
}
std::string compact_json_text(const nlohmann::ordered_json& value) {
  return write_text(value, false);
}
std::string compact_json_text(const nlohmann::json& value) { return write_text(value, false); }

}  // namespace tessaron::protocol
