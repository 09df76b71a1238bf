#pragma once

// Records of the sealed chat exchange: the sealed request and the plaintext
// inside it, the sealed answer, the sealed account channel and the two
// forwarding bodies. Declarations live in secure_chat_models.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::protocol {

struct ChatMessage {
  std::string role;
  std::string content;
  static const RecordDescriptor& descriptor();
};

// Wire form of an Envelope: enc, nonce, ciphertext, all base64url.
struct SecureEnvelopeModel {
  std::string enc;
  std::string nonce;
  std::string ciphertext;
  static const RecordDescriptor& descriptor();
};

// The sealed chat request: body of the sealed chat routes and the payload of
// the "secure-envelope-v1:" text.
struct SecureChatRequest {
  std::string tenant_id;
  std::string vendor_token;  // hidden; builders leave it empty, the token travels sealed
  std::string user_key_alg = "ed25519";
  std::string envelope_alg = "x25519-hkdf-sha256-aesgcm-v1";
  std::string user_public_key;
  std::string key_id;
  std::string request_id;
  std::int64_t timestamp = 0;
  std::string nonce;
  std::string model_alias;
  std::int64_t max_tokens = 0;  // 1 to 128000
  std::string response_public_key;
  SecureEnvelopeModel envelope;
  std::string signature;
  static const RecordDescriptor& descriptor();
};

// The plaintext inside the chat envelope, sealed as its compact JSON.
struct PlainChatPayload {
  std::vector<ChatMessage> messages;
  std::optional<std::string> vendor_token;       // hidden
  std::optional<std::string> upstream_base_url;  // hidden
  std::optional<std::string> upstream_api_key;   // hidden
  std::optional<double> temperature = 0.2;       // 0 to 2
  bool stream = true;
  std::string client_tool = "OpenAI-compatible";  // one of the four tool names
  static const RecordDescriptor& descriptor();
};

struct EncryptedChunk {
  std::int64_t seq = 0;
  SecureEnvelopeModel envelope;
  static const RecordDescriptor& descriptor();
};

// JSON answer of the sealed chat route; chunks in seq order from 1.
struct SecureChatResponse {
  std::string request_id;
  std::vector<EncryptedChunk> encrypted_chunks;
  std::string audit_event_hash;
  static const RecordDescriptor& descriptor();
};

// Sealed account channel (browser pages, P-256 keys).
struct SecureAccountRequest {
  std::string tenant_id;  // not used
  std::string user_key_alg = "ecdsa-p256-sha256";
  std::string envelope_alg = "p256-hkdf-sha256-aesgcm-v1";
  std::string user_public_key;
  std::string key_id;
  std::string request_id;
  std::int64_t timestamp = 0;
  std::string nonce;
  std::string response_public_key;
  SecureEnvelopeModel envelope;
  std::string signature;
  static const RecordDescriptor& descriptor();
};

struct PlainAccountPayload {
  std::string action;  // status, requests or rotate_token
  std::string account_id;
  std::string access_token;  // hidden
  static const RecordDescriptor& descriptor();
};

struct SecureAccountResponse {
  std::string request_id;
  std::vector<EncryptedChunk> encrypted_chunks;
  static const RecordDescriptor& descriptor();
};

// Body of the distributor relay route: an OpenAI chat body carrying a sealed
// request, forwarded to the named gateway.
struct DistributionProxyRequest {
  std::string distributor_base_url;
  std::string distributor_api_key;  // hidden
  JsonObject payload;
  double timeout_seconds = 90.0;
  static const RecordDescriptor& descriptor();
};

struct UserDistributionRelayRequest {
  JsonObject payload;
  double timeout_seconds = 90.0;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
