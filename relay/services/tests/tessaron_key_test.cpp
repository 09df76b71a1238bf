/*
 * Seals JSON payloads into "tnk_" tokens and checks what decoding returns or refuses. The fixture
 * supplies one key, one manual clock and one valid payload; a test varies these, seals the result
 * through encode_tessaron_key or raw_token, and passes it to decode. Accepted tokens are judged by
 * the credential's fields, refused ones by InvalidTessaronKey. Payload times and decoding read the
 * same clock, so expiry can be tested to the second.
 */
#include "relay/services/upstream/tessaron_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/common/errors.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::services::tessaron_key_test {
namespace {

using nlohmann::json;

// Returns a view into the caller's text without copying, so the text must outlive its use.
protocol::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class TessaronKeyTest : public ::testing::Test {
 protected:
  // The two hash members are wrong on purpose: if decoding copied them instead of computing its
  // own, the round trip test would fail.
  json payload() const {
    return {{"version", "tessaron-key-v1"},
            {"channel_id", "chn_key"},
            {"provider", "openai"},
            {"upstream_base_url", "https://api.provider.test/v1"},
            {"upstream_api_key", "sk-provider"},
            {"upstream_base_url_hash", "not-the-hash"},
            {"upstream_api_key_hash", "not-the-hash-either"},
            {"key_custody_mode", "tessaron_key"},
            {"issued_at", clock_.unix_seconds()},
            {"expires_at", clock_.unix_seconds() + 3600}};
  }
  // A token around any plaintext and token body version, sealed as the
  // relay seals its keys.
  std::string raw_token(std::string_view plaintext, int v = 1) const {
    // Key and associated data match those of real tokens, so a refusal of the result comes from
    // the plaintext or v, not from a box that fails to open.
    const auto box = protocol::encrypt_secretbox(key_, plaintext, tessaron_key_aad());
    const json body = {{"ciphertext", box.ciphertext}, {"nonce", box.nonce}, {"v", v}};
    return "tnk_" + protocol::b64url_encode(protocol::canonical_json_bytes(body));
  }
  RuntimeUpstreamCredential decode(std::string_view token) const {
    return decode_tessaron_key(key_, token, clock_);
  }

  protocol::SecretBoxKey key_ = protocol::derive_secretbox_key(protocol::Bytes(32, 7));
  testing::ManualClock clock_;
};

TEST_F(TessaronKeyTest, RoundTripRecomputesBothHashes) {
  const std::string token = encode_tessaron_key(key_, payload());
  ASSERT_TRUE(token.starts_with("tnk_"));
  const auto c = decode(token);
  EXPECT_EQ(c.channel_id, "chn_key");
  EXPECT_EQ(c.upstream_base_url, "https://api.provider.test/v1");
  EXPECT_EQ(c.upstream_api_key, "sk-provider");
  // The two hashes use different encodings, base64url for the URL and hex for the key, so the
  // expectations are not interchangeable.
  EXPECT_EQ(c.upstream_base_url_hash,
            protocol::sha256_b64url(bytes_of("https://api.provider.test/v1")));
  EXPECT_EQ(c.upstream_api_key_hash, protocol::sha256_hex(bytes_of("sk-provider")));
  EXPECT_EQ(c.key_custody_mode, "tessaron_key");
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.expires_at, clock_.unix_seconds() + 3600);

  // The token body is canonical JSON of exactly ciphertext, nonce and v 1.
  const auto body = protocol::b64url_decode(std::string_view(token).substr(4));
  // The substr(4) above drops the "tnk_" prefix, which is not part of the encoded body.
  const json outer = json::parse(body.begin(), body.end());
  EXPECT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer.at("v"), 1);
}

TEST_F(TessaronKeyTest, DefaultsCustodyAndProviderWhenEmptyOrMissing) {
  json p = payload();
  // Custody is tried as an empty string and provider as an absent member, one form for each
  // default.
  p["key_custody_mode"] = "";
  p.erase("provider");
  const auto c = decode(encode_tessaron_key(key_, p));
  EXPECT_EQ(c.key_custody_mode, "tessaron_key");
  EXPECT_EQ(c.provider, "compatible");

  p["key_custody_mode"] = "platform_managed";
  EXPECT_EQ(decode(encode_tessaron_key(key_, p)).key_custody_mode, "platform_managed");
}

TEST_F(TessaronKeyTest, AcceptsAnyTokenBodyVersion) {
  // Only the outer v is free to vary. The version inside the sealed payload is still checked, as
  // the "tessaron-key-v2" case below shows.
  const auto c = decode(raw_token(protocol::canonical_json_text(payload()), 2));
  EXPECT_EQ(c.channel_id, "chn_key");
}

TEST_F(TessaronKeyTest, ExpiryIsStrict) {
  json p = payload();
  // A key is valid only while expires_at is greater than the current second: now + 1 passes, now
  // itself is refused.
  p["expires_at"] = clock_.unix_seconds() + 1;
  EXPECT_NO_THROW(decode(encode_tessaron_key(key_, p)));
  p["expires_at"] = clock_.unix_seconds();
  EXPECT_THROW(decode(encode_tessaron_key(key_, p)), InvalidTessaronKey);
}

TEST_F(TessaronKeyTest, RefusesEveryMalformedKeyAsAnInvalidCredential) {
  const std::string good = encode_tessaron_key(key_, payload());
  std::string last_changed = good;
  // Choosing 'B' when the character is already 'A' guarantees that the token really changes.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  // Builds a correctly sealed token with one member replaced or removed, so the refusal must come
  // from the payload checks. A discarded value means removal, which keeps JSON null free to be an
  // ordinary value.
  const auto with = [&](const char* member, json value) {
    json p = payload();
    if (value.is_discarded()) {
      p.erase(member);
    } else {
      p[member] = std::move(value);
    }
    return encode_tessaron_key(key_, p);
  };
  const json missing(json::value_t::discarded);
  const auto other_key = protocol::derive_secretbox_key(protocol::Bytes(32, 8));
  // Key and payload are the good ones and only the associated data differs. The token is assembled
  // by hand because raw_token has no parameter for that data.
  const auto wrong_aad_box = protocol::encrypt_secretbox(
      key_, protocol::canonical_json_text(payload()), bytes_of("another-purpose"));
  const std::string wrong_aad =
      "tnk_" +
      protocol::b64url_encode(protocol::canonical_json_bytes(json{
          {"ciphertext", wrong_aad_box.ciphertext}, {"nonce", wrong_aad_box.nonce}, {"v", 1}}));

  struct Case {
    const char* name;
    std::string token;
  };
  // The rows go from the outside in: prefix, body encoding, box, then payload members. The text
  // and fractional expiries lie in the future, so they are refused for their type and not for
  // their age.
  const Case cases[] = {
      {"last character changed", last_changed},
      {"another prefix", "tnx_" + good.substr(4)},
      {"no body", "tnk_"},
      {"body not base64url", "tnk_!!!"},
      {"body not JSON", "tnk_" + protocol::b64url_encode(bytes_of("not json"))},
      {"body without nonce", "tnk_" + protocol::b64url_encode(bytes_of(R"({"ciphertext":"AA"})"))},
      {"sealed under another key", encode_tessaron_key(other_key, payload())},
      {"sealed with other associated data", wrong_aad},
      {"plaintext not JSON", raw_token("plain text")},
      {"payload not an object", raw_token("[1,2]")},
      {"other version", with("version", "tessaron-key-v2")},
      {"no version", with("version", missing)},
      {"no expiry", with("expires_at", missing)},
      {"expired", with("expires_at", clock_.unix_seconds() - 1)},
      {"expiry as text", with("expires_at", std::to_string(clock_.unix_seconds() + 60))},
      {"expiry as fraction", with("expires_at", clock_.unix_seconds() + 60.5)},
      {"missing URL", with("upstream_base_url", missing)},
      {"empty URL", with("upstream_base_url", "")},
      {"URL as number", with("upstream_base_url", 443)},
      {"missing key", with("upstream_api_key", missing)},
      {"key as object", with("upstream_api_key", json::object())},
      {"missing channel", with("channel_id", missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures from base64, JSON parsing or unsealing must also surface as this one type; an
    // exception of another type fails the case.
    EXPECT_THROW(decode(c.token), InvalidTessaronKey);
  }
}

}  // namespace
}  // namespace tessaron::relay::services::tessaron_key_test
