#pragma once

// The caller's side of a sealed chat call (the connector): a device identity,
// the sealed request builder and the openers of sealed answers.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

// A device signing identity. Immutable; the private key text is wiped when
// the identity goes away and has no printed form. The key is also held
// loaded, so signing a request does not derive its public half again.
class ClientIdentity {
 public:
  // Raises ValueError unless `signing_private_key` is an Ed25519 key text.
  ClientIdentity(std::string key_id, std::string signing_private_key);
  // Over a key held only as a key object (the relay signing for its cloud
  // users): signing_private_key() is then empty, as the key has no text.
  ClientIdentity(std::string key_id, const Ed25519PrivateKey& signing_key);
  ClientIdentity(const ClientIdentity&) = default;
  ClientIdentity& operator=(const ClientIdentity&) = default;
  ~ClientIdentity();

  const std::string& key_id() const { return key_id_; }
  const std::string& signing_private_key() const { return signing_private_key_; }
  const std::string& signing_public_key() const { return signing_public_key_; }
  const Ed25519PrivateKey& signing_key() const { return signing_key_; }

 private:
  std::string key_id_;
  std::string signing_private_key_;
  Ed25519PrivateKey signing_key_;
  std::string signing_public_key_;
};

// A new Ed25519 identity; the key id is the given one or "device-" and 12
// hex digits of a random version-4 UUID.
ClientIdentity generate_client_identity(std::optional<std::string> key_id = std::nullopt);

// The named inputs of build_secure_chat_request. Holds secrets (vendor token,
// upstream key): never print it.
struct SecureChatRequestOptions {
  std::string relay_public_key;  // X25519 key text of the relay
  std::string tenant_id;
  std::string vendor_token;  // travels sealed only
  std::vector<ChatMessage> messages;
  std::string model_alias;
  std::int64_t max_tokens = 0;
  std::optional<double> temperature = 0.2;
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;
  std::optional<std::string> request_id;  // absent or empty: "req_" + 32 random hex digits
  std::optional<std::string> nonce;       // absent or empty: 32 random hex digits
  std::optional<std::int64_t> timestamp;  // absent or 0: now
  std::optional<std::string> client_tool;
  std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
};

// The request and the X25519 key that opens its answer. The key belongs to
// the one call that built it.
struct SecureRequestBundle {
  SecureChatRequest request;
  X25519PrivateKey response_private_key;
};

// A call's plain parts: its payload and its request without envelope or
// signature, with the defaults and checks of build_secure_chat_request and
// the given answer key text. For a caller that takes the call itself and
// seals nothing; build_secure_chat_request starts from the same parts.
struct PlainChatCall {
  SecureChatRequest request;
  PlainChatPayload payload;
};
PlainChatCall plain_chat_call(const SecureChatRequestOptions& options,
                              const ClientIdentity& identity, std::string response_public_key);

// Seals the chat to the relay and signs the request. Raises ValueError for a
// relay key that is not 32 bytes and ValidationError when max_tokens or
// temperature break their limits; nothing is sealed then.
SecureRequestBundle build_secure_chat_request(const SecureChatRequestOptions& options,
                                              const ClientIdentity& identity);
// The same sealed to the relay's key already loaded, for a caller that
// seals every call to one key; options.relay_public_key is not read.
SecureRequestBundle build_secure_chat_request(const SecureChatRequestOptions& options,
                                              const ClientIdentity& identity,
                                              const X25519PublicKey& relay_key);

// Opens one answer chunk under the associated data of its own seq, as a
// stream opens each chunk on arrival; ValueError when it does not open or
// is not UTF-8 text on its own.
std::string open_answer_chunk(const SecureChatRequest& request,
                              const X25519PrivateKey& response_private_key,
                              const EncryptedChunk& chunk);

// Opens answer chunks and concatenates their texts. Every chunk must carry
// seq i + 1 at list position i: a reordered, repeated or missing chunk fails
// the whole open, as does any chunk that does not open (ValueError); no
// partial text is returned.
std::string open_answer_chunks(const SecureChatRequest& request,
                               const X25519PrivateKey& response_private_key,
                               std::span<const EncryptedChunk> chunks);

// The JSON answer (an object with `encrypted_chunks`).
std::string decrypt_secure_chat_response(const SecureChatRequest& request,
                                         const X25519PrivateKey& response_private_key,
                                         const nlohmann::json& answer);

// A JSON-lines answer: blank lines are skipped, every other line must be a
// JSON object ("encrypted chunk must be a JSON object").
struct NdjsonAnswer {
  std::string text;
  std::vector<EncryptedChunk> chunks;
};
NdjsonAnswer decrypt_secure_chat_ndjson(const SecureChatRequest& request,
                                        const X25519PrivateKey& response_private_key,
                                        std::string_view ndjson);

}  // namespace tessaron::protocol
