/*
 * Pins the exact bytes of OpenAI-style answers and events, then what is read out of a chat request
 * body or refused in it. The form tests build a JSON value and write it in field order, with
 * sorted keys, or both, so the value and its writing can be judged apart. The reading tests put
 * bodies through read_openai_chat_body under a relay and a connector reading, which differ in how
 * numbers are read and in the fallback limit. Refusals arrive as OpenAiRequestRefused, whose text
 * and parameter name are compared.
 */
#include "protocol/openai_answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "protocol/openai_chat.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- The answer forms ------------------------------------------------------------
//
// The expected texts are written out by hand from OpenAI's own answers:
// field order where the connector writes them, keys sorted where the relay
// does. A tool's SDK reads either; what it gets must not move by a byte.

constexpr TokenUsage kCounts{1, 2, 3};

TEST(OpenAiAnswerForms, AWholeAnswerWithAndWithoutCounts) {
  struct Case {
    const char* name;
    std::optional<TokenUsage> usage;
    // A null here leaves the secure_relay member out of the answer altogether; it is not written
    // as null.
    ordered_json secure_relay;
    // Matters only when usage is absent: one value leaves usage out, the other writes a total of
    // 0. The fourth row asks for the zero total and still gets the real counts.
    UnknownUsage unknown;
    std::string expected;
  };
  // The shared start stops before the answer's closing brace, so each row adds its own members and
  // then closes the object. The last row adds the brace alone.
  const std::string head =
      R"({"id":"req_1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}])";
  const Case cases[] = {
      {"billed counts, then the relay's part",
       kCounts,
       {{"request_id", "req_1"}},
       UnknownUsage::kOmitted,
       head + R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
              R"("secure_relay":{"request_id":"req_1"}})"},
      {"no counts named: no usage at all",
       std::nullopt,
       {{"request_id", "req_1"}},
       UnknownUsage::kOmitted,
       head + R"(,"secure_relay":{"request_id":"req_1"}})"},
      {"no counts named in the sealed form: a total of 0",
       std::nullopt,
       {{"format", "f"}},
       UnknownUsage::kZeroTotal,
       head + R"(,"usage":{"total_tokens":0},"secure_relay":{"format":"f"}})"},
      {"counts win over the sealed form's zero", kCounts, nullptr, UnknownUsage::kZeroTotal,
       head + R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
      {"no relay part", std::nullopt, nullptr, UnknownUsage::kOmitted, head + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This writer keeps the order in which members were added. Sorted keys would put secure_relay
    // before usage, and the expected texts would no longer match.
    EXPECT_EQ(compact_json_text(
                  openai_completion("req_1", "m", 7, "hi", c.usage, c.secure_relay, c.unknown)),
              c.expected);
  }
}

TEST(OpenAiAnswerForms, StreamChunksByFinishReasonAndPlaceInTheStream) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> finish;
    // True for the first piece of a stream. The role is written then and not again, even when that
    // first piece is the stop and carries no text.
    bool opens;
    // Must be declared before sorted_delta, which starts as a copy of it, because members are
    // initialised in the order they are declared. Only the first row has two keys in its delta, so
    // it alone gives a sorted text of its own.
    std::string delta;
    // Raw JSON rather than plain text: an unfinished piece needs a bare null, while a finish
    // reason needs its quotes.
    std::string finish_json;
    // The relay's writing sorts the delta's keys too.
    std::string sorted_delta = delta;
  };
  const Case cases[] = {
      {"the first piece names the role", "hi", std::nullopt, true,
       R"({"role":"assistant","content":"hi"})", "null", R"({"content":"hi","role":"assistant"})"},
      {"a later piece is its text only", "hi", std::nullopt, false, R"({"content":"hi"})", "null"},
      {"the stop after text is an empty delta", "", "stop", false, "{}", R"("stop")"},
      {"a stop with nothing before it still names the role", "", "stop", true,
       R"({"role":"assistant"})", R"("stop")"},
      {"an empty piece mid-stream", "", std::nullopt, false, "{}", "null"},
      {"a finish other than stop", "x", "length", false, R"({"content":"x"})", R"("length")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = openai_chunk("req_1", "m", 7, c.text, c.finish, c.opens);
    EXPECT_EQ(sse_event_in_field_order(event),
              R"(data: {"id":"req_1","object":"chat.completion.chunk","created":7,"model":"m",)"
              R"("choices":[{"index":0,"delta":)" +
                  c.delta + R"(,"finish_reason":)" + c.finish_json + "}]}\n\n");
    // Writing the same event a second time shows that the order belongs to the writer. Sorting
    // reaches into nested objects as well: the choice's index moves behind finish_reason, and the
    // role moves behind content.
    EXPECT_EQ(sse_event(event), R"(data: {"choices":[{"delta":)" + c.sorted_delta +
                                    R"(,"finish_reason":)" + c.finish_json +
                                    R"(,"index":0}],"created":7,"id":"req_1","model":"m",)"
                                    R"("object":"chat.completion.chunk"})"
                                    "\n\n");
  }
}

TEST(OpenAiAnswerForms, TheUsageChunkInBothWritings) {
  // The counts travel in a chunk of their own whose choices list is empty, so code that takes the
  // first choice of every chunk must allow for this one.
  const auto event = openai_usage_chunk("req_1", "m", 7, kCounts);
  EXPECT_EQ(sse_event_in_field_order(event),
            R"(data: {"id":"req_1","object":"chat.completion.chunk","created":7,"model":"m",)"
            R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
            "\n\n");
  // Inside usage the sorted form puts completion_tokens before prompt_tokens, so the counts read
  // 2, 1, 3 here and 1, 2, 3 above.
  EXPECT_EQ(sse_event(event),
            R"(data: {"choices":[],"created":7,"id":"req_1","model":"m",)"
            R"("object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})"
            "\n\n");
}

TEST(OpenAiAnswerForms, TheErrorEventWithAndWithoutTheRelaysPart) {
  struct Case {
    const char* name;
    // An absent code is still written, as null, so the error object has the same three members in
    // every row.
    std::optional<std::string_view> code;
    // Without a record the secure_relay member is left out. With one, a missing
    // failure_status_code is written as null, while cloud_user_entry appears only in the row that
    // sets it.
    std::optional<StreamFailureRecord> record;
    // Chooses the writer for the row: true takes the sorted one, false the one that keeps field
    // order, where message and type come before code.
    bool canonical;
    std::string expected;
  };
  const Case cases[] = {
      {"the connector's, without a code", std::nullopt, std::nullopt, false,
       R"({"error":{"message":"failed: x","type":"server_error","code":null}})"},
      {"the connector's, with a code", "rate_limit_exceeded", std::nullopt, false,
       R"({"error":{"message":"failed: x","type":"server_error","code":"rate_limit_exceeded"}})"},
      {"the relay's, before a record could be named", "upstream_timeout", std::nullopt, true,
       R"({"error":{"code":"upstream_timeout","message":"failed: x","type":"server_error"}})"},
      {"the relay's, naming the stored record", "upstream_timeout",
       StreamFailureRecord{.request_id = "req_1",
                           .audit_event_hash = "h",
                           .failure_stage = "upstream_stream",
                           .failure_status_code = 504},
       true,
       R"({"error":{"code":"upstream_timeout","message":"failed: x","type":"server_error"},)"
       R"("secure_relay":{"audit_event_hash":"h","failure_stage":"upstream_stream",)"
       R"("failure_status_code":504,"request_id":"req_1"}})"},
      {"the cloud-user entry's, without an upstream status", "upstream_error",
       StreamFailureRecord{.request_id = "req_1",
                           .audit_event_hash = "h",
                           .failure_stage = "upstream_request",
                           .failure_status_code = std::nullopt,
                           .cloud_user_entry = true},
       true,
       R"({"error":{"code":"upstream_error","message":"failed: x","type":"server_error"},)"
       R"("secure_relay":{"audit_event_hash":"h","cloud_user_entry":true,)"
       R"("failure_stage":"upstream_request","failure_status_code":null,"request_id":"req_1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = openai_error_event("failed: x", "server_error", c.code, c.record);
    EXPECT_EQ(c.canonical ? sse_event(event) : sse_event_in_field_order(event),
              "data: " + c.expected + "\n\n");
  }
}

// ---- Reading a chat body -----------------------------------------------------------

constexpr OpenAiChatReading kRelayReading{{OpenAiNumberReading::kLax, 1024, 1, 128000},
                                          {OpenAiNumberReading::kLax, 0.2, 0.0, 2.0}};
// Each policy gives the reading, the fallback, the lowest value and the highest. Both roads share
// the bounds and the fallback temperature, but the fallback limit is 1024 for the relay and 4096
// here, so the expected limit also shows whose fallback was used.
constexpr OpenAiChatReading kConnectorReading{{OpenAiNumberReading::kStrict, 4096, 1, 128000},
                                              {OpenAiNumberReading::kStrict, 0.2, 0.0, 2.0}};

// Takes the body by value and sets its messages, so a row states only the members it is about.
// Without a usable message the reader refuses the body, and rows about later members would never
// reach the rule they test.
json with_message(json body) {
  body["messages"] = json::array({{{"role", "user"}, {"content", "hi"}}});
  return body;
}

TEST(OpenAiChatBodyReading, WhatEachReadingTakesFromABody) {
  struct Case {
    const char* name;
    json body;
    OpenAiChatReading reading;
    OpenAiChatBody expected;
  };
  // Builds the expected result of a row. Its messages stay empty because every row sends the same
  // single message, which the loop below checks directly.
  const auto read = [](std::optional<std::string> model, bool stream, std::int64_t max_tokens,
                       std::string_view member, double temperature, std::vector<std::string> stops,
                       bool include_usage) {
    OpenAiChatBody out;
    out.model = std::move(model);
    out.stream = stream;
    out.max_tokens = max_tokens;
    out.max_tokens_member = member;
    out.temperature = temperature;
    out.stops = std::move(stops);
    out.include_usage = include_usage;
    return out;
  };
  // The stream flag goes by truth rather than by type: "yes" turns it on and 0 leaves it off. A
  // limit of 999999999 is held at 128000, and a temperature of 9 at 2. The text "0x1p-1" means 1
  // times 2 to the power of -1, which is 0.5.
  const Case cases[] = {
      {"nothing but messages: each road's fallbacks", with_message(json::object()), kRelayReading,
       read(std::nullopt, false, 1024, kMaxTokensMember, 0.2, {}, false)},
      {"the connector's fallback limit is its own", with_message(json::object()), kConnectorReading,
       read(std::nullopt, false, 4096, kMaxTokensMember, 0.2, {}, false)},
      {"a named model, a stream, its usage and a stop",
       with_message({{"model", "gpt-x"},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}},
                     {"stop", "END"}}),
       kRelayReading, read("gpt-x", true, 1024, kMaxTokensMember, 0.2, {"END"}, true)},
      {"an empty or non-text model names none", with_message({{"model", ""}, {"stream", "yes"}}),
       kConnectorReading, read(std::nullopt, true, 4096, kMaxTokensMember, 0.2, {}, false)},
      {"a model that is a number names none", with_message({{"model", 42}, {"stream", 0}}),
       kRelayReading, read(std::nullopt, false, 1024, kMaxTokensMember, 0.2, {}, false)},
      {"max_completion_tokens supersedes max_tokens",
       with_message({{"max_tokens", 10}, {"max_completion_tokens", 20}}), kRelayReading,
       read(std::nullopt, false, 20, kMaxCompletionTokensMember, 0.2, {}, false)},
      {"the relay counts a boolean limit and temperature",
       with_message({{"max_tokens", true}, {"temperature", true}}), kRelayReading,
       read(std::nullopt, false, 1, kMaxTokensMember, 1.0, {}, false)},
      {"the connector does not", with_message({{"max_tokens", true}, {"temperature", true}}),
       kConnectorReading, read(std::nullopt, false, 4096, kMaxTokensMember, 0.2, {}, false)},
      {"hexadecimal temperature text reads for the connector only",
       with_message({{"temperature", "0x1p-1"}}), kConnectorReading,
       read(std::nullopt, false, 4096, kMaxTokensMember, 0.5, {}, false)},
      {"and falls back for the relay", with_message({{"temperature", "0x1p-1"}}), kRelayReading,
       read(std::nullopt, false, 1024, kMaxTokensMember, 0.2, {}, false)},
      {"values beyond the bounds are held at them",
       with_message({{"max_tokens", 999999999}, {"temperature", 9}}), kConnectorReading,
       read(std::nullopt, false, 128000, kMaxTokensMember, 2.0, {}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_openai_chat_body(c.body, c.reading);
    EXPECT_EQ(got.model, c.expected.model);
    EXPECT_EQ(got.stream, c.expected.stream);
    EXPECT_EQ(got.max_tokens, c.expected.max_tokens);
    EXPECT_EQ(got.max_tokens_member, c.expected.max_tokens_member);
    // Exact equality is enough here: the fallback comes from the same literal 0.2, and 0.5, 1.0
    // and 2.0 have exact binary forms.
    EXPECT_EQ(got.temperature, c.expected.temperature);
    EXPECT_EQ(got.stops, c.expected.stops);
    EXPECT_EQ(got.include_usage, c.expected.include_usage);
    // A fatal check, because the next two lines read the first message. It ends the whole test, so
    // the rows after a failing one are not tried.
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].role, "user");
    EXPECT_EQ(got.messages[0].content, "hi");
  }
}

// Every refusal names the fault in the system's words and never repeats a
// byte of what the caller sent, which may be a key pasted in the wrong
// place. Where a body breaks several rules, the first in reading order is
// the one named, on both roads.
TEST(OpenAiChatBodyReading, RefusalsInReadingOrderNeverEchoTheBody) {
  constexpr std::string_view kPasted = "sk-pasted-secret";
  // Held as a JSON text so that rows can place it wherever a caller's value may stand: as a model,
  // a role, a format type, a tool choice or a stop.
  const json pasted(kPasted);
  struct Case {
    const char* name;
    json body;
    std::string_view detail;
    std::optional<std::string> param;
  };
  // Two rows break several rules at once to fix the order. With n of 2, a stop of 7 and no
  // messages, the messages are named; once a message is added, n is named and stop is not.
  // Refusals about messages carry no parameter name. In the row without a usable message the
  // pasted role would pass as a text, and it is the empty content that drops the message.
  const Case cases[] = {
      {"no messages", {{"model", pasted}}, kMessagesRequiredDetail, std::nullopt},
      {"messages that are a text", {{"messages", pasted}}, kMessagesRequiredDetail, std::nullopt},
      {"no usable message",
       {{"messages", json::array({{{"role", pasted}, {"content", ""}}})}},
       kMessagesEmptyDetail,
       std::nullopt},
      {"messages before n", {{"n", 2}, {"stop", 7}}, kMessagesRequiredDetail, std::nullopt},
      {"two choices", with_message({{"n", 2}, {"stop", 7}}), kOneChoiceDetail, "n"},
      {"a format other than text", with_message({{"response_format", {{"type", pasted}}}}),
       kTextFormatDetail, "response_format"},
      {"a tool that must be called", with_message({{"tool_choice", pasted}}), kNoToolCallDetail,
       "tool_choice"},
      {"a stop that is not text", with_message({{"stop", json::array({pasted, 1})}}),
       kStopSequencesDetail, "stop"},
      {"five stops",
       with_message({{"stop", json::array({pasted, pasted, pasted, pasted, pasted})}}),
       kStopSequencesDetail, "stop"},
  };
  for (const auto& c : cases) {
    // These refusals do not depend on how numbers are read, so both readings must give the same
    // detail and parameter for each row.
    for (const auto& reading : {kRelayReading, kConnectorReading}) {
      SCOPED_TRACE(c.name);
      try {
        read_openai_chat_body(c.body, reading);
        // Reached only when nothing was thrown. An exception of another type is not caught below
        // and fails the test by itself.
        ADD_FAILURE() << "accepted";
      } catch (const OpenAiRequestRefused& e) {
        EXPECT_EQ(std::string_view(e.what()), c.detail);
        EXPECT_EQ(e.param(), c.param);
        EXPECT_EQ(std::string_view(e.what()).find(kPasted), std::string_view::npos);
      }
    }
  }
}

}  // namespace
}  // namespace tessaron::protocol
