/*
 * Checks how a model name is turned into its other forms and how an own-key name is recognised.
 * Every row pairs an input with the exact texts or flags expected for it, and the loop under each
 * table puts the row through the functions being tested. The rows share no state, so their order
 * does not matter.
 */
#include "protocol/model_alias.hpp"

#include <gtest/gtest.h>

namespace tessaron::protocol {
namespace {

TEST(ModelAliasTest, ThreeFormsOfOneName) {
  struct Case {
    const char* name;
    const char* catalog;
    const char* secure;
    const char* upstream;
  };
  // In each row the secure form is "secure-" put before the catalog form, and the upstream form is
  // the catalog form less one leading "byok-". So "secure-byok-secure-x" gives "byok-x", then
  // "secure-byok-x" and "x".
  const Case cases[] = {
      {"secure-deepseek-v4-flash", "deepseek-v4-flash", "secure-deepseek-v4-flash",
       "deepseek-v4-flash"},
      {"deepseek-v4-flash", "deepseek-v4-flash", "secure-deepseek-v4-flash", "deepseek-v4-flash"},
      {"  secure-x\t", "x", "secure-x", "x"},
      {"Secure-x", "Secure-x", "secure-Secure-x", "Secure-x"},  // prefixes are case-sensitive
      {"secure-secure-x", "secure-x", "secure-secure-x", "secure-x"},  // "secure-" goes once
      {"byok-x", "byok-x", "secure-byok-x", "x"},
      {"secure-byok-x", "byok-x", "secure-byok-x", "x"},
      {"byok-secure-x", "byok-x", "secure-byok-x", "x"},
      {"secure-byok-secure-x", "byok-x", "secure-byok-x", "x"},
      {"byok-byok-x", "byok-byok-x", "secure-byok-byok-x", "byok-x"},  // one mark removed
      {"", "", "secure-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_model_alias(c.name), c.catalog);
    EXPECT_EQ(secure_model_alias(c.name), c.secure);
    EXPECT_EQ(upstream_model_alias(c.name), c.upstream);
  }
}

TEST(ModelAliasTest, OwnKeyTestInBothForms) {
  struct Case {
    std::optional<std::string_view> name;
    bool exact;
    bool folded;
  };
  // The mark counts only at the front, alone or after "secure-", so "secure-x-byok-" is no own-key
  // name.
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"byok-x", true, true},
      {"secure-byok-x", true, true},
      {" secure-byok-secure-x ", true, true},
      {"BYOK-x", false, true},
      {"SECURE-BYOK-x", false, true},
      {"deepseek-v4-flash", false, false},
      {"secure-x-byok-", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
    EXPECT_EQ(is_byok_model_alias(c.name), c.exact);
    EXPECT_EQ(is_byok_model_alias(c.name, ByokCase::folded), c.folded);
  }
}

TEST(ModelAliasTest, OwnKeyOuterNameFromUpstreamName) {
  struct Case {
    const char* upstream;
    const char* outer;
  };
  // Letters are lower-cased and dashes at either end dropped: in "org/Model: v1!!" the slash and
  // the ": " each become one dash, and the "!!" leaves nothing.
  const Case cases[] = {
      {"DeepSeek Chat", "secure-byok-deepseek-chat"},
      {"  gpt-4o.mini_2024 ", "secure-byok-gpt-4o.mini_2024"},
      {"org/Model: v1!!", "secure-byok-org-model-v1"},  // runs collapse to one "-"
      {"--x--", "secure-byok-x"},
      {"模型 x", "secure-byok-x"},  // non-ASCII bytes are one run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    EXPECT_EQ(byok_secure_model_alias(c.upstream), c.outer);
  }
}

}  // namespace
}  // namespace tessaron::protocol
