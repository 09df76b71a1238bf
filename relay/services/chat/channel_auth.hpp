#pragma once

// How a distribution channel proves itself on a chat request: an HMAC over
// the raw body keyed with its channel key (preferred), or the static key in
// a header where the settings allow it. The checks themselves are
// ChatService members (chat_service.hpp); this header holds what routes and
// channel operators share: the attempt read from the headers, the key box's
// associated data and the signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view CHANNEL_SIGNATURE_ALG = "hmac-sha256-v1";
// The account label a failed distribution-channel proof is counted under.
inline constexpr std::string_view DISTRIBUTION_CHANNEL_ACCOUNT = "distribution-channel";

// The channel headers of one request, as a route read them.
struct ChannelAuthAttempt {
  std::optional<std::string> channel_id{};   // X-Relay-Channel-Id
  std::optional<std::string> channel_key{};  // x-relay-channel-key (secret)
  std::optional<std::string> signature{};    // X-Relay-Channel-Signature
  std::optional<std::int64_t> timestamp{};   // X-Relay-Channel-Timestamp, see below
  std::optional<std::string> nonce{};        // X-Relay-Channel-Nonce
  std::optional<std::string> body_sha256{};  // X-Relay-Body-SHA256
  std::string body{};                        // the raw body as received
};

// The timestamp header as an integer: surrounding blanks trimmed, an
// optional sign, then ASCII digits only, within int64. Anything else (a
// JSON string, a fraction, an empty text) is absent.
std::optional<std::int64_t> parse_channel_timestamp(std::optional<std::string_view> header);

// Canonical JSON {"channel_id", "purpose": "channel-key", "version": 1}.
protocol::Bytes channel_key_aad(std::string_view channel_id);

// Lower-case hex HMAC-SHA256, keyed with the whole channel key text, of the
// canonical JSON {alg, body_sha256, channel_id, nonce, timestamp} with the
// timestamp as a number.
std::string channel_signature(std::string_view channel_key, std::string_view channel_id,
                              std::int64_t timestamp, std::string_view nonce,
                              std::string_view body_sha256);

}  // namespace tessaron::relay::services
