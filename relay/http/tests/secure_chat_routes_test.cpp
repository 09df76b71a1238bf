/*
 * Sends sealed chat requests to a relay test app and checks the status, the refusal text and the
 * audit events that come back. A test takes default options, changes what it needs, has them
 * sealed and signed with the fixture's client identity, and posts the result. GoogleTest makes a
 * new fixture for each test, so app, identity and audit count are not shared between tests.
 * Several refusal tests then post the intact request built beside the broken one: its 200 shows
 * that the refusal left the nonce unspent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_client.hpp"
#include "protocol/signature.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::relay::http::secure_chat_routes_test {
namespace {

using testing::detail_of;
using testing::json_of;
using testing::RelayTestApp;

constexpr std::string_view kChatPath = "/v1/secure/chat/completions";
// Stops just before the number, which depends on the input, so answers are compared by prefix
// only.
constexpr std::string_view kFakeOpening = "[fake:deepseek-v4-flash] 已完成安全调用。输入长度=";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "已" is three
// bytes, E5 B7 B2, and only E5 is counted, so it adds 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

class SecureChatRoute : public ::testing::Test {
 protected:
  explicit SecureChatRoute(testing::RelayTestAppOptions options = {})
      : app_(std::move(options)), identity_(protocol::generate_client_identity()) {}

  // A good request's settings, which tests change before building. The result holds a lambda that
  // captures this fixture, so it must not outlive it.
  protocol::SecureChatRequestOptions options() {
    protocol::SecureChatRequestOptions out;
    out.relay_public_key = app_.runtime().server_public_key;
    out.tenant_id = app_.settings().bootstrap_tenant_id;
    out.vendor_token = std::string(testing::TEST_BOOTSTRAP_TOKEN);
    out.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    out.model_alias = "deepseek-v4-flash";
    out.max_tokens = 256;
    // Requests are stamped from the app's own clock, the same one the tests subtract from when
    // they want a stale timestamp.
    out.now = [this] { return app_.clock().unix_seconds(); };
    return out;
  }

  // Signs with the fixture's identity, so a test that alters the request afterwards can sign it
  // again with the same key.
  protocol::SecureRequestBundle build(const protocol::SecureChatRequestOptions& given) {
    return protocol::build_secure_chat_request(given, identity_);
  }

  platform::HttpAnswer send(const protocol::SecureChatRequest& request) {
    return send_text(protocol::record_json_text(request));
  }
  // Takes raw text so that bodies which are no request at all can be posted too.
  platform::HttpAnswer send_text(std::string body) {
    return app_.call("POST", std::string(kChatPath), {{"Content-Type", "application/json"}},
                     std::move(body));
  }

  // Counts the events of the bootstrap tenant, the one options() names. Tests compare it before
  // and after a call to see whether the call was recorded.
  std::int64_t audit_events() {
    return app_.store().admin_audit_events(app_.settings().bootstrap_tenant_id).total;
  }

  RelayTestApp app_;
  protocol::ClientIdentity identity_;
};

TEST_F(SecureChatRoute, AnswersSealedChunksThatOpenToTheAuditedFakeAnswer) {
  auto given = options();
  // The caller seals the prefixed name, while the answer's opening and the audit record below must
  // carry the name without "secure-".
  given.model_alias = "secure-deepseek-v4-flash";
  const auto bundle = build(given);
  const auto answer = send(bundle.request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto response = protocol::parse_record_text<protocol::SecureChatResponse>(answer.body);
  EXPECT_EQ(response.request_id, bundle.request.request_id);

  const auto text = protocol::open_answer_chunks(bundle.request, bundle.response_private_key,
                                                 response.encrypted_chunks);
  EXPECT_TRUE(text.starts_with(kFakeOpening)) << text;
  // Rounds up to chunks of 80 characters, counted as code points and not bytes: 80 characters give
  // 159 / 80 = 1 chunk, 81 give 160 / 80 = 2.
  EXPECT_EQ(response.encrypted_chunks.size(), (code_points(text) + 79) / 80);

  const auto stored = app_.store().get_audit_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event_hash, response.audit_event_hash);
  EXPECT_EQ(stored->model_alias, "deepseek-v4-flash");
  // The hash is worked out again from the chunks as received, which ties the audit record to the
  // very answer the caller got.
  EXPECT_EQ(stored->event.get().at("encrypted_response_hash"),
            protocol::encrypted_response_hash(response.encrypted_chunks).encrypted_response_hash);
  EXPECT_EQ(stored->event.get().at("gateway_key_id"), app_.runtime().server_key_id);

  const auto again = send(bundle.request);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail_of(again), "nonce already used");
}

TEST_F(SecureChatRoute, ServesBothPublicKeysInOrderWithTheirIds) {
  const auto answer = app_.call("GET", "/v1/public-key");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The ordered parser keeps the keys as sent; plain nlohmann::json would sort them and the order
  // check would mean nothing.
  const auto body = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kty", "key_id", "public_key", "browser_kty",
                                            "browser_key_id", "browser_public_key", "note"}));
  // An id is the prefix and the first 12 hex digits of a SHA-256 over the key's text as served,
  // not over the decoded key bytes.
  const auto id_of = [](std::string_view prefix, const std::string& key) {
    const auto digest = protocol::sha256_hex(
        protocol::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    return std::string(prefix) + digest.substr(0, 12);
  };
  EXPECT_EQ(body["key_id"], id_of("relay-x25519-v1-", body["public_key"]));
  EXPECT_EQ(body["browser_key_id"], id_of("relay-p256-v1-", body["browser_public_key"]));
  EXPECT_EQ(body["public_key"], app_.runtime().server_public_key);
  EXPECT_EQ(body["note"], "MVP key. Production should bind this key to TEE attestation.");
}

TEST_F(SecureChatRoute, ChecksTheTimestampWindowAtItsEdgeAndLeavesTheNonceFree) {
  auto given = options();
  // Both requests share this nonce: had the stale one spent it, the second would get 409 instead
  // of 200.
  given.nonce = "0123456789abcdef0123456789abcdef";
  given.timestamp = app_.clock().unix_seconds() - 301;
  const auto stale = send(build(given).request);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(detail_of(stale), "request timestamp expired");
  EXPECT_EQ(audit_events(), 0);

  // The window includes its edge: an age of 300 seconds passes, 301 does not.
  given.timestamp = app_.clock().unix_seconds() - 300;
  const auto edge = send(build(given).request);
  EXPECT_EQ(edge.status, 200) << edge.body;
}

// Each row breaks one thing in an otherwise good request; none of them may
// reach the upstream call or spend the nonce.
TEST_F(SecureChatRoute, RefusesBrokenRequestsBeforeTheNonce) {
  struct Row {
    std::string name;
    std::function<void(protocol::SecureChatRequest&)> spoil;
    int status;
    std::string detail;
  };
  // Changes one bit of the decoded bytes and encodes them again, so the text stays valid base64url
  // and only its value is wrong. The text must decode to at least one byte.
  const auto flip_first_byte = [](std::string& text) {
    auto bytes = protocol::b64url_decode(text);
    bytes[0] ^= 1;
    text = protocol::b64url_encode(bytes);
  };
  // No row signs again after its change. The ciphertext row still expects the envelope's 400, not
  // the signature's 401.
  const std::vector<Row> rows{
      {"signature", [&](auto& r) { flip_first_byte(r.signature); }, 401,
       "invalid request signature"},
      {"undecodable signature", [](auto& r) { r.signature = "***"; }, 401,
       "invalid request signature"},
      {"undecodable user key", [](auto& r) { r.user_public_key = "@@"; }, 401,
       "invalid request signature"},
      {"ciphertext text", [](auto& r) { r.envelope.ciphertext = "not base64url!"; }, 400,
       "secure envelope cannot be opened"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = audit_events();
    const auto bundle = build(options());
    // The row spoils a copy; the bundle stays intact for the second send.
    auto spoiled = bundle.request;
    row.spoil(spoiled);
    const auto answer = send(spoiled);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    EXPECT_EQ(audit_events(), before);
    const auto intact = send(bundle.request);
    EXPECT_EQ(intact.status, 200) << intact.body;
    EXPECT_EQ(audit_events(), before + 1);
  }
}

TEST_F(SecureChatRoute, RefusesABodyThatIsNoSealedRequest) {
  // A wrong JSON type, an object lacking fields and text that is no JSON all get the same answer.
  for (const std::string body : {"[]", "{\"tenant_id\":\"demo-tenant\"}", "not json"}) {
    SCOPED_TRACE(body);
    const auto answer = send_text(body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail_of(answer), "invalid secure chat payload");
  }
}

// The token travels inside the sealed plaintext, so it can be judged only once the envelope has
// been opened.
TEST_F(SecureChatRoute, RefusesAWrongAccountTokenSealedInside) {
  auto given = options();
  given.vendor_token = "not-the-token";
  const auto answer = send(build(given).request);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(detail_of(answer), "invalid account token");
  EXPECT_EQ(audit_events(), 0);
}

TEST_F(SecureChatRoute, RefusesAnUnknownChannelCredentialBeforeTheCall) {
  const auto bundle = build(options());
  // Calls the app directly because send_text() has a fixed set of headers. The same request
  // without the channel key passes below.
  const auto answer = app_.call(
      "POST", std::string(kChatPath),
      {{"Content-Type", "application/json"}, {"X-Relay-Channel-Key", "not-a-channel-key"}},
      protocol::record_json_text(bundle.request));
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(detail_of(answer), "invalid channel credential");
  EXPECT_EQ(audit_events(), 0);
  EXPECT_EQ(send(bundle.request).status, 200);
}

// An answer key that cannot be sealed to is refused before anything is
// spent, on both routes, so the same request with a fit key still goes
// through: one of the wrong size, and points that key agreement refuses
// (the zero point and one of order 8).
TEST_F(SecureChatRoute, RefusesAnUnfitResponseKeyBeforeTheNonce) {
  const protocol::Bytes order_8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                   0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                   0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  // The scalar in X25519 is a multiple of 8, so with either of the last two points the shared
  // secret comes out all zero, whatever the private key.
  const protocol::Bytes keys[] = {protocol::Bytes(31, 7), protocol::Bytes(32, 0), order_8};
  for (const auto path : {kChatPath, std::string_view("/v1/secure/chat/completions/stream")}) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(path) + " " + protocol::b64url_encode(key));
      const auto bundle = build(options());
      auto unfit = bundle.request;
      unfit.response_public_key = protocol::b64url_encode(key);
      // Signed again over the new key, and checked on the next line, so that the 400 can only come
      // from the key and not from a bad signature.
      unfit.signature = protocol::sign_json(identity_.signing_key(),
                                            protocol::signature_payload_for_request(unfit));
      ASSERT_TRUE(protocol::verify_request_signature(unfit));
      // Read anew each round, since every earlier round added one event through its intact
      // request.
      const auto recorded = audit_events();
      const auto answer =
          app_.call("POST", std::string(path), {{"Content-Type", "application/json"}},
                    protocol::record_json_text(unfit));
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(detail_of(answer), "invalid response public key");
      EXPECT_EQ(audit_events(), recorded);
      // The intact request goes to the whole-answer route even when the unfit one went to the
      // stream.
      EXPECT_EQ(send(bundle.request).status, 200);
      EXPECT_EQ(audit_events(), recorded + 1);
    }
  }
}

// The request id travels in the clear: a second request under it, with a
// nonce of its own, must not take over the first one's audit record.
TEST_F(SecureChatRoute, RefusesASecondRequestUnderAUsedRequestId) {
  const auto first = build(options());
  ASSERT_EQ(send(first.request).status, 200);
  const auto recorded = app_.store().get_audit_event(first.request.request_id);
  ASSERT_TRUE(recorded.has_value());

  auto given = options();
  given.request_id = first.request.request_id;
  const auto second = build(given);
  // With different nonces, the 409 below must come from the request id, although its text speaks
  // of the nonce.
  ASSERT_NE(second.request.nonce, first.request.nonce);
  const auto answer = send(second.request);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "nonce already used");
  EXPECT_EQ(audit_events(), 1);
  // The count alone would miss an overwritten record; the unchanged hash shows that the first one
  // still stands.
  EXPECT_EQ(app_.store().get_audit_event(first.request.request_id)->event_hash,
            recorded->event_hash);
}

class SmallCiphertextLimit : public SecureChatRoute {
 protected:
  SmallCiphertextLimit() : SecureChatRoute({.env = {{"RELAY_MAX_CIPHERTEXT_BYTES", "400"}}}) {}
};

// The size is looked at before the signature: an oversized request is
// refused as such even when its signature is bad too.
TEST_F(SmallCiphertextLimit, RefusesAnOversizedCiphertextBeforeItsSignature) {
  auto given = options();
  // Encryption does not shorten the text, so 600 characters are over the 400-byte limit before the
  // JSON around them and the tag are added.
  given.messages = {protocol::ChatMessage{"user", std::string(600, 'x')}};
  auto request = build(given).request;
  request.signature = "***";
  const auto answer = send(request);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(detail_of(answer), "encrypted request is too large");

  // The default message fits under the same limit, so the 413 above is due to size alone.
  const auto small = send(build(options()).request);
  EXPECT_EQ(small.status, 200) << small.body;
}

}  // namespace
}  // namespace tessaron::relay::http::secure_chat_routes_test
