#include "protocol/crypto_internal.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "protocol/errors.hpp"

namespace tessaron::protocol::detail {
namespace {

int checked_int(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) fail("input too large");
  return static_cast<int>(size);
}

}  // namespace

void fail(const char* message) {
  ERR_clear_error();
  throw ValueError(message);
}

Wiped::~Wiped() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Sha256::Sha256()
    : md_(owned<EvpMdPtr>(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA-256 unavailable")),
      ctx_(owned<EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory")) {}

Digest Sha256::digest(std::initializer_list<ByteView> parts) {
  check(EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr), "SHA-256 failed");
  for (const ByteView part : parts) {
    check(EVP_DigestUpdate(ctx_.get(), part.data(), part.size()), "SHA-256 failed");
  }
  Digest out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "SHA-256 failed");
  return out;
}

Digest sha256(ByteView data) {
  // Each EVP_Digest with EVP_sha256() looks the implementation up in the
  // provider tables and builds a context, which costs several times the hash
  // of a short text (a token, a source address); a thread keeps its own.
  thread_local Sha256 hasher;
  return hasher.digest({data});
}

std::string hex_lower(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

void hkdf_sha256(ByteView input_key, ByteView salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  const auto kdf = owned<EvpKdfPtr>(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF unavailable");
  const auto ctx = owned<EvpKdfCtxPtr>(EVP_KDF_CTX_new(kdf.get()), "out of memory");
  char digest_name[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads these buffers.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "key derivation failed");
}

Bytes aes_gcm_seal(const AesKey& key, ByteView nonce, ByteView plaintext,
                   ByteView associated_data) {
  if (nonce.size() != kGcmNonceSize) fail("nonce must be 12 bytes");
  const auto ctx = owned<EvpCipherCtxPtr>(EVP_CIPHER_CTX_new(), "out of memory");
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
        "encryption failed");
  int length = 0;
  if (!associated_data.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                            checked_int(associated_data.size())),
          "encryption failed");
  }
  Bytes out(plaintext.size() + kGcmTagSize);
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                            checked_int(plaintext.size())),
          "encryption failed");
  }
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &length),
        "encryption failed");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize,
                            out.data() + plaintext.size()),
        "encryption failed");
  return out;
}

Bytes aes_gcm_open(const AesKey& key, ByteView nonce, ByteView sealed, ByteView associated_data) {
  // Other nonce lengths would go through GHASH first; nothing we write uses
  // them, so refusing them closes a path that no honest sender needs.
  if (nonce.size() != kGcmNonceSize) fail("nonce must be 12 bytes");
  if (sealed.size() < kGcmTagSize) fail("ciphertext is too short");
  const std::size_t body_size = sealed.size() - kGcmTagSize;
  const auto ctx = owned<EvpCipherCtxPtr>(EVP_CIPHER_CTX_new(), "out of memory");
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
        "decryption failed");
  int length = 0;
  if (!associated_data.empty()) {
    check(EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                            checked_int(associated_data.size())),
          "decryption failed");
  }
  Bytes out(body_size);
  // Until the tag has verified, `out` holds unauthenticated bytes: wipe them
  // on every failure path.
  const auto wipe_and_fail = [&out]() {
    OPENSSL_cleanse(out.data(), out.size());
    fail("decryption failed");
  };
  if (body_size > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(),
                                         checked_int(body_size)) != 1) {
    wipe_and_fail();
  }
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body_size), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body_size, &length) != 1) {
    wipe_and_fail();
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  check(RAND_bytes(out.data(), checked_int(out.size())), "random source failed");
}

}  // namespace tessaron::protocol::detail
