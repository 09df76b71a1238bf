#include "relay/http/export_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::relay::http::export_text_test {
namespace {

using Json = nlohmann::json;

const std::string kTokenTail = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_Ab";  // 40 token characters

TEST(TokenShapedSecret, WhereMarkersCountAndWhereTheyDoNot) {
  struct Case {
    const char* name;
    Json document;
    std::optional<std::string> hit;  // the JSON pointer of the refusal
  };
  const std::string digest_with_marker = "sk-" + kTokenTail;  // 43 characters
  const Case cases[] = {
      {"an access token in a member's display name",
       {{"members", {{{"display_name", "Ann sat_" + kTokenTail}}}}},
       "/members/0/display_name"},
      {"a channel key at the start of a value", {{"note", "sch_" + kTokenTail}}, "/note"},
      {"a login code token after punctuation", {{"note", "code=slc_" + kTokenTail}}, "/note"},
      {"a provider key as an upstream model",
       {{"upstream_model", "sk-proj-" + kTokenTail.substr(0, 30)}},
       "/upstream_model"},
      {"a marker in a key", {{"sat_" + kTokenTail, 1}}, "/sat_" + kTokenTail},
      {"a marker after a non-ASCII character", {{"note", "密钥sk-" + kTokenTail}}, "/note"},
      {"a digest that starts with the provider marker", {{"channel_hash", digest_with_marker}}, {}},
      {"a sha256 member", {{"report_sha256", digest_with_marker}}, {}},
      {"signature, keys and Merkle values",
       {{"signature", digest_with_marker},
        {"signature_public_key", digest_with_marker},
        {"public_key", digest_with_marker},
        {"merkle_root", digest_with_marker},
        {"merkle_roots", {digest_with_marker}},
        {"merkle_proof", {{{"side", "left"}, {"hash", digest_with_marker}}}}},
       {}},
      {"a proof stage's evidence",
       {{"stages", {{{"code", "x"}, {"evidence", digest_with_marker}}}}},
       {}},
      {"evidence outside the stages list is scanned",
       {{"evidence", digest_with_marker}},
       "/evidence"},
      {"a stage's other members are scanned",
       {{"stages", {{{"note", digest_with_marker}, {"evidence", "x"}}}}},
       "/stages/0/note"},
      {"a short tail is not a token", {{"note", "sch_short"}}, {}},
      {"fifteen characters are not enough", {{"note", "sat_" + kTokenTail.substr(0, 15)}}, {}},
      {"sixteen characters are", {{"note", "sat_" + kTokenTail.substr(0, 16)}}, "/note"},
      {"inside a word is no word start", {{"upstream_model", "task-" + kTokenTail}}, {}},
      {"a model name with the marker mid-word",
       {{"model", "desk-assistant-2025-preview-edition"}},
       {}},
      {"a pointer escapes / and ~", {{"a/b~c", "sat_" + kTokenTail}}, "/a~1b~0c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_token_shaped_secret(c.document), c.hit);
    const nlohmann::ordered_json ordered = c.document;
    EXPECT_EQ(find_token_shaped_secret(ordered), c.hit);
    if (c.hit) {
      try {
        safe_proof_json(c.document);
        ADD_FAILURE() << "not refused";
      } catch (const ExportRefused& refused) {
        EXPECT_EQ(refused.detail(), "proof package contains sensitive values");
        EXPECT_EQ(refused.kind(), services::BusinessErrorKind::ProofAccessDenied);
      }
      try {
        safe_report_json(ordered);
        ADD_FAILURE() << "not refused";
      } catch (const ExportRefused& refused) {
        EXPECT_EQ(refused.detail(), "acceptance report contains sensitive values");
      }
    } else {
      EXPECT_EQ(safe_proof_json(c.document), protocol::canonical_json_text(c.document));
      EXPECT_EQ(safe_report_json(ordered), protocol::canonical_json_text(c.document));
    }
  }
}

TEST(TokenShapedSecret, SafeTextIsCanonical) {
  nlohmann::ordered_json doc;
  doc["z"] = "名";
  doc["a"] = {{"y", 1}, {"b", true}};
  EXPECT_EQ(safe_report_json(doc), R"({"a":{"b":true,"y":1},"z":"名"})");
}

// Proof-shaped documents with fresh random digests, signatures and ids, as
// the relay writes them: none of them may be refused.
TEST(TokenShapedSecret, RandomProofShapedDocumentsAreNeverRefused) {
  std::mt19937_64 random(20260101);
  auto b64 = [&](std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    return protocol::b64url_encode(raw);
  };
  auto hex = [&]() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 64; ++i) out += kHex[random() % 16];
    return out;
  };
  std::size_t refused = 0;
  for (int i = 0; i < 100'000; ++i) {
    Json doc = {
        {"format", "keelwire-relay-proof-v1"},
        {"request_id", "req_" + b64(12)},
        {"event_hash", b64(32)},
        {"channel_hash", b64(32)},
        {"request_ciphertext_hash", b64(32)},
        {"encrypted_response_hash", b64(32)},
        {"upstream_receipt_hash", b64(32)},
        {"merkle_root", hex()},
        {"merkle_proof",
         {{{"side", "left"}, {"hash", hex()}}, {{"side", "right"}, {"hash", hex()}}}},
        {"model_alias", "secure-deepseek-v4-flash"},
        {"stages",
         {{{"code", "client_encrypt"}, {"status", "verified"}, {"evidence", b64(32)}},
          {{"code", "gateway_receipt"}, {"status", "signed"}, {"evidence", b64(64)}}}},
        {"signature", b64(64)},
        {"public_key", b64(32)},
    };
    if (find_token_shaped_secret(doc)) ++refused;
  }
  EXPECT_EQ(refused, 0u);
}

}  // namespace
}  // namespace tessaron::relay::http::export_text_test
