#pragma once

// What the two chat roads share: who is calling, the readiness test, the
// truth of a JSON value as tools mean it, and the event a stream fails
// with.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector_settings.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "protocol/json_truth.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kModelPath = "/v1/models/{model_id}";
inline constexpr std::string_view kOpenAiPrefix = "/v1";
inline constexpr std::string_view kRequestPayloadDetail = "request payload must be an object";
inline constexpr std::string_view kFailurePrefix = "请求失败：";
inline constexpr std::string_view kEventStreamMediaType = "text/event-stream";
inline constexpr std::string_view kAnswerAccept = "application/json, text/event-stream";

// A path under the OpenAI base URL the connector gives its tools.
constexpr bool is_openai_path(std::string_view path) {
  return path.starts_with(kOpenAiPrefix) &&
         (path.size() == kOpenAiPrefix.size() || path[kOpenAiPrefix.size()] == '/');
}

// Client tool from X-Tessaron-Client, then User-Agent; tool role "channel"
// only for an X-Tessaron-Tool of exactly "channel".
struct ToolIdentity {
  std::string client_tool;
  std::string tool;
};
ToolIdentity call_tool_identity(const platform::Request& request);

// validate_connector_ready: none when the current mode can place a call,
// else the 503 detail naming what is missing.
std::optional<std::string> connector_readiness_problem(const ConnectorSettings& settings);

using protocol::is_truthy;

// How a stream that already gave the tool some of its answer says that the
// answer failed: one event {"error": {message, type, code}} in the form
// OpenAI's clients raise on, typed as a whole refusal of `status` is. No
// "[DONE]" may follow it: a client that reads one takes the text so far
// for the whole answer. Written in field order, as the connector's events
// are.
std::string openai_sse_error(std::string_view message, int status);

// The head of every streamed chat answer: 200, event stream, no caching or
// proxy buffering. A refusal the producer raises before the head went out
// names the call `request_id` like the head would have: the answer that
// replaces the head would otherwise get an id of no call.
platform::Response event_stream_response(std::string request_id, platform::StreamProducer producer);

// The answer's content type names an event stream.
bool is_event_stream(const platform::Headers& headers);

// A peer answered the call (2xx). No call follows a redirect, so a 3xx is a
// failed answer like a 4xx.
bool is_success_status(int status);
// The status the tool gets for a peer's failed answer: the peer's own when it
// is an HTTP error status (400 to 599), else 502. A redirect or a status HTTP
// does not define means nothing to the tool, or sends it somewhere else.
int tool_status_for_peer_failure(int status);
// The answer, or one of its lines, was past the cap it is read with: the
// peer did answer, the connector would not hold it.
bool is_oversized(const platform::HttpClientError& error);

// A peer's refusal passed on to the tool keeps what clients act on besides
// the body: the Retry-After, and the safe headers (`safe_headers`: request
// ids, rate limits) but the content type, which is the connector's own.
void keep_peer_refusal_headers(const platform::Headers& peer,
                               const nlohmann::ordered_json& safe_headers,
                               platform::HttpError& refusal);

}  // namespace tessaron::connector
