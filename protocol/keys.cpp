#include "protocol/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <array>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {

namespace detail {

OwnedKey::OwnedKey(evp_pkey_st* key) noexcept : key_(key) {}

OwnedKey::OwnedKey(const OwnedKey& other) noexcept {
  if (other.key_ && EVP_PKEY_up_ref(other.key_.get()) == 1) key_.reset(other.key_.get());
}

OwnedKey& OwnedKey::operator=(const OwnedKey& other) noexcept {
  if (this != &other) {
    OwnedKey copy(other);
    key_ = std::move(copy.key_);
  }
  return *this;
}

OwnedKey::~OwnedKey() = default;

void OwnedKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

}  // namespace detail

namespace {

using detail::EvpPkeyPtr;
using detail::KeyAccess;

constexpr std::size_t kRawKeySize = 32;
constexpr const char* kP256Group = "prime256v1";
constexpr const char* kExpectedP256Key = "expected P-256 public key";
constexpr const char* kExpectedP256Curve = "expected P-256 curve";

// Decodes a 32-byte raw key text; the decoded copy is wiped once OpenSSL has
// its own.
template <typename Key, auto MakeRaw>
Key load_raw_key(std::string_view text, const char* algorithm, const char* length_message) {
  Bytes raw = b64url_decode(text);
  detail::Wiped wipe(raw);
  if (raw.size() != kRawKeySize) throw ValueError(length_message);
  return KeyAccess::adopt<Key>(detail::owned<EvpPkeyPtr>(
      MakeRaw(nullptr, algorithm, nullptr, raw.data(), raw.size()), length_message));
}

std::string generate_raw_private_key_b64url(const char* algorithm) {
  const auto key = detail::owned<EvpPkeyPtr>(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm),
                                             "key generation failed");
  std::array<std::uint8_t, kRawKeySize> raw{};
  detail::Wiped wipe(raw);
  std::size_t length = raw.size();
  detail::check(EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length),
                "key generation failed");
  return b64url_encode(raw);
}

std::string raw_public_key_b64url(EVP_PKEY* key) {
  std::array<std::uint8_t, kRawKeySize> raw{};
  std::size_t length = raw.size();
  detail::check(EVP_PKEY_get_raw_public_key(key, raw.data(), &length), "public key unavailable");
  return b64url_encode(raw);
}

}  // namespace

std::string generate_x25519_private_key_b64url() {
  return generate_raw_private_key_b64url("X25519");
}

X25519PrivateKey load_x25519_private_key(std::string_view private_key_b64url) {
  return load_raw_key<X25519PrivateKey, EVP_PKEY_new_raw_private_key_ex>(
      private_key_b64url, "X25519", "X25519 private key must be 32 bytes");
}

X25519PublicKey load_x25519_public_key(std::string_view public_key_b64url) {
  return load_raw_key<X25519PublicKey, EVP_PKEY_new_raw_public_key_ex>(
      public_key_b64url, "X25519", "X25519 public key must be 32 bytes");
}

std::string x25519_public_key_b64url(const X25519PrivateKey& private_key) {
  return raw_public_key_b64url(KeyAccess::get(private_key));
}

std::string generate_ed25519_private_key_b64url() {
  return generate_raw_private_key_b64url("ED25519");
}

Ed25519PrivateKey load_ed25519_private_key(std::string_view private_key_b64url) {
  return load_raw_key<Ed25519PrivateKey, EVP_PKEY_new_raw_private_key_ex>(
      private_key_b64url, "ED25519", "Ed25519 private key must be 32 bytes");
}

Ed25519PublicKey load_ed25519_public_key(std::string_view public_key_b64url) {
  return load_raw_key<Ed25519PublicKey, EVP_PKEY_new_raw_public_key_ex>(
      public_key_b64url, "ED25519", "Ed25519 public key must be 32 bytes");
}

std::string ed25519_public_key_b64url(const Ed25519PrivateKey& private_key) {
  return raw_public_key_b64url(KeyAccess::get(private_key));
}

P256PrivateKey generate_p256_private_key() {
  return KeyAccess::adopt<P256PrivateKey>(detail::owned<EvpPkeyPtr>(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "key generation failed"));
}

std::string p256_public_key_b64url(const P256PrivateKey& private_key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(KeyAccess::get(private_key), &der);
  if (length <= 0) detail::fail("public key unavailable");
  const std::string text = b64url_encode(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return text;
}

P256PublicKey load_p256_public_key(std::string_view public_key_b64url) {
  const Bytes der = b64url_decode(public_key_b64url);
  const unsigned char* cursor = der.data();
  auto key = EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || cursor != der.data() + der.size()) {
    detail::fail("malformed public key DER");
  }
  if (!EVP_PKEY_is_a(key.get(), "EC")) detail::fail(kExpectedP256Key);
  std::array<char, 64> group{};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                     group.size(), &group_length) != 1 ||
      std::string_view(group.data(), group_length) != kP256Group) {
    detail::fail(kExpectedP256Curve);
  }
  // A key read from a compressed point would re-encode compressed; envelope
  // salts bind the uncompressed form, so fix it once here while the key is
  // still ours alone.
  detail::check(
      EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED),
      "malformed public key DER");
  return KeyAccess::adopt<P256PublicKey>(std::move(key));
}

namespace detail {

P256PrivateKey p256_private_key_from_scalar(ByteView scalar) {
  if (scalar.size() != kRawKeySize) throw ValueError("P-256 scalar must be 32 bytes");
  // PKCS#8 PrivateKeyInfo holding an ECPrivateKey on prime256v1 without its
  // public key, which OpenSSL then computes from the scalar.
  static constexpr std::array<std::uint8_t, 35> kPrefix = {
      0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03,
      0x01, 0x07, 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
  std::array<std::uint8_t, kPrefix.size() + kRawKeySize> der{};
  Wiped wipe(der);
  std::copy(kPrefix.begin(), kPrefix.end(), der.begin());
  std::copy(scalar.begin(), scalar.end(), der.begin() + kPrefix.size());
  const unsigned char* cursor = der.data();
  auto key = owned<EvpPkeyPtr>(d2i_PrivateKey_ex(EVP_PKEY_EC, nullptr, &cursor,
                                                 static_cast<long>(der.size()), nullptr, nullptr),
                               "invalid P-256 scalar");
  const auto ctx = owned<EvpPkeyCtxPtr>(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                        "out of memory");
  check(EVP_PKEY_private_check(ctx.get()), "invalid P-256 scalar");
  return KeyAccess::adopt<P256PrivateKey>(std::move(key));
}

}  // namespace detail
}  // namespace tessaron::protocol
