/*
 * Checks two separate steps of a CSV export: csv_safe_cell puts an apostrophe before text that a
 * spreadsheet could take for a formula, and csv_text writes the rows with quoting but no such
 * guard. Cells that need both must go through csv_safe_cell first, as "=1+1" does in the last
 * check.
 */
#include "relay/http/csv_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::relay::http {
namespace {

TEST(CsvSafeCell, FormulaStartsAfterLeadingWhiteSpace) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::string cell;
  };
  // White space is skipped only to find the first character; the apostrophe still goes in front of
  // it all, so " =cmd" becomes "' =cmd".
  const Case cases[] = {
      {"absent is empty", std::nullopt, ""},
      {"empty stays empty", "", ""},
      {"plain text", "deepseek-v4", "deepseek-v4"},
      {"spaces then =", " =cmd", "' =cmd"},
      {"plus", "+1", "'+1"},
      {"minus", "-x", "'-x"},
      {"at", "@a", "'@a"},
      {"tab then =", "\t=x", "'\t=x"},
      {"line break then @", "\r\n@x", "'\r\n@x"},
      {"only spaces", "   ", "   "},
      {"a formula character later", "a=b", "a=b"},
      {"an apostrophe already in front", "'=x", "'=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_safe_cell(c.value), c.cell);
  }
}

TEST(CsvText, ByteOrderMarkCrlfAndMinimalQuoting) {
  struct Case {
    const char* name;
    std::string cell;
    std::string written;
  };
  const Case cases[] = {
      {"bare", "abc", "abc"},
      {"non-ASCII bare", "成员", "成员"},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"LF", "a\nb", "\"a\nb\""},
      {"CR", "a\rb", "\"a\rb\""},
      {"space is not quoted", "a b", "a b"},
      {"a negative number is left as it is", "-5", "-5"},
      {"a guarded cell keeps its apostrophe", "'=1", "'=1"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second cell shows the separator too: an empty first cell gives ",x" after the mark.
    EXPECT_EQ(csv_text({{c.cell, "x"}}), "\xEF\xBB\xBF" + c.written + ",x\r\n");
  }
  // With no rows the mark still comes out, without a line end.
  EXPECT_EQ(csv_text({}), "\xEF\xBB\xBF");
  EXPECT_EQ(csv_text({{"请求时间", "Token"}, {"1767225600", "12"}, {csv_safe_cell("=1+1"), ""}}),
            "\xEF\xBB\xBF请求时间,Token\r\n1767225600,12\r\n'=1+1,\r\n");
}

}  // namespace
}  // namespace tessaron::relay::http
