#pragma once

// Calls to a distribution gateway, an OpenAI-compatible service run by a
// channel operator or named by a user: the three headers every call carries,
// the call's limits, the answers its transport failures become, and the
// forwarding of a sealed chat body whole or passed through as a stream,
// with the gateway's error answers replaced by guidance.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "relay/services/errors.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

using services::DISTRIBUTION_REQUEST_FAILED_DETAIL;
inline constexpr std::string_view DISTRIBUTION_UPSTREAM_SUMMARY_PREFIX = " 上游摘要：";

// A gateway may answer slowly but never without bound in size.
inline constexpr std::size_t GATEWAY_WHOLE_BODY_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t GATEWAY_STREAM_LINE_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t GATEWAY_ERROR_BODY_MAX_BYTES = 64 * 1024;

// Authorization "Bearer <key>", Content-Type and Accept; nothing else of the
// caller's request is ever forwarded.
std::vector<platform::Header> distribution_bearer_headers(std::string_view gateway_key);

// A POST of `body` to a gateway: https only, no redirects, the runtime's
// public-address policy. Whole: a total time-out of `timeout`. Streamed:
// connect and idle time-outs of `timeout`, no total.
platform::HttpCall gateway_call(const RelayRuntime& runtime, std::string chat_url,
                                std::string_view gateway_key, std::string body,
                                std::chrono::milliseconds timeout, bool streamed);

// A failed gateway call as its answer: a time-out 504, a refused address 400
// with `blocked_detail`, anything else 502.
[[noreturn]] void raise_gateway_call_error(const platform::HttpClientError& error,
                                           std::string_view blocked_detail);

// Opens a gateway call, mapping a transport failure as above.
std::unique_ptr<platform::HttpStream> open_gateway_call(const RelayRuntime& runtime,
                                                        const platform::HttpCall& call,
                                                        std::string_view blocked_detail);

// What a gateway's streamed body becomes on the way to its client: `form`
// turns each block into the pieces to write (none is fine), `last` gives
// what closes the answer once the body ended cleanly (null) or failed (the
// gateway broke off, or `form` raised: its error). Raising from `last`, or
// giving nothing for a failed end, cuts the answer. Both are called one at
// a time, on the transport's loop.
struct GatewayPipe {
  std::function<std::vector<std::string>(std::string_view block)> form;
  std::function<std::vector<std::string>(std::exception_ptr failure)> last;
};

// The start of an answer that passes the rest of `stream` to its client by
// events, through the pipe `make_pipe` gives when the answer starts, so no
// thread waits on the gateway or the client: the head goes out first, and
// the gateway is read on only once the client took what came before, so a
// slow client holds the gateway back. A gateway that breaks off or a block
// that does not form ends the answer as the pipe's `last` says; a client
// that leaves cuts it. Either way the gateway is let go.
platform::StreamStart gateway_stream_start(std::unique_ptr<platform::HttpStream> stream,
                                           std::function<GatewayPipe()> make_pipe);

// The error text of a gateway's error body: its `detail` when that is text,
// else its `error.message` when that is text, else "distribution request
// failed" (also for a body that is not JSON).
std::string distribution_response_error(std::string_view body);
// The same for an open error answer, reading at most 64 KiB of it; a body
// that cannot be read counts as not JSON. Closes the stream.
std::string distribution_stream_error(platform::HttpStream& stream);
// Refuses with a gateway's failed answer: its status, its error text
// (distribution_stream_error) and its Retry-After when it sent one.
[[noreturn]] void refuse_as_gateway(platform::HttpStream& stream);

// A gateway's own detail when it is one of the relay's known refusals of a
// forwarded body (or an upstream error code), safe to show to the caller.
std::optional<std::string> safe_distribution_proxy_upstream_detail(
    std::optional<std::string_view> detail);

// The guidance that replaces a gateway's error answer, with the gateway's
// detail appended only when the filter above lets it through.
std::string distribution_proxy_error_detail(int status, std::string_view model,
                                            std::optional<std::string_view> upstream_detail);

// Forwards an OpenAI chat body, written compactly in its own key order, to
// the gateway's chat URL. Streamed when its `stream` is truthy (absent is
// false). A gateway error status keeps its status with the guidance as
// detail; any other answer is passed through unchanged with its content type.
platform::Response relay_distribution_payload(const RelayRuntime& runtime, std::string chat_url,
                                              std::string_view gateway_key,
                                              const nlohmann::ordered_json& payload,
                                              std::chrono::milliseconds timeout,
                                              std::string_view model);
platform::Response stream_distribution_payload(const RelayRuntime& runtime, std::string chat_url,
                                               std::string_view gateway_key,
                                               const nlohmann::ordered_json& payload,
                                               std::chrono::milliseconds timeout,
                                               std::string_view model);

}  // namespace tessaron::relay::http
