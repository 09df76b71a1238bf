/*
 * Fixes how an OpenAI-style chat request is read and how a gateway's sealed answer is taken apart
 * into encrypted chunks. The first half puts JSON values through the readers for messages,
 * numbers, parameters, stops and usage, and cuts answers at stop sequences both whole and piece by
 * piece. The second half turns a reader's result or its SealedAnswerError into one text, so a
 * chunk, nothing and a refusal can share a table column. Where two readings exist, a row gives the
 * expected value for both. Nothing is decrypted: chunks are compared by sequence number and
 * ciphertext.
 */
#include "protocol/openai_chat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/answer_sealer.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::protocol::openai_chat_test {
namespace {

using nlohmann::json;

// ---- A client's chat body -----------------------------------------------------

TEST(OpenAiContent, ReadsTextsAndTheTextPartsOfLists) {
  struct Case {
    const char* name;
    json content;
    std::optional<std::string> expected;
  };
  // An absent result means there was no text at all, which is different from an empty text. In a
  // list, a part counts by having a text that is a string; its type may be missing. So "a", "b", a
  // part whose text is 3 and the number 7 give "a\nb".
  const Case cases[] = {
      {"a text", "hello", "hello"},
      {"text unchanged", "a  b ", "a  b "},
      {"blanks only still count as text", "   ", "   "},
      {"an empty text", "", ""},
      {"two text parts joined by a newline",
       json::array({{{"type", "text"}, {"text", "first"}}, {{"type", "text"}, {"text", "second"}}}),
       "first\nsecond"},
      {"text items and parts mix", json::array({"plain", {{"text", "part"}}}), "plain\npart"},
      {"parts without text are skipped",
       json::array({{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}, {{"text", "only"}}}),
       "only"},
      {"parts whose text is no text, and numbers, are skipped",
       json::array({{{"type", "text"}, {"text", "a"}}, "b", {{"text", 3}}, 7}), "a\nb"},
      {"a list without text parts", json::array({{{"type", "image_url"}}, 1}), std::nullopt},
      {"a number", 42, std::nullopt},
      {"an object, even with a text", {{"text", "no"}}, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_to_text(c.content), c.expected);
  }
}

TEST(OpenAiRole, KnownRolesStayAndOtherTextsBecomeUser) {
  struct Case {
    const char* name;
    json role;
    std::optional<std::string> expected;
  };
  // Stripping and lower-casing come before the comparison, so " System " keeps its meaning instead
  // of turning into user. Only a role that is no text gives an absent result, and the message is
  // then dropped.
  const Case cases[] = {
      {"user stays", "user", "user"},
      {"system is stripped and lower-cased", " System ", "system"},
      {"assistant in capitals", "ASSISTANT", "assistant"},
      {"developer becomes user", "developer", "user"},
      {"tool becomes user", "tool", "user"},
      {"function becomes user", "function", "user"},
      {"any other text becomes user", "narrator", "user"},
      {"a number drops the message", 7, std::nullopt},
      {"null drops the message", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_openai_role(c.role), c.expected);
  }
}

// Returns a pointer into the body, or null when the key is missing, so the reader can tell the two
// apart. The body must outlive the pointer; do not pass a temporary whose result is kept.
const json* messages_of(const json& body) {
  const auto found = body.find("messages");
  return found == body.end() ? nullptr : &*found;
}

TEST(OpenAiMessages, RefusesBodiesWithoutAUsableMessage) {
  struct Case {
    const char* name;
    json body;
    std::string detail;
  };
  // The two details mark two stages. A missing key, an empty list or a value that is no list is
  // refused as required; a list with entries of which none survives is refused as empty. The last
  // row fails each entry for a different reason: no object, a numeric role, empty content, numeric
  // content, no role, no content.
  const Case cases[] = {
      {"no messages key", json::object(), "messages are required"},
      {"an empty list", {{"messages", json::array()}}, "messages are required"},
      {"not a list", {{"messages", "hello"}}, "messages are required"},
      {"nothing usable",
       {{"messages", json::array({"text",
                                  {{"role", 3}, {"content", "x"}},
                                  {{"role", "user"}, {"content", ""}},
                                  {{"role", "user"}, {"content", 42}},
                                  {{"content", "no role"}},
                                  {{"role", "user"}}})}},
       "messages are empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      normalize_openai_messages(messages_of(c.body));
      ADD_FAILURE() << "accepted";
    } catch (const OpenAiRequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
  }
}

TEST(OpenAiMessages, KeepTheirTextUnderAKnownRoleInOrder) {
  // Six entries go in and four come out. The numeric role and the bare text are dropped without
  // refusing the body, and the others keep their order. The developer entry stays under the role
  // user, and the list content is joined to "a\nb".
  const json body = {{"messages", json::array({{{"role", "developer"}, {"content", "rules"}},
                                               {{"role", 9}, {"content", "dropped"}},
                                               {{"role", " System "}, {"content", "be brief"}},
                                               "not an object",
                                               {{"role", "user"},
                                                {"content", json::array({"a", {{"text", "b"}}})}},
                                               {{"role", "ASSISTANT"}, {"content", "ok"}}})}};
  const auto kept = normalize_openai_messages(messages_of(body));
  // Fatal, because the loop below indexes expected by the size of kept; a longer result would read
  // past the four expected pairs.
  ASSERT_EQ(kept.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"user", "rules"}, {"system", "be brief"}, {"user", "a\nb"}, {"assistant", "ok"}};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].role, expected[i].first);
    EXPECT_EQ(kept[i].content, expected[i].second);
  }
}

// The policies as the programs set them: the relay's cloud-user entry with
// 1024 and 0.2, the connector with its settings' max_tokens (1024 here) and
// 0.2, both within 1..128000 and 0..2. The expected values are worked out
// by hand from each program's rules: the same input often reads apart.
constexpr MaxTokensPolicy kLaxTokens{OpenAiNumberReading::kLax, 1024, 1, 128000};
// Differs from the lax policy in its first field alone, so where the two columns of a table part,
// the reading is the cause and not the fallback or the bounds.
constexpr MaxTokensPolicy kStrictTokens{OpenAiNumberReading::kStrict, 1024, 1, 128000};
constexpr TemperaturePolicy kLaxTemperature{OpenAiNumberReading::kLax, 0.2, 0.0, 2.0};
constexpr TemperaturePolicy kStrictTemperature{OpenAiNumberReading::kStrict, 0.2, 0.0, 2.0};

TEST(OpenAiNumbers, TheTwoReadingsOfMaxTokens) {
  struct Case {
    const char* name;
    std::optional<json> value;  // absent: the body has no max_tokens
    std::int64_t lax;
    std::int64_t strict;
  };
  // A value is read first and held to the range afterwards. Lax reading cuts -0.5 to 0, and the
  // lower bound lifts it to 1. The largest unsigned number wraps to -1 for the lax reading and
  // also ends at 1, while the strict one saturates and ends at 128000. What does not read gives
  // 1024, which is not the same as being out of range.
  const Case cases[] = {
      {"absent: the fallback", std::nullopt, 1024, 1024},
      {"null: the fallback", json(nullptr), 1024, 1024},
      {"inside the range stays", json(64), 64, 64},
      {"0 gives 1", json(0), 1, 1},
      {"negative gives 1", json(-5), 1, 1},
      {"999999 gives 128000", json(999999), 128000, 128000},
      {"500000 gives 128000", json(500000), 128000, 128000},
      {"an integral float", json(12.0), 12, 12},
      {"a huge float is held at the limit", json(1e300), 128000, 128000},
      {"int64's largest", json(std::numeric_limits<std::int64_t>::max()), 128000, 128000},
      {"whole-number text with blanks", json(" 256 "), 256, 256},
      {"a plus sign", json("+5"), 5, 5},
      {"a word", json("many"), 1024, 1024},
      {"an empty text", json(""), 1024, 1024},
      {"decimal text", json("12.0"), 1024, 1024},
      {"exponent text", json("1e3"), 1024, 1024},
      {"a list", json::array(), 1024, 1024},
      {"an infinite float", json(std::numeric_limits<double>::infinity()), 1024, 1024},
      // Where they part.
      {"true: one, or no number", json(true), 1, 1024},
      {"false: zero held at 1, or no number", json(false), 1, 1024},
      {"a fraction: cut toward zero, or no whole number", json(12.9), 12, 1024},
      {"2.5", json(2.5), 2, 1024},
      {"a negative fraction: cut to 0 and held at 1, or none", json(-0.5), 1, 1024},
      {"text beyond int64: unread, or saturated to the limit", json("99999999999999999999999"),
       1024, 128000},
      {"negative text beyond int64: unread, or saturated to 1", json("-99999999999999999999"), 1024,
       1},
      {"an unsigned number beyond int64: wraps below zero, or saturates",
       json(std::numeric_limits<std::uint64_t>::max()), 1, 128000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent member is a null pointer, while a JSON null is a pointer to a null value. Both
    // rows expect the fallback, but they take different ways in. The pointer refers into the table
    // and stays valid for the row.
    const json* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(openai_max_tokens(value, kLaxTokens), c.lax);
    EXPECT_EQ(openai_max_tokens(value, kStrictTokens), c.strict);
  }
}

// max_completion_tokens is OpenAI's newer name for the limit and supersedes
// max_tokens: given, it decides alone, read by the same rule.
TEST(OpenAiNumbers, MaxCompletionTokensSupersedesMaxTokens) {
  struct Case {
    const char* name;
    json body;
    std::int64_t limit;
    std::string_view member;
  };
  // A null max_completion_tokens steps aside and lets max_tokens give 300. One that is present but
  // unreadable still decides: "many" gives the fallback 1024, not the 300 that stands beside it.
  const Case cases[] = {
      {"neither: the fallback", json::object(), 1024, "max_tokens"},
      {"max_tokens alone", {{"max_tokens", 300}}, 300, "max_tokens"},
      {"max_completion_tokens alone",
       {{"max_completion_tokens", 200}},
       200,
       "max_completion_tokens"},
      {"both: max_completion_tokens, when smaller",
       {{"max_tokens", 300}, {"max_completion_tokens", 200}},
       200,
       "max_completion_tokens"},
      {"both: max_completion_tokens, when larger",
       {{"max_tokens", 100}, {"max_completion_tokens", 200}},
       200,
       "max_completion_tokens"},
      {"a max_completion_tokens that does not read: the fallback",
       {{"max_tokens", 300}, {"max_completion_tokens", "many"}},
       1024,
       "max_completion_tokens"},
      {"a null max_completion_tokens is none",
       {{"max_tokens", 300}, {"max_completion_tokens", nullptr}},
       300,
       "max_tokens"},
      {"a max_tokens that does not read beside it",
       {{"max_tokens", "many"}, {"max_completion_tokens", 200}},
       200,
       "max_completion_tokens"},
      {"held within the range",
       {{"max_completion_tokens", 999999}},
       128000,
       "max_completion_tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openai_answer_token_limit(c.body, kLaxTokens), c.limit);
    // One expected limit serves both policies because the rows use whole numbers, null and a word,
    // which the two readings treat alike.
    EXPECT_EQ(openai_answer_token_limit(c.body, kStrictTokens), c.limit);
    // The member named is the one that decided, even when its value did not read. With neither
    // given it is max_tokens, so a caller always has a name to use.
    EXPECT_EQ(openai_answer_token_limit_member(c.body), c.member);
  }
}

TEST(OpenAiParameters, WhatOnePlainChoiceCannotHonourIsRefusedByName) {
  struct Case {
    const char* name;
    json body;
    std::optional<std::string> param;  // none: the body passes
  };
  // A single well-formed function tool shared by the rows. Offering tools is accepted; it is the
  // tool_choice beside them that can make the body unanswerable.
  const json tools = json::array(
      {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", json::object()}}}}});
  // For n, only 1, null or absence passes, so 0 and the text "2" are refused like 2. A
  // response_format must say that its type is text; an empty object is refused rather than taken
  // as the default.
  const Case cases[] = {
      {"a plain body", {{"model", "m"}}, std::nullopt},
      {"n of 1", {{"n", 1}}, std::nullopt},
      {"n null", {{"n", nullptr}}, std::nullopt},
      {"n of 2", {{"n", 2}}, "n"},
      {"n of 0", {{"n", 0}}, "n"},
      {"n as text", {{"n", "2"}}, "n"},
      {"the text format", {{"response_format", {{"type", "text"}}}}, std::nullopt},
      {"a JSON object format", {{"response_format", {{"type", "json_object"}}}}, "response_format"},
      {"a JSON schema format",
       {{"response_format", {{"type", "json_schema"}, {"json_schema", json::object()}}}},
       "response_format"},
      {"a format without a type", {{"response_format", json::object()}}, "response_format"},
      {"tools alone", {{"tools", tools}}, std::nullopt},
      {"tools with auto", {{"tools", tools}, {"tool_choice", "auto"}}, std::nullopt},
      {"tools with none", {{"tools", tools}, {"tool_choice", "none"}}, std::nullopt},
      {"a required tool", {{"tools", tools}, {"tool_choice", "required"}}, "tool_choice"},
      {"a named function",
       {{"tools", tools},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "lookup"}}}}}},
       "tool_choice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      refuse_unanswerable_parameters(c.body);
      // Reached only when the call did not throw, so a row that names a parameter fails here for
      // having passed.
      EXPECT_FALSE(c.param) << "passed";
    } catch (const OpenAiRequestRefused& e) {
      // Must be fatal: the lines below dereference the expected parameter, which is absent in rows
      // that ought to pass.
      ASSERT_TRUE(c.param) << e.what();
      EXPECT_EQ(e.param(), *c.param);
      EXPECT_EQ(e.code(), std::string(kUnsupportedValueCode));
      // The detail has to begin with the parameter's name, so a person who sees only the message
      // still learns which member was refused.
      EXPECT_TRUE(std::string(e.what()).starts_with(*c.param)) << e.what();
    }
  }
}

TEST(OpenAiParameters, StopIsATextOrUpToFourTexts) {
  struct Case {
    const char* name;
    json body;
    std::optional<std::vector<std::string>> stops;  // none: refused
  };
  // Null and absence both give an empty list. Empty texts are dropped instead of refused, so ""
  // and "x" leave only "x"; an empty sequence would match at the start of every answer.
  const Case cases[] = {
      {"absent", json::object(), std::vector<std::string>{}},
      {"null", {{"stop", nullptr}}, std::vector<std::string>{}},
      {"one text", {{"stop", "END"}}, std::vector<std::string>{"END"}},
      {"a list", {{"stop", {"a", "b"}}}, std::vector<std::string>{"a", "b"}},
      {"four", {{"stop", {"a", "b", "c", "d"}}}, std::vector<std::string>{"a", "b", "c", "d"}},
      {"an empty text matches nothing", {{"stop", {"", "x"}}}, std::vector<std::string>{"x"}},
      {"five", {{"stop", {"a", "b", "c", "d", "e"}}}, std::nullopt},
      {"a number", {{"stop", 5}}, std::nullopt},
      {"a number in the list", {{"stop", json::array({"a", 1})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Also catches a bad body that is accepted: the expected value of such a row holds no list,
      // so a returned list cannot equal it.
      EXPECT_EQ(openai_stop_sequences(c.body), c.stops);
    } catch (const OpenAiRequestRefused& e) {
      EXPECT_FALSE(c.stops) << e.what();
      EXPECT_EQ(e.param(), "stop");
      EXPECT_EQ(std::string(e.what()), kStopSequencesDetail);
    }
  }
}

TEST(OpenAiStopSequences, TheAnswerEndsBeforeTheFirstWhollyOrPieceByPiece) {
  struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::string answer;
  };
  // The place in the answer decides, not the order of the list: in "abzz" the "b" at index 1 wins
  // over "zz" at index 2, leaving "a". With "aab" and the pieces "aa" and "aab" the joined text is
  // "aaaab", where the match starts at index 2, so "aa" remains. The Chinese row splits the three
  // bytes of one character over two pieces.
  const Case cases[] = {
      {"no sequences: everything", {}, {"ab", "cd"}, "abcd"},
      {"a sequence inside one piece", {"END"}, {"one END two"}, "one "},
      {"a sequence across pieces", {"END"}, {"one E", "N", "D two"}, "one "},
      {"a start that turns out to be none is sent on", {"END"}, {"one E", "X two"}, "one EX two"},
      {"the earliest of several", {"zz", "b"}, {"abzz"}, "a"},
      {"an overlapping start", {"aab"}, {"aa", "aab"}, "aa"},
      {"a held start at the end is sent at the end", {"END"}, {"one EN"}, "one EN"},
      {"Chinese text held by whole characters", {"。"}, {"你好", "\xe3\x80", "\x82再见"}, "你好"},
      {"a sequence at the very start", {"x"}, {"xyz"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    // The whole text is the yardstick: cutting it at once and feeding it in pieces must give the
    // same answer, however the pieces are divided.
    for (const auto& piece : c.pieces) joined += piece;
    EXPECT_EQ(cut_at_stop(joined, c.stops), c.answer);
    // One cut object serves one answer, since it carries held text from piece to piece. It must be
    // made anew for each row.
    StopSequenceCut cut(c.stops);
    std::string streamed;
    for (const auto& piece : c.pieces) {
      // May be shorter than the piece, because an ending that could begin a sequence is held back.
      // After "one E" only "one " may go out; when "X two" follows, the held "E" is sent before
      // it.
      const auto sent = cut.feed(piece);
      // Nothing sent is ever part of a sequence that is found later.
      EXPECT_TRUE(c.answer.starts_with(streamed + sent)) << streamed + sent;
      streamed += sent;
    }
    // Releases what was still held when the pieces ran out. Without this call the row ending in
    // "one EN" would lose its last two letters.
    streamed += cut.finish();
    EXPECT_EQ(streamed, c.answer);
    // Comparing sizes is enough to tell whether a stop was found: a match removes at least the
    // sequence itself, and no row uses an empty sequence.
    EXPECT_EQ(cut.stopped(), c.answer.size() != joined.size());
  }
}

TEST(OpenAiUsage, CountsAreTakenOnlyWhenAnAnswerNamesThem) {
  struct Case {
    const char* name;
    json answer;
    std::optional<TokenUsage> usage;
  };
  // Both part counts must be present as numbers that are not negative, or there are no counts at
  // all. The total is optional: 2 and 3 give 5, while a given 50 is kept although 12 and 36 make
  // 48. A bare total of 0 therefore reads as unknown and not as an answer that cost nothing.
  const Case cases[] = {
      {"all three",
       {{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 36}, {"total_tokens", 48}}}},
       TokenUsage{12, 36, 48}},
      {"a total that differs is kept as given",
       {{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 36}, {"total_tokens", 50}}}},
       TokenUsage{12, 36, 50}},
      {"no total: the sum",
       {{"usage", {{"prompt_tokens", 2}, {"completion_tokens", 3}}}},
       TokenUsage{2, 3, 5}},
      {"an older relay's bare total", {{"usage", {{"total_tokens", 0}}}}, std::nullopt},
      {"no usage", json::object(), std::nullopt},
      {"a negative count",
       {{"usage", {{"prompt_tokens", -1}, {"completion_tokens", 3}}}},
       std::nullopt},
      {"a count as text",
       {{"usage", {{"prompt_tokens", "2"}, {"completion_tokens", 3}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto usage = openai_usage_of(c.answer);
    // Fatal, so that past the next line both sides are known to hold counts and can be
    // dereferenced.
    ASSERT_EQ(usage.has_value(), c.usage.has_value());
    if (!usage) continue;
    EXPECT_EQ(usage->prompt_tokens, c.usage->prompt_tokens);
    EXPECT_EQ(usage->completion_tokens, c.usage->completion_tokens);
    EXPECT_EQ(usage->total_tokens, c.usage->total_tokens);
  }
  EXPECT_TRUE(openai_include_usage({{"stream_options", {{"include_usage", true}}}}));
  EXPECT_FALSE(openai_include_usage({{"stream_options", {{"include_usage", false}}}}));
  EXPECT_FALSE(openai_include_usage(json::object()));
  // The counts go in as prompt, completion and total, and come out in that same order, in a chunk
  // with no choices.
  EXPECT_EQ(compact_json_text(openai_usage_chunk("req_1", "m", 7, {1, 2, 3})),
            R"({"id":"req_1","object":"chat.completion.chunk","created":7,"model":"m",)"
            R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
}

TEST(OpenAiNumbers, TheTwoReadingsOfTemperature) {
  struct Case {
    const char* name;
    std::optional<json> value;
    double lax;
    double strict;
  };
  // Numbers outside 0 to 2 are held at the nearer bound, while NaN, which has no place in that
  // order, gives the fallback in both readings. Infinity is held at a bound by the strict reading
  // only. The text "+-1" loses its plus in the lax reading, becomes -1 and is held at 0; the
  // strict one does not read it.
  const Case cases[] = {
      {"absent gives 0.2", std::nullopt, 0.2, 0.2},
      {"null gives 0.2", json(nullptr), 0.2, 0.2},
      {"inside the range stays", json(1.3), 1.3, 1.3},
      {"5 gives 2", json(5), 2.0, 2.0},
      {"below zero gives 0", json(-1.5), 0.0, 0.0},
      {"-1 gives 0", json(-1), 0.0, 0.0},
      {"numeric text", json("0.7"), 0.7, 0.7},
      {"numeric text with blanks", json(" 1.5 "), 1.5, 1.5},
      {"a plus sign", json("+0.5"), 0.5, 0.5},
      {"exponent text", json("1e0"), 1.0, 1.0},
      {"a word gives 0.2", json("warm"), 0.2, 0.2},
      {"an empty text", json(""), 0.2, 0.2},
      {"a list gives 0.2", json::array(), 0.2, 0.2},
      {"NaN text", json("nan"), 0.2, 0.2},
      {"a NaN number", json(std::nan("")), 0.2, 0.2},
      // Where they part.
      {"true: one, or no number", json(true), 1.0, 0.2},
      {"false: zero, or no number", json(false), 0.0, 0.2},
      {"infinity text: unread, or held at 2", json("inf"), 0.2, 2.0},
      {"negative infinity text: unread, or held at 0", json("-infinity"), 0.2, 0.0},
      {"an infinite number: unread, or held at 2", json(std::numeric_limits<double>::infinity()),
       0.2, 2.0},
      {"hexadecimal text: unread, or read", json("0x1p0"), 0.2, 1.0},
      {"a plus before a minus: read as the minus, or unread", json("+-1"), 0.0, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json* value = c.value ? &*c.value : nullptr;
    // Compares with a tolerance of a few units in the last place, as values read from text need
    // not be bit for bit equal to the literal.
    EXPECT_DOUBLE_EQ(openai_temperature(value, kLaxTemperature), c.lax);
    EXPECT_DOUBLE_EQ(openai_temperature(value, kStrictTemperature), c.strict);
  }
}

// ---- A gateway's sealed answer -------------------------------------------------

// What a reader made of a value: "nothing", the chunk as "seq:ciphertext",
// or the text of the SealedAnswerError it raised.
template <typename Read>
std::string outcome(Read&& read) {
  // Only SealedAnswerError becomes a text. An exception of another type passes through and fails
  // the test, so a reader cannot satisfy a row by throwing the wrong kind.
  try {
    return std::forward<Read>(read)();
  } catch (const SealedAnswerError& e) {
    return e.what();
  }
}

std::string line_outcome(const std::string& line, SealedAnswerReading reading) {
  return outcome([&] {
    const auto chunk = secure_chunk_from_stream_line(line, reading);
    // An empty result means the line held nothing to read. It gets a word of its own so that it
    // cannot be mistaken for a refusal or for a chunk.
    if (!chunk) return std::string("nothing");
    return std::to_string(chunk->seq) + ":" + chunk->envelope.ciphertext;
  });
}

std::string body_outcome(const json& body, SealedAnswerReading reading) {
  return outcome([&] {
    std::string out;
    // Chunks are joined by single spaces in the order the reader returns them, so "1:c 2:C" checks
    // their number and order as well as their content.
    for (const auto& chunk : encrypted_response_from_openai_body(body, reading)) {
      out += (out.empty() ? "" : " ") + std::to_string(chunk.seq) + ":" + chunk.envelope.ciphertext;
    }
    return out;
  });
}

std::string chunk_line(const json& decoded) {
  // Goes the reader's way backwards: the JSON is written compactly, encoded as base64url and put
  // behind the chunk prefix. Since any JSON is accepted, rows can wrap a broken chunk correctly
  // and test only what lies inside.
  const auto content =
      std::string(kSecureChunkPrefix) + b64url_encode(as_byte_view(compact_json_text(decoded)));
  // The extra pair of braces around the delta makes choices a list of one object. Without it the
  // value would be a plain object, and the reader would find no first choice.
  const json event = {{"choices", {{{"delta", {{"content", content}}}}}}};
  return "data: " + event.dump();
}

// One chunk sealed for a real request, as the relay streams it.
struct SealedPiece {
  EncryptedChunk chunk;
  // Kept together with the chunk it was made from, so a test can compare what is read from the
  // line with what was sealed.
  std::string line;  // its event without the two line feeds
};

SealedPiece sealed_piece() {
  // Fills in a small but complete request, because the sealer works from a built request and not
  // from loose keys. The relay's private key is made on the spot and not kept, as no test here
  // opens the chunk.
  SecureChatRequestOptions o;
  o.relay_public_key =
      x25519_public_key_b64url(load_x25519_private_key(generate_x25519_private_key_b64url()));
  o.tenant_id = "t";
  o.messages = {ChatMessage{"user", "x"}};
  o.model_alias = "deepseek-v4-flash";
  o.max_tokens = 1;
  const auto bundle = build_secure_chat_request(o, generate_client_identity());
  // The sealer is made from this very request, and the event below repeats the same request_id, so
  // the chunk and its line belong together. This is the sealer's first chunk, which the tests
  // expect to carry the number 1.
  auto chunk = AnswerSealer(bundle.request).seal_next("piece");
  const auto event =
      sse_event(stream_chunk_event(bundle.request.request_id, "secure-x", 0,
                                   secure_chunk_content(bundle.request.request_id, chunk)));
  // The event ends in two line feeds, and cutting at the first removes both. The chunk is moved
  // out only here, after the event has been written from it.
  return SealedPiece{std::move(chunk), event.substr(0, event.find('\n'))};
}

// The relay steps over lines the connector ends its stream at, and the two
// word a broken chunk differently; lines without a sealed delta are
// nothing to both.
TEST(SealedStreamLineReadings, WhatEachSkipsReadsAndRefuses) {
  // The smallest chunk that reads: a whole number and three texts. It is never decrypted, so
  // one-letter fields are enough, and broken rows borrow its envelope to keep all but one part
  // sound.
  const json good = {{"seq", 1}, {"envelope", {{"enc", "e"}, {"nonce", "n"}, {"ciphertext", "c"}}}};
  const auto piece = sealed_piece();
  // Taken from the chunk itself, since the keys are new on every run and the ciphertext cannot be
  // written out as a constant.
  const auto real = "1:" + piece.chunk.envelope.ciphertext;
  const std::string not_encrypted = "distribution stream chunk is not encrypted";
  // Stands for a sealed text that does not decode. The invalid wording below is for one that
  // decodes to JSON of the wrong shape, such as [1].
  const std::string malformed = "encrypted distribution payload is malformed";
  const std::string invalid = "encrypted distribution payload is invalid";
  const std::string stream_invalid = "encrypted stream chunk is invalid";
  struct Case {
    const char* name;
    std::string line;
    // Separates lines that carry no data from lines whose data cannot be used. Blank lines,
    // comments and the done marker are false, while "data: {oops" is true because finding data
    // does not involve parsing it.
    bool data;  // stream_line_data finds data in it
    std::string lenient;
    std::string strict;
  };
  // Both readings skip a missing, null or empty-text content, but a 0, false or empty list counts
  // as content that is not encrypted for the strict one. Dropping 6 characters removes "data: "
  // whole; dropping 5 leaves a leading space, which must do no harm. Once the chunk prefix is
  // present, the lenient reading refuses too, and for a decoded object that is no chunk only the
  // wording differs.
  const Case cases[] = {
      {"blank line", "   ", false, "nothing", "nothing"},
      {"comment", ": keep-alive", false, "nothing", "nothing"},
      {"empty data line", "data:   ", false, "nothing", "nothing"},
      {"done marker", "data: [DONE]", false, "nothing", "nothing"},
      {"done without data prefix", " [DONE] ", false, "nothing", "nothing"},
      {"no choices", R"(data: {"choices":[]})", true, "nothing", "nothing"},
      {"delta not an object", R"(data: {"choices":[{"delta":"x"}]})", true, "nothing", "nothing"},
      {"null content", R"(data: {"choices":[{"delta":{"content":null}}]})", true, "nothing",
       "nothing"},
      {"empty content (the stop event)",
       R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", true, "nothing", "nothing"},
      {"empty text content", R"(data: {"choices":[{"delta":{"content":""}}]})", true, "nothing",
       "nothing"},
      {"a sealed chunk", chunk_line(good), true, "1:c", "1:c"},
      {"a sealed chunk without the data prefix", chunk_line(good).substr(6), true, "1:c", "1:c"},
      {"a chunk sealed for a request", piece.line, true, real, real},
      {"that chunk without the data field name", piece.line.substr(5), true, real, real},
      // Lines the relay steps over and the connector refuses.
      {"not JSON", "data: {oops", true, "nothing", "encrypted stream chunk is malformed"},
      {"cut-off JSON", "data: {", true, "nothing", "encrypted stream chunk is malformed"},
      {"not an object", "data: [1,2]", true, "nothing", stream_invalid},
      {"plain text content", R"(data: {"choices":[{"delta":{"content":"hello"}}]})", true,
       "nothing", not_encrypted},
      {"content that is not text", R"(data: {"choices":[{"delta":{"content":5}}]})", true,
       "nothing", not_encrypted},
      {"a zero content", R"(data: {"choices":[{"delta":{"content":0}}]})", true, "nothing",
       not_encrypted},
      {"a false content", R"(data: {"choices":[{"delta":{"content":false}}]})", true, "nothing",
       not_encrypted},
      {"an empty list content", R"(data: {"choices":[{"delta":{"content":[]}}]})", true, "nothing",
       not_encrypted},
      {"an empty object content", R"(data: {"choices":[{"delta":{"content":{}}}]})", true,
       "nothing", not_encrypted},
      // Sealed texts that do not decode: both refuse.
      {"undecodable base64url",
       R"(data: {"choices":[{"delta":{"content":"secure-chunk-v1:***"}}]})", true, malformed,
       malformed},
      {"other undecodable base64url",
       R"(data: {"choices":[{"delta":{"content":"secure-chunk-v1:@@"}}]})", true, malformed,
       malformed},
      // base64url of [1]
      {"a payload that is not an object",
       R"(data: {"choices":[{"delta":{"content":"secure-chunk-v1:WzFd"}}]})", true, invalid,
       invalid},
      // base64url of {"seq":1}
      {"a chunk without an envelope",
       R"(data: {"choices":[{"delta":{"content":"secure-chunk-v1:eyJzZXEiOjF9"}}]})", true, invalid,
       stream_invalid},
      {"seq that is a boolean", chunk_line({{"seq", true}, {"envelope", good["envelope"]}}), true,
       invalid, stream_invalid},
      {"envelope field not text",
       chunk_line({{"seq", 1}, {"envelope", {{"enc", 1}, {"nonce", "n"}, {"ciphertext", "c"}}}}),
       true, invalid, stream_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_line_data(c.line).has_value(), c.data);
    EXPECT_EQ(line_outcome(c.line, SealedAnswerReading::kLenient), c.lenient);
    EXPECT_EQ(line_outcome(c.line, SealedAnswerReading::kStrict), c.strict);
  }
}

// Wraps a content in the usual shape of a whole answer, so the rows below fail for what the
// content is and not for a missing choice or message.
json answer_with_content(const json& content) {
  return {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

TEST(SealedAnswerBodyReadings, BothRefuseWhatDoesNotReadAndWordABrokenChunkApart) {
  // The two chunks differ in every field, by number and by letter case, so a mix-up between them
  // or between their fields would show in the outcome.
  const EncryptedChunk one{.seq = 1, .envelope = {.enc = "e", .nonce = "n", .ciphertext = "c"}};
  const EncryptedChunk two{.seq = 2, .envelope = {.enc = "E", .nonce = "N", .ciphertext = "C"}};
  const std::vector<EncryptedChunk> chunks{one, two};
  // Made by the function that writes sealed answers and parsed back from its text, so this row
  // checks that writer and reader agree on the form.
  const json sealed =
      json::parse(openai_encrypted_response("req_1", "secure-x", 0, "hash", chunks));
  const std::string schema = "distribution response schema is unsupported";
  struct Case {
    const char* name;
    json body;
    std::string lenient;
    std::string strict;
  };
  // Unlike in a stream, plain content is refused by both readings here: a whole answer has no
  // later line that could still bring the sealed part. The readings part in the last row alone,
  // where the list of chunks exists but an entry in it is the number 7.
  const Case cases[] = {
      {"a sealed answer", sealed, "1:c 2:C", "1:c 2:C"},
      {"no choices", json::object(), schema, schema},
      {"no message content", {{"choices", {{{"message", json::object()}}}}}, schema, schema},
      {"plain content", answer_with_content("hi"), "distribution response is not encrypted",
       "distribution response is not encrypted"},
      {"a payload that does not decode", answer_with_content("secure-response-v1:%%%"),
       "encrypted distribution payload is malformed",
       "encrypted distribution payload is malformed"},
      // base64url of [1]
      {"a payload that is not an object", answer_with_content("secure-response-v1:WzFd"),
       "encrypted distribution payload is invalid", "encrypted distribution payload is invalid"},
      // base64url of {"format":"secure-response-v1"}
      {"a payload without chunks",
       answer_with_content("secure-response-v1:eyJmb3JtYXQiOiJzZWN1cmUtcmVzcG9uc2UtdjEifQ"),
       "encrypted response chunks are missing", "encrypted response chunks are missing"},
      // base64url of {"encrypted_chunks":[7]}
      {"a chunk that is not a chunk",
       answer_with_content("secure-response-v1:eyJlbmNyeXB0ZWRfY2h1bmtzIjpbN119"),
       "encrypted distribution payload is invalid", "encrypted response chunk is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_outcome(c.body, SealedAnswerReading::kLenient), c.lenient);
    EXPECT_EQ(body_outcome(c.body, SealedAnswerReading::kStrict), c.strict);
  }
}

}  // namespace
}  // namespace tessaron::protocol::openai_chat_test
