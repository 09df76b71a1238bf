/*
 * Builds POST calls to a gateway, reads the answers and opens their sealed chunks, and turns
 * refusals into guidance text. A whole answer goes from read_whole to open_whole_gateway_answer; a
 * streamed one goes through GatewaySealedStream, with feed for each block and then finish once.
 * Both roads open chunks with open_gateway_chunk and demand sequence numbers that run 1, 2, 3
 * without a gap. An error body is read by distribution_stream_error, and its text reaches the
 * guidance only through the filter on known details.
 */
#include "relay/services/upstream/gateway_client.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::relay::services {
namespace {

using platform::HttpClientError;

// Compared as whole strings, case included. If the sender's wording changes, the detail silently
// drops out of the guidance until this list follows.
constexpr std::string_view kShownUpstreamDetails[] = {
    "secure envelope is invalid",
    "secure envelope is required",
    "secure envelope is malformed",
    "secure model alias is required",
    "secure model route is not configured",
    "messages must contain secure envelope",
    "secure envelope model does not match requested model",
};
constexpr std::string_view kUpstreamErrorPrefix = "upstream error: ";

// "upstream error: " then a lower-case letter and 2 to 63 of [a-z0-9_].
bool is_upstream_error_code(std::string_view text) {
  if (!text.starts_with(kUpstreamErrorPrefix)) return false;
  const auto code = text.substr(kUpstreamErrorPrefix.size());
  // The length is that of the code without the prefix: "upstream error: rate_limited" has a code
  // of 12 characters and passes. This check must come before code[0] is read, because the prefix
  // alone leaves an empty view.
  if (code.size() < 3 || code.size() > 64) return false;
  if (code[0] < 'a' || code[0] > 'z') return false;
  for (const char c : code.substr(1)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// Accept names both JSON and an event stream because whole and streamed calls share these headers.
std::vector<platform::Header> distribution_bearer_headers(std::string_view gateway_key) {
  return {{"Authorization", "Bearer " + std::string(gateway_key)},
          {"Content-Type", "application/json"},
          {"Accept", "application/json, text/event-stream"}};
}

GatewayClient::GatewayClient(platform::HttpTransport& transport, platform::AddressPolicy policy)
    : transport_(transport), policy_(std::move(policy)) {}

platform::HttpCall GatewayClient::call(std::string chat_url, std::string_view gateway_key,
                                       std::string body, std::chrono::milliseconds timeout,
                                       bool streamed) const {
  platform::HttpCall call;
  call.method = "POST";
  call.url = std::move(chat_url);
  call.headers = distribution_bearer_headers(gateway_key);
  call.body = std::move(body);
  call.connect_timeout = timeout;
  call.idle_timeout = timeout;
  // A total limit would cut off a long stream that is still delivering. Without it, the idle limit
  // is what ends a stalled one.
  if (!streamed) call.total_timeout = timeout;
  call.protocols = platform::AllowedProtocols::kHttpsOnly;
  call.max_body_bytes = GATEWAY_WHOLE_BODY_MAX_BYTES;
  // Copied, not moved, since the client needs its policy again for the next call.
  call.address_policy = policy_;
  // A stream's body is passed on as it comes, so no thread waits on it.
  call.read_by_events = streamed;
  return call;
}

std::unique_ptr<platform::HttpStream> GatewayClient::open(const platform::HttpCall& call) const {
  return transport_.open(call);
}

std::string GatewayClient::read_whole(platform::HttpStream& stream) {
  std::string body;
  try {
    body = stream.read_all(GATEWAY_WHOLE_BODY_MAX_BYTES);
  } catch (const HttpClientError&) {
    // Closed before the rethrow, and the bare throw keeps the original exception, so its kind
    // still reaches the caller.
    stream.close();
    throw;
  }
  stream.close();
  return body;
}

std::optional<std::string> gateway_retry_after(const platform::HttpStream& stream) {
  const auto wait = stream.headers().get("Retry-After");
  if (!wait) return std::nullopt;
  const auto trimmed = protocol::ascii_trim(*wait);
  // The length is taken after trimming, and a longer value is dropped whole, since a shortened one
  // could name a different wait.
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  for (const char c : trimmed) {
    // Refuses control characters, CR and LF among them, which could break a header line when the
    // value is passed on, and bytes outside ASCII. The value is not parsed, so "120" and an HTTP
    // date both pass.
    if (c < ' ' || c > '~') return std::nullopt;
  }
  return std::string(trimmed);
}

std::string distribution_response_error(std::string_view body) {
  const auto parsed = protocol::parse_json_text(body);
  if (parsed.is_object()) {
    const auto detail = parsed.find("detail");
    // A detail that is not text falls through: {"detail": [], "error": {"message": "x"}} gives
    // "x". The result is the gateway's own wording, so it needs the filter below before it is
    // shown.
    if (detail != parsed.end() && detail->is_string()) return detail->get<std::string>();
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return std::string(DISTRIBUTION_REQUEST_FAILED_DETAIL);
}

std::string distribution_stream_error(platform::HttpStream& stream) {
  std::string body;
  try {
    body = stream.read_all(GATEWAY_ERROR_BODY_MAX_BYTES);
  } catch (const HttpClientError&) {
    // Swallowed here, unlike in read_whole: the caller already has a refusal to report, and an
    // empty body leads to the fixed text.
    body.clear();
  }
  stream.close();
  return distribution_response_error(body);
}

std::optional<std::string> safe_distribution_proxy_upstream_detail(
    std::optional<std::string_view> detail) {
  if (!detail) return std::nullopt;
  const auto trimmed = protocol::ascii_trim(*detail);
  for (const auto shown : kShownUpstreamDetails) {
    if (trimmed == shown) return std::string(trimmed);
  }
  if (is_upstream_error_code(trimmed)) return std::string(trimmed);
  return std::nullopt;
}

std::string distribution_proxy_error_detail(int status, std::string_view model,
                                            std::optional<std::string_view> upstream_detail) {
  // Stays empty when the detail is filtered out, so every branch below can append it without a
  // check.
  std::string suffix;
  if (const auto shown = safe_distribution_proxy_upstream_detail(upstream_detail)) {
    suffix = std::string(DISTRIBUTION_UPSTREAM_SUMMARY_PREFIX) + *shown;
  }
  if (status == 404) {
    return "分发渠道返回 404：" + std::string(model) +
           " 还没有在 NewAPI 或兼容渠道中路由到安全网关。请新增 OpenAI-compatible 渠道，Base URL "
           "指向安全网关 /v1/distribution，API Key 使用 sch_ 渠道 "
           "Key；或清空分发渠道地址先直连安全网关测试。" +
           suffix;
  }
  if (status == 401 || status == 403) {
    return "分发渠道鉴权失败：请检查 NewAPI 或兼容渠道的分发 API Key，注意不要填写 DeepSeek Key。" +
           suffix;
  }
  if (status == 429) {
    return "分发渠道限流：NewAPI 或兼容渠道当前拒绝继续转发，请稍后重试或检查渠道额度。" + suffix;
  }
  if (status >= 500 && status <= 599) {
    return "分发渠道服务异常：密文请求未完成转发，请检查 NewAPI 或兼容渠道到安全网关的链路。" +
           suffix;
  }
  return "分发渠道返回 " + std::to_string(status) +
         "：密文请求未完成转发，请检查安全模型路由配置。" + suffix;
}

std::string open_gateway_chunk(const SealedCallKeys& keys, const protocol::EncryptedChunk& chunk) {
  try {
    return protocol::open_answer_chunk(keys.request, keys.response_private_key, chunk);
  } catch (const protocol::ValueError&) {
    // Turns a failed opening into the same fault as a wrong sequence number, so callers handle one
    // type.
    throw GatewayAnswerFault(protocol::kSealedPayloadInvalidDetail);
  }
}

OpenedGatewayAnswer open_whole_gateway_answer(std::string_view raw, const SealedCallKeys& keys) {
  const auto body = protocol::parse_json_text(raw);
  if (body.is_discarded()) throw GatewayAnswerFault(protocol::kAnswerSchemaUnsupportedDetail);
  const auto chunks =
      protocol::encrypted_response_from_openai_body(body, protocol::SealedAnswerReading::kLenient);
  OpenedGatewayAnswer opened;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Numbers start at 1 and the index at 0. Chunks numbered 1, 3 fail at index 1, where 2 is due,
    // and the text opened so far is discarded with the throw.
    if (chunks[i].seq != static_cast<std::int64_t>(i) + 1) {
      throw GatewayAnswerFault(protocol::kSealedPayloadInvalidDetail);
    }
    opened.text += open_gateway_chunk(keys, chunks[i]);
  }
  opened.usage = protocol::openai_usage_of(body);
  return opened;
}

void GatewaySealedStream::feed(std::string_view block, const TextSink& text) {
  lines_.feed(block);
  while (auto line = lines_.next(GATEWAY_STREAM_LINE_MAX_BYTES)) take(*line, text);
}

void GatewaySealedStream::finish(const TextSink& text) {
  // Must run before the check on ended_, because the line that ends the stream may itself lack a
  // line break.
  if (auto line = lines_.last(GATEWAY_STREAM_LINE_MAX_BYTES)) take(*line, text);
  if (!ended_) {
    throw HttpClientError(HttpClientError::Kind::kIncomplete,
                          "gateway stream ended before the gateway ended it");
  }
}

void GatewaySealedStream::take(const std::string& line, const TextSink& text) {
  const auto chunk =
      protocol::secure_chunk_from_stream_line(line, protocol::SealedAnswerReading::kLenient);
  if (!chunk) {
    switch (protocol::stream_line_end(line)) {
      case protocol::StreamLineEnd::kEnd:
        ended_ = true;
        // Leaves only the switch, so counts on the same end line are still read below. A later
        // line without counts does not wipe those already held.
        break;
      case protocol::StreamLineEnd::kFailure:
        throw GatewayAnswerFault(DISTRIBUTION_REQUEST_FAILED_DETAIL);
      case protocol::StreamLineEnd::kNone:
        break;
    }
    if (auto counted = protocol::stream_line_usage(line)) usage_ = counted;
    return;
  }
  // Checked before opening, so the text of a repeated or skipped chunk does not reach the sink.
  if (chunk->seq != expected_seq_) throw GatewayAnswerFault(protocol::kSealedPayloadInvalidDetail);
  ++expected_seq_;
  // Text is handed on before the stream is known to be whole; a later fault cannot take it back,
  // so the caller must still wait for finish.
  text(open_gateway_chunk(keys_, *chunk));
}

}  // namespace tessaron::relay::services
