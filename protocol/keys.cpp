/*
 * Generates, loads and exports X25519, Ed25519 and P-256 keys, converting between OpenSSL key
 * objects and base64url text. X25519 and Ed25519 share raw 32-byte helpers, while P-256 public
 * keys travel as DER. Loaded and generated handles pass through KeyAccess::adopt into a distinct
 * C++ type for each role, and KeyAccess::get takes them out again for export. Every P-256 public
 * key is rebuilt from its point, so the form it arrived in does not affect how it is written.
 */
#include "protocol/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {

namespace detail {

OwnedKey::OwnedKey(evp_pkey_st* key) noexcept : key_(key) {}

// Takes a further reference on the same OpenSSL object instead of duplicating it, and stores the
// pointer only once the count has been raised. If that fails the copy stays empty, because freeing
// a reference it never obtained would release the other owner's key.
OwnedKey::OwnedKey(const OwnedKey& other) noexcept {
  if (other.key_ && EVP_PKEY_up_ref(other.key_.get()) == 1) {
    key_.reset(other.key_.get());
    prepared_ = other.prepared_;
  }
}

OwnedKey& OwnedKey::operator=(const OwnedKey& other) noexcept {
  if (this != &other) {
    // The copy takes its reference before this object gives up its old one, so the order holds
    // even when both already share one key object.
    OwnedKey copy(other);
    key_ = std::move(copy.key_);
    prepared_ = std::move(copy.prepared_);
  }
  return *this;
}

OwnedKey::~OwnedKey() = default;

// EVP_PKEY_free lowers the count that the copy constructor raised, and frees the key only when it
// reaches zero.
void OwnedKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

}  // namespace detail

namespace {

using detail::EvpPkeyPtr;
using detail::KeyAccess;

// Length of a raw X25519 or Ed25519 key, and also of the scalar that p256_private_key_from_scalar
// takes.
constexpr std::size_t kRawKeySize = 32;
constexpr const char* kP256Group = "prime256v1";
constexpr const char* kExpectedP256Key = "expected P-256 public key";
constexpr const char* kExpectedP256Curve = "expected P-256 curve";
constexpr const char* kMalformedKey = "malformed public key DER";
// One form byte and two 32-byte coordinates; the compressed form keeps the form byte and x only,
// hence 33.
constexpr std::size_t kUncompressedPointSize = 65;
constexpr std::size_t kCompressedPointSize = 33;

// SubjectPublicKeyInfo headers of a P-256 key (id-ecPublicKey, prime256v1),
// followed by the uncompressed (65 bytes) or compressed (33 bytes) point.
constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::array<std::uint8_t, 26> kP256CompressedSpkiPrefix = {
    0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00};
// 26 + 65 = 91: header and point fill a P256Spki exactly, which p256_spki_der relies on when it
// writes into one.
static_assert(kP256SpkiPrefix.size() + kUncompressedPointSize == detail::kP256SpkiSize);

// A public key from an encoded point; OpenSSL refuses points off the curve.
// The key is told to write its point uncompressed whatever form it was read
// in, because envelope salts bind that form.
EvpPkeyPtr p256_key_from_point(ByteView point) {
  // OpenSSL's parameter constructors take non-const pointers, hence the local arrays and the
  // const_cast below. The parameters only point at this data, so it has to stay alive until
  // key_from_params returns. A size of 0 makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  char form[] = "uncompressed";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form, 0),
      OSSL_PARAM_construct_end(),
  };
  return detail::key_from_params(detail::KeyType::p256, EVP_PKEY_PUBLIC_KEY, params, kMalformedKey);
}

// Decodes a 32-byte raw key text; the decoded copy is wiped once OpenSSL has
// its own. The parameters and selection are those of
// EVP_PKEY_new_raw_private_key / EVP_PKEY_new_raw_public_key.
template <typename Key>
Key load_raw_key(std::string_view text, detail::KeyType type, const char* parameter,
                 const char* length_message) {
  Bytes raw = b64url_decode(text);
  // Declared after the buffer so that it is destroyed first, while the bytes still exist, and
  // ahead of the length check so that a text of the wrong length is wiped too when the throw
  // leaves the function.
  detail::Wiped wipe(raw);
  if (raw.size() != kRawKeySize) throw ValueError(length_message);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(parameter, raw.data(), raw.size()),
      OSSL_PARAM_construct_end(),
  };
  // The length message is passed on as the error text here as well, so a caller sees one message
  // whether the size or OpenSSL's import was at fault.
  return KeyAccess::adopt<Key>(
      detail::key_from_params(type, EVP_PKEY_KEYPAIR, params, length_message));
}

std::string generate_raw_private_key_b64url(detail::KeyType type) {
  const EvpPkeyPtr key = detail::generated_key(type);
  std::array<std::uint8_t, kRawKeySize> raw{};
  detail::Wiped wipe(raw);
  // Holds the room available on entry and the bytes written on return. Both raw key types fill all
  // 32, so the whole array is encoded.
  std::size_t length = raw.size();
  detail::check(EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length),
                "key generation failed");
  return b64url_encode(raw);
}

// Accepts a private key handle too, since OpenSSL keeps the public half with it; the two functions
// that derive a public text from a private key depend on this. The bytes are public, so nothing is
// wiped.
std::string raw_public_key_b64url(EVP_PKEY* key) {
  std::array<std::uint8_t, kRawKeySize> raw{};
  std::size_t length = raw.size();
  detail::check(EVP_PKEY_get_raw_public_key(key, raw.data(), &length), "public key unavailable");
  return b64url_encode(raw);
}

}  // namespace

std::string generate_x25519_private_key_b64url() {
  return generate_raw_private_key_b64url(detail::KeyType::x25519);
}

// Only the private half is supplied. OpenSSL computes the public half from it on import, so
// x25519_public_key_b64url works on a loaded key as it does for the Ed25519 pair.
X25519PrivateKey load_x25519_private_key(std::string_view private_key_b64url) {
  return load_raw_key<X25519PrivateKey>(private_key_b64url, detail::KeyType::x25519,
                                        OSSL_PKEY_PARAM_PRIV_KEY,
                                        "X25519 private key must be 32 bytes");
}

X25519PublicKey load_x25519_public_key(std::string_view public_key_b64url) {
  return load_raw_key<X25519PublicKey>(public_key_b64url, detail::KeyType::x25519,
                                       OSSL_PKEY_PARAM_PUB_KEY,
                                       "X25519 public key must be 32 bytes");
}

std::string x25519_public_key_b64url(const X25519PrivateKey& private_key) {
  return raw_public_key_b64url(KeyAccess::get(private_key));
}

std::string generate_ed25519_private_key_b64url() {
  return generate_raw_private_key_b64url(detail::KeyType::ed25519);
}

Ed25519PrivateKey load_ed25519_private_key(std::string_view private_key_b64url) {
  return load_raw_key<Ed25519PrivateKey>(private_key_b64url, detail::KeyType::ed25519,
                                         OSSL_PKEY_PARAM_PRIV_KEY,
                                         "Ed25519 private key must be 32 bytes");
}

Ed25519PublicKey load_ed25519_public_key(std::string_view public_key_b64url) {
  return load_raw_key<Ed25519PublicKey>(public_key_b64url, detail::KeyType::ed25519,
                                        OSSL_PKEY_PARAM_PUB_KEY,
                                        "Ed25519 public key must be 32 bytes");
}

std::string ed25519_public_key_b64url(const Ed25519PrivateKey& private_key) {
  return raw_public_key_b64url(KeyAccess::get(private_key));
}

P256PrivateKey generate_p256_private_key() {
  return KeyAccess::adopt<P256PrivateKey>(detail::generated_key(detail::KeyType::p256));
}

std::string p256_public_key_b64url(const P256PrivateKey& private_key) {
  detail::P256Spki der{};
  detail::p256_spki_der(KeyAccess::get(private_key), der);
  return b64url_encode(der);
}

P256PublicKey load_p256_public_key(std::string_view public_key_b64url) {
  const Bytes der = b64url_decode(public_key_b64url);
  const ByteView view(der);
  // OpenSSL's generic DER decoder costs several times an ECDH, and every
  // envelope opening loads a key: the two P-256 forms we meet are read
  // directly; anything else goes through the decoder to be classified.
  struct Form {
    ByteView prefix;
    std::size_t point_size;
  };
  const Form forms[] = {{kP256SpkiPrefix, kUncompressedPointSize},
                        {kP256CompressedSpkiPrefix, kCompressedPointSize}};
  for (const Form& form : forms) {
    // The size is compared first so that std::equal cannot read past a short input: 26 + 65 = 91
    // bytes selects the uncompressed form, 26 + 33 = 59 the compressed one. After a match only the
    // point remains to be checked, which p256_key_from_point leaves to OpenSSL.
    if (view.size() == form.prefix.size() + form.point_size &&
        std::equal(form.prefix.begin(), form.prefix.end(), view.begin())) {
      return KeyAccess::adopt<P256PublicKey>(p256_key_from_point(view.subspan(form.prefix.size())));
    }
  }

  const unsigned char* cursor = der.data();
  auto key = EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_PUBKEY moves the cursor past what it consumed, so a cursor short of the end means trailing
  // bytes, and these are refused. The order of the checks decides the message: malformed first,
  // then not EC, then the wrong curve.
  if (!key || cursor != der.data() + der.size()) detail::fail(kMalformedKey);
  if (!EVP_PKEY_is_a(key.get(), "EC")) detail::fail(kExpectedP256Key);
  std::array<char, 64> group{};
  std::size_t group_length = 0;
  // A group name that cannot be read, or does not fit the buffer, is reported as a wrong curve
  // too.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                     group.size(), &group_length) != 1 ||
      std::string_view(group.data(), group_length) != kP256Group) {
    detail::fail(kExpectedP256Curve);
  }
  // A P-256 key in some other valid DER form: re-read its point so that it
  // re-encodes uncompressed, as envelope salts require.
  std::array<std::uint8_t, kUncompressedPointSize> point{};
  std::size_t point_length = 0;
  // The point may come back in either form, so the returned length, not the array size, says how
  // much of the buffer is used. The array has room for the longer form.
  detail::check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                point.size(), &point_length),
                kMalformedKey);
  if (point_length < kCompressedPointSize) detail::fail(kMalformedKey);  // point at infinity
  return KeyAccess::adopt<P256PublicKey>(p256_key_from_point(ByteView(point.data(), point_length)));
}

namespace detail {

// OpenSSL writes the point directly into its final place at offset 26, and the fixed header is
// laid in front once the point has been checked. The header fits only an uncompressed point, which
// is why p256_key_from_point sets that output form.
void p256_spki_der(EVP_PKEY* key, P256Spki& out) {
  std::size_t length = 0;
  check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                        out.data() + kP256SpkiPrefix.size(),
                                        out.size() - kP256SpkiPrefix.size(), &length),
        "public key unavailable");
  // Length alone is not enough: the hybrid encoding is 65 bytes as well but begins with a byte
  // other than 0x04.
  if (length != kUncompressedPointSize || out[kP256SpkiPrefix.size()] != 0x04) {
    fail("public key unavailable");
  }
  std::copy(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), out.begin());
}

P256PrivateKey p256_private_key_from_scalar(ByteView scalar) {
  if (scalar.size() != kRawKeySize) throw ValueError("P-256 scalar must be 32 bytes");
  // PKCS#8 PrivateKeyInfo holding an ECPrivateKey on prime256v1 without its
  // public key, which OpenSSL then computes from the scalar.
  static constexpr std::array<std::uint8_t, 35> kPrefix = {
      0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03,
      0x01, 0x07, 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
  std::array<std::uint8_t, kPrefix.size() + kRawKeySize> der{};
  // The assembled DER contains the secret scalar, so it is wiped on the error paths as well as on
  // success.
  Wiped wipe(der);
  std::copy(kPrefix.begin(), kPrefix.end(), der.begin());
  std::copy(scalar.begin(), scalar.end(), der.begin() + kPrefix.size());
  const unsigned char* cursor = der.data();
  auto key = owned<EvpPkeyPtr>(d2i_PrivateKey_ex(EVP_PKEY_EC, nullptr, &cursor,
                                                 static_cast<long>(der.size()), nullptr, nullptr),
                               "invalid P-256 scalar");
  const auto ctx = owned<EvpPkeyCtxPtr>(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                        "out of memory");
  // Decoding does not replace this range check: a usable scalar is at least 1 and below the group
  // order, and 32 bytes can also hold zero or larger values.
  check(EVP_PKEY_private_check(ctx.get()), "invalid P-256 scalar");
  return KeyAccess::adopt<P256PrivateKey>(std::move(key));
}

}  // namespace detail
}  // namespace tessaron::protocol
