#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/chat_wire.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/audit.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using testing::detail_of;

constexpr std::string_view kStreamPath = "/v1/secure/chat/completions/stream";

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find(separator);
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + separator.size());
  }
  return out;
}

// Holds the upstream before the relay starts, so the relay can be pointed
// at it.
struct WithFakeUpstream {
  explicit WithFakeUpstream(std::chrono::milliseconds write_timeout) : fake_(write_timeout) {}
  FakeUpstream fake_;
};

class SealedStream : protected WithFakeUpstream, public testing::SealedChatTest {
 protected:
  SealedStream() : SealedStream(std::chrono::seconds(60), {}) {}
  // A fake that gives up on a relay that stops reading after
  // `fake_write_timeout`, and a relay built on `relay`.
  SealedStream(std::chrono::milliseconds fake_write_timeout, testing::RelayTestAppOptions relay)
      : WithFakeUpstream(fake_write_timeout),
        SealedChatTest(testing::through_fake_upstream(fake_, std::move(relay))) {
    testing::price_model(app_, "deepseek-v4-flash");
    testing::grant_test_credit(app_, tenant());
    channel_ = make_channel();
    app_.store().bind_channel_account(channel_.id, tenant());
  }

  std::vector<platform::Header> channel_key_headers() const {
    return {{"Content-Type", "application/json"},
            {"X-Relay-Channel-Id", channel_.id},
            {"X-Relay-Channel-Key", channel_.key}};
  }
  std::string json_lines_request(const protocol::SecureChatRequest& request) const {
    return "POST " + std::string(kStreamPath) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "X-Relay-Channel-Id: " +
           channel_.id + "\r\nX-Relay-Channel-Key: " + channel_.key +
           "\r\nContent-Length: " + std::to_string(protocol::record_json_text(request).size()) +
           "\r\nConnection: close\r\n\r\n" + protocol::record_json_text(request);
  }
  platform::HttpAnswer send_json_lines(const protocol::SecureChatRequest& request) {
    return app_.call("POST", std::string(kStreamPath), channel_key_headers(),
                     protocol::record_json_text(request));
  }
  platform::HttpAnswer send_event_stream(const protocol::SecureChatRequest& request) {
    return app_.call(
        "POST", "/v1/chat/completions",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + channel_.key}},
        testing::openai_chat_body(request, testing::kSecureModel));
  }

  platform::HttpAnswer send_in_form(bool event_stream, const protocol::SecureChatRequest& request) {
    return event_stream ? send_event_stream(request) : send_json_lines(request);
  }

  testing::TestChannel channel_;
};

// A relay of the narrowest sizes: a long-running lane of two threads and
// an admission bound of two calls. Its provider gives up on it after half a
// second of not reading, long before the relay would give up on a client
// that does not read.
class NarrowRelayStream : public SealedStream {
 protected:
  NarrowRelayStream() : SealedStream(std::chrono::milliseconds(500), narrow()) {}

  static testing::RelayTestAppOptions narrow() {
    testing::RelayTestAppOptions options;
    options.env["RELAY_MAX_CHAT_CALLS_IN_FLIGHT"] = "2";
    options.server.long_running_threads = 2;
    options.server.write_timeout = std::chrono::seconds(60);
    return options;
  }

  // Pieces whose provider holds after the first until released.
  static FakeUpstream::Reply held_after_first(const std::vector<std::string>& pieces) {
    auto reply = testing::upstream_pieces(pieces);
    reply.hold_after = 1;
    return reply;
  }

  // A JSON-lines call on its own connection, read up to its first line.
  std::unique_ptr<tessaron::testing::RawSocket> open_to_first_line(
      const protocol::SecureChatRequest& request, std::string& have) {
    auto socket = std::make_unique<tessaron::testing::RawSocket>(app_.port());
    socket->send_all(json_lines_request(request));
    socket->recv_until("\r\n\r\n", have);
    while (have.find("}\n", have.find("\r\n\r\n")) == std::string::npos) {
      const auto more = socket->recv_once();
      if (more.empty()) break;
      have += more;
    }
    return socket;
  }
};

TEST_F(SealedStream, AnswersOneSealedJsonLinePerUpstreamPiece) {
  fake_.push(testing::upstream_pieces({"第一段", "second ", "third"}));
  const auto bundle = build();
  const auto answer = send_json_lines(bundle.request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/x-ndjson");
  ASSERT_TRUE(answer.body.ends_with("\n"));
  EXPECT_EQ(split(answer.body.substr(0, answer.body.size() - 1), "\n").size(), 3u);

  const auto opened = protocol::decrypt_secure_chat_ndjson(
      bundle.request, bundle.response_private_key, answer.body);
  EXPECT_EQ(opened.text, "第一段second third");
  ASSERT_EQ(opened.chunks.size(), 3u);
  for (std::size_t i = 0; i < opened.chunks.size(); ++i) EXPECT_EQ(opened.chunks[i].seq, i + 1);

  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  const auto& event = stored->event.get();
  EXPECT_EQ(event.at("response_format"), "secure-ndjson-chunk-v1");
  EXPECT_EQ(event.at("response_chunk_count"), 3);
  EXPECT_EQ(event.at("streaming_requested"), true);
  EXPECT_EQ(event.at("encrypted_response_hash"),
            protocol::encrypted_response_hash(opened.chunks).encrypted_response_hash);
  // The streamed routes keep the alias as the caller sent it.
  EXPECT_EQ(stored->model_alias, "deepseek-v4-flash");
}

TEST_F(SealedStream, AnswersEventsThenTheStopEventWithTheAuditDigestThenDone) {
  fake_.push(testing::upstream_pieces({"alpha ", "beta ", "gamma"}));
  const auto bundle = build();
  const auto answer = send_event_stream(bundle.request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(answer.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.headers.get("X-Accel-Buffering"), "no");

  ASSERT_TRUE(answer.body.ends_with("\n\n"));
  const auto events = split(answer.body.substr(0, answer.body.size() - 2), "\n\n");
  ASSERT_EQ(events.size(), 5u) << answer.body;
  EXPECT_EQ(events.back(), "data: [DONE]");

  std::vector<protocol::EncryptedChunk> chunks;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(events[i].starts_with("data: ")) << events[i];
    const auto event = json::parse(events[i].substr(6));
    EXPECT_EQ(event.at("object"), "chat.completion.chunk");
    EXPECT_EQ(event.at("model"), testing::kSecureModel);
    EXPECT_TRUE(event.at("choices").at(0).at("finish_reason").is_null());
    const std::string text = event.at("choices").at(0).at("delta").at("content");
    const auto content = protocol::decode_secure_chunk_content(text);
    EXPECT_EQ(content.request_id, bundle.request.request_id);
    chunks.push_back(content.chunk);
  }
  EXPECT_EQ(protocol::open_answer_chunks(bundle.request, bundle.response_private_key, chunks),
            "alpha beta gamma");

  const auto stop = json::parse(events[3].substr(6));
  EXPECT_EQ(stop.at("choices").at(0).at("finish_reason"), "stop");
  EXPECT_TRUE(stop.at("choices").at(0).at("delta").empty());
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stop.at("secure_relay").at("request_id"), bundle.request.request_id);
  EXPECT_EQ(stop.at("secure_relay").at("audit_event_hash"), stored->event_hash);
  EXPECT_EQ(stored->event.get().at("response_format"), "secure-chunk-v1");
  EXPECT_EQ(stored->event.get().at("response_chunk_count"), 3);
}

// Once the head is out a failure cannot change the status: the call is
// stored as failed with the chunks that did go out. JSON lines are cut (no
// terminating chunk); events end on one error event naming the failed
// record, never on a stop event or "[DONE]", so an OpenAI client raises.
// A stream its provider never ended ("[DONE]" or a finish reason) failed,
// however cleanly its connection closed; so did one that sent an error
// event.
TEST_F(SealedStream, CutsTheAnswerAndRecordsAFailedCallWhenTheUpstreamFailsMidStream) {
  struct Row {
    std::string name;
    FakeUpstream::Reply reply;
    std::int64_t chunks;
    std::optional<std::string> failure_code;
    std::optional<int> failure_status;
  };
  auto cut = testing::upstream_pieces({"one ", "two ", "three ", "four ", "five"});
  cut.cut_after = 3;
  auto unended = testing::upstream_pieces({"one ", "two "});
  unended.blocks->pop_back();
  auto error_event = testing::upstream_pieces({"one ", "two "});
  error_event.blocks->insert(error_event.blocks->begin() + 1,
                             FakeUpstream::sse_error("server_error"));
  const std::vector<Row> rows{
      {"cut after three pieces", cut, 3, std::nullopt, std::nullopt},
      {"a body that ends without its end", unended, 2, "upstream_stream_network_error", 502},
      {"an error event after the first piece", error_event, 1, "upstream_stream_processing_failed",
       502},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool event_stream : {false, true}) {
      SCOPED_TRACE(event_stream ? "event stream" : "JSON lines");
      fake_.push(row.reply);
      const auto bundle = build();
      std::optional<json> error_event;
      try {
        const auto answer = send_in_form(event_stream, bundle.request);
        ASSERT_TRUE(event_stream) << "a clean answer " << answer.status << ": " << answer.body;
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(R"("finish_reason":"stop")"), std::string::npos) << answer.body;
        ASSERT_TRUE(answer.body.ends_with("\n\n")) << answer.body;
        const auto events = split(answer.body.substr(0, answer.body.size() - 2), "\n\n");
        EXPECT_EQ(events.size(), static_cast<std::size_t>(row.chunks) + 1) << answer.body;
        ASSERT_TRUE(events.back().starts_with("data: ")) << answer.body;
        error_event = json::parse(events.back().substr(6));
      } catch (const platform::HttpClientError& error) {
        EXPECT_FALSE(event_stream) << "the event stream was cut";
        EXPECT_EQ(error.kind(), platform::HttpClientError::Kind::kIncomplete);
      }
      const auto stored = stored_event(bundle.request.request_id);
      ASSERT_TRUE(stored.has_value());
      const auto& event = stored->event.get();
      if (error_event) {
        EXPECT_EQ(error_event->at("error").at("code"), event.at("failure_code"));
        EXPECT_EQ(error_event->at("error").at("message"), event.at("failure_message"));
        EXPECT_EQ(error_event->at("error").at("type"), "upstream_stream_error");
        EXPECT_EQ(error_event->at("secure_relay").at("audit_event_hash"), stored->event_hash);
        EXPECT_EQ(error_event->at("secure_relay").at("request_id"), bundle.request.request_id);
      }
      EXPECT_EQ(event.at("audit_outcome"), "failed");
      EXPECT_EQ(event.at("failure_stage"), "upstream_stream");
      EXPECT_EQ(event.at("response_stage"), "failed_during_encrypted_stream");
      EXPECT_EQ(event.at("response_chunk_count"), row.chunks);
      EXPECT_EQ(event.at("response_format"),
                event_stream ? "secure-chunk-v1" : "secure-ndjson-chunk-v1");
      if (row.failure_code) {
        EXPECT_EQ(event.at("failure_code"), *row.failure_code);
      }
      if (row.failure_status) {
        EXPECT_EQ(event.at("failure_status_code"), *row.failure_status);
      }
    }
  }
}

// A provider that ended its answer with a finish reason gave it whole, even
// when its connection then breaks off before "[DONE]".
TEST_F(SealedStream, AnAnswerItsProviderEndedIsWholeThoughItsConnectionThenBreaksOff) {
  for (const bool event_stream : {false, true}) {
    SCOPED_TRACE(event_stream ? "event stream" : "JSON lines");
    auto reply = testing::upstream_pieces({"one ", "two"});
    reply.blocks->insert(reply.blocks->end() - 1, FakeUpstream::sse_finish());
    reply.cut_after = 3;
    fake_.push(reply);
    const auto bundle = build();
    const auto answer = send_in_form(event_stream, bundle.request);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (event_stream) {
      EXPECT_TRUE(answer.body.ends_with(protocol::kSseDone)) << answer.body;
    }
    const auto stored = stored_event(bundle.request.request_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->event.get().at("response_stage"), "completed_encrypted_response");
    EXPECT_EQ(stored->event.get().at("response_chunk_count"), 2);
  }
}

// On the wire: the chunked answer never gets its terminating chunk.
TEST_F(SealedStream, ACutAnswerNeverSendsTheTerminatingChunk) {
  auto cut = testing::upstream_pieces({"one ", "two ", "three ", "four"});
  cut.cut_after = 2;
  fake_.push(cut);
  const auto bundle = build();
  tessaron::testing::RawSocket socket(app_.port());
  socket.send_all(json_lines_request(bundle.request));
  const auto raw = socket.recv_until_close();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_NE(raw.find("\r\n\r\n"), std::string::npos);
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw;
  EXPECT_FALSE(tessaron::testing::dechunk(raw.substr(raw.find("\r\n\r\n") + 4)).has_value());
}

// A client that leaves early is a failed call, recorded with what it got;
// the upstream is let go instead of streaming to nobody.
TEST_F(SealedStream, RecordsAClientThatLeavesMidStreamAsAFailedCall) {
  auto slow = testing::upstream_pieces({"one ", "two ", "three ", "four ", "five ", "six"});
  slow.block_delay = std::chrono::milliseconds(100);
  fake_.push(slow);
  const auto bundle = build();
  {
    tessaron::testing::RawSocket socket(app_.port());
    socket.send_all(json_lines_request(bundle.request));
    std::string have;
    socket.recv_until("\r\n\r\n", have);
    // Two chunk lines, each ending in "}\n" inside the chunked body.
    while (split(have.substr(have.find("\r\n\r\n")), "}\n").size() < 3) {
      const auto more = socket.recv_once();
      ASSERT_FALSE(more.empty()) << have;
      have += more;
    }
    // Gone for good (a reset), not a half-close: a client that only stops
    // sending may still be reading the answer.
    const linger reset{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket.close();
  }
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  const auto& event = stored->event.get();
  EXPECT_EQ(event.at("audit_outcome"), "failed");
  EXPECT_EQ(event.at("failure_code"), "client_disconnected");
  EXPECT_EQ(event.at("response_chunk_count"), 2);
  EXPECT_EQ(event.at("response_stage"), "failed_during_encrypted_stream");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fake_.streams_closed_by_reader() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fake_.streams_closed_by_reader(), 1);
}

// Before the head, an upstream that refuses the call is an ordinary error
// answer, and the call is recorded as failed before any answer began.
// An upstream that answers without an event stream has not answered the
// call: the streamed road refuses it before its head, as the whole road
// does, instead of a 200 with nothing in it.
TEST_F(SealedStream, AnswersAnUpstreamWithoutAnEventStreamAs502) {
  const auto reply = [](int status, std::string type, std::string body) {
    FakeUpstream::Reply r;
    r.status = status;
    r.content_type = std::move(type);
    r.body = std::move(body);
    return r;
  };
  auto moved = reply(302, "text/html", "");
  moved.headers = {{"Location", "https://elsewhere.test/v1/chat/completions"}};
  const struct {
    const char* name;
    FakeUpstream::Reply reply;
  } rows[] = {
      {"an empty event stream", reply(200, "text/event-stream", "")},
      {"garbage in an event stream", reply(200, "text/event-stream", "not an event\n\n")},
      {"only comments and [DONE]", reply(200, "text/event-stream", ": ping\n\ndata: [DONE]\n\n")},
      {"garbage as JSON", reply(200, "application/json", "{not json")},
      {"an HTML page", reply(200, "text/html", "<html>gateway</html>")},
      {"a redirect", moved},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool event_stream : {false, true}) {
      SCOPED_TRACE(event_stream ? "event stream" : "JSON lines");
      fake_.push(row.reply);
      const auto bundle = build();
      const auto answer = send_in_form(event_stream, bundle.request);
      EXPECT_EQ(answer.status, 502) << answer.body;
      EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
      const auto stored = stored_event(bundle.request.request_id);
      ASSERT_TRUE(stored.has_value());
      const auto& event = stored->event.get();
      EXPECT_EQ(event.at("audit_outcome"), "failed");
      EXPECT_EQ(event.at("response_stage"), "failed_before_encrypted_response");
      EXPECT_EQ(event.at("failure_status_code"), 502);
      EXPECT_EQ(event.at("response_chunk_count"), 0);
    }
  }
}

TEST_F(SealedStream, AnswersAnUpstreamRefusalBeforeTheHeadAsAnError) {
  FakeUpstream::Reply refused;
  refused.status = 500;
  refused.body = R"({"error":{"message":"provider detail","type":"server_error"}})";
  fake_.push(refused);
  const auto bundle = build();
  const auto answer = send_json_lines(bundle.request);
  EXPECT_GE(answer.status, 400);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(answer.body.find("provider detail"), std::string::npos);
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  const auto& event = stored->event.get();
  EXPECT_EQ(event.at("audit_outcome"), "failed");
  EXPECT_EQ(event.at("response_stage"), "failed_before_encrypted_response");
  EXPECT_EQ(event.at("response_chunk_count"), 0);
  EXPECT_EQ(event.at("streaming_requested"), true);
  EXPECT_EQ(event.at("failure_status_code"), answer.status);
}

// Streams that wait on their provider hold neither a thread of the lane nor
// a place of the admission bound: many more than either run at once, and
// each ends whole with its record once its provider goes on.
TEST_F(NarrowRelayStream, StreamsWaitingOnTheirProviderHoldNoThreadAndNoAdmissionPlace) {
  constexpr int kStreams = 8;
  struct Open {
    protocol::SecureRequestBundle bundle;
    std::string have;
    std::unique_ptr<tessaron::testing::RawSocket> socket;
  };
  std::vector<Open> open;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    fake_.push(held_after_first({"one ", "two"}));
    Open o{build(), {}, nullptr};
    o.socket = open_to_first_line(o.bundle.request, o.have);
    ASSERT_TRUE(o.have.starts_with("HTTP/1.1 200")) << o.have;
    ASSERT_NE(o.have.find("}\n"), std::string::npos) << "no first line: " << o.have;
    open.push_back(std::move(o));
  }
  EXPECT_EQ(fake_.received().size(), static_cast<std::size_t>(kStreams));
  fake_.release();
  for (auto& o : open) {
    const auto raw = o.have + o.socket->recv_until_close();
    const auto body = tessaron::testing::dechunk(raw.substr(raw.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body.has_value()) << raw;
    const auto opened = protocol::decrypt_secure_chat_ndjson(o.bundle.request,
                                                             o.bundle.response_private_key, *body);
    EXPECT_EQ(opened.text, "one two");
    const auto stored = stored_event(o.bundle.request.request_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->event.get().contains("audit_outcome"));
    EXPECT_EQ(stored->event.get().at("response_chunk_count"), 2);
  }
}

// A reader that leaves while its provider is silent is noticed then, not
// at the provider's next piece: the call is recorded as failed with what
// it got, and the provider is let go.
TEST_F(NarrowRelayStream, AReaderThatLeavesWhileItsProviderIsSilentIsRecordedAtOnce) {
  fake_.push(held_after_first({"one ", "two ", "three"}));
  const auto bundle = build();
  {
    std::string have;
    auto socket = open_to_first_line(bundle.request, have);
    ASSERT_NE(have.find("}\n"), std::string::npos) << have;
    const linger reset{1, 0};
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value()) << "not recorded while the provider was silent";
  EXPECT_EQ(fake_.blocks_written(), 1u) << "the provider went on before the record";
  const auto& event = stored->event.get();
  EXPECT_EQ(event.at("audit_outcome"), "failed");
  EXPECT_EQ(event.at("failure_code"), "client_disconnected");
  EXPECT_EQ(event.at("response_stage"), "failed_during_encrypted_stream");
  EXPECT_EQ(event.at("response_chunk_count"), 1);
  fake_.release();
  EXPECT_TRUE(tessaron::testing::eventually([&] { return fake_.streams_closed_by_reader() == 1; }));
}

// A reader that takes nothing holds the provider back instead of the
// relay reading the answer ahead for it: the provider stalls and gives up
// long before its end (a relay that read ahead would take it all; the
// socket buffers on the way hold a few MB). The reader leaving then ends
// the call, recorded as failed with the chunks that went out.
TEST_F(NarrowRelayStream, AReaderThatTakesNothingHoldsTheProviderBack) {
  constexpr std::size_t kPieces = 60'000;
  fake_.push(testing::upstream_pieces(std::vector<std::string>(kPieces, std::string(400, 'p'))));
  const auto bundle = build();
  {
    tessaron::testing::RawSocket socket(app_.port(), 4096);
    socket.send_all(json_lines_request(bundle.request));
    ASSERT_TRUE(tessaron::testing::eventually([&] {
      return fake_.streams_closed_by_reader() == 1;
    })) << "the provider wrote "
        << fake_.blocks_written() << " blocks without stalling";
    EXPECT_LT(fake_.blocks_written(), kPieces / 2);
    const linger reset{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event.get().at("audit_outcome"), "failed");
  EXPECT_LT(stored->event.get().at("response_chunk_count").get<std::int64_t>(),
            static_cast<std::int64_t>(kPieces / 2));
}

}  // namespace
}  // namespace tessaron::relay::http
