/*
 * Turns one line of a provider's stream into a StreamLine and folds the usage it names into the
 * caller's running UsageCounts. The line is trimmed, stripped of its "data:" prefix and checked
 * for the end mark; the rest is JSON, pushed as parse events into a StreamEventReader.
 * PlainEventScanner tries first, and text it gives up on is read again by nlohmann's SAX parser
 * into a second reader, so both paths share one interpretation. Counts change only once a whole
 * event was accepted, and an error event leaves them alone. JSON that does not parse gives an
 * empty StreamLine, but an unreadable usage count throws.
 */
#include "relay/services/upstream/upstream_lines.hpp"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_client.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::json;

// Counts past this are no provider's real usage, and a JSON reader may
// no longer hold them exactly.
constexpr std::int64_t kUsageCountLimit = std::int64_t{1} << 53;

// A count in [0, 2^53): negative counts as 0, so no answer can give budget
// back; absent when it does not read or is too large.
std::optional<std::int64_t> bounded_count(const json& value) {
  const auto count = read_whole_number(value);
  // The bound is exclusive: 2^53 - 1 passes, while 2^53 is absent, which usage_count turns into a
  // throw and cached_tokens into a skip.
  if (!count || *count >= kUsageCountLimit) return std::nullopt;
  return std::max<std::int64_t>(0, *count);
}

// The first of `names` with a count other than zero. A missing, null or
// empty value passes to the next name; any other value must read, or the
// answer fails rather than being billed as nothing.
std::optional<std::int64_t> usage_count(const json& usage, std::initializer_list<const char*> names,
                                        bool& out_of_range) {
  // A zero does not settle the search: with prompt_tokens 0 and input_tokens 12 the result is 12.
  // When no name gives more than zero the result is absent, so merge_usage keeps the count it had.
  for (const char* name : names) {
    const auto it = usage.find(name);
    if (it == usage.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty())) {
      continue;
    }
    const auto count = bounded_count(*it);
    if (!count) throw UpstreamUsageUnreadable();
    // bounded_count has already made a negative 0, so the value is read again for its sign. The
    // search then goes on: prompt_tokens -3 and input_tokens 12 give 12 with the flag raised.
    if (const auto given = read_whole_number(*it); given && *given < 0) out_of_range = true;
    if (*count != 0) return count;
  }
  return std::nullopt;
}

// The first cached-token count that reads, negative ones as 0; counts that
// do not read are passed over.
std::int64_t cached_tokens(const json& usage) {
  const auto first_readable =
      [](const json& object,
         std::initializer_list<const char*> names) -> std::optional<std::int64_t> {
    for (const char* name : names) {
      const auto it = object.find(name);
      if (it == object.end()) continue;
      if (const auto count = bounded_count(*it)) return *count;
    }
    return std::nullopt;
  };
  // Unlike in usage_count, a zero that reads ends the search: cached_tokens 0 in
  // prompt_tokens_details wins over a top-level cache_read_tokens of 8.
  for (const char* details : {"prompt_tokens_details", "input_tokens_details"}) {
    const auto it = usage.find(details);
    if (it == usage.end() || !it->is_object()) continue;
    if (const auto count = first_readable(
            *it, {"cached_tokens", "cache_read_tokens", "cache_read_input_tokens"})) {
      return *count;
    }
  }
  return first_readable(usage,
                        {"cache_read_input_tokens", "cache_read_tokens", "cached_input_tokens",
                         "prompt_cache_hit_tokens", "cache_hit_tokens", "cached_tokens"})
      .value_or(0);
}

// Reads one stream event as the parsed document would give it, without
// building it: only the first choice's texts and finish reason, the usage
// object and the error member are kept, a repeated key keeping its last
// value. Streams are many small
// events, and building each one cost several times reading its line.
class StreamEventReader {
 public:
  using Json = nlohmann::json;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool binary(Json::binary_t&) { return scalar(Json(nullptr)); }
  bool string(Json::string_t& v) {
    // Has to come before take_slot(), which knows no place for values inside a captured member and
    // would drop the string.
    if (capturing()) return capture(Json(std::move(v)));
    const Slot slot = take_slot();
    if (slot == Slot::kText) {
      text_ = std::move(v);
    } else if (slot == Slot::kContent) {
      holder_content() = std::move(v);
    } else if (slot == Slot::kFinishReason) {
      finish_reason_ = std::move(v);
    } else if (slot == Slot::kError) {
      error_ = Json(std::move(v));
    } else {
      // A string where another type belongs still replaces the earlier value: "usage":"x" after a
      // usage object clears that object.
      enter(slot, Json::value_t::string);
    }
    return true;
  }
  bool key(Json::string_t& k) {
    // Keys come only inside an open object, so there is a frame to look at. The slot is just noted
    // here; take_slot() uses it when the value starts.
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::kRoot:
        f.next = k == "usage"     ? Slot::kUsage
                 : k == "choices" ? Slot::kChoices
                 : k == "error"   ? Slot::kError
                                  : Slot::kSkip;
        break;
      case Role::kFirstChoice:
        f.next = k == "delta"           ? Slot::kDelta
                 : k == "message"       ? Slot::kMessage
                 : k == "text"          ? Slot::kText
                 : k == "finish_reason" ? Slot::kFinishReason
                                        : Slot::kSkip;
        break;
      case Role::kDelta:
      case Role::kMessage:
        f.next = k == "content" ? Slot::kContent : Slot::kSkip;
        break;
      case Role::kCapture:
        capture_key_ = std::move(k);
        break;
      // Under kSkip `next` stays kSkip, so whatever is nested in an ignored member is ignored too,
      // even a key named "content".
      default:
        break;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // False makes sax_parse() fail, which read_stream_line answers with an empty StreamLine.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  bool root_is_object() const { return root_is_object_; }
  const std::optional<Json>& usage() const { return usage_; }
  // A null error member is none.
  const std::optional<Json>& error() const { return error_; }
  bool names_finish_reason() const {
    return first_choice_is_object_ && finish_reason_ && !finish_reason_->empty();
  }
  // delta.content, else message.content, else text, of the first choice.
  const std::optional<std::string>& text() const {
    // An empty string counts as present: delta.content "" is returned without a look at
    // message.content. A null was reset when read, so it passes to the next source.
    if (!first_choice_is_object_) return none_;
    if (delta_content_) return delta_content_;
    if (message_content_) return message_content_;
    return text_;
  }

 private:
  // kCapture: inside the usage object or the error member, built whole.
  enum class Role { kSkip, kRoot, kChoices, kFirstChoice, kDelta, kMessage, kCapture };
  // Where a value belongs, judged by its parent and key. enter() turns the slot into the Role its
  // container has for the values inside it.
  enum class Slot {
    kSkip,
    kRoot,
    kUsage,
    kError,
    kChoices,
    kFirstChoice,
    kDelta,
    kMessage,
    kText,
    kContent,
    kFinishReason
  };
  // One open container. Objects use `next`, set by key(); arrays use `elements`, counted by
  // take_slot().
  struct Frame {
    Role role;
    bool object;
    std::size_t elements = 0;
    Slot next = Slot::kSkip;
  };

  bool capturing() const { return !frames_.empty() && frames_.back().role == Role::kCapture; }

  // Where the value about to start goes.
  Slot take_slot() {
    if (frames_.empty()) return Slot::kRoot;
    Frame& f = frames_.back();
    if (f.object) return std::exchange(f.next, Slot::kSkip);
    // Of "choices":[{...},{...}] the first element gets kFirstChoice and the second kSkip, so text
    // of further choices does not mix into the stream.
    const bool first = f.elements++ == 0;
    return f.role == Role::kChoices && first ? Slot::kFirstChoice : Slot::kSkip;
  }

  // Needs delta or message as the innermost open container, which holds for kContent because key()
  // gives that slot in those two roles alone.
  std::optional<std::string>& holder_content() {
    return frames_.back().role == Role::kDelta ? delta_content_ : message_content_;
  }

  // A value of `type` starts in `slot`: what it replaces is reset, and the
  // role of the container it opens (if it is one) is given.
  Role enter(Slot slot, Json::value_t type) {
    const bool object = type == Json::value_t::object;
    const bool array = type == Json::value_t::array;
    switch (slot) {
      case Slot::kRoot:
        root_is_object_ = object;
        return object ? Role::kRoot : Role::kSkip;
      case Slot::kUsage:
        usage_.reset();
        if (!object) return Role::kSkip;
        usage_ = Json::object();
        // Starts the pointer stack at the member itself; open() pushes the matching kCapture frame
        // as soon as this returns.
        capture_.assign(1, &*usage_);
        return Role::kCapture;
      case Slot::kError:
        error_.reset();
        // A scalar error leaves error_ empty here; scalar() or string() stores it afterwards.
        if (!object && !array) return Role::kSkip;
        error_ = Json(type);
        capture_.assign(1, &*error_);
        return Role::kCapture;
      case Slot::kChoices:
        // A repeated "choices" replaces the earlier one whole, so everything taken from its first
        // element goes, even when the new value is no array.
        first_choice_is_object_ = false;
        delta_content_.reset();
        message_content_.reset();
        text_.reset();
        finish_reason_.reset();
        return array ? Role::kChoices : Role::kSkip;
      case Slot::kFirstChoice:
        first_choice_is_object_ = object;
        return object ? Role::kFirstChoice : Role::kSkip;
      case Slot::kFinishReason:
        finish_reason_.reset();
        return Role::kSkip;
      case Slot::kDelta:
        delta_content_.reset();
        return object ? Role::kDelta : Role::kSkip;
      case Slot::kMessage:
        message_content_.reset();
        return object ? Role::kMessage : Role::kSkip;
      case Slot::kText:
        text_.reset();
        return Role::kSkip;
      case Slot::kContent:
        holder_content().reset();
        return Role::kSkip;
      case Slot::kSkip:
        break;
    }
    return Role::kSkip;
  }

  bool scalar(Json v) {
    if (capturing()) return capture(std::move(v));
    const Slot slot = take_slot();
    // enter() resets the slot, so it must run before the error is stored or it would wipe it. An
    // error of null or false stays absent.
    enter(slot, v.type());
    if (slot == Slot::kError && !v.is_null() && v != Json(false)) error_ = std::move(v);
    return true;
  }

  // Inside a captured member: build it as the parser would.
  bool capture(Json v) {
    Json* parent = capture_.back();
    if (parent->is_object()) {
      (*parent)[capture_key_] = std::move(v);
    } else {
      parent->push_back(std::move(v));
    }
    return true;
  }

  bool open(Json::value_t type) {
    if (capturing()) {
      Json* parent = capture_.back();
      Json* child = nullptr;
      if (parent->is_object()) {
        // An empty container replaces what an equal key held before. The pointer stays valid while
        // the child is open, because the parent takes no further elements until close() pops it.
        child = &((*parent)[capture_key_] = Json(type));
      } else {
        parent->push_back(Json(type));
        child = &parent->back();
      }
      capture_.push_back(child);
      frames_.push_back({Role::kCapture, type == Json::value_t::object});
      return true;
    }
    const Role role = enter(take_slot(), type);
    frames_.push_back({role, type == Json::value_t::object});
    return true;
  }

  bool close() {
    // Must precede the frame's pop, as capturing() looks at the last frame. This keeps one
    // capture_ entry for each kCapture frame.
    if (capturing()) capture_.pop_back();
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  bool root_is_object_ = false;
  std::optional<Json> usage_;
  std::optional<Json> error_;
  // Pointers into usage_ or error_, which own the values; the last is the innermost open
  // container.
  std::vector<Json*> capture_;
  // One key serves all depths: a value uses it as it starts, before any nested key overwrites it.
  std::string capture_key_;
  bool first_choice_is_object_ = false;
  std::optional<std::string> delta_content_;
  std::optional<std::string> message_content_;
  std::optional<std::string> text_;
  std::optional<std::string> finish_reason_;
  // Stays empty; text() returns a reference and needs something to refer to when there is no text.
  const std::optional<std::string> none_;
};

// Feeds a StreamEventReader from text made only of plain tokens: strings
// without escapes, integers of up to 18 digits, literals. It gives up at
// anything else, faults included, so that everything it does not accept is
// decided by nlohmann's parser; what it accepts reads exactly as there.
class PlainEventScanner {
 public:
  PlainEventScanner(std::string_view text, StreamEventReader& out) : text_(text), out_(out) {}

  bool run() {
    skip_space();
    // On false the reader may already hold part of the event, so the caller must discard it.
    if (!value(0)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool value(std::size_t depth) {
    // Containers count as values too: {"a":[1]} makes three.
    if (!more() || ++values_ > protocol::kMaxJsonValues) return false;
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string s;
        return string(s) && out_.string(s);
      }
      case 't':
        return literal("true") && out_.boolean(true);
      case 'f':
        return literal("false") && out_.boolean(false);
      case 'n':
        return literal("null") && out_.null();
      default:
        return number();
    }
  }

  bool object(std::size_t depth) {
    // The outermost container has depth 1. The check also bounds the recursion through value().
    if (depth > protocol::kMaxJsonNesting) return false;
    ++at_;
    out_.start_object(0);
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      return out_.end_object();
    }
    for (std::size_t members = 1;; ++members) {
      std::string key;
      // Reached again after each comma, so {"a":1,} is refused at its closing brace.
      if (members > protocol::kMaxJsonMembers || !more() || peek() != '"' || !string(key))
        return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      out_.key(key);
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == '}') {
        ++at_;
        return out_.end_object();
      }
      if (peek() != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool array(std::size_t depth) {
    if (depth > protocol::kMaxJsonNesting) return false;
    ++at_;
    out_.start_array(0);
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      return out_.end_array();
    }
    while (true) {
      if (!value(depth)) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == ']') {
        ++at_;
        return out_.end_array();
      }
      if (peek() != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool string(std::string& out) {
    const std::size_t start = ++at_;
    while (more()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        // With escapes refused below, the raw bytes between the quotes are the string's value.
        out.assign(text_.substr(start, at_ - start));
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++at_;
        continue;
      }
      const std::size_t n = protocol::utf8_sequence_length(text_, at_);
      if (n == 0) return false;
      at_ += n;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    const bool negative = peek() == '-';
    if (negative) ++at_;
    const std::size_t first = at_;
    if (!more() || peek() < '0' || peek() > '9') return false;
    // A leading zero stands alone: for 01 this reads 0, and the caller then gives up at the 1.
    if (peek() == '0') {
      ++at_;
    } else {
      while (more() && peek() >= '0' && peek() <= '9') ++at_;
    }
    if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    // 18 digits stay below 10^18, which fits int64_t, so the loop below cannot overflow.
    if (at_ - first > 18) return false;
    std::int64_t v = 0;
    for (std::size_t i = first; i < at_; ++i) v = v * 10 + (text_[i] - '0');
    // Negative integers go out signed and the others unsigned, the types nlohmann's parser
    // reports.
    if (negative) return out_.number_integer(-v);
    return out_.number_unsigned(static_cast<std::uint64_t>(v));
  }

  std::string_view text_;
  StreamEventReader& out_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

// Throws rather than overflow, which is undefined for signed integers.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw protocol::ValueError("upstream usage overflows");
  return sum;
}

// Called for each event with usage: a non-zero count replaces the earlier one, a missing or zero
// one keeps it. Fields are written in turn, so a throw leaves those already merged changed.
void merge_usage(const json& usage, UsageCounts& counts) {
  bool& flag = counts.out_of_range;
  counts.prompt =
      usage_count(usage, {"prompt_tokens", "input_tokens"}, flag).value_or(counts.prompt);
  counts.completion =
      usage_count(usage, {"completion_tokens", "output_tokens"}, flag).value_or(counts.completion);
  counts.cached = std::max(counts.cached, cached_tokens(usage));
  counts.total = usage_count(usage, {"total_tokens"}, flag).value_or(counts.total);
  // A total is derived only when none is known: prompt 12 and completion 5 give 17.
  if (counts.total <= 0 && (counts.prompt != 0 || counts.completion != 0)) {
    counts.total = checked_add(counts.prompt, counts.completion);
  }
}

StreamLine read_stream_line(std::string_view line, UsageCounts& counts) {
  StreamLine out;
  std::string_view rest = protocol::ascii_trim(line);
  if (rest.empty() || rest.front() == ':') return out;
  // The prefix is optional, so a bare JSON line is read as well.
  if (rest.starts_with("data:")) rest = protocol::ascii_trim(rest.substr(5));
  if (rest == "[DONE]") {
    out.ends = true;
    return out;
  }
  if (rest.empty()) return out;
  const auto read = [&](const StreamEventReader& reader) {
    if (!reader.root_is_object()) return out;
    out.event = true;
    // Checked before usage and text, so an error event yields its safe text alone.
    if (reader.error()) {
      // safe_upstream_error expects a whole body, so the member is wrapped under "error" again.
      out.error = safe_upstream_error(json{{"error", *reader.error()}});
      return out;
    }
    if (reader.usage()) merge_usage(*reader.usage(), counts);
    out.text = reader.text();
    out.ends = reader.names_finish_reason();
    return out;
  };
  StreamEventReader plain;
  if (PlainEventScanner(rest, plain).run()) return read(plain);
  // Comes before the full parse because StreamEventReader sets no limits of its own.
  if (!protocol::json_text_within_limits(rest)) return out;
  // A fresh reader, since the scanner may have left half an event in `plain`.
  StreamEventReader parsed;
  if (!json::sax_parse(rest, &parsed)) return out;
  return read(parsed);
}

}  // namespace tessaron::relay::services
