/*
 * Builds CSV text from rows of cells; csv_text does not call csv_safe_cell itself, so a caller
 * guards text while filling the rows.
 */
#include "relay/http/csv_text.hpp"

#include "platform/csv.hpp"

namespace tessaron::relay::http {

std::string csv_safe_cell(std::optional<std::string_view> value) {
  if (!value) return {};
  const std::size_t first = value->find_first_not_of(" \t\r\n\v\f");
  if (first != std::string_view::npos) {
    switch ((*value)[first]) {
      case '=':
      case '+':
      case '-':
      case '@':
        // Only the test skips the leading blanks; the text keeps them, so " =1" becomes "' =1".
        return "'" + std::string(*value);
      default:
        break;
    }
  }
  return std::string(*value);
}

std::string csv_text(const std::vector<std::vector<std::string>>& rows) {
  std::string out(CSV_BYTE_ORDER_MARK);
  for (const auto& row : rows) {
    bool first = true;
    for (const auto& cell : row) {
      if (!first) out += ',';
      first = false;
      out += platform::csv_quoted(cell);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace tessaron::relay::http
