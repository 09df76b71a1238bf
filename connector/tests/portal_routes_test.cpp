#include "connector/portal_routes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/portal_gateway.hpp"
#include "connector/tests/chat_fixture.hpp"
#include "protocol/json_text.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tessaron::testing::FakeRelay;
using testing::Call;

const std::string kProfile =
    R"({"id":7,"role":"user","email":"user@example.com","phone":"13800000000","display_name":null,"status":"active",)"
    R"("linked_account_id":"acct_b","linked_channel_id":null,"created_at":1700000000,"last_login_at":1700000001})";

platform::Response json_answer(std::string body, int status = 200) {
  return platform::Response::bytes(std::move(body), "application/json", status);
}

// Fake clipboard and browser programs (shell scripts started by path) in a
// directory of the test's own.
class ProgramDir {
 public:
  ProgramDir() {
    char pattern[] = "/tmp/portal-routes-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~ProgramDir() { fs::remove_all(dir_); }
  std::string program(const std::string& name, const std::string& body) const {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::string read_file(const fs::path& path) { return testing::read_text_file(path.string()); }

class PortalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { settings.gateway_base_url = relay.base_url(); }

  // Builds the app over `settings` with the portal module alone.
  void build(platform::DesktopPrograms programs = {},
             std::chrono::milliseconds logout_timeout = 2000ms) {
    ConnectorAppOptions options;
    options.settings = settings;
    options.open_password_store = [] {
      return std::shared_ptr<platform::PasswordStore>(
          std::make_shared<platform::MemoryPasswordStore>());
    };
    options.seams = testing::fixed_seams();
    PortalRouteOptions portal;
    portal.desktop = std::make_shared<const platform::DesktopServices>(std::move(programs));
    portal.logout_timeout = logout_timeout;
    options.route_modules = {portal_route_module(portal)};
    app = create_connector_app(std::move(options));
  }

  platform::Response post(const std::string& path, const std::string& body = "{}") {
    return testing::call(*app.router, Call{"POST",
                                           path,
                                           {{"Cookie", testing::admin_cookie(app)},
                                            {"Content-Type", "application/json"}},
                                           body});
  }
  platform::Response get(const std::string& path) {
    return testing::call(*app.router, Call{"GET", path, {{"Cookie", testing::admin_cookie(app)}}});
  }
  std::shared_ptr<const ConnectorSettings> now_settings() const { return app.runtime->settings(); }

  void answer_login(std::string body, int status = 200) {
    relay.set_handler("POST", "/v1/auth/login/phone",
                      [body, status](platform::Request&) { return json_answer(body, status); });
  }

  FakeRelay relay;
  ConnectorSettings settings;
  ConnectorApp app;
};

TEST_F(PortalRoutesTest, EveryAccountTokenStatusAndItsMessage) {
  struct Case {
    const char* name;
    std::string role;
    std::string account_before;
    std::string token_before;
    std::string answer_extra;  // appended to the relay's sign-in answer
    std::string status;
    std::string message;
    std::string account_after;
    std::string token_after;
  };
  const Case cases[] = {
      {"a new device token is stored", "user", "acct_a", "sat_old",
       R"(,"one_time_access_token":"sat_new")", "device_token_received",
       std::string(kDeviceTokenMessage), "acct_b", "sat_new"},
      {"the same account without a token keeps its token", "user", "acct_b", "sat_kept", "",
       "preserved", std::string(kPreservedTokenMessage), "acct_b", "sat_kept"},
      // Judged against the id from before the sign-in: adopting acct_b first
      // and comparing afterwards would keep acct_a's token under acct_b.
      {"another account without a token empties the token", "user", "acct_a", "sat_of_a", "",
       "explicit_update_required", std::string(kExplicitUpdateMessage), "acct_b", ""},
      {"no token before and none given", "user", "acct_b", "", "", "explicit_update_required",
       std::string(kExplicitUpdateMessage), "acct_b", ""},
      {"an empty token in the answer counts as none", "user", "acct_a", "sat_of_a",
       R"(,"one_time_access_token":"")", "explicit_update_required",
       std::string(kExplicitUpdateMessage), "acct_b", ""},
      {"a channel with a new channel key leaves the account alone", "channel", "acct_a", "sat_of_a",
       R"(,"one_time_channel_key":"sch_new","one_time_access_token":"sat_ignored")",
       "not_applicable", std::string(kChannelKeyLoginMessage), "acct_a", "sat_of_a"},
      {"a channel without a channel key", "channel", "acct_a", "sat_of_a", "", "not_applicable",
       std::string(kChannelLoginMessage), "acct_a", "sat_of_a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.account_id = c.account_before;
    settings.account_access_token = c.token_before;
    build();
    answer_login(R"({"session_token":"tns_session","expires_at":1,"profile":)" + kProfile +
                 c.answer_extra + "}");
    auto r = post("/portal/login",
                  R"({"phone":"13800000000","code":"123456","role":")" + c.role + R"("})");
    ASSERT_EQ(r.status(), 200) << r.body();
    auto body = testing::body_json(r);
    EXPECT_EQ(body["account_token_status"], c.status);
    EXPECT_EQ(body["requires_explicit_credential_update"], c.status == "explicit_update_required");
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["role"], c.role);
    auto s = now_settings();
    EXPECT_EQ(s->account_id, c.account_after);
    EXPECT_EQ(s->account_access_token, c.token_after);
    EXPECT_EQ(s->portal_session_token, std::optional<std::string>("tns_session"));
    EXPECT_TRUE(app.runtime->portal_authenticated());
  }
}

TEST_F(PortalRoutesTest, SignInSendsTheDeviceAndModelAndAnswersInOrder) {
  settings.default_model = "deepseek-v4-pro";
  build();
  answer_login(
      R"({"session_token":"tns_s","expires_at":1,"profile":)" + kProfile +
      R"(,"one_time_access_token":"sat_t","newapi_config":{"openai_compatible_base_url":"https://gw.example.com/v1"}})");
  auto r = post("/portal/login", R"({"phone":" 13800000000 ","code":" 123456 "})");
  ASSERT_EQ(r.status(), 200) << r.body();

  auto sent = relay.received("/v1/auth/login/phone");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"phone":"13800000000","code":"123456","role":"user","device_id":")" +
                app.runtime->identity().key_id() +
                R"(","secure_model":"secure-deepseek-v4-pro","default_model":"deepseek-v4-pro"})");
  EXPECT_EQ(sent[0].headers.get("Content-Type"),
            std::optional<std::string_view>("application/json"));
  EXPECT_EQ(sent[0].headers.get("Accept"), std::optional<std::string_view>("application/json"));
  EXPECT_FALSE(sent[0].headers.contains("Authorization"));

  // Everything but the configuration body, written out by hand.
  auto body = ordered_json::parse(r.body());
  ASSERT_TRUE(body["config"].is_object());
  EXPECT_EQ(body["config"]["gateway_base_url"], relay.base_url());
  EXPECT_EQ(body["config"]["distributor_base_url"], "https://gw.example.com/v1");
  body.erase("config");
  EXPECT_EQ(
      protocol::compact_json_text(body),
      R"({"ok":true,"role":"user","profile":{"id":7,"role":"user","phone":"13800000000","status":"active",)"
      R"("display_name":null,"linked_account_id":"acct_b","linked_channel_id":null},)"
      R"("newapi_config":{"openai_compatible_base_url":"https://gw.example.com/v1"},"user_token_rotated":false,)"
      R"("account_token_status":"device_token_received","requires_explicit_credential_update":false,)"
      R"("channel_key_configured":false,"message":")" +
          std::string(kDeviceTokenMessage) + R"("})");
  EXPECT_EQ(r.body().find("sat_t"), std::string::npos) << "the token is not echoed";
  EXPECT_EQ(r.body().find("tns_s"), std::string::npos) << "the session is not echoed";
}

TEST_F(PortalRoutesTest, ChannelKeyPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string payload_key;
    std::string relay_key;  // empty: none in the answer
    std::optional<std::string> after;
    bool configured;
  };
  const Case cases[] = {
      {"the relay's key wins over the page's", "sch_before", "sch_page", "sch_relay", "sch_relay",
       true},
      {"the page's key without one from the relay", "sch_before", "sch_page", "", "sch_page", true},
      {"neither keeps the current key", "sch_before", "", "", "sch_before", false},
      {"neither and none before", std::nullopt, "  ", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.distributor_api_key = c.before;
    build();
    std::string extra =
        c.relay_key.empty() ? "" : R"(,"one_time_channel_key":")" + c.relay_key + "\"";
    answer_login(R"({"session_token":"tns_s","profile":)" + kProfile + extra + "}");
    auto r =
        post("/portal/login", R"({"phone":"13800000000","code":"123456","distributor_api_key":")" +
                                  c.payload_key + R"("})");
    ASSERT_EQ(r.status(), 200) << r.body();
    EXPECT_EQ(now_settings()->distributor_api_key, c.after);
    EXPECT_EQ(testing::body_json(r)["channel_key_configured"], c.configured);
  }
}

TEST_F(PortalRoutesTest, RelayAndDistributionBaseUrlsAfterSignIn) {
  struct Case {
    const char* name;
    std::string payload_extra;
    std::string newapi_config;  // empty: none
    std::string distributor;    // with {base} for the relay base
    std::string default_model;
  };
  const Case cases[] = {
      {"trailing slashes are dropped and the relay's own distribution entry follows",
       R"(,"gateway_base_url":"{base}///")", "", "{base}/v1/distribution",
       "secure-deepseek-v4-flash"},
      {"the page names a gateway", R"(,"distributor_base_url":" https://gw.example.com/v1 ")", "",
       "https://gw.example.com/v1", "secure-deepseek-v4-flash"},
      {"the relay's answer wins over the page's gateway",
       R"(,"distributor_base_url":"https://gw.example.com/v1")",
       R"({"openai_compatible_base_url":"https://relay-gw.example.com/v1","models":["deepseek-v4-flash","x"]})",
       "https://relay-gw.example.com/v1", "secure-deepseek-v4-flash"},
      {"the relay's first model becomes the default", R"(,"model":"qwen3")",
       R"({"models":["kimi-k2"]})", "{base}/v1/distribution", "secure-kimi-k2"},
      {"a page model without relay models", R"(,"model":"qwen3")", R"({"models":[]})",
       "{base}/v1/distribution", "secure-qwen3"},
      {"a first model that is not text is ignored", "",
       R"({"models":[7,"kimi-k2"],"openai_compatible_base_url":""})", "{base}/v1/distribution",
       "secure-deepseek-v4-flash"},
      {"a blank first model is still text and is taken", R"(,"model":"qwen3")",
       R"({"models":["  ","kimi-k2"]})", "{base}/v1/distribution", "secure-"},
  };
  auto fill = [&](std::string text) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
      text.replace(at, 6, relay.base_url());
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.gateway_base_url = "http://127.0.0.1:1";  // replaced by the payload's where given
    if (c.payload_extra.find("gateway_base_url") == std::string::npos)
      settings.gateway_base_url = relay.base_url();
    build();
    std::string extra = c.newapi_config.empty() ? "" : R"(,"newapi_config":)" + c.newapi_config;
    answer_login(R"({"session_token":"tns_s","profile":)" + kProfile + extra + "}");
    auto r = post("/portal/login",
                  fill(R"({"phone":"13800000000","code":"123456")" + c.payload_extra + "}"));
    ASSERT_EQ(r.status(), 200) << r.body();
    auto s = now_settings();
    EXPECT_EQ(s->gateway_base_url, relay.base_url());
    EXPECT_EQ(s->distributor_base_url, fill(c.distributor));
    EXPECT_EQ(s->default_model, c.default_model);
  }
}

TEST_F(PortalRoutesTest, PayloadsRefusedBeforeAnyRelayCall) {
  build();
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {"sms: not an object", "/portal/sms/send", "[1]", std::string(kLoginPayloadDetail)},
      {"sms: not JSON", "/portal/sms/send", "phone=1", std::string(kLoginPayloadDetail)},
      {"sms: blank phone", "/portal/sms/send", R"({"phone":"  "})",
       std::string(kLoginAccountRequiredDetail)},
      {"sms: phone not text", "/portal/sms/send", R"({"phone":13800000000})",
       std::string(kLoginAccountRequiredDetail)},
      {"sms: unknown role", "/portal/sms/send", R"({"phone":"138","role":"admin"})",
       std::string(kRoleDetail)},
      {"sms: other scheme", "/portal/sms/send",
       R"({"phone":"138","gateway_base_url":"ftp://relay"})", std::string(kGatewayBaseUrlDetail)},
      {"login: not an object", "/portal/login", "null", std::string(kLoginPayloadDetail)},
      {"login: no code", "/portal/login", R"({"phone":"138"})",
       std::string(kLoginFieldsRequiredDetail)},
      {"login: blank phone", "/portal/login", R"({"phone":" ","code":"1234"})",
       std::string(kLoginFieldsRequiredDetail)},
      {"login: unknown role", "/portal/login", R"({"phone":"138","code":"1234","role":"User"})",
       std::string(kRoleDetail)},
      {"login: other scheme", "/portal/login",
       R"({"phone":"138","code":"1234","gateway_base_url":"relay.example.com"})",
       std::string(kGatewayBaseUrlDetail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(testing::detail_of(r), c.detail);
  }
  EXPECT_TRUE(relay.received().empty());
  EXPECT_EQ(now_settings()->gateway_base_url, relay.base_url());
}

TEST_F(PortalRoutesTest, RelayErrorsReachThePage) {
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    int expected_status;
    std::string expected_body;
  };
  const Case cases[] = {
      {"the relay's detail and status", 401, "application/json", R"({"detail":"invalid sms code"})",
       401, R"({"detail":"invalid sms code"})"},
      {"a validation list passes unchanged", 422, "application/json",
       R"({"detail":[{"type":"string_too_short","loc":["body","phone"],"msg":"too short"}]})", 422,
       R"({"detail":[{"type":"string_too_short","loc":["body","phone"],"msg":"too short"}]})"},
      {"an error without a JSON body", 500, "text/plain", "Internal Server Error", 500,
       R"({"detail":"gateway request failed: 500"})"},
      {"an empty detail", 429, "application/json", R"({"detail":""})", 429,
       R"({"detail":"gateway request failed: 429"})"},
      {"unreadable JSON on an error", 503, "application/json", "{oops", 503,
       R"({"detail":"gateway request failed: 503"})"},
      {"a success that is not an object", 200, "application/json", "[1,2]", 502,
       R"({"detail":"gateway response is invalid"})"},
      {"a success that is unreadable JSON", 200, "application/json; charset=utf-8", "{oops", 502,
       R"({"detail":"gateway response is invalid"})"},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/v1/auth/sms/send", "/v1/auth/login/phone"}) {
      relay.set_handler("POST", path, [c](platform::Request&) {
        return platform::Response::bytes(c.body, c.content_type, c.status);
      });
    }
    auto sms = post("/portal/sms/send", R"({"phone":"13800000000"})");
    EXPECT_EQ(sms.status(), c.expected_status);
    EXPECT_EQ(sms.body(), c.expected_body);
    auto login = post("/portal/login", R"({"phone":"13800000000","code":"000000"})");
    EXPECT_EQ(login.status(), c.expected_status);
    EXPECT_EQ(login.body(), c.expected_body);
    EXPECT_FALSE(app.runtime->portal_authenticated());
  }
}

TEST_F(PortalRoutesTest, UnreachableRelayAnswers502) {
  settings.gateway_base_url = "http://127.0.0.1:1";
  build();
  auto r = post("/portal/sms/send", R"({"phone":"13800000000"})");
  EXPECT_EQ(r.status(), 502);
  EXPECT_EQ(testing::detail_of(r), kGatewayUnreachableDetail);
}

TEST_F(PortalRoutesTest, SmsCodeAdoptsTheRelayBaseUrlItUsed) {
  settings.gateway_base_url = "http://127.0.0.1:1";
  build();
  relay.set_handler("POST", "/v1/auth/sms/send", [](platform::Request&) {
    return json_answer(
        R"({"ok":true,"scene":"login","expires_in_seconds":300,"provider":"dry_run","dry_run_code":"246810"})");
  });
  auto r =
      post("/portal/sms/send", R"({"phone":" 13800000000 ","role":"channel","gateway_base_url":")" +
                                   relay.base_url() + R"(//"})");
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(
      r.body(),
      R"({"ok":true,"scene":"login","expires_in_seconds":300,"provider":"dry_run","dry_run_code":"246810"})");
  EXPECT_EQ(now_settings()->gateway_base_url, relay.base_url());
  auto sent = relay.received("/v1/auth/sms/send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"phone":"13800000000","scene":"login","role":"channel"})");

  // A refused send adopts nothing.
  relay.set_handler("POST", "/other/v1/auth/sms/send", [](platform::Request&) {
    return json_answer(R"({"detail":"短信发送过于频繁"})", 429);
  });
  auto refused = post("/portal/sms/send", R"({"phone":"13800000000","gateway_base_url":")" +
                                              relay.base_url() + R"(/other"})");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(testing::detail_of(refused), "短信发送过于频繁");
  EXPECT_EQ(now_settings()->gateway_base_url, relay.base_url());
}

// ---- Sign-out ---------------------------------------------------------------

class SignOutTest : public PortalRoutesTest {
 protected:
  void SetUp() override {
    PortalRoutesTest::SetUp();
    settings.state_path = (files.dir() / "connector-state.json").string();
    settings.account_id = "acct_a";
    settings.account_access_token = "sat_a";
    settings.portal_session_token = "tns_a";
    settings.distributor_api_key = "sch_a";
    settings.local_api_key = "slc_local";
    settings.default_model = "secure-kimi-k2";
    settings.distributor_base_url = "https://gw.example.com/v1";
    relay.set_handler("POST", "/v1/auth/logout",
                      [](platform::Request&) { return json_answer(R"({"ok":true})"); });
  }
  fs::path env_path() const { return files.dir() / ".env"; }
  void commit_an_exchange() {
    ordered_json record = {{"recorded_at", 1}, {"status", "sending"}, {"request_id", "req_1"}};
    commit_connector_exchange(*app.runtime, record, "req_1");
  }
  ProgramDir files;
};

TEST_F(SignOutTest, ClearsTheSessionPrunesEnvResetsTheLogAndTellsTheRelay) {
  std::ofstream(env_path()) << "# Tessaron Client\n"
                               "SECURE_CONNECTOR_GATEWAY_BASE_URL=https://relay.example.com\n"
                               "  SECURE_CONNECTOR_ACCOUNT_ID  =  acct_a\n"
                               "SECURE_CONNECTOR_ACCOUNT_TOKEN=sat_a\n"
                               "\n"
                               "# the local key stays\n"
                               "SECURE_CONNECTOR_LOCAL_API_KEY=slc_local\n"
                               "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY=sch_a\n"
                               "SECURE_CONNECTOR_PORTAL_SESSION_TOKEN=tns_a\n"
                               "SECURE_CONNECTOR_ACCOUNT_IDX=kept\n\n\n";
  build();
  commit_an_exchange();
  auto r = post("/portal/logout");
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(r.body(), R"({"ok":true})");

  auto s = now_settings();
  EXPECT_EQ(s->account_id, "");
  EXPECT_EQ(s->account_access_token, "");
  EXPECT_FALSE(s->portal_session_token);
  EXPECT_FALSE(s->distributor_api_key);
  EXPECT_EQ(s->local_api_key, std::optional<std::string>("slc_local"));
  EXPECT_EQ(s->default_model, "secure-kimi-k2");
  EXPECT_EQ(s->distributor_base_url, "https://gw.example.com/v1");
  EXPECT_EQ(s->gateway_base_url, relay.base_url());
  EXPECT_FALSE(app.runtime->portal_authenticated());

  EXPECT_EQ(read_file(env_path()),
            "# Tessaron Client\n"
            "SECURE_CONNECTOR_GATEWAY_BASE_URL=https://relay.example.com\n"
            "\n"
            "# the local key stays\n"
            "SECURE_CONNECTOR_LOCAL_API_KEY=slc_local\n"
            "SECURE_CONNECTOR_ACCOUNT_IDX=kept\n");
  EXPECT_EQ(fs::status(env_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto snapshot = app.runtime->exchanges().snapshot();
  EXPECT_TRUE(snapshot["last_exchange"].is_null());
  EXPECT_TRUE(snapshot["exchange_log"].empty());

  auto sent = relay.received("/v1/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), std::optional<std::string_view>("Bearer tns_a"));
  EXPECT_EQ(sent[0].body, "{}");
}

TEST_F(SignOutTest, WithoutASessionNoRelayCallButTheEnvAndTheLogAreStillCleared) {
  struct Case {
    const char* name;
    std::optional<std::string> env_before;  // none: no .env
    std::optional<std::string> env_after;
  };
  const Case cases[] = {
      {"no .env: none is created", std::nullopt, std::nullopt},
      {"a .env from an earlier sign-in is pruned",
       "SECURE_CONNECTOR_ACCOUNT_ID=acct_a\nSECURE_CONNECTOR_ACCOUNT_TOKEN=sat_a\nSECURE_CONNECTOR_"
       "PORT=18997\n"
       "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY=sch_a\n",
       "SECURE_CONNECTOR_PORT=18997\n"},
  };
  settings.portal_session_token.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env_path());
    if (c.env_before) std::ofstream(env_path()) << *c.env_before;
    build();
    commit_an_exchange();
    auto r = post("/portal/logout");
    ASSERT_EQ(r.status(), 200) << r.body();
    EXPECT_TRUE(relay.received().empty());
    if (c.env_after) {
      EXPECT_EQ(read_file(env_path()), *c.env_after);
    } else {
      EXPECT_FALSE(fs::exists(env_path()));
    }
    EXPECT_TRUE(app.runtime->exchanges().snapshot()["exchange_log"].empty());
  }
}

TEST_F(SignOutTest, TheProgramsOwnRoutesGiveTheRelaysLogoutTwoSecondsAtMost) {
  // Other tests shorten the limit; this one reads what the program itself
  // registers, without waiting for it to run out.
  auto transport = std::make_shared<testing::HookedTransport>();
  std::optional<std::chrono::milliseconds> limit;
  std::string seen_url;
  transport->before = [&](const platform::HttpCall& call) {
    seen_url = call.url;
    limit = call.total_timeout;
  };
  ConnectorAppOptions options;
  options.settings = settings;
  options.seams = testing::fixed_seams();
  options.transport = transport;
  options.route_modules = {register_portal_routes};
  app = create_connector_app(std::move(options));
  ASSERT_EQ(post("/portal/logout").status(), 200);
  EXPECT_EQ(seen_url, relay.base_url() + "/v1/auth/logout");
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, 2000ms);
}

TEST_F(SignOutTest, RelayRefusalOrAbsenceDoesNotUndoTheSignOut) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "the relay answers 401" : "nothing listens");
    settings.gateway_base_url = reachable ? relay.base_url() : "http://127.0.0.1:1";
    relay.set_handler("POST", "/v1/auth/logout", [](platform::Request&) {
      return json_answer(R"({"detail":"session expired"})", 401);
    });
    build();
    auto r = post("/portal/logout");
    EXPECT_EQ(r.status(), 200);
    EXPECT_FALSE(now_settings()->portal_session_token);
  }
}

TEST_F(SignOutTest, HangingRelayIsGivenUpAtTheLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  relay.set_handler("POST", "/v1/auth/logout", [released](platform::Request&) {
    released.wait_for(10s);
    return json_answer(R"({"ok":true})");
  });
  build({}, 300ms);
  auto started = std::chrono::steady_clock::now();
  auto r = post("/portal/logout");
  auto took = std::chrono::steady_clock::now() - started;
  release.set_value();
  EXPECT_EQ(r.status(), 200);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(relay.received("/v1/auth/logout").size(), 1u);
}

TEST_F(SignOutTest, EnvThatCannotBeReadOrRewrittenFailsAfterTheLocalSignOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"unreadable", [](const fs::path& env) { fs::create_directories(env); }},
      {"not rewritable",
       [](const fs::path& env) {
         std::ofstream(env) << "SECURE_CONNECTOR_ACCOUNT_TOKEN=sat_a\n";
         fs::create_directories(fs::path(env.string() + ".tmp") / "blocker");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env_path());
    fs::remove_all(env_path().string() + ".tmp");
    c.prepare(env_path());
    build();
    commit_an_exchange();
    auto r = post("/portal/logout");
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(testing::detail_of(r), kSignOutEnvDetail);
    EXPECT_EQ(now_settings()->account_access_token, "");
    EXPECT_FALSE(now_settings()->portal_session_token);
    EXPECT_FALSE(app.runtime->portal_authenticated());
    EXPECT_FALSE(app.runtime->exchanges().snapshot()["exchange_log"].empty())
        << "the log is not cleared";
    EXPECT_TRUE(relay.received("/v1/auth/logout").empty()) << "the relay is not told";
  }
}

// ---- Hand-off ---------------------------------------------------------------

TEST(HandoffUrlCheck, SameSchemeHostPortAndAPathThatContinuesTheBase) {
  struct Case {
    const char* url;
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com/auth/handoff?token=tnh_x", "https://relay.example.com", true},
      {"https://RELAY.example.com:443/x", "https://relay.example.com/", true},
      {"https://relay.example.com", "https://relay.example.com", true},
      {"https://relay.example.com/portal/auth?t=1", "https://relay.example.com/portal", true},
      {"https://relay.example.com/portal?t=1", "https://relay.example.com/portal", true},
      {"https://relay.example.com/portal-evil/auth", "https://relay.example.com/portal", false},
      {"https://relay.example.com.evil.net/auth", "https://relay.example.com", false},
      {"https://relay.example.com@evil.net/auth", "https://relay.example.com", false},
      {"https://evil.net/?https://relay.example.com", "https://relay.example.com", false},
      {"http://relay.example.com/auth", "https://relay.example.com", false},
      {"http://127.0.0.1:80970/auth", "http://127.0.0.1:8097", false},
      {"http://127.0.0.1:8098/auth", "http://127.0.0.1:8097", false},
      {"http://127.0.0.1/auth", "http://127.0.0.1:8097", false},
      {"http://127.0.0.1:8097/auth", "http://127.0.0.1:8097", true},
      {"https://relay.example.com\\@evil.net/", "https://relay.example.com", false},
      {"https://relay.example.com/a b", "https://relay.example.com", false},
      {"/auth/handoff", "https://relay.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " under " + c.base);
    EXPECT_EQ(url_continues_base(c.url, c.base), c.accepted);
  }
}

TEST(OpenableUrl, HttpsOrLoopbackHttpWithAPort) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com/workspace/overview", true},
      {"http://127.0.0.1:8097/workspace/overview", true},
      {"http://localhost:3000/", true},
      {"http://127.0.0.1/workspace/overview", false},
      {"http://relay.example.com/workspace/overview", false},
      {"http://127.0.0.1:8097@evil.net/", false},
      {"http://localhost:80.evil.net/", false},
      {"HTTPS://relay.example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://relay.example.com/\nx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_openable_url(c.url), c.accepted);
  }
}

TEST_F(PortalRoutesTest, WorkspaceHandOffAcceptsOnlyUrlsUnderTheBase) {
  struct Case {
    const char* name;
    bool session;
    int relay_status;
    std::string relay_body;  // {base} for the relay base
    int status;
    std::string location;  // {base} for the relay base
  };
  const Case cases[] = {
      {"the relay's one-time URL", true, 200, R"({"url":"{base}/auth/handoff?token=tnh_x"})", 303,
       "{base}/auth/handoff?token=tnh_x"},
      {"another origin is refused", true, 200, R"({"url":"https://evil.example.net/auth"})", 502,
       ""},
      {"a look-alike host is refused", true, 200, R"({"url":"{base}.evil.net/auth"})", 502, ""},
      {"a longer port is refused", true, 200, R"({"url":"{base}0/auth"})", 502, ""},
      {"a URL that is not text is refused", true, 200, R"({"url":7})", 502, ""},
      {"the relay refuses: the workspace page", true, 401, R"({"detail":"session expired"})", 303,
       "{base}/workspace/overview"},
      {"no session: the workspace page without a call", false, 200, R"({"url":"{base}/never"})",
       303, "{base}/workspace/overview"},
  };
  auto fill = [&](std::string text) {
    if (auto at = text.find("{base}"); at != std::string::npos)
      text.replace(at, 6, relay.base_url());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.portal_session_token = c.session ? std::optional<std::string>("tns_h") : std::nullopt;
    settings.gateway_base_url = relay.base_url() + "/";
    build();
    auto before = relay.received("/v1/auth/client-handoff").size();
    auto body = fill(c.relay_body);
    relay.set_handler(
        "POST", "/v1/auth/client-handoff",
        [body, status = c.relay_status](platform::Request&) { return json_answer(body, status); });
    auto r = get("/portal/workspace");
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status == 303) {
      EXPECT_EQ(r.headers().get("Location"), std::optional<std::string_view>(fill(c.location)));
    } else {
      EXPECT_EQ(testing::detail_of(r), kHandoffInvalidDetail);
    }
    auto sent = relay.received("/v1/auth/client-handoff");
    ASSERT_EQ(sent.size(), before + (c.session ? 1 : 0));
    if (c.session) {
      EXPECT_EQ(sent.back().body, R"({"redirect_path":"/workspace/overview"})");
      EXPECT_EQ(sent.back().headers.get("Authorization"),
                std::optional<std::string_view>("Bearer tns_h"));
    }
  }
}

TEST_F(PortalRoutesTest, OpeningTheWorkspaceStartsTheBrowserWithTheUrl) {
  ProgramDir programs;
  auto opener = programs.program("xdg-open", "printf '%s' \"$1\" > '" + programs.path("url") +
                                                 "'; touch '" + programs.path("url.done") + "'");
  settings.portal_session_token = "tns_h";
  build({{}, {opener}, 5000ms});
  relay.set_handler("POST", "/v1/auth/client-handoff", [this](platform::Request&) {
    return json_answer(R"({"url":")" + relay.base_url() + R"(/auth/handoff?token=tnh_y"})");
  });
  auto r = post("/portal/workspace/open");
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(r.body(), R"({"ok":true})");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(programs.path("url.done")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(read_file(programs.path("url")), relay.base_url() + "/auth/handoff?token=tnh_y");
}

TEST_F(PortalRoutesTest, OpeningRefusesPlainHttpElsewhereAndReportsAMissingBrowser) {
  ProgramDir programs;
  auto opener = programs.program("xdg-open", "touch '" + programs.path("opened") + "'");
  settings.gateway_base_url = "http://relay.example.com";
  build({{}, {opener}, 5000ms});
  auto refused = post("/portal/workspace/open");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(testing::detail_of(refused), kWorkspaceUrlNotAllowedDetail);

  settings.gateway_base_url = "https://relay.example.com";
  build({{}, {programs.path("missing-opener")}, 5000ms});
  auto missing = post("/portal/workspace/open");
  EXPECT_EQ(missing.status(), 503);
  EXPECT_EQ(testing::detail_of(missing), kBrowserUnavailableDetail);
  EXPECT_FALSE(fs::exists(programs.path("opened")));
}

// ---- Clipboard --------------------------------------------------------------

TEST_F(PortalRoutesTest, ClipboardLimitsAndFailures) {
  ProgramDir programs;
  auto copier = programs.program("wl-copy", "cat > '" + programs.path("copied") + "'");
  auto failing = programs.program("xclip", "cat > /dev/null; exit 1");
  auto hanging = programs.program("xsel", "exec sleep 60");
  std::string at_limit;
  for (std::size_t i = 0; i < kMaxCopyCharacters; ++i)
    at_limit += "\xe4\xb8\xad";  // 65536 characters
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> writers;
    std::string text_json;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"65536 characters are copied",
       {{copier}},
       protocol::compact_json_text(json(at_limit)),
       200,
       ""},
      {"65537 characters are too many",
       {{copier}},
       protocol::compact_json_text(json(at_limit + "x")),
       413,
       std::string(kCopyTextTooLargeDetail)},
      {"empty text", {{copier}}, R"("")", 400, std::string(kCopyTextRequiredDetail)},
      {"text that is not text", {{copier}}, "42", 400, std::string(kCopyTextRequiredDetail)},
      {"a writer that fails", {{failing}}, R"("x")", 503, std::string(kClipboardUnavailableDetail)},
      {"a writer that hangs", {{hanging}}, R"("x")", 503, std::string(kClipboardUnavailableDetail)},
      {"no writer at all", {}, R"("x")", 503, std::string(kClipboardUnavailableDetail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(programs.path("copied"));
    build({c.writers, {}, 300ms});
    auto r = post("/desktop/clipboard", R"({"text":)" + c.text_json + "}");
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status == 200) {
      EXPECT_EQ(r.body(), R"({"ok":true})");
      EXPECT_EQ(read_file(programs.path("copied")), at_limit);
    } else {
      EXPECT_EQ(testing::detail_of(r), c.detail);
      if (c.status != 503) {
        EXPECT_FALSE(fs::exists(programs.path("copied")));
      }
    }
  }
  build({{{copier}}, {}, 300ms});
  auto not_object = post("/desktop/clipboard", R"(["x"])");
  EXPECT_EQ(not_object.status(), 400);
}

TEST_F(PortalRoutesTest, EveryRouteNeedsTheLocalKeyOrTheAdminCookie) {
  settings.local_api_key = "slc_tool";
  build();
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/portal/sms/send"},       {"POST", "/portal/login"},
      {"POST", "/portal/logout"},         {"POST", "/desktop/clipboard"},
      {"POST", "/portal/workspace/open"}, {"GET", "/portal/workspace"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto none = testing::call(*app.router, Call{method, path, {}, "{}"});
    EXPECT_EQ(none.status(), 401);
    EXPECT_EQ(testing::detail_of(none), kInvalidLocalKeyDetail);
    auto foreign_cookie = testing::call(
        *app.router,
        Call{method, path, {{"Cookie", "tessaron_local_admin=" + std::string(43, 'X')}}, "{}"});
    EXPECT_EQ(foreign_cookie.status(), 401);
  }
  // The tool key opens them too: the logout answers.
  auto with_key = testing::call(
      *app.router, Call{"POST", "/portal/logout", {{"Authorization", "Bearer slc_tool"}}, "{}"});
  EXPECT_EQ(with_key.status(), 200);
  EXPECT_TRUE(relay.received().empty());
}

}  // namespace
}  // namespace tessaron::connector
