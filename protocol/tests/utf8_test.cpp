// The UTF-8 reader the whole program shares: the strict check and the
// lenient decode that turns a peer's bytes into text.

#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::protocol {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"valid text stays as it is", "caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"a Latin-1 byte", "caf\xE9", "caf" + fffd(1)},
      // The Unicode Standard's own example of maximal subparts (3.9, U+FFFD
      // substitution): truncated sequences cost one each, stray bytes one each.
      {"the standard's worked example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
      {"a surrogate is three bad bytes", "\xED\xA0\x80", fffd(3)},
      {"an overlong slash is two bad bytes", "\xC0\xAF", fffd(2)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"a sequence cut at the end", "ok\xE4\xBD", "ok" + fffd(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string decoded = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(decoded, c.expected);
    EXPECT_TRUE(is_valid_utf8(decoded));
    EXPECT_EQ(is_valid_utf8(c.bytes), decoded == c.bytes);
  }
}

// The two counts agree on UTF-8 and part only on bytes that are not: the
// length limits count sequence starts, the lossy count the replacement
// characters a decode would write (checked against that decode).
TEST(Utf8, CodePointCountsOnTextAndOnBytesThatAreNot) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t starts;
    std::size_t lossy;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "hello", 5, 5},
      {"two-byte", "caf\xC3\xA9", 4, 4},
      {"three-byte", "\xE4\xBD\xA0\xE5\xA5\xBD", 2, 2},
      {"four-byte", "\xF0\x9F\x98\x80!", 2, 2},
      {"a stray continuation byte",
       "a\x80"
       "b",
       2, 3},
      {"a sequence cut at the end", "ok\xE4\xBD", 3, 3},
      {"a byte that never starts UTF-8", "\xFF", 1, 1},
      {"an overlong slash", "\xC0\xAF", 1, 2},
      {"a surrogate", "\xED\xA0\x80", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_code_points(c.bytes), c.starts);
    EXPECT_EQ(utf8_lossy_code_points(c.bytes), c.lossy);
    EXPECT_EQ(utf8_lossy_code_points(c.bytes), utf8_code_points(decode_utf8_lossy(c.bytes)));
  }
}

}  // namespace
}  // namespace tessaron::protocol
