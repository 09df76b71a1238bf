#pragma once

// Byte forms in which sealed chat records travel: inside OpenAI messages and
// answers, as JSON, JSON lines and server-sent events. What is signed-like
// (JSON lines, SSE objects, the "secure-chunk-v1:" and "secure-response-v1:"
// bodies) is canonical JSON; the "secure-envelope-v1:" body, the JSON answer
// (record_json_text of SecureChatResponse / SecureAccountResponse) and the
// OpenAI answer are compact JSON in field order.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
std::string sse_event(const nlohmann::ordered_json& event);

// "secure-chunk-v1:" + base64url of canonical {format, request_id, seq, envelope}.
std::string secure_chunk_content(std::string_view request_id, const EncryptedChunk& chunk);
// "secure-response-v1:" + base64url of canonical {format, request_id,
// audit_event_hash, encrypted_chunks}.
std::string secure_response_content(std::string_view request_id, std::string_view audit_event_hash,
                                    std::span<const EncryptedChunk> chunks);

// Streamed chunk event: delta.content is the "secure-chunk-v1:" text of one piece.
nlohmann::json stream_chunk_event(std::string_view request_id, std::string_view model,
                                  std::int64_t created, std::string_view chunk_content);
// The token counts of one call as its record bills them.
struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
};
// OpenAI's `usage` object: prompt_tokens, completion_tokens, total_tokens.
nlohmann::ordered_json openai_usage_json(const TokenUsage& usage);

// Stop event after the last chunk event, carrying the audit digest and,
// when given, the billed counts as `usage` (readers that know no `usage`
// there step over it with the rest of an event without content).
nlohmann::json stream_stop_event(std::string_view request_id, std::string_view model,
                                 std::int64_t created, std::string_view audit_event_hash,
                                 const std::optional<TokenUsage>& usage = std::nullopt);

// The sealed answer as an OpenAI chat completion (status 200), compact JSON
// in the fixed key order; `model` is the outer model name the caller gave.
// `usage` holds the billed counts when given, else a total of 0.
std::string openai_encrypted_response(std::string_view request_id, std::string_view model,
                                      std::int64_t created, std::string_view audit_event_hash,
                                      std::span<const EncryptedChunk> chunks,
                                      const std::optional<TokenUsage>& usage = std::nullopt);

// Strict readers of the two answer texts, for callers that also hold the
// answer to its format and request id; ValueError for a wrong prefix,
// format or body.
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

// ---- What a distribution gateway hands back ----------------------------------
//
// A gateway passes the sealed answer on inside OpenAI JSON: a whole answer
// whose first choice holds a "secure-response-v1:" text, or an event stream
// whose deltas hold "secure-chunk-v1:" texts. These readers take the chunks
// out and name what stops a text from reading; each program words the
// faults itself and chooses which of them it steps over. Only the chunks
// are read: the `format` and `request_id` inside the decoded objects are
// not checked, since opening a chunk does not depend on them.

enum class SealedReadFault {
  kNoContent,         // the answer's first choice has no message content
  kNotSealed,         // a content that is not the expected prefixed text
  kPayloadMalformed,  // after the prefix: not base64url of UTF-8 JSON
  kPayloadNotObject,  // after the prefix: JSON that is not an object
  kChunksMissing,     // the decoded answer has no `encrypted_chunks` list
  kChunkInvalid,      // a chunk without an integer `seq` or an envelope of three texts
  kLineNotJson,       // a stream data line that is not JSON
  kLineNotObject,     // a stream data line whose JSON is not an object
};

// What a reader found; `value` is empty when `fault` is set.
template <typename T>
struct SealedRead {
  T value{};
  std::optional<SealedReadFault> fault;
};

// The data of one event-stream line, trimmed and without "data:"; none for
// a blank line, a comment, an empty data line and the "[DONE]" marker.
std::optional<std::string_view> stream_line_data(std::string_view line);

// The chunks of an answer whose first choice's message content is a
// "secure-response-v1:" text, in list order (the opener judges the order).
SealedRead<std::vector<EncryptedChunk>> read_sealed_answer_body(const nlohmann::json& body);

// The chunk of one event-stream line whose first delta content is a
// "secure-chunk-v1:" text. A line without data, an event without choices,
// a first choice without a delta object and a delta content that is
// absent, null or empty give neither chunk nor fault: streams open and end
// with such events.
SealedRead<std::optional<EncryptedChunk>> read_sealed_stream_line(std::string_view line);

}  // namespace tessaron::protocol
