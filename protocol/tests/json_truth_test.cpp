/*
 * Runs is_truthy over a table of JSON values, once as a plain json and once as an ordered_json,
 * and expects one answer for both.
 */
#include "protocol/json_truth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both JSON kinds are read the same way, so a member means the same to the
// relay (plain objects) and the connector (field-ordered objects).
TEST(JsonTruth, ReadsEveryKindOfValueTheSameWayInBothObjectForms) {
  struct Case {
    const char* name;
    json value;
    bool expected;
  };
  // Text, lists and objects count as true when they hold anything at all, whatever it is: "false",
  // [false] and {"a":null} are true.
  const Case cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"null", nullptr, false},
      {"zero", 0, false},
      {"negative", -1, true},
      {"unsigned zero", std::uint64_t{0}, false},
      {"large unsigned", std::uint64_t{1} << 63, true},
      {"float zero", 0.0, false},
      {"negative float zero", -0.0, false},
      {"small float", 0.25, true},
      {"the text false", "false", true},
      {"the text 0", "0", true},
      {"a blank", " ", true},
      {"empty text", "", false},
      {"empty list", json::array(), false},
      {"list of a false value", json::array({false}), true},
      {"empty object", json::object(), false},
      {"object", json{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_truthy(c.value), c.expected);
    // dump and parse carry the value over to the field-ordered form. A discarded value has no JSON
    // text to carry it, so it has a test of its own.
    EXPECT_EQ(is_truthy(ordered_json::parse(c.value.dump())), c.expected);
  }
}

TEST(JsonTruth, ADiscardedValueIsFalse) {
  EXPECT_FALSE(is_truthy(json(json::value_t::discarded)));
  EXPECT_FALSE(is_truthy(ordered_json(ordered_json::value_t::discarded)));
}

}  // namespace
}  // namespace tessaron::protocol
