// The health and configuration bodies byte for byte, and the health answer
// as the desktop client's probe reads it: one recv of at most 8192 bytes.

#include <gtest/gtest.h>

#include "connector/tests/app_fixture.hpp"
#include "platform/http_server.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::connector {
namespace {

using testing::AppBuild;
using testing::call;
using testing::golden;
using testing::golden_with;
using testing::make_app;

TEST(HealthBody, DefaultSettingsGiveTheGoldenBytes) {
  auto app = make_app();
  auto r = call(*app.router, {.target = "/health"});
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.headers().get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body(), golden("health_default.json"));
}

// Each row lists pairs of default text and replacement. The edited golden file is compared with
// the whole body, so a key that changes without being listed fails the row.
TEST(HealthBody, VariantsChangeOnlyTheirKeys) {
  struct Case {
    const char* name;
    AppBuild build;
    std::vector<std::pair<std::string, std::string>> edits;
  };
  // Returns an opener that captures the shared pointer, so the store filled here stays alive
  // inside the build and every call of the opener hands out that same store.
  auto stored_key_store = [] {
    auto store = std::make_shared<platform::MemoryPasswordStore>();
    store->set_password("com.orvanta.tessaron.client.provider-key", "default", "sk-from-keyring");
    return [store] { return std::shared_ptr<platform::PasswordStore>(store); };
  };
  ConnectorSettings keychain;
  keychain.keychain_enabled = true;
  ConnectorSettings session;
  session.account_id = "acct_7";
  session.account_access_token = "sat_secret";
  session.portal_session_token = "tns_secret";
  ConnectorSettings build_id_and_port;
  build_id_and_port.port = 18998;

  std::vector<Case> cases;
  cases.push_back({"key store on, key present",
                   {.settings = keychain, .open_password_store = stored_key_store()},
                   {{R"("provider_key_configured":false)", R"("provider_key_configured":true)"},
                    {R"("provider_key_storage":"process_memory_only")",
                     R"("provider_key_storage":"macos_keychain")"},
                    {"secrets are kept in local connector process memory and never echoed",
                     "provider Key is stored in macOS Keychain and never echoed"}}});
  // The opener throws instead of returning a store. The health route must still answer, reporting
  // the storage as unavailable and leaving provider_key_configured at false.
  cases.push_back({"key store on, no keyring answers",
                   {.settings = keychain,
                    .open_password_store = []() -> std::shared_ptr<platform::PasswordStore> {
                      throw platform::KeyStoreError("no keyring");
                    }},
                   {{R"("provider_key_storage":"process_memory_only")",
                     R"("provider_key_storage":"macos_keychain_unavailable")"}}});
  // The account id is shown as it is, but the two tokens may appear only as true or false flags.
  cases.push_back(
      {"signed in with a portal session",
       {.settings = session},
       {{R"("account_id":"")", R"("account_id":"acct_7")"},
        {R"("account_configured":false)", R"("account_configured":true)"},
        {R"("account_token_configured":false)", R"("account_token_configured":true)"},
        {R"("cloud_distribution_relay_enabled":false)",
         R"("cloud_distribution_relay_enabled":true)"},
        {R"("distribution_configured":false)", R"("distribution_configured":true)"},
        {R"("distribution_mode":"unconfigured")", R"("distribution_mode":"cloud_relay")"},
        {R"("distribution_mode_label":"未配置分发")",
         R"("distribution_mode_label":"云端托管分发 Key")"},
        {R"("portal_authenticated":false)", R"("portal_authenticated":true)"}}});
  // The first URL pattern includes the closing quote, so it matches only the value that ends in
  // /v1; the longer chat URL starts with the same text and has its own pair.
  cases.push_back(
      {"desktop build id and another port",
       {.settings = build_id_and_port, .build_id = "0575a5aed9849a12d560"},
       {{R"("runtime_build_id":"development")", R"("runtime_build_id":"0575a5aed9849a12d560")"},
        {"http://127.0.0.1:18997/v1\"", "http://127.0.0.1:18998/v1\""},
        {"http://127.0.0.1:18997/v1/chat/completions",
         "http://127.0.0.1:18998/v1/chat/completions"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app(c.build);
    auto r = call(*app.router, {.target = "/health"});
    EXPECT_EQ(r.body(), golden_with("health_default.json", c.edits));
    // Both session tokens contain the word "secret", so one printed ahead of the secret_handling
    // key would become the first match and make the two positions differ.
    EXPECT_EQ(r.body().find("secret"), r.body().find("secret_handling"))
        << "no secret value in the body";
  }
}

// Ties the two bodies together: the configuration has the same keys in the same order and stops
// just before portal_authenticated.
TEST(HealthBody, ConfigurationBodyIsTheHealthBodyWithoutItsTail) {
  auto app = make_app();
  auto config = call(*app.router, {.target = "/config"}).body();
  auto health = golden("health_default.json");
  // The pattern starts with the comma, so the cut removes that too, and adding "}" closes the
  // object without a trailing comma.
  auto cut = health.find(R"(,"portal_authenticated")");
  // Without this stop a missing key would make cut npos, and substr would return the whole body.
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(config, health.substr(0, cut) + "}");
}

// Commits straight to the runtime and then asks the router, which shows that the route reads the
// live counters of that same runtime.
TEST(HealthBody, CountersFollowTheExchangeLog) {
  auto app = make_app();
  nlohmann::ordered_json sending = {
      {"request_id", "req_1"}, {"status", "sending"}, {"tool", "user"}};
  commit_connector_exchange(*app.runtime, sending, "req_1");
  auto body = testing::body_json(call(*app.router, {.target = "/health"}));
  EXPECT_EQ(body["metrics"]["total_requests"], 1);
  EXPECT_EQ(body["metrics"]["last_status"], "sending");
}

// Serves the app over a real loopback socket, since calling the router directly cannot show how
// the bytes reach a client. server_ is declared after app_ and so is destroyed first, before the
// router it was given.
class ServedHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = make_app();
    platform::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the tests ask
    // server_->port() for the real one.
    options.port = 0;
    server_ = std::make_unique<platform::HttpServer>(*app_.router, options);
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  ConnectorApp app_;
  std::unique_ptr<platform::HttpServer> server_;
};

// Repeated 200 times because a split between headers and body depends on timing and may show up
// only now and then. The assertions are fatal, so the first bad probe ends the test.
TEST_F(ServedHealth, EverySequentialProbeGetsTheWholeAnswerInOneRead) {
  auto port = server_->port();
  auto expected_body = golden_with("health_default.json", {});
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // A new connection for each pass, closed when the pass ends, as with separate probes.
    tessaron::testing::RawConnection probe(port);
    probe.send_all(tessaron::testing::probe_request(port));
    // A single read, with no loop to collect the rest. If the server sent headers and body apart,
    // this could return the headers alone, and the body comparison below would fail.
    auto answer = probe.recv_once(8192);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
    ASSERT_LE(answer.size(), 8192u);
    ASSERT_EQ(tessaron::testing::body_of(answer), expected_body)
        << "the first read must hold headers and body";
    // Overlaps with the body comparison on purpose: if the golden file and the route both lost one
    // of these entries, the comparison would still pass and this loop would not.
    for (const char* needle :
         {R"("ok":true)", "local_base_url", "secret_handling",
          R"("runtime_protocol":"tessaron-local-connector-v1")",
          R"("account_token_error_hint":true)", R"("local_admin_cookie_auth":true)",
          R"("openai_developer_role_compat":true)", R"("desktop_system_clipboard":true)",
          R"("desktop_workspace_auto_login":true)", R"("runtime_build_id":"development")"}) {
      ASSERT_NE(answer.find(needle), std::string::npos) << needle;
    }
  }
}

}  // namespace
}  // namespace tessaron::connector
