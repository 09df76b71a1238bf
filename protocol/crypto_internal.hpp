#pragma once

// Internal to tessaron_protocol and its tests: OpenSSL ownership helpers, the
// shared primitives of envelopes, boxes and Merkle trees, and the seam that
// fixes the one-time key and nonce of a seal. Never include it from a public
// header: it pulls in OpenSSL.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "protocol/secretbox.hpp"

namespace tessaron::protocol::detail {

template <auto FreeFn>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const noexcept {
    FreeFn(object);
  }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSslFree<EVP_MAC_CTX_free>>;

// Clears the thread's OpenSSL error queue (so a handled failure leaves no
// stale entry for the next caller) and raises ValueError(message).
[[noreturn]] void fail(const char* message);
// fail(message) unless OpenSSL reported success (1).
inline void check(int result, const char* message) {
  if (result != 1) fail(message);
}
// Takes ownership of a freshly made OpenSSL object or fails.
template <typename Ptr, typename T>
Ptr owned(T* object, const char* message) {
  if (object == nullptr) fail(message);
  return Ptr(object);
}

// Wipes secret bytes so they do not outlive their use.
class Wiped {
 public:
  explicit Wiped(std::span<std::uint8_t> secret) noexcept : secret_(secret) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped();

 private:
  std::span<std::uint8_t> secret_;
};

using Digest = std::array<std::uint8_t, 32>;

// Algorithms fetched once for the process. OpenSSL 3 looks an algorithm up
// in its provider tables, under locks shared by every thread, on each
// operation that names it (EVP_sha256() and friends included); a fetched
// one is immutable and safe to share between threads.
const EVP_MD* sha256_md();
const EVP_CIPHER* aes_256_gcm();

// Reusable SHA-256 for hot loops: one context over the shared digest.
class Sha256 {
 public:
  Sha256();
  Digest digest(std::initializer_list<ByteView> parts);

 private:
  EvpMdCtxPtr ctx_;
};
Digest sha256(ByteView data);
Digest sha256(std::initializer_list<ByteView> parts);

std::string hex_lower(ByteView data);

// HMAC over the concatenated parts into `out` (at least the digest's size);
// returns the digest's size. Fails with "HMAC computation failed".
enum class HmacDigest { sha256, sha1 };
std::size_t hmac(HmacDigest digest, ByteView key, std::initializer_list<ByteView> parts,
                 std::span<std::uint8_t> out);

// HKDF-SHA256 filling `out`.
void hkdf_sha256(ByteView input_key, ByteView salt, std::string_view info,
                 std::span<std::uint8_t> out);

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
using AesKey = std::array<std::uint8_t, 32>;
// AES-256-GCM; the result is the ciphertext followed by the 16-byte tag.
Bytes aes_gcm_seal(const AesKey& key, ByteView nonce, ByteView plaintext, ByteView associated_data);
// Raises ValueError unless the nonce is 12 bytes and the tag verifies; on a
// failed tag the partial plaintext is wiped before it is dropped.
Bytes aes_gcm_open(const AesKey& key, ByteView nonce, ByteView sealed, ByteView associated_data);

// Random bytes from the operating system's cryptographic source.
void random_bytes(std::span<std::uint8_t> out);

// Keys from their parameters and fresh keys. Making a context from a key
// type's name costs more than importing a public key (OpenSSL 3.0 looks the
// name up in its key managers, its legacy method tables and its engines), so
// each thread keeps one context per type for each of the two; they are
// written to on use and never shared.
enum class KeyType { x25519, ed25519, p256 };
// As EVP_PKEY_fromdata with `selection`; fails with `message` when OpenSSL
// refuses the parameters.
EvpPkeyPtr key_from_params(KeyType type, int selection, const OSSL_PARAM* params,
                           const char* message);
// As EVP_PKEY_Q_keygen; fails with "key generation failed".
EvpPkeyPtr generated_key(KeyType type);

// The operation a private key is used for, initialised once when the key is
// made. OpenSSL 3.0 looks the key exchange or the signature scheme up again
// on every fresh init and has no way to hand it one already fetched; a copy
// of an initialised context takes it along. The context is only ever copied
// (a const use), so keys shared between threads share it too.
struct PreparedOperation {
  EvpPkeyCtxPtr derive;  // X25519 and P-256 private keys
  EvpMdCtxPtr sign;      // Ed25519 private keys
};

struct KeyAccess {
  template <typename Key>
  static EVP_PKEY* get(const Key& key) {
    const OwnedKey& base = key;
    if (!base.key_) fail("key has been moved from");
    return base.key_.get();
  }
  // The key's prepared operation; present on every private key.
  template <typename Key>
  static const PreparedOperation& prepared(const Key& key) {
    const OwnedKey& base = key;
    if (!base.key_ || !base.prepared_) fail("key has been moved from");
    return *base.prepared_;
  }
  template <typename Key>
  static Key adopt(EvpPkeyPtr key) {
    auto prepared = prepare<Key>(key.get());
    Key out(key.release());
    OwnedKey& base = out;
    base.prepared_ = std::move(prepared);
    return out;
  }

 private:
  template <typename Key>
  static std::shared_ptr<const PreparedOperation> prepare(EVP_PKEY* key) {
    if constexpr (std::is_same_v<Key, X25519PrivateKey> || std::is_same_v<Key, P256PrivateKey>) {
      return prepared_derive(key);
    } else if constexpr (std::is_same_v<Key, Ed25519PrivateKey>) {
      return prepared_sign(key);
    } else {
      return nullptr;
    }
  }
  static std::shared_ptr<const PreparedOperation> prepared_derive(EVP_PKEY* key);
  static std::shared_ptr<const PreparedOperation> prepared_sign(EVP_PKEY* key);
};

// A context for one key agreement of `own` (a prepared private key),
// ready for its peer; and one for one signature.
EvpPkeyCtxPtr derive_context(const PreparedOperation& own);
EvpMdCtxPtr sign_context(const PreparedOperation& own);

// Seam for golden byte tests (and for helpers that build on seals and need
// their own golden tests): seals with a caller-chosen one-time private key
// and nonce instead of fresh random ones. `one_time_private_key` is the raw
// 32-byte X25519 scalar, or the 32-byte big-endian P-256 scalar (1..n-1).
// Production code never calls these.
struct SealMaterial {
  Bytes one_time_private_key;
  Bytes nonce;
};
Envelope encrypt_for_public_key_with(std::string_view recipient_public_key_b64url,
                                     ByteView plaintext, ByteView associated_data,
                                     const SealMaterial& material);
Envelope encrypt_for_p256_public_key_with(std::string_view recipient_public_key_b64url,
                                          ByteView plaintext, ByteView associated_data,
                                          const SealMaterial& material);
SecretBox encrypt_secretbox_with(const SecretBoxKey& key, std::string_view plaintext,
                                 ByteView associated_data, ByteView nonce);

// DER SubjectPublicKeyInfo of a P-256 key with its uncompressed point.
inline constexpr std::size_t kP256SpkiSize = 91;
using P256Spki = std::array<std::uint8_t, kP256SpkiSize>;
void p256_spki_der(EVP_PKEY* key, P256Spki& out);

// A P-256 private key from its 32-byte big-endian scalar; tests open known
// envelopes with it.
P256PrivateKey p256_private_key_from_scalar(ByteView scalar);

}  // namespace tessaron::protocol::detail
