#pragma once

// The route's side of a call to a distribution gateway (the call itself is
// services::GatewayClient's): what a transport failure answers, a gateway's
// refusal passed on, and the forwarding of a sealed chat body whole or
// passed through as a stream, with the gateway's error answers replaced by
// guidance.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

// A failed gateway call as its answer: a time-out 504, a refused address 400
// with `blocked_detail`, anything else 502.
[[noreturn]] void raise_gateway_call_error(const platform::HttpClientError& error,
                                           std::string_view blocked_detail);

// Opens a call through the runtime's gateway client, mapping a transport
// failure as above.
std::unique_ptr<platform::HttpStream> open_gateway_call(const RelayRuntime& runtime,
                                                        const platform::HttpCall& call,
                                                        std::string_view blocked_detail);
// A whole answer's body (the stream closed), mapping a failed read as above.
std::string read_gateway_body(platform::HttpStream& stream, std::string_view blocked_detail);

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

// Refuses with a gateway's failed answer: its status, its error text
// (services::distribution_stream_error) and its Retry-After when it sent
// one.
[[noreturn]] void refuse_as_gateway(platform::HttpStream& stream);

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
