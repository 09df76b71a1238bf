/*
 * Builds CSV rows by passing each cell through a formula guard, then quoting it, and joining the
 * results with commas. The guard has to come first so that its apostrophe lands inside the quotes.
 * Both row overloads share one template, and an empty list yields just the line end.
 */
#include "platform/csv.hpp"

namespace tessaron::platform {
namespace {

bool starts_formula(std::string_view value) {
  if (value.empty()) return false;
  switch (value.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

template <typename Cells>
std::string row_of(const Cells& cells) {
  std::string out;
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) out += ',';
    first = false;
    out += csv_cell(cell);
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string csv_quoted(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_cell(std::string_view value) {
  if (!starts_formula(value)) return csv_quoted(value);
  std::string cell;
  cell.reserve(value.size() + 1);
  // For example, =A1,B1 becomes '=A1,B1 here and, because of its comma, "'=A1,B1" after quoting.
  cell += '\'';
  cell += value;
  return csv_quoted(cell);
}

std::string csv_row(std::initializer_list<std::string_view> cells) { return row_of(cells); }

std::string csv_row(const std::vector<std::string>& cells) { return row_of(cells); }

}  // namespace tessaron::platform
