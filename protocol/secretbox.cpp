#include "protocol/secretbox.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::protocol {
namespace {

constexpr std::string_view kSecretBoxInfo = "keelwire-relay-secretbox-v1";
constexpr std::string_view kSecretBoxSaltLabel = "amber-ledger-boxkeys-derive-mix";

detail::AesKey aes_key(const SecretBoxKey& key) {
  detail::AesKey out{};
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
  return out;
}

}  // namespace

SecretBoxKey::SecretBoxKey(ByteView key) {
  if (key.size() != kSize) throw ValueError("secret-box key must be 32 bytes");
  std::copy(key.begin(), key.end(), key_.begin());
}

SecretBoxKey::~SecretBoxKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

SecretBoxKey derive_secretbox_key(ByteView secret_material) {
  const detail::Digest salt = detail::sha256(as_byte_view(kSecretBoxSaltLabel));
  std::array<std::uint8_t, SecretBoxKey::kSize> key{};
  detail::Wiped wipe(key);
  detail::hkdf_sha256(secret_material, salt, kSecretBoxInfo, key);
  return SecretBoxKey(key);
}

SecretBox encrypt_secretbox(const SecretBoxKey& key, std::string_view plaintext,
                            ByteView associated_data) {
  std::array<std::uint8_t, detail::kGcmNonceSize> nonce{};
  detail::random_bytes(nonce);
  return detail::encrypt_secretbox_with(key, plaintext, associated_data, nonce);
}

std::string decrypt_secretbox(const SecretBoxKey& key, const SecretBox& box,
                              ByteView associated_data) {
  const Bytes nonce = b64url_decode(box.nonce);
  const Bytes sealed = b64url_decode(box.ciphertext);
  detail::AesKey raw_key = aes_key(key);
  detail::Wiped wipe_key(raw_key);
  Bytes plain = detail::aes_gcm_open(raw_key, nonce, sealed, associated_data);
  detail::Wiped wipe_plain(plain);
  if (!is_valid_utf8({reinterpret_cast<const char*>(plain.data()), plain.size()}))
    throw ValueError("secret box plaintext is not valid UTF-8");
  return to_string(plain);
}

namespace detail {

SecretBox encrypt_secretbox_with(const SecretBoxKey& key, std::string_view plaintext,
                                 ByteView associated_data, ByteView nonce) {
  AesKey raw_key = aes_key(key);
  Wiped wipe_key(raw_key);
  const Bytes sealed = aes_gcm_seal(raw_key, nonce, as_byte_view(plaintext), associated_data);
  return SecretBox{b64url_encode(nonce), b64url_encode(sealed)};
}

}  // namespace detail
}  // namespace tessaron::protocol
