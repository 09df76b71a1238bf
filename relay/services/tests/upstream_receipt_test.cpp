/*
 * Checks how the receipt headers of an upstream answer are judged against the claim the relay
 * expects. The fixture makes an Ed25519 key pair and one claim, and signs payloads with that key;
 * a test then varies the payload, the spelling of its header, the signature or the configured key.
 * The outcome is read from parse_upstream_receipt as a status with an optional error, and the
 * payload and its hash are kept once the header parsed as JSON. The claim's header text and the
 * matching rule are pinned on their own, against texts written by hand so that the encoder is not
 * compared with itself.
 */
#include "relay/services/upstream/upstream_receipt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::json;

class ReceiptTest : public ::testing::Test {
 protected:
  // The alias is 模型 given as UTF-8 bytes, so the escaped header form and the raw canonical form of
  // the claim differ and a mix-up between them shows. The absent client hash becomes a null
  // member, which the matching tests rely on.
  ReceiptTest()
      : private_key_(protocol::generate_ed25519_private_key_b64url()),
        public_key_(
            protocol::ed25519_public_key_b64url(protocol::load_ed25519_private_key(private_key_))),
        claim_(upstream_receipt_claim("req-1", "\xe6\xa8\xa1\xe5\x9e\x8b", "ct-hash", "url-hash",
                                      std::nullopt)) {
    settings_.upstream_receipt_public_key = public_key_;
  }

  // The signature is made over the payload value, even when payload_text is given: that text
  // replaces only what the payload header carries. An empty payload_text selects the ASCII
  // canonical form, so an empty header has to be set by hand, as both_empty does below.
  platform::Headers signed_headers(const json& payload, std::string payload_text = {}) const {
    platform::Headers h;
    h.add("X-Relay-Upstream-Receipt",
          payload_text.empty() ? protocol::canonical_ascii_json_text(payload) : payload_text);
    h.add("X-Relay-Upstream-Signature", protocol::sign_json(private_key_, payload));
    h.add("X-Relay-Upstream-Key-Id", "signer-1");
    return h;
  }

  // Members are initialised in this order whatever the constructor lists, and public_key_ is
  // derived from private_key_, so the private key has to stay first.
  std::string private_key_;
  std::string public_key_;
  json claim_;
  settings::Settings settings_;
};

TEST_F(ReceiptTest, TheClaimTravelsAsSortedAsciiJson) {
  // Written by hand: sorted keys, no spaces, 模型 as \u escapes.
  EXPECT_EQ(receipt_claim_header_text(claim_),
            R"({"client_upstream_hash":null,"model_alias":"\u6a21\u578b",)"
            R"("request_ciphertext_hash":"ct-hash","request_id":"req-1",)"
            R"("upstream_url_hash":"url-hash","version":"keelwire-relay-upstream-receipt-v1"})");
  // A client hash replaces the null but adds no member: both forms have six, so a receipt can't
  // differ from its claim merely by which members exist.
  const json with_client = upstream_receipt_claim("r", "m", "c", "u", "client-hash");
  EXPECT_EQ(with_client["client_upstream_hash"], "client-hash");
  EXPECT_EQ(with_client.size(), 6u);
}

TEST_F(ReceiptTest, ClaimMatchingComparesJsonValuesWithMissingAsNull) {
  // Starts from the claim and changes one member at a time, so a wrong result points to one rule:
  // additions are ignored, a missing member equals null, and a different value is a mismatch.
  json extended = claim_;
  extended["provider_note"] = "extra";
  json without_client = claim_;
  without_client.erase("client_upstream_hash");
  json changed = claim_;
  changed["upstream_url_hash"] = "other";
  json client_given = claim_;
  // A null in the claim is a value to be met, not a wildcard: "x" in its place has to fail,
  // although leaving the member out passes.
  client_given["client_upstream_hash"] = "x";
  struct Case {
    const char* name;
    json payload;
    bool matches;
  };
  const Case cases[] = {
      {"the claim itself", claim_, true},
      {"one more member", extended, true},
      {"null member missing", without_client, true},
      {"changed URL hash", changed, false},
      {"value where the claim has null", client_given, false},
      {"array", json::array({claim_}), false},
      {"text", json("claim"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receipt_claim_matches(c.payload, claim_), c.matches);
  }
}

TEST_F(ReceiptTest, EveryMalformedReceiptEndsAsAStatus) {
  json extended = claim_;
  extended["served_by"] = "model-gateway";
  json changed = claim_;
  changed["upstream_url_hash"] = "other";
  json without_client = claim_;
  without_client.erase("client_upstream_hash");

  platform::Headers none;
  platform::Headers both_empty;
  both_empty.add("x-relay-upstream-receipt", "");
  both_empty.add("x-relay-upstream-signature", "");
  platform::Headers payload_only;
  payload_only.add("x-relay-upstream-receipt", protocol::canonical_json_text(claim_));
  payload_only.add("x-relay-upstream-key-id", "signer-1");
  platform::Headers signature_only;
  signature_only.add("x-relay-upstream-signature", protocol::sign_json(private_key_, claim_));
  platform::Headers not_json = signed_headers(claim_);
  // set() replaces the value that signed_headers added under another letter case. The signature
  // stays the right one for the claim, so the error can come only from the text that does not
  // parse.
  not_json.set("x-relay-upstream-receipt", "{not json");
  platform::Headers array = signed_headers(json::array({claim_}));
  platform::Headers bad_signature = signed_headers(claim_);
  // Made with the right key but over the extended payload, so key and encoding are in order and
  // just the pairing of signature and payload is wrong.
  bad_signature.set("x-relay-upstream-signature", protocol::sign_json(private_key_, extended));
  platform::Headers undecodable_signature = signed_headers(claim_);
  undecodable_signature.set("x-relay-upstream-signature", "***");
  // Another spelling of the same value: reordered, spaced, raw UTF-8.
  platform::Headers respelt = signed_headers(
      claim_, R"({ "version": "keelwire-relay-upstream-receipt-v1", "request_id": "req-1",)"
              R"( "model_alias": "模型", "request_ciphertext_hash": "ct-hash",)"
              R"( "upstream_url_hash": "url-hash", "client_upstream_hash": null })");
  platform::Headers upper_case_names;
  const platform::Headers lower_case_names = signed_headers(claim_);
  for (const auto& h : lower_case_names.items()) {
    std::string name = h.name;
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper_case_names.add(name, h.value);
  }

  struct Case {
    const char* name;
    platform::Headers headers;
    std::string status;
    std::optional<std::string_view> error;
    // Tells whether the result carries a payload and its hash. It is true for refused receipts as
    // well, as long as the header was JSON: the array fails the claim but is still kept and
    // hashed.
    bool payload_kept;
  };
  const Case cases[] = {
      {"neither header", none, "missing", std::nullopt, false},
      {"both empty", both_empty, "missing", std::nullopt, false},
      {"payload only", payload_only, "invalid", RECEIPT_ERROR_NOT_TOGETHER, false},
      {"signature only", signature_only, "invalid", RECEIPT_ERROR_NOT_TOGETHER, false},
      {"payload not JSON", not_json, "invalid", RECEIPT_ERROR_NOT_JSON, false},
      {"array payload", array, "invalid", RECEIPT_ERROR_CLAIM_MISMATCH, true},
      {"changed URL hash", signed_headers(changed), "invalid", RECEIPT_ERROR_CLAIM_MISMATCH, true},
      {"extra member", signed_headers(extended), "verified", std::nullopt, true},
      {"null claim member missing", signed_headers(without_client), "verified", std::nullopt, true},
      {"signature over another payload", bad_signature, "invalid", RECEIPT_ERROR_BAD_SIGNATURE,
       true},
      {"signature that does not decode", undecodable_signature, "invalid",
       RECEIPT_ERROR_BAD_SIGNATURE, true},
      {"another spelling of the signed value", respelt, "verified", std::nullopt, true},
      {"header names in any case", upper_case_names, "verified", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpstreamReceipt r = parse_upstream_receipt(c.headers, claim_, settings_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(std::string(*c.error)) : std::nullopt);
    EXPECT_EQ(r.payload.has_value(), c.payload_kept);
    EXPECT_EQ(r.payload_hash.has_value(), c.payload_kept);
    if (c.payload_kept) {
      EXPECT_EQ(*r.payload_hash, protocol::sha256_b64url(protocol::as_byte_view(*r.payload)));
    }
    // A missing receipt reports neither signature nor key id, even when the headers were there but
    // empty. In the other rows the signature comes back as received, "***" included, and stays
    // unset when only the payload was sent.
    if (c.status == "missing") {
      EXPECT_FALSE(r.signature || r.key_id);
    } else {
      EXPECT_EQ(r.signature, c.headers.get("x-relay-upstream-signature")
                                 ? std::optional<std::string>(
                                       std::string(*c.headers.get("x-relay-upstream-signature")))
                                 : std::nullopt);
    }
  }
}

TEST_F(ReceiptTest, HashIsOverTheCanonicalTextOfTheParsedPayload) {
  const UpstreamReceipt r = parse_upstream_receipt(signed_headers(claim_), claim_, settings_);
  ASSERT_EQ(r.status, "verified");
  // Canonical text written by hand: sorted, raw UTF-8.
  const std::string canonical =
      "{\"client_upstream_hash\":null,\"model_alias\":\"\xe6\xa8\xa1\xe5\x9e\x8b\","
      "\"request_ciphertext_hash\":\"ct-hash\",\"request_id\":\"req-1\","
      "\"upstream_url_hash\":\"url-hash\",\"version\":\"keelwire-relay-upstream-receipt-v1\"}";
  EXPECT_EQ(r.payload, canonical);
  EXPECT_EQ(r.payload_hash, protocol::sha256_b64url(protocol::as_byte_view(canonical)));
  EXPECT_EQ(r.key_id, "signer-1");
  EXPECT_FALSE(r.error);
}

TEST_F(ReceiptTest, TrustDependsOnTheConfiguredKey) {
  const auto headers = signed_headers(claim_);
  // Without a configured key the receipt can't be checked, which gives its own status instead of
  // "invalid"; the payload hash is still reported.
  settings::Settings no_key;
  const UpstreamReceipt untrusted = parse_upstream_receipt(headers, claim_, no_key);
  EXPECT_EQ(untrusted.status, "untrusted");
  EXPECT_EQ(untrusted.error, std::string(RECEIPT_ERROR_NO_PUBLIC_KEY));
  EXPECT_TRUE(untrusted.payload_hash);

  EXPECT_EQ(parse_upstream_receipt(headers, claim_, settings_).status, "verified");

  struct Case {
    const char* name;
    std::string key;
  };
  // A wrong, an undecodable and a short key all end in the same error as a bad signature, not in
  // an exception. An Ed25519 public key has 32 bytes, so 31 decodes well but can't be loaded.
  const Case bad_keys[] = {
      {"another signer", protocol::ed25519_public_key_b64url(protocol::load_ed25519_private_key(
                             protocol::generate_ed25519_private_key_b64url()))},
      {"does not decode", "not a key!"},
      {"31 bytes", protocol::b64url_encode(protocol::Bytes(31, 7))},
  };
  for (const auto& c : bad_keys) {
    SCOPED_TRACE(c.name);
    settings::Settings s;
    s.upstream_receipt_public_key = c.key;
    const UpstreamReceipt r = parse_upstream_receipt(headers, claim_, s);
    EXPECT_EQ(r.status, "invalid");
    EXPECT_EQ(r.error, std::string(RECEIPT_ERROR_BAD_SIGNATURE));
  }
}

}  // namespace
}  // namespace tessaron::relay::services
