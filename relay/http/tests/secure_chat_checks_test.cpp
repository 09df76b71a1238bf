#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_client.hpp"
#include "protocol/signature.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/audit.hpp"
#include "test_support/sqlite_syncs.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::http::secure_chat_checks_test {
namespace {

using nlohmann::json;
using testing::detail_of;

constexpr std::string_view kChatPath = "/v1/secure/chat/completions";
constexpr std::string_view kStreamPath = "/v1/secure/chat/completions/stream";

class SealedChatChecks : public testing::SealedChatTest {
 protected:
  explicit SealedChatChecks(testing::RelayTestAppOptions options = {})
      : SealedChatTest(std::move(options)) {}

  platform::HttpAnswer send(const protocol::SecureChatRequest& request,
                            std::vector<platform::Header> headers = {},
                            std::string_view path = kChatPath) {
    headers.push_back({"Content-Type", "application/json"});
    return app_.call("POST", std::string(path), std::move(headers),
                     protocol::record_json_text(request));
  }

  // Seals `plaintext` in the request's place and signs the result again
  // with the device key, so only what the caller changed differs.
  void reseal(protocol::SecureChatRequest& request, std::string_view plaintext) {
    const auto aad = protocol::canonical_json_bytes(protocol::request_aad(request));
    const auto envelope =
        request.envelope_alg == protocol::kP256EnvelopeAlg
            ? protocol::encrypt_for_p256_public_key(app_.runtime().browser_public_key,
                                                    protocol::as_byte_view(plaintext), aad)
            : protocol::encrypt_for_public_key(app_.runtime().server_public_key,
                                               protocol::as_byte_view(plaintext), aad);
    request.envelope.enc = envelope.enc;
    request.envelope.nonce = envelope.nonce;
    request.envelope.ciphertext = envelope.ciphertext;
    resign(request);
  }
  void resign(protocol::SecureChatRequest& request) {
    request.signature = protocol::sign_json(identity_.signing_key(),
                                            protocol::signature_payload_for_request(request));
  }
  std::string plaintext(std::string vendor_token = std::string(testing::TEST_BOOTSTRAP_TOKEN)) {
    protocol::PlainChatPayload payload;
    payload.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    payload.vendor_token = std::move(vendor_token);
    return protocol::record_json_text(payload);
  }
};

// Counts syncs from before the relay opens its file.
struct CountedSyncs {
  tessaron::testing::SqliteSyncs syncs;
};

class SealedChatSyncs : protected CountedSyncs, public SealedChatChecks {};

// A call's checks commit before its upstream call without waiting for the
// disk, and its record, synced before the answer leaves, makes both
// durable: one sync of the journal a call, whole or streamed, and nothing
// of the call is left unsynced once the caller has its answer.
TEST_F(SealedChatSyncs, SyncsTheJournalOnceACall) {
  for (const auto path : {kChatPath, kStreamPath}) {
    SCOPED_TRACE(path);
    const auto request = build().request;
    const auto before = syncs.journal_syncs();
    ASSERT_EQ(send(request, {}, path).status, 200);
    EXPECT_EQ(syncs.journal_syncs() - before, 1);
    EXPECT_FALSE(syncs.journal_unsynced());
  }
}

// A browser seals to the relay's P-256 key and asks for P-256 answers; the
// relay records which of its keys opened the request.
TEST_F(SealedChatChecks, AnswersAP256RequestWithP256Chunks) {
  const auto answer_key = protocol::generate_p256_private_key();
  auto request = build().request;
  request.envelope_alg = std::string(protocol::kP256EnvelopeAlg);
  request.response_public_key = protocol::p256_public_key_b64url(answer_key);
  reseal(request, plaintext());
  const auto answer = send(request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto response = protocol::parse_record_text<protocol::SecureChatResponse>(answer.body);
  std::string text;
  for (const auto& chunk : response.encrypted_chunks) {
    text += protocol::to_string(protocol::decrypt_from_p256_envelope(
        answer_key, protocol::to_envelope(chunk.envelope),
        protocol::canonical_json_bytes(protocol::response_aad(request, chunk.seq))));
  }
  EXPECT_TRUE(text.starts_with(testing::kFakeAnswerOpening)) << text;
  const auto stored = stored_event(request.request_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event.get().at("gateway_key_id"), app_.runtime().browser_key_id);
}

// Any other envelope name on a chat route is opened as X25519.
TEST_F(SealedChatChecks, OpensAnUnknownEnvelopeNameAsX25519) {
  auto bundle = build();
  bundle.request.envelope_alg = "future-envelope-v9";
  reseal(bundle.request, plaintext());
  const auto answer = send(bundle.request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto response = protocol::parse_record_text<protocol::SecureChatResponse>(answer.body);
  EXPECT_TRUE(protocol::open_answer_chunks(bundle.request, bundle.response_private_key,
                                           response.encrypted_chunks)
                  .starts_with(testing::kFakeAnswerOpening));
  EXPECT_EQ(stored_event(bundle.request.request_id)->event.get().at("gateway_key_id"),
            app_.runtime().server_key_id);
}

// Both routes record, price and send the catalogue's name for the model,
// whichever form the caller sealed.
TEST_F(SealedChatChecks, RecordsTheCatalogueAliasOnBothRoutes) {
  for (const auto path : {kChatPath, kStreamPath}) {
    SCOPED_TRACE(path);
    auto given = options();
    given.model_alias = "secure-deepseek-v4-flash";
    const auto bundle = build(given);
    ASSERT_EQ(send(bundle.request, {}, path).status, 200);
    const auto stored = stored_event(bundle.request.request_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->model_alias, "deepseek-v4-flash");
  }
}

// A call commits its checks once, before the upstream call, then its
// record and the seal: each commit is one sync of the journal. A call
// refused at its last check commits the checks before it, once.
TEST_F(SealedChatChecks, CommitsACallInAtMostThreeWrites) {
  const auto channel = make_channel();
  app_.store().bind_channel_account(channel.id, tenant());
  const std::vector<platform::Header> channel_headers{{"X-Relay-Channel-Id", channel.id},
                                                      {"X-Relay-Channel-Key", channel.key}};
  const std::filesystem::path database = app_.settings().database_path;
  for (const auto path : {kChatPath, kStreamPath}) {
    SCOPED_TRACE(path);
    const auto request = build().request;
    auto before = tessaron::testing::wal_commits(database);
    ASSERT_EQ(send(request, channel_headers, path).status, 200);
    ASSERT_TRUE(sealed_event(request.request_id).has_value());
    EXPECT_LE(tessaron::testing::wal_commits(database) - before, 3);

    before = tessaron::testing::wal_commits(database);
    const auto again = send(request, channel_headers, path);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(detail_of(again), "nonce already used");
    EXPECT_EQ(tessaron::testing::wal_commits(database) - before, 1);
  }
}

// Requests broken in ways no check names are refused before the nonce:
// the same request, intact, passes afterwards.
TEST_F(SealedChatChecks, RefusesMalformedRequestsBeforeTheNonce) {
  struct Row {
    std::string name;
    std::function<void(protocol::SecureChatRequest&)> spoil;
    int status;
    std::string detail;
  };
  const std::vector<Row> rows{
      {"an enc that is not base64url",
       [&](auto& r) {
         r.envelope.enc = "not base64url!";
         resign(r);
       },
       400, "secure envelope cannot be opened"},
      {"a nonce that is not base64url",
       [&](auto& r) {
         r.envelope.nonce = "***";
         resign(r);
       },
       400, "secure envelope cannot be opened"},
      {"an envelope under other associated data",
       [&](auto& r) {
         const auto sealed_for = r;
         r.model_alias = "deepseek-v4-pro";
         const auto aad = protocol::canonical_json_bytes(protocol::request_aad(sealed_for));
         const auto envelope = protocol::encrypt_for_public_key(
             app_.runtime().server_public_key, protocol::as_byte_view(plaintext()), aad);
         r.envelope.enc = envelope.enc;
         r.envelope.nonce = envelope.nonce;
         r.envelope.ciphertext = envelope.ciphertext;
         resign(r);
       },
       400, "secure envelope cannot be opened"},
      {"a plaintext that is no chat payload", [&](auto& r) { reseal(r, "{\"messages\":3}"); }, 400,
       "secure envelope cannot be opened"},
      {"a plaintext that is no JSON", [&](auto& r) { reseal(r, "plain words"); }, 400,
       "secure envelope cannot be opened"},
      {"an Ed25519 user key of 31 bytes",
       [&](auto& r) { r.user_public_key = protocol::b64url_encode(protocol::Bytes(31, 3)); }, 401,
       "invalid request signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bundle = build();
    auto spoiled = bundle.request;
    row.spoil(spoiled);
    const auto answer = send(spoiled);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    const auto intact = send(bundle.request);
    EXPECT_EQ(intact.status, 200) << intact.body;
  }
}

// A request id names the call in exports and files; only ids of 1 to 128
// characters from [A-Za-z0-9_.:-] are taken, on every sealed entry.
TEST_F(SealedChatChecks, TakesOnlyRequestIdsOfSafeCharacters) {
  const auto channel = make_channel();
  struct Entry {
    const char* name;
    std::function<platform::HttpAnswer(const protocol::SecureChatRequest&)> send;
    std::string invalid;
  };
  const std::vector<Entry> entries = {
      {"whole answer", [&](const auto& r) { return send(r); }, "invalid secure chat payload"},
      {"stream", [&](const auto& r) { return send(r, {}, kStreamPath); },
       "invalid secure chat payload"},
      {"distribution entry",
       [&](const auto& r) {
         return app_.call(
             "POST", "/v1/chat/completions",
             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + channel.key}},
             testing::openai_chat_body(r, testing::kSecureModel, false));
       },
       "secure envelope is invalid"},
  };
  const std::vector<std::string> refused = {"req\r\nffff  forged.json",
                                            "",
                                            std::string(129, 'r'),
                                            "req 1",
                                            "req/1",
                                            "req\"1",
                                            "réq",
                                            "req\t1"};
  int n = 0;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // A fresh minute for the account's chat allowance.
    app_.clock().advance_seconds(61);
    for (const auto& id : refused) {
      SCOPED_TRACE(id);
      auto request = build().request;
      request.request_id = id;
      resign(request);
      const auto answer = entry.send(request);
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(detail_of(answer), entry.invalid);
    }
    // Each id once: a request id is never served twice.
    const std::string digit = std::to_string(n++);
    for (const auto& id : {"AZaz09_.:-" + digit, std::string(127, 'r') + digit, digit}) {
      SCOPED_TRACE(id);
      auto given = options();
      given.request_id = id;
      const auto answer = entry.send(build(given).request);
      EXPECT_EQ(answer.status, 200) << answer.body;
    }
  }
}

// One row per check, each failing at that check alone, in the route's
// order; whether the refusal counts as a failed authentication.
class SealedChatCheckOrder : public SealedChatChecks {
 protected:
  SealedChatCheckOrder()
      : SealedChatChecks({.env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "40"},
                                  {"RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", "20"},
                                  {"RELAY_MAX_CIPHERTEXT_BYTES", "2000"},
                                  {"RELAY_AUTH_FAILURE_LIMIT_PER_MINUTE", "1000"}}}) {}
};

TEST_F(SealedChatCheckOrder, RefusesAtEachCheckInTurn) {
  const auto disabled = make_channel("disabled");
  app_.store().bind_channel_account(disabled.id, tenant());
  struct Row {
    std::string name;
    std::function<platform::HttpAnswer()> send;
    int status;
    std::string detail;
    bool counted;
  };
  const auto request_with = [&](auto change) {
    auto given = options();
    change(given);
    return build(given).request;
  };
  const std::vector<Row> rows{
      {"channel: an unknown key",
       [&] {
         return send(build().request,
                     {{"X-Relay-Channel-Id", "nope"}, {"X-Relay-Channel-Key", "wrong"}});
       },
       401, "invalid channel credential", true},
      {"channel: disabled",
       [&] {
         return send(build().request,
                     {{"X-Relay-Channel-Id", disabled.id}, {"X-Relay-Channel-Key", disabled.key}});
       },
       403, "channel is disabled", false},
      {"timestamp: 301 seconds old",
       [&] {
         return send(
             request_with([&](auto& g) { g.timestamp = app_.clock().unix_seconds() - 301; }));
       },
       401, "request timestamp expired", true},
      {"timestamp: so far back that its distance from now wraps",
       [&] {
         return send(request_with([&](auto& g) {
           g.timestamp = std::numeric_limits<std::int64_t>::min() + app_.clock().unix_seconds();
         }));
       },
       401, "request timestamp expired", true},
      {"size: a ciphertext over the limit",
       [&] {
         auto r = request_with([](auto& g) {
           g.messages = {protocol::ChatMessage{"user", std::string(3000, 'x')}};
         });
         r.signature = "***";
         return send(r);
       },
       413, "encrypted request is too large", false},
      {"signature: over other fields",
       [&] {
         auto r = build().request;
         r.max_tokens += 1;
         return send(r);
       },
       401, "invalid request signature", true},
      {"opening: a changed ciphertext",
       [&] {
         auto r = build().request;
         auto bytes = protocol::b64url_decode(r.envelope.ciphertext);
         bytes.back() ^= 1;
         r.envelope.ciphertext = protocol::b64url_encode(bytes);
         resign(r);
         return send(r);
       },
       400, "secure envelope cannot be opened", false},
      {"token: a wrong account token",
       [&] { return send(request_with([](auto& g) { g.vendor_token = "wrong-token"; })); }, 401,
       "invalid account token", true},
      {"budget: more tokens than the account allows",
       [&] { return send(request_with([](auto& g) { g.max_tokens = 100000; })); }, 403,
       "max_tokens exceeds tenant policy", false},
      {"nonce: a request sent before",
       [&] {
         const auto r = build().request;
         EXPECT_EQ(send(r).status, 200);
         return send(r);
       },
       409, "nonce already used", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failures = source_failures();
    const auto answer = row.send();
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    EXPECT_EQ(source_failures(), failures + (row.counted ? 1 : 0));
  }

  // The account chat limit counts every attempt that reached it, which
  // only a request with the account's own token does (the rows from the
  // budget on, the nonce row twice): it runs out before the next request is
  // looked at any further.
  std::vector<platform::HttpAnswer> answers;
  for (int i = 0; i < 18; ++i) answers.push_back(send(build().request));
  EXPECT_EQ(answers[16].status, 200) << answers[16].body;
  EXPECT_EQ(answers.back().status, 429);
  EXPECT_EQ(detail_of(answers.back()), "account chat rate limit exceeded");

  // The source limit counts every attempt on the route's bucket.
  platform::HttpAnswer last;
  for (int i = 0; i < 40; ++i) last = send(build().request);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(detail_of(last), "source rate limit exceeded");
}

class ForgedRequestsForAnAccount : public SealedChatChecks {
 protected:
  ForgedRequestsForAnAccount()
      : SealedChatChecks({.env = {{"RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", "3"},
                                  {"RELAY_AUTH_FAILURE_LIMIT_PER_MINUTE", "1000"}}}) {}
};

// Account ids are no secret: requests that name an account but cannot prove
// they come from it (stale, unsigned, with an unusable answer key, or signed
// by a fresh key of the sender's with a made-up account token) must not
// spend its chat allowance, on any of its entries.
TEST_F(ForgedRequestsForAnAccount, SpendNothingOfTheAccountsChatAllowance) {
  std::vector<std::function<protocol::SecureChatRequest()>> forgeries{
      [&] {
        auto given = options();
        given.timestamp = app_.clock().unix_seconds() - 301;
        return build(given).request;
      },
      [&] {
        auto r = build().request;
        r.signature = protocol::b64url_encode(protocol::Bytes(64, 7));
        return r;
      },
      [&] {
        auto r = build().request;
        r.response_public_key = protocol::b64url_encode(protocol::Bytes(32, 0));
        resign(r);
        return r;
      },
  };
  // Signed correctly, by a key of the sender's own choosing, and with an
  // account token made up: the signature proves nothing about the account.
  forgeries.push_back([&] {
    auto given = options();
    given.vendor_token = "made-up-token";
    return protocol::build_secure_chat_request(given, protocol::generate_client_identity()).request;
  });
  for (int round = 0; round < 4; ++round) {
    for (const auto& forge : forgeries) {
      for (const auto path : {kChatPath, kStreamPath}) {
        EXPECT_NE(send(forge(), {}, path).status, 200);
      }
    }
  }
  EXPECT_EQ(send(build().request).status, 200);
  EXPECT_EQ(send(build().request, {}, kStreamPath).status, 200);
  const auto cloud =
      app_.call("POST", "/v1/user/chat/completions",
                {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + std::string(testing::TEST_BOOTSTRAP_TOKEN)}},
                R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(cloud.status, 200) << cloud.body;
  // The allowance still holds for calls that prove who they are.
  const auto over = send(build().request);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(detail_of(over), "account chat rate limit exceeded");
}

class ExactCiphertextLimit : public SealedChatChecks {
 protected:
  ExactCiphertextLimit() : SealedChatChecks({.env = {{"RELAY_MAX_CIPHERTEXT_BYTES", "600"}}}) {}
};

// The limit is on the decoded ciphertext: exactly the limit passes, one
// byte more is refused, before the signature is looked at.
TEST_F(ExactCiphertextLimit, PassesACiphertextAtTheLimitAndRefusesOneByteMore) {
  const auto sized = [&](std::size_t ciphertext_bytes, bool bad_signature) {
    auto bundle = build();
    const auto base = plaintext();
    // AES-GCM adds its 16-byte tag; the JSON text takes blanks at its end.
    const std::size_t padding = ciphertext_bytes - 16 - base.size();
    reseal(bundle.request, base + std::string(padding, ' '));
    EXPECT_EQ(protocol::b64url_decode(bundle.request.envelope.ciphertext).size(), ciphertext_bytes);
    if (bad_signature) bundle.request.signature = "***";
    return send(bundle.request);
  };
  const auto at_limit = sized(600, false);
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  const auto over = sized(601, true);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(detail_of(over), "encrypted request is too large");
}

}  // namespace
}  // namespace tessaron::relay::http::secure_chat_checks_test
