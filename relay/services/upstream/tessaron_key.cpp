/*
 * Seals a JSON payload into a prefixed text token and opens such a token into a credential.
 * Sealing encrypts the payload's canonical JSON, puts the box in an outer JSON object and
 * base64url-encodes that behind the prefix. Opening undoes these layers in reverse, then checks
 * version, expiry and the route members before the credential is returned. Both directions take
 * their associated data from one function, and a refused token ends in an exception, not in a
 * partly filled credential.
 */
#include "relay/services/upstream/tessaron_key.hpp"

#include <nlohmann/json.hpp>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {

namespace {

constexpr std::string_view kAad = "tessaron-tessaron-key-v1";

protocol::ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Being noreturn, it can end a branch of a function that must return a value, as in the catch of
// open_payload.
[[noreturn]] void refuse(std::string reason) { throw InvalidTessaronKey(std::move(reason)); }

// A member that must be a text when present; absent and null read as empty.
std::string text_member(const nlohmann::json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return {};
  if (!it->is_string()) refuse("tessaron key member has the wrong type");
  return it->get<std::string>();
}

// The token must already carry the prefix, which is cut off here by length alone;
// decode_tessaron_key checks it first. The result can be any JSON value, so the caller still has
// to test for an object.
nlohmann::json open_payload(const protocol::SecretBoxKey& key, std::string_view token) {
  try {
    const protocol::Bytes body = protocol::b64url_decode(token.substr(TESSARON_KEY_PREFIX.size()));
    const auto outer = protocol::parse_json_text(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!outer.is_object()) refuse("tessaron key is not an object");
    const auto nonce = outer.find("nonce");
    const auto ciphertext = outer.find("ciphertext");
    if (nonce == outer.end() || ciphertext == outer.end() || !nonce->is_string() ||
        !ciphertext->is_string()) {
      refuse("tessaron key has no box");
    }
    const protocol::SecretBox box{nonce->get<std::string>(), ciphertext->get<std::string>()};
    const std::string plaintext = protocol::decrypt_secretbox(key, box, tessaron_key_aad());
    auto payload = protocol::parse_json_text(plaintext);
    if (payload.is_discarded()) refuse("tessaron key payload is not JSON");
    return payload;
  } catch (const protocol::ValueError&) {
    refuse("tessaron key does not open");
  }
}

}  // namespace

// Sealing and opening must use the same bytes: once they change, keys already handed out no longer
// open.
protocol::Bytes tessaron_key_aad() {
  const auto bytes = text_bytes(kAad);
  return protocol::Bytes(bytes.begin(), bytes.end());
}

// The payload is sealed as given. Unless the caller supplies the version, a future expires_at, the
// channel, the URL and the provider key, decode_tessaron_key refuses the token.
std::string encode_tessaron_key(const protocol::SecretBoxKey& key, const nlohmann::json& payload) {
  const protocol::SecretBox box =
      protocol::encrypt_secretbox(key, protocol::canonical_json_text(payload), tessaron_key_aad());
  const nlohmann::json token_body = {
      {"ciphertext", box.ciphertext}, {"nonce", box.nonce}, {"v", 1}};
  return std::string(TESSARON_KEY_PREFIX) +
         protocol::b64url_encode(protocol::canonical_json_bytes(token_body));
}

RuntimeUpstreamCredential decode_tessaron_key(const protocol::SecretBoxKey& key,
                                              std::string_view token,
                                              const platform::Clock& clock) {
  if (!token.starts_with(TESSARON_KEY_PREFIX)) refuse("not a tessaron key");
  const nlohmann::json payload = open_payload(key, token);
  if (!payload.is_object()) refuse("tessaron key payload is not an object");
  if (text_member(payload, "version") != TESSARON_KEY_VERSION) refuse("tessaron key version");

  // An absent or null expiry stays 0 and so counts as long expired, not as unlimited.
  std::int64_t expires_at = 0;
  if (const auto it = payload.find("expires_at"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_integer()) refuse("tessaron key expiry has the wrong type");
    // The JSON library can hold unsigned values that int64_t cannot. They are capped, so
    // 9223372036854775808 becomes 9223372036854775807 instead of turning negative and reading as
    // expired.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      expires_at = INT64_MAX;
    } else {
      expires_at = it->get<std::int64_t>();
    }
  }
  // The expiry second itself is already too late: a key with expires_at 1000 opens at 999 and is
  // refused at 1000.
  if (expires_at <= clock.unix_seconds()) refuse("tessaron key expired");

  RuntimeUpstreamCredential credential;
  credential.channel_id = text_member(payload, "channel_id");
  credential.upstream_base_url = text_member(payload, "upstream_base_url");
  credential.upstream_api_key = text_member(payload, "upstream_api_key");
  if (credential.channel_id.empty() || credential.upstream_base_url.empty() ||
      credential.upstream_api_key.empty()) {
    refuse("tessaron key lacks its route");
  }
  // The hash covers the URL exactly as sealed, before any normalizing, so a trailing slash gives a
  // different hash.
  credential.upstream_base_url_hash =
      protocol::sha256_b64url(text_bytes(credential.upstream_base_url));
  credential.upstream_api_key_hash = protocol::sha256_hex(text_bytes(credential.upstream_api_key));
  credential.key_custody_mode = text_member(payload, "key_custody_mode");
  if (credential.key_custody_mode.empty()) credential.key_custody_mode = KEY_CUSTODY_TESSARON_KEY;
  credential.provider = text_member(payload, "provider");
  if (credential.provider.empty()) credential.provider = TESSARON_KEY_DEFAULT_PROVIDER;
  credential.expires_at = expires_at;
  return credential;
}

}  // namespace tessaron::relay::services
