#pragma once

// Builders of the exchange log's records for the two chat roads. A record
// holds hashes, sizes, counts, statuses and safe answer headers of one call,
// never a message, an answer text or a key. Each builder commits the record
// to the runtime's log and returns it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector_runtime.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::connector {

// Statuses, categories, stages and formats of the records.
inline constexpr std::string_view kStatusSending = "sending";
inline constexpr std::string_view kStatusDecrypted = "decrypted";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusDistributionError = "distribution_error";
inline constexpr std::string_view kStatusConnectorError = "connector_error";
inline constexpr std::string_view kStatusProviderError = "provider_error";

inline constexpr std::string_view kNetworkError = "network_error";
inline constexpr std::string_view kHttpStatusError = "http_status_error";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kCiphertextParseError = "ciphertext_parse_error";
inline constexpr std::string_view kDecryptionError = "decryption_error";
inline constexpr std::string_view kInvalidStreamResponse = "invalid_stream_response";
inline constexpr std::string_view kIncompleteStream = "incomplete_stream";

inline constexpr std::string_view kFormatOpenAiJson = "openai-json";
inline constexpr std::string_view kFormatOpenAiSse = "openai-sse";
inline constexpr std::string_view kFormatUnsupported = "unsupported";
inline constexpr std::string_view kOutboundSealedFormat = "secure-envelope-v1";
inline constexpr std::string_view kOutboundLocalDirectFormat = "openai-json-local-direct";

inline constexpr std::string_view kToolUser = "user";
inline constexpr std::string_view kToolChannel = "channel";

// distribution_payload_json: the outbound payload as compact JSON in its own
// key order, non-ASCII kept; what the payload hash is taken over.
std::string distribution_payload_json(const nlohmann::ordered_json& payload);
// Lower-case hex SHA-256 of that text.
std::string openai_payload_hash(const nlohmann::ordered_json& payload);
// Base64url SHA-256 of the envelope's compact JSON in field order enc,
// nonce, ciphertext (not the canonical form the signature covers).
std::string request_envelope_hash(const protocol::SecureEnvelopeModel& envelope);

// The three trace headers sent with a sealed call, in order.
struct DistributionTrace {
  std::string request_id;
  std::string openai_payload_hash;
  std::string request_envelope_hash;
};
DistributionTrace distribution_trace(const protocol::SecureChatRequest& request,
                                     const nlohmann::ordered_json& payload);

// The digests every record of one sealed call repeats, worked out once per
// call: each costs a pass over the sealed payload.
struct OutboundDigests {
  DistributionTrace trace;
  std::string request_ciphertext_hash;
};
OutboundDigests outbound_digests(const protocol::SecureChatRequest& request,
                                 const nlohmann::ordered_json& payload);

// True when a non-empty message text occurs in the clear parts of the
// payload: everything but the sealed envelope texts, whose base64url may hold
// any short text by chance.
bool plaintext_leak_detected(const nlohmann::ordered_json& payload,
                             const std::vector<protocol::ChatMessage>& messages);

// The chunks of a streamed answer so far, hashed as they arrive instead of
// kept: a stream goes on for as long as its gateway keeps sending.
struct StreamedChunks {
  protocol::EncryptedResponseHasher hasher;
  std::int64_t count = 0;

  void add(const protocol::EncryptedChunk& chunk) {
    hasher.add(chunk.envelope);
    ++count;
  }
};

// What the answer side of a managed record carries.
struct ManagedAnswer {
  std::optional<int> distribution_status = std::nullopt;
  const nlohmann::ordered_json* response_headers = nullptr;  // null: {}
  const std::vector<protocol::EncryptedChunk>* chunks = nullptr;
  const StreamedChunks* streamed = nullptr;  // a streamed answer's, in place of `chunks`
  std::optional<std::int64_t> data_line_count = std::nullopt;
  std::optional<std::string> response_format = std::nullopt;
};

struct ManagedRecord {
  std::string_view status = {};
  // Only on the "sending" record: the leak check runs over them.
  const std::vector<protocol::ChatMessage>* messages = nullptr;
  ManagedAnswer answer = {};
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_category = std::nullopt;
  std::optional<std::string> error_stage = std::nullopt;
  std::string tool = std::string(kToolUser);
  std::optional<std::int64_t> latency_ms = std::nullopt;
  // The call's digests of this request and payload; null works them out.
  const OutboundDigests* digests = nullptr;
};

nlohmann::ordered_json record_connector_exchange(ConnectorRuntime& runtime,
                                                 const protocol::SecureChatRequest& request,
                                                 const nlohmann::ordered_json& outbound_payload,
                                                 const ManagedRecord& fields);

// A "connector_error" record: no messages, the chunk list (or an empty one),
// the category and the stage.
nlohmann::ordered_json record_connector_failure(
    ConnectorRuntime& runtime, const protocol::SecureChatRequest& request,
    const nlohmann::ordered_json& outbound_payload, std::string_view category,
    std::string_view stage, std::optional<std::int64_t> latency_ms, std::string_view tool,
    const ManagedAnswer& answer = {}, const OutboundDigests* digests = nullptr);

struct LocalByokRecord {
  std::string_view request_id = {};
  std::string_view client_tool = {};
  std::string_view tool = kToolUser;
  std::string_view status = {};
  std::optional<int> provider_status = std::nullopt;
  const nlohmann::ordered_json* response_headers = nullptr;  // null: {}
  std::optional<std::string> response_format = std::nullopt;
  bool native_streaming = false;
  std::optional<std::int64_t> data_event_count = std::nullopt;
  std::optional<std::int64_t> first_chunk_ms = std::nullopt;
  const nlohmann::ordered_json* usage = nullptr;  // null: none
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_category = std::nullopt;
  std::optional<std::int64_t> latency_ms = std::nullopt;
};

nlohmann::ordered_json record_local_byok_exchange(ConnectorRuntime& runtime,
                                                  const nlohmann::ordered_json& forwarded_payload,
                                                  const LocalByokRecord& fields);

}  // namespace tessaron::connector
