#include "protocol/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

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
  // A piecewise writer keeps the buffer between pieces without cutting it.
  TextSink() = default;
  TextSink(std::string&& text, std::size_t length) : text_(std::move(text)), length_(length) {}
  void hand_back(std::string& text, std::size_t& length) && {
    text = std::move(text_);
    length = length_;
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

// What a writer call asks for beyond the shared rules.
struct WriteMode {
  bool sort_keys = false;
  // Every non-ASCII character as \uxxxx, above U+FFFF as a surrogate pair.
  bool ascii_only = false;
  // Spaces per nesting level; 0 writes no whitespace at all.
  std::size_t indent = 0;
};

constexpr char kHex[] = "0123456789abcdef";

void write_u_escape(TextSink& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void write_string(TextSink& out, std::string_view s, bool ascii_only) {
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
      if (c < 0x80 || ascii_only) break;
      const std::size_t n = utf8_sequence_length(s, run);
      if (n == 0) throw ValueError("JSON text must be valid UTF-8");
      run += n;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    if (c >= 0x80) {
      const Utf8Step step = next_utf8_step(s, run);
      if (!step.valid) throw ValueError("JSON text must be valid UTF-8");
      const std::uint32_t cp = step.code_point;
      if (cp > 0xFFFF) {
        write_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        write_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        write_u_escape(out, cp);
      }
      i = run + step.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        write_u_escape(out, c);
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
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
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
void write_value(TextSink& out, const Json& v, WriteMode mode, std::size_t depth = 0) {
  // Between members and items of an indented form: a line break and the
  // indent of `level`; nothing in the compact forms.
  const auto break_line = [&](std::size_t level) {
    if (mode.indent == 0) return;
    out.push_back('\n');
    out.append(level * mode.indent, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      write_integer(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      write_integer(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      write_double(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>(), mode.ascii_only);
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        break_line(depth + 1);
        write_value(out, item, mode, depth + 1);
      }
      if (!first) break_line(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      const auto write_member = [&](const std::string& key, const Json& member) {
        if (!first) out.push_back(',');
        first = false;
        break_line(depth + 1);
        write_string(out, key, mode.ascii_only);
        out.push_back(':');
        if (mode.indent != 0) out.push_back(' ');
        write_value(out, member, mode, depth + 1);
      };
      // nlohmann::json keeps its members in a std::map, whose byte order of
      // UTF-8 keys already is code-point order; only insertion-ordered
      // objects need sorting.
      if (!mode.sort_keys || kMembersSorted<Json>) {
        for (auto it = v.cbegin(); it != v.cend(); ++it) write_member(it.key(), it.value());
      } else {
        std::vector<typename Json::const_iterator> members;
        members.reserve(v.size());
        for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (const auto& it : members) write_member(it.key(), it.value());
      }
      if (!first) break_line(depth);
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
std::string write_text(const Json& v, WriteMode mode) {
  TextSink out;
  write_value(out, v, mode);
  return std::move(out).take();
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string canonical_json_text(const nlohmann::json& value) {
  return write_text(value, WriteMode{.sort_keys = true});
}
std::string canonical_json_text(const nlohmann::ordered_json& value) {
  return write_text(value, WriteMode{.sort_keys = true});
}
std::string canonical_ascii_json_text(const nlohmann::json& value) {
  return write_text(value, WriteMode{.sort_keys = true, .ascii_only = true});
}
std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::json& value) {
  return text_bytes(canonical_json_text(value));
}

bool json_text_within_limits(std::string_view text) {
  // Brackets, colons and commas inside strings do not count; a text that is
  // not JSON at all is left for the parser to refuse. Every value but the
  // whole document's follows a member's colon, an array's opening bracket or
  // a comma between array elements.
  struct Open {
    bool object;
    std::size_t members;
  };
  std::array<Open, kMaxJsonNesting> open;
  std::size_t depth = 0;
  std::size_t values = 0;
  bool value_may_start = true;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (value_may_start) {
      value_may_start = false;
      if (c != ']') ++values;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (depth == kMaxJsonNesting) return false;
        open[depth++] = Open{c == '{', 0};
        value_may_start = c == '[';
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ':':
        if (depth > 0 && open[depth - 1].object && ++open[depth - 1].members > kMaxJsonMembers) {
          return false;
        }
        ++values;
        break;
      case ',':
        if (depth > 0 && !open[depth - 1].object) ++values;
        break;
      default:
        break;
    }
    if (values > kMaxJsonValues) return false;
  }
  return true;
}

namespace {

// Builds an insertion-ordered value by appending. ordered_json's own insert
// looks for the key among all the members before it, so an object of n
// members cost n² key comparisons: a few hundred kilobytes of keys held a
// thread for seconds. Here a wide object finds its keys through a hash index
// of member positions, kept only while the object is open.
class OrderedBuilder {
 public:
  using Json = nlohmann::ordered_json;

  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& key) {
    slot_ = &member(open_.back(), std::move(key));
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
    refused_at = position;
    return false;
  }

  std::size_t refused_at = 0;

 private:
  using Members = Json::object_t::Container;

  // Up to this many members a look along the members is cheaper than hashing.
  static constexpr std::size_t kListedMembers = 8;

  // Positions of an open object's members by key: open addressing over a
  // power-of-two table that is at most half full. Each slot keeps part of
  // its key's hash, so growing never reads a key again and most probes
  // compare no key.
  class Index {
   public:
    // The position of the first member whose key is the key of member
    // `added`; `added` itself when the key is new.
    std::size_t first_with_key_of(const Members& members, std::size_t added) {
      if (2 * (used_ + 1) > slots_.size()) grow();
      const auto hash =
          static_cast<std::uint32_t>(std::hash<std::string_view>{}(members[added].first));
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.position == 0) {
          slot = Slot{static_cast<std::uint32_t>(added + 1), hash};
          ++used_;
          return added;
        }
        if (slot.hash == hash && members[slot.position - 1].first == members[added].first) {
          return slot.position - 1;
        }
      }
    }

   private:
    struct Slot {
      std::uint32_t position = 0;  // member position + 1; 0 marks a free slot
      std::uint32_t hash = 0;
    };

    void grow() {
      std::vector<Slot> old =
          std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(32, 2 * slots_.size())));
      const std::size_t mask = slots_.size() - 1;
      for (const Slot& slot : old) {
        if (slot.position == 0) continue;
        std::size_t i = slot.hash & mask;
        while (slots_[i].position != 0) i = (i + 1) & mask;
        slots_[i] = slot;
      }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  struct Open {
    Json* value;
    std::unique_ptr<Index> index;
  };

  // A repeated key keeps its first place and takes the value that follows,
  // as the library's own reader does.
  Json& member(Open& object, std::string&& key) {
    auto& members = static_cast<Members&>(object.value->get_ref<Json::object_t&>());
    if (!object.index) {
      for (auto& m : members) {
        if (m.first == key) return m.second;
      }
      members.emplace_back(std::move(key), nullptr);
      if (members.size() == kListedMembers) {
        object.index = std::make_unique<Index>();
        for (std::size_t i = 0; i < members.size(); ++i) {
          object.index->first_with_key_of(members, i);
        }
      }
      return members.back().second;
    }
    members.emplace_back(std::move(key), nullptr);
    const std::size_t first = object.index->first_with_key_of(members, members.size() - 1);
    if (first == members.size() - 1) return members.back().second;
    members.pop_back();
    return members[first].second;
  }

  // Parents never grow while a child is open, so the pointers held for open
  // values and for the member being read stay valid.
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t kind) {
    open_.push_back(Open{place(kind), nullptr});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  Json* slot_ = nullptr;
  std::vector<Open> open_;
  std::string key_text_;
};

}  // namespace

nlohmann::json parse_json_text(std::string_view text) {
  if (!json_text_within_limits(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json parse_ordered_json_text(std::string_view text, std::size_t* refused_at) {
  using Json = nlohmann::ordered_json;
  const auto refused = [&](std::size_t position) {
    if (refused_at) *refused_at = position;
    return Json(Json::value_t::discarded);
  };
  if (!json_text_within_limits(text)) return refused(text.size());
  Json root;
  OrderedBuilder builder(root);
  // Every fault, an overflowing number among them, reaches the builder's
  // parse_error instead of being thrown.
  if (!Json::sax_parse(text, &builder)) return refused(builder.refused_at);
  return root;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number std::from_chars finds out of range is too large rather
// than too small: the library reads the one as infinity and refuses it, the
// other as zero or a subnormal, which stands. Out of range means hundreds of
// decimal places either way, so the sign of the decimal exponent decides.
bool too_large(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  std::int64_t exponent = first < point ? static_cast<std::int64_t>(point - first)
                                        : -static_cast<std::int64_t>(first - point - 1);
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    std::int64_t written = 0;
    for (const char c : digits) written = std::min<std::int64_t>(written * 10 + (c - '0'), 1 << 30);
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

// One pass over a JSON text that refuses what parse_json_text refuses (the
// library's grammar, its UTF-8 and surrogate rules, its overflowing numbers,
// and the limits) and hands over each top-level member's key and value text.
// Nothing is built beyond the keys that carry escapes.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : s_(text) {}

  // Judges the whole text; `is_object` tells whether the document is an
  // object.
  template <typename OnMember>
  bool document(OnMember&& on_member, bool& is_object) {
    // The library skips a leading byte order mark and refuses a partial one.
    if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) {
      if (s_.substr(0, 3) != "\xEF\xBB\xBF") return false;
      at_ = 3;
    }
    skip_space();
    is_object = at_ < s_.size() && s_[at_] == '{';
    if (!value(on_member)) return false;
    skip_space();
    if (at_ == s_.size()) return true;
    // The library reads a NUL byte between tokens as the end of the input;
    // the limits were judged over the whole text.
    return s_[at_] == '\0' && json_text_within_limits(s_);
  }

 private:
  struct Open {
    bool object;
    std::size_t members;
  };

  void skip_space() {
    while (at_ < s_.size() && is_json_space(s_[at_])) ++at_;
  }
  bool next_is(char c) const { return at_ < s_.size() && s_[at_] == c; }

  // Four hex digits after "\u".
  bool unit(std::uint32_t& out) {
    if (s_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(s_[at_++]);
      if (d < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // A text from its opening quote. `decoded`, when given, receives its
  // characters once an escape is met; before that they are the raw bytes.
  bool string(std::string* decoded, bool& escaped) {
    escaped = false;
    const std::size_t begin = ++at_;
    while (true) {
      const std::size_t run = at_;
      while (s_.size() - at_ >= 8 && plain_ascii_word(s_.data() + at_)) at_ += 8;
      if (escaped && decoded) decoded->append(s_.substr(run, at_ - run));
      if (at_ == s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(s_, at_);
        if (n == 0) return false;
        if (escaped && decoded) decoded->append(s_.substr(at_, n));
        at_ += n;
        continue;
      }
      if (c != '\\') {
        if (escaped && decoded) decoded->push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      if (!escaped && decoded) decoded->assign(s_.substr(begin, at_ - begin));
      escaped = true;
      if (++at_ == s_.size()) return false;
      const char e = s_[at_++];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!unit(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (decoded) append_utf8(*decoded, cp);
          continue;
        }
        default:
          return false;
      }
      if (decoded) decoded->push_back(plain);
    }
  }

  bool digits() {
    const std::size_t begin = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > begin;
  }

  bool number() {
    const std::size_t begin = at_;
    if (next_is('-')) ++at_;
    if (next_is('0')) {
      ++at_;
    } else if (at_ == s_.size() || s_[at_] < '1' || s_[at_] > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (next_is('.')) {
      ++at_;
      if (!digits()) return false;
      integer = false;
    }
    if (next_is('e') || next_is('E')) {
      ++at_;
      if (next_is('+') || next_is('-')) ++at_;
      if (!digits()) return false;
      integer = false;
    }
    const std::string_view text = s_.substr(begin, at_ - begin);
    // Integers up to 20 digits are within a double's range.
    if (integer && text.size() <= 21) return true;
    double value = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec != std::errc::result_out_of_range || !too_large(text);
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A member's key and its colon. Only a key of the outermost object is
  // kept, in `key`; the others are only checked.
  bool key(std::string_view& key) {
    skip_space();
    if (!next_is('"')) return false;
    const bool outermost = open_.size() == 1;
    const std::size_t begin = at_ + 1;
    bool escaped = false;
    if (!string(outermost ? &key_text_ : nullptr, escaped)) return false;
    if (outermost) {
      key = escaped ? std::string_view(key_text_) : s_.substr(begin, at_ - 1 - begin);
    }
    skip_space();
    if (!next_is(':')) return false;
    ++at_;
    return ++open_.back().members <= kMaxJsonMembers && ++values_ <= kMaxJsonValues;
  }

  // One value of any kind, containers walked on an explicit stack; each
  // member of the outermost object goes to `on_member` with its value text.
  template <typename OnMember>
  bool value(OnMember&& on_member) {
    std::string_view member_key;
    std::size_t member_begin = 0;
    if (++values_ > kMaxJsonValues) return false;
    while (true) {
      skip_space();
      if (open_.size() == 1 && open_.front().object) member_begin = at_;
      if (at_ == s_.size()) return false;
      const char c = s_[at_];
      if (c == '{' || c == '[') {
        if (open_.size() == kMaxJsonNesting) return false;
        open_.push_back(Open{c == '{', 0});
        ++at_;
        skip_space();
        if (next_is(c == '{' ? '}' : ']')) {
          ++at_;
          open_.pop_back();
        } else if (c == '{') {
          if (!key(member_key)) return false;
          continue;
        } else {
          if (++values_ > kMaxJsonValues) return false;
          continue;
        }
      } else if (c == '"') {
        bool escaped = false;
        if (!string(nullptr, escaped)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) {
        return false;
      }
      // After a value: close what ends here, then go on to the next member
      // or item.
      while (true) {
        if (open_.empty()) return true;
        Open& top = open_.back();
        if (open_.size() == 1 && top.object) {
          on_member(member_key, s_.substr(member_begin, at_ - member_begin));
        }
        skip_space();
        if (next_is(',')) {
          ++at_;
          if (top.object) {
            if (!key(member_key)) return false;
          } else if (++values_ > kMaxJsonValues) {
            return false;
          }
          break;
        }
        if (!next_is(top.object ? '}' : ']')) return false;
        ++at_;
        open_.pop_back();
      }
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  std::vector<Open> open_;
  std::string key_text_;
};

// A member's value from its validated text, as the library would read it;
// plain texts and integers, what most members carry, without its reader.
nlohmann::json member_value(std::string_view text) {
  const char first = text.front();
  if (first == '"' && text.find('\\') == std::string_view::npos) {
    return std::string(text.substr(1, text.size() - 2));
  }
  const char* end = text.data() + text.size();
  if (first == '-') {
    std::int64_t value = 0;
    const auto read = std::from_chars(text.data(), end, value);
    if (read.ec == std::errc() && read.ptr == end) return value;
  } else if (first >= '0' && first <= '9') {
    std::uint64_t value = 0;
    const auto read = std::from_chars(text.data(), end, value);
    if (read.ec == std::errc() && read.ptr == end) return value;
  }
  return nlohmann::json::parse(text);
}

}  // namespace

nlohmann::json parse_json_members(std::string_view text, std::span<const std::string_view> names) {
  std::vector<std::string_view> found(names.size());
  bool is_object = false;
  MemberScanner scanner(text);
  const bool valid = scanner.document(
      [&](std::string_view key, std::string_view value) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == key) found[i] = value;
        }
      },
      is_object);
  if (!valid) return nlohmann::json(nlohmann::json::value_t::discarded);
  if (!is_object) return nullptr;
  auto members = nlohmann::json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found[i].empty()) members[std::string(names[i])] = member_value(found[i]);
  }
  return members;
}

std::vector<std::uint8_t> canonical_json_bytes(const nlohmann::ordered_json& value) {
  return text_bytes(canonical_json_text(value));
}
std::string compact_json_text(const nlohmann::ordered_json& value) {
  return write_text(value, WriteMode{});
}
std::string compact_json_text(const nlohmann::json& value) {
  return write_text(value, WriteMode{});
}
std::string pretty_json_text(const nlohmann::ordered_json& value) {
  return write_text(value, WriteMode{.indent = 2});
}

namespace {

// Runs one piece on the writer's buffer; the buffer moves in and out, so
// the pieces share one geometric growth.
template <typename Piece>
void write_piece(std::string& text, std::size_t& length, Piece&& piece) {
  TextSink sink(std::move(text), length);
  piece(sink);
  std::move(sink).hand_back(text, length);
}

}  // namespace

void CompactJsonWriter::punctuation(char c) {
  write_piece(text_, length_, [c](TextSink& out) { out.push_back(c); });
}
void CompactJsonWriter::string(std::string_view text) {
  write_piece(text_, length_, [text](TextSink& out) { write_string(out, text, false); });
}
void CompactJsonWriter::integer(std::int64_t value) {
  write_piece(text_, length_, [value](TextSink& out) { write_integer(out, value); });
}
void CompactJsonWriter::number(double value) {
  write_piece(text_, length_, [value](TextSink& out) { write_double(out, value); });
}
void CompactJsonWriter::boolean(bool value) {
  write_piece(text_, length_, [value](TextSink& out) { out += value ? "true" : "false"; });
}
void CompactJsonWriter::null() {
  write_piece(text_, length_, [](TextSink& out) { out += "null"; });
}
void CompactJsonWriter::value(const nlohmann::ordered_json& value) {
  write_piece(text_, length_, [&value](TextSink& out) { write_value(out, value, WriteMode{}); });
}
std::string CompactJsonWriter::take() && {
  text_.resize(length_);
  length_ = 0;
  return std::move(text_);
}

}  // namespace tessaron::protocol
