#include "protocol/crypto_internal.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <tuple>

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

// The fetched algorithms below are kept for the life of the process and never
// freed, so that a worker still hashing while the process exits never finds
// them gone.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail("SHA-256 unavailable");
  return md;
}

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) fail("AES-256-GCM unavailable");
  return cipher;
}

Sha256::Sha256() : ctx_(owned<EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory")) {}

Digest Sha256::digest(std::initializer_list<ByteView> parts) {
  check(EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr), "SHA-256 failed");
  for (const ByteView part : parts) {
    check(EVP_DigestUpdate(ctx_.get(), part.data(), part.size()), "SHA-256 failed");
  }
  Digest out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "SHA-256 failed");
  return out;
}

namespace {

// A context per thread: each new one costs several times the hash of a
// short text (a token, a source address, an envelope's salt).
Sha256& thread_hasher() {
  thread_local Sha256 hasher;
  return hasher;
}

}  // namespace

Digest sha256(ByteView data) { return thread_hasher().digest({data}); }

Digest sha256(std::initializer_list<ByteView> parts) { return thread_hasher().digest(parts); }

std::string hex_lower(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {

constexpr const char* kHmacFailed = "HMAC computation failed";

// HMAC with its digest already bound. Naming the digest to a fresh MAC
// context fetches it again on every use; copies of one bound context do not.
// The prototype is only ever copied, a const use that OpenSSL allows from
// many threads at once.
EVP_MAC_CTX* bound_hmac(const char* digest_name) {
  EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* const ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) return nullptr;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

const EVP_MAC_CTX* hmac_prototype(HmacDigest digest) {
  static EVP_MAC_CTX* const sha256 = bound_hmac("SHA256");
  static EVP_MAC_CTX* const sha1 = bound_hmac("SHA1");
  EVP_MAC_CTX* const prototype = digest == HmacDigest::sha256 ? sha256 : sha1;
  if (prototype == nullptr) fail(kHmacFailed);
  return prototype;
}

}  // namespace

std::size_t hmac(HmacDigest digest, ByteView key, std::initializer_list<ByteView> parts,
                 std::span<std::uint8_t> out) {
  const auto ctx = owned<EvpMacCtxPtr>(EVP_MAC_CTX_dup(hmac_prototype(digest)), kHmacFailed);
  // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer.
  static const std::uint8_t kEmpty = 0;
  check(EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr),
        kHmacFailed);
  for (const ByteView part : parts) {
    if (!part.empty()) check(EVP_MAC_update(ctx.get(), part.data(), part.size()), kHmacFailed);
  }
  std::size_t length = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()), kHmacFailed);
  return length;
}

void hkdf_sha256(ByteView input_key, ByteView salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  // Extract and expand over the bound HMAC. OpenSSL 3.0's own HKDF takes
  // its digest by name and fetches it, and its HMAC, on every derivation,
  // which costs more than the two HMACs a 32-byte key needs.
  constexpr std::size_t kMaxBlocks = 255;
  if (out.size() > kMaxBlocks * std::tuple_size_v<Digest>) fail("key derivation failed");
  Digest prk{};
  Wiped wipe_prk(prk);
  hmac(HmacDigest::sha256, salt, {input_key}, prk);
  Digest block{};
  Wiped wipe_block(block);
  std::size_t previous = 0;
  for (std::uint8_t counter = 1; !out.empty(); ++counter) {
    const std::uint8_t index[] = {counter};
    hmac(HmacDigest::sha256, prk, {ByteView(block.data(), previous), as_byte_view(info), index},
         block);
    previous = block.size();
    const std::size_t taken = std::min(out.size(), block.size());
    std::copy_n(block.begin(), taken, out.begin());
    out = out.subspan(taken);
  }
}

Bytes aes_gcm_seal(const AesKey& key, ByteView nonce, ByteView plaintext,
                   ByteView associated_data) {
  if (nonce.size() != kGcmNonceSize) fail("nonce must be 12 bytes");
  const auto ctx = owned<EvpCipherCtxPtr>(EVP_CIPHER_CTX_new(), "out of memory");
  check(EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr),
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
  check(EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr),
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

namespace {

constexpr std::size_t kKeyTypes = 3;

const char* key_type_name(KeyType type) {
  switch (type) {
    case KeyType::x25519:
      return "X25519";
    case KeyType::ed25519:
      return "ED25519";
    case KeyType::p256:
      return "EC";
  }
  fail("unknown key type");
}

struct KeyContexts {
  std::array<EvpPkeyCtxPtr, kKeyTypes> from_params;
  std::array<EvpPkeyCtxPtr, kKeyTypes> generate;
};

KeyContexts& thread_key_contexts() {
  thread_local KeyContexts contexts;
  return contexts;
}

EVP_PKEY_CTX* from_params_context(KeyType type) {
  EvpPkeyCtxPtr& slot = thread_key_contexts().from_params[static_cast<std::size_t>(type)];
  if (!slot) {
    auto ctx = owned<EvpPkeyCtxPtr>(
        EVP_PKEY_CTX_new_from_name(nullptr, key_type_name(type), nullptr), "out of memory");
    check(EVP_PKEY_fromdata_init(ctx.get()), "out of memory");
    slot = std::move(ctx);
  }
  return slot.get();
}

EVP_PKEY_CTX* generate_context(KeyType type) {
  constexpr const char* kFailed = "key generation failed";
  EvpPkeyCtxPtr& slot = thread_key_contexts().generate[static_cast<std::size_t>(type)];
  if (!slot) {
    auto ctx = owned<EvpPkeyCtxPtr>(
        EVP_PKEY_CTX_new_from_name(nullptr, key_type_name(type), nullptr), kFailed);
    check(EVP_PKEY_keygen_init(ctx.get()), kFailed);
    if (type == KeyType::p256) check(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), kFailed);
    slot = std::move(ctx);
  }
  return slot.get();
}

}  // namespace

EvpPkeyPtr key_from_params(KeyType type, int selection, const OSSL_PARAM* params,
                           const char* message) {
  EVP_PKEY* key = nullptr;
  // OSSL_PARAM arrays are taken as non-const but only read.
  if (EVP_PKEY_fromdata(from_params_context(type), &key, selection,
                        const_cast<OSSL_PARAM*>(params)) != 1) {
    fail(message);
  }
  return EvpPkeyPtr(key);
}

EvpPkeyPtr generated_key(KeyType type) {
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_generate(generate_context(type), &key), "key generation failed");
  return EvpPkeyPtr(key);
}

std::shared_ptr<const PreparedOperation> KeyAccess::prepared_derive(EVP_PKEY* key) {
  auto prepared = std::make_shared<PreparedOperation>();
  prepared->derive =
      owned<EvpPkeyCtxPtr>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "out of memory");
  check(EVP_PKEY_derive_init(prepared->derive.get()), "key agreement failed");
  return prepared;
}

std::shared_ptr<const PreparedOperation> KeyAccess::prepared_sign(EVP_PKEY* key) {
  auto prepared = std::make_shared<PreparedOperation>();
  prepared->sign = owned<EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory");
  // Ed25519 is the pure scheme: no digest is named.
  check(
      EVP_DigestSignInit_ex(prepared->sign.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr),
      "signing failed");
  return prepared;
}

EvpPkeyCtxPtr derive_context(const PreparedOperation& own) {
  if (!own.derive) fail("key agreement failed");
  return owned<EvpPkeyCtxPtr>(EVP_PKEY_CTX_dup(own.derive.get()), "key agreement failed");
}

EvpMdCtxPtr sign_context(const PreparedOperation& own) {
  if (!own.sign) fail("signing failed");
  auto ctx = owned<EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory");
  check(EVP_MD_CTX_copy_ex(ctx.get(), own.sign.get()), "signing failed");
  return ctx;
}

}  // namespace tessaron::protocol::detail
