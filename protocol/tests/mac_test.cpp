#include "protocol/mac.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/crypto_internal.hpp"

namespace tessaron::protocol {
namespace {

std::string hex(const Bytes& bytes) { return detail::hex_lower(bytes); }

// Answers computed with Python's hmac module; the 100-byte key is longer than
// a SHA-256 block, so it is hashed first.
TEST(MacTest, MatchesKnownAnswers) {
  struct Case {
    std::string key;
    std::string data;
    std::string sha256;
    std::string sha1;
  };
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const Case cases[] = {
      {"key", fox, "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8",
       "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", ""},
      {std::string(100, 'k'), "data",
       "09380ee4b802da2363bc96e8e0d133ba275458ea8ddbc564f986fc12b31f8cb1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(as_byte_view(c.key), as_byte_view(c.data))), c.sha256) << c.key;
    if (!c.sha1.empty()) {
      EXPECT_EQ(hex(hmac_sha1(as_byte_view(c.key), as_byte_view(c.data))), c.sha1) << c.key;
    }
  }
}

TEST(MacTest, ConstantTimeEqualsComparesWholeContentAndLength) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("abcd", "abc"));
  // An embedded NUL must not end the comparison early.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tessaron::protocol
