#pragma once

#include <memory>
#include <string>
#include <string_view>

// OpenSSL's key object, kept opaque so that no caller sees OpenSSL headers.
struct evp_pkey_st;

namespace tessaron::protocol {

namespace detail {
struct KeyAccess;
struct PreparedOperation;

// Shared owner of one immutable OpenSSL key and, for a private key, of the
// operation context made ready for it when it was loaded. Copies share
// both; OpenSSL wipes private key material when the last owner frees it.
class OwnedKey {
 protected:
  explicit OwnedKey(evp_pkey_st* key) noexcept;
  OwnedKey(const OwnedKey& other) noexcept;
  OwnedKey& operator=(const OwnedKey& other) noexcept;
  OwnedKey(OwnedKey&&) noexcept = default;
  OwnedKey& operator=(OwnedKey&&) noexcept = default;
  ~OwnedKey();

 private:
  friend struct KeyAccess;
  struct Free {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
  std::shared_ptr<const PreparedOperation> prepared_;
};
}  // namespace detail

// Key types. Private keys have no text or stream form of their own: the only
// way out is the explicit generator text, which the caller must guard.
class X25519PrivateKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};
class X25519PublicKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};
class Ed25519PrivateKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};
class Ed25519PublicKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};
// Held in memory only; there is deliberately no text form for it.
class P256PrivateKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};
class P256PublicKey final : private detail::OwnedKey {
  friend struct detail::KeyAccess;
  using OwnedKey::OwnedKey;
};

// X25519: raw 32-byte scalar and u-coordinate, base64url (43 characters).
// Loaders raise ValueError unless the text decodes to exactly 32 bytes.
std::string generate_x25519_private_key_b64url();
X25519PrivateKey load_x25519_private_key(std::string_view private_key_b64url);
X25519PublicKey load_x25519_public_key(std::string_view public_key_b64url);
std::string x25519_public_key_b64url(const X25519PrivateKey& private_key);

// Ed25519: raw 32-byte seed and public key, base64url, same 32-byte rule.
std::string generate_ed25519_private_key_b64url();
Ed25519PrivateKey load_ed25519_private_key(std::string_view private_key_b64url);
Ed25519PublicKey load_ed25519_public_key(std::string_view public_key_b64url);
std::string ed25519_public_key_b64url(const Ed25519PrivateKey& private_key);

// P-256 (secp256r1). The public text is base64url of the DER
// SubjectPublicKeyInfo with the uncompressed point (91 bytes, 122 characters).
P256PrivateKey generate_p256_private_key();
std::string p256_public_key_b64url(const P256PrivateKey& private_key);
// Accepts either point form; raises ValueError for malformed DER,
// "expected P-256 public key" for a non-EC key and "expected P-256 curve" for
// an EC key on another curve.
P256PublicKey load_p256_public_key(std::string_view public_key_b64url);

}  // namespace tessaron::protocol
