#pragma once

// Signed payloads, associated data, signature checks, chunking and the answer
// digest of the sealed chat exchange. Every object here is signed or bound in
// its canonical JSON bytes (canonical_json_bytes).

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

inline constexpr std::string_view kEd25519KeyAlg = "ed25519";
inline constexpr std::string_view kP256KeyAlg = "ecdsa-p256-sha256";
inline constexpr std::size_t kAnswerChunkSize = 80;

Envelope to_envelope(const SecureEnvelopeModel& model);
SecureEnvelopeModel to_envelope_model(const Envelope& envelope);

// sha256_b64url of the canonical JSON of {enc, nonce, ciphertext}, so the
// key order of the envelope on the wire does not matter.
std::string envelope_hash(const SecureEnvelopeModel& envelope);

// The objects signed by the device key. They cover the envelope through its
// hash, but not vendor_token, user_key_alg, envelope_alg or user_public_key.
nlohmann::json signature_payload_for_request(const SecureChatRequest& request);
nlohmann::json signature_payload_for_account_request(const SecureAccountRequest& request);

// Associated data of the request envelopes. Besides the routing fields they
// bind every field that decides where the answer goes and which device
// signed (key_id, user_public_key, response_public_key, timestamp, nonce):
// otherwise a gateway could swap response_public_key, re-sign under a device
// key of its own and have the answer sealed to itself.
nlohmann::json request_aad(const SecureChatRequest& request);
nlohmann::json account_request_aad(const SecureAccountRequest& request);

// Associated data of answer chunk number `seq`.
nlohmann::json response_aad(const SecureChatRequest& request, std::int64_t seq);
nlohmann::json account_response_aad(const SecureAccountRequest& request, std::int64_t seq);

// Dispatch on user_key_alg: "ed25519" checks with verify_json_signature
// (whose ValueError on undecodable key or signature text passes through),
// "ecdsa-p256-sha256" with verify_web_p256_signature; anything else is false.
bool verify_request_signature(const SecureChatRequest& request);
bool verify_account_signature(const SecureAccountRequest& request);

// ECDSA P-256 with SHA-256 over the value's canonical JSON bytes, as browsers
// sign: the key is a base64url DER SubjectPublicKeyInfo on the P-256 curve,
// the signature raw r||s (64 bytes) or DER. Never throws; any failure is
// false.
bool verify_web_p256_signature(std::string_view public_key_b64url, const nlohmann::json& value,
                               std::string_view signature_b64url);

// Refuses (ValueError) a response key that the answer could not be sealed
// to: X25519 needs exactly 32 bytes, P-256 must load as a P-256 key. Run
// right after the signature check, before any upstream call.
void check_response_public_key(std::string_view envelope_alg, std::string_view public_key_b64url);

// The response key as check_response_public_key accepts it, loaded, so that
// the answer is sealed to the key that was checked: the X25519 check costs
// a key agreement of its own.
using ResponsePublicKey = std::variant<X25519PublicKey, P256PublicKey>;
ResponsePublicKey load_response_public_key(std::string_view envelope_alg,
                                           std::string_view public_key_b64url);

// The text cut into consecutive pieces of `chunk_size` code points (not
// bytes), the last one shorter; the empty text gives one empty piece.
std::vector<std::string> chunk_text(std::string_view text,
                                    std::size_t chunk_size = kAnswerChunkSize);

// Digest of a sealed answer for the audit record: lower-case hex SHA-256 over
// the canonical JSON bytes of each chunk's envelope in seq order, and the
// number of those bytes.
struct EncryptedResponseDigest {
  std::string encrypted_response_hash;
  std::int64_t encrypted_response_bytes = 0;
};
EncryptedResponseDigest encrypted_response_hash(std::span<const EncryptedChunk> chunks);

// The same digest fed one envelope at a time, for answers that are streamed
// and not kept.
class EncryptedResponseHasher {
 public:
  EncryptedResponseHasher();
  EncryptedResponseHasher(EncryptedResponseHasher&&) noexcept;
  EncryptedResponseHasher& operator=(EncryptedResponseHasher&&) noexcept;
  ~EncryptedResponseHasher();

  void add(const SecureEnvelopeModel& envelope);
  // The digest of everything added so far; adding may go on afterwards.
  EncryptedResponseDigest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaron::protocol
