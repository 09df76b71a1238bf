#include "protocol/signature.hpp"

#include <openssl/err.h>

#include <nlohmann/json.hpp>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"

namespace tessaron::protocol {
namespace {

using detail::EvpMdCtxPtr;
using detail::KeyAccess;

constexpr std::size_t kSignatureSize = 64;

template <typename Json>
std::string sign_canonical(const Ed25519PrivateKey& key, const Json& value) {
  const Bytes message = canonical_json_bytes(value);
  const EvpMdCtxPtr ctx = detail::sign_context(KeyAccess::prepared(key));
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::size_t length = signature.size();
  detail::check(
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()),
      "signing failed");
  return b64url_encode(signature);
}

template <typename Json>
bool verify_canonical(std::string_view public_key_b64url, const Json& value,
                      std::string_view signature_b64url) {
  // Decoding failures raise; only a signature that decodes but does not
  // verify is "false".
  const Ed25519PublicKey key = load_ed25519_public_key(public_key_b64url);
  const Bytes signature = b64url_decode(signature_b64url);
  if (signature.size() != kSignatureSize) return false;
  const Bytes message = canonical_json_bytes(value);
  const auto ctx = detail::owned<EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory");
  detail::check(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                        KeyAccess::get(key), nullptr),
                "verification failed");
  const bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace

std::string sign_json(std::string_view private_key_b64url, const nlohmann::json& value) {
  return sign_canonical(load_ed25519_private_key(private_key_b64url), value);
}

std::string sign_json(std::string_view private_key_b64url, const nlohmann::ordered_json& value) {
  return sign_canonical(load_ed25519_private_key(private_key_b64url), value);
}

std::string sign_json(const Ed25519PrivateKey& private_key, const nlohmann::json& value) {
  return sign_canonical(private_key, value);
}

std::string sign_json(const Ed25519PrivateKey& private_key, const nlohmann::ordered_json& value) {
  return sign_canonical(private_key, value);
}

bool verify_json_signature(std::string_view public_key_b64url, const nlohmann::json& value,
                           std::string_view signature_b64url) {
  return verify_canonical(public_key_b64url, value, signature_b64url);
}

bool verify_json_signature(std::string_view public_key_b64url, const nlohmann::ordered_json& value,
                           std::string_view signature_b64url) {
  return verify_canonical(public_key_b64url, value, signature_b64url);
}

}  // namespace tessaron::protocol
