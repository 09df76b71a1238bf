/*
 * Converts between JSON and plain structs by walking a RecordDescriptor, so one untyped walker
 * serves every record type. Parsing enters at parse_into or parse_text_into and recurses through
 * parse_fields and parse_value, which write members through void pointers from each field's
 * accessors; violations gather in one list that parse_root throws at the end. Writing has two
 * parallel paths, one building an ordered_json and one emitting text, which must visit the same
 * fields in the same order. The Loc handed down while parsing is shared and mutable, so whoever
 * pushes an item pops it before returning.
 */
#include "protocol/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::protocol {

using record_detail::Bound;
using record_detail::Kind;
using record_detail::TypeNode;

// ---------------------------------------------------------------- JsonObject

JsonObject::JsonObject()
    : value_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}
JsonObject::JsonObject(const nlohmann::ordered_json& value)
    : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
// A nlohmann::json object keeps its keys sorted, so the original order is already gone here: text
// {"b":1,"a":2} arrives as a, b and stays that way.
JsonObject::JsonObject(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json(value))) {}
// Copying through get() instead of *value_ makes a copy of a moved-from object {} rather than a
// null dereference.
JsonObject::JsonObject(const JsonObject& other)
    : value_(std::make_unique<nlohmann::ordered_json>(other.get())) {}
// Leaves `other` with a null value_, the state both get() overloads have to handle.
JsonObject::JsonObject(JsonObject&& other) noexcept : value_(std::move(other.value_)) {}
JsonObject& JsonObject::operator=(const JsonObject& other) {
  // The new value is fully built before the old one is released, so a throwing copy leaves this
  // object as it was.
  if (this != &other) value_ = std::make_unique<nlohmann::ordered_json>(other.get());
  return *this;
}
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
// Defined here because the header sees only nlohmann's forward declarations, and unique_ptr needs
// the complete type to delete it.
JsonObject::~JsonObject() = default;

// A moved-from JsonObject reads as {} rather than crashing.
const nlohmann::ordered_json& JsonObject::get() const {
  static const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  return value_ ? *value_ : empty;
}
nlohmann::ordered_json& JsonObject::get() {
  // The caller may write through the result, so a moved-from object gets its own {} here; the
  // shared constant of the const overload must not be handed out.
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  return *value_;
}
// ordered_json stores an object as a sequence of pairs, so key order counts: {"a":1,"b":2} differs
// from {"b":2,"a":1}. A moved-from object equals {}.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.get() == b.get(); }

namespace {

// Texts of the violations, in pydantic's strict JSON-mode wording.
constexpr char kMissing[] = "Field required";
constexpr char kStringType[] = "Input should be a valid string";
constexpr char kIntType[] = "Input should be a valid integer";
constexpr char kNumberType[] = "Input should be a valid number";
constexpr char kFiniteNumber[] = "Input should be a finite number";
constexpr char kBoolType[] = "Input should be a valid boolean";
// Used for both model_type and dict_type, so only the issue's type tells a nested record from a
// free-form object.
constexpr char kObjectType[] = "Input should be an object";
constexpr char kListType[] = "Input should be a valid array";
constexpr char kJsonInvalid[] = "JSON decode error";

// Bounds appear as written, with floats in plain decimal without a trailing
// ".0" (3.0 shows as 3, 0.25 as 0.25), as the familiar messages do.
std::string bound_text(const Bound& b) {
  if (b.integral) return std::to_string(b.i);
  // Large enough for the shortest fixed form of any double: the largest has 309 digits and the
  // tiniest take under 330 characters, which is why the error code is not examined.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, b.d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string characters(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

std::string quoted_alternatives(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The last separator differs: x, y, z gives 'x', 'y' or 'z', and a single value gives just
    // 'x'.
    if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}

// Serves only the pattern text shown in messages; a.b becomes a\.b. A dash needs no escape outside
// a character class.
std::string regex_escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Peels any nesting of optional and list, so a vector of optional strings yields text. It stops at
// a record, whose own fields carry their own constraints.
const TypeNode& scalar_of(const TypeNode* node) {
  while (node->kind == Kind::optional || node->kind == Kind::list) node = node->inner;
  return *node;
}

// The comparisons are strict, which makes the declared bounds inclusive: a value equal to its
// bound is neither below nor above it.
bool below(double v, const Bound& b) { return b.integral ? v < static_cast<double>(b.i) : v < b.d; }
bool above(double v, const Bound& b) { return b.integral ? v > static_cast<double>(b.i) : v > b.d; }
// Integer against integer bound is compared without going through double, which cannot tell
// 9007199254740993 from 9007199254740992. Only a fractional bound widens the value.
bool below(std::int64_t v, const Bound& b) {
  return b.integral ? v < b.i : static_cast<double>(v) < b.d;
}
bool above(std::int64_t v, const Bound& b) {
  return b.integral ? v > b.i : static_cast<double>(v) > b.d;
}

}  // namespace

// ---------------------------------------------------------------- Field

Field::Field(std::string name, const TypeNode* type, void* (*get)(void*),
             const void* (*cget)(const void*), const void* owner)
    : name_(std::move(name)), type_(type), get_(get), cget_(cget), owner_(owner) {}

// Matters only when the key is absent: the member then keeps its initialiser. A key that is
// present is parsed in full, so null is still refused unless the member is optional.
Field& Field::has_default() {
  has_default_ = true;
  return *this;
}
// Affects the debug text alone; parsing and ordinary JSON output treat the field like any other.
Field& Field::hidden() {
  hidden_ = true;
  return *this;
}
Field& Field::min_length(std::size_t n) {
  min_length_ = n;
  return *this;
}
Field& Field::max_length(std::size_t n) {
  max_length_ = n;
  return *this;
}
Field& Field::length(std::size_t min, std::size_t max) {
  min_length_ = min;
  max_length_ = max;
  return *this;
}
Field& Field::set_range(Bound lo, Bound hi) {
  ge_ = lo;
  le_ = hi;
  return *this;
}
Field& Field::one_of(std::vector<std::string> values) {
  literals_ = std::move(values);
  return *this;
}
Field& Field::pattern_one_of(std::vector<std::string> values) {
  std::string text = "^(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += "|";
    text += regex_escaped(values[i]);
  }
  text += ")$";
  // Matching is by exact comparison, not by running the regular expression. `values` is moved into
  // the predicate here, so the text has to be complete before this point.
  return pattern(std::move(text), [values = std::move(values)](std::string_view s) {
    for (const auto& v : values) {
      if (s == v) return true;
    }
    return false;
  });
}
Field& Field::ascii_chars(std::string_view extra) {
  // The predicate outlives this call, so it needs its own copy of the characters rather than the
  // caller's view.
  std::string allowed(extra);
  // A "-" goes last so the shown character class reads as a literal dash.
  std::string shown;
  bool dash = false;
  for (const char c : allowed) {
    if (c == '-') {
      dash = true;
    } else {
      // These characters have a special meaning inside a character class, so the shown pattern
      // escapes them; the predicate uses the unescaped set.
      if (c == ']' || c == '\\' || c == '^') shown.push_back('\\');
      shown.push_back(c);
    }
  }
  if (dash) shown.push_back('-');
  return pattern("^[A-Za-z0-9" + shown + "]+$", [allowed](std::string_view s) {
    // Mirrors the + in the shown pattern, which needs at least one character; the loop alone would
    // accept empty text.
    if (s.empty()) return false;
    for (const char c : s) {
      // Spelled-out ranges keep the test independent of the locale, and bytes of non-ASCII
      // characters fall outside them.
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum && allowed.find(c) == std::string::npos) return false;
    }
    return true;
  });
}
// A field holds one pattern, so pattern_one_of, ascii_chars and this call replace each other; the
// last in the chain wins.
Field& Field::pattern(std::string text, std::function<bool(std::string_view)> matches) {
  pattern_ = Pattern{std::move(text), std::move(matches)};
  return *this;
}
Field& Field::object_of_text() {
  object_values_ = Kind::text;
  return *this;
}
Field& Field::object_of_int() {
  object_values_ = Kind::integer;
  return *this;
}

// ---------------------------------------------------------------- descriptor

RecordDescriptor::RecordDescriptor(std::string name, const void* owner,
                                   const RecordDescriptor* base, void* (*to_base)(void*),
                                   std::size_t members, std::vector<Field> fields)
    : name_(std::move(name)), base_(base), to_base_(to_base), fields_(std::move(fields)) {
  // Declaration mistakes surface the first time the descriptor is built, which
  // every test of the record does.
  if (fields_.size() != members) {
    throw std::logic_error("record " + name_ + " lists " + std::to_string(fields_.size()) +
                           " fields for its " + std::to_string(members) + " members");
  }
  auto fail = [&](const Field& f, const char* what) {
    throw std::logic_error("record " + name_ + " field " + f.name_ + ": " + what);
  };
  // Starting from the base's names means a derived record cannot reuse one. The writers rely on
  // this: emplace would drop the second value, and the text writer would emit the key twice.
  std::vector<std::string> seen = base_ ? base_->field_names() : std::vector<std::string>{};
  for (const auto& f : fields_) {
    // Compares owner_tag addresses. The accessors cast a void pointer to the field's own struct,
    // so a field of another struct would read and write the wrong memory.
    if (f.owner_ != owner) fail(f, "member of another struct");
    for (const auto& s : seen) {
      if (s == f.name_) fail(f, "declared twice");
    }
    seen.push_back(f.name_);
    // Looks through optional and list, so a length limit on a list of strings passes this check
    // and applies to each string.
    const Kind k = scalar_of(f.type_).kind;
    if ((f.min_length_ || f.max_length_ || f.pattern_ || !f.literals_.empty()) && k != Kind::text) {
      fail(f, "text constraint on a field that is not text");
    }
    if ((f.ge_ || f.le_) && k != Kind::integer && k != Kind::number) {
      fail(f, "range on a field that is not a number");
    }
    if (f.object_values_ && k != Kind::object)
      fail(f, "object_of on a field that is not an object");
  }
}

std::vector<std::string> RecordDescriptor::field_names() const {
  std::vector<std::string> names = base_ ? base_->field_names() : std::vector<std::string>{};
  for (const auto& f : fields_) names.push_back(f.name_);
  return names;
}

// Returns a pointer into the descriptor's own vector, valid as long as the descriptor lives, or
// null when neither this record nor its bases have the name.
const Field* RecordDescriptor::find_field(std::string_view json_name) const {
  for (const auto& f : fields_) {
    if (f.name_ == json_name) return &f;
  }
  return base_ ? base_->find_field(json_name) : nullptr;
}

// ---------------------------------------------------------------- codec

struct RecordCodec {
  using Issues = std::vector<ValidationIssue>;

  // Returns void so that callers can report and leave in one statement, `return issue(...)`.
  static void issue(Issues& issues, const Loc& loc, std::string type, std::string msg) {
    issues.push_back(ValidationIssue{std::move(type), loc, std::move(msg)});
  }

  template <class Json>
  static void parse_fields(const RecordDescriptor& d, void* out, const Json& in, Loc& loc,
                           Issues& issues) {
    // to_base_ performs the typed derived-to-base conversion, which a bare void pointer cannot
    // express. Going first puts base violations ahead of the record's own.
    if (d.base_) parse_fields(*d.base_, d.to_base_(out), in, loc, issues);
    for (const auto& f : d.fields_) {
      loc.emplace_back(f.name_);
      // Lookup runs from declared names to the input, so undeclared keys are simply not seen.
      const auto it = in.find(f.name_);
      if (it == in.end()) {
        if (!f.has_default_) issue(issues, loc, "missing", kMissing);
      } else {
        parse_value(*f.type_, f, f.get_(out), *it, loc, issues);
      }
      // Reached after a violation too, because parse_value reports by returning and does not throw
      // for bad input.
      loc.pop_back();
    }
  }

  template <class Json>
  static void parse_value(const TypeNode& node, const Field& f, void* out, const Json& in, Loc& loc,
                          Issues& issues) {
    switch (node.kind) {
      case Kind::optional:
        if (in.is_null()) {
          // An explicit null clears the member even if its initialiser gave it a value, unlike an
          // absent key.
          node.reset(out);
        } else {
          // emplace makes a fresh inner value first, so nothing from a default survives inside it.
          parse_value(*node.inner, f, node.emplace(out), in, loc, issues);
        }
        return;
      case Kind::list: {
        if (!in.is_array()) return issue(issues, loc, "list_type", kListType);
        // Clears before sizing, so default elements do not show through. The full size is set
        // before any element is parsed, so element pointers are not invalidated by growth.
        node.resize(out, in.size());
        std::int64_t i = 0;
        for (const auto& item : in) {
          loc.emplace_back(i);
          parse_value(*node.inner, f, node.element(out, static_cast<std::size_t>(i)), item, loc,
                      issues);
          loc.pop_back();
          ++i;
        }
        return;
      }
      case Kind::record:
        if (!in.is_object()) return issue(issues, loc, "model_type", kObjectType);
        return parse_fields(node.descriptor(), out, in, loc, issues);
      case Kind::text:
        return parse_text(f, out, in, loc, issues);
      case Kind::integer: {
        // nlohmann counts unsigned values as integers, and get<int64_t> would wrap them:
        // 9223372036854775808 would turn negative. The upper limit is therefore tested on the
        // unsigned value first.
        if (!in.is_number_integer() ||
            (in.is_number_unsigned() &&
             in.template get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
          return issue(issues, loc, "int_type", kIntType);
        }
        const auto v = in.template get<std::int64_t>();
        if (!check_range(f, v, loc, issues)) return;
        *static_cast<std::int64_t*>(out) = v;
        return;
      }
      case Kind::number: {
        // Integers pass and are converted to double; booleans are not numbers to nlohmann and are
        // refused.
        if (!in.is_number()) return issue(issues, loc, "float_type", kNumberType);
        const auto v = in.template get<double>();
        if (!std::isfinite(v)) return issue(issues, loc, "finite_number", kFiniteNumber);
        if (!check_range(f, v, loc, issues)) return;
        *static_cast<double*>(out) = v;
        return;
      }
      case Kind::boolean:
        if (!in.is_boolean()) return issue(issues, loc, "bool_type", kBoolType);
        *static_cast<bool*>(out) = in.template get<bool>();
        return;
      case Kind::object:
        if (!in.is_object()) return issue(issues, loc, "dict_type", kObjectType);
        if (f.object_values_) {
          // Violations from earlier fields are already in the list, so only growth past this count
          // means that this object is bad. The loop goes on after a bad value to report each one.
          const std::size_t before = issues.size();
          for (auto it = in.begin(); it != in.end(); ++it) {
            loc.emplace_back(it.key());
            const auto& v = it.value();
            if (*f.object_values_ == Kind::text && !v.is_string()) {
              issue(issues, loc, "string_type", kStringType);
            } else if (*f.object_values_ == Kind::integer &&
                       (!v.is_number_integer() ||
                        (v.is_number_unsigned() &&
                         v.template get<std::uint64_t>() >
                             static_cast<std::uint64_t>(
                                 std::numeric_limits<std::int64_t>::max())))) {
              issue(issues, loc, "int_type", kIntType);
            }
            loc.pop_back();
          }
          if (issues.size() != before) return;
        }
        *static_cast<JsonObject*>(out) = JsonObject(in);
        return;
    }
  }

  template <class Json>
  static void parse_text(const Field& f, void* out, const Json& in, Loc& loc, Issues& issues) {
    // Runs before the string check, so a number given to a literal field is reported as
    // literal_error, not string_type.
    if (!f.literals_.empty()) {
      bool ok = false;
      if (in.is_string()) {
        const auto& s = in.template get_ref<const std::string&>();
        for (const auto& v : f.literals_) ok = ok || s == v;
      }
      if (!ok) {
        return issue(issues, loc, "literal_error",
                     "Input should be " + quoted_alternatives(f.literals_));
      }
    }
    if (!in.is_string()) return issue(issues, loc, "string_type", kStringType);
    const auto& s = in.template get_ref<const std::string&>();
    // Each value yields at most one violation: the first failing check returns, with length tested
    // before pattern. The code points are counted only when a limit is set.
    if (f.min_length_ || f.max_length_) {
      const std::size_t n = utf8_code_points(s);
      if (f.min_length_ && n < *f.min_length_) {
        return issue(issues, loc, "string_too_short",
                     "String should have at least " + characters(*f.min_length_));
      }
      if (f.max_length_ && n > *f.max_length_) {
        return issue(issues, loc, "string_too_long",
                     "String should have at most " + characters(*f.max_length_));
      }
    }
    if (f.pattern_ && !f.pattern_->matches(s)) {
      return issue(issues, loc, "string_pattern_mismatch",
                   "String should match pattern '" + f.pattern_->text + "'");
    }
    *static_cast<std::string*>(out) = s;
  }

  // V picks the comparison: int64 values use the exact integer overloads, doubles the floating
  // ones. With range(1, 128000), 0 reports "greater than or equal to 1" and stops there.
  template <typename V>
  static bool check_range(const Field& f, V v, const Loc& loc, Issues& issues) {
    if (f.ge_ && below(v, *f.ge_)) {
      issue(issues, loc, "greater_than_equal",
            "Input should be greater than or equal to " + bound_text(*f.ge_));
      return false;
    }
    if (f.le_ && above(v, *f.le_)) {
      issue(issues, loc, "less_than_equal",
            "Input should be less than or equal to " + bound_text(*f.le_));
      return false;
    }
    return true;
  }

  template <class Json>
  static void parse_root(const RecordDescriptor& d, void* out, const Json& in, const Loc& prefix) {
    Issues issues;
    // A working copy, since the walk pushes and pops on it while the caller's prefix stays
    // constant.
    Loc loc = prefix;
    if (!in.is_object()) {
      issue(issues, loc, "model_type", kObjectType);
    } else {
      parse_fields(d, out, in, loc, issues);
    }
    // Throwing only after the whole walk is what lets one error list every violation. By then
    // `out` may be partly filled, so its content is meaningless when this throws.
    if (!issues.empty()) throw ValidationError(std::move(issues));
  }

  static void write_fields(const RecordDescriptor& d, const void* in, nlohmann::ordered_json& out,
                           bool debug) {
    // to_base_ takes a mutable pointer because parsing shares it; here the result is only read,
    // which is what makes the cast acceptable.
    if (d.base_) write_fields(*d.base_, d.to_base_(const_cast<void*>(in)), out, debug);
    for (const auto& f : d.fields_) {
      if (debug && f.hidden_) continue;
      out.emplace(f.name_, write_value(*f.type_, f.cget_(in), debug));
    }
  }

  static nlohmann::ordered_json write_value(const TypeNode& node, const void* in, bool debug) {
    switch (node.kind) {
      case Kind::optional:
        // The nullptr branch converts to a JSON null, so an empty optional still appears under its
        // key.
        return node.has_value(in) ? write_value(*node.inner, node.value(in), debug) : nullptr;
      case Kind::list: {
        auto out = nlohmann::ordered_json::array();
        const std::size_t n = node.size(in);
        for (std::size_t i = 0; i < n; ++i) {
          out.push_back(write_value(*node.inner, node.const_element(in, i), debug));
        }
        return out;
      }
      case Kind::record: {
        auto out = nlohmann::ordered_json::object();
        write_fields(node.descriptor(), in, out, debug);
        return out;
      }
      case Kind::text:
        return *static_cast<const std::string*>(in);
      case Kind::integer:
        return *static_cast<const std::int64_t*>(in);
      case Kind::number:
        return *static_cast<const double*>(in);
      case Kind::boolean:
        return *static_cast<const bool*>(in);
      case Kind::object:
        return static_cast<const JsonObject*>(in)->get();
    }
    // The cases cover every Kind; this only gives the function a return value after the switch.
    return nullptr;
  }

  // The same fields in the same order as write_fields, straight to text.
  static void write_text_fields(const RecordDescriptor& d, const void* in, CompactJsonWriter& out,
                                bool debug, bool& first) {
    // `first` is passed by reference through the base chain, so a comma joins the last base field
    // to the first own field.
    if (d.base_) write_text_fields(*d.base_, d.to_base_(const_cast<void*>(in)), out, debug, first);
    for (const auto& f : d.fields_) {
      if (debug && f.hidden_) continue;
      // Decided after the hidden check, so a skipped leading field leaves no stray comma: with a
      // hidden and b shown, the text starts {"b":
      if (!first) out.punctuation(',');
      first = false;
      out.string(f.name_);
      out.punctuation(':');
      write_text_value(*f.type_, f.cget_(in), out, debug);
    }
  }

  static void write_text_value(const TypeNode& node, const void* in, CompactJsonWriter& out,
                               bool debug) {
    switch (node.kind) {
      case Kind::optional:
        if (node.has_value(in)) {
          write_text_value(*node.inner, node.value(in), out, debug);
        } else {
          out.null();
        }
        return;
      case Kind::list: {
        out.punctuation('[');
        const std::size_t n = node.size(in);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) out.punctuation(',');
          write_text_value(*node.inner, node.const_element(in, i), out, debug);
        }
        out.punctuation(']');
        return;
      }
      case Kind::record:
        // Passing `debug` on makes nested records, including those in lists and optionals, drop
        // their hidden fields as well.
        write_text_record(node.descriptor(), in, out, debug);
        return;
      case Kind::text:
        out.string(*static_cast<const std::string*>(in));
        return;
      case Kind::integer:
        out.integer(*static_cast<const std::int64_t*>(in));
        return;
      case Kind::number:
        out.number(*static_cast<const double*>(in));
        return;
      case Kind::boolean:
        out.boolean(*static_cast<const bool*>(in));
        return;
      case Kind::object:
        out.value(static_cast<const JsonObject*>(in)->get());
        return;
    }
    out.null();
  }

  // The braces are written here and not in write_text_fields, so base and own fields end up in one
  // flat object.
  static void write_text_record(const RecordDescriptor& d, const void* in, CompactJsonWriter& out,
                                bool debug) {
    out.punctuation('{');
    bool first = true;
    write_text_fields(d, in, out, debug, first);
    out.punctuation('}');
  }
};

namespace record_detail {

void parse_into(const RecordDescriptor& d, void* out, const nlohmann::json& in, const Loc& loc) {
  RecordCodec::parse_root(d, out, in, loc);
}

void parse_into(const RecordDescriptor& d, void* out, const nlohmann::ordered_json& in,
                const Loc& loc) {
  RecordCodec::parse_root(d, out, in, loc);
}

void parse_text_into(const RecordDescriptor& d, void* out, std::string_view text, const Loc& loc) {
  const auto invalid_at = [&](std::size_t position) {
    // The position goes on a copy of the prefix: with {"body"} and a refusal at byte 17 the
    // location is body, 17.
    Loc at = loc;
    at.emplace_back(static_cast<std::int64_t>(position));
    return ValidationError({ValidationIssue{"json_invalid", std::move(at), kJsonInvalid}});
  };
  std::size_t refused_at = 0;
  const auto value = parse_ordered_json_text(text, &refused_at);
  // The parser signals bad text with a discarded value instead of an exception, so this test must
  // come before the value is used; `out` is still untouched here.
  if (value.is_discarded()) throw invalid_at(refused_at);
  RecordCodec::parse_root(d, out, value, loc);
}

void write_json(const RecordDescriptor& d, const void* in, nlohmann::ordered_json& out) {
  // Drops whatever `out` held, since emplace would keep an old entry of the same name, and makes a
  // record without fields {} rather than null.
  out = nlohmann::ordered_json::object();
  RecordCodec::write_fields(d, in, out, false);
}

std::string json_text(const RecordDescriptor& d, const void* in) {
  CompactJsonWriter out;
  RecordCodec::write_text_record(d, in, out, false);
  return std::move(out).take();
}

std::string debug_text(const RecordDescriptor& d, const void* in) {
  CompactJsonWriter out;
  RecordCodec::write_text_record(d, in, out, true);
  return std::move(out).take();
}

// Writes the record to JSON and parses it back, so records built in code meet the very rules that
// apply to input. A NaN member, for example, survives in the in-memory value and is refused as
// finite_number.
void validate(const RecordDescriptor& d, const void* in, void* scratch, const Loc& loc) {
  auto value = nlohmann::ordered_json::object();
  // Hidden fields must be included, or required ones would be reported as missing.
  RecordCodec::write_fields(d, in, value, false);
  // `scratch` must be another object of the record's type; it only receives the parsed copy, and
  // the outcome is whether this throws.
  RecordCodec::parse_root(d, scratch, value, loc);
}

}  // namespace record_detail
}  // namespace tessaron::protocol
