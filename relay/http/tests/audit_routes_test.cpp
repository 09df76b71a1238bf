/*
 * Checks over HTTP who may read an audit proof, how event lookup, verification and the report
 * signing key answer, and what the portal's proof exports and acceptance report contain.
 * AuditWorld fills a relay with accounts, channels, audit records and portal sessions; the tests
 * then call routes with those sessions, with signed channel headers or with the admin token,
 * mostly from tables of cases. Where an answer alone is not enough, they read the store or the
 * runtime. The export tests share a fixture that builds the same world and then raises the plans
 * of one channel and one account.
 */
#include "relay/http/audit_routes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/python_zip.hpp"

namespace tessaron::relay::http::testing::audit_routes_test {
namespace {

using nlohmann::json;

// Used twice in each test that needs it: given to the relay as RELAY_ADMIN_TOKEN and sent back as
// the bearer. Relays built without it here have no test that calls them as admin.
constexpr const char* kAdminToken = "test-admin-token-0123456789abcdef0123";

// The channel hash decides what a channel caller may see: with std::nullopt the record gets a JSON
// null and counts as a direct call, which no channel owns. Callers pass services::id_hash of the
// channel id, not the id itself, since that is the form the routes compare and print.
json audit_record(const std::string& request_id, std::optional<std::string> channel_hash,
                  std::string model = "secure-deepseek-v4-flash") {
  // A braced list of pairs that each start with a string becomes a JSON object. Both arms of the
  // channel_hash choice are wrapped in json because the conditional operator needs one common
  // type.
  return {
      {"request_id", request_id},
      {"tenant_hash", "dGVuYW50"},
      {"channel_hash", channel_hash ? json(*channel_hash) : json(nullptr)},
      {"model_alias", std::move(model)},
      {"request_ciphertext_hash", "ct-" + request_id},
      {"client_upstream_hash", nullptr},
      {"upstream_credential_mode", "gateway_token_broker"},
      {"gateway_key_id", "gk-1"},
      {"upstream_receipt_status", "missing"},
      {"encrypted_response_hash", "er-" + request_id},
      {"token_usage", 10},
  };
}

// Two accounts, two channels, events of each, and a portal session for
// every kind of caller the proof route tells apart.
class AuditWorld {
 public:
  // Accounts and channels are made before the records and sessions that refer to them. The
  // channels go through the admin service, not the store, because its answer carries the channel
  // key that signed_by needs later.
  explicit AuditWorld(RelayTestApp& app) : app_(app) {
    auto& store = app.store();
    store.bootstrap_tenant("acct_owner", "vendor-owner", "deepseek-v4-flash");
    store.bootstrap_tenant("acct_other", "vendor-other", "deepseek-v4-flash");
    protocol::AdminChannelCreateRequest a;
    a.channel_id = "chn_alpha";
    channel_key_a = app.runtime().admin->create_channel(a).channel_key;
    protocol::AdminChannelCreateRequest b;
    b.channel_id = "chn_beta";
    channel_key_b = app.runtime().admin->create_channel(b).channel_key;
    // The three records differ in what the access rules look at: req_user is acct_owner's with no
    // channel, req_chan is acct_owner's through chn_alpha, and req_other is acct_other's through
    // chn_beta. So a caller linked to acct_owner or chn_alpha has both a record to be served and
    // one to be refused.
    store.insert_audit_event("req_user", "acct_owner", audit_record("req_user", std::nullopt));
    store.insert_audit_event("req_chan", "acct_owner",
                             audit_record("req_chan", services::id_hash("chn_alpha")));
    store.insert_audit_event("req_other", "acct_other",
                             audit_record("req_other", services::id_hash("chn_beta")));
    owner = session("owner@example.com", "user", "acct_owner", std::nullopt);
    other = session("other@example.com", "user", "acct_other", std::nullopt);
    channel = session("chan@example.com", "channel", std::nullopt, "chn_alpha");
    // The last two sessions are valid logins with no link to a channel or an account. They show
    // that being logged in with the right role is not enough to read a proof.
    unlinked_channel = session("loose@example.com", "channel", std::nullopt, std::nullopt);
    unlinked_user = session("nolink@example.com", "user", std::nullopt, std::nullopt);
  }

  // Creates the account and its session and returns the token, which is "tns_" and the email, so
  // each email may be used once per relay. The string_views point into this call's own parameters
  // and stay valid until it returns.
  std::string session(const std::string& email, const std::string& role,
                      std::optional<std::string> account, std::optional<std::string> channel_id) {
    const auto row = app_.store().create_portal_account(
        role, email, "correct-horse-battery", "Someone", std::nullopt,
        account ? std::optional<std::string_view>(*account) : std::nullopt,
        channel_id ? std::optional<std::string_view>(*channel_id) : std::nullopt);
    const std::string token = "tns_" + email;
    // Long enough for the export tests, which move the clock by days.
    app_.store().create_portal_session(row.id, token, "127.0.0.1", 30 * 86400);
    return token;
  }

  // Signature headers over an empty GET body.
  std::vector<platform::Header> signed_by(const std::string& channel_id, const std::string& key,
                                          const std::string& nonce) const {
    // The time comes from the relay's test clock, not the machine's, so the timestamp agrees with
    // the clock the relay runs on. Milliseconds are cut to whole seconds, and the same number goes
    // into both the header and the signature.
    const std::int64_t now = app_.clock().unix_millis() / 1000;
    const std::string body_hash = protocol::sha256_b64url(protocol::as_byte_view(""));
    return {{"X-Relay-Channel-Id", channel_id},
            {"X-Relay-Channel-Timestamp", std::to_string(now)},
            {"X-Relay-Channel-Nonce", nonce},
            {"X-Relay-Body-SHA256", body_hash},
            {"X-Relay-Channel-Signature",
             services::channel_signature(key, channel_id, now, nonce, body_hash)}};
  }

  // Counts the account's proof_viewed events straight from the table, as the proof answer does not
  // show whether a view was counted. COUNT(*) gives one row even when nothing matches, so the
  // result can be dereferenced without a check.
  std::int64_t proof_views(const std::string& account) const {
    return app_.store().transaction(store::TxBegin::lazy, [&](store::Connection& db) {
      return db
          .query_one(
              "SELECT COUNT(*) AS n FROM user_activation_events WHERE tenant_id = ?1 AND "
              "event_type = 'proof_viewed'",
              {account})
          ->integer("n");
    });
  }

  // Keys are for signed_by; the other strings are portal session tokens, which the tests send
  // either as a cookie or as a bearer.
  std::string channel_key_a, channel_key_b;
  std::string owner, other, channel, unlinked_channel, unlinked_user;

 private:
  // Only a reference: the relay must be built before this object and outlive it.
  RelayTestApp& app_;
};

TEST(AuditProofAccess, Matrix) {
  // Two relays with the same world, one closed and one open, so that a single table can compare
  // the same record under both settings. Only the closed one gets an admin token.
  RelayTestApp closed(
      {.env = {{"RELAY_PUBLIC_AUDIT_ACCESS", "false"}, {"RELAY_ADMIN_TOKEN", kAdminToken}}});
  RelayTestApp open({.env = {{"RELAY_PUBLIC_AUDIT_ACCESS", "true"}}});
  AuditWorld c(closed);
  AuditWorld o(open);
  // One set of headers, built once and used by two rows. The first use spends the nonce and is
  // served; the second is byte for byte the same and must get 409. The other signed rows carry
  // nonces of their own, so they are refused for the reason they name and not as repeats.
  const auto replayed = c.signed_by("chn_alpha", c.channel_key_a, "nonce-replay-0001");

  struct Case {
    const char* name;
    RelayTestApp* app;
    std::string request_id;
    std::vector<platform::Header> headers;
    int status;
    std::string detail;  // checked for refusals
  };
  // The rows run from top to bottom against relays that keep their state, so the row that repeats
  // a signature must stay after the one that first uses it. The row for a foreign signature is
  // correctly signed but by chn_beta, hence 403; the one with the wrong key claims chn_alpha and
  // signs with chn_beta's key, hence 401.
  const std::vector<Case> cases = {
      {"public access serves anyone", &open, "req_other", {}, 200, ""},
      {"public access: unknown id", &open, "req_missing", {}, 404, "audit event not found"},
      {"closed: admin bearer", &closed, "req_other", {bearer(kAdminToken)}, 200, ""},
      {"closed: wrong admin bearer falls through to login",
       &closed,
       "req_other",
       {bearer("not-the-admin-token")},
       401,
       "proof access requires login"},
      {"closed: valid channel signature on its call", &closed, "req_chan", replayed, 200, ""},
      {"closed: the same signature again", &closed, "req_chan", replayed, 409,
       "channel signature nonce already used"},
      {"closed: foreign channel signature", &closed, "req_chan",
       c.signed_by("chn_beta", c.channel_key_b, "nonce-foreign-001"), 403, "proof access denied"},
      {"closed: signature with the wrong key", &closed, "req_chan",
       c.signed_by("chn_alpha", c.channel_key_b, "nonce-wrongkey-01"), 401,
       "invalid channel credential"},
      {"closed: user session on its own call",
       &closed,
       "req_user",
       {session_cookie(c.owner)},
       200,
       ""},
      {"closed: user session on another's call",
       &closed,
       "req_other",
       {session_cookie(c.owner)},
       403,
       "proof access denied"},
      {"closed: user without a linked account",
       &closed,
       "req_user",
       {session_cookie(c.unlinked_user)},
       403,
       "proof access denied"},
      {"closed: channel session on its channel's call",
       &closed,
       "req_chan",
       {bearer(c.channel)},
       200,
       ""},
      {"closed: channel session on a direct call",
       &closed,
       "req_user",
       {bearer(c.channel)},
       403,
       "proof access denied"},
      {"closed: channel session without a linked channel",
       &closed,
       "req_chan",
       {bearer(c.unlinked_channel)},
       403,
       "proof access denied"},
      {"closed: session on an unknown id",
       &closed,
       "req_missing",
       {bearer(c.owner)},
       404,
       "audit event not found"},
      {"closed: nothing", &closed, "req_user", {}, 401, "proof access requires login"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto answer = tc.app->call("GET", "/v1/audit/proof/" + tc.request_id, tc.headers);
    EXPECT_EQ(answer.status, tc.status) << answer.body;
    if (tc.status == 200) {
      // A 200 alone would not show that the right record came back, so the id in the body is
      // compared too.
      EXPECT_EQ(json_of(answer).value("request_id", ""), tc.request_id);
    } else {
      EXPECT_EQ(detail_of(answer), tc.detail);
    }
  }
  // Only the owner's own views of their own calls count, once per call.
  EXPECT_EQ(c.proof_views("acct_owner"), 1);
  // The admin did read req_other in the table, and acct_owner's session was refused on it; neither
  // may leave a view on acct_other's account. The views of req_chan by signature and by channel
  // session likewise add nothing to acct_owner's count of 1.
  EXPECT_EQ(c.proof_views("acct_other"), 0);

  // Through the public branch, with the owner's session along.
  EXPECT_EQ(open.call("GET", "/v1/audit/proof/req_user", {session_cookie(o.owner)}).status, 200);
  // Both this call and the next are served because access is public, but the session's account
  // does not own the record. The counts below therefore stay at 1 for acct_owner, from the call
  // above, and 0 for acct_other.
  EXPECT_EQ(open.call("GET", "/v1/audit/proof/req_user", {session_cookie(o.other)}).status, 200);
  EXPECT_EQ(open.call("GET", "/v1/audit/proof/req_other", {session_cookie(o.owner)}).status, 200);
  EXPECT_EQ(o.proof_views("acct_owner"), 1);
  EXPECT_EQ(o.proof_views("acct_other"), 0);
}

TEST(AuditProofAccess, FailedSessionsAreCountedUntilRefusedAndNoSessionIsNot) {
  RelayTestApp app({.env = {{"RELAY_PUBLIC_AUDIT_ACCESS", "false"}}});
  AuditWorld world(app);
  const std::int64_t limit = app.settings().auth_failure_limit_per_minute;
  // Goes five past the limit with no credential at all. If such calls were counted as failures,
  // the last of them would answer 429 instead of 401, and the stale tokens below would start with
  // the limit already used up.
  for (std::int64_t i = 0; i < limit + 5; ++i) {
    ASSERT_EQ(app.call("GET", "/v1/audit/proof/req_user").status, 401) << i;
  }
  const platform::Header stale{"Authorization", "Bearer tns_not-a-session"};
  // With a limit of 10, for example, stale tries 1 to 10 answer 401 and the eleventh, made after
  // the loop, answers 429. The limit is read from the settings, so the test follows a changed
  // default.
  for (std::int64_t i = 0; i < limit; ++i) {
    ASSERT_EQ(app.call("GET", "/v1/audit/proof/req_user", {stale}).status, 401) << i;
  }
  const auto refused = app.call("GET", "/v1/audit/proof/req_user", {stale});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(detail_of(refused), "authentication failure rate limit exceeded");
}

TEST(AuditRoutes, EventLookupAndVerify) {
  RelayTestApp closed(
      {.env = {{"RELAY_PUBLIC_AUDIT_ACCESS", "false"}, {"RELAY_ADMIN_TOKEN", kAdminToken}}});
  AuditWorld world(closed);
  EXPECT_EQ(closed.call("GET", "/v1/audit/events/req_user").status, 401);
  const auto event = closed.call("GET", "/v1/audit/events/req_user", {bearer(kAdminToken)});
  ASSERT_EQ(event.status, 200) << event.body;
  const auto body = json_of(event);
  EXPECT_EQ(body.at("tenant_id"), "acct_owner");
  EXPECT_EQ(body.at("event").at("request_ciphertext_hash"), "ct-req_user");
  // Nothing has sealed the record yet: inserting it does not put it in a batch, so there is no
  // root to show.
  EXPECT_TRUE(body.at("merkle_root").is_null());
  EXPECT_EQ(detail_of(closed.call("GET", "/v1/audit/events/nope", {bearer(kAdminToken)})),
            "audit event not found");

  // Sent without any credential, although this relay is closed: verifying needs no login, while
  // the event lookup above answers 401 without one.
  auto verify = [&](const std::string& id) {
    return closed.call("POST", "/v1/audit/verify", {json_header()},
                       json{{"request_id", id}}.dump());
  };
  auto pending = verify("req_user");
  ASSERT_EQ(pending.status, 200) << pending.body;
  // A record that waits for its batch is a normal answer, 200 with verified false, and not an
  // error; only an unknown id gives 404.
  EXPECT_FALSE(json_of(pending).at("verified").get<bool>());
  closed.store().seal_pending_merkle_batch();
  auto sealed = json_of(verify("req_user"));
  EXPECT_TRUE(sealed.at("verified").get<bool>());
  // The hash read before sealing must still hold afterwards, since sealing adds the proof around a
  // record and does not change the record's own digest.
  EXPECT_EQ(sealed.at("event_hash"), body.at("event_hash"));
  EXPECT_EQ(verify("nope").status, 404);
}

TEST(AuditRoutes, ReportSigningKey) {
  RelayTestApp app;
  const auto answer = app.call("GET", "/v1/public/report-signing-key");
  ASSERT_EQ(answer.status, 200);
  const auto body = json_of(answer);
  EXPECT_EQ(body.at("kty"), "Ed25519");
  EXPECT_EQ(body.at("key_id"), app.runtime().report_key_id);
  EXPECT_EQ(body.at("public_key"), app.runtime().report_signing_public_key);
  EXPECT_EQ(body.at("persistent"), app.runtime().report_signing_persistent);
  // The expected status follows the runtime's own flag, so the test holds both with a configured
  // key and with one made at start.
  EXPECT_EQ(body.at("trust_status"), app.runtime().report_signing_persistent
                                         ? "persistent_key_configured"
                                         : "runtime_signed_unpinned");
  ASSERT_FALSE(body.at("keys").empty());
  EXPECT_EQ(body.at("keys")[0].at("key_id"), app.runtime().report_key_id);
  EXPECT_EQ(body.at("keys")[0].at("status"), "active");
}

class ProofExportRoutes : public ::testing::Test {
 protected:
  // Raises only chn_alpha and acct_owner. chn_beta and acct_other keep the plans they were created
  // with, and the refusal cases below depend on that.
  ProofExportRoutes() : world_(app_) {
    protocol::PlanUpdateRequest growth;
    growth.plan_code = "channel_growth_enterprise";
    app_.runtime().plans->update_channel_plan("chn_alpha", growth);
    protocol::PlanUpdateRequest pro;
    pro.plan_code = "user_pro";
    app_.runtime().plans->update_account_plan("acct_owner", pro);
  }

  // Calls of chn_alpha, one a second from `first_at` on; ids by their order.
  void add_channel_calls(int count, std::int64_t first_at) {
    // Each record takes its time from the clock, so the clock is set before every insert, and it
    // is left at the last call's second. Starting the ids at 10000 keeps them the same width, so
    // their text order is also their time order.
    for (int i = 0; i < count; ++i) {
      app_.clock().set_unix_seconds(first_at + i);
      const std::string id = "req_batch_" + std::to_string(10000 + i);
      app_.store().insert_audit_event(id, "acct_owner",
                                      audit_record(id, services::id_hash("chn_alpha")));
    }
  }

  // Must stay declared before world_: members are built in the order of declaration, and world_
  // uses the relay in its constructor.
  RelayTestApp app_{{.env = {{"RELAY_PUBLIC_AUDIT_ACCESS", "false"}}}};
  AuditWorld world_;
};

TEST_F(ProofExportRoutes, ChannelZipKeepsTheThousandNewest) {
  // Makes req_batch_10000 to req_batch_11000. With the world's own req_chan the channel has 1002
  // records, two more than an export holds.
  add_channel_calls(1001, 1'767'300'000);
  app_.clock().set_unix_seconds(1'767'400'000);
  const auto answer =
      app_.call("GET", "/v1/portal/channel/proofs/export", {bearer(world_.channel)});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/zip");
  EXPECT_EQ(answer.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tessaron-proof-export.zip\"");
  EXPECT_EQ(answer.headers.get("cache-control").value_or(""), "no-store");
  const auto entries = tessaron::testing::read_zip_with_python(answer.body);
  ASSERT_EQ(entries.size(), 4u);
  const auto lines = tessaron::testing::text_lines(entries[0].data);
  // Newest first: the first line is 10000 + 1000 and the last is 10001, so the cap drops the
  // oldest, req_batch_10000 and req_chan, and not the newest.
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(json::parse(lines.front()).at("request_id"), "req_batch_11000");
  EXPECT_EQ(json::parse(lines.back()).at("request_id"), "req_batch_10001");
  EXPECT_EQ(tessaron::testing::text_lines(entries[1].data).size(), 1000u);
  EXPECT_NE(
      entries[2].data.find("Channel hash: " + services::id_hash("chn_alpha") + "\nRecords: 1000\n"),
      std::string::npos);
  // 1767400000 is 2026-01-03T00:26:40Z.
  EXPECT_EQ(entries[0].date_time, (std::vector<int>{2026, 1, 3, 0, 26, 40}));
}

TEST_F(ProofExportRoutes, ChannelZipWindowAndRefusals) {
  add_channel_calls(3, 1'767'300'000);
  auto zip_records = [&](const std::string& query) {
    const auto answer =
        app_.call("GET", "/v1/portal/channel/proofs/export" + query, {bearer(world_.channel)});
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return std::string("?");
    const auto entries = tessaron::testing::read_zip_with_python(answer.body);
    // Relies on the summary ending in "Records: N" and a newline. The label is 9 characters long,
    // and taking 10 from the remaining length also drops the newline: with the label at 50 and a
    // size of 61, one character is left, the "2".
    const auto at = entries[2].data.find("Records: ");
    return entries[2].data.substr(at + 9, entries[2].data.size() - at - 10);
  };
  // The calls lie at ...000, ...001 and ...002, and both ends of the window are included, which
  // gives 2.
  EXPECT_EQ(zip_records("?from=1767300001&to=1767300002"), "2");
  EXPECT_EQ(zip_records("?from=1767300002&to=1767300000"), "0");  // used as given

  struct Case {
    const char* name;
    std::string path;
    std::string token;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"a plan without batch export", "/v1/portal/channel/proofs/export", "", 403,
       "proof_export_not_allowed"},
      {"no linked channel", "/v1/portal/channel/proofs/export", world_.unlinked_channel, 409,
       "channel account is not linked"},
      {"a user session", "/v1/portal/channel/proofs/export", world_.owner, 403,
       "role is not allowed"},
      {"no session", "/v1/portal/channel/proofs/export", "-", 401, "login required"},
      {"a plan without the report", "/v1/portal/channel/proofs/report", "", 403,
       "proof_report_not_allowed"},
  };
  const std::string beta = world_.session("beta@example.com", "channel", std::nullopt, "chn_beta");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::Header> headers;
    // A dash sends no header at all, an empty token is replaced by the chn_beta session made
    // above, and any other token is sent as it is.
    if (c.token != "-") headers.push_back(bearer(c.token.empty() ? beta : c.token));
    const auto answer = app_.call("GET", c.path, headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // The zip export refuses a format parameter with 422, while the report route below accepts
  // format=json.
  EXPECT_EQ(
      app_.call("GET", "/v1/portal/channel/proofs/export?format=json", {bearer(world_.channel)})
          .status,
      422);
}

TEST_F(ProofExportRoutes, AcceptanceReportPageAndJson) {
  // The model name is the part of a record that the page prints, so it carries the markup. The
  // page must show it escaped, with its count of 1, and contain no script tag anywhere.
  app_.store().insert_audit_event(
      "req_script", "acct_owner",
      audit_record("req_script", services::id_hash("chn_alpha"), "<script>alert(1)</script>"));
  const auto page = app_.call("GET", "/v1/portal/channel/proofs/report", {bearer(world_.channel)});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;: 1"), std::string::npos);
  // The 7 is the length of "<style>". The hash must cover exactly the bytes between the tags,
  // because a browser applies an inline style only when its hash matches the one in the policy.
  const auto open = page.body.find("<style>") + 7;
  const std::string style = page.body.substr(open, page.body.find("</style>") - open);
  // The helper gives the digest in the URL alphabet, so it is decoded to raw bytes and encoded
  // again in the form the header carries.
  const std::string style_hash = protocol::b64_encode(
      protocol::b64url_decode(protocol::sha256_b64url(protocol::as_byte_view(style))));
  EXPECT_EQ(page.headers.get("content-security-policy").value_or(""),
            "default-src 'none'; style-src 'sha256-" + style_hash +
                "'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");

  const auto report = app_.call("GET", "/v1/portal/channel/proofs/report?format=json&from=0",
                                {bearer(world_.channel)});
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tessaron-acceptance-report.json\"");
  const auto body = json::parse(report.body);
  EXPECT_EQ(report.body, body.dump()) << "canonical: sorted keys, no spaces";
  // Two bare strings in braces make a JSON array, while the pairs in the next check make an
  // object. The window keeps the given 0 and shows the missing end as null.
  EXPECT_EQ(body.at("request_ids"), (json{"req_chan", "req_script"}));
  EXPECT_EQ(body.at("window"), (json{{"from", 0}, {"to", nullptr}}));
}

TEST_F(ProofExportRoutes, SingleProofExport) {
  // Four characters of this id could end the quoted file name or start a new header line. Each
  // becomes one underscore, so the download is named a____b, while the route still finds the
  // record by its real id.
  const std::string hostile_id = "a\";\r\nb";
  app_.store().insert_audit_event(hostile_id, "acct_owner", audit_record(hostile_id, std::nullopt));
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    int status;
    std::string detail;
    std::string disposition;
  };
  const Case cases[] = {
      {"owner on a paid plan", "/v1/portal/proofs/req_user/export", world_.owner, 200, "",
       "attachment; filename=\"req_user-proof.json\""},
      {"an id with quote, semicolon and CR LF", "/v1/portal/proofs/a%22%3B%0D%0Ab/export",
       world_.owner, 200, "", "attachment; filename=\"a____b-proof.json\""},
      {"channel operator on a paid plan", "/v1/portal/proofs/req_chan/export", world_.channel, 200,
       "", "attachment; filename=\"req_chan-proof.json\""},
      {"free plan", "/v1/portal/proofs/req_other/export", world_.other, 403,
       "proof_export_not_allowed", ""},
      {"another's call", "/v1/portal/proofs/req_other/export", world_.owner, 403,
       "proof access denied", ""},
      {"unknown call", "/v1/portal/proofs/nope/export", world_.owner, 404, "audit event not found",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app_.call("GET", c.path, {bearer(c.token)});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(detail_of(answer), c.detail);
      continue;
    }
    EXPECT_EQ(answer.headers.get("content-disposition").value_or(""), c.disposition);
    EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
    const auto body = json::parse(answer.body);
    EXPECT_EQ(body.at("format"), "keelwire-relay-proof-v1");
    // The parsed object keeps its keys sorted and dump adds no spaces, so the two match only if
    // the route sent that same compact, sorted form.
    EXPECT_EQ(answer.body, body.dump());
  }
}

}  // namespace
}  // namespace tessaron::relay::http::testing::audit_routes_test
