/*
 * Exercises the signed-in user's workspace routes on a running relay whose provider is a fake that
 * records what it receives. A typical test makes a user, calls a route with that user's session
 * and then compares three things: the answer, the stored rows and operator events, and the
 * requests that reached the fake. Events and received requests pile up within a test, so several
 * checks take a count first and compare against it. The clock moves only when a test moves it,
 * which makes timestamps, retention limits and rate windows exact. Tests that jump to a fixed time
 * do so before making a user, because a session lives 86'400 seconds from its creation.
 */
#include "relay/http/portal_user_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/encoding.hpp"
#include "relay/http/tests/portal_user_fixture.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/upstream/upstream_probe.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using testing::answer_detail;
using testing::answer_json;
using testing::PortalUserFixture;
using User = PortalUserFixture::User;

// Recomputes the digests that answers and event metadata show in place of a URL, key or account
// id. It is not interchangeable with the hex digest the gateway row keeps for its key.
std::string b64url_sha256(std::string_view text) {
  return protocol::sha256_b64url(protocol::as_byte_view(text));
}

// The defaults form an acceptable own key for the name that resolves to a public address, so a
// test overrides just the part it is about. The nested braces become a JSON object because each
// inner pair starts with a string.
json own_key_body(const std::string& base_url, const std::string& key = "sk-user-own-key",
                  const std::string& model = "deepseek-v4-flash") {
  return {{"provider", "deepseek"},
          {"upstream_base_url", base_url},
          {"upstream_api_key", key},
          {"upstream_model", model}};
}

// One audit event of the account, stored at `created_at` by the relay's
// clock.
void add_call(PortalUserFixture& fixture, const std::string& account_id,
              const std::string& request_id, std::int64_t created_at) {
  // The store stamps the event from the relay's clock, so the clock is moved for the insert. The
  // old time is remembered first, since created_at may be days in the past.
  const std::int64_t now = fixture.clock().unix_seconds();
  fixture.clock().set_unix_seconds(created_at);
  fixture.store().insert_audit_event(
      request_id, account_id,
      json{{"request_id", request_id}, {"model_alias", "deepseek-v4-flash"}, {"token_usage", 3}});
  // Without this step, whatever the test does next would be measured from the event's time,
  // including session expiry and the retention cut-off.
  fixture.clock().set_unix_seconds(now);
}

// --- The guard every route shares ---

constexpr const char* kOwnKeyBody =
    R"({"upstream_base_url":"https://api.provider.test/v1",)"
    R"("upstream_api_key":"sk-user-own-key","upstream_model":"deepseek-v4-flash"})";

// One route with a request that would otherwise be acceptable. A schema error could answer in
// place of the guard, so the body has to be valid for its route.
struct GuardCase {
  const char* method;
  const char* path;
  const char* body;  // valid, so that only the guard or the account answers
  // False where the test makes no claim about an account whose row is gone; it does not mean that
  // such a route succeeds.
  bool vanished_account_is_404;
};

// Each parameter gets a new fixture and thus a new relay, so failures counted for one route do not
// carry over to the next.
class PortalUserGuardTest : public ::testing::TestWithParam<GuardCase>, public PortalUserFixture {
 protected:
  // Takes the headers as given, unlike the fixture's own call, which adds a session every time.
  // That is what allows requests with no session or a made-up one.
  platform::HttpAnswer call_as(const std::vector<platform::Header>& auth) {
    const GuardCase& c = GetParam();
    auto headers = auth;
    std::string body = c.body;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return app().call(c.method, c.path, std::move(headers), std::move(body));
  }
};

TEST_P(PortalUserGuardTest, RefusesWithoutAUserSessionAndLinkedAccount) {
  // Without a session: 401, never counted; with a session that is not
  // one: 401, each counted, until the source's window is full.
  for (int i = 0; i < 25; ++i) {
    // Twenty-five is more than the twenty failures the window holds. Had these been counted, the
    // loop itself would already have run into 429.
    const auto answer = call_as({});
    ASSERT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(answer_detail(answer), "login required");
  }
  // Has the look of a session token but was never stored, so it counts as a failed attempt and not
  // as a missing login.
  const std::vector<platform::Header> stale{{"Authorization", "Bearer tns_not-a-session"}};
  for (int i = 0; i < 20; ++i) {
    const auto answer = call_as(stale);
    ASSERT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(answer_detail(answer), "login required");
  }
  // The twenty-first counted failure is the first to be throttled.
  const auto throttled = call_as(stale);
  EXPECT_EQ(throttled.status, 429) << throttled.body;

  // This session is real but of the wrong role. Its 403 also shows that a full failure window does
  // not shut out valid sessions from the same source.
  const User channel = make_portal("channel", "channel@example.com");
  const auto as_channel = call_as({{"Authorization", "Bearer " + channel.session}});
  EXPECT_EQ(as_channel.status, 403) << as_channel.body;
  EXPECT_EQ(answer_detail(as_channel), "role is not allowed");

  // The right role but no linked account, as make_portal was given none. The 409 tells this apart
  // from a role problem.
  const User unlinked = make_portal("user", "unlinked@example.com");
  const auto as_unlinked = call_as({{"Authorization", "Bearer " + unlinked.session}});
  EXPECT_EQ(as_unlinked.status, 409) << as_unlinked.body;
  EXPECT_EQ(answer_detail(as_unlinked), "user account is not linked");

  if (GetParam().vanished_account_is_404) {
    // The account row is deleted while the portal account and its session stay. Role and link
    // checks still pass, so the 404 has to come from looking up the account itself.
    const User gone = make_user("acct-gone");
    remove_account(gone.account_id);
    const auto as_gone = call_as({{"Authorization", "Bearer " + gone.session}});
    EXPECT_EQ(as_gone.status, 404) << as_gone.body;
    EXPECT_EQ(answer_detail(as_gone), "linked account not found");
  }
  // No refused call reached the provider.
  EXPECT_TRUE(fake().received().empty());
}

// A new workspace route that shares the guard belongs in this list, with a body its schema
// accepts. The last value follows what the route does when the linked account row has vanished.
INSTANTIATE_TEST_SUITE_P(
    Routes, PortalUserGuardTest,
    ::testing::Values(GuardCase{"GET", "/v1/portal/user", "", true},
                      GuardCase{"PUT", "/v1/portal/user/default-model",
                                R"({"model":"secure-deepseek-v4-flash"})", true},
                      GuardCase{"GET", "/v1/portal/user/byok-model", "", false},
                      GuardCase{"PUT", "/v1/portal/user/byok-model", kOwnKeyBody, true},
                      GuardCase{"DELETE", "/v1/portal/user/byok-model", "", false},
                      GuardCase{"POST", "/v1/portal/user/byok-model/test", kOwnKeyBody, false},
                      GuardCase{"GET", "/v1/portal/user/calls", "", true},
                      GuardCase{"GET", "/v1/portal/user/tool-evidence", "", false},
                      GuardCase{"POST", "/v1/portal/user/activation-events",
                                R"({"event_type":"tool_config_copied","tool":"Codex"})", true},
                      GuardCase{"POST", "/v1/portal/user/rotate-token", "", true},
                      GuardCase{"POST", "/v1/portal/user/test-token", "", true},
                      GuardCase{"GET", "/v1/portal/user/distribution-config", "", false},
                      GuardCase{"PUT", "/v1/portal/user/distribution-config",
                                R"({"distributor_base_url":"https://api.provider.test/v1",)"
                                R"("distributor_api_key":"sk-gateway-key"})",
                                false},
                      GuardCase{"DELETE", "/v1/portal/user/distribution-config", "", false}),
    [](const ::testing::TestParamInfo<GuardCase>& info) {
      // gtest needs unique names made of letters, digits and underscores. The method comes first
      // because several paths occur under more than one method: GET on /v1/portal/user becomes
      // GET_v1_portal_user.
      std::string name = std::string(info.param.method) + info.param.path;
      for (char& c : name) {
        // The cast is required: isalnum is undefined for negative values, which a plain char can
        // hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

class PortalUserRoutesTest : public ::testing::Test, public PortalUserFixture {};

// --- The own-key test and the address rules of every URL a user names ---

// Every URL a user names passes the same rules before anything is sealed,
// stored, probed or recorded.
TEST_F(PortalUserRoutesTest, RefusedUrlsNeverReachTheNetworkOrTheStore) {
  const User user = make_user("acct-ssrf");
  // The gateway route explains refusals in Chinese and the own-key routes in short English
  // details, so the same broken rule is expected in two wordings.
  const std::string https_guidance =
      "分发渠道地址必须使用 HTTPS。HTTP 会暴露 NewAPI/渠道 API Key，请给 NewAPI 配置 HTTPS "
      "域名后再填写。";
  const std::string host_guidance =
      "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。";
  struct Case {
    const char* name;
    std::string url;
    bool https_rule;  // else the host rule
  };
  const Case cases[] = {
      {"plain http", "http://api.provider.test/v1", true},
      {"literal private address", "https://10.0.0.5/v1", false},
      {"name resolving to loopback", "https://loopback.test/v1", false},
      {"name resolving to the metadata address", "https://metadata.test/v1", false},
      {"name resolving to mapped loopback", "https://mapped.test/v1", false},
      {"name resolving to a private address", "https://private.test/v1", false},
      {"one public and one private answer", "https://mixed.test/v1", false},
  };
  // Taken after the user is made, so that any event from the setup is not mistaken for one of the
  // refused calls.
  const auto events_before = operator_events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own_key_detail =
        c.https_rule ? "upstream URL must be HTTPS" : "upstream host is not allowed";
    // Saving and testing an own key take the same body, so both are held to the same refusal for
    // each URL.
    for (const char* method : {"PUT", "POST"}) {
      const std::string path = method == std::string("PUT") ? "/v1/portal/user/byok-model"
                                                            : "/v1/portal/user/byok-model/test";
      SCOPED_TRACE(path);
      const auto answer = call(method, path, user, own_key_body(c.url).dump());
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(answer_detail(answer), own_key_detail);
    }
    const auto gateway = call(
        "PUT", "/v1/portal/user/distribution-config", user,
        json{{"distributor_base_url", c.url}, {"distributor_api_key", "sk-gateway-key"}}.dump());
    EXPECT_EQ(gateway.status, 400) << gateway.body;
    EXPECT_EQ(answer_detail(gateway), c.https_rule ? https_guidance : host_guidance);
  }
  // The transport maps each name in the table to the fake, so a request let through would be
  // recorded here and not lost to a failed connection.
  EXPECT_TRUE(fake().received().empty());
  EXPECT_EQ(operator_events().size(), events_before);
  EXPECT_FALSE(store().get_upstream_credential(user.account_id));
  EXPECT_FALSE(store().get_user_distribution_config(user.account_id));
}

TEST_F(PortalUserRoutesTest, OwnKeyTestSendsOneMetadataRequestAndRecordsItsDigests) {
  // Set before the user is made. The other way round, the jump would outlast the session and the
  // call would be refused. The fixed time also gives tested_at a known value.
  clock().set_unix_seconds(1'800'000'000);
  const User user = make_user("acct-probe");
  // The fake refuses the key on its model list, which is what should come back as "rejected" with
  // "auth_failed".
  fake().set_models(R"({"object":"list","data":[]})", 401);
  // Given with blanks around: the digests are of the texts as given.
  const std::string url = " https://api.provider.test/v1/ ";
  const std::string key = "sk-user-own-key ";

  const auto answer =
      call("POST", "/v1/portal/user/byok-model/test", user, own_key_body(url, key).dump());
  ASSERT_EQ(answer.status, 200) << answer.body;

  const auto received = fake().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  // The blanks and the trailing slash are removed before the path is added; otherwise this would
  // read /v1//models.
  EXPECT_EQ(received[0].target, "/v1/models");
  EXPECT_EQ(received[0].headers.get("X-Relay-Probe"), "admin-upstream-metadata-v1");
  // The provider gets the trimmed key, while the digest below covers the text with its trailing
  // blank. The two must not be derived from one another.
  EXPECT_EQ(received[0].headers.get("Authorization"), "Bearer sk-user-own-key");
  // An empty body on a GET is the evidence behind plaintext_probe_sent being false.
  EXPECT_TRUE(received[0].body.empty());

  const auto body = answer_json(answer);
  // The whole object is compared, so an added field fails the test too. Latency cannot be
  // predicted and is copied from the answer; the separate check below requires it to be present
  // and not negative, as a missing value reads as -1. The provider is reported as
  // openai-compatible although the body named deepseek.
  const json expected_answer = {
      {"ok", false},
      {"channel_id", nullptr},
      {"account_id", user.account_id},
      {"provider", "openai-compatible"},
      {"model", "deepseek-v4-flash"},
      {"status", "rejected"},
      {"probe_type", "metadata_only"},
      {"plaintext_probe_sent", false},
      {"upstream_base_url_hash", b64url_sha256(url)},
      {"upstream_api_key_hash", b64url_sha256(key)},
      {"latency_ms", body.value("latency_ms", -1)},
      {"error_code", "auth_failed"},
      {"note", "仅执行无 prompt 元数据探测；失败详情已脱敏。"},
      {"tested_at", 1'800'000'000},
  };
  EXPECT_EQ(body, expected_answer);
  EXPECT_GE(body.value("latency_ms", -1), 0);
  // Searching for the key without its blank catches both the trimmed and the original form.
  EXPECT_EQ(answer.body.find("sk-user-own-key"), std::string::npos);

  const auto events = operator_events();
  ASSERT_FALSE(events.empty());
  // The fixture lists events oldest first, so the last one belongs to the call just made.
  const auto& event = events.back();
  EXPECT_EQ(event.event_type, "upstream_credential.preview_test");
  EXPECT_EQ(event.target_type, "upstream_credential");
  EXPECT_EQ(event.target_id_hash, store::hash_secret(user.account_id));
  // The actor here is built from the portal account's id. Token rotation builds it from the email,
  // so the two kinds of event cannot be matched by actor hash.
  EXPECT_EQ(event.actor_hash, store::hash_secret("portal:" + std::to_string(user.portal_id)));
  // Mirrors the answer's digests, so an event can be tied to a test result without holding the URL
  // or key. The account appears here under the base64url digest, while the event's target uses the
  // store's own hash.
  const json expected_metadata = {
      {"account_id_hash", b64url_sha256(user.account_id)},
      {"provider", "openai-compatible"},
      {"model", "deepseek-v4-flash"},
      {"ok", false},
      {"status", "rejected"},
      {"error_code", "auth_failed"},
      {"probe_type", "metadata_only"},
      {"plaintext_probe_sent", false},
      {"latency_ms", body.value("latency_ms", -1)},
      {"upstream_base_url_hash", b64url_sha256(url)},
      {"upstream_api_key_hash", b64url_sha256(key)},
  };
  // The store adds the event's own operation id to what the route gave.
  json stored_metadata = event.metadata.get();
  // The id differs from one event to the next, so only its prefix is checked. It is then removed
  // so that the rest can be compared as a whole.
  EXPECT_TRUE(stored_metadata.value("operation_id", "").starts_with("op_"));
  stored_metadata.erase("operation_id");
  EXPECT_EQ(stored_metadata, expected_metadata);
  // Testing saves nothing.
  EXPECT_FALSE(store().get_upstream_credential(user.account_id));
}

TEST_F(PortalUserRoutesTest, OwnKeyTestNotesFollowTheProvidersAnswer) {
  const User user = make_user("acct-notes");
  struct Case {
    int models_status;
    const char* status;
    json error_code;
    const char* note;
  };
  // A provider without a model list is reported as not verified and not as rejected, since a 404
  // says nothing about the key. The error code is JSON null on success, which is why the field has
  // a JSON type here.
  const Case cases[] = {
      {200, "reachable", nullptr, "仅通过上游 /models 元数据端点验证授权与可达性，未发送 prompt。"},
      {404, "not_verified", "metadata_endpoint_unavailable",
       "上游未开放 /models 元数据端点；为避免明文 prompt 探测，未继续调用 chat/completions。"},
      {401, "rejected", "auth_failed", "仅执行无 prompt 元数据探测；失败详情已脱敏。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models_status);
    fake().set_models("{}", c.models_status);
    const auto answer = call("POST", "/v1/portal/user/byok-model/test", user,
                             own_key_body("https://api.provider.test/v1").dump());
    // The route answers 200 for all three outcomes: the test itself worked, and what the provider
    // said is in the body.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = answer_json(answer);
    // Only a 200 from the provider counts as ok; "not verified" is false just as "rejected" is.
    EXPECT_EQ(body["ok"], c.models_status == 200);
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(body["error_code"], c.error_code);
    EXPECT_EQ(body["note"], c.note);
  }
}

TEST_F(PortalUserRoutesTest, OwnKeyTestOfAHostThatDoesNotResolveReportsANetworkFailure) {
  const User user = make_user("acct-nxdomain");
  // The fixture's resolver returns an empty list for a name it does not know. That is a failed
  // test and not a forbidden address, so it comes back as 200 with a status and not as the 400 of
  // the URL rules.
  const auto answer = call("POST", "/v1/portal/user/byok-model/test", user,
                           own_key_body("https://nowhere.test/v1").dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer_json(answer);
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["error_code"], "network_error");
  EXPECT_TRUE(fake().received().empty());
}

TEST_F(PortalUserRoutesTest, OwnKeyTestWithoutABodyNeedsAStoredOwnKeyCredential) {
  const User user = make_user("acct-stored");
  const auto events_before = operator_events().size();
  // An empty body and a JSON null both mean "test the stored key". The fixture sends a content
  // type only with the second, so both forms of the request are covered.
  for (const std::string body : {"", "null"}) {
    SCOPED_TRACE(body);
    const auto answer = call("POST", "/v1/portal/user/byok-model/test", user, body);
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(answer_detail(answer), "BYOK model is not configured");
  }

  // An operator's account-wide credential is not the user's own key.
  protocol::AdminUpstreamCredentialRequest operator_credential;
  // No scope is set, which makes the credential account-wide. It would work for a probe, yet the
  // user's route must act as if nothing were configured.
  operator_credential.upstream_base_url = "https://api.provider.test/v1";
  operator_credential.upstream_api_key = "sk-operator-key";
  operator_credential.upstream_model = "deepseek-v4-flash";
  runtime().admin->upsert_upstream_credential(user.account_id, operator_credential);
  const auto managed = call("POST", "/v1/portal/user/byok-model/test", user);
  EXPECT_EQ(managed.status, 409) << managed.body;
  EXPECT_EQ(answer_detail(managed), "BYOK model is not configured");
  EXPECT_TRUE(fake().received().empty());
  EXPECT_EQ(operator_events().size(), events_before + 1);  // the operator's save only

  // Also saved through the admin service, but with the own-key scope. The scope decides whose
  // credential it is, not who stored it. The changed model name shows below that this row was used
  // and not the earlier one.
  auto own = operator_credential;
  own.credential_scope = "byok_only";
  own.upstream_model = "deepseek-chat";
  runtime().admin->upsert_upstream_credential(user.account_id, own);
  const auto stored = call("POST", "/v1/portal/user/byok-model/test", user);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(answer_json(stored)["status"], "reachable");
  EXPECT_EQ(answer_json(stored)["model"], "deepseek-chat");
  // The first request to reach the fake in this test, so the refused attempts sent nothing. Its
  // header proves that the stored key was unsealed for the probe.
  ASSERT_EQ(fake().received().size(), 1u);
  EXPECT_EQ(fake().received()[0].headers.get("Authorization"), "Bearer sk-operator-key");
}

// --- The workspace overview ---

TEST_F(PortalUserRoutesTest, WorkspaceGathersAccountPlanBillingAndGateway) {
  const User user = make_user("acct-workspace");
  for (int i = 0; i < 21; ++i) {
    // Each call gets its own second, so newest-first has one possible order.
    clock().advance_seconds(1);
    add_call(*this, user.account_id, "req-" + std::to_string(i), clock().unix_seconds());
  }
  const auto answer = call("GET", "/v1/portal/user", user);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer_json(answer);

  EXPECT_EQ(body["profile"]["id"], user.portal_id);
  EXPECT_EQ(body["profile"]["role"], "user");
  EXPECT_EQ(body["profile"]["linked_account_id"], user.account_id);
  EXPECT_EQ(body["account"]["account_id"], user.account_id);
  // The count covers all 21 calls while the list below is cut at twenty, so the oldest, req-0, is
  // counted but not shown.
  EXPECT_EQ(body["account"]["request_count"], 21);
  // The twenty newest, newest first.
  ASSERT_EQ(body["recent_requests"].size(), 20u);
  EXPECT_EQ(body["recent_requests"][0]["request_id"], "req-20");
  EXPECT_EQ(body["recent_requests"][19]["request_id"], "req-1");
  EXPECT_EQ(body["plan"]["code"], "user_free");
  // A new account has no overrides, so its entitlements equal the plan's own.
  EXPECT_EQ(body["entitlements"], body["plan"]["entitlements"]);
  EXPECT_EQ(body["entitlements"]["audit_retention_days"], 7);
  // Development billing: its price, its grant, and the demonstration
  // payments.
  EXPECT_EQ(body["billing"]["payment_mode"], "development_demo");
  EXPECT_GT(body["billing"]["available_micros"], 0);
  // A user without a gateway still gets the full set of fields, with nulls and the default model,
  // so a client need not handle missing keys. The parentheses around the JSON are needed: without
  // them the macro would split it at its commas.
  EXPECT_EQ(body["distribution_config"], (json{{"account_id", user.account_id},
                                               {"configured", false},
                                               {"distributor_base_url", nullptr},
                                               {"distributor_api_key_configured", false},
                                               {"model", "secure-deepseek-v4-flash"},
                                               {"status", "disabled"},
                                               {"updated_at", nullptr}}));
}

// --- The default model ---

// A stored detection result of `code` checked now.
void add_detection(PortalUserFixture& fixture, const std::string& code, const std::string& status) {
  // Gives every dimension the same status as the overall result, so the stored document does not
  // contradict itself.
  const auto dimension = [&](const char* category) {
    return nlohmann::ordered_json{
        {"category", category}, {"status", status}, {"code", "c"}, {"summary", "s"}};
  };
  nlohmann::ordered_json result;
  result["format"] = "tessaron-model-detection-v1";
  result["status"] = status;
  result["checked_at"] = "2027-01-15T08:00:00+00:00";
  result["requested_model"] = code;
  // The requested, listed and returned names agree, so the passed status is the single reason for
  // a failure.
  result["listed_model"] = code;
  result["returned_model"] = code;
  result["failure_categories"] = nlohmann::ordered_json::array();
  result["dimensions"] = {dimension("connectivity"), dimension("model_identity"),
                          dimension("true_streaming"), dimension("usage_reporting")};
  fixture.store().insert_model_detection_result(code, protocol::JsonObject(result), "target-hash",
                                                "key-hash");
}

TEST_F(PortalUserRoutesTest, DefaultModelFollowsTheCataloguesAvailability) {
  const User user = make_user("acct-default");
  const auto choose = [&](const std::string& model) {
    return call("PUT", "/v1/portal/user/default-model", user, json{{"model", model}}.dump());
  };
  // Reads the account row itself, so a refusal that changed the default anyway would be noticed.
  const auto stored_default = [&] { return store().get_tenant(user.account_id)->upstream_model; };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string model;
    int status;
    json answer;  // the whole answer, or the detail of a refusal
  };
  // Returns a step to run later. The model name is captured by copy because the parameter is gone
  // by then; a reference would dangle. The inner lambda returns nothing, which is what allows an
  // ASSERT inside it.
  const auto own_key = [&](const std::string& upstream_model) {
    return [&, upstream_model] {
      ASSERT_EQ(call("PUT", "/v1/portal/user/byok-model", user,
                     own_key_body("https://api.provider.test/v1", "sk-user-own-key", upstream_model)
                         .dump())
                    .status,
                200);
    };
  };
  const auto nothing = [] {};
  // The rows are a sequence and cannot be reordered. Detection results add up: the first failure
  // degrades the model but leaves it selectable, the second pauses it. The own-key rows likewise
  // replace the key saved before them. The "secure-" prefix, blanks and case are removed from the
  // choice, and the stored default has no prefix. The last row shows that the own-key model stays
  // available while the shared one is paused, and that upstream names match regardless of case.
  const Case cases[] = {
      {"awaiting its first probe",
       nothing,
       "secure-deepseek-v4-flash",
       200,
       {{"default_model", "deepseek-v4-flash"},
        {"availability_status", "pending"},
        {"recommended", false}}},
      {"one failed probe puts it under observation",
       [&] { add_detection(*this, "deepseek-v4-flash", "failed"); },
       " DeepSeek-V4-Flash ",
       200,
       {{"default_model", "deepseek-v4-flash"},
        {"availability_status", "degraded"},
        {"recommended", false}}},
      {"a second failure in a row pauses it",
       [&] { add_detection(*this, "deepseek-v4-flash", "failed"); }, "secure-deepseek-v4-flash",
       409, "marketplace model selection is currently paused"},
      {"a model under maintenance", nothing, "deepseek-v4-pro", 409,
       "marketplace model selection is currently paused"},
      {"an unknown code", nothing, "gpt-4", 404, "marketplace model not found"},
      {"blank", nothing, "   ", 404, "marketplace model not found"},
      {"own-key model before any own key", nothing, "byok-deepseek-v4-flash", 409,
       "configure the account BYOK model before selecting it"},
      {"own key of another upstream model", own_key("deepseek-chat"),
       "secure-byok-deepseek-v4-flash", 409,
       "configure the account BYOK model before selecting it"},
      {"own key of that upstream model",
       own_key("DeepSeek-V4-Flash"),
       "secure-byok-deepseek-v4-flash",
       200,
       {{"default_model", "byok-deepseek-v4-flash"},
        {"availability_status", "available"},
        {"recommended", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the default is read, so that any difference found afterwards comes from the
    // choice alone.
    c.before();
    const std::string default_before = stored_default();
    const auto answer = choose(c.model);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer_json(answer), c.answer);
      EXPECT_EQ(stored_default(), c.answer["default_model"]);
    } else {
      EXPECT_EQ(answer_detail(answer), c.answer.get<std::string>());
      EXPECT_EQ(stored_default(), default_before);
    }
  }
}

// --- The own-key credential ---

TEST_F(PortalUserRoutesTest, OwnKeySavesLeaveTheOperatorsCredentialAlone) {
  const User user = make_user("acct-scope");
  const std::string key = "sk-user-secret-key";

  // None stored: the save creates the user's own-key credential.
  const auto created =
      call("PUT", "/v1/portal/user/byok-model", user,
           own_key_body("https://api.provider.test/v1/", key, "DeepSeek-V4.Flash").dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body.find(key), std::string::npos);
  // The alias is lower-cased and prefixed, while upstream_model keeps the user's spelling because
  // that is the name the provider knows. The view shows the origin alone, without the path.
  const json expected_view = {
      {"configured", true},
      {"alias", "secure-byok-deepseek-v4.flash"},
      {"provider", "deepseek"},
      {"upstream_model", "DeepSeek-V4.Flash"},
      {"upstream_origin", "https://api.provider.test"},
      {"status", "active"},
      {"key_custody_mode", "platform_managed"},
      {"pricing_status", "not_applicable"},
      {"updated_at", clock().unix_seconds()},
  };
  EXPECT_EQ(answer_json(created), expected_view);
  const auto row = store().get_upstream_credential(user.account_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->credential_scope, "byok_only");
  // The store keeps the full endpoint: the trailing slash is dropped and /chat/completions added.
  // Code that reads this row must not append the path again.
  EXPECT_EQ(row->upstream_base_url, "https://api.provider.test/v1/chat/completions");
  const auto events = operator_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event_type, "upstream_credential.upsert");
  EXPECT_EQ(events.back().actor_hash,
            store::hash_secret("portal:" + std::to_string(user.portal_id)));

  const auto read = call("GET", "/v1/portal/user/byok-model", user);
  // Reading gives the same view as saving. updated_at can be compared as well, since the clock has
  // not moved in between.
  EXPECT_EQ(answer_json(read), expected_view);

  // Its own key is the user's to replace.
  const auto replaced = call(
      "PUT", "/v1/portal/user/byok-model", user,
      own_key_body("https://api.provider.test/v1", "sk-user-second-key", "deepseek-chat").dump());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(answer_json(replaced)["upstream_model"], "deepseek-chat");
  // The row variable is a copy read before the second save, so the differing hashes show that the
  // new key really replaced the old one.
  EXPECT_NE(store().get_upstream_credential(user.account_id)->api_key_hash, row->api_key_hash);

  // An account-wide credential is the operator's: neither replaced nor removed.
  protocol::AdminUpstreamCredentialRequest managed;
  managed.upstream_base_url = "https://api.provider.test/v1";
  managed.upstream_api_key = "sk-operator-key";
  managed.upstream_model = "deepseek-v4-flash";
  // The account is read back with one credential, so the operator's save takes the place of the
  // user's. From here on the same routes must refuse the same user.
  runtime().admin->upsert_upstream_credential(user.account_id, managed);
  const auto operator_row = store().get_upstream_credential(user.account_id);
  // Counted after the operator's save, so that only an event from the two refused calls could
  // change it.
  const auto events_before = operator_events().size();
  const auto put = call("PUT", "/v1/portal/user/byok-model", user,
                        own_key_body("https://api.provider.test/v1").dump());
  EXPECT_EQ(put.status, 409) << put.body;
  EXPECT_EQ(answer_detail(put), "account credential is managed by admin");
  const auto del = call("DELETE", "/v1/portal/user/byok-model", user);
  EXPECT_EQ(del.status, 409) << del.body;
  EXPECT_EQ(answer_detail(del), "account credential is managed by admin");
  const auto after = store().get_upstream_credential(user.account_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->credential_scope, "all_models");
  // Key hash and time together show that the row was left alone, and not removed and written anew.
  EXPECT_EQ(after->api_key_hash, operator_row->api_key_hash);
  EXPECT_EQ(after->updated_at, operator_row->updated_at);
  EXPECT_EQ(operator_events().size(), events_before);
  // The user sees the plain not-configured view and no hint of the operator's provider, model or
  // origin.
  EXPECT_EQ(answer_json(call("GET", "/v1/portal/user/byok-model", user)),
            (json{{"configured", false},
                  {"alias", nullptr},
                  {"provider", nullptr},
                  {"upstream_model", nullptr},
                  {"upstream_origin", nullptr},
                  {"status", nullptr},
                  {"key_custody_mode", nullptr},
                  {"pricing_status", "not_applicable"},
                  {"updated_at", nullptr}}));
}

TEST_F(PortalUserRoutesTest, OwnKeyDeleteRemovesOnlyTheUsersCredential) {
  const User user = make_user("acct-own-delete");
  // Nothing to delete: the not-configured view.
  const auto nothing = call("DELETE", "/v1/portal/user/byok-model", user);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(answer_json(nothing)["configured"], false);

  ASSERT_EQ(call("PUT", "/v1/portal/user/byok-model", user,
                 own_key_body("https://api.provider.test/v1").dump())
                .status,
            200);
  const auto deleted = call("DELETE", "/v1/portal/user/byok-model", user);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(answer_json(deleted)["configured"], false);
  // The view alone could say "not configured" for a row that still exists, as it does for an
  // operator's credential, so the store is asked too.
  EXPECT_FALSE(store().get_upstream_credential(user.account_id));
}

// --- The user's distribution gateway ---

TEST_F(PortalUserRoutesTest, GatewaySaveSealsTheKeyAndKeepsItWhenNoneIsGiven) {
  const User user = make_user("acct-gateway");
  const auto save = [&](json body) {
    return call("PUT", "/v1/portal/user/distribution-config", user, body.dump());
  };
  const std::string url = "https://api.provider.test/v1";

  // A missing key and one of ten blanks are treated alike: trimming comes before the check for a
  // key.
  for (const json& first :
       {json{{"distributor_base_url", url}},
        json{{"distributor_base_url", url}, {"distributor_api_key", "          "}}}) {
    SCOPED_TRACE(first.dump());
    const auto answer = save(first);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer_detail(answer), "distributor api key is required for first save");
  }
  EXPECT_FALSE(store().get_user_distribution_config(user.account_id));

  const std::string key = "sk-gateway-secret";
  // Blanks and both trailing slashes are removed from the URL, blanks from the key, and the model
  // given without its prefix comes back as "secure-deepseek-v4-flash".
  const auto saved = save({{"distributor_base_url", " " + url + "// "},
                           {"distributor_api_key", " " + key + " "},
                           {"model", "deepseek-v4-flash"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(key), std::string::npos);
  const json expected = {
      {"account_id", user.account_id},        {"configured", true},
      {"distributor_base_url", url},          {"distributor_api_key_configured", true},
      {"model", "secure-deepseek-v4-flash"},  {"status", "active"},
      {"updated_at", clock().unix_seconds()},
  };
  EXPECT_EQ(answer_json(saved), expected);
  EXPECT_EQ(answer_json(call("GET", "/v1/portal/user/distribution-config", user)), expected);

  const auto row = store().get_user_distribution_config(user.account_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->distributor_base_url, url);
  // The digest covers the complete endpoint although the row keeps the bare base URL. Hashing
  // distributor_base_url alone would not match. The own-key credential differs, as it stores the
  // complete endpoint.
  EXPECT_EQ(row->distributor_base_url_hash, b64url_sha256(url + "/chat/completions"));
  EXPECT_EQ(row->api_key_hash, protocol::sha256_hex(protocol::as_byte_view(std::string_view(key))));
  // Unsealing needs the account id as well as the row, and must give back the trimmed key.
  EXPECT_EQ(decrypt_user_distribution_api_key(runtime(), user.account_id, *row), key);

  // A later save without a key keeps the stored one.
  clock().advance_seconds(5);
  // Saved with status "disabled" and no key. The view then says not configured while still
  // reporting a stored key, so "configured" depends on the status and not just on the presence of
  // a key.
  const auto resaved = save(
      {{"distributor_base_url", url}, {"model", "secure-deepseek-v4-pro"}, {"status", "disabled"}});
  ASSERT_EQ(resaved.status, 200) << resaved.body;
  EXPECT_EQ(answer_json(resaved)["configured"], false);
  EXPECT_EQ(answer_json(resaved)["distributor_api_key_configured"], true);
  EXPECT_EQ(answer_json(resaved)["model"], "secure-deepseek-v4-pro");
  const auto kept = store().get_user_distribution_config(user.account_id);
  ASSERT_TRUE(kept);
  // The sealed text is identical, so the key was carried over as it was and not unsealed and
  // sealed again.
  EXPECT_EQ(kept->api_key_ciphertext, row->api_key_ciphertext);
  EXPECT_EQ(decrypt_user_distribution_api_key(runtime(), user.account_id, *kept), key);

  // The second round finds nothing to remove and must answer exactly like the first.
  for (int i = 0; i < 2; ++i) {
    const auto removed = call("DELETE", "/v1/portal/user/distribution-config", user);
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(answer_json(removed)["configured"], false);
    EXPECT_EQ(answer_json(removed)["distributor_base_url"], nullptr);
  }
  EXPECT_FALSE(store().get_user_distribution_config(user.account_id));
  // Nothing of this reached the gateway.
  EXPECT_TRUE(fake().received().empty());
}

// --- Call history and its retention ---

TEST_F(PortalUserRoutesTest, CallRetentionFollowsThePlan) {
  const std::int64_t now = 1'800'000'000;
  clock().set_unix_seconds(now);
  struct Case {
    const char* name;
    std::optional<std::string> plan_code;
    std::optional<std::string> overrides;
    std::int64_t days;
  };
  // An override wins over the plan even when it is unusable: null, zero and unreadable text give
  // seven days to a pro account that would otherwise have 90. A negative number is readable, so it
  // is raised to one day and does not fall back to seven. A number given as text is trimmed and
  // accepted.
  const Case cases[] = {
      {"free", "user_free", std::nullopt, 7},
      {"pro", "user_pro", std::nullopt, 90},
      {"team", "user_team", std::nullopt, 180},
      {"null counts as seven", "user_pro", R"({"audit_retention_days":null})", 7},
      {"zero counts as seven", "user_pro", R"({"audit_retention_days":0})", 7},
      {"unreadable counts as seven", "user_pro", R"({"audit_retention_days":"soon"})", 7},
      {"text of a number", "user_free", R"({"audit_retention_days":" 30 "})", 30},
      {"negative is at least one", "user_free", R"({"audit_retention_days":-5})", 1},
      {"a channel plan has none", "channel_pilot", std::nullopt, 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account_id = "acct-retention-" + std::to_string(n++);
    make_user(account_id);
    // Written straight into the account row, so that odd override texts reach the retention code
    // unchanged. An absent value is stored as SQL NULL.
    store().transaction(store::TxBegin::lazy, [&](store::Connection& db) {
      db.execute(
          "UPDATE tenants SET plan_code = ?1, entitlement_overrides_json = ?2 "
          "WHERE tenant_id = ?3",
          {c.plan_code, c.overrides, account_id});
    });
    // For the pro plan the cut-off is 1'800'000'000 - 90 * 86'400 = 1'792'224'000.
    EXPECT_EQ(user_call_retention_cutoff(runtime(), account_id), now - c.days * 86'400);
  }
  // An account that does not exist gets the seven-day cut-off and no error.
  EXPECT_EQ(user_call_retention_cutoff(runtime(), "acct-unknown"), now - 7 * 86'400);
}

TEST_F(PortalUserRoutesTest, CallsOlderThanTheCutOffAreHidden) {
  const std::int64_t now = 1'800'000'000;
  clock().set_unix_seconds(now);
  const User user = make_user("acct-calls");
  const User other = make_user("acct-other");
  // The default plan keeps seven days, so this is 1'800'000'000 - 604'800 = 1'799'395'200. The
  // three calls below lie one second before it, on it and one second after.
  const std::int64_t cutoff = now - 7 * 86'400;
  add_call(*this, user.account_id, "req-before", cutoff - 1);
  add_call(*this, user.account_id, "req-at", cutoff);
  add_call(*this, user.account_id, "req-after", cutoff + 1);
  // Recent enough to be shown, so only the filter by account can keep it out of the list.
  add_call(*this, other.account_id, "req-other", now);

  const auto answer = call("GET", "/v1/portal/user/calls", user);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer_json(answer);
  // The total leaves out both the expired call and the other user's. A call exactly on the cut-off
  // is still included.
  EXPECT_EQ(body["total"], 2);
  EXPECT_EQ(body["limit"], 50);
  EXPECT_EQ(body["offset"], 0);
  std::vector<std::string> ids;
  for (const auto& item : body["items"]) ids.push_back(item["request_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"req-after", "req-at"}));

  // Skips the newest and shows the next one. The total stays at 2 because it counts the visible
  // calls, not those on the page.
  const auto page = call("GET", "/v1/portal/user/calls?limit=1&offset=1", user);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(answer_json(page)["total"], 2);
  ASSERT_EQ(answer_json(page)["items"].size(), 1u);
  EXPECT_EQ(answer_json(page)["items"][0]["request_id"], "req-at");

  // The values lie just outside the allowed ranges and are refused, not pulled to the nearest
  // limit.
  for (const char* query : {"limit=101", "limit=0", "offset=-1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(call("GET", std::string("/v1/portal/user/calls?") + query, user).status, 422);
  }
}

TEST_F(PortalUserRoutesTest, ToolEvidenceCountsEveryRetainedCallAndDownloadsIndented) {
  const std::int64_t now = 1'800'000'000;
  clock().set_unix_seconds(now);
  const User user = make_user("acct-evidence");
  // Eight days old and so beyond the seven-day limit; it must be missing from both the list and
  // the evidence count.
  add_call(*this, user.account_id, "req-expired", now - 8 * 86'400);
  // 102 is more than the largest page of 100, so a count taken from a page of calls would come out
  // too low.
  for (int i = 0; i < 102; ++i) {
    add_call(*this, user.account_id, "req-" + std::to_string(i), now - 1000 + i);
  }
  const auto calls = answer_json(call("GET", "/v1/portal/user/calls", user));
  ASSERT_EQ(calls["total"], 102);

  const auto shown = call("GET", "/v1/portal/user/tool-evidence", user);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(shown.headers.get("Content-Disposition"));
  // Parsed into the ordered type, because the download is later compared with a dump of this
  // object. The sorting type would change the key order and the texts would differ.
  const auto evidence = nlohmann::ordered_json::parse(shown.body);
  EXPECT_EQ(evidence["summary"]["account_call_count"], calls["total"]);

  const auto file = call("GET", "/v1/portal/user/tool-evidence?download=true", user);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(file.headers.get("Content-Type"), "application/json");
  const auto disposition = file.headers.get("Content-Disposition");
  ASSERT_TRUE(disposition);
  EXPECT_TRUE(disposition->starts_with("attachment"));
  EXPECT_NE(disposition->find("tessaron-user-tool-evidence.partial.json"), std::string_view::npos);
  // The same document, in the same order, indented by two as the JSON
  // library writes it, with a final line break.
  EXPECT_EQ(file.body, evidence.dump(2) + "\n");
  // Checks the indentation against a fixed text as well, without relying on the library's dump.
  EXPECT_TRUE(file.body.starts_with("{\n  \""));
}

// --- Activation events and tokens ---

TEST_F(PortalUserRoutesTest, AnActivationEventIsRecordedOnce) {
  const User user = make_user("acct-activation");
  const std::string event = R"({"event_type":"tool_config_copied","tool":"Codex"})";
  const auto first = call("POST", "/v1/portal/user/activation-events", user, event);
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(answer_json(first),
            (json{{"ok", true}, {"recorded", true}, {"event_type", "tool_config_copied"}}));
  // A repeat is accepted with the same 202; only the recorded flag tells the caller that it was
  // already known.
  const auto again = call("POST", "/v1/portal/user/activation-events", user, event);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(answer_json(again)["recorded"], false);

  // The same event type for another tool is new, so the tool is part of what makes an event
  // unique.
  const auto other_tool = call("POST", "/v1/portal/user/activation-events", user,
                               R"({"event_type":"tool_config_copied","tool":"WorkBuddy"})");
  EXPECT_EQ(answer_json(other_tool)["recorded"], true);

  // Tool names are matched with their case, event types come from a fixed set, and both fields are
  // required.
  for (const char* body : {R"({"event_type":"tool_config_copied","tool":"codex"})",
                           R"({"event_type":"page_viewed","tool":"Codex"})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/v1/portal/user/activation-events", user, body).status, 422);
  }
}

TEST_F(PortalUserRoutesTest, RotatingTheTokenRetiresTheOldOne) {
  const User user = make_user("acct-rotate");
  std::vector<std::string> tokens;
  // Both rotations use the same session: replacing the account's access token does not sign the
  // user out of the workspace.
  for (int i = 0; i < 2; ++i) {
    const auto answer = call("POST", "/v1/portal/user/rotate-token", user);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = answer_json(answer);
    EXPECT_EQ(body["account_id"], user.account_id);
    tokens.push_back(body.value("access_token", ""));
    ASSERT_TRUE(tokens.back().starts_with("sat_")) << tokens.back();
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // The account's model list takes the current token only.
  const auto models_with = [&](const std::string& token) {
    // This route takes the account's token, not the portal session, so it shows which of the two
    // tokens is in force.
    return app().call("GET", "/v1/user/models", {{"Authorization", "Bearer " + token}});
  };
  EXPECT_EQ(models_with(tokens[0]).status, 401);
  const auto listed = models_with(tokens[1]);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(answer_json(listed)["object"], "list");
  const auto events = operator_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event_type, "account.token.rotate");
  // Identified by email here, whereas saving or testing an own key records the portal account's
  // id.
  EXPECT_EQ(events.back().actor_hash, store::hash_secret("portal:" + user.email));
}

// The session cookie is SameSite=Strict, which keeps other sites out but not
// other origins of the same site: a change made on the cookie must come
// from the relay's own origin.
TEST_F(PortalUserRoutesTest, ACookieSessionChangesStateOnlyFromTheRelaysOwnOrigin) {
  const User user = make_user("acct-origin");
  // The origin includes the port, which is known only once the app is listening. Another port on
  // the same address is therefore another origin.
  const std::string own = "http://127.0.0.1:" + std::to_string(app().port());
  const platform::Header cookie{"Cookie", "tn_session=" + user.session};
  const platform::Header bearer{"Authorization", "Bearer " + user.session};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<platform::Header> headers;
    int status;
  };
  // Either header is enough to refuse: a foreign Origin, or a Sec-Fetch-Site of same-site or
  // cross-site in any case, even beside the right Origin. A request with neither passes, as
  // clients other than browsers send none. A bearer passes from anywhere because a browser does
  // not attach it by itself the way it does a cookie. Reads change nothing and are not checked.
  const std::vector<Case> cases = {
      {"another site",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Origin", "http://evil.example"}},
       403},
      {"another local port",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"an opaque origin",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Origin", "null"}},
       403},
      {"marked same-site",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"marked cross-site",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Sec-Fetch-Site", "Cross-Site"}},
       403},
      {"own origin but marked cross-site",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Origin", own}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"another origin on a put",
       "PUT",
       "/v1/portal/user/default-model",
       {cookie, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       403},
      {"another origin signing out",
       "POST",
       "/v1/auth/logout",
       {cookie, {"Origin", "http://evil.example"}},
       403},
      {"the relay's own origin",
       "POST",
       "/v1/portal/user/rotate-token",
       {cookie, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"no origin at all", "POST", "/v1/portal/user/rotate-token", {cookie}, 200},
      {"a bearer from anywhere",
       "POST",
       "/v1/portal/user/rotate-token",
       {bearer, cookie, {"Origin", "http://evil.example"}},
       200},
      {"a read from another origin",
       "GET",
       "/v1/portal/user",
       {cookie, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts all operator events, not just rotations, so a refused call that recorded anything
    // would fail the row.
    const auto rotations_before = operator_events().size();
    const std::string body = c.method == "PUT" ? R"({"default_model":"deepseek-v4-flash"})" : "";
    // Sent through the app and not the fixture's helper. The helper adds the session as a bearer,
    // which would lift the origin check from the cookie rows.
    const auto answer = app().call(c.method, c.path, c.headers, body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(answer_detail(answer), "cross-origin request refused");
      EXPECT_EQ(operator_events().size(), rotations_before);
    }
  }
  // Still signed in: the refused sign-out revoked nothing.
  EXPECT_EQ(call("GET", "/v1/portal/user", user).status, 200);
}

TEST_F(PortalUserRoutesTest, TestTokensAreLimitedPerAccountAndMinute) {
  const User user = make_user("acct-test-token");
  // Sixteen clients at once, five calls each: more than the limit, yet
  // never more waiting than the server queues.
  constexpr int kClients = 16;
  constexpr int kCallsEach = 5;
  // Sixteen clients times five calls make 80 attempts, twenty more than the limit lets through.
  constexpr int kCalls = kClients * kCallsEach;
  // Sized in advance, so that no thread makes the vectors grow. Call k of a client writes to slot
  // client * 5 + k, for example slot 17 for client 3 and call 2, so no two threads share an
  // element and no lock is needed.
  std::vector<int> statuses(kCalls);
  std::vector<std::string> details(kCalls);
  std::vector<std::thread> threads;
  for (int client = 0; client < kClients; ++client) {
    // The client number is copied because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, client] {
      for (int k = 0; k < kCallsEach; ++k) {
        const int i = client * kCallsEach + k;
        const auto answer = call("POST", "/v1/portal/user/test-token", user);
        statuses[i] = answer.status;
        // Keeps the token or the refusal text, so that the checks can run on the main thread once
        // the calls are done.
        details[i] = answer.status == 200 ? answer_json(answer).value("access_token", "")
                                          : answer_detail(answer);
      }
    });
  }
  // The results may be read only after the join; before it, a thread could still be writing.
  for (auto& t : threads) t.join();
  int issued = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (statuses[i] == 200) {
      ++issued;
      EXPECT_TRUE(details[i].starts_with("sat_")) << details[i];
    } else {
      EXPECT_EQ(statuses[i], 429);
      EXPECT_EQ(details[i], "account action rate limit exceeded");
    }
  }
  // Exactly sixty, whatever the interleaving: more would mean that two calls had passed on the
  // same count, fewer that refused calls had used up places. The clock stands still, so all the
  // calls fall into one window.
  EXPECT_EQ(issued, 60);

  // Once the minute has passed the account may ask again.
  clock().advance_seconds(61);
  EXPECT_EQ(call("POST", "/v1/portal/user/test-token", user).status, 200);
}

}  // namespace
}  // namespace tessaron::relay::http
