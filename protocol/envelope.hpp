#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/keys.hpp"

namespace tessaron::protocol {

inline constexpr std::string_view kX25519EnvelopeAlg = "x25519-hkdf-sha256-aesgcm-v1";
inline constexpr std::string_view kP256EnvelopeAlg = "p256-hkdf-sha256-aesgcm-v1";

// A payload sealed to one recipient public key. All three fields are
// base64url: `enc` the sender's one-time public key (raw 32 bytes for X25519,
// DER SubjectPublicKeyInfo for P-256), `nonce` 12 bytes, `ciphertext` the
// AES-256-GCM output with its 16-byte tag appended.
struct Envelope {
  std::string enc;
  std::string nonce;
  std::string ciphertext;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Each seal uses a fresh one-time key pair and a fresh random nonce, so two
// seals of the same plaintext never share any field. Opening raises
// ValueError for undecodable fields, a wrong key, other associated data or
// any changed byte; it never returns unauthenticated plaintext.
Envelope encrypt_for_public_key(std::string_view recipient_public_key_b64url, ByteView plaintext,
                                ByteView associated_data = {});
// The same to a key already loaded, for senders that seal to one key often
// (every chunk of an answer).
Envelope encrypt_for_public_key(const X25519PublicKey& recipient, ByteView plaintext,
                                ByteView associated_data = {});
Bytes decrypt_from_envelope(const X25519PrivateKey& private_key, const Envelope& envelope,
                            ByteView associated_data = {});

Envelope encrypt_for_p256_public_key(std::string_view recipient_public_key_b64url,
                                     ByteView plaintext, ByteView associated_data = {});
Envelope encrypt_for_p256_public_key(const P256PublicKey& recipient, ByteView plaintext,
                                     ByteView associated_data = {});
Bytes decrypt_from_p256_envelope(const P256PrivateKey& private_key, const Envelope& envelope,
                                 ByteView associated_data = {});

// Envelopes to one recipient under a single key agreement: one one-time key
// pair and one derived key for the whole series, each envelope under a nonce
// of its own (a random base with the envelope's index XORed into its last
// eight bytes, so no nonce repeats under that key). Each opens on its own as
// any envelope does (decrypt_from_envelope, decrypt_from_p256_envelope). They
// share `enc`, which tells whoever sees two of them that one agreement holds
// them all: only for envelopes that stay with their sender (the record of an
// answer the relay gives in the clear), never for a payload a peer receives.
// Not for sharing between threads.
class EnvelopeSeries {
 public:
  explicit EnvelopeSeries(const X25519PublicKey& recipient);
  explicit EnvelopeSeries(const P256PublicKey& recipient);
  EnvelopeSeries(const EnvelopeSeries&) = delete;
  EnvelopeSeries& operator=(const EnvelopeSeries&) = delete;
  ~EnvelopeSeries();

  Envelope seal(ByteView plaintext, ByteView associated_data = {});

 private:
  EnvelopeSeries(evp_pkey_st* recipient, bool p256);

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 12> base_nonce_{};
  std::string enc_;
  std::uint64_t sealed_ = 0;
};

// JSON form: {"enc", "nonce", "ciphertext"} in that order. The reader takes
// exactly those three text members (others are ignored) and raises ValueError
// when one is missing or not text.
nlohmann::ordered_json envelope_to_dict(const Envelope& envelope);
Envelope envelope_from_dict(const nlohmann::json& value);
Envelope envelope_from_dict(const nlohmann::ordered_json& value);

}  // namespace tessaron::protocol
