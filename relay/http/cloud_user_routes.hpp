#pragma once

// The cloud-user entry: plain OpenAI chat calls made with an account access
// token as the bearer key. The relay seals each call on the user's behalf,
// as the connector would, answers it itself or through the gateway the user
// configured, opens the sealed answer and replies in plain OpenAI form.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/user_gateway_service.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view CLOUD_USER_CHAT_BUCKET = "cloud-user-chat";
inline constexpr std::string_view CLOUD_USER_ACCOUNT_LABEL = "cloud-user";
inline constexpr std::string_view CLOUD_USER_TOKEN_PREFIX = "sat_";

inline constexpr std::string_view USER_API_KEY_REQUIRED_DETAIL = "user api key is required";
inline constexpr std::string_view INVALID_USER_API_KEY_DETAIL = "invalid user api key";
inline constexpr std::string_view MESSAGES_REQUIRED_DETAIL = "messages are required";
inline constexpr std::string_view MESSAGES_EMPTY_DETAIL = "messages are empty";
inline constexpr std::string_view DISTRIBUTION_SCHEMA_UNSUPPORTED_DETAIL =
    "distribution response schema is unsupported";
inline constexpr std::string_view DISTRIBUTION_NOT_ENCRYPTED_DETAIL =
    "distribution response is not encrypted";
inline constexpr std::string_view ENCRYPTED_PAYLOAD_MALFORMED_DETAIL =
    "encrypted distribution payload is malformed";
inline constexpr std::string_view ENCRYPTED_PAYLOAD_INVALID_DETAIL =
    "encrypted distribution payload is invalid";
inline constexpr std::string_view ENCRYPTED_CHUNKS_MISSING_DETAIL =
    "encrypted response chunks are missing";

inline constexpr std::int64_t CLOUD_MAX_TOKENS_DEFAULT = 1024;
inline constexpr std::int64_t CLOUD_MAX_TOKENS_LIMIT = 128000;
inline constexpr double CLOUD_TEMPERATURE_DEFAULT = 0.2;
inline constexpr double CLOUD_TEMPERATURE_LIMIT = 2.0;

// The trimmed bearer token: the Authorization value split at its first
// space, the scheme "bearer" in any case, a rest that is not blank; else 401
// "user api key is required".
std::string user_bearer_token(const platform::Request& request);

// The account behind a cloud-user bearer. Unknown tokens are counted under
// "cloud-user" and answered 401; an inactive account 403.
struct CloudUser {
  store::TenantRow account;
  std::string token;  // the account's access token: never printed
};
CloudUser authenticate_cloud_user(const RelayRuntime& runtime, const platform::Request& request,
                                  std::string_view source);

// Whether the OpenAI-compatible paths hand this request to the cloud-user
// entry: a bearer starting with "sat_" or one that is an account's token.
bool request_uses_cloud_user_entry(const RelayRuntime& runtime, const platform::Request& request);

// Lax readings of the OpenAI body: a number (a fraction cut toward zero), a
// boolean (0 or 1) or a trimmed decimal text; NaN and infinities, and
// anything else, take the fallback, then the value is held in its range.
std::int64_t cloud_max_tokens(const nlohmann::json* value);
double cloud_temperature(const nlohmann::json* value);

// "user", "system" and "assistant" (trimmed, any case) stay; every other
// text is "user"; a role that is not text drops its message.
std::optional<std::string> normalize_openai_role(const nlohmann::json& role);
// 400 "messages are required" unless a non-empty list, 400 "messages are
// empty" when every item is dropped.
std::vector<protocol::ChatMessage> normalize_openai_messages(const nlohmann::json* messages);

struct CloudSealedCall {
  protocol::SecureChatRequest request;
  protocol::X25519PrivateKey response_private_key;
  protocol::PlainChatPayload payload;
};
// Seals a call to the relay's own key, signed with the relay's cloud
// signing key under its cloud key id, with the runtime's clock and random
// source.
CloudSealedCall build_cloud_secure_chat_request(
    const RelayRuntime& runtime, std::string_view account_id, std::string_view user_token,
    std::vector<protocol::ChatMessage> messages, std::string_view model_alias,
    std::int64_t max_tokens, double temperature, std::string_view client_tool);

// The chunks of a gateway's "secure-response-v1:" answer body; 502 with the
// relay's text for what does not read.
std::vector<protocol::EncryptedChunk> encrypted_response_from_openai_body(
    const nlohmann::json& body);
// A chunk from one line of a gateway's event stream, or nothing for lines
// that carry none, are not JSON objects or hold a delta that is not sealed;
// 502 for a sealed chunk that does not decode.
std::optional<protocol::EncryptedChunk> secure_chunk_from_stream_line(std::string_view line);
// Opens one answer chunk with the call's response key; 502 "encrypted
// distribution payload is invalid" when it does not open.
std::string open_cloud_chunk(const CloudSealedCall& call, const protocol::EncryptedChunk& chunk);

platform::Response cloud_user_models(const RelayRuntime& runtime, const platform::Request& request);
platform::Response cloud_user_chat_completions(const RelayRuntime& runtime,
                                               const platform::Request& request);

void register_cloud_user_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
