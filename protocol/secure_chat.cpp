#include "protocol/secure_chat.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_internal.hpp"
#include "protocol/signature.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;

json envelope_object(const SecureEnvelopeModel& e) {
  return json{{"enc", e.enc}, {"nonce", e.nonce}, {"ciphertext", e.ciphertext}};
}

using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, detail::OpenSslFree<ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, detail::OpenSslFree<BN_free>>;

// Browsers' WebCrypto gives r||s; OpenSSL verifies DER, so raw pairs are
// re-encoded. Any other length is handed over as DER already.
Bytes der_signature(const Bytes& signature) {
  if (signature.size() != 64) return signature;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BignumPtr r(BN_bin2bn(signature.data(), 32, nullptr));
  BignumPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  r.release();
  s.release();
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return {};
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != n) return {};
  return der;
}

bool verify_p256(std::string_view public_key_b64url, const json& value,
                 std::string_view signature_b64url) {
  const P256PublicKey key = load_p256_public_key(public_key_b64url);
  const Bytes der = der_signature(b64url_decode(signature_b64url));
  if (der.empty()) return false;
  const Bytes message = canonical_json_bytes(value);
  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, detail::sha256_md(), nullptr,
                           detail::KeyAccess::get(key)) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// A point of small order gives every private key the same all-zero
// secret, which key agreement refuses: an answer sealed to it would fail
// after the upstream call. Any private key finds those points, since
// X25519 clamps each scalar to a multiple of the cofactor; the probe's is
// made once and keeps no secret.
void check_x25519_agreement(const X25519PublicKey& peer) {
  static const X25519PrivateKey probe =
      load_x25519_private_key(generate_x25519_private_key_b64url());
  const auto ctx = detail::derive_context(detail::KeyAccess::prepared(probe));
  std::array<std::uint8_t, 32> shared{};
  detail::Wiped wipe(shared);
  std::size_t size = shared.size();
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), detail::KeyAccess::get(peer), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1) {
    ERR_clear_error();
    throw ValueError("X25519 public key has small order");
  }
}

}  // namespace

Envelope to_envelope(const SecureEnvelopeModel& model) {
  return Envelope{model.enc, model.nonce, model.ciphertext};
}

SecureEnvelopeModel to_envelope_model(const Envelope& envelope) {
  return SecureEnvelopeModel{envelope.enc, envelope.nonce, envelope.ciphertext};
}

std::string envelope_hash(const SecureEnvelopeModel& envelope) {
  return sha256_b64url(canonical_json_bytes(envelope_object(envelope)));
}

json signature_payload_for_request(const SecureChatRequest& r) {
  return json{{"tenant_id", r.tenant_id},
              {"key_id", r.key_id},
              {"request_id", r.request_id},
              {"timestamp", r.timestamp},
              {"nonce", r.nonce},
              {"model_alias", r.model_alias},
              {"max_tokens", r.max_tokens},
              {"response_public_key", r.response_public_key},
              {"envelope_hash", envelope_hash(r.envelope)}};
}

json signature_payload_for_account_request(const SecureAccountRequest& r) {
  return json{{"key_id", r.key_id},
              {"request_id", r.request_id},
              {"timestamp", r.timestamp},
              {"nonce", r.nonce},
              {"response_public_key", r.response_public_key},
              {"envelope_hash", envelope_hash(r.envelope)}};
}

json request_aad(const SecureChatRequest& r) {
  return json{{"request_id", r.request_id},
              {"tenant_id", r.tenant_id},
              {"model_alias", r.model_alias},
              {"max_tokens", r.max_tokens},
              {"key_id", r.key_id},
              {"user_public_key", r.user_public_key},
              {"response_public_key", r.response_public_key},
              {"timestamp", r.timestamp},
              {"nonce", r.nonce}};
}

json account_request_aad(const SecureAccountRequest& r) {
  return json{{"request_id", r.request_id},
              {"key_id", r.key_id},
              {"user_public_key", r.user_public_key},
              {"response_public_key", r.response_public_key},
              {"timestamp", r.timestamp},
              {"nonce", r.nonce}};
}

json response_aad(const SecureChatRequest& r, std::int64_t seq) {
  return json{{"request_id", r.request_id}, {"tenant_id", r.tenant_id}, {"seq", seq}};
}

json account_response_aad(const SecureAccountRequest& r, std::int64_t seq) {
  return json{{"request_id", r.request_id}, {"key_id", r.key_id}, {"seq", seq}};
}

namespace {

bool verify_by_alg(std::string_view alg, std::string_view public_key, const json& payload,
                   std::string_view signature) {
  if (alg == kEd25519KeyAlg) return verify_json_signature(public_key, payload, signature);
  if (alg == kP256KeyAlg) return verify_web_p256_signature(public_key, payload, signature);
  return false;
}

}  // namespace

bool verify_request_signature(const SecureChatRequest& request) {
  return verify_by_alg(request.user_key_alg, request.user_public_key,
                       signature_payload_for_request(request), request.signature);
}

bool verify_account_signature(const SecureAccountRequest& request) {
  return verify_by_alg(request.user_key_alg, request.user_public_key,
                       signature_payload_for_account_request(request), request.signature);
}

bool verify_web_p256_signature(std::string_view public_key_b64url, const json& value,
                               std::string_view signature_b64url) {
  try {
    const bool ok = verify_p256(public_key_b64url, value, signature_b64url);
    ERR_clear_error();
    return ok;
  } catch (...) {
    // A key, signature or value that does not decode is a bad signature here.
    ERR_clear_error();
    return false;
  }
}

void check_response_public_key(std::string_view envelope_alg, std::string_view public_key_b64url) {
  load_response_public_key(envelope_alg, public_key_b64url);
}

ResponsePublicKey load_response_public_key(std::string_view envelope_alg,
                                           std::string_view public_key_b64url) {
  if (envelope_alg == kX25519EnvelopeAlg) {
    X25519PublicKey key = load_x25519_public_key(public_key_b64url);
    check_x25519_agreement(key);
    return key;
  }
  if (envelope_alg == kP256EnvelopeAlg) return load_p256_public_key(public_key_b64url);
  throw ValueError("unsupported envelope_alg");
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t chunk_size) {
  if (chunk_size == 0) throw ValueError("chunk size must be at least 1");
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a code point
    if (count == chunk_size) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

struct EncryptedResponseHasher::State {
  detail::EvpMdCtxPtr ctx;
  std::int64_t bytes = 0;
};

EncryptedResponseHasher::EncryptedResponseHasher() : state_(std::make_unique<State>()) {
  state_->ctx = detail::owned<detail::EvpMdCtxPtr>(EVP_MD_CTX_new(), "SHA-256 context");
  detail::check(EVP_DigestInit_ex2(state_->ctx.get(), detail::sha256_md(), nullptr),
                "SHA-256 init");
}
EncryptedResponseHasher::EncryptedResponseHasher(EncryptedResponseHasher&&) noexcept = default;
EncryptedResponseHasher& EncryptedResponseHasher::operator=(EncryptedResponseHasher&&) noexcept =
    default;
EncryptedResponseHasher::~EncryptedResponseHasher() = default;

void EncryptedResponseHasher::add(const SecureEnvelopeModel& envelope) {
  const Bytes bytes = canonical_json_bytes(envelope_object(envelope));
  detail::check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()), "SHA-256 update");
  state_->bytes += static_cast<std::int64_t>(bytes.size());
}

EncryptedResponseDigest EncryptedResponseHasher::digest() const {
  auto copy = detail::owned<detail::EvpMdCtxPtr>(EVP_MD_CTX_new(), "SHA-256 context");
  detail::check(EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()), "SHA-256 copy");
  detail::Digest out{};
  unsigned int n = 0;
  detail::check(EVP_DigestFinal_ex(copy.get(), out.data(), &n), "SHA-256 final");
  return {detail::hex_lower(out), state_->bytes};
}

EncryptedResponseDigest encrypted_response_hash(std::span<const EncryptedChunk> chunks) {
  EncryptedResponseHasher hasher;
  for (const auto& chunk : chunks) hasher.add(chunk.envelope);
  return hasher.digest();
}

}  // namespace tessaron::protocol
