#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_distribution_gateway.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using testing::bearer;
using testing::detail_of;
using testing::json_header;
using testing::json_of;
using testing::RelayTestApp;

constexpr std::string_view kPortalPath = "/v1/portal/user/distribution-relay-chat/completions";
constexpr std::string_view kDistributorPath = "/v1/distributor/relay-chat/completions";
constexpr std::string_view kSession = "tns_forwarding_session";
constexpr std::string_view kStoredKey = "sk-stored-gateway-key";
constexpr std::string_view kChannel = "chn_forwarding";
constexpr std::string_view kChannelKey = "sch_forwarding_channel_key";
constexpr std::string_view kHttpsGuidance =
    "分发渠道地址必须使用 HTTPS。HTTP 会暴露 NewAPI/渠道 API Key，请给 NewAPI 配置 HTTPS "
    "域名后再填写。";

std::size_t count_events(const std::string& body, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ForwardingRoutes : public ::testing::Test {
 protected:
  explicit ForwardingRoutes(std::map<std::string, std::optional<std::string>> env = {})
      : transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(testing::RelayTestAppOptions{.env = std::move(env), .transport = transport_}),
        identity_(protocol::generate_client_identity()) {
    transport_->map("gateway.test", gateway_.port());
    const auto portal = app_.store().create_portal_account(
        "user", "user@example.com", "correct-horse-battery", "U", std::nullopt, account());
    app_.store().create_portal_session(portal.id, kSession, "test", 3600);
    app_.store().create_portal_account("user", "lonely@example.com", "correct-horse-battery", "L");
    app_.store().create_channel(kChannel, kChannelKey, std::nullopt, std::nullopt, "gateway");
  }

  const std::string& account() const { return app_.settings().bootstrap_tenant_id; }

  protocol::SecureRequestBundle sealed(std::string tenant = {}) {
    protocol::SecureChatRequestOptions o;
    o.relay_public_key = app_.runtime().server_public_key;
    o.tenant_id = tenant.empty() ? account() : tenant;
    o.vendor_token = std::string(testing::TEST_BOOTSTRAP_TOKEN);
    o.messages = {protocol::ChatMessage{"user", "请概括"}};
    o.model_alias = "secure-deepseek-v4-flash";
    o.max_tokens = 256;
    o.now = [this] { return app_.clock().unix_seconds(); };
    return protocol::build_secure_chat_request(o, identity_);
  }

  static json payload_of(const protocol::SecureChatRequest& request, json extra = json::object()) {
    json payload{
        {"model", "secure-deepseek-v4-flash"},
        {"messages", {{{"role", "user"}, {"content", protocol::secure_envelope_content(request)}}}},
        {"stream", false}};
    payload.update(extra);
    return payload;
  }

  void configure_gateway(std::string base_url = "https://gateway.test/v1",
                         std::optional<protocol::Bytes> aad = std::nullopt) {
    const auto box =
        protocol::encrypt_secretbox(app_.runtime().secretbox_key, kStoredKey,
                                    aad.value_or(user_distribution_config_aad(account())));
    store::UserDistributionConfigFields fields;
    fields.distributor_base_url = std::move(base_url);
    fields.distributor_base_url_hash = "h";
    fields.api_key_ciphertext = box.ciphertext;
    fields.api_key_nonce = box.nonce;
    fields.api_key_hash = "k";
    fields.model = "secure-deepseek-v4-flash";
    app_.store().upsert_user_distribution_config(account(), fields);
  }

  // A sealed answer of the relay's fake upstream, which was sent the
  // catalogue's name, audited under a channel.
  void expect_relay_answer(const platform::HttpAnswer& whole,
                           const protocol::SecureRequestBundle& call) {
    const auto content = json_of(whole)["choices"][0]["message"]["content"].get<std::string>();
    const auto text =
        protocol::decrypt_secure_response_content(call.request, call.response_private_key, content);
    EXPECT_TRUE(text.starts_with("[fake:deepseek-v4-flash]")) << text;
    const auto stored = app_.store().get_audit_event(call.request.request_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->event.get().at("channel_hash").is_null());
  }

  platform::HttpAnswer portal(const json& body, std::optional<std::string> session = std::nullopt) {
    return app_.call("POST", std::string(kPortalPath),
                     {json_header(), bearer(session.value_or(std::string(kSession)))}, body.dump());
  }

  tessaron::testing::FakeDistributionGateway gateway_;
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
  protocol::ClientIdentity identity_;
};

TEST_F(ForwardingRoutes, PortalRelayRefusesBeforeAnythingIsSent) {
  const auto lonely = app_.store().get_portal_account_by_email("lonely@example.com");
  app_.store().create_portal_session(lonely->id, "tns_lonely", "test", 3600);
  app_.store().create_tenant("other-acct", "other-token", "deepseek-v4-flash", 8000, 1000);
  const auto good = sealed();
  struct Case {
    const char* name;
    json body;
    std::optional<std::string> session;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"no session", {{"payload", payload_of(good.request)}}, "tns_unknown", 401, "login required"},
      {"no linked account",
       {{"payload", payload_of(good.request)}},
       "tns_lonely",
       409,
       "user account is not linked"},
      {"no sealed request",
       {{"payload", {{"model", "secure-x"}, {"messages", "hi"}}}},
       std::nullopt,
       400,
       "messages must contain secure envelope"},
      {"another account's request",
       {{"payload", payload_of(sealed("other-acct").request)}},
       std::nullopt,
       403,
       "secure envelope account mismatch"},
      {"an outer model without secure-",
       {{"payload", payload_of(good.request, {{"model", "deepseek-v4-flash"}})}},
       std::nullopt,
       400,
       "secure model alias is required"},
      {"an own-key model not configured",
       {{"payload", payload_of(good.request, {{"model", "secure-byok-mine"}})}},
       std::nullopt,
       409,
       "BYOK model is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = portal(c.body, c.session);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // The mismatch was counted against the account it named.
  EXPECT_TRUE(app_.store().rate_limit_exhausted(AUTH_FAILURE_ACCOUNT_BUCKET, "other-acct", 1,
                                                RATE_LIMIT_WINDOW_SECONDS));
  for (const double seconds : {2.0, 181.0}) {
    SCOPED_TRACE(seconds);
    const auto answer =
        portal({{"payload", payload_of(good.request)}, {"timeout_seconds", seconds}});
    EXPECT_EQ(answer.status, 422);
  }
  EXPECT_TRUE(gateway_.received().empty());
}

TEST_F(ForwardingRoutes, PortalRelayServesItselfInDevelopmentWithoutAGateway) {
  const auto whole_call = sealed();
  const auto whole = portal({{"payload", payload_of(whole_call.request)}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  expect_relay_answer(whole, whole_call);

  const auto streamed_call = sealed();
  auto payload = payload_of(streamed_call.request);
  payload.erase("stream");
  const auto streamed = portal({{"payload", payload}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.headers.get("content-type"), "text/event-stream");
  EXPECT_GE(count_events(streamed.body, "secure-chunk-v1:"), 1u);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
  EXPECT_TRUE(gateway_.received().empty());
}

class ForwardingOutsideDevelopment : public ForwardingRoutes {
 protected:
  ForwardingOutsideDevelopment() : ForwardingRoutes({{"RELAY_ENVIRONMENT", "staging"}}) {}
};

TEST_F(ForwardingOutsideDevelopment, PortalRelayNeedsAConfiguredGateway) {
  const auto answer = portal({{"payload", payload_of(sealed().request)}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "user distribution config is not configured");
}

TEST_F(ForwardingRoutes, PortalRelayForwardsThePayloadWithTheStoredKey) {
  configure_gateway();
  gateway_.push(FakeUpstream::Reply{
      .status = 201, .content_type = "application/vnd.test+json", .body = "{\"answer\" : true}"});
  const auto call = sealed();
  const auto payload = payload_of(call.request);
  const auto answer = app_.call("POST", std::string(kPortalPath),
                                {json_header(),
                                 bearer(std::string(kSession)),
                                 {"X-Request-Id", "trace-1"},
                                 {"Traceparent", "00-abc"}},
                                json{{"payload", payload}}.dump());
  EXPECT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.body, "{\"answer\" : true}");
  EXPECT_EQ(answer.headers.get("content-type"), "application/vnd.test+json");

  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, payload.dump());  // compact, in the payload's own order
  EXPECT_EQ(received[0].headers.get("authorization"), "Bearer " + std::string(kStoredKey));
  EXPECT_FALSE(received[0].headers.contains("x-request-id"));
  EXPECT_FALSE(received[0].headers.contains("traceparent"));
  EXPECT_FALSE(received[0].headers.contains("cookie"));
  // Forwarding leaves the audit to the gateway's own call.
  EXPECT_FALSE(app_.store().get_audit_event(call.request.request_id).has_value());
}

TEST_F(ForwardingRoutes, PortalRelayRefusesAGatewayItCannotUse) {
  struct Case {
    const char* name;
    std::string base_url;
    std::optional<protocol::Bytes> aad;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"an http gateway", "http://gateway.test/v1", std::nullopt, 400, std::string(kHttpsGuidance)},
      {"a loopback gateway", "https://127.0.0.1/v1", std::nullopt, 400,
       "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。"},
      {"a key that no longer opens", "https://gateway.test/v1",
       user_distribution_config_aad("someone-else"), 409,
       "user distribution config must be saved again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_gateway(c.base_url, c.aad);
    const auto answer = portal({{"payload", payload_of(sealed().request)}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  EXPECT_TRUE(gateway_.received().empty());
  EXPECT_TRUE(transport_->calls().empty());
}

TEST_F(ForwardingRoutes, DistributorRelayChecksItsBodyThenForwards) {
  const auto call = sealed();
  const auto body_with = [&](json extra) {
    json body{{"distributor_base_url", "https://gateway.test/v1"},
              {"distributor_api_key", "sk-named-gateway"},
              {"payload", payload_of(call.request)}};
    body.update(extra);
    return body;
  };
  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;  // empty for a framework refusal
  };
  const std::vector<Case> cases{
      {"a time-out too short", body_with({{"timeout_seconds", 2}}), 422, ""},
      {"a time-out too long", body_with({{"timeout_seconds", 181}}), 422, ""},
      {"a key too short", body_with({{"distributor_api_key", "short"}}), 422, ""},
      {"an outer model without secure-",
       body_with({{"payload", payload_of(call.request, {{"model", "deepseek-v4-flash"}})}}), 400,
       "secure model alias is required"},
      {"no sealed request",
       body_with({{"payload", {{"model", "secure-x"}, {"messages", json::array()}}}}), 400,
       "secure envelope is required"},
      {"an http gateway", body_with({{"distributor_base_url", "http://gateway.test/v1"}}), 400,
       std::string(kHttpsGuidance)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        app_.call("POST", std::string(kDistributorPath), {json_header()}, c.body.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
  }
  EXPECT_TRUE(gateway_.received().empty());

  gateway_.push(FakeUpstream::Reply{
      .status = 404, .body = R"({"detail":"secure model route is not configured"})"});
  const auto refused = app_.call("POST", std::string(kDistributorPath), {json_header()},
                                 body_with(json::object()).dump());
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(detail_of(refused).ends_with(" 上游摘要：secure model route is not configured"))
      << detail_of(refused);
  ASSERT_EQ(gateway_.received().size(), 1u);
  EXPECT_EQ(gateway_.received()[0].headers.get("authorization"), "Bearer sk-named-gateway");
}

TEST_F(ForwardingRoutes, PassThroughGatewayReachesTheDistributionEntry) {
  gateway_.pass_through(app_.port(), std::string(kChannelKey));
  configure_gateway();
  const auto whole_call = sealed();
  const auto whole = portal({{"payload", payload_of(whole_call.request)}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  expect_relay_answer(whole, whole_call);

  gateway_.pass_through(app_.port(), "sch_wrong_key");
  const auto refused = portal({{"payload", payload_of(sealed().request)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(detail_of(refused).starts_with("分发渠道鉴权失败")) << detail_of(refused);
}

}  // namespace
}  // namespace tessaron::relay::http
