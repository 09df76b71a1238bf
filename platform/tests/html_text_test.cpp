#include "platform/html_text.hpp"

#include <gtest/gtest.h>

namespace tessaron::platform {
namespace {

using namespace std::string_view_literals;

TEST(HtmlEscape, MarkupCharactersBecomeReferencesAndTheRestStays) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text and non-ASCII untouched", "Tessaron 连接器 v1.2", "Tessaron 连接器 v1.2"},
      {"an element cannot be opened", "<script>alert(1)</script>",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a double-quoted attribute cannot be ended", R"(x" onload="y)", "x&quot; onload=&quot;y"},
      {"a single-quoted attribute cannot be ended", "x' onload='y", "x&#39; onload=&#39;y"},
      {"an existing reference is escaped again, not trusted", "&amp; &lt;", "&amp;amp; &amp;lt;"},
      {"a NUL byte does not end the text", "a\0<b"sv, "a\0&lt;b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_escape(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace tessaron::platform
