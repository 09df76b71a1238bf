/*
 * Feeds lines of a server-sent event stream to the observer and checks what it gathers: chunk
 * counts, latency, returned model, token usage and the malformed flag. Data lines collect into an
 * event, which ends at a blank line or at `finish`. When `add_line` returns false the caller must
 * stop, as happens once a size or chunk limit is passed. The last test pins both limits at the
 * exact boundary and one beyond it.
 */
#include "relay/services/model_detection/model_detection_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::relay::services {
namespace {

struct Observed {
  // The clock answers -5 on every call, to show that a negative reading comes out as a latency of
  // 0.
  DetectionStreamObserver observer{[] { return std::int64_t{-5}; }};
  bool stopped = false;
};

// Stops at the first refused line and then skips `finish`, so later lines never reach the
// observer. On a complete feed, `finish` handles a last event that no blank line ended.
void feed(Observed& o, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!o.observer.add_line(line)) {
      o.stopped = true;
      return;
    }
  }
  o.observer.finish();
}

TEST(DetectionStreamObserver, ReadsEventsChunksModelAndUsage) {
  Observed o;
  // The comment and event lines add nothing. The second JSON object is split over two data lines,
  // one without a space after the colon, and is joined before parsing. [DONE] is recognised
  // despite its blanks and is not a chunk, which leaves two.
  feed(o, {": comment", "event: message",
           R"(data: {"model":"gpt-x","choices":[{"delta":{"content":"O"}}]})", "",
           R"(data:{"model":"gpt-x","choices":[{"delta":{}}],)",
           R"(data: "usage":{"prompt_tokens":12,"completion_tokens":1}})", "", "data:  [DONE] "});
  EXPECT_FALSE(o.stopped);
  EXPECT_FALSE(o.observer.malformed());
  EXPECT_EQ(o.observer.stream().chunk_count, 2);
  EXPECT_EQ(o.observer.stream().incremental_chunk_count, 2);
  EXPECT_TRUE(o.observer.stream().done_received);
  EXPECT_EQ(o.observer.stream().first_chunk_latency_ms, 0);  // a backwards clock reads 0
  EXPECT_EQ(o.observer.returned_model(), "gpt-x");
  EXPECT_EQ(o.observer.usage().input_tokens, 12);
  EXPECT_EQ(o.observer.usage().output_tokens, 1);
  EXPECT_TRUE(o.observer.usage().complete);
}

TEST(DetectionStreamObserver, ModelToggleUsageFieldsAndMalformedChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> model;
    std::optional<std::int64_t> input, output;
    bool malformed;
  };
  // A model is reported only if the last chunk with a valid name agrees with the first: a, b gives
  // none, while a, b, a gives "a". Usage fields are judged one by one, so -1, "12" and true are
  // dropped without losing the other count. The last usage object replaces the earlier one whole:
  // 1 and 1 followed by a lone 2 leaves input 2 and no output.
  const Case cases[] = {
      {"last naming chunk differs",
       {R"(data: {"model":"a"})", "", R"(data: {"model":"b"})", ""},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"taken again after a toggle",
       {R"(data: {"model":"a"})", "", R"(data: {"model":"b"})", "", R"(data: {"model":"a"})"},
       "a",
       std::nullopt,
       std::nullopt,
       false},
      {"invalid identifier ignored",
       {R"(data: {"model":"a"})", "", R"(data: {"model":"b c"})"},
       "a",
       std::nullopt,
       std::nullopt,
       false},
      {"completion_tokens -1",
       {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":-1}})"},
       std::nullopt,
       12,
       std::nullopt,
       false},
      {"text count and fallback key",
       {R"(data: {"usage":{"prompt_tokens":"12","output_tokens":5}})"},
       std::nullopt,
       std::nullopt,
       5,
       false},
      {"absent prompt_tokens falls back",
       {R"(data: {"usage":{"input_tokens":5,"completion_tokens":true}})"},
       std::nullopt,
       5,
       std::nullopt,
       false},
      {"last usage decides",
       {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})", "",
        R"(data: {"usage":{"prompt_tokens":2}})"},
       std::nullopt,
       2,
       std::nullopt,
       false},
      {"bad chunk among good",
       {R"(data: {"model":"a"})", "", "data: {oops", "", "data: [DONE]"},
       "a",
       std::nullopt,
       std::nullopt,
       true},
      {"array chunk", {"data: [1]"}, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observed o;
    feed(o, c.lines);
    EXPECT_EQ(o.observer.returned_model(), c.model);
    EXPECT_EQ(o.observer.usage().input_tokens, c.input);
    EXPECT_EQ(o.observer.usage().output_tokens, c.output);
    EXPECT_EQ(o.observer.usage().complete, c.input && c.output);
    EXPECT_EQ(o.observer.malformed(), c.malformed);
  }
}

TEST(DetectionStreamObserver, EventSizeAndChunkLimits) {
  // 256,000 characters pass, counted as code points across data lines.
  Observed at_limit;
  // The first line holds a quote and 127,999 letters, 128,000 in all; the second holds 63,999 + 1
  // + 63,999 and a quote, again 128,000. The sum is exactly 256,000 because the two-byte letter
  // counts once.
  std::string half(127'999, 'x');
  feed(at_limit, {"data: \"" + half, "data: " + std::string(63'999, 'y') + "\xc3\xa9" +
                                         std::string(63'999, 'z') + "\""});
  EXPECT_FALSE(at_limit.stopped);
  EXPECT_TRUE(at_limit.observer.malformed());  // a JSON string, not an object
  EXPECT_EQ(at_limit.observer.stream().chunk_count, 0);

  Observed over;
  feed(over, {"data: " + std::string(256'001, 'x')});
  EXPECT_TRUE(over.stopped);
  EXPECT_TRUE(over.observer.malformed());

  std::vector<std::string> flood;
  // Exactly 10,000 chunks, the most that are accepted. The closing [DONE] does not count towards
  // the limit.
  for (int i = 0; i < 10'000; ++i) {
    flood.push_back(R"(data: {"choices":[{"delta":{}}]})");
    flood.push_back("");
  }
  Observed exact;
  auto with_done = flood;
  with_done.push_back("data: [DONE]");
  feed(exact, with_done);
  EXPECT_FALSE(exact.stopped);
  EXPECT_FALSE(exact.observer.malformed());
  EXPECT_EQ(exact.observer.stream().chunk_count, 10'000);
  EXPECT_TRUE(exact.observer.stream().done_received);

  Observed one_more;
  // Chunk 10,001 is refused even with empty choices. It is not added to the count, and feeding
  // stops there, so the [DONE] after it is never seen.
  flood.push_back(R"(data: {"choices":[]})");
  flood.push_back("");
  flood.push_back("data: [DONE]");
  feed(one_more, flood);
  EXPECT_TRUE(one_more.stopped);
  EXPECT_TRUE(one_more.observer.malformed());
  EXPECT_EQ(one_more.observer.stream().chunk_count, 10'000);
  EXPECT_FALSE(one_more.observer.stream().done_received);
}

}  // namespace
}  // namespace tessaron::relay::services
