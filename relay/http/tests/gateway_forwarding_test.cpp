/*
 * Runs a relay with a test route that hands its body to relay_distribution_payload, and checks
 * what the gateway receives and what the caller gets back. The fixture maps gateway.test to a
 * local fake server, so a test queues a reply with push, sends a request through the relay, then
 * compares the answer with the requests and calls recorded on the way. Streams are read block by
 * block with a real client, because their timing and their breaks matter as much as their text.
 * The address policy test works without the map and expects refusal before any connection.
 */
#include "relay/http/gateway_forwarding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "protocol/json_text.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http::gateway_forwarding_test {
namespace {

using nlohmann::ordered_json;
using tessaron::testing::FakeUpstream;
using testing::detail_of;
using testing::RelayTestApp;

constexpr std::string_view kModel = "secure-deepseek-v4-flash";
// Just the start of the guidance, since the error cases compare it as a prefix; the text after it
// is left open.
constexpr std::string_view kGuidance404Head = "分发渠道返回 404：secure-deepseek-v4-flash 还没有";
// The leading space belongs to the marker: it separates the guidance from the summary appended to
// it.
constexpr std::string_view kSummary = " 上游摘要：";
constexpr std::string_view kAuthGuidance =
    "分发渠道鉴权失败：请检查 NewAPI 或兼容渠道的分发 API Key，注意不要填写 DeepSeek Key。";

// A relay whose test route forwards its body to the fake gateway, as the
// forwarding routes do, with a two second limit.
class Forwarding : public ::testing::Test {
 protected:
  Forwarding() : Forwarding(platform::ServerOptions{}) {}
  // The transport is created before the app because the app's options copy the shared pointer;
  // both then hold the same object.
  explicit Forwarding(platform::ServerOptions server)
      : transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(testing::RelayTestAppOptions{
            .transport = transport_,
            .routes =
                [](platform::Router& router, RuntimeSlot& slot) {
                  // The slot is captured by reference and its runtime is fetched inside the
                  // handler, so each request uses whatever runtime the slot holds at that moment.
                  router.post(
                      "/test-forward",
                      [&slot](platform::Request& request) {
                        return relay_distribution_payload(
                            *slot.runtime(), "https://gateway.test/v1/chat/completions",
                            "gk-secret", protocol::parse_ordered_json_text(request.body()),
                            std::chrono::milliseconds(2000), kModel);
                      },
                      platform::RouteOptions{.long_running = true});
                },
            .server = server}) {
    // Mapping after the app is built still takes effect, as the app shares this transport, and no
    // request has been sent yet.
    transport_->map("gateway.test", gateway_.port());
  }

  platform::HttpAnswer forward(const std::string& body) {
    return app_.call("POST", "/test-forward", {testing::json_header()}, body);
  }

  platform::HttpCall streamed_call() const {
    platform::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(app_.port()) + "/test-forward";
    // Here stream is the number 1 rather than true, and the streaming tests still expect blocks to
    // be passed on as a stream.
    call.body = R"({"model":"secure-deepseek-v4-flash","stream":1})";
    // The test client talks plain HTTP to the relay's local port, so it must allow HTTP; the
    // relay's own call to the gateway is held to HTTPS only.
    call.protocols = platform::AllowedProtocols::kHttpAndHttps;
    return call;
  }

  // Members are destroyed in reverse order: the app goes first, while the transport it uses and
  // the gateway behind it still exist.
  FakeUpstream gateway_;
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
};

TEST_F(Forwarding, SendsThePayloadCompactInItsOwnOrderWithOnlyThreeHeaders) {
  // A status other than 200, an unusual content type and uneven spaces in the body show that a
  // successful answer is passed through as it came and not parsed and written again.
  gateway_.push(FakeUpstream::Reply{
      .status = 201, .content_type = "application/x-custom", .body = "{ \"kept\" :  1 }"});
  const std::string payload =
      R"({"model": "secure-deepseek-v4-flash", "z": 1, "a": [true, null], "stream": false})";
  const auto answer = forward(payload);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "{ \"kept\" :  1 }");
  EXPECT_EQ(answer.headers.get("content-type"), "application/x-custom");

  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 1u);
  // The spaces between tokens are gone but z still stands before a. A JSON type that sorts its
  // keys would put a first and fail here, which is why the route parses into ordered JSON.
  EXPECT_EQ(received[0].body,
            R"({"model":"secure-deepseek-v4-flash","z":1,"a":[true,null],"stream":false})");
  EXPECT_EQ(received[0].headers.get("authorization"), "Bearer gk-secret");
  EXPECT_EQ(received[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(received[0].headers.get("accept"), "application/json, text/event-stream");
  const auto calls = transport_->calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> names;
  for (const auto& header : calls[0].headers) names.push_back(header.name);
  // The names are read from the transport's record of the call, before an HTTP client could add
  // headers of its own such as Host.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "Accept"}));
  // The fake gateway is on loopback only through the host map; the call itself must still carry
  // the policy that refuses such addresses.
  EXPECT_TRUE(calls[0].policy_refuses_loopback);
  EXPECT_EQ(calls[0].protocols, platform::AllowedProtocols::kHttpsOnly);
}

TEST_F(Forwarding, GatewayErrorsBecomeGuidanceAndFailuresTheirStatus) {
  struct Case {
    const char* name;
    FakeUpstream::Reply reply;
    int status;
    std::string detail_prefix;
    bool suffix;
  };
  // Gateway errors keep their status and get guidance text, while an answer that can't be
  // delivered whole becomes 502 even though the gateway said 200. For example, 17 MiB passes the
  // 16 MiB cap, and cut_after = 1 ends the body after the first block, leaving half a JSON object.
  const std::vector<Case> cases{
      {"a route refusal keeps its summary",
       {.status = 404, .body = R"({"detail":"secure model route is not configured"})"},
       404,
       std::string(kGuidance404Head),
       true},
      {"a detail holding a key is dropped",
       {.status = 401, .body = R"({"detail":"bad key sk-live-0123"})"},
       401,
       std::string(kAuthGuidance),
       false},
      {"an error body over its cap is unreadable",
       {.status = 503, .huge_body_bytes = 1024 * 1024},
       503,
       "分发渠道服务异常",
       false},
      {"a whole answer over 16 MiB",
       {.status = 200, .huge_body_bytes = 17 * 1024 * 1024},
       502,
       "distribution request failed",
       false},
      {"a gateway cut before its end",
       {.status = 200, .blocks = std::vector<std::string>{"{\"a\":", "1}"}, .cut_after = 1},
       502,
       "distribution request failed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.push(c.reply);
    const auto answer = forward(R"({"model":"secure-deepseek-v4-flash"})");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto detail = detail_of(answer);
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
    // The summary marker must be present exactly when the case expects it, so a dropped or
    // unreadable detail leaves the guidance alone with no empty summary behind it.
    EXPECT_EQ(detail.find(kSummary) != std::string::npos, c.suffix) << detail;
    // Checked for each case, though just the 401 reply contains such a key: its text must not
    // reach the caller in any form.
    EXPECT_EQ(detail.find("sk-live"), std::string::npos);
  }
}

TEST_F(Forwarding, AHangingGatewayTimesOut) {
  gateway_.push(FakeUpstream::Reply{.hang = true});
  const auto answer = forward(R"({"model":"secure-deepseek-v4-flash"})");
  // Released after the answer is in, so the gateway is still hanging when the two second limit
  // runs out; the release then lets the fake server's waiting handler finish.
  gateway_.release();
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(detail_of(answer), "distribution request timeout");
}

TEST_F(Forwarding, StreamPassesBlocksAsTheyArriveAndACutStaysACut) {
  // The empty block in the middle must neither end the stream nor reach the reader as data. The
  // 300 ms delay keeps the blocks apart, so the first can be read before the second is sent.
  gateway_.push(
      FakeUpstream::Reply{.content_type = "text/event-stream",
                          .blocks = std::vector<std::string>{"data: one\n\n", "", "data: two\n\n"},
                          .block_delay = std::chrono::milliseconds(300)});
  platform::CurlTransport client;
  const auto call = streamed_call();
  auto stream = client.open(call);
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
  EXPECT_EQ(stream->headers().get("x-accel-buffering"), "no");
  // The first block arrives while the gateway still holds the second.
  const auto first = stream->next_block();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "data: one\n\n");
  // Having passed on one block, the relay must still be reading from the gateway and not have
  // closed that connection early.
  EXPECT_EQ(gateway_.streams_closed_by_reader(), 0);
  std::string rest;
  while (auto block = stream->next_block()) rest += *block;
  EXPECT_EQ(rest, "data: two\n\n");

  // The 200 has already gone out when the gateway breaks off, so the status can no longer report
  // the failure. The relay has to break its own answer too; a normal end would make half a stream
  // look complete.
  gateway_.push(
      FakeUpstream::Reply{.content_type = "text/event-stream",
                          .blocks = std::vector<std::string>{"data: one\n\n", "data: two\n\n"},
                          .cut_after = 1});
  auto cut = client.open(call);
  EXPECT_EQ(cut->status(), 200);
  EXPECT_THROW(
      {
        while (cut->next_block()) {
        }
      },
      platform::HttpClientError);
}

// A relay whose long-running lane has two threads.
class NarrowForwarding : public Forwarding {
 protected:
  NarrowForwarding() : Forwarding(platform::ServerOptions{.long_running_threads = 2}) {}
};

// Forwarded streams waiting on their gateway hold no thread of the lane:
// many more than it has pass through at once, each whole once its gateway
// goes on.
TEST_F(NarrowForwarding, StreamsWaitingOnTheirGatewayHoldNoThread) {
  // Eight streams are four times the lane's two threads. If each open stream kept a thread, the
  // third round would already get no answer.
  constexpr int kStreams = 8;
  platform::CurlTransport client;
  std::vector<std::unique_ptr<platform::HttpStream>> open;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    // One reply is queued just before each open. With hold_after = 1 its first block goes out and
    // the second waits for release().
    gateway_.push(
        FakeUpstream::Reply{.content_type = "text/event-stream",
                            .blocks = std::vector<std::string>{"data: one\n\n", "data: two\n\n"},
                            .hold_after = 1});
    auto stream = client.open(streamed_call());
    ASSERT_EQ(stream->status(), 200);
    const auto first = stream->next_block();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "data: one\n\n");
    // Kept in the vector so that the streams stay open together; dropping one here would close it
    // and free whatever it held.
    open.push_back(std::move(stream));
  }
  gateway_.release();
  for (auto& stream : open) {
    std::string rest;
    while (auto block = stream->next_block()) rest += *block;
    EXPECT_EQ(rest, "data: two\n\n");
  }
}

// The body asks for a stream, but the gateway refuses with 429 before sending one. The caller must
// get an ordinary JSON error with that status, with the gateway's harmless detail added after the
// guidance as a summary.
TEST_F(Forwarding, StreamedGatewayErrorsAreAnsweredBeforeAnyStream) {
  gateway_.push(
      FakeUpstream::Reply{.status = 429, .body = R"({"detail":"secure envelope is required"})"});
  const auto answer = forward(R"({"model":"secure-deepseek-v4-flash","stream":true})");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(detail_of(answer),
            "分发渠道限流：NewAPI 或兼容渠道当前拒绝继续转发，请稍后重试或检查渠道额度。 "
            "上游摘要：secure envelope is required");
}

// Without the host map: the real transport and a resolver that names
// loopback, private and metadata addresses. Nothing may reach the server.
TEST(ForwardingAddressPolicy, RefusesHostsThatResolveToBlockedAddresses) {
  // A real server on a real port: the URL below names this port, so a connection to loopback would
  // be recorded here.
  FakeUpstream listener;
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  // The last entry mixes a public address with loopback: one blocked address among several is
  // enough to refuse the host.
  const std::vector<Case> cases{
      {"loopback", {"127.0.0.1"}},
      {"private", {"10.0.0.5"}},
      {"metadata", {"169.254.169.254"}},
      {"IPv6 loopback", {"::1"}},
      {"one public address beside loopback", {"93.184.216.34", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolver is fixed when the app is built, so each case needs an app of its own.
    RelayTestApp app(testing::RelayTestAppOptions{
        .transport = std::make_shared<platform::CurlTransport>(),
        .routes =
            [port = listener.port()](platform::Router& router, RuntimeSlot& slot) {
              router.post("/test-forward", [&slot, port](platform::Request& request) {
                return relay_distribution_payload(
                    *slot.runtime(),
                    "https://gateway.test:" + std::to_string(port) + "/v1/chat/completions", "gk",
                    protocol::parse_ordered_json_text(request.body()),
                    std::chrono::milliseconds(2000), kModel);
              });
            },
        .resolve = [addresses = c.addresses](const std::string&) { return addresses; }});
    const auto answer = app.call("POST", "/test-forward", {testing::json_header()},
                                 R"({"model":"secure-deepseek-v4-flash"})");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(detail_of(answer),
              "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。");
  }
  // Checked once after the loop, since the listener is shared by the cases and would hold a
  // request from any of them.
  EXPECT_TRUE(listener.received().empty());
}

}  // namespace
}  // namespace tessaron::relay::http::gateway_forwarding_test
