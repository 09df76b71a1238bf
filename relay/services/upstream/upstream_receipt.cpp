/*
 * Builds the claim that describes a call and judges the receipt headers that come back against it.
 * The checks run in a fixed order: both headers present, payload readable as JSON, payload
 * matching the claim, key configured, signature good. The first that does not hold decides the
 * status, and later ones are not run. Once the payload has been read, its canonical text and hash
 * stay in the result whatever the verdict.
 */
#include "relay/services/upstream/upstream_receipt.hpp"

#include <nlohmann/json.hpp>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/signature.hpp"

namespace tessaron::relay::services {
namespace {

// An empty header counts as absent, so an empty payload beside a real signature is reported as not
// together, and two empty ones as missing.
std::optional<std::string> header_value(const platform::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

UpstreamReceipt outcome(std::string_view status, std::string_view error,
                        const std::optional<std::string>& signature,
                        const std::optional<std::string>& key_id) {
  UpstreamReceipt receipt;
  receipt.status = std::string(status);
  receipt.error = std::string(error);
  receipt.signature = signature;
  receipt.key_id = key_id;
  return receipt;
}

bool signature_verifies(std::string_view public_key, const nlohmann::json& payload,
                        std::string_view signature) {
  try {
    return protocol::verify_json_signature(public_key, payload, signature);
  } catch (const protocol::ValueError&) {
    return false;  // a key or signature that does not decode
  }
}

}  // namespace

nlohmann::json upstream_receipt_claim(std::string_view request_id, std::string_view model_alias,
                                      std::string_view request_ciphertext_hash,
                                      std::string_view upstream_url_hash,
                                      std::optional<std::string_view> client_upstream_hash) {
  return nlohmann::json{
      {"version", UPSTREAM_RECEIPT_VERSION},
      {"request_id", request_id},
      {"model_alias", model_alias},
      {"request_ciphertext_hash", request_ciphertext_hash},
      {"upstream_url_hash", upstream_url_hash},
      {"client_upstream_hash",
       client_upstream_hash ? nlohmann::json(*client_upstream_hash) : nlohmann::json(nullptr)},
  };
}

std::string receipt_claim_header_text(const nlohmann::json& claim) {
  return protocol::canonical_ascii_json_text(claim);
}

bool receipt_claim_matches(const nlohmann::json& payload, const nlohmann::json& claim) {
  if (!payload.is_object() || !claim.is_object()) return false;
  for (const auto& [name, expected] : claim.items()) {
    const auto it = payload.find(name);
    // The conditional yields a temporary, which this reference keeps alive for the loop body. A
    // payload without client_upstream_hash therefore matches a claim where it is null, while one
    // without request_id fails against the claim's text.
    const nlohmann::json& given = it == payload.end() ? nlohmann::json(nullptr) : *it;
    if (given != expected) return false;
  }
  return true;
}

UpstreamReceipt parse_upstream_receipt(const platform::Headers& headers,
                                       const nlohmann::json& claim,
                                       const settings::Settings& settings) {
  const auto payload_text = header_value(headers, RECEIPT_PAYLOAD_HEADER);
  const auto signature = header_value(headers, RECEIPT_SIGNATURE_HEADER);
  const auto key_id = header_value(headers, RECEIPT_KEY_ID_HEADER);
  // A key id alone is no receipt: the default result is returned and the key id is not carried
  // over.
  if (!payload_text && !signature) return UpstreamReceipt{};
  if (!payload_text || !signature) {
    return outcome(RECEIPT_STATUS_INVALID, RECEIPT_ERROR_NOT_TOGETHER, signature, key_id);
  }
  const nlohmann::json payload = protocol::parse_json_text(*payload_text);
  std::string canonical;
  try {
    // Text that does not parse arrives as a discarded value; throwing sends it to the same handler
    // as a payload with no canonical form.
    if (payload.is_discarded()) throw protocol::ValueError("not JSON");
    canonical = protocol::canonical_json_text(payload);
  } catch (const protocol::ValueError&) {
    return outcome(RECEIPT_STATUS_INVALID, RECEIPT_ERROR_NOT_JSON, signature, key_id);
  }
  UpstreamReceipt receipt;
  receipt.signature = signature;
  receipt.key_id = key_id;
  // The hash has to be taken before the text is moved into the result.
  receipt.payload_hash = protocol::sha256_b64url(protocol::as_byte_view(canonical));
  receipt.payload = std::move(canonical);
  // Compared before the key is looked at, so untrusted means that the receipt fits this call but
  // its signature was not checked; a mismatch is invalid with or without a key.
  if (!receipt_claim_matches(payload, claim)) {
    receipt.status = std::string(RECEIPT_STATUS_INVALID);
    receipt.error = std::string(RECEIPT_ERROR_CLAIM_MISMATCH);
    return receipt;
  }
  if (!settings.upstream_receipt_public_key) {
    receipt.status = std::string(RECEIPT_STATUS_UNTRUSTED);
    receipt.error = std::string(RECEIPT_ERROR_NO_PUBLIC_KEY);
    return receipt;
  }
  if (!signature_verifies(*settings.upstream_receipt_public_key, payload, *signature)) {
    receipt.status = std::string(RECEIPT_STATUS_INVALID);
    receipt.error = std::string(RECEIPT_ERROR_BAD_SIGNATURE);
    return receipt;
  }
  receipt.status = std::string(RECEIPT_STATUS_VERIFIED);
  return receipt;
}

}  // namespace tessaron::relay::services
