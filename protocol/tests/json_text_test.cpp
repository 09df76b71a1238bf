/*
 * Holds the JSON writers and readers to exact answers. One group of tests builds values in memory,
 * passes them to the canonical, compact, pretty and ASCII writers and compares the text byte for
 * byte, or expects ValueError where a value has no JSON text. The other group builds texts, partly
 * with nested() and listed(), and checks that the limit scan, both parsers and the member reader
 * agree with one another and with fixed answers or nlohmann's own parser. Readers report a refused
 * text as a discarded value, so those tests ask is_discarded() instead of catching an exception.
 */
#include "protocol/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Expected texts come from Python's json.dumps(v), whose float repr is the
// layout the system's signatures were defined over.
TEST(JsonTextTest, DoublesUseShortestDigitsInTheFixedOrExponentLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each layout change and at the ends of the double range. Above
  // 2^53 doubles are two apart, so 12345678901234567 is stored as 12345678901234568, and the
  // shortest digits that read back to it end in 8.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.2, "0.2"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},  // last fixed form below one
      {0.00001, "1e-05"},  // exponent from below 1e-4
      {3.0e-5, "3e-05"},
      {1e-07, "1e-07"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},  // nlohmann would write 1e+15
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},  // exponent from 1e16 up
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_json_text(json(c.value)), c.text);
    EXPECT_EQ(compact_json_text(ordered_json(c.value)), c.text);
  }
}

TEST(JsonTextTest, IntegersCoverTheWholeSignedAndUnsignedRange) {
  // Both ends need an integer path of their own. A double carries 53 bits, so 18446744073709551615
  // sent through one would come out as 18446744073709551616.
  EXPECT_EQ(canonical_json_text(json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(canonical_json_text(json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(canonical_json_text(json::parse("[0,-1,42]")), "[0,-1,42]");
}

TEST(JsonTextTest, CanonicalFormSortsEveryLevelAndKeepsNonAsciiRaw) {
  // {"b":1,"a":"é","c":{"z":[1,{"y":null,"x":true}],"é":0,"Z":"\x01\x1f\t\"\\/"}}
  ordered_json value = ordered_json::object();
  // Members go in as b, a, c and z, é, Z, so neither level is already in order; ordered_json keeps
  // that sequence and leaves the sorting to the writer.
  value["b"] = 1;
  value["a"] = "\xc3\xa9";
  value["c"]["z"] = ordered_json::array({1, ordered_json{{"y", nullptr}, {"x", true}}});
  value["c"]["\xc3\xa9"] = 0;
  value["c"]["Z"] = "\x01\x1f\t\"\\/";
  // Keys sort by their bytes: Z is 0x5a, z is 0x7a and é starts with 0xc3, hence Z, z, é. Control
  // characters without a short escape get four lowercase hex digits, and the slash stays bare.
  const std::string expected =
      "{\"a\":\"\xc3\xa9\",\"b\":1,\"c\":{\"Z\":\"\\u0001\\u001f\\t\\\"\\\\/\","
      "\"z\":[1,{\"x\":true,\"y\":null}],\"\xc3\xa9\":0}}";
  EXPECT_EQ(canonical_json_text(value), expected);
  EXPECT_EQ(canonical_json_text(json(value)), expected);
  const auto bytes = canonical_json_bytes(value);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(JsonTextTest, KeysSortByCodePointNotByUtf16Unit) {
  // U+FFFF sorts before U+1F600 by code point; a UTF-16 comparison would put
  // the surrogate pair of U+1F600 first.
  ordered_json value = {{"\xf0\x9f\x98\x80", 1}, {"\xef\xbf\xbf", 2}, {"a", 3}};
  EXPECT_EQ(canonical_json_text(value), "{\"a\":3,\"\xef\xbf\xbf\":2,\"\xf0\x9f\x98\x80\":1}");
}

TEST(JsonTextTest, CompactFormKeepsFieldOrder) {
  ordered_json value = ordered_json::object();
  value["role"] = "user";
  value["content"] = "hi";
  value["name"] = nullptr;
  EXPECT_EQ(compact_json_text(value), R"({"role":"user","content":"hi","name":null})");
  EXPECT_EQ(canonical_json_text(value), R"({"content":"hi","name":null,"role":"user"})");
}

// Long plain runs are skipped a word at a time; a character that needs care
// must be caught wherever it falls relative to those words.
TEST(JsonTextTest, EscapesAreFoundAtEveryPositionOfALongText) {
  struct Special {
    const char* raw;
    const char* written;
  };
  // The short escapes change signed bytes if they ever fall back to \u00XX;
  // DEL is not a control character for JSON and stays raw.
  const Special specials[] = {{"\"", "\\\""},
                              {"\\", "\\\\"},
                              {"\n", "\\n"},
                              {"\b", "\\b"},
                              {"\f", "\\f"},
                              {"\r", "\\r"},
                              {"\t", "\\t"},
                              {"\x1f", "\\u001f"},
                              {"\x01", "\\u0001"},
                              {"\x7f", "\x7f"},
                              {"\xc3\xa9", "\xc3\xa9"},
                              {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}};
  for (const auto& special : specials) {
    // With 20 plain bytes around the special one, its start moves through every offset of an
    // eight-byte word at least twice, including the very start and end of the text.
    for (std::size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(::testing::Message() << "position " << at << " of " << special.written);
      const std::string before(at, 'a');
      // The padding is a space, 0x20, the lowest byte that stays raw, so a control-character check
      // that is off by one would escape it and show up here.
      const std::string after(20 - at, ' ');
      EXPECT_EQ(compact_json_text(json(before + special.raw + after)),
                "\"" + before + special.written + after + "\"");
    }
  }
  // A broken sequence right after a long plain run is still refused.
  EXPECT_THROW(compact_json_text(json(std::string(16, 'a') + "\xc3")), ValueError);
  EXPECT_THROW(compact_json_text(json(std::string(8, 'a') + "\xff" + std::string(8, 'a'))),
               ValueError);
}

// Expected text from Python's json.dumps(v, sort_keys=True,
// separators=(",", ":"), ensure_ascii=True).
TEST(JsonTextTest, AsciiCanonicalFormEscapesEveryNonAsciiCharacter) {
  json value = json::object();
  value["b"] = "\xe6\xa8\xa1\xe5\x9e\x8b";  // 模型
  value["a"] = "\xc3\xa9\x01\"";
  // U+1F600 lies above U+FFFF and needs a surrogate pair: less 0x10000 it is 0xf600, whose upper
  // ten bits 0x3d give d83d and lower ten bits 0x200 give de00.
  value["c"]["\xf0\x9f\x98\x80"] = "x\xf0\x9f\x98\x80y";
  value["c"]["z"] = json::array({1, json{{"y", nullptr}}});
  value["d"] = "plain ascii long text here";
  // The emoji key comes after z because sorting uses the raw key, 0xf0 against 0x7a. Sorting the
  // escaped text would put its backslash, 0x5c, first.
  EXPECT_EQ(canonical_ascii_json_text(value),
            R"({"a":"\u00e9\u0001\"","b":"\u6a21\u578b","c":{"z":[1,{"y":null}],)"
            R"("\ud83d\ude00":"x\ud83d\ude00y"},"d":"plain ascii long text here"})");
  // Every position relative to the word-wise skipping of plain runs.
  for (std::size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    EXPECT_EQ(canonical_ascii_json_text(json(before + "\xe6\xa8\xa1" + std::string(20 - at, ' '))),
              "\"" + before + "\\u6a21" + std::string(20 - at, ' ') + "\"");
  }
  // The escapes read back to the same value; broken UTF-8 is still refused.
  EXPECT_EQ(json::parse(canonical_ascii_json_text(value)), value);
  EXPECT_THROW(canonical_ascii_json_text(json(std::string(16, 'a') + "\xe6\xa8")), ValueError);
  // The ordinary canonical form keeps the same characters raw.
  EXPECT_EQ(canonical_json_text(json("\xe6\xa8\xa1")), "\"\xe6\xa8\xa1\"");
}

TEST(JsonTextTest, RefusesValuesWithoutAJsonText) {
  struct Case {
    const char* name;
    json value;
  };
  // The byte rows are wrong in different ways: c0 af spells the slash 0x2f in two bytes where one
  // is enough, ed a0 80 decodes to the surrogate 0xd800, and f4 90 80 80 to 0x110000, one past the
  // last code point. The nested row and the key row make sure the check reaches array elements
  // inside objects and member names too.
  const Case cases[] = {
      {"nan", json(std::nan(""))},
      {"infinity", json(std::numeric_limits<double>::infinity())},
      {"nested infinity", json{{"a", {-std::numeric_limits<double>::infinity()}}}},
      {"truncated utf-8", json(std::string("ab\xc3"))},
      {"lone continuation byte", json(std::string("\x80"))},
      {"overlong slash", json(std::string("\xc0\xaf"))},
      {"utf-16 surrogate", json(std::string("\xed\xa0\x80"))},
      {"past U+10FFFF", json(std::string("\xf4\x90\x80\x80"))},
      {"invalid key", json{{std::string("k\xff"), 1}}},
      {"binary", json::binary({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann's own dump writes null for nan and infinity, which would silently change the value;
    // these writers have to throw instead.
    EXPECT_THROW(canonical_json_text(c.value), ValueError);
    EXPECT_THROW(compact_json_text(c.value), ValueError);
  }
}

// Expected texts come from Python's json.dumps(v, indent=2,
// ensure_ascii=False), the form saved evidence files are read against.
TEST(JsonTextTest, PrettyFormIndentsByTwoInFieldOrderWithTheCompactEscapes) {
  ordered_json value = ordered_json::object();
  value["b"] = 1;
  value["a"] = "\xc3\xa9\xe4\xb8\xad";
  value["list"] = ordered_json::array({1, 2.5, ordered_json{{"y", nullptr}, {"x", true}}});
  value["empty_list"] = ordered_json::array();
  value["empty_object"] = ordered_json::object();
  value["nested"]["z"] = ordered_json::array({ordered_json::array(), ordered_json::object()});
  value["nested"]["t"] = "\x01\t\"\\/";
  // Empty containers stay on one line at both depths tried, while a filled one puts each element
  // on its own line, two spaces deeper than its parent.
  const std::string expected =
      "{\n"
      "  \"b\": 1,\n"
      "  \"a\": \"\xc3\xa9\xe4\xb8\xad\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    {\n"
      "      \"y\": null,\n"
      "      \"x\": true\n"
      "    }\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_object\": {},\n"
      "  \"nested\": {\n"
      "    \"z\": [\n"
      "      [],\n"
      "      {}\n"
      "    ],\n"
      "    \"t\": \"\\u0001\\t\\\"\\\\/\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(pretty_json_text(value), expected);
  // ordered_json compares members in sequence, so this equality covers field order as well as
  // values.
  EXPECT_EQ(parse_ordered_json_text(pretty_json_text(value)), value);

  struct Case {
    const char* name;
    ordered_json value;
    const char* text;
  };
  const Case scalars[] = {
      {"empty array", ordered_json::array(), "[]"},
      {"empty object", ordered_json::object(), "{}"},
      {"string", "x", "\"x\""},
      {"double", 1e16, "1e+16"},
  };
  for (const auto& c : scalars) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_json_text(c.value), c.text);
  }
  // The compact form stays free of whitespace after the indented one exists.
  EXPECT_EQ(compact_json_text(value).find_first_of(" \n"), std::string::npos);
  EXPECT_THROW(pretty_json_text(ordered_json{{"k", "\xff"}}), ValueError);
}

TEST(JsonTextTest, RoundTripsThroughAParser) {
  // The parsed string ends in a real NUL byte, so a writer that stopped at the first zero would
  // drop it; 1e22 is a double and 7 an integer, and both must come back equal.
  const json value =
      json::parse(R"({"x":[0.1,-1e-300,12345.678,1e22,7],"s":"\u2028 tab\t nul\u0000","n":null})");
  EXPECT_EQ(json::parse(canonical_json_text(value)), value);
}

// Wraps `inner` in `depth` containers: nested(2) gives [[1]] and nested(2, '{') gives
// {"k":{"k":1}}. With the defaults the text is 2 * depth + 1 bytes long, which the refusal
// position for a too deep text relies on.
std::string nested(std::size_t depth, char open = '[', std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += open;
    if (open == '{') text += "\"k\":";
  }
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
  return text;
}

// `count` copies of `item` between `open` and `close`, `item(i)` for the i-th.
std::string listed(std::string_view open, std::size_t count,
                   const std::function<std::string(std::size_t)>& item, std::string_view close,
                   std::string_view separator = ",") {
  std::string text(open);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += item(i);
  }
  return text += close;
}

struct LimitCase {
  const char* name;
  std::string text;
  bool accepted;
};

constexpr std::string_view kMemberNames[] = {"a", "b", "k7", "\xc3\xa9"};

// The pre-scan, both parsers and the member reader agree on every case.
template <std::size_t N>
void expect_within_limits(const LimitCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text_within_limits(c.text), c.accepted);
    EXPECT_EQ(!parse_json_text(c.text).is_discarded(), c.accepted);
    EXPECT_EQ(!parse_ordered_json_text(c.text).is_discarded(), c.accepted);
    EXPECT_EQ(!parse_json_members(c.text, kMemberNames).is_discarded(), c.accepted);
  }
}

TEST(JsonReadingTest, NestingBeyondTheLimitIsRefusedWithoutRecursing) {
  // In the last row the string is one escaped backslash, so the quote after it closes the string
  // and [2] adds the final permitted level. Taking that quote as escaped would swallow the rest of
  // the text. In the row before it the escaped quote does the reverse: the string goes on, and the
  // braces after it are still text.
  const LimitCase cases[] = {
      {"arrays at the limit", nested(kMaxJsonNesting), true},
      {"arrays past the limit", nested(kMaxJsonNesting + 1), false},
      {"objects past the limit", nested(kMaxJsonNesting + 1, '{'), false},
      {"a stack-breaking depth", nested(200'000), false},
      {"brackets inside strings do not count",
       "[\"" + std::string(kMaxJsonNesting + 5, '[') + "\\\"{{{\"]", true},
      {"an escaped backslash ends before the quote",
       nested(kMaxJsonNesting - 1, '[', "\"\\\\\", [2]"), true},
  };
  expect_within_limits(cases);
  EXPECT_TRUE(parse_json_text("{\"a\":").is_discarded()) << "syntax errors stay refused";
}

// The whole document counts as one value, and so does every array element
// and every member's value, at any depth.
TEST(JsonReadingTest, DocumentsOfTooManyValuesOrMembersAreRefusedBeforeAnythingIsBuilt) {
  const auto zero = [](std::size_t) { return std::string("0"); };
  const auto empty_list = [](std::size_t) { return std::string("[]"); };
  const auto text_with_separators = [](std::size_t) { return std::string(R"("a,b:c,[d]")"); };
  const auto member = [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; };
  const auto same_member = [](std::size_t) { return std::string(R"("k":0)"); };
  const std::string widest = listed("{", kMaxJsonMembers, member, "}");
  // An array of n zeros counts as n + 1 values, itself included, so kMaxJsonValues - 1 zeros reach
  // the limit exactly. In the last two rows the outer array, the inner array and the object add 3,
  // and the object's members add kMaxJsonMembers: with kMaxJsonValues - kMaxJsonMembers - 3 zeros
  // the sum is the limit, and one more zero passes it.
  const LimitCase cases[] = {
      {"an array that makes the value limit", listed("[", kMaxJsonValues - 1, zero, "]"), true},
      {"one value more", listed("[", kMaxJsonValues, zero, "]"), false},
      {"a value more in a nested array", "[" + listed("[", kMaxJsonValues - 2, zero, "]") + ",1]",
       false},
      {"spaced values count once", listed("[ ", kMaxJsonValues - 1, zero, " ]", " ,\n\t"), true},
      {"empty arrays hold nothing", listed("[", kMaxJsonValues - 1, empty_list, "]"), true},
      {"commas and colons in strings are text",
       listed("[", kMaxJsonValues - 1, text_with_separators, "]"), true},
      {"an object at the member limit", widest, true},
      {"one member more", listed("{", kMaxJsonMembers + 1, member, "}"), false},
      {"a repeated key counts each time", listed("{", kMaxJsonMembers + 1, same_member, "}"),
       false},
      {"each object has its own member limit", "[" + widest + "," + widest + "]", true},
      {"a wide object nested in another",
       R"({"a":{"b":)" + listed("{", kMaxJsonMembers + 1, member, "}") + "}}", false},
      {"members are values too",
       "[" + listed("[", kMaxJsonValues - kMaxJsonMembers - 3, zero, "]") + "," + widest + "]",
       true},
      {"members are values too, one more",
       "[" + listed("[", kMaxJsonValues - kMaxJsonMembers - 2, zero, "]") + "," + widest + "]",
       false},
  };
  expect_within_limits(cases);
}

// The member reader refuses what the document reader refuses and gives each
// named member as the whole document holds it; the document reader is the
// known answer.
TEST(JsonReadingTest, MembersReadFromTheTextAreTheDocumentsOwn) {
  // The test holds no verdicts of its own: the document reader decides, and the member reader must
  // follow. Some rows in the two groups look alike and differ for a reason: 1e-400 shrinks to zero
  // but 1e400 has no double, and a full byte order mark may lead the text but two bytes of one may
  // not.
  const char* texts[] = {
      R"({"a":"x","b":2,"c":[1,{"a":3}]})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"y":2,"y":[3]},"b":-0,"k7":-9223372036854775808})",
      R"({"a":18446744073709551615,"b":18446744073709551616,"k7":-9223372036854775809})",
      R"({"a":1.5e2,"b":-0.0,"k7":1e-400})",
      R"({"a":true,"b":false,"k7":null})",
      R"({"\u0061":"first","a":"second","\u0062":"\ud83d\ude00\n\u0000\/"})",
      "{\"\xc3\xa9\":\"\xe4\xb8\xad\",\"\\u00e9\":1}",
      R"({"a":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaa\\"})",
      " \t\n\r{ \"a\" : [ ] , \"b\" : { } }\r\n",
      "\xef\xbb\xbf{\"a\":1}",
      "{}",
      "[]",
      "\"a\"",
      "12",
      "null",
      // Refused.
      "",
      " ",
      "{",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.1})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":1e400})",
      R"({"a":[-1e999]})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00\ud800"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\t\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"\xff\":1}",
      "\xef\xbb{\"a\":1}",
      "\f{\"a\":1}",
      R"({"a":1} {})",
      R"({"a":1}])",
      R"([1,])",
      R"({"a":[1}})",
      R"({"a":/**/1})",
  };
  // 400 digits with no exponent are past the double range, which ends near 1.8e308, so overflow
  // has to be noticed from the digits alone.
  const auto numbers = [] {
    std::string text = R"({"a":)";
    text += std::string(400, '9');
    return text + "}";
  }();
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(numbers);
  // The lengths are given because a plain C string would stop at the NUL: 7 bytes of object, the
  // NUL and 9 bytes after it make 17.
  all.push_back(std::string("{\"a\":1}\0 anything", 17));
  all.push_back(std::string("{\"a\":1}\0", 8) + nested(kMaxJsonNesting + 1));
  all.push_back(std::string("{\"a\":1\0}", 8));
  // The object itself takes one level, so kMaxJsonNesting - 1 arrays inside it reach the limit and
  // the next row goes one past it.
  all.push_back(R"({"a":)" + nested(kMaxJsonNesting - 1) + "}");
  all.push_back(R"({"a":)" + nested(kMaxJsonNesting) + "}");
  for (const auto& text : all) {
    SCOPED_TRACE(text.substr(0, 80));
    const json document = parse_json_text(text);
    const json members = parse_json_members(text, kMemberNames);
    ASSERT_EQ(members.is_discarded(), document.is_discarded());
    if (document.is_discarded()) continue;
    ASSERT_EQ(members.is_object(), document.is_object());
    if (!document.is_object()) {
      // Valid text that is not an object has no members to give; null keeps that apart from a
      // refused text, which is discarded.
      EXPECT_TRUE(members.is_null());
      continue;
    }
    json expected = json::object();
    for (const auto name : kMemberNames) {
      const auto it = document.find(name);
      // Absent names are left out, not set to null, so that they differ from a member whose value
      // is null, such as k7 in one of the texts.
      if (it != document.end()) expected[std::string(name)] = *it;
    }
    EXPECT_EQ(members, expected);
    for (const auto& [name, value] : expected.items()) {
      // nlohmann treats 2 and 2.0 as equal, so the types are compared as well.
      EXPECT_EQ(members[name].type(), value.type()) << name;
    }
  }
}

// A repeated key keeps the place of its first appearance and the value of
// its last, at every level and however many members come between.
TEST(JsonReadingTest, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  // k7 comes three times and k250 twice. Some 290 members lie between the first k7 and its repeat,
  // so the reader has to look far back for the first place; the middle value of k7, "again", must
  // leave no trace.
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k7":"again","k250":{"x":1},"k7":[true]})";
  std::string wide_expected = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string value = i == 7 ? "[true]" : i == 250 ? R"({"x":1})" : std::to_string(i);
    wide_expected += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":") + value;
  }
  wide_expected += "}";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A repeated key replaces the earlier value whole. In the nested row the second o starts afresh,
  // so the a of the first is gone and no merge takes place.
  const Case cases[] = {
      {"last value in the first place", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"a container replaced by a scalar", R"({"a":{"x":[1]},"b":0,"a":null})",
       R"({"a":null,"b":0})"},
      {"a scalar replaced by a container", R"({"a":1,"a":{"y":2,"y":3}})", R"({"a":{"y":3}})"},
      {"each object has its own keys", R"([{"a":1},{"a":2,"b":1,"a":4}])",
       R"([{"a":1},{"a":4,"b":1}])"},
      {"nested repeats", R"({"o":{"a":1,"a":2},"o":{"b":1,"b":{"c":1,"c":2}}})",
       R"({"o":{"b":{"c":2}}})"},
      {"many members between the repeats", wide, wide_expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_ordered_json_text(c.text);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(compact_json_text(parsed), c.expected);
    EXPECT_EQ(parsed, ordered_json::parse(c.text)) << "same value as the library's own reader";
  }
}

// Where the ordered reader refused a text: the library's own reader gives
// the same position for a syntax error; a number too large for a double is
// refused once its last digit has been read; a limit names the text's end.
TEST(JsonReadingTest, RefusedTextsNameWhereTheyWereRefused) {
  // Gives the byte count at which nlohmann reports a syntax error. Only parse_error is caught: an
  // overflowing number raises out_of_range there, which is why those rows state their positions as
  // numbers.
  const auto library_position = [](const std::string& text) {
    try {
      const auto ignored = ordered_json::parse(text);
    } catch (const ordered_json::parse_error& e) {
      return e.byte;
    }
    return std::size_t{0};
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t position;
  };
  const std::string unfinished = R"({"a":[1,2)";
  const std::string stray_comma = R"({"a":[1,],"b":2})";
  const std::string bad_utf8 = "{\"a\":\"x\xff\"}";
  const std::string trailing = R"({"a":1} x)";
  // {"a": is 5 bytes and 1e999 another 5, so the refusal is at 10; three brackets and the 6 bytes
  // of -1e400 give 9. For the depth row the position is the full length, 2 * depth + 1 with a
  // depth of kMaxJsonNesting + 1.
  const Case cases[] = {
      {"an unfinished text", unfinished, library_position(unfinished)},
      {"a stray comma", stray_comma, library_position(stray_comma)},
      {"bytes that are not UTF-8", bad_utf8, library_position(bad_utf8)},
      {"text after the value", trailing, library_position(trailing)},
      {"an overflowing number", R"({"a":1e999,"b":1})", 10},
      {"an overflowing negative number deep down", R"([[[-1e400]]])", 9},
      {"too deep", nested(kMaxJsonNesting + 1), 2 * (kMaxJsonNesting + 1) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t refused_at = 0;
    EXPECT_TRUE(parse_ordered_json_text(c.text, &refused_at).is_discarded());
    EXPECT_EQ(refused_at, c.position);
    EXPECT_TRUE(parse_json_text(c.text).is_discarded());
  }
}

TEST(ValidationErrorTest, DetailListsEveryIssueWithNumericPositions) {
  // The explicit std::int64_t makes the 2 a position and not a name; the detail writes it as a
  // bare number, with the issues in the order they were given.
  ValidationError error({{"missing", {"body", "password"}, "Field required"},
                         {"int_type",
                          {"body", "messages", std::int64_t{2}, "max_tokens"},
                          "Input should be a valid integer"}});
  EXPECT_EQ(error.detail_json(),
            R"([{"type":"missing","loc":["body","password"],"msg":"Field required"},)"
            R"({"type":"int_type","loc":["body","messages",2,"max_tokens"],)"
            R"("msg":"Input should be a valid integer"}])");
}

}  // namespace
}  // namespace tessaron::protocol
