#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using testing::detail_of;

// A browser's device key, held by OpenSSL as a browser's crypto would hold
// it: the relay's own signing code is never used to sign.
class BrowserKey {
 public:
  BrowserKey() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {}

  std::string public_key() const {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key_.get(), &der);
    std::string out =
        protocol::b64url_encode(protocol::ByteView(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return out;
  }

  // ECDSA P-256 with SHA-256 over the canonical JSON text; DER signature.
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t size = 0;
    EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::vector<unsigned char> signature(size);
    EVP_DigestSign(ctx.get(), signature.data(), &size,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return protocol::b64url_encode(protocol::ByteView(signature.data(), size));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class SecureAccount : public testing::SealedChatTest {
 protected:
  SecureAccount() : response_key_(protocol::generate_p256_private_key()) {}

  struct Given {
    std::string action = "status";
    std::string token = std::string(testing::TEST_BOOTSTRAP_TOKEN);
    std::string envelope_alg = std::string(protocol::kP256EnvelopeAlg);
    std::int64_t age_seconds = 0;
    std::size_t padding = 0;  // extra plaintext bytes, for size limits
    std::string nonce = {};
    std::optional<std::string> response_public_key = {};
  };

  protocol::SecureAccountRequest request(const Given& given) {
    protocol::SecureAccountRequest r;
    r.tenant_id = tenant();
    r.envelope_alg = given.envelope_alg;
    r.user_public_key = device_.public_key();
    r.key_id = "web-device-1";
    r.request_id = "req-account-" + std::to_string(++requests_);
    r.timestamp = app_.clock().unix_seconds() - given.age_seconds;
    r.nonce = given.nonce.empty() ? "account-nonce-" + std::to_string(requests_) : given.nonce;
    r.response_public_key =
        given.response_public_key.value_or(protocol::p256_public_key_b64url(response_key_));
    nlohmann::ordered_json plain{
        {"action", given.action}, {"account_id", tenant()}, {"access_token", given.token}};
    auto text = protocol::compact_json_text(plain);
    text.append(given.padding, ' ');
    const auto aad = protocol::canonical_json_bytes(protocol::account_request_aad(r));
    const auto envelope =
        given.envelope_alg == protocol::kX25519EnvelopeAlg
            ? protocol::encrypt_for_public_key(app_.runtime().server_public_key,
                                               protocol::as_byte_view(text), aad)
            : protocol::encrypt_for_p256_public_key(app_.runtime().browser_public_key,
                                                    protocol::as_byte_view(text), aad);
    r.envelope.enc = envelope.enc;
    r.envelope.nonce = envelope.nonce;
    r.envelope.ciphertext = envelope.ciphertext;
    r.signature = device_.sign(
        protocol::canonical_json_text(protocol::signature_payload_for_account_request(r)));
    return r;
  }

  platform::HttpAnswer send(const protocol::SecureAccountRequest& r) {
    return app_.call("POST", "/v1/secure/account", {{"Content-Type", "application/json"}},
                     protocol::record_json_text(r));
  }

  // The answer's chunks opened with the browser's response key, in order.
  json opened(const protocol::SecureAccountRequest& r, const platform::HttpAnswer& answer) {
    const auto response = protocol::parse_record_text<protocol::SecureAccountResponse>(answer.body);
    EXPECT_EQ(response.request_id, r.request_id);
    std::string text;
    for (const auto& chunk : response.encrypted_chunks) {
      text += protocol::to_string(protocol::decrypt_from_p256_envelope(
          response_key_, protocol::to_envelope(chunk.envelope),
          protocol::canonical_json_bytes(protocol::account_response_aad(r, chunk.seq))));
    }
    return json::parse(text);
  }

  BrowserKey device_;
  protocol::P256PrivateKey response_key_;
  int requests_ = 0;
};

TEST_F(SecureAccount, AnswersEachActionSealedToTheBrowsersKey) {
  for (const std::string action : {"status", "requests"}) {
    SCOPED_TRACE(action);
    Given given;
    given.action = action;
    const auto r = request(given);
    const auto answer = send(r);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(opened(r, answer).is_object());
  }

  Given rotate;
  rotate.action = "rotate_token";
  const auto r = request(rotate);
  const auto answer = send(r);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto rotated = opened(r, answer);
  ASSERT_TRUE(rotated.is_object()) << rotated.dump();
  std::string new_token;
  for (const auto& [key, value] : rotated.items()) {
    if (value.is_string() && value.get<std::string>() != tenant() &&
        value.get<std::string>().size() >= 16) {
      new_token = value.get<std::string>();
    }
  }
  ASSERT_FALSE(new_token.empty()) << rotated.dump();

  const auto old_token = send(request({}));
  EXPECT_EQ(old_token.status, 401);
  EXPECT_EQ(detail_of(old_token), "invalid account token");
  Given with_new;
  with_new.token = new_token;
  EXPECT_EQ(send(request(with_new)).status, 200);
}

TEST_F(SecureAccount, OpensAnX25519RequestAndAnswersInItsVariant) {
  Given given;
  given.envelope_alg = std::string(protocol::kX25519EnvelopeAlg);
  const auto response_key =
      protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url());
  given.response_public_key = protocol::x25519_public_key_b64url(response_key);
  const auto r = request(given);
  const auto answer = send(r);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto response = protocol::parse_record_text<protocol::SecureAccountResponse>(answer.body);
  ASSERT_FALSE(response.encrypted_chunks.empty());
  const auto& first = response.encrypted_chunks.front();
  EXPECT_NO_THROW(protocol::decrypt_from_envelope(
      response_key, protocol::to_envelope(first.envelope),
      protocol::canonical_json_bytes(protocol::account_response_aad(r, first.seq))));
}

TEST_F(SecureAccount, RefusesEachBrokenRequestWithItsOwnAnswer) {
  struct Row {
    std::string name;
    std::function<protocol::SecureAccountRequest()> make;
    int status;
    std::string detail;
    bool counted;
  };
  const std::vector<Row> rows{
      {"301 seconds old",
       [&] {
         Given g;
         g.age_seconds = 301;
         return request(g);
       },
       401, "request timestamp expired", true},
      {"a signature over other fields",
       [&] {
         auto r = request({});
         r.request_id += "-changed";
         return r;
       },
       401, "invalid request signature", true},
      {"an undecodable signature",
       [&] {
         auto r = request({});
         r.signature = "***";
         return r;
       },
       401, "invalid request signature", true},
      {"an unknown envelope algorithm",
       [&] {
         Given g;
         g.envelope_alg = "rot13-v1";
         return request(g);
       },
       400, "unsupported envelope algorithm", false},
      {"an answer key that is not P-256",
       [&] {
         Given g;
         g.response_public_key = protocol::b64url_encode(protocol::Bytes(32, 9));
         return request(g);
       },
       400, "invalid response public key", false},
      {"a wrong account token",
       [&] {
         Given g;
         g.token = "not-the-token";
         return request(g);
       },
       401, "invalid account token", true},
      {"a ciphertext that does not open",
       [&] {
         auto r = request({});
         auto bytes = protocol::b64url_decode(r.envelope.ciphertext);
         bytes[0] ^= 1;
         r.envelope.ciphertext = protocol::b64url_encode(bytes);
         r.signature = device_.sign(
             protocol::canonical_json_text(protocol::signature_payload_for_account_request(r)));
         return r;
       },
       400, "secure envelope cannot be opened", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failures = source_failures();
    const auto answer = send(row.make());
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    EXPECT_EQ(source_failures(), failures + (row.counted ? 1 : 0));
  }
}

TEST_F(SecureAccount, RefusesAUsedNonce) {
  Given given;
  given.nonce = "account-nonce-once";
  EXPECT_EQ(send(request(given)).status, 200);
  const auto again = send(request(given));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail_of(again), "nonce already used");
}

// Rotating a token to an answer key nobody can open would lock the owner
// out: the request is refused before the action runs.
TEST_F(SecureAccount, RefusesARotationToAnUnfitAnswerKeyAndKeepsTheToken) {
  Given rotate;
  rotate.action = "rotate_token";
  rotate.response_public_key = protocol::b64url_encode(protocol::Bytes(65, 4));
  const auto answer = send(request(rotate));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(detail_of(answer), "invalid response public key");
  EXPECT_EQ(send(request({})).status, 200);
}

TEST_F(SecureAccount, AnswersABodyThatIsNoAccountRequestAsAValidationError) {
  const auto answer = app_.call("POST", "/v1/secure/account",
                                {{"Content-Type", "application/json"}}, R"({"tenant_id":1})");
  EXPECT_EQ(answer.status, 422);
}

// The account route looks at the signature before the size.
TEST_F(SecureAccount, ReportsABadSignatureBeforeAnOversizedCiphertext) {
  Given big;
  big.padding = static_cast<std::size_t>(app_.settings().max_ciphertext_bytes) + 1;
  auto oversized = request(big);
  const auto too_large = send(oversized);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(detail_of(too_large), "encrypted request is too large");
  oversized.signature = "***";
  const auto unsigned_answer = send(oversized);
  EXPECT_EQ(unsigned_answer.status, 401);
  EXPECT_EQ(detail_of(unsigned_answer), "invalid request signature");
}

// --- The channel authentication test ---

class ChannelAuthTest : public testing::SealedChatTest {
 protected:
  std::string body() const {
    return json{{"account_id", tenant()}, {"probe_id", "probe-7"}}.dump();
  }
  platform::HttpAnswer post(std::vector<platform::Header> headers, const std::string& text) {
    headers.push_back({"Content-Type", "application/json"});
    return app_.call("POST", "/v1/channel/auth-test", std::move(headers), text);
  }
  std::int64_t account_failures() { return counted_failures("auth-failure-account", tenant()); }
};

TEST_F(ChannelAuthTest, AnswersOnlyAValidSignatureOfABoundActiveChannel) {
  const auto bound = make_channel();
  app_.store().bind_channel_account(bound.id, tenant());
  const auto unbound = make_channel();
  const auto disabled = make_channel();
  app_.store().bind_channel_account(disabled.id, tenant());
  app_.store().update_channel(disabled.id, std::nullopt, "disabled");

  const auto replayed = signed_headers(bound, body());
  ASSERT_EQ(post(replayed, body()).status, 200);

  struct Row {
    std::string name;
    std::vector<platform::Header> headers;
    std::string body;
    int status;
    std::string detail;
    bool counted;
  };
  const std::vector<Row> rows{
      {"the channel key alone",
       {{"X-Relay-Channel-Id", bound.id}, {"X-Relay-Channel-Key", bound.key}},
       body(),
       401,
       "invalid channel credential",
       true},
      {"a replayed signature", replayed, body(), 409, "channel signature nonce already used", true},
      {"a channel not bound to the account", signed_headers(unbound, body()), body(), 403,
       "channel is not allowed for account", true},
      {"a disabled channel", signed_headers(disabled, body()), body(), 403, "channel is disabled",
       false},
      {"a body that is no probe", signed_headers(bound, "[]"), "[]", 400,
       "invalid auth test payload", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failures = account_failures();
    const auto answer = post(row.headers, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    EXPECT_EQ(account_failures(), failures + (row.counted ? 1 : 0));
  }

  const auto answer = post(signed_headers(bound, body()), body());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto fields = json::parse(answer.body);
  EXPECT_EQ(fields.at("ok"), true);
  EXPECT_EQ(fields.at("channel_id"), bound.id);
  EXPECT_EQ(fields.at("account_id"), tenant());
  EXPECT_EQ(fields.at("probe_id"), "probe-7");
  EXPECT_EQ(fields.at("authenticated_at"), app_.clock().unix_seconds());
  EXPECT_EQ(fields.at("signature_scheme"), "hmac-sha256-v1");
  EXPECT_EQ(fields.at("nonce_accepted"), true);
  EXPECT_EQ(fields.at("channel_visibility"), "ciphertext_only_request_and_response");
}

// --- The channel of a portal session ---

class PortalLinkedChannel : public testing::SealedChatTest {
 protected:
  std::string session_linked_to(const testing::TestChannel& channel) {
    const auto account = app_.store().create_portal_account("channel", "gateway@example.test",
                                                            "correct-horse-battery", "Gateway",
                                                            std::nullopt, tenant(), channel.id);
    app_.store().create_portal_session(account.id, "portal-session-token", "127.0.0.1", 3600);
    return "portal-session-token";
  }
  platform::HttpAnswer send(const protocol::SecureChatRequest& request,
                            const std::string& session) {
    return app_.call("POST", "/v1/secure/chat/completions",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}},
                     protocol::record_json_text(request));
  }
};

TEST_F(PortalLinkedChannel, RefusesAChatWhoseSessionsLinkedChannelIsDisabled) {
  const auto channel = make_channel("disabled");
  const auto answer = send(build().request, session_linked_to(channel));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(detail_of(answer), "channel is disabled");
  EXPECT_EQ(audit_events(), 0);
}

TEST_F(PortalLinkedChannel, RecordsTheSessionsLinkedChannelOnTheCall) {
  const auto channel = make_channel();
  const auto bundle = build();
  const auto answer = send(bundle.request, session_linked_to(channel));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event.get().at("channel_hash"),
            protocol::sha256_b64url(protocol::as_byte_view(channel.id)));
}

}  // namespace
}  // namespace tessaron::relay::http
