#pragma once

// The managed chat road: a tool's OpenAI chat request sealed for the relay,
// sent to the distribution channel (channel key) or through the relay's
// portal relay route (portal session), and the sealed answer opened with the
// call's own response key and handed back as plain OpenAI JSON or events.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "connector/chat_call.hpp"
#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kPublicKeyFetchDetail =
    "failed to fetch secure gateway public key";
inline constexpr std::string_view kPublicKeyInvalidDetail = "secure gateway public key is invalid";
inline constexpr std::string_view kNoTargetDetail =
    "connector is not configured: SECURE_CONNECTOR_DISTRIBUTOR_API_KEY or portal login";
inline constexpr std::string_view kUnreachableDetail =
    "connector could not reach the distribution service";
inline constexpr std::string_view kNotJsonDetail = "distribution response is not valid JSON";
inline constexpr std::string_view kLocalDecryptDetail = "local response decryption failed";
inline constexpr std::string_view kConnectorFailureText =
    "请求失败：本地连接器未能完成安全响应处理";
inline constexpr std::string_view kPortalRelayPath =
    "/v1/portal/user/distribution-relay-chat/completions";

// ---- The sealed answer --------------------------------------------------------

// is_stream_data_fragment: a line that is neither blank, a comment, an
// empty data line nor "[DONE]".
bool is_stream_data_fragment(std::string_view line);

// ---- The road -----------------------------------------------------------------

// A managed call once the chat route has checked that the body is an object
// and the connector is ready: the request is normalised, sealed for the
// relay's public key and sent, and the sealed answer opened for the tool.
// Streamed calls answer with an event stream whose producer makes the
// outgoing call on the server's stream thread.
platform::Response managed_chat_completion(const std::shared_ptr<ConnectorRuntime>& runtime,
                                           const nlohmann::json& body,
                                           const ToolIdentity& identity);

}  // namespace tessaron::connector
