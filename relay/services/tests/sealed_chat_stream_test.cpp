/*
 * Checks that a sealed chat stream leaves exactly one audit record however it ends, and that the
 * caller gets the error that really stopped it. Each test queues an upstream reply, opens a stream
 * for a sealed call and, when the open succeeds, runs it against a wire made of callbacks that can
 * throw on cue. The stored event is then compared with what the stream returned or reported. The
 * reply has to be queued first, because opening the stream already contacts the upstream.
 */
#include "relay/services/chat/sealed_chat_stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/chat_fixture.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::json;
using testing::FakeUpstream;

// The two formats differ so that the stored event shows which path wrote it.
constexpr std::string_view kAnswerFormat = "secure-ndjson-chunk-v1";
constexpr std::string_view kFailureFormat = "failure-format";

// Each text becomes one event block. Without the closing marker the reply has no proper end, which
// the case that breaks off needs.
FakeUpstream::Reply pieces(std::vector<std::string> texts, bool done = true) {
  std::vector<std::string> blocks;
  for (const auto& text : texts) blocks.push_back(FakeUpstream::sse_delta(text));
  if (done) blocks.emplace_back(FakeUpstream::kSseDone);
  return {.content_type = "text/event-stream", .blocks = std::move(blocks)};
}

class SealedChatStreamTest : public ::testing::Test, public ChatFixture {
 protected:
  SealedChatStreamTest() { settings().fake_upstream = false; }

  // The nonce is derived from the id, so calls with different ids do not share one. Just the
  // public half of the fresh key is kept, so the tests cannot decrypt the chunks and check their
  // sequence and count instead.
  ChatCall sealed_call(const std::string& id) {
    auto c = call(id, "nonce-" + id);
    c.request.envelope_alg = std::string(protocol::kX25519EnvelopeAlg);
    c.request.response_public_key = protocol::x25519_public_key_b64url(
        protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url()));
    return c;
  }

  SealedChatStream open(ChatCall c, SealedChatStream::UnrecordedFailure unrecorded = {}) {
    auto prepared = service().prepare_chat_request(c);
    // The sealer reads the request, so it must be built before the call is moved into open below;
    // the same holds for preparing the request.
    protocol::AnswerSealer sealer(c.request);
    return SealedChatStream::open(
        service(), upstream(), std::move(c), std::move(prepared), std::move(sealer),
        {.answer = std::string(kAnswerFormat), .failure = std::string(kFailureFormat)},
        std::move(unrecorded));
  }
};

// However the stream ends, it leaves one record: finalized when the
// upstream ends, failed (with the chunks the wire took and the failure's
// own format) when the upstream, the wire or the reader breaks it off; the
// error that broke it off is the one raised.
TEST_F(SealedChatStreamTest, EveryEndLeavesOneRecordOfWhatTheStreamReached) {
  struct Case {
    const char* name;
    FakeUpstream::Reply reply;
    int wire_fails_at = 0;     // the chunk whose send fails, from 1
    int reader_leaves_at = 0;  // the reader check that finds it gone, from 1
    bool raises;               // and the record is a failed one
    std::int64_t chunks;
  };
  // Zero turns a fault off, because both counters are compared from 1 upward. A wire that fails on
  // chunk 2 has taken 1, so 1 is recorded. The second reader check comes before the first send, so
  // leaving there records 0.
  const std::vector<Case> cases{
      {"the upstream ends", pieces({"one ", "two"}), 0, 0, false, 2},
      {"the wire fails", pieces({"one ", "two ", "three"}), 2, 0, true, 1},
      {"the reader left before a piece was sealed", pieces({"one ", "two"}), 0, 2, true, 0},
      {"the upstream breaks off",
       [] {
         auto r = pieces({"one ", "two ", "three"}, false);
         r.cut_after = 1;
         return r;
       }(),
       0, 0, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().push(c.reply);
    // A separate id for each case, since the records are looked up by id and counted together at
    // the end.
    const std::string id = "req-end-" + std::to_string(++n);
    auto stream = open(sealed_call(id));
    int sent = 0;
    int checks = 0;
    std::string hash;
    bool raised = false;
    try {
      hash = stream.run(SealedChatStream::Wire{.begin = [] {},
                                               .check_reader =
                                                   [&] {
                                                     if (++checks == c.reader_leaves_at)
                                                       throw std::runtime_error("reader left");
                                                   },
                                               .send =
                                                   [&](const protocol::EncryptedChunk& chunk) {
                                                     // Sequence numbers start at 1 and have no gaps.
                                                     EXPECT_EQ(chunk.seq, sent + 1);
                                                     // Throws before the count goes up, so a chunk that
                                                     // failed to send is not counted as taken.
                                                     if (sent + 1 == c.wire_fails_at)
                                                       throw std::runtime_error("wire broke");
                                                     ++sent;
                                                   }});
    } catch (const std::runtime_error&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.raises);
    const auto stored = store().get_audit_event(id);
    ASSERT_TRUE(stored.has_value());
    const auto event = stored_event(id);
    EXPECT_EQ(event.at("response_chunk_count"), c.chunks);
    EXPECT_EQ(event.at("streaming_requested"), true);
    if (c.raises) {
      ASSERT_TRUE(stream.failure().has_value());
      // The hash ties the failure reported by the stream to the event in the store.
      EXPECT_EQ(stream.failure()->event_hash, stored->event_hash);
      EXPECT_EQ(event.at("audit_outcome"), "failed");
      EXPECT_EQ(event.at("failure_stage"), "upstream_stream");
      EXPECT_EQ(event.at("response_format"), kFailureFormat);
    } else {
      EXPECT_FALSE(stream.failure().has_value());
      // A finalized record has no outcome field at all, so readers must not expect a success value
      // there. Here run returns the hash of the stored event.
      EXPECT_FALSE(event.contains("audit_outcome"));
      EXPECT_EQ(hash, stored->event_hash);
      EXPECT_EQ(event.at("response_format"), kAnswerFormat);
    }
  }
  // One row for each case; a stream that wrote both a failed and a finalized record would raise
  // the total.
  EXPECT_EQ(audit_rows(), static_cast<std::int64_t>(cases.size()));
}

// A failed record that cannot be stored is reported, not raised: the
// caller still sees the error that broke the stream off.
TEST_F(SealedChatStreamTest, AFailedRecordThatCannotBeStoredIsReportedNotRaised) {
  fake().push(pieces({"one ", "two"}));
  std::vector<std::string> reported;
  auto stream = open(sealed_call("req-unrecorded"),
                     [&](std::string_view request_id, std::exception_ptr error) {
                       EXPECT_TRUE(error);
                       reported.emplace_back(request_id);
                     });
  // The call's record is taken before the stream's own can be written.
  const auto& taken = stream.call();
  // The stream has taken over its own prepared request, so another call is prepared to supply the
  // argument.
  auto prepared = service().prepare_chat_request(sealed_call("req-other"));
  try {
    stream.run(SealedChatStream::Wire{.begin = [] {},
                                      .check_reader = [] {},
                                      .send =
                                          [&](const protocol::EncryptedChunk&) {
                                            // Writes a failed record for this call from inside the
                                            // send, then breaks the wire. When the stream tries to
                                            // write its own, the call already has one.
                                            service().record_failure_audit(
                                                taken, prepared, std::runtime_error("first"),
                                                FailureContext{});
                                            throw std::runtime_error("wire broke");
                                          }});
    FAIL() << "the stream did not raise";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "wire broke");
  }
  // Nothing was stored by the stream, so it has no failure to show; the callback has been told
  // once, with the request id.
  EXPECT_FALSE(stream.failure().has_value());
  EXPECT_EQ(reported, std::vector<std::string>{"req-unrecorded"});
}

// An open that fails leaves the failed call before anything is streamed,
// and hands the caller the open's own error with the record.
TEST_F(SealedChatStreamTest, AnOpenThatFailsLeavesItsRecordAndKeepsItsError) {
  FakeUpstream::Reply refused;
  refused.status = 500;
  refused.body = R"({"error":{"message":"provider detail"}})";
  fake().push(refused);
  try {
    open(sealed_call("req-open"));
    FAIL() << "the open did not fail";
  } catch (const StreamOpenFailed& failed) {
    // The upstream's error is carried inside StreamOpenFailed, so it has to be rethrown to check
    // its type.
    EXPECT_THROW(std::rethrow_exception(failed.cause()), UpstreamErrorAnswer);
    const auto stored = store().get_audit_event("req-open");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(failed.record().event_hash, stored->event_hash);
    const auto event = stored_event("req-open");
    EXPECT_EQ(event.at("failure_stage"), failed.record().failure.stage);
    // The upstream's own status reaches the record, and the chunk count is 0 because nothing had
    // been streamed yet.
    EXPECT_EQ(event.at("failure_status_code"), 500);
    EXPECT_EQ(event.at("response_chunk_count"), 0);
  }
}

}  // namespace
}  // namespace tessaron::relay::services
