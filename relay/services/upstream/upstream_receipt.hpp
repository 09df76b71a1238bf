#pragma once

// Upstream receipts: with each call the relay sends a claim describing it;
// a signer on the provider's side may answer with that claim signed by an
// Ed25519 key. The relay judges the answer against its claim and its
// configured public key. Judging never fails: every malformed receipt ends
// as a status, and only the require rule (in the upstream client) turns a
// status into a failed call.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_text.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view UPSTREAM_RECEIPT_VERSION = "keelwire-relay-upstream-receipt-v1";
inline constexpr std::string_view RECEIPT_CLAIM_HEADER = "X-Relay-Receipt-Claim";
inline constexpr std::string_view RECEIPT_PAYLOAD_HEADER = "x-relay-upstream-receipt";
inline constexpr std::string_view RECEIPT_SIGNATURE_HEADER = "x-relay-upstream-signature";
inline constexpr std::string_view RECEIPT_KEY_ID_HEADER = "x-relay-upstream-key-id";

inline constexpr std::string_view RECEIPT_STATUS_MISSING = "missing";
inline constexpr std::string_view RECEIPT_STATUS_INVALID = "invalid";
inline constexpr std::string_view RECEIPT_STATUS_UNTRUSTED = "untrusted";
inline constexpr std::string_view RECEIPT_STATUS_VERIFIED = "verified";
inline constexpr std::string_view RECEIPT_STATUS_DEV = "dev";  // the fake upstream's

inline constexpr std::string_view RECEIPT_ERROR_NOT_TOGETHER =
    "receipt payload and signature must be provided together";
inline constexpr std::string_view RECEIPT_ERROR_NOT_JSON = "receipt payload is not valid JSON";
inline constexpr std::string_view RECEIPT_ERROR_CLAIM_MISMATCH =
    "receipt payload does not match relay claim";
inline constexpr std::string_view RECEIPT_ERROR_NO_PUBLIC_KEY =
    "receipt public key is not configured";
inline constexpr std::string_view RECEIPT_ERROR_BAD_SIGNATURE = "receipt signature is invalid";

struct UpstreamReceipt {
  std::string status{RECEIPT_STATUS_MISSING};
  // The parsed payload, as its canonical JSON text.
  std::optional<std::string> payload;
  // base64url SHA-256 of that canonical text.
  std::optional<std::string> payload_hash;
  std::optional<std::string> signature;
  std::optional<std::string> key_id;
  std::optional<std::string> error;  // one of the RECEIPT_ERROR_ texts
};

// {version, request_id, model_alias, request_ciphertext_hash,
// upstream_url_hash, client_upstream_hash (null when absent)}.
nlohmann::json upstream_receipt_claim(std::string_view request_id, std::string_view model_alias,
                                      std::string_view request_ciphertext_hash,
                                      std::string_view upstream_url_hash,
                                      std::optional<std::string_view> client_upstream_hash);

// The claim as it travels in its header: sorted keys, no spaces, every
// non-ASCII character as a \u escape.
std::string receipt_claim_header_text(const nlohmann::json& claim);

// True when `payload` is an object whose member of each claim name equals
// the claim's value as JSON (a missing member counts as null). Members the
// claim lacks are ignored.
bool receipt_claim_matches(const nlohmann::json& payload, const nlohmann::json& claim);

// Judges the receipt headers of an upstream answer. The signature is checked
// over the canonical JSON of the parsed payload, whatever spelling it came
// in. Never throws.
UpstreamReceipt parse_upstream_receipt(const platform::Headers& headers,
                                       const nlohmann::json& claim,
                                       const settings::Settings& settings);

}  // namespace tessaron::relay::services
