#pragma once

// The managed chat road: a tool's OpenAI chat request sealed for the relay,
// sent to the distribution channel (channel key) or through the relay's
// portal relay route (portal session), and the sealed answer opened with the
// call's own response key and handed back as plain OpenAI JSON or events.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connector/chat_call.hpp"
#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kMessagesRequiredDetail = "messages are required";
inline constexpr std::string_view kMessagesEmptyDetail = "messages are empty";
inline constexpr std::string_view kPublicKeyFetchDetail =
    "failed to fetch secure gateway public key";
inline constexpr std::string_view kPublicKeyInvalidDetail = "secure gateway public key is invalid";
inline constexpr std::string_view kNoTargetDetail =
    "connector is not configured: SECURE_CONNECTOR_DISTRIBUTOR_API_KEY or portal login";
inline constexpr std::string_view kUnreachableDetail =
    "connector could not reach the distribution service";
inline constexpr std::string_view kNotJsonDetail = "distribution response is not valid JSON";
inline constexpr std::string_view kSchemaDetail = "distribution response schema is unsupported";
inline constexpr std::string_view kNotEncryptedDetail = "distribution response is not encrypted";
inline constexpr std::string_view kPayloadMalformedDetail =
    "encrypted distribution payload is malformed";
inline constexpr std::string_view kPayloadInvalidDetail =
    "encrypted distribution payload is invalid";
inline constexpr std::string_view kChunksMissingDetail = "encrypted response chunks are missing";
inline constexpr std::string_view kChunkInvalidDetail = "encrypted response chunk is invalid";
inline constexpr std::string_view kLocalDecryptDetail = "local response decryption failed";
inline constexpr std::string_view kStreamChunkMalformed = "encrypted stream chunk is malformed";
inline constexpr std::string_view kStreamChunkInvalid = "encrypted stream chunk is invalid";
inline constexpr std::string_view kStreamNotEncrypted =
    "distribution stream chunk is not encrypted";
inline constexpr std::string_view kConnectorFailureText =
    "请求失败：本地连接器未能完成安全响应处理";
inline constexpr std::string_view kPortalRelayPath =
    "/v1/portal/user/distribution-relay-chat/completions";
inline constexpr double kDefaultTemperature = 0.2;

// ---- The tool's request -------------------------------------------------------

// normalize_openai_role: "user", "system" and "assistant" (stripped and
// lower-cased) stay; any other text role becomes "user"; a role that is not
// text gives none (the message is dropped).
std::optional<std::string> normalize_openai_role(const nlohmann::json& role);
// content_to_text: text unchanged; a list gives the `text` of its object
// parts and its text items joined by "\n"; anything else the empty text.
std::string content_to_text(const nlohmann::json& content);
// normalize_messages: throws HttpError 400 for no list or no usable message.
std::vector<protocol::ChatMessage> normalize_messages(const nlohmann::json& request_body);

// The tool's temperature, a number or the text of one, clamped to 0..2;
// absent, unreadable or NaN gives 0.2, so a careless tool still gets a
// call the relay accepts.
double bounded_temperature(const nlohmann::json* value);

// ---- The sealed answer --------------------------------------------------------

// A sealed answer that does not read; what() is the text the tool gets.
class SealedAnswerError : public std::runtime_error {
 public:
  SealedAnswerError(protocol::SealedReadFault fault, bool streamed);
  protocol::SealedReadFault fault() const { return fault_; }

 private:
  protocol::SealedReadFault fault_;
};

// encrypted_response_from_openai_body: the chunks of a "secure-response-v1:"
// answer, every one well formed; SealedAnswerError otherwise.
std::vector<protocol::EncryptedChunk> encrypted_response_from_openai_body(
    const nlohmann::json& body);

// is_stream_data_fragment: a line that is neither blank, a comment, an
// empty data line nor "[DONE]".
bool is_stream_data_fragment(std::string_view line);
// secure_chunk_from_stream_line: none for a line to skip, the chunk of a
// "secure-chunk-v1:" delta. Stricter than the relay's reader, it refuses
// (SealedAnswerError) a line that is not a JSON object or carries a delta
// content that is not sealed, where the relay steps over such lines.
std::optional<protocol::EncryptedChunk> secure_chunk_from_stream_line(std::string_view line);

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
