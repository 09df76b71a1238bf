/*
 * Pins down how a cell is written to CSV and how cells form a row. Two independent rules meet in a
 * cell: an apostrophe goes before a leading character that a spreadsheet may take as a formula,
 * and quotes go around text holding a comma, quote or line break. The row tests then check
 * separators, the line ending and both rules within a complete statement.
 */
#include "platform/csv.hpp"

#include <gtest/gtest.h>

namespace tessaron::platform {
namespace {

using namespace std::string_view_literals;

TEST(CsvCell, QuotingAndFormulaGuard) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view written;
  };
  // Where both rules apply, the apostrophe ends up inside the quotes: a CR followed by =1 first
  // gains the apostrophe, then is quoted for its CR. The NUL case uses sv literals because a plain
  // C string would end at that byte.
  const Case cases[] = {
      {"plain text stays bare", "team-a 2024", "team-a 2024"},
      {"empty stays empty", "", ""},
      {"non-ASCII stays bare", "团队账单", "团队账单"},
      {"a comma is quoted", "Acme, Inc.", "\"Acme, Inc.\""},
      {"inner quotes are doubled", R"(say "hi")", R"("say ""hi""")"},
      {"a lone quote", R"(")", R"("""")"},
      {"LF is quoted and kept", "line 1\nline 2", "\"line 1\nline 2\""},
      {"CR inside is quoted and kept", "a\rb", "\"a\rb\""},
      {"CRLF inside is quoted and kept", "a\r\nb", "\"a\r\nb\""},
      {"a leading = is shown as text", "=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"a leading +", "+49 30 1234", "'+49 30 1234"},
      {"a leading - (a negative amount too)", "-12.50", "'-12.50"},
      {"a leading @", "@cmd", "'@cmd"},
      {"a leading tab", "\tx", "'\tx"},
      {"a leading CR is guarded and then quoted", "\r=1", "\"'\r=1\""},
      {"guard and quoting together", R"(=HYPERLINK("http://x","y"))",
       R"x("'=HYPERLINK(""http://x"",""y"")")x"},
      {"a formula character later in the cell is harmless", "a=b-c+d@e", "a=b-c+d@e"},
      {"a leading space is not a formula start", " =1", " =1"},
      {"a leading quote is not guarded", "'=1", "'=1"},
      {"a NUL byte stays", "a\0b"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_cell(c.value), c.written);
  }
}

// Commas stand between cells, so two empty cells give one comma, while a row of no cells is still
// a line ending.
TEST(CsvRow, CellsJoinedByCommasAndEndedByCrlf) {
  EXPECT_EQ(csv_row({"date", "amount", "note"}), "date,amount,note\r\n");
  EXPECT_EQ(csv_row({}), "\r\n");
  EXPECT_EQ(csv_row({"", ""}), ",\r\n");
  EXPECT_EQ(csv_row({"x"}), "x\r\n");

  // A whole statement: header, a row with every kind of cell, and a row the
  // owner of a team name could use to plant a formula.
  std::vector<std::string> hostile = {"2024-05-02", "=cmd|' /C calc'!A0", "-3", "a\"b,c"};
  std::string statement = csv_row({"date", "item", "credits", "note"}) +
                          csv_row({"2024-05-01", "chat, deepseek", "120", "line1\nline2"}) +
                          csv_row(hostile);
  // The guard looks at the text and not its meaning, so the amount -3 becomes '-3 just as the =cmd
  // item gains its apostrophe. Apostrophes further inside a cell stay as they are.
  EXPECT_EQ(statement,
            "date,item,credits,note\r\n"
            "2024-05-01,\"chat, deepseek\",120,\"line1\nline2\"\r\n"
            "2024-05-02,'=cmd|' /C calc'!A0,'-3,\"a\"\"b,c\"\r\n");
}

}  // namespace
}  // namespace tessaron::platform
