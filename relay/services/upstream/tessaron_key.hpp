#pragma once

// Tessaron keys ("tnk_" tokens): a channel's upstream route (provider URL
// and key) sealed under the relay's secret-box key and handed to the
// channel. The relay keeps no copy; it opens a key only for the call that
// presents it, and a key stops working at its expiry or when the secret-box
// key changes.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "protocol/bytes.hpp"
#include "protocol/secretbox.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view TESSARON_KEY_PREFIX = "tnk_";
inline constexpr std::string_view TESSARON_KEY_VERSION = "tessaron-key-v1";
inline constexpr std::string_view KEY_CUSTODY_TESSARON_KEY = "tessaron_key";
inline constexpr std::string_view TESSARON_KEY_DEFAULT_PROVIDER = "compatible";

// The opened key. Holds a provider key: never logged or printed.
struct RuntimeUpstreamCredential {
  std::string channel_id;
  std::string upstream_base_url;
  std::string upstream_api_key;
  std::string upstream_base_url_hash;  // base64url SHA-256 of the URL text
  std::string upstream_api_key_hash;   // lower-case hex SHA-256 of the key text
  std::string key_custody_mode;
  std::string provider;
  std::int64_t expires_at = 0;
};

// The ASCII bytes "tessaron-tessaron-key-v1".
protocol::Bytes tessaron_key_aad();

// Seals the payload's canonical JSON under a fresh nonce.
std::string encode_tessaron_key(const protocol::SecretBoxKey& key, const nlohmann::json& payload);

// Every refusal, whatever its cause, is InvalidChannelCredential: a key that
// is not ours, does not open, has the wrong form or member types, has
// expired (expiry at or before the clock's second), or lacks the channel,
// URL or provider key. The hashes are recomputed, never read from the key.
RuntimeUpstreamCredential decode_tessaron_key(const protocol::SecretBoxKey& key,
                                              std::string_view token, const platform::Clock& clock);

}  // namespace tessaron::relay::services
