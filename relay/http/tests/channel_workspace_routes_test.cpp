/*
 * Drives the portal routes under /v1/portal/channel over HTTP against a relay running in the test
 * process. The fixture writes channels, accounts and sessions straight into the relay's services
 * and store, so only the calls under test pass through the routes. Each test then calls with one
 * of the seeded session tokens and compares the status, the error detail or the JSON body, and in
 * places asks the store whether the change took hold. Two channels exist so that what belongs to
 * one can be shown to stay out of reach of the other's operator.
 */
#include "relay/http/channel_workspace_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http::testing {
namespace {

using nlohmann::json;

class ChannelWorkspaceRoutes : public ::testing::Test {
 protected:
  // The channels are created first, so that the operator account has an existing chn_alpha to be
  // linked to. The ordinary user likewise gets its tenant before the account that names it.
  ChannelWorkspaceRoutes() {
    for (const char* id : {"chn_alpha", "chn_beta"}) {
      protocol::AdminChannelCreateRequest request;
      request.channel_id = id;
      app_.runtime().admin->create_channel(request);
    }
    operator_ = session("op@example.com", "channel", "chn_alpha");
    unlinked_ = session("loose@example.com", "channel", std::nullopt);
    app_.store().bootstrap_tenant("acct_user", "vendor-user", "deepseek-v4-flash");
    const auto user =
        app_.store().create_portal_account("user", "user@example.com", "correct-horse-battery", "U",
                                           std::nullopt, std::string_view("acct_user"));
    app_.store().create_portal_session(user.id, "tns_user", "127.0.0.1", 3600);
  }

  std::string session(const std::string& email, const std::string& role,
                      std::optional<std::string> channel) {
    // The view points into the `channel` parameter, which lives until the function returns, so it
    // stays valid for the whole call.
    const auto row = app_.store().create_portal_account(
        role, email, "correct-horse-battery", "Op", std::nullopt, std::nullopt,
        channel ? std::optional<std::string_view>(*channel) : std::nullopt);
    const std::string token = "tns_" + email;
    app_.store().create_portal_session(row.id, token, "127.0.0.1", 3600);
    return token;
  }

  // Writes to the store and not through the portal, because a portal call is bound to the caller's
  // own channel and could not put a route into chn_beta for operator_.
  std::string route_in(const std::string& channel, const std::string& route_id,
                       const std::string& alias) {
    store::ChannelModelRouteFields fields;
    fields.secure_model = alias;
    fields.upstream_model = "deepseek-v4-flash";
    fields.provider = "deepseek";
    fields.upstream_base_url = "https://api.deepseek.com";
    app_.store().create_channel_model_route(route_id, channel, fields);
    return route_id;
  }

  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            const std::string& token, std::string body = {}) {
    std::vector<platform::Header> headers{bearer(token)};
    if (!body.empty()) headers.push_back(json_header());
    return app_.call(method, path, headers, std::move(body));
  }

  RelayTestApp app_;
  std::string operator_, unlinked_;
};

// Five routes times three callers makes fifteen calls, each expected to end at the guard. The last
// DELETE names a route id that was never created, and the guard's status must still win over a
// 404.
TEST_F(ChannelWorkspaceRoutes, GuardsOnEveryRoute) {
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  const Route routes[] = {
      {"GET", "/v1/portal/channel", ""},
      {"POST", "/v1/portal/channel/rotate-key", ""},
      {"DELETE", "/v1/portal/channel/upstream-credential", ""},
      {"GET", "/v1/portal/channel/model-routes", ""},
      {"DELETE", "/v1/portal/channel/model-routes/cmr_anything", ""},
  };
  struct Caller {
    const char* name;
    std::string token;
    int status;
    const char* detail;
  };
  const Caller callers[] = {
      {"no session", "tns_nobody", 401, "login required"},
      {"a user", "tns_user", 403, "role is not allowed"},
      {"an operator without a linked channel", unlinked_, 409, "channel account is not linked"},
  };
  for (const auto& route : routes) {
    for (const auto& caller : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + ": " + caller.name);
      const auto answer = call(route.method, route.path, caller.token, route.body);
      EXPECT_EQ(answer.status, caller.status) << answer.body;
      EXPECT_EQ(detail_of(answer), caller.detail);
    }
  }
}

// A disabled channel's operator can no longer mint credentials for it: its
// key stays the one it had, and an operator of the relay can still rotate.
TEST_F(ChannelWorkspaceRoutes, ADisabledChannelMintsNoNewCredentials) {
  // The channel is disabled from its creation on. The result is kept because its key is needed
  // below to show that the refused calls left it in force.
  protocol::AdminChannelCreateRequest request;
  request.channel_id = "chn_gamma";
  request.status = "disabled";
  const auto created = app_.runtime().admin->create_channel(request);
  const auto gamma = session("gamma@example.com", "channel", "chn_gamma");
  struct Case {
    const char* path;
    std::string body;
  };
  // The second body is a complete credential, so a complaint about a missing field cannot stand in
  // for the refusal that is expected because of the channel's status.
  const Case cases[] = {
      {"/v1/portal/channel/rotate-key", ""},
      {"/v1/portal/channel/tessaron-key", json{{"upstream_base_url", "https://api.deepseek.com"},
                                               {"upstream_api_key", "sk-own-upstream-key"}}
                                              .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = call("POST", c.path, gamma, c.body);
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(detail_of(answer), "channel is disabled") << answer.body;
  }
  // Checked before the administrator's rotation on the next line, which issues a new key for the
  // same channel.
  EXPECT_TRUE(app_.store().validate_channel_key("chn_gamma", created.channel_key));
  EXPECT_FALSE(app_.runtime().admin->rotate_channel_key("chn_gamma").channel_key.empty());
}

TEST_F(ChannelWorkspaceRoutes, WorkspaceRotationAndRoutes) {
  route_in("chn_alpha", "cmr_alpha_0001", "secure-alpha");
  route_in("chn_beta", "cmr_beta_00001", "secure-beta");
  const auto workspace = call("GET", "/v1/portal/channel", operator_);
  ASSERT_EQ(workspace.status, 200) << workspace.body;
  const auto body = json_of(workspace);
  const std::string base = "http://127.0.0.1:" + std::to_string(app_.port());
  EXPECT_EQ(body.at("channel").at("channel_id"), "chn_alpha");
  EXPECT_EQ(body.at("recommended_base_url"), base);
  EXPECT_EQ(body.at("distribution_base_url"), base + "/v1/distribution");
  // Two routes were stored, one in each channel, so a size of one shows that chn_beta's route is
  // left out of this workspace.
  ASSERT_EQ(body.at("model_routes").size(), 1u);
  EXPECT_EQ(body.at("model_routes")[0].at("route_id"), "cmr_alpha_0001");
  EXPECT_EQ(body.at("entitlements"), body.at("plan").at("entitlements"));

  const auto rotated =
      call("POST", "/v1/portal/channel/rotate-key?model=deepseek-v4-flash", operator_);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const auto key = json_of(rotated);
  EXPECT_EQ(key.at("channel_id"), "chn_alpha");
  // Asking the store proves that the key in the answer is the one now in force, and not merely
  // some non-empty text.
  EXPECT_TRUE(
      app_.store().validate_channel_key("chn_alpha", key.at("channel_key").get<std::string>()));
  EXPECT_EQ(key.at("newapi_config").at("upstream_key_mode"), "channel_gateway_token_broker");

  // A route of another channel is answered with the same 404 as an id that does not exist, so the
  // caller does not learn that it exists elsewhere.
  const auto foreign = call("PATCH", "/v1/portal/channel/model-routes/cmr_beta_00001", operator_,
                            json{{"upstream_model", "deepseek-v4-pro"}}.dump());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(detail_of(foreign), "model route not found");
  const auto disabled = call("DELETE", "/v1/portal/channel/model-routes/cmr_alpha_0001", operator_);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(json_of(disabled).at("status"), "disabled");
  // DELETE keeps the row and only changes its status: the list still has one item, now "disabled".
  // Code that counts routes must therefore look at the status as well.
  const auto listed = json_of(call("GET", "/v1/portal/channel/model-routes", operator_));
  ASSERT_EQ(listed.at("items").size(), 1u);
  EXPECT_EQ(listed.at("items")[0].at("status"), "disabled");
  EXPECT_EQ(call("DELETE", "/v1/portal/channel/model-routes/cmr_missing_01", operator_).status,
            404);

  const auto no_credential =
      call("POST", "/v1/portal/channel/upstream-credential/test", operator_, json::object().dump());
  EXPECT_EQ(no_credential.status, 409);
  EXPECT_EQ(detail_of(no_credential), "channel upstream credential is not configured");
}

}  // namespace
}  // namespace tessaron::relay::http::testing
