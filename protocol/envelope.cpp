#include "protocol/envelope.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

using detail::AesKey;
using detail::EvpPkeyCtxPtr;
using detail::EvpPkeyPtr;
using detail::KeyAccess;

constexpr std::string_view kEnvelopeInfo = "keelwire-relay-envelope-v1";
constexpr std::size_t kX25519PublicSize = 32;
constexpr std::size_t kSharedSecretSize = 32;

// A public key in its envelope encoding, kept on the stack: seals are made by
// the thousand for streamed answers.
struct PublicBytes {
  detail::P256Spki data{};
  std::size_t size = 0;
  ByteView view() const { return ByteView(data.data(), size); }
};

PublicBytes x25519_bytes(EVP_PKEY* key) {
  PublicBytes out;
  out.size = kX25519PublicSize;
  detail::check(EVP_PKEY_get_raw_public_key(key, out.data.data(), &out.size),
                "public key unavailable");
  return out;
}

PublicBytes p256_spki_bytes(EVP_PKEY* key) {
  PublicBytes out;
  detail::p256_spki_der(key, out.data);
  out.size = out.data.size();
  return out;
}

// HKDF key of one envelope: ECDH of the key in `own` (a context ready for
// key agreement) with `peer`, salted with the one-time public key bytes
// followed by the recipient's.
AesKey envelope_key(EVP_PKEY_CTX* own, EVP_PKEY* peer, ByteView enc_bytes,
                    ByteView recipient_bytes) {
  std::array<std::uint8_t, kSharedSecretSize> shared{};
  detail::Wiped wipe_shared(shared);
  std::size_t shared_size = shared.size();
  // Every peer key here came through a loader, and OpenSSL refused points off
  // the curve while loading it. Its optional peer check would multiply by the
  // group order, as costly as the ECDH itself, and adds nothing on these
  // cofactor-1 or twist-secure curves; X25519 still refuses an all-zero
  // shared secret inside the derive.
  detail::check(EVP_PKEY_derive_set_peer_ex(own, peer, 0), "key agreement failed");
  detail::check(EVP_PKEY_derive(own, shared.data(), &shared_size), "key agreement failed");
  if (shared_size != shared.size()) detail::fail("key agreement failed");

  const detail::Digest salt = detail::sha256({enc_bytes, recipient_bytes});
  AesKey key{};
  detail::hkdf_sha256(shared, salt, kEnvelopeInfo, key);
  return key;
}

// The two variants differ only in their curve and their public key encoding.
using Encoding = PublicBytes (*)(EVP_PKEY*);

// A one-time key serves one agreement, so its context is made here; the key
// that opens brings one prepared when it was loaded.
AesKey sealing_key(const PublicBytes& enc, EVP_PKEY* one_time, EVP_PKEY* recipient,
                   Encoding encode) {
  const PublicBytes recipient_bytes = encode(recipient);
  const auto ctx = detail::owned<EvpPkeyCtxPtr>(
      EVP_PKEY_CTX_new_from_pkey(nullptr, one_time, nullptr), "out of memory");
  detail::check(EVP_PKEY_derive_init(ctx.get()), "key agreement failed");
  return envelope_key(ctx.get(), recipient, enc.view(), recipient_bytes.view());
}

Envelope seal(Encoding encode, EVP_PKEY* one_time, EVP_PKEY* recipient, ByteView nonce,
              ByteView plaintext, ByteView associated_data) {
  const PublicBytes enc = encode(one_time);
  AesKey key = sealing_key(enc, one_time, recipient, encode);
  detail::Wiped wipe_key(key);
  const Bytes sealed = detail::aes_gcm_seal(key, nonce, plaintext, associated_data);
  return Envelope{b64url_encode(enc.view()), b64url_encode(nonce), b64url_encode(sealed)};
}

template <typename PrivateKey>
Bytes open(Encoding encode, const PrivateKey& own, EVP_PKEY* one_time_public, ByteView enc_bytes,
           const Envelope& envelope, ByteView associated_data) {
  const Bytes nonce = b64url_decode(envelope.nonce);
  const Bytes sealed = b64url_decode(envelope.ciphertext);
  const PublicBytes own_bytes = encode(KeyAccess::get(own));
  const auto ctx = detail::derive_context(KeyAccess::prepared(own));
  AesKey key = envelope_key(ctx.get(), one_time_public, enc_bytes, own_bytes.view());
  detail::Wiped wipe_key(key);
  return detail::aes_gcm_open(key, nonce, sealed, associated_data);
}

std::array<std::uint8_t, detail::kGcmNonceSize> fresh_nonce() {
  std::array<std::uint8_t, detail::kGcmNonceSize> nonce{};
  detail::random_bytes(nonce);
  return nonce;
}

template <typename Json>
Envelope envelope_from_json(const Json& value) {
  const auto member = [&value](const char* name) -> std::string {
    if (!value.is_object()) throw ValueError("envelope must be a JSON object");
    const auto it = value.find(name);
    if (it == value.end()) throw ValueError(std::string("envelope is missing ") + name);
    if (!it->is_string()) throw ValueError(std::string("envelope ") + name + " must be text");
    return it->template get<std::string>();
  };
  return Envelope{member("enc"), member("nonce"), member("ciphertext")};
}

}  // namespace

Envelope encrypt_for_public_key(std::string_view recipient_public_key_b64url, ByteView plaintext,
                                ByteView associated_data) {
  return encrypt_for_public_key(load_x25519_public_key(recipient_public_key_b64url), plaintext,
                                associated_data);
}

Envelope encrypt_for_public_key(const X25519PublicKey& recipient, ByteView plaintext,
                                ByteView associated_data) {
  const EvpPkeyPtr one_time = detail::generated_key(detail::KeyType::x25519);
  return seal(x25519_bytes, one_time.get(), KeyAccess::get(recipient), fresh_nonce(), plaintext,
              associated_data);
}

Bytes decrypt_from_envelope(const X25519PrivateKey& private_key, const Envelope& envelope,
                            ByteView associated_data) {
  const Bytes enc_bytes = b64url_decode(envelope.enc);
  const X25519PublicKey one_time = load_x25519_public_key(envelope.enc);
  return open(x25519_bytes, private_key, KeyAccess::get(one_time), enc_bytes, envelope,
              associated_data);
}

Envelope encrypt_for_p256_public_key(std::string_view recipient_public_key_b64url,
                                     ByteView plaintext, ByteView associated_data) {
  return encrypt_for_p256_public_key(load_p256_public_key(recipient_public_key_b64url), plaintext,
                                     associated_data);
}

Envelope encrypt_for_p256_public_key(const P256PublicKey& recipient, ByteView plaintext,
                                     ByteView associated_data) {
  const EvpPkeyPtr one_time = detail::generated_key(detail::KeyType::p256);
  return seal(p256_spki_bytes, one_time.get(), KeyAccess::get(recipient), fresh_nonce(), plaintext,
              associated_data);
}

Bytes decrypt_from_p256_envelope(const P256PrivateKey& private_key, const Envelope& envelope,
                                 ByteView associated_data) {
  // The salt takes `enc` exactly as received, even when the sender wrote a
  // compressed point.
  const Bytes enc_bytes = b64url_decode(envelope.enc);
  const P256PublicKey one_time = load_p256_public_key(envelope.enc);
  return open(p256_spki_bytes, private_key, KeyAccess::get(one_time), enc_bytes, envelope,
              associated_data);
}

EnvelopeSeries::EnvelopeSeries(const X25519PublicKey& recipient)
    : EnvelopeSeries(KeyAccess::get(recipient), false) {}

EnvelopeSeries::EnvelopeSeries(const P256PublicKey& recipient)
    : EnvelopeSeries(KeyAccess::get(recipient), true) {}

EnvelopeSeries::EnvelopeSeries(evp_pkey_st* recipient, bool p256) {
  detail::random_bytes(base_nonce_);
  const Encoding encode = p256 ? p256_spki_bytes : x25519_bytes;
  const EvpPkeyPtr one_time =
      detail::generated_key(p256 ? detail::KeyType::p256 : detail::KeyType::x25519);
  const PublicBytes enc = encode(one_time.get());
  key_ = sealing_key(enc, one_time.get(), recipient, encode);
  enc_ = b64url_encode(enc.view());
}

EnvelopeSeries::~EnvelopeSeries() { detail::Wiped wipe_key(key_); }

Envelope EnvelopeSeries::seal(ByteView plaintext, ByteView associated_data) {
  static_assert(sizeof(base_nonce_) == detail::kGcmNonceSize);
  // The index is unique within the series, and XOR with a fixed base is one
  // to one, so every nonce under this key differs from every other; a 64-bit
  // index cannot wrap within an answer.
  std::array<std::uint8_t, detail::kGcmNonceSize> nonce = base_nonce_;
  const std::uint64_t index = sealed_++;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  }
  const Bytes sealed = detail::aes_gcm_seal(key_, nonce, plaintext, associated_data);
  return Envelope{enc_, b64url_encode(nonce), b64url_encode(sealed)};
}

nlohmann::ordered_json envelope_to_dict(const Envelope& envelope) {
  return nlohmann::ordered_json{
      {"enc", envelope.enc}, {"nonce", envelope.nonce}, {"ciphertext", envelope.ciphertext}};
}

Envelope envelope_from_dict(const nlohmann::json& value) { return envelope_from_json(value); }

Envelope envelope_from_dict(const nlohmann::ordered_json& value) {
  return envelope_from_json(value);
}

namespace detail {

Envelope encrypt_for_public_key_with(std::string_view recipient_public_key_b64url,
                                     ByteView plaintext, ByteView associated_data,
                                     const SealMaterial& material) {
  const X25519PublicKey recipient = load_x25519_public_key(recipient_public_key_b64url);
  const ByteView raw = material.one_time_private_key;
  const auto one_time = owned<EvpPkeyPtr>(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()),
      "X25519 private key must be 32 bytes");
  return seal(x25519_bytes, one_time.get(), KeyAccess::get(recipient), material.nonce, plaintext,
              associated_data);
}

Envelope encrypt_for_p256_public_key_with(std::string_view recipient_public_key_b64url,
                                          ByteView plaintext, ByteView associated_data,
                                          const SealMaterial& material) {
  const P256PublicKey recipient = load_p256_public_key(recipient_public_key_b64url);
  const P256PrivateKey one_time = p256_private_key_from_scalar(material.one_time_private_key);
  return seal(p256_spki_bytes, KeyAccess::get(one_time), KeyAccess::get(recipient), material.nonce,
              plaintext, associated_data);
}

}  // namespace detail
}  // namespace tessaron::protocol
