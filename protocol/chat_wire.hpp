#pragma once

// Byte forms in which sealed chat records travel: inside OpenAI messages and
// answers, as JSON, JSON lines and server-sent events. What is signed-like
// (JSON lines, SSE objects, the "secure-chunk-v1:" and "secure-response-v1:"
// bodies) is canonical JSON; the "secure-envelope-v1:" body, the JSON answer
// (record_json_text of SecureChatResponse / SecureAccountResponse) and the
// OpenAI answer are compact JSON in field order.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "protocol/keys.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

inline constexpr std::string_view kSecureEnvelopePrefix = "secure-envelope-v1:";
inline constexpr std::string_view kSecureResponsePrefix = "secure-response-v1:";
inline constexpr std::string_view kSecureChunkPrefix = "secure-chunk-v1:";
inline constexpr std::string_view kSecureResponseFormat = "secure-response-v1";
inline constexpr std::string_view kSecureChunkFormat = "secure-chunk-v1";
inline constexpr std::string_view kOpenAiResponseFormat = "keelwire-relay-openai-response-v1";
inline constexpr std::string_view kSseDone = "data: [DONE]\n\n";

// "secure-envelope-v1:" + base64url of the request's compact JSON in record
// order (not canonical).
std::string secure_envelope_content(const SecureChatRequest& request);
// Reads that text or the request's plain JSON text starting with "{" (any key
// order). Raises ValueError for other text or a body that does not decode,
// ValidationError (at `loc`) when the record's rules are broken.
SecureChatRequest parse_secure_envelope_content(std::string_view text, const Loc& loc = {});

// One JSON-lines line: canonical {"envelope":...,"seq":n} and "\n".
std::string ndjson_chunk_line(const EncryptedChunk& chunk);

// "data: " + canonical JSON of the event + "\n\n".
std::string sse_event(const nlohmann::json& event);

// "secure-chunk-v1:" + base64url of canonical {format, request_id, seq, envelope}.
std::string secure_chunk_content(std::string_view request_id, const EncryptedChunk& chunk);
// "secure-response-v1:" + base64url of canonical {format, request_id,
// audit_event_hash, encrypted_chunks}.
std::string secure_response_content(std::string_view request_id, std::string_view audit_event_hash,
                                    std::span<const EncryptedChunk> chunks);

// Streamed chunk event: delta.content is the "secure-chunk-v1:" text of one piece.
nlohmann::json stream_chunk_event(std::string_view request_id, std::string_view model,
                                  std::int64_t created, std::string_view chunk_content);
// Stop event after the last chunk event, carrying the audit digest.
nlohmann::json stream_stop_event(std::string_view request_id, std::string_view model,
                                 std::int64_t created, std::string_view audit_event_hash);

// The sealed answer as an OpenAI chat completion (status 200), compact JSON
// in the fixed key order; `model` is the outer model name the caller gave.
std::string openai_encrypted_response(std::string_view request_id, std::string_view model,
                                      std::int64_t created, std::string_view audit_event_hash,
                                      std::span<const EncryptedChunk> chunks);

// Readers of the two answer texts; ValueError for a wrong prefix, format or
// body.
SecureChatResponse decode_secure_response_content(std::string_view text);
struct SecureChunkContent {
  std::string request_id;
  EncryptedChunk chunk;
};
SecureChunkContent decode_secure_chunk_content(std::string_view text);

// Opens a "secure-response-v1:" text (chunks checked as open_answer_chunks does).
std::string decrypt_secure_response_content(const SecureChatRequest& request,
                                            const X25519PrivateKey& response_private_key,
                                            std::string_view text);

}  // namespace tessaron::protocol
