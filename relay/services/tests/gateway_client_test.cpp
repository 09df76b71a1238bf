/*
 * Exercises how the relay handles what a distribution gateway sends back: which upstream error
 * text may be shown, what guidance a status produces, and how sealed answers are opened. The first
 * three tests are input and output tables over free functions. The last two build a request with
 * SealedCall, seal text with an AnswerSealer made from that request, wrap the chunks in wire
 * format and pass them to the reader with the call's keys. Chunk order matters to the reader, so
 * the order of sealing calls is part of each setup.
 */
#include "relay/services/upstream/gateway_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::relay::services {
namespace {

// Shared by the 401 and 403 rows below; the 403 row appends its upstream suffix to this same text.
constexpr std::string_view kAuthGuidance =
    "分发渠道鉴权失败：请检查 NewAPI 或兼容渠道的分发 API Key，注意不要填写 DeepSeek Key。";

TEST(GatewayGuidance, UpstreamDetailIsShownOnlyWhenItIsAKnownRefusal) {
  struct Case {
    std::optional<std::string> detail;
    std::optional<std::string> shown;
  };
  // A detail passes whole or is dropped whole, never shortened or masked. Fixed phrases match
  // after surrounding whitespace is trimmed. After "upstream error: " comes a code that may hold
  // lower-case letters, digits and underscores but cannot start with a digit: 64 characters pass,
  // while 65 or just two give nothing.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  secure model route is not configured \n", "secure model route is not configured"},
      {"secure envelope is invalid", "secure envelope is invalid"},
      {"messages must contain secure envelope", "messages must contain secure envelope"},
      {"distribution request failed", std::nullopt},
      {"invalid channel credential sk-live-123", std::nullopt},
      {"upstream error: rate_limit_2", "upstream error: rate_limit_2"},
      {"upstream error: ab", std::nullopt},  // too short
      {"upstream error: Rate", std::nullopt},
      {"upstream error: 9lives", std::nullopt},
      {"upstream error: " + std::string(64, 'a'), "upstream error: " + std::string(64, 'a')},
      {"upstream error: " + std::string(65, 'a'), std::nullopt},
      {"upstream error: bad code", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail.value_or("<absent>"));
    const auto shown = safe_distribution_proxy_upstream_detail(
        c.detail ? std::optional<std::string_view>(*c.detail) : std::nullopt);
    // Comparing the optionals keeps "nothing to show" distinct from an empty string, so returning
    // "" for a refused detail would fail here.
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(GatewayGuidance, EachStatusHasItsTextAndTheFilteredSuffix) {
  struct Case {
    int status;
    std::optional<std::string> upstream;
    std::string expected;
  };
  // The model name in this text comes from the second argument of the call below, so the two must
  // change together.
  const std::string route_404 =
      "分发渠道返回 404：secure-x 还没有在 NewAPI 或兼容渠道中路由到安全网关。请新增 "
      "OpenAI-compatible 渠道，Base URL 指向安全网关 /v1/distribution，API Key 使用 sch_ 渠道 "
      "Key；或清空分发渠道地址先直连安全网关测试。";
  // The filter runs inside the function: the 404 row whose detail holds a key gets the bare
  // guidance, with no suffix. 500 and 503 share one text, while 418 and 400 show the general text
  // with the status number filled in.
  const std::vector<Case> cases{
      {404, "secure model route is not configured",
       route_404 + " 上游摘要：secure model route is not configured"},
      {404, "key sk-abc is wrong", route_404},
      {401, std::nullopt, std::string(kAuthGuidance)},
      {403, "secure envelope is required",
       std::string(kAuthGuidance) + " 上游摘要：secure envelope is required"},
      {429, std::nullopt,
       "分发渠道限流：NewAPI 或兼容渠道当前拒绝继续转发，请稍后重试或检查渠道额度。"},
      {503, "upstream error: timeout",
       "分发渠道服务异常：密文请求未完成转发，请检查 NewAPI 或兼容渠道到安全网关的链路。 "
       "上游摘要：upstream error: timeout"},
      {500, std::nullopt,
       "分发渠道服务异常：密文请求未完成转发，请检查 NewAPI 或兼容渠道到安全网关的链路。"},
      {418, std::nullopt, "分发渠道返回 418：密文请求未完成转发，请检查安全模型路由配置。"},
      {400, "secure envelope is malformed",
       "分发渠道返回 400：密文请求未完成转发，请检查安全模型路由配置。 上游摘要：secure envelope "
       "is "
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(distribution_proxy_error_detail(
                  c.status, "secure-x",
                  c.upstream ? std::optional<std::string_view>(*c.upstream) : std::nullopt),
              c.expected);
  }
}

TEST(GatewayErrorText, DetailThenErrorMessageElseTheFailedText) {
  struct Case {
    std::string body;
    std::string text;
  };
  // A value counts only if it is a string, so an object under "detail" falls through to
  // error.message and the number 7 falls through to the fixed text. Unparseable and empty bodies
  // also return that text instead of throwing. The guidance filter refuses this fixed text, so it
  // adds no suffix there.
  const std::vector<Case> cases{
      {R"({"detail":"no route"})", "no route"},
      {R"({"detail":{"x":1},"error":{"message":"bad key"}})", "bad key"},
      {R"({"error":{"message":7}})", "distribution request failed"},
      {R"(["detail"])", "distribution request failed"},
      {"<html>", "distribution request failed"},
      {"", "distribution request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(distribution_response_error(c.body), c.text);
  }
}

// A call sealed as the cloud-user entry seals one, and the answer chunks
// its gateway would hand back.
struct SealedCall {
  SealedCall() : bundle(build()) {}

  static protocol::SecureRequestBundle build() {
    protocol::SecureChatRequestOptions o;
    // The relay's private half is dropped at once: sealing answers needs only the request, and
    // opening them needs only the response key. Fresh keys per call also keep one call's chunks
    // from opening under another's.
    o.relay_public_key = protocol::x25519_public_key_b64url(
        protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url()));
    o.tenant_id = "t";
    o.messages = {protocol::ChatMessage{"user", "x"}};
    o.model_alias = "deepseek-v4-flash";
    o.max_tokens = 1;
    return protocol::build_secure_chat_request(o, protocol::generate_client_identity());
  }

  SealedCallKeys keys() const { return {bundle.request, bundle.response_private_key}; }

  // The event of `chunk` as the gateway streams it.
  std::string event(const protocol::EncryptedChunk& chunk) const {
    // The same request id goes into both the event and the chunk content.
    const auto& id = bundle.request.request_id;
    return protocol::sse_event(
        protocol::stream_chunk_event(id, "secure-x", 0, protocol::secure_chunk_content(id, chunk)));
  }

  protocol::SecureRequestBundle bundle;
};

constexpr std::string_view kInvalid = "encrypted distribution payload is invalid";

TEST(GatewaySealedStream, OpensChunksInOrderUntilTheGatewayEndsIt) {
  SealedCall call;
  SealedCall other;
  protocol::AnswerSealer sealer(call.bundle.request);
  // Sealing order fixes each chunk's place in the answer, so "Hel" must be sealed before "lo" for
  // the cases below to hold.
  const auto first = call.event(sealer.seal_next("Hel"));
  const auto second = call.event(sealer.seal_next("lo"));
  // Sealed under the other call's request but wrapped with this call's id, and first in its own
  // sequence, so neither the id nor the order explains the refusal.
  const auto foreign = call.event(protocol::AnswerSealer(other.bundle.request).seal_next("x"));
  const auto stop = protocol::sse_event(protocol::stream_stop_event(
      call.bundle.request.request_id, "secure-x", 0, "hash", protocol::TokenUsage{3, 4, 7}));
  const std::string done(protocol::kSseDone);

  enum class End { kWhole, kFault, kCut };
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::vector<std::string> texts;
    End end;
    std::string fault = {};
    std::optional<std::int64_t> billed_total = std::nullopt;
  };
  // Block boundaries carry no meaning: the first case cuts an event after 9 bytes and joins its
  // rest to the next event, so the stream must hold a partial line between feeds. In the error
  // case the gateway's own message, "sk-1", is replaced by fixed text.
  const std::vector<Case> cases{
      {"lines split across blocks",
       {first.substr(0, 9), first.substr(9) + second, done},
       {"Hel", "lo"},
       End::kWhole},
      {"the relay's stop event ends it with its billed counts",
       {first, stop},
       {"Hel"},
       End::kWhole,
       "",
       7},
      {"a last line without its terminator still counts",
       {first, "data: [DONE]"},
       {"Hel"},
       End::kWhole},
      {"a chunk out of its order", {second}, {}, End::kFault, std::string(kInvalid)},
      {"a chunk sealed for another call", {foreign}, {}, End::kFault, std::string(kInvalid)},
      {"the gateway's error event",
       {first, "data: {\"error\":{\"message\":\"sk-1\"}}\n\n"},
       {"Hel"},
       End::kFault,
       "distribution request failed"},
      {"a body that ends before the gateway ended it", {first, second}, {"Hel", "lo"}, End::kCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream carries position and end state, so each case needs a new one.
    GatewaySealedStream stream(call.keys());
    std::vector<std::string> texts;
    // Text is handed over as each chunk opens, so what arrived before a fault or a cut stays
    // delivered.
    const auto take = [&](const std::string& text) { texts.push_back(text); };
    std::optional<std::string> fault;
    bool cut = false;
    try {
      for (const auto& block : c.blocks) stream.feed(block, take);
      // Must follow the last feed: it handles a final line left without a terminator, and only
      // here can a body that stopped early be told from one still arriving.
      stream.finish(take);
    } catch (const GatewayAnswerFault& error) {
      fault = error.what();
    } catch (const platform::HttpClientError& error) {
      cut = error.kind() == platform::HttpClientError::Kind::kIncomplete;
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(fault.has_value(), c.end == End::kFault);
    if (fault) {
      EXPECT_EQ(*fault, c.fault);
    }
    EXPECT_EQ(cut, c.end == End::kCut);
    EXPECT_EQ(stream.ended(), c.end == End::kWhole);
    // Counts come with the stop event alone; a stream closed by [DONE] reports no usage.
    if (c.billed_total) {
      ASSERT_TRUE(stream.usage().has_value());
      EXPECT_EQ(stream.usage()->total_tokens, *c.billed_total);
      EXPECT_EQ(stream.usage()->prompt_tokens, 3);
    } else {
      EXPECT_FALSE(stream.usage().has_value());
    }
  }
}

TEST(GatewayWholeAnswer, OpensEveryChunkInListOrderOrRefusesTheAnswer) {
  SealedCall call;
  protocol::AnswerSealer sealer(call.bundle.request);
  const auto chunks = sealer.seal_text(std::string(100, 'a') + "b");
  // Fatal on mismatch because chunks[1] is indexed below. The trailing "b" makes the order visible
  // in the joined text.
  ASSERT_EQ(chunks.size(), 2u);
  const auto& id = call.bundle.request.request_id;

  const auto opened = open_whole_gateway_answer(
      protocol::openai_encrypted_response(id, "secure-x", 0, "hash", chunks,
                                          protocol::TokenUsage{1, 2, 3}),
      call.keys());
  EXPECT_EQ(opened.text, std::string(100, 'a') + "b");
  ASSERT_TRUE(opened.usage.has_value());
  EXPECT_EQ(opened.usage->completion_tokens, 2);

  struct Case {
    std::string name;
    std::string raw;
    std::string fault;
  };
  // Both chunks are genuine and sealed for this call, so only their order can cause the refusal.
  const std::vector<protocol::EncryptedChunk> swapped{chunks[1], chunks[0]};
  const std::vector<Case> cases{
      {"not JSON", "<html>", "distribution response schema is unsupported"},
      {"chunks out of order", protocol::openai_encrypted_response(id, "secure-x", 0, "h", swapped),
       std::string(kInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_whole_gateway_answer(c.raw, call.keys());
      // Reached only if the bad answer opened without throwing; it records the failure and lets
      // the remaining cases run.
      ADD_FAILURE() << "opened";
    } catch (const GatewayAnswerFault& error) {
      EXPECT_EQ(std::string(error.what()), c.fault);
    }
  }
}

}  // namespace
}  // namespace tessaron::relay::services
