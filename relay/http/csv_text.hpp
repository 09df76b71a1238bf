#pragma once

// The relay's CSV downloads (team audit, billing): a UTF-8 byte-order mark
// so spreadsheets read the Chinese headers right, then RFC 4180 rows ended
// by CRLF, a field quoted only when it holds a comma, a quote or a line
// break. Text a user or a peer chose goes through csv_safe_cell first;
// numbers go in as they are written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::relay::http {

inline constexpr std::string_view CSV_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The text, with an apostrophe in front when it would start a spreadsheet
// formula once its leading white space is dropped; empty when absent.
std::string csv_safe_cell(std::optional<std::string_view> value);

// The mark, then every row (the header first) as one CRLF-ended line.
std::string csv_text(const std::vector<std::vector<std::string>>& rows);

}  // namespace tessaron::relay::http
