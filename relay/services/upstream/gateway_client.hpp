#pragma once

// Calls to a distribution gateway, an OpenAI-compatible service run by a
// channel operator or named by a user: the three headers every call carries,
// the call's limits, the reading of the gateway's error body and the
// guidance that replaces it, and the opening of a sealed answer the gateway
// hands back for a call the relay sealed itself. Transport failures leave
// here as the HTTP client raised them: what each becomes is the route's to
// say.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view DISTRIBUTION_UPSTREAM_SUMMARY_PREFIX = " 上游摘要：";

// A gateway may answer slowly but never without bound in size.
inline constexpr std::size_t GATEWAY_WHOLE_BODY_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t GATEWAY_STREAM_LINE_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t GATEWAY_ERROR_BODY_MAX_BYTES = 64 * 1024;

// Authorization "Bearer <key>", Content-Type and Accept; nothing else of the
// caller's request is ever forwarded.
std::vector<platform::Header> distribution_bearer_headers(std::string_view gateway_key);

class GatewayClient {
 public:
  // Every call carries `policy`. The transport must outlive the client.
  GatewayClient(platform::HttpTransport& transport, platform::AddressPolicy policy);

  // A POST of `body` to a gateway: https only, no redirects. Whole: a total
  // time-out of `timeout`. Streamed: connect and idle time-outs of
  // `timeout`, no total, and a body read by events.
  platform::HttpCall call(std::string chat_url, std::string_view gateway_key, std::string body,
                          std::chrono::milliseconds timeout, bool streamed) const;

  // HttpClientError when the call does not open.
  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) const;

  // A whole answer's body, at most 16 MiB; the stream is closed either way.
  // HttpClientError when it cannot be read.
  static std::string read_whole(platform::HttpStream& stream);

 private:
  platform::HttpTransport& transport_;
  platform::AddressPolicy policy_;
};

// A gateway's wait, passed on with its refusal so a client that backs off
// waits as long as the gateway asks: its Retry-After when that is short,
// printable text.
std::optional<std::string> gateway_retry_after(const platform::HttpStream& stream);

// The error text of a gateway's error body: its `detail` when that is text,
// else its `error.message` when that is text, else "distribution request
// failed" (also for a body that is not JSON).
std::string distribution_response_error(std::string_view body);
// The same for an open error answer, reading at most 64 KiB of it; a body
// that cannot be read counts as not JSON. Closes the stream.
std::string distribution_stream_error(platform::HttpStream& stream);

// A gateway's own detail when it is one of the relay's known refusals of a
// forwarded body (or an upstream error code), safe to show to the caller.
std::optional<std::string> safe_distribution_proxy_upstream_detail(
    std::optional<std::string_view> detail);

// The guidance that replaces a gateway's error answer, with the gateway's
// detail appended only when the filter above lets it through.
std::string distribution_proxy_error_detail(int status, std::string_view model,
                                            std::optional<std::string_view> upstream_detail);

// A gateway's answer to a call the relay sealed that the relay cannot take:
// what() is the text it is refused with (a 502), never the gateway's own.
class GatewayAnswerFault : public std::runtime_error {
 public:
  explicit GatewayAnswerFault(std::string_view detail) : std::runtime_error(std::string(detail)) {}
};

// The key a sealed call's answer opens with, held for as long as its answer
// is read.
struct SealedCallKeys {
  const protocol::SecureChatRequest& request;
  const protocol::X25519PrivateKey& response_private_key;
};

// One answer chunk opened; GatewayAnswerFault "encrypted distribution
// payload is invalid" when it does not open.
std::string open_gateway_chunk(const SealedCallKeys& keys, const protocol::EncryptedChunk& chunk);

struct OpenedGatewayAnswer {
  std::string text;
  std::optional<protocol::TokenUsage> usage;
};
// A whole sealed answer: a JSON body whose chunks come in order and open
// (GatewayAnswerFault otherwise), read leniently as the forwarding roads
// read it.
OpenedGatewayAnswer open_whole_gateway_answer(std::string_view raw, const SealedCallKeys& keys);

// A gateway's sealed stream, block by block: each chunk must come in its
// order and open, its text handed on as it opens. The stream is whole only
// once the gateway ended it ("[DONE]" or its stop event); the relay behind
// the gateway names its billed counts on its stop event. An error event is
// a GatewayAnswerFault; a line past 1 MiB the HTTP client's error.
class GatewaySealedStream {
 public:
  using TextSink = std::function<void(const std::string& text)>;

  explicit GatewaySealedStream(SealedCallKeys keys) : keys_(keys) {}

  void feed(std::string_view block, const TextSink& text);
  // At the body's clean end: its last unterminated line, then
  // HttpClientError kIncomplete when the gateway had not ended it.
  void finish(const TextSink& text);

  bool ended() const { return ended_; }
  const std::optional<protocol::TokenUsage>& usage() const { return usage_; }

 private:
  void take(const std::string& line, const TextSink& text);

  SealedCallKeys keys_;
  platform::LineSplitter lines_;
  std::optional<protocol::TokenUsage> usage_;
  std::int64_t expected_seq_ = 1;
  bool ended_ = false;
};

}  // namespace tessaron::relay::services
