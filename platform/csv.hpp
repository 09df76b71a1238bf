#pragma once

// CSV as RFC 4180 writes it, for files users open in a spreadsheet: a cell
// holding a comma, a quote, CR or LF is quoted with inner quotes doubled, and
// every row ends with CRLF. A cell that starts with =, +, -, @, tab or CR
// would be run as a formula by the spreadsheet, so it gets a leading ' and
// is shown as the text it is.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

std::string csv_cell(std::string_view value);
// The quoting alone, for a cell the caller has already guarded or that holds
// a number (a negative amount must stay a number).
std::string csv_quoted(std::string_view value);
std::string csv_row(std::initializer_list<std::string_view> cells);
std::string csv_row(const std::vector<std::string>& cells);

}  // namespace tessaron::platform
