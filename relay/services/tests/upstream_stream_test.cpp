/*
 * Exercises the streaming chat call from its opening to its settled usage, against a fake HTTP
 * upstream or a scripted transport. Opening reads as far as the first event, so a bad status,
 * content type or receipt throws from open_chat_stream, while later failures come from next().
 * Text then arrives by next() or through read_by_events, and state() holds the counts gathered on
 * the way. The end of the body, a failure, close() or destruction settles the usage and closes the
 * transport's stream, once between them. Expected totals are mostly the prompt's estimate plus
 * half the characters read.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/errors.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/upstream_fixture.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "test_support/resident_memory.hpp"

namespace tessaron::relay::services::upstream_stream_test {
namespace {

using nlohmann::json;
using platform::HttpClientError;
using platform::ScriptedTransport;
using testing::FakeUpstream;
using Kind = HttpClientError::Kind;

// What the relay estimates for the test request's prompt (13 characters) when
// the upstream names no prompt count.
constexpr std::int64_t kPromptEstimate = 6;

// An exception from next() passes through and the pieces gathered so far are lost with it, so
// tests that need both the pieces and the failure call next() themselves.
std::vector<std::string> drain(UpstreamStream& stream) {
  std::vector<std::string> pieces;
  while (auto piece = stream.next()) pieces.push_back(*piece);
  return pieces;
}

FakeUpstream::Reply event_stream(std::vector<std::string> blocks) {
  return {.content_type = "text/event-stream", .blocks = std::move(blocks)};
}

// Counts how often the client closes each answer it opened.
class CountingTransport final : public platform::HttpTransport {
 public:
  void push(ScriptedTransport::Answer answer) { inner_.push(std::move(answer)); }
  int closes() const { return closes_; }

  // Each wrapped stream gets a reference to this object's counter, so the transport has to outlive
  // the streams it opened; the tests declare it first for that reason.
  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) override {
    return std::make_unique<Counted>(inner_.open(call), closes_);
  }

 private:
  class Counted final : public platform::HttpStream {
   public:
    Counted(std::unique_ptr<platform::HttpStream> inner, int& closes)
        : inner_(std::move(inner)), closes_(closes) {}
    int status() const override { return inner_->status(); }
    const platform::Headers& headers() const override { return inner_->headers(); }
    std::optional<std::string> next_block() override { return inner_->next_block(); }
    // Counts each call, repeated ones too, so a second close of the same answer shows as an extra
    // count. Destroying the inner stream is not counted: the number moves only when the client
    // closes explicitly.
    void close() override {
      ++closes_;
      inner_->close();
    }

   private:
    std::unique_ptr<platform::HttpStream> inner_;
    int& closes_;
  };

  ScriptedTransport inner_;
  int closes_ = 0;
};

// Without fail_at_end the scripted body simply stops after its last block; with it, the transport
// reports that kind of failure there. Whether a plain stop counts as whole depends on the blocks
// having carried the provider's end.
ScriptedTransport::Answer sse_answer(std::vector<std::string> blocks,
                                     std::optional<Kind> fail_at_end = std::nullopt) {
  ScriptedTransport::Answer a;
  a.headers.add("Content-Type", "text/event-stream");
  a.blocks = std::move(blocks);
  a.fail_at_end = fail_at_end;
  return a;
}

class StreamTest : public UpstreamFixture, public ::testing::Test {};

TEST_F(StreamTest, YieldsTheTextOfEveryLineForm) {
  struct Case {
    const char* name;
    FakeUpstream::Reply reply;
    std::vector<std::string> pieces;
  };
  // The rows name the same counts, total 5 and prompt 3, so one set of checks serves them all.
  // Comments, the empty delta, the array and the text that is not JSON give no piece; "data:"
  // without a space and CRLF endings are read as usual. In the last row the blocks break inside
  // the key "content", so a line has to be joined from "con" and "tent" before it is parsed, and
  // the media type matches despite its capitals and charset.
  const Case cases[] = {
      {"server-sent events",
       event_stream({": keep-alive comment\n\n", "event: message\n", FakeUpstream::sse_delta("Hel"),
                     FakeUpstream::sse_delta(""), "data: {\"choices\":[{\"text\":\"lo\"}]}\n\n",
                     "data:{\"choices\":[{\"message\":{\"content\":\"!\"}}]}\r\n\r\n",
                     "data: [1,2]\n\n", "data: not json\n\n",
                     FakeUpstream::sse_usage(
                         R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})"),
                     std::string(FakeUpstream::kSseDone)}),
       {"Hel", "lo", "!"}},
      {"JSON lines",
       {.content_type = "application/x-ndjson",
        .blocks =
            std::vector<std::string>{
                FakeUpstream::ndjson_delta("a"), FakeUpstream::ndjson_delta("b"),
                R"({"usage":{"total_tokens":5,"prompt_tokens":3},"choices":[{"delta":{"content":"c"}}]})"
                "\n",
                R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"
                "\n"}},
       {"a", "b", "c"}},
      {"plain JSON lines in pieces that split lines",
       {.content_type = "Application/JSON; charset=utf-8",
        .blocks =
            std::vector<std::string>{
                "{\"choices\":[{\"delta\":{\"con",
                "tent\":\"x\"},\"finish_reason\":\"stop\"}],\"usage\":",
                "{\"total_tokens\":5,\"prompt_tokens\":3,\"completion_tokens\":2}}\n"}},
       {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(c.reply);
    auto stream = client().open_chat_stream(chat_request());
    EXPECT_EQ(drain(stream), c.pieces);
    EXPECT_EQ(stream.state().token_usage, 5);
    EXPECT_EQ(stream.state().token_usage_prompt, 3);
    // Adds up bytes, which equals the character count only because the pieces above are plain
    // ASCII.
    std::int64_t chars = 0;
    for (const auto& p : c.pieces) chars += static_cast<std::int64_t>(p.size());
    EXPECT_EQ(stream.state().text_char_count, chars);
    EXPECT_EQ(stream.state().streaming_mode, "native_upstream_stream");
    EXPECT_EQ(stream.state().receipt.status, "missing");
    // Asking again after the end gives nullopt once more instead of reading on or throwing.
    EXPECT_FALSE(stream.next());
  }
  // The first request asks for usage in the stream; this is the member that the retry for an
  // invalid request leaves out.
  const json sent = json::parse(chat_calls().front().body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], json({{"include_usage", true}}));
  EXPECT_FALSE(sent.contains("temperature"));
}

// Each line is read as its parsed document would be: the first choice's
// texts in their order, a repeated key's last value, nothing for a line
// that is not one whole JSON object.
TEST_F(StreamTest, TheLineRuleReadsEventsAsTheirParsedDocument) {
  // A total of 0 means the line names no usable count, and the estimate is expected in its place.
  // No text means the line yields no piece.
  struct Case {
    const char* line;
    std::optional<std::string> text;
    std::int64_t total = 0;
  };
  // In the first choice the order is delta, message, text: with content 5, which is no string, the
  // message's "b" is taken. A repeated key counts by its last value even if that is unusable, so
  // "choices":5 at the end removes the text before it. Counts follow suit: 7 then 8 gives 8,
  // prompt 2 and completion 3 without a total give 5, and 4.9 is cut to 4. An integer too long for
  // 64 bits is accepted, but 1e999, 01, a lone surrogate, a raw tab or trailing characters void
  // the whole line, text and usage alike.
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"a"},"message":{"content":"b"},"text":"c"}]})", "a"},
      {R"({"choices":[{"delta":{"content":5},"message":{"content":"b"},"text":"c"}]})", "b"},
      {R"({"choices":[{"delta":{},"message":"m","text":"c"}]})", "c"},
      {R"({"choices":[{"delta":"x","text":7}]})", std::nullopt},
      {R"({"choices":[1,{"delta":{"content":"a"}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{"0":{"text":"a"}}})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"text":"z"}]})", "z"},
      {R"({"choices":[{"text":"z"}],"choices":5})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"role":"x"}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "b"},
      {R"({"x":{"choices":[{"text":"no"}]},"choices":[{"text":"yes"}]})", "yes"},
      {R"({"choices":[{"choices":[{"text":"no"}],"text":"yes","x":[{"text":"no"}]}]})", "yes"},
      {R"({"choices":[{"delta":{"x":{"content":"no"},"content":"yes"}},{"text":"no"}]})", "yes"},
      {R"({"choices":[{"text":"t"}],"usage":{"total_tokens":5}} x)", std::nullopt},
      {R"({"usage":{"total_tokens":5},"usage":3,"choices":[{"text":"t"}]})", "t"},
      {R"({"usage":{"total_tokens":7,"x":[[1,{"a":2}],"s"],"total_tokens":8},"choices":[{"text":"t"}]})",
       "t", 8},
      {R"({"usage":{"prompt_tokens":2,"completion_tokens":3}})", std::nullopt, 5},
      {R"([{"choices":[{"text":"a"}]}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"choices":[{"text":"\u6a21\ud83d\ude00"}]})", "\xe6\xa8\xa1\xf0\x9f\x98\x80"},
      // Plain tokens and the others, read alike.
      {R"( { "choices" : [ { "text" : "a b" } ] } )", "a b"},
      {R"({"choices":[{"text":"a\"b"}]})", "a\"b"},
      {R"({"choices":[{"text":"\u00e9t\u00e9"}],"usage":{"total_tokens":4.9}})",
       "\xc3\xa9t\xc3\xa9", 4},
      {R"({"choices":[{"text":"x"}],"n":12345678901234567890123,"m":-0,"e":1E+2})", "x"},
      {R"({"choices":[{"text":"x"}],"n":1e999})", std::nullopt},
      {R"({"choices":[{"text":"x"}],"n":01})", std::nullopt},
      {R"({"choices":[{"text":"x"}],})", std::nullopt},
      {R"({"choices":[{"text":"x"}])", std::nullopt},
      {R"({"choices":[{"text":"x"}]}{})", std::nullopt},
      {R"({"choices":[{"text":"\ud800"}]})", std::nullopt},
      {"{\"choices\":[{\"text\":\"a\tb\"}]}", std::nullopt},
      {"{\"choices\":[{\"text\":\"a\xff\"}]}", std::nullopt},
      {R"({"choices":[{"text":"x"}],"t":tru})", std::nullopt},
      {R"({"choices":[{"text":"x"}],"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})", "x"},
  };
  ScriptedTransport scripted;
  auto c_client = client(scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An event after it, so that a line that is none still leaves a stream.
    scripted.push(sse_answer({std::string("data:") + c.line + "\n\n", "data: {}\n\n",
                              std::string(FakeUpstream::kSseDone)}));
    auto stream = c_client.open_chat_stream(chat_request());
    const auto pieces = drain(stream);
    // The "{}" event and the end marker carry no text, so a first piece can come only from the
    // line under test.
    EXPECT_EQ(pieces.empty() ? std::nullopt : std::optional<std::string>(pieces.front()), c.text);
    // Without counts: the prompt's estimate, and the text's.
    const std::int64_t estimate =
        c.text ? kPromptEstimate + estimate_token_usage_from_text(stream.state().text_char_count)
               : 0;
    // A named total is taken as it is. Otherwise "yes" gives 6 + 3 / 2 = 7, and a line without
    // text gives 0, because the prompt is not estimated on its own.
    EXPECT_EQ(stream.state().token_usage, c.total != 0 ? c.total : estimate);
  }
}

TEST_F(StreamTest, EstimatesUsageOnlyWhenTextCameWithoutIt) {
  // 101 characters, some of them two-byte ones, in three events.
  const std::string first(50, 'a');
  std::string wide;
  for (int i = 0; i < 26; ++i) wide += "\xc3\xa9";  // 26 × é
  fake_.push(
      event_stream({FakeUpstream::sse_delta(first), FakeUpstream::sse_delta(std::string(25, 'b')),
                    FakeUpstream::sse_delta(wide), std::string(FakeUpstream::kSseDone)}));
  auto with_text = client().open_chat_stream(chat_request());
  drain(with_text);
  // Counts characters, not bytes: 50 + 25 + 26 = 101. The bytes would come to 127 and the
  // completion estimate to 63 instead of 50.
  EXPECT_EQ(with_text.state().text_char_count, 101);
  // Each part estimated (the prompt's 13 characters and the text's 101,
  // halved), and the total their sum.
  EXPECT_TRUE(with_text.state().usage_estimated);
  EXPECT_EQ(with_text.state().token_usage_prompt, 6);
  EXPECT_EQ(with_text.state().token_usage_completion, 50);
  EXPECT_EQ(with_text.state().token_usage, 56);

  // A total the upstream named stands; only its split is estimated.
  fake_.push(event_stream({FakeUpstream::sse_delta(std::string(10, 'c')),
                           R"(data: {"choices":[],"usage":{"total_tokens":9}})"
                           "\n\n",
                           std::string(FakeUpstream::kSseDone)}));
  auto total_only = client().open_chat_stream(chat_request());
  drain(total_only);
  // The text's 10 characters give 5 for the completion and the prompt gets what is left of the
  // total, 9 - 5 = 4. The prompt's usual estimate of 6 is not used, as the parts would then exceed
  // the total.
  EXPECT_EQ(total_only.state().token_usage_prompt, 4);
  EXPECT_EQ(total_only.state().token_usage_completion, 5);
  EXPECT_EQ(total_only.state().token_usage, 9);

  fake_.push(event_stream(
      {": nothing\n\n", "data: {\"choices\":[]}\n\n", std::string(FakeUpstream::kSseDone)}));
  auto without_text = client().open_chat_stream(chat_request());
  EXPECT_TRUE(drain(without_text).empty());
  // An answer without text costs nothing: the prompt's estimate of 6 is added only once some text
  // has come.
  EXPECT_EQ(without_text.state().token_usage, 0);
}

TEST_F(StreamTest, ReadsCachedTokensAndFailsOnUnreadableUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> usages;  // one event each, in order
    std::int64_t total, prompt, completion, cached;
  };
  // The text "hi" is 2 characters, so a total of 9 without a split becomes 1 for the completion
  // and 8 for the prompt. Once the prompt is named, as in the third row, the completion stays 0
  // instead of taking the rest. For cached tokens a zero in the details counts as found and hides
  // the 12 beside it, the string "3" is read as a number but loses to the earlier 7, and 4.7 is
  // cut to 4.
  const Case cases[] = {
      // The total an earlier event fixed up stands as the earlier total.
      {"later events keep earlier counts",
       {R"({"prompt_tokens":3})", R"({"completion_tokens":2})"},
       3,
       3,
       2,
       0},
      {"a later event's own total replaces it",
       {R"({"prompt_tokens":3})", R"({"completion_tokens":2,"total_tokens":5})"},
       5,
       3,
       2,
       0},
      {"a later total wins",
       {R"({"total_tokens":4,"prompt_tokens":1})", R"({"total_tokens":9})"},
       9,
       1,
       0,
       0},
      // A total alone is split: the text's estimate, and the rest the prompt's.
      {"cached zero in the details wins over a later name",
       {R"({"total_tokens":9,"prompt_tokens_details":{"cached_tokens":0},"cache_hit_tokens":12})"},
       9,
       8,
       1,
       0},
      {"cached keeps the largest seen",
       {R"({"total_tokens":9,"cached_tokens":7})", R"({"cache_read_tokens":"3"})"},
       9,
       8,
       1,
       7},
      {"cached from input details",
       {R"({"total_tokens":9,"input_tokens_details":{"cache_read_input_tokens":4.7}})"},
       9,
       8,
       1,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> blocks{FakeUpstream::sse_delta("hi")};
    for (const auto& u : c.usages) blocks.push_back(FakeUpstream::sse_usage(u));
    blocks.emplace_back(FakeUpstream::kSseDone);
    fake_.push(event_stream(blocks));
    auto stream = client().open_chat_stream(chat_request());
    drain(stream);
    EXPECT_EQ(stream.state().token_usage, c.total);
    EXPECT_EQ(stream.state().token_usage_prompt, c.prompt);
    EXPECT_EQ(stream.state().token_usage_completion, c.completion);
    EXPECT_EQ(stream.state().token_usage_cached, c.cached);
  }

  // Text that is no number and an array are refused outright, not treated as a missing count. The
  // piece before them is still delivered, and only the next call throws.
  for (const char* usage : {R"({"prompt_tokens":"abc"})", R"({"total_tokens":[5]})"}) {
    SCOPED_TRACE(usage);
    fake_.push(event_stream({FakeUpstream::sse_delta("hi"), FakeUpstream::sse_usage(usage)}));
    auto stream = client().open_chat_stream(chat_request());
    EXPECT_EQ(stream.next(), "hi");
    EXPECT_THROW(stream.next(), UpstreamCallError);
    // The failure ended the stream, settled like any other end.
    EXPECT_EQ(stream.state().token_usage, kPromptEstimate + 1);
    // The failure is reported once; after it the stream behaves like one that has ended.
    EXPECT_FALSE(stream.next());
  }
}

TEST_F(StreamTest, RetriesOnceWithoutUsageOptionsForAnInvalidRequest) {
  // The hyphenated, capitalised code still triggers the retry, so codes are normalised before they
  // are compared. Replies are used in the order pushed: this one answers the first call and the
  // next one the retry.
  fake_.push(
      {.status = 400, .body = R"({"error":{"code":"Invalid-Request","message":"unknown field"}})"});
  fake_.push(event_stream({FakeUpstream::sse_delta("ok"), std::string(FakeUpstream::kSseDone)}));
  auto stream = client().open_chat_stream(chat_request());
  EXPECT_EQ(drain(stream), std::vector<std::string>{"ok"});
  // The mode records that the usage options were dropped, which tells a reader of the state why
  // the counts may be estimates.
  EXPECT_EQ(stream.state().streaming_mode, "native_upstream_stream_without_usage_options");
  const auto calls = chat_calls();
  ASSERT_EQ(calls.size(), 2u);
  const json first = json::parse(calls[0].body);
  json second = json::parse(calls[1].body);
  EXPECT_TRUE(first.contains("stream_options"));
  EXPECT_FALSE(second.contains("stream_options"));
  // Puts the dropped member back, so the comparison proves that nothing else in the body changed.
  second["stream_options"] = first["stream_options"];
  EXPECT_EQ(first, second);
  // The retry repeats the credentials and the receipt claim, so a receipt for the second answer is
  // judged against the same claim as one for the first.
  EXPECT_EQ(calls[0].headers.get("authorization"), calls[1].headers.get("authorization"));
  EXPECT_EQ(calls[0].headers.get("x-relay-receipt-claim"),
            calls[1].headers.get("x-relay-receipt-claim"));
}

TEST_F(StreamTest, OtherProviderErrorsFailTheOpenWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<FakeUpstream::Reply> replies;
    int status;
    std::string detail;
    std::size_t calls;
  };
  // The detail carries the provider's code but not its message. After a retry the second answer's
  // status and code are the ones reported, 401 in that row. The last two bodies hold bad_request,
  // the word that brings on the retry in the second row; a single call and the bare detail show
  // that it was never read, once for the content type and once because 70 KiB of padding passes
  // the cap.
  const Case cases[] = {
      {"context too long is not retried",
       {{.status = 400, .body = R"({"error":{"code":"context_length_exceeded"}})"}},
       400,
       "upstream error: context_length_exceeded",
       1},
      {"the retry's own failure",
       {{.status = 400, .body = R"({"error":{"type":"bad_request"}})"},
        {.status = 401, .body = R"({"error":{"code":"invalid_api_key","message":"sk-live-1"}})"}},
       401,
       "upstream error: invalid_api_key",
       2},
      {"only a 400 is retried",
       {{.status = 422, .body = R"({"error":{"code":"invalid_request"}})"}},
       422,
       "upstream error: invalid_request",
       1},
      {"an error body that is not JSON is not read",
       {{.status = 400,
         .content_type = "text/plain",
         .body = R"({"error":{"code":"bad_request"}})"}},
       400,
       "upstream error",
       1},
      {"an error body past its cap has no code",
       {{.status = 400,
         .body =
             R"({"error":{"code":"bad_request","pad":")" + std::string(70 * 1024, 'x') + R"("}})"}},
       400,
       "upstream error",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the calls of all rows, so each row checks the difference and not the total.
    const std::size_t before = chat_calls().size();
    for (const auto& r : c.replies) fake_.push(r);
    expect_status_error([&] { client().open_chat_stream(chat_request()); }, c.status, c.detail);
    EXPECT_EQ(chat_calls().size() - before, c.calls);
  }
}

// Before the stream is handed over, so the call can still be answered
// with an error instead of an empty stream.
TEST_F(StreamTest, ChecksTheContentTypeAndTheFirstEventAtTheOpen) {
  // The second row holds a comment, an array and a line of garbage, none of which is an event, so
  // its end marker comes before any event and the open fails. The redirect has the right content
  // type and is refused for its status alone. All three share one status and detail.
  const struct {
    const char* name;
    FakeUpstream::Reply reply;
  } cases[] = {
      {"another content type",
       {.content_type = "text/plain",
        .blocks = std::vector<std::string>{FakeUpstream::sse_delta("x")}}},
      {"no event before the end",
       {.content_type = "text/event-stream",
        .blocks = std::vector<std::string>{": ping\n\n", "data: [1]\n\n", "garbage\n",
                                           std::string(FakeUpstream::kSseDone)}}},
      {"a redirect", {.status = 302, .content_type = "text/event-stream", .body = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(c.reply);
    expect_status_error([&] { client().open_chat_stream(chat_request()); }, 502,
                        UPSTREAM_STREAM_UNSUPPORTED_DETAIL);
  }
  // An event without text is an event: the stream is handed over.
  fake_.push(event_stream({"data: {\"choices\":[]}\n\n", FakeUpstream::sse_delta("y")}));
  auto stream = client().open_chat_stream(chat_request());
  // Only one piece is taken and the stream is then destroyed, so the absent end marker plays no
  // part here.
  EXPECT_EQ(stream.next(), "y");
}

TEST_F(StreamTest, ACutStreamFailsWithTheTransportsOwnError) {
  // The connection breaks after three of the four blocks. Those three are still delivered in
  // order, and the break surfaces only at the call that would need the fourth.
  fake_.push(
      {.content_type = "text/event-stream",
       .blocks =
           std::vector<std::string>{FakeUpstream::sse_delta("a"), FakeUpstream::sse_delta("b"),
                                    FakeUpstream::sse_delta("c"), FakeUpstream::sse_delta("d")},
       .cut_after = 3});
  auto stream = client().open_chat_stream(chat_request());
  EXPECT_EQ(stream.next(), "a");
  EXPECT_EQ(stream.next(), "b");
  EXPECT_EQ(stream.next(), "c");
  try {
    stream.next();
    ADD_FAILURE() << "the cut went unnoticed";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kIncomplete);
  }
  EXPECT_EQ(stream.state().token_usage, kPromptEstimate + 1);  // 3 characters estimated
}

TEST_F(StreamTest, TheConsumerStoppingClosesTheConnection) {
  // At 5 ms a block, 400 blocks take about two seconds to write, so the fake is still sending when
  // the reader stops after two. A short answer could be finished by then, leaving no early close
  // to notice.
  std::vector<std::string> many(400, FakeUpstream::sse_delta("tick"));
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close()" : "destruction");
    const int before = fake_.streams_closed_by_reader();
    fake_.push({.content_type = "text/event-stream",
                .blocks = many,
                .block_delay = std::chrono::milliseconds(5)});
    {
      auto stream = client().open_chat_stream(chat_request());
      EXPECT_EQ(stream.next(), "tick");
      EXPECT_EQ(stream.next(), "tick");
      if (by_close) {
        stream.close();
        // Closing early settles the usage at once from what was read: 6 + 8 / 2 = 10. The blocks
        // not read add nothing.
        EXPECT_EQ(stream.state().token_usage, kPromptEstimate + 4);  // 8 characters estimated
        EXPECT_FALSE(stream.next());
      }
    }
    // Waits for the fake's writer to notice, not for a time to pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline turns a close that is never noticed into a failed check below instead of a test
    // that hangs.
    while (fake_.streams_closed_by_reader() == before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fake_.streams_closed_by_reader(), before + 1);
  }
}

TEST_F(StreamTest, SettlesAndClosesExactlyOnceWhateverEndsIt) {
  CountingTransport counting;
  auto c_client = client(counting);
  struct Case {
    const char* name;
    std::optional<Kind> cut;
    std::function<void(UpstreamStream&)> end;
    std::int64_t usage;  // estimated from the prompt and the characters read
  };
  // The first two rows read "abcdef", 6 characters, and expect 6 + 3 = 9. The third closes after
  // "abcd" and expects 6 + 2 = 8: "ef" was queued but never handed out, so it is not counted.
  const Case cases[] = {
      {"end of body", std::nullopt, [](UpstreamStream& s) { drain(s); }, kPromptEstimate + 3},
      {"failure", Kind::kIncomplete,
       [](UpstreamStream& s) { EXPECT_THROW(drain(s), HttpClientError); }, kPromptEstimate + 3},
      {"close", std::nullopt,
       [](UpstreamStream& s) {
         s.next();
         s.close();
       },
       kPromptEstimate + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counting.closes();
    std::vector<std::string> blocks{FakeUpstream::sse_delta("abcd"), FakeUpstream::sse_delta("ef")};
    // A body that ends is whole once the provider ended it; a cut one is not.
    if (!c.cut) blocks.emplace_back(FakeUpstream::kSseDone);
    counting.push(sse_answer(blocks, c.cut));
    {
      auto stream = c_client.open_chat_stream(chat_request());
      c.end(stream);
      // Checked while the stream still exists, so the close must come from the end itself and not
      // from the destructor.
      EXPECT_EQ(counting.closes(), before + 1);
      EXPECT_EQ(stream.state().token_usage, c.usage);
      // Nothing after the end runs it again: not close(), next(), a move
      // or destruction.
      stream.close();
      EXPECT_FALSE(stream.next());
      // Both objects are destroyed when the scope ends. If the moved-from one still held the
      // answer, or the new one forgot that it was settled, the count after the scope would rise
      // again.
      UpstreamStream moved = std::move(stream);
      EXPECT_EQ(moved.state().token_usage, c.usage);
    }
    EXPECT_EQ(counting.closes(), before + 1);
  }
  // Destruction alone settles it too.
  const int before = counting.closes();
  counting.push(sse_answer({FakeUpstream::sse_delta("abcd")}));
  {
    auto stream = c_client.open_chat_stream(chat_request());
    EXPECT_EQ(stream.next(), "abcd");
    // Shows that taking a piece closes nothing, so the one close counted after the scope belongs
    // to the destruction.
    EXPECT_EQ(counting.closes(), before);
  }
  EXPECT_EQ(counting.closes(), before + 1);
}

// Takes every piece of a stream read by events, asking for a pause after
// each arrival and resuming from another thread, as a reader whose writes
// complete elsewhere does.
class PausingReader final : public UpstreamPieces {
 public:
  explicit PausingReader(UpstreamStream& stream) : stream_(stream) {}

  // Returning false asks the stream to pause. The pieces are stored before the thread starts,
  // since resume() may bring the next delivery or the end at once, and the lock is released first
  // because those take it as well.
  bool on_pieces(std::vector<std::string> pieces) override {
    {
      std::lock_guard lock(mu_);
      for (auto& piece : pieces) pieces_.push_back(std::move(piece));
    }
    // The new thread may call resume() before this method has returned false, so over many runs
    // both orders of pause and resume occur.
    resumers_.emplace_back([this] { stream_.resume(); });
    return false;
  }
  // The failure is stored under the same lock that sets ended_, so a waiter that sees the end also
  // sees its cause. A null pointer means the stream ended whole.
  void on_end(std::exception_ptr failure) override {
    std::lock_guard lock(mu_);
    failure_ = failure;
    ended_ = true;
    cv_.notify_all();
  }

  // The pieces, once the end came; nullopt when it never did.
  std::optional<std::vector<std::string>> wait_end(std::exception_ptr& failure) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so an end that came earlier is not missed. The 20
    // seconds bound a stream that never ends, for instance when a resume is lost.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; })) return std::nullopt;
    failure = failure_;
    return pieces_;
  }

  // The threads use this object and its stream, so they are joined before the members go;
  // destroying a std::thread that is still joinable would also terminate the program.
  ~PausingReader() override {
    for (auto& t : resumers_) t.join();
  }

 private:
  // Not owned: the stream has to stay alive until the resuming threads are joined.
  UpstreamStream& stream_;
  std::vector<std::thread> resumers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  std::exception_ptr failure_;
  bool ended_ = false;
};

// A stream read by events gives every piece once, in order, and its end
// after them: those that came in the block of the first event too, when
// nothing but the end follows them. The end is clean only once the
// provider ended its answer: a close or a cut before that is a transfer
// cut off, and a cut after it takes nothing away.
TEST_F(StreamTest, ReadByEventsGivesEveryPieceBeforeTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::optional<Kind> cut;  // how the transfer breaks off at its end
    bool fails;
  };
  // One block with three events: after the first is read, the others already lie in the buffer and
  // no further arrival announces them, so they must be handed out from there.
  const std::string three =
      FakeUpstream::sse_delta("a") + FakeUpstream::sse_delta("b") + FakeUpstream::sse_delta("c");
  const std::string ended = three + std::string(FakeUpstream::kSseDone);
  // The second and third rows differ only in the end marker before the cut, and that alone decides
  // between a whole answer and a failure. The fourth row shows that an orderly close does not make
  // up for the marker.
  const Case cases[] = {
      {"all in the first block, then the end", {ended}, std::nullopt, false},
      {"all in the first block with its end, then a cut", {ended}, Kind::kIncomplete, false},
      {"all in the first block, then a cut", {three}, Kind::kIncomplete, true},
      {"all in the first block, then a close without the end", {three}, std::nullopt, true},
      {"a block each, then a cut",
       {FakeUpstream::sse_delta("a"), FakeUpstream::sse_delta("b"), FakeUpstream::sse_delta("c")},
       Kind::kIncomplete,
       true},
  };
  ScriptedTransport scripted;
  auto s_client = client(scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.push(sse_answer(c.blocks, c.cut));
    auto stream = s_client.open_chat_stream(chat_request());
    auto reader = std::make_shared<PausingReader>(stream);
    stream.read_by_events(reader);
    std::exception_ptr failure;
    const auto pieces = reader->wait_end(failure);
    ASSERT_TRUE(pieces.has_value()) << "no end";
    // Expected in the failing rows too: a cut is reported after the pieces and does not replace
    // them.
    EXPECT_EQ(*pieces, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(static_cast<bool>(failure), c.fails);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const HttpClientError& e) {
        EXPECT_EQ(e.kind(), Kind::kIncomplete);
      } catch (...) {
        ADD_FAILURE() << "not the transport's kind of failure";
      }
    }
    EXPECT_EQ(stream.state().text_char_count, 3);
  }
}

// What ends a stream is read as the parsed event says it: "[DONE]", or a
// finish reason of the first choice; an event whose error member is
// neither null nor false fails it with that error's safe text, never its
// words. Anything else leaves the stream unended, so its close cuts it.
TEST_F(StreamTest, OnlyTheProvidersOwnEndMakesAStreamWhole) {
  // kWhole lets drain() return, kCut makes it throw the transport's kIncomplete, and kError makes
  // it fail with status 502 and the detail given in the row.
  enum class Outcome { kWhole, kCut, kError };
  struct Case {
    const char* line;
    Outcome outcome;
    const char* error = "";
  };
  // An empty, null or numeric finish reason ends nothing, nor does one in a second choice or in a
  // nested object. With "stop" and then null under the same key the null counts, so the stream is
  // cut. An error wins over a finish reason in the same event. Its code, or else its type, is
  // normalised for the detail, so Rate-Limit-Exceeded becomes rate_limit_exceeded, and an error
  // that is a string or an array leaves only the general text.
  const Case cases[] = {
      {"[DONE]", Outcome::kWhole},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", Outcome::kWhole},
      {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", Outcome::kWhole},
      {R"({"choices":[{"finish_reason":"stop","delta":{"content":"b"}}]})", Outcome::kWhole},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", Outcome::kWhole},
      {R"({"choices":[{"delta":{},"finish_reason":null}]})", Outcome::kCut},
      {R"({"choices":[{"delta":{},"finish_reason":""}]})", Outcome::kCut},
      {R"({"choices":[{"delta":{},"finish_reason":7}]})", Outcome::kCut},
      {R"({"choices":[{"delta":{}},{"finish_reason":"stop"}]})", Outcome::kCut},
      {R"({"choices":[{"finish_reason":"stop"}],"choices":[{"delta":{}}]})", Outcome::kCut},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", Outcome::kCut},
      {R"({"x":{"choices":[{"finish_reason":"stop"}]}})", Outcome::kCut},
      {R"([{"choices":[{"finish_reason":"stop"}]}])", Outcome::kCut},
      {R"({"error":null,"choices":[{"delta":{},"finish_reason":"stop"}]})", Outcome::kWhole},
      {R"({"error":false})", Outcome::kCut},
      {R"({"error":{"code":"server_error","message":"the provider's own words"}})", Outcome::kError,
       "upstream error: server_error"},
      {R"({"error":{"code":"server_error"},"choices":[{"finish_reason":"stop"}]})", Outcome::kError,
       "upstream error: server_error"},
      {R"({"error":{"type":"Rate-Limit-Exceeded"}})", Outcome::kError,
       "upstream error: rate_limit_exceeded"},
      {R"({"error":"overloaded"})", Outcome::kError, "upstream error"},
      {R"({"error":[1]})", Outcome::kError, "upstream error"},
  };
  ScriptedTransport scripted;
  auto s_client = client(scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The leading "a" gets the stream through its opening, so the tested line shows its effect
    // while reading. No end marker follows, which leaves the line as the only thing that can make
    // the answer whole.
    scripted.push(
        sse_answer({FakeUpstream::sse_delta("a"), "data: " + std::string(c.line) + "\n\n"}));
    auto stream = s_client.open_chat_stream(chat_request());
    switch (c.outcome) {
      case Outcome::kWhole:
        // Looks at the first piece alone, because the row that carries both a finish reason and
        // content adds a "b".
        EXPECT_EQ(drain(stream).front(), "a");
        break;
      case Outcome::kCut:
        try {
          drain(stream);
          ADD_FAILURE() << "whole";
        } catch (const HttpClientError& e) {
          EXPECT_EQ(e.kind(), Kind::kIncomplete);
        }
        break;
      case Outcome::kError:
        expect_status_error([&] { drain(stream); }, 502, c.error);
        break;
    }
  }
}

TEST_F(StreamTest, ALineOverItsCapFailsWithoutHoldingIt) {
  fake_.push({.content_type = "text/event-stream", .huge_line_bytes = 20 * 1024 * 1024});
  // The peak covers the whole process, so without the reset memory used by earlier tests could
  // hide what this line costs.
  ASSERT_TRUE(testing::reset_peak_resident());
  // Marked as possibly unused because the comparison below is left out under AddressSanitizer.
  [[maybe_unused]] const std::size_t before = testing::peak_resident_bytes();
  // The first line is read before the stream is handed over.
  expect_status_error([&] { client().open_chat_stream(chat_request()); }, 502,
                      UPSTREAM_REQUEST_FAILED_DETAIL);
#if !defined(__SANITIZE_ADDRESS__)
  // The 1 MiB cap and a few transfer buffers, far from the line's 20 MB.
  // (AddressSanitizer's quarantine keeps every freed piece resident, so the
  // peak says nothing under it.)
  EXPECT_LT(testing::peak_resident_bytes() - before, 8u * 1024 * 1024);
#endif
}

TEST_F(StreamTest, ReceiptsAreJudgedAndRequiredBeforeAnyBody) {
  using R = FakeUpstream::Receipt;
  // Without this key a signed receipt could at best be "untrusted"; it has to be set before the
  // client is made.
  settings_.upstream_receipt_public_key = fake_.receipt_public_key();
  const std::vector<std::string> ended{FakeUpstream::sse_delta("x"),
                                       std::string(FakeUpstream::kSseDone)};
  fake_.push({.content_type = "text/event-stream", .blocks = ended, .receipt = R::kSigned});
  auto verified = client().open_chat_stream(chat_request());
  EXPECT_EQ(verified.state().receipt.status, "verified");
  drain(verified);

  // From here on a receipt that is not verified fails the open. The signed answer still has to
  // pass, which shows that the requirement itself blocks nothing valid.
  settings_.require_upstream_receipt = true;
  fake_.push({.content_type = "text/event-stream", .blocks = ended, .receipt = R::kSigned});
  auto required = client().open_chat_stream(chat_request());
  EXPECT_EQ(drain(required), std::vector<std::string>{"x"});

  // An absent and a tampered receipt are refused alike with 502. Both answers do hold a text
  // event, but the open throws, so no piece of it reaches the caller.
  for (R mode : {R::kNone, R::kTampered}) {
    fake_.push({.content_type = "text/event-stream",
                .blocks = std::vector<std::string>{FakeUpstream::sse_delta("x")},
                .receipt = mode});
    expect_status_error([&] { client().open_chat_stream(chat_request()); }, 502,
                        UPSTREAM_RECEIPT_REQUIRED_DETAIL);
  }
}

TEST_F(StreamTest, OpenFailuresMapLikeAWholeAnswer) {
  // An upstream that never answers maps to 504, while the refused connection below maps to 502, so
  // a caller can tell slowness from failure.
  fake_.push({.hang = true});
  expect_status_error([&] { client().open_chat_stream(chat_request()); }, 504,
                      UPSTREAM_TIMEOUT_DETAIL);
  fake_.release();
  ScriptedTransport scripted;
  ScriptedTransport::Answer refused;
  refused.fail_on_open = Kind::kConnect;
  scripted.push(refused);
  expect_status_error([&] { client(scripted).open_chat_stream(chat_request()); }, 502,
                      UPSTREAM_REQUEST_FAILED_DETAIL);
}

TEST_F(StreamTest, FakeModePlaysTheFakeTextInEightyCharacterPieces) {
  settings_.fake_upstream = true;
  // Nothing is queued here; the transport serves only to record calls, and its empty list at the
  // end proves that fake mode opens none.
  ScriptedTransport no_calls;
  // Thirty characters bring the text to 84, just past one piece of 80, so the test sees a full
  // piece and a remainder of four.
  const std::string model(30, 'm');
  auto stream = client(no_calls).open_chat_stream(chat_request(model));
  EXPECT_EQ(stream.state().streaming_mode, "simulated_fake_upstream_stream");
  EXPECT_EQ(stream.state().receipt.status, "dev");
  const auto pieces = drain(stream);
  // "hello" is 5 characters; the text 84.
  ASSERT_EQ(pieces.size(), 2u);
  // The cut falls after 80 characters, not bytes. Most of the second half is three-byte text, so
  // counting bytes would cut far earlier and possibly inside a character.
  EXPECT_EQ(
      pieces[0],
      "[fake:" + model +
          "] 已完成安全调用。输入长度=5，渠道方只应看到密文；安全网关调用模型后已重新加密给用户");
  EXPECT_EQ(pieces[1], "侧解密。");
  EXPECT_EQ(stream.state().text_char_count, 84);
  EXPECT_EQ(stream.state().token_usage, 44);  // 5 / 2 + 84 / 2
  EXPECT_EQ(stream.state().token_usage_prompt, 2);
  EXPECT_EQ(stream.state().token_usage_completion, 42);
  EXPECT_TRUE(no_calls.calls().empty());
}

}  // namespace
}  // namespace tessaron::relay::services::upstream_stream_test
