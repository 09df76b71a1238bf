/*
 * Checks what is derived from audit proofs: the package for a single proof, a channel's zip
 * archive, and the report, first as JSON and then as an HTML page with its response headers.
 * proof() supplies records with fixed fields, and each test varies the few it is about. Results
 * are compared with values obtained by another route, such as Python's zip reader, OpenSSL's
 * digests or literal text. The time is passed into the builders as kNow, which makes timestamps in
 * archives and reports exact.
 */
#include "relay/http/proof_exports.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/report_html.hpp"
#include "test_support/python_zip.hpp"

namespace tessaron::relay::http::proof_exports_test {
namespace {

// The second term is 12 * 3600 + 34 * 60 + 56. The seconds are even on purpose of the format: zip
// timestamps count in steps of two seconds, so 56 survives the archive and an odd number would
// not.
constexpr std::int64_t kNow = 1'767'225'600 + 45'296;  // 2026-01-01T12:34:56Z
const std::string kChannelHash = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";

// OpenSSL's own digest and base64, apart from the relay's encoders.
std::string openssl_sha256_hex(std::string_view text) {
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, and `size` says
  // how many to read.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half of the byte first, then the low half: 0xa7 becomes "a7". The bytes are unsigned,
    // so both indexes stay within 0 to 15.
    out << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
  }
  return out.str();
}

// Base64 of 32 bytes takes 44 characters with padding, plus the terminating zero that
// EVP_EncodeBlock writes but leaves out of its returned length.
std::string openssl_sha256_base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char encoded[128];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// Builds a succeeded, protected record that the tests then adjust. Without stages the list stays
// empty, and encrypted_response_hash is not set here.
protocol::AuditProofResponse proof(std::string request_id, std::string model,
                                   std::optional<std::string> root,
                                   std::vector<std::pair<std::string, std::string>> stages = {}) {
  protocol::AuditProofResponse p;
  p.request_id = std::move(request_id);
  p.status = "succeeded";
  p.security_status = "protected";
  // Archives built from these records succeed, which shows that this text in a digest field does
  // not cause a refusal.
  p.event_hash = "sk-" + std::string(40, 'Q');  // a digest that happens to hold the marker
  p.merkle_root = std::move(root);
  // Any root that is present counts as verified, even an empty string; only nullopt gives false.
  p.merkle_verified = p.merkle_root.has_value();
  p.model_alias = std::move(model);
  p.request_ciphertext_hash = "rch_" + p.request_id;
  p.channel_hash = kChannelHash;
  p.channel_visibility = "ciphertext_only_request_and_response";
  p.upstream_credential_mode = "channel_gateway_token_broker";
  p.plaintext_boundary = "inside_secure_gateway_before_final_model_call";
  for (auto& [code, status] : stages) {
    p.stages.push_back({code, code + " title", status, std::string(43, 'e'), "note"});
  }
  return p;
}

TEST(ProofExportPackage, AddsLocalHashesAndChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> request_hash;
    std::optional<std::string> response_hash;
    bool merkle_verified;
  };
  const Case cases[] = {
      {"both hashes and a verified root", "rq", "rs", true},
      {"no hashes, not batched", std::nullopt, std::nullopt, false},
      {"request hash only", "rq", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is present in each case while the flag is set separately, so the expected check
    // follows the flag and not the mere presence of a root.
    auto p = proof("req_1", "m", "root");
    p.request_ciphertext_hash = c.request_hash;
    p.encrypted_response_hash = c.response_hash;
    p.merkle_verified = c.merkle_verified;
    const auto package = proof_export_package(p);
    EXPECT_EQ(package.at("format"), "keelwire-relay-proof-v1");
    EXPECT_EQ(package.at("request_id"), "req_1");
    EXPECT_EQ(package.at("event_hash"), p.event_hash);
    // An absent hash must appear as JSON null and not as a missing key: at() throws when the key
    // is not there.
    const nlohmann::ordered_json rq =
        c.request_hash ? nlohmann::ordered_json(*c.request_hash) : nullptr;
    const nlohmann::ordered_json rs =
        c.response_hash ? nlohmann::ordered_json(*c.response_hash) : nullptr;
    EXPECT_EQ(package.at("local_request_ciphertext_hash"), rq);
    EXPECT_EQ(package.at("request_envelope_hash"), rq);
    EXPECT_EQ(package.at("local_encrypted_response_hash"), rs);
    const auto& checks = package.at("local_checks");
    // With "rq" and no response hash, the first check is true and the second false: each one
    // depends on its own hash alone.
    EXPECT_EQ(checks.at("request_ciphertext_hash_matched"), c.request_hash.has_value());
    EXPECT_EQ(checks.at("encrypted_response_hash_matched"), c.response_hash.has_value());
    EXPECT_EQ(checks.at("merkle_verified"), c.merkle_verified);
  }
}

TEST(ChannelProofZip, PythonReadsEntriesChecksumsAndReadme) {
  const std::vector<protocol::AuditProofResponse> proofs = {
      proof("req_new", "secure-a", "root-1", {{"client", "verified"}}),
      proof("req_mid", "secure-b", std::nullopt),
      proof("req_old", "secure-a", "root-1"),
  };
  // The archive is read by Python's zip support and not by the relay's code, so a mistake in the
  // writer cannot be hidden by a matching mistake in a reader.
  const auto entries =
      tessaron::testing::read_zip_with_python(build_channel_proof_zip(kChannelHash, proofs, kNow));
  ASSERT_EQ(entries.size(), 4u);
  const char* names[] = {"proofs.jsonl", "checksums.txt", "README.md", "verification-guide.md"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    // 8 is the zip format's number for deflate.
    EXPECT_EQ(entries[i].compress_type, 8);
    EXPECT_EQ(entries[i].date_time, (std::vector<int>{2026, 1, 1, 12, 34, 56}));
    // The upper 16 bits hold the Unix mode. The comparison is exact, so file-type bits beside the
    // permissions would fail it.
    EXPECT_EQ(entries[i].external_attr >> 16, 0644u);
  }
  const auto lines = tessaron::testing::text_lines(entries[0].data);
  const auto sums = tessaron::testing::text_lines(entries[1].data);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(sums.size(), 3u);
  // The last record ends with a newline like the ones before it; the split lines alone need not
  // show that.
  EXPECT_EQ(entries[0].data.back(), '\n');
  const char* ids[] = {"req_new", "req_mid", "req_old"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i]);
    // The digest covers the line without its newline. Someone who saves one line as a file must
    // leave the newline out to get the same sum.
    EXPECT_EQ(sums[i], openssl_sha256_hex(lines[i]) + "  " + ids[i] + ".json");
    const auto parsed = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(parsed.at("request_id"), ids[i]);
    // Parsing a line and printing it canonically must give the same bytes, so key order and
    // spacing are fixed and the digest can be reproduced from the parsed record.
    EXPECT_EQ(lines[i], protocol::canonical_json_text(parsed));
  }
  EXPECT_EQ(entries[2].data,
            "# Tessaron Proof Export\n\nThis archive contains sanitized verification records for "
            "routed AI calls. It does not contain prompts, responses, API keys, account tokens, or "
            "channel keys.\n\nChannel hash: " +
                kChannelHash + "\nRecords: 3\n");
  EXPECT_EQ(entries[3].data,
            "# Verification Guide\n\n1. Extract `proofs.jsonl`.\n2. Save any line as "
            "`proof.json`.\n3. Run `keelwire-proof-verify proof.json --json`.\n4. Check "
            "`checksums.txt` before sharing the package externally.\n");
}

// A line of checksums.txt names each call; an id stored before ids were
// checked, holding line breaks, must not add lines of its own.
TEST(ChannelProofZip, EachCallHasOneChecksumLineWhateverItsId) {
  struct Case {
    const char* name;
    std::string request_id;
    std::string entry;
  };
  // Each byte outside the allowed set becomes one underscore. In the third case the two line-break
  // characters and the two spaces give two pairs of underscores, and ".json" is added after the
  // one already in the id. In the fourth, "é" is two bytes in UTF-8 and so gives two underscores.
  // The longest id is not cut.
  const std::vector<Case> cases = {
      {"every allowed character", "AZaz09_.:-", "AZaz09_.:-.json"},
      {"the longest id", std::string(128, 'r'), std::string(128, 'r') + ".json"},
      {"line breaks", "req\r\nffff  forged.json", "req__ffff__forged.json.json"},
      {"other text", "réq/1 x", "r__q_1_x.json"},
  };
  std::vector<protocol::AuditProofResponse> proofs;
  for (const auto& c : cases) proofs.push_back(proof(c.request_id, "secure-a", "root-1"));
  const auto entries =
      tessaron::testing::read_zip_with_python(build_channel_proof_zip(kChannelHash, proofs, kNow));
  ASSERT_EQ(entries.size(), 4u);
  const auto lines = tessaron::testing::text_lines(entries[0].data);
  const auto sums = tessaron::testing::text_lines(entries[1].data);
  // The same count holds for the records: a line break inside an id must be escaped in the JSON,
  // or one record would be split over several lines.
  ASSERT_EQ(lines.size(), cases.size());
  ASSERT_EQ(sums.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sums[i], openssl_sha256_hex(lines[i]) + "  " + cases[i].entry);
  }
}

// No calls still means a complete archive: the entries are present, the two lists hold not even a
// newline, and the readme counts 0.
TEST(ChannelProofZip, EmptyWindowGivesEmptyFiles) {
  const auto entries =
      tessaron::testing::read_zip_with_python(build_channel_proof_zip(kChannelHash, {}, kNow));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, "");
  EXPECT_EQ(entries[1].data, "");
  EXPECT_NE(entries[2].data.find("\nRecords: 0\n"), std::string::npos);
}

TEST(ChannelProofZip, OneTokenShapedValueRefusesTheWholeArchive) {
  std::vector<protocol::AuditProofResponse> proofs = {proof("req_a", "secure-a", "r"),
                                                      proof("req_b", "secure-a", "r")};
  // Only the second record carries the value. The first is acceptable by itself, so the refusal
  // shows that the builder does not drop the bad record and export the rest.
  proofs[1].upstream_credential_mode = "sk-proj-" + std::string(30, 'x');
  try {
    build_channel_proof_zip(kChannelHash, proofs, kNow);
    // Without this a build that returns normally would pass the test, since the check sits in the
    // handler.
    ADD_FAILURE() << "not refused";
  } catch (const ExportRefused& refused) {
    EXPECT_EQ(refused.detail(), "proof package contains sensitive values");
  }
}

TEST(ChannelProofReport, SortedListsAndCounts) {
  // Ids, models and stages are given out of order so that sorting shows. The empty model is
  // counted under "-", which makes three models. The empty root and the absent one are not
  // counted, which leaves two roots. "client" occurs three times, twice verified and once failed.
  const std::vector<protocol::AuditProofResponse> proofs = {
      proof("req_c", "secure-b", "root-2", {{"gateway", "signed"}, {"client", "verified"}}),
      proof("req_a", "", "root-1", {{"client", "verified"}}),
      proof("req_b", "secure-b", "", {{"client", "failed"}}),
      proof("req_d", "secure-a", std::nullopt),
  };
  // "secure-z" stands before "secure-a" and must stay there: routes keep the order they are given
  // in, unlike the lists made from the proofs.
  std::vector<protocol::ChannelModelRouteItem> routes(2);
  routes[0].secure_model = "secure-z";
  routes[0].upstream_model = "up-z";
  routes[0].provider = "deepseek";
  routes[0].status = "active";
  routes[1].secure_model = "secure-a";
  routes[1].upstream_model = "up-a";
  routes[1].provider = "openai";
  routes[1].status = "disabled";
  const auto payload =
      build_channel_proof_report_payload(kChannelHash, 100, std::nullopt, routes, proofs, kNow);
  // Parsed with key order kept, so the comparison of the two texts below also fails when a key has
  // moved. generated_at is the value of kNow.
  const auto expected = protocol::parse_ordered_json_text(R"({
    "format":"tessaron-proof-acceptance-report-v1","generated_at":1767270896,
    "channel_hash":"Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5",
    "window":{"from":100,"to":null},
    "summary":{"total_calls":4,"model_count":3,"merkle_root_count":2,"stage_count":2},
    "model_routes":[
      {"secure_model":"secure-z","upstream_model":"up-z","provider":"deepseek","status":"active"},
      {"secure_model":"secure-a","upstream_model":"up-a","provider":"openai","status":"disabled"}],
    "calls_by_model":[{"model":"-","count":1},{"model":"secure-a","count":1},{"model":"secure-b","count":2}],
    "merkle_roots":["root-1","root-2"],
    "stage_status":[{"stage":"client","statuses":{"failed":1,"verified":2}},
                    {"stage":"gateway","statuses":{"signed":1}}],
    "request_ids":["req_a","req_b","req_c","req_d"],
    "redaction":{"contains_plaintext_prompts":false,"contains_plaintext_responses":false,
      "contains_api_keys":false,"contains_account_tokens":false,"contains_channel_keys":false},
    "verification":{"proof_export_url":"/v1/portal/channel/proofs/export?format=zip",
      "proof_verifier":"keelwire-proof-verify proof.json --json",
      "security_statement":"Channels only process ciphertext and routing metadata. Tessaron performs temporary plaintext handling inside the trusted boundary and immediately re-encrypts model responses for the user side."}
  })");
  EXPECT_EQ(protocol::compact_json_text(payload), protocol::compact_json_text(expected));
}

TEST(ChannelProofReport, PageEscapesValuesAndShowsEmptySections) {
  // Each value holds characters that HTML treats specially, and each reaches a different part of
  // the page: the model list, the roots and the stages.
  auto hostile = proof("req_<b>", "<script>alert(1)</script>", "root&1", {{"st\"g", "ok"}});
  std::vector<protocol::ChannelModelRouteItem> routes(1);
  routes[0].secure_model = "<script>alert(1)</script>";
  routes[0].upstream_model = "up";
  routes[0].provider = "p";
  routes[0].status = "active";
  const std::string page = build_channel_proof_report(
      build_channel_proof_report_payload(kChannelHash, std::nullopt, 0, routes, {hostile}, kNow));
  // The page has no script of its own, so this search can cover the whole text and not just the
  // places where the values appear.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<li>&lt;script&gt;alert(1)&lt;/script&gt; -&gt; up (p, active)</li>"),
            std::string::npos);
  EXPECT_NE(page.find("<li>&lt;script&gt;alert(1)&lt;/script&gt;: 1</li>"), std::string::npos);
  EXPECT_NE(page.find("<li><code>root&amp;1</code></li>"), std::string::npos);
  EXPECT_NE(page.find("<li>st&quot;g: ok=1</li>"), std::string::npos);
  // The window was given as no start and an end of 0, and both are shown as a dash. The report
  // further down, with 5 and 9, shows the numbers.
  EXPECT_NE(page.find("<p>Window: - to -</p>"), std::string::npos);
  EXPECT_NE(page.find("<p>Total calls: 1</p>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);

  // With no routes and no proofs, each section must say so in a sentence instead of showing an
  // empty list.
  const std::string empty = build_channel_proof_report(
      build_channel_proof_report_payload(kChannelHash, 5, 9, {}, {}, kNow));
  for (const char* sentence :
       {"No model routes configured.", "No calls in this period.",
        "No Merkle roots in this period.", "No stage records in this period.",
        "<p>Window: 5 to 9</p>", "<p>Total calls: 0</p>"}) {
    EXPECT_NE(empty.find(sentence), std::string::npos) << sentence;
  }
}

TEST(ReportPageAnswer, PolicyAllowsExactlyThePageStyleBlock) {
  const std::string page = build_channel_proof_report(
      build_channel_proof_report_payload(kChannelHash, std::nullopt, std::nullopt, {}, {}, kNow));
  const auto response = report_page_answer(page);
  const auto open = page.find("<style>") + 7;
  // The text between the tags, whitespace included, is what a browser hashes. One changed
  // character in the style would give another digest, and the policy would block the block.
  const std::string style = page.substr(open, page.find("</style>") - open);
  ASSERT_FALSE(style.empty());
  // The digest is computed here from the page itself, so the header and the style cannot drift
  // apart unnoticed. All other sources are refused by default-src.
  EXPECT_EQ(response.headers().get("Content-Security-Policy").value_or(""),
            "default-src 'none'; style-src 'sha256-" + openssl_sha256_base64(style) +
                "'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
  EXPECT_EQ(response.headers().get("Cache-Control").value_or(""), "no-store");
}

}  // namespace
}  // namespace tessaron::relay::http::proof_exports_test
