/*
 * Prepares a request's body or query string for a record parser that the caller passes in as a
 * function. A body goes through as it is, once it is known not to be empty. Query items are
 * grouped by name and turned into a JSON object, with the record's declared field types deciding
 * which texts become numbers, booleans or lists. Text that does not convert is left as text for
 * the record to refuse, and parse_query then rewrites that refusal so that it speaks of unparsable
 * text.
 */
#include "platform/request_records.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/errors.hpp"

namespace tessaron::platform {
namespace request_records_detail {
namespace {

constexpr char kFieldRequired[] = "Field required";

// What a query value turns into once its field has said what it wants.
enum class Want { kText, kInteger, kNumber, kBoolean };

// The default, a single text, also serves names the record does not declare.
struct Shape {
  bool list = false;
  Want item = Want::kText;
};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars takes no leading plus, so it is removed first: " +42 " reads as 42. "4.0" stops at
// the point and gives nothing, as does a value outside 64 bits.
std::optional<std::int64_t> integer_of(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Works like integer_of but takes fractions and exponents: "1e3" reads as 1000.
std::optional<double> number_of(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<bool> boolean_of(std::string_view text) {
  std::string lower(trim_ascii(text));
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

// A value that does not read as what its field wants stays text, so the
// record refuses it and the refusal is reworded below.
nlohmann::json value_of(const std::string& text, Want want) {
  switch (want) {
    case Want::kText:
      break;
    case Want::kInteger:
      if (auto v = integer_of(text)) return *v;
      break;
    case Want::kNumber:
      if (auto v = number_of(text)) return *v;
      break;
    case Want::kBoolean:
      if (auto v = boolean_of(text)) return *v;
      break;
  }
  return text;
}

// The texts of the familiar refusals of text that does not read as a value.
struct Rewording {
  // The issue type the record reports when it meets text where it wants this kind; type and msg
  // below replace it.
  const char* strict_type;
  Want want;
  const char* type;
  const char* msg;
};
constexpr Rewording kRewordings[] = {
    {"int_type", Want::kInteger, "int_parsing",
     "Input should be a valid integer, unable to parse string as an integer"},
    {"float_type", Want::kNumber, "float_parsing",
     "Input should be a valid number, unable to parse string as a number"},
    {"bool_type", Want::kBoolean, "bool_parsing",
     "Input should be a valid boolean, unable to interpret input"},
};

// What each query field wants, as its record declares it.
struct QueryShapes {
  std::vector<std::string> names;  // in the order they first appear
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, Shape> shapes;

  QueryShapes(const QueryItems& items, const protocol::RecordDescriptor& record) {
    for (const auto& [name, value] : items) {
      auto& list = values[name];
      // An empty list marks the first sight of a name, so its place and shape are recorded once
      // however often it repeats.
      if (list.empty()) {
        names.push_back(name);
        // An undeclared name gets no shape but stays in the values, so the record still sees it
        // and decides.
        if (const auto* field = record.find_field(name)) shapes[name] = shape_of(field->type());
      }
      list.push_back(value);
    }
  }

  // Strips optional layers around the field and around a list's elements: an optional list of
  // optional integers becomes a list of kInteger. Kinds not named in the switch stay text.
  static Shape shape_of(const protocol::record_detail::TypeNode& type) {
    using protocol::record_detail::Kind;
    const auto* node = &type;
    while (node->kind == Kind::optional) node = node->inner;
    Shape shape;
    if (node->kind == Kind::list) {
      shape.list = true;
      node = node->inner;
      while (node->kind == Kind::optional) node = node->inner;
    }
    switch (node->kind) {
      case Kind::integer:
        shape.item = Want::kInteger;
        break;
      case Kind::number:
        shape.item = Want::kNumber;
        break;
      case Kind::boolean:
        shape.item = Want::kBoolean;
        break;
      default:
        break;
    }
    return shape;
  }

  nlohmann::json object() const {
    auto out = nlohmann::json::object();
    for (const auto& name : names) {
      const auto& texts = values.at(name);
      auto it = shapes.find(name);
      Shape shape = it == shapes.end() ? Shape{} : it->second;
      if (!shape.list) {
        // A repeated name on a field that is no list keeps its first value: "a=1&a=2" gives 1. A
        // list field gets an array even for one item, so "id=5" gives [5].
        out[name] = value_of(texts.front(), shape.item);
        continue;
      }
      auto list = nlohmann::json::array();
      for (const auto& t : texts) list.push_back(value_of(t, shape.item));
      out[name] = std::move(list);
    }
    return out;
  }

  // A refusal of text that did not read as its field's kind, in the words
  // used for such text.
  std::vector<protocol::ValidationIssue> reworded(
      std::vector<protocol::ValidationIssue> issues) const {
    for (auto& issue : issues) {
      const auto& loc = issue.loc;
      // Two parts locate a field and three an element of a list. The name is the second part;
      // deeper locations are left alone.
      if (loc.size() < 2 || loc.size() > 3) continue;
      const auto* name = std::get_if<std::string>(&loc[1]);
      if (!name) continue;
      auto it = shapes.find(*name);
      if (it == shapes.end()) continue;
      const bool element = loc.size() == 3;
      // Only the level where text was converted counts: the element for a list field, the field
      // itself otherwise.
      if (element != it->second.list) continue;
      for (const auto& r : kRewordings) {
        // The field must also want that kind. A replaced type equals no strict_type in the table,
        // so later rows cannot change it again.
        if (issue.type == r.strict_type && it->second.item == r.want) {
          issue.type = r.type;
          issue.msg = r.msg;
        }
      }
    }
    return issues;
  }
};

}  // namespace

void parse_body(const Request& request, const std::function<void(std::string_view)>& parse) {
  // An empty body is reported as a missing field located at "body", and the parser is not called.
  if (request.body().empty()) {
    throw protocol::ValidationError({{"missing", {std::string("body")}, kFieldRequired}});
  }
  parse(request.body());
}

void parse_query(const Request& request, const protocol::RecordDescriptor& record,
                 const std::function<void(const nlohmann::json&)>& parse) {
  // Built outside the try because the handler needs its shapes to reword the issues. Exceptions
  // other than ValidationError pass through unchanged.
  const QueryShapes query(request.query_items(), record);
  try {
    parse(query.object());
  } catch (const protocol::ValidationError& e) {
    throw protocol::ValidationError(query.reworded(e.issues()));
  }
}

}  // namespace request_records_detail
}  // namespace tessaron::platform
