#include "relay/http/public_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/http/tests/download_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/model_detection/model_detection_records.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/operator_records.hpp"
#include "test_support/golden_file.hpp"

namespace tessaron::relay::http::public_routes_test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using testing::RelayTestApp;

nlohmann::ordered_json body_of(const platform::HttpAnswer& answer) {
  return nlohmann::ordered_json::parse(answer.body);
}

TEST(PublicRoutes, HealthIsTheSettingsAndTheRuntimeOnly) {
  struct Case {
    const char* name;
    Env env;
    std::string tail;
  };
  const Case cases[] = {
      {"defaults of the test relay",
       {},
       R"(,"fake_upstream":true,"model_detection_scheduler":"enabled","report_signing_trust":"persistent_key_configured"})"},
      {"scheduler off, no report key, real upstream",
       {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"},
        {"RELAY_REPORT_ED25519_PRIVATE_KEY", std::nullopt},
        {"RELAY_FAKE_UPSTREAM", "false"}},
       R"(,"fake_upstream":false,"model_detection_scheduler":"disabled","report_signing_trust":"runtime_signed_unpinned"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayTestApp app({.env = c.env});
    const auto answer = app.call("GET", "/health");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), "application/json");
    const std::string database = nlohmann::json(app.settings().database_path).dump();
    EXPECT_EQ(answer.body, R"({"ok":true,"database":)" + database + c.tail);
  }
}

TEST(PublicRoutes, DatabaseReplacedByADirectoryFailsReadinessButNotLiveness) {
  RelayTestApp app;
  ASSERT_EQ(app.call("GET", "/ready").status, 200);
  ASSERT_EQ(app.call("GET", "/v1/product/trust-status").status, 200);
  const std::filesystem::path database = app.settings().database_path;
  std::filesystem::rename(database, database.string() + ".moved");
  std::filesystem::create_directory(database);

  EXPECT_EQ(app.call("GET", "/health").status, 200);
  EXPECT_EQ(app.call("GET", "/ready").status, 500);
  EXPECT_EQ(app.call("GET", "/v1/product/trust-status").status, 500);
}

TEST(PublicRoutes, ReadinessNamesTheUpstreamThatCanServe) {
  const Env none = {{"RELAY_FAKE_UPSTREAM", "false"}, {"RELAY_ALLOW_CLIENT_UPSTREAM", "false"}};
  struct Case {
    const char* name;
    Env env;
    bool managed_credential;
    std::string upstream;  // "" for 503
  };
  auto with = [&](Env extra) {
    Env env = none;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const Case cases[] = {
      {"the fake upstream, with no credential at all", with({{"RELAY_FAKE_UPSTREAM", "true"}}),
       false, "fake"},
      {"the fake upstream wins over a server upstream",
       with({{"RELAY_FAKE_UPSTREAM", "true"},
             {"RELAY_UPSTREAM_BASE_URL", "https://up.example/v1"},
             {"RELAY_UPSTREAM_API_KEY", "sk-server"}}),
       true, "fake"},
      {"an active managed credential", none, true, "gateway-managed"},
      {"the server's base URL and key",
       with({{"RELAY_UPSTREAM_BASE_URL", "https://up.example/v1"},
             {"RELAY_UPSTREAM_API_KEY", "sk-server"}}),
       false, "server-configured"},
      {"a base URL without a key is not enough",
       with({{"RELAY_UPSTREAM_BASE_URL", "https://up.example/v1"}}), false, ""},
      {"client upstreams allowed", with({{"RELAY_ALLOW_CLIENT_UPSTREAM", "true"}}), false,
       "client-configured"},
      {"nothing that can serve", none, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayTestApp app({.env = c.env});
    if (c.managed_credential) {
      app.store().upsert_upstream_credential(
          app.settings().bootstrap_tenant_id,
          store::UpstreamCredentialFields{.upstream_base_url = "https://up.example/v1",
                                          .upstream_base_url_hash = "uh",
                                          .api_key_ciphertext = "c1",
                                          .api_key_nonce = "n1",
                                          .api_key_hash = "kh1",
                                          .status = "active"});
    }
    const auto answer = app.call("GET", "/ready");
    if (c.upstream.empty()) {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, R"({"detail":"upstream is not configured"})");
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(
        answer.body,
        R"({"ok":true,"database":"ready","upstream":")" + c.upstream +
            R"(","require_channel_auth":false,"environment":"development","site_region":"cn",)"
            R"("email_configured":false,"email_region":"cn","email_host":null,)"
            R"("production_config":"not-production"})");
  }
}

// Reviewed against the trust status table: no stored results, the fake
// upstream on, no packaged client. The counts are those of the marketplace
// status with no results: one recommended (the own-key entry), five paused
// (under maintenance), one pending.
TEST(PublicRoutes, TrustStatusGoldens) {
  RelayTestApp app;
  app.clock().set_unix_seconds(1767225600);
  const std::string zh =
      R"({"format":"tessaron-public-trust-status-v1","generated_at":1767225600,)"
      R"("overall_status":"operational","overall_status_label":"核心链路已配置",)"
      R"("notice":"这是当前能力配置摘要，不代表历史可用率或 SLA。","services":[)"
      R"({"code":"portal","label":"官网与工作台","status":"operational","status_label":"可用","detail":"公共页面、手机登录和用户工作台当前可访问。"},)"
      R"({"code":"secure_gateway","label":"安全模型访问","status":"operational","status_label":"已配置","detail":"安全访问链路已配置；具体模型状态请以可信模型目录为准。"},)"
      R"({"code":"streaming","label":"流式协议能力","status":"supported","status_label":"已支持","detail":"支持 OpenAI SSE；目标厂商真实流式以各模型最近检测记录为准。"},)"
      R"({"code":"audit","label":"用量与 Proof","status":"operational","status_label":"可用","detail":"可按账号查看 Token、路由、响应格式和 Proof 脱敏记录。"},)"
      R"({"code":"client","label":"macOS Client","status":"preview","status_label":"仅预览","detail":"尚未配置正式 macOS 文件，当前仅提供 quickstart 资料。"},)"
      R"({"code":"model_verification","label":"模型验证","status":"attention","status_label":"1 个推荐","detail":"1 个推荐，0 个观察中，5 个已暂停，1 个待验证；0 个检测已过期。"}]})";
  const std::string en =
      R"({"format":"tessaron-public-trust-status-v1","generated_at":1767225600,)"
      R"("overall_status":"operational","overall_status_label":"Core path configured",)"
      R"("notice":"This is a current capability snapshot, not historical uptime or an SLA.","services":[)"
      R"({"code":"portal","label":"Website and workspace","status":"operational","status_label":"Available","detail":"Public pages, phone sign-in, and the user workspace are available."},)"
      R"({"code":"secure_gateway","label":"Secure model access","status":"operational","status_label":"Configured","detail":"The secure access path is configured; use the model catalog for model-specific status."},)"
      R"({"code":"streaming","label":"Streaming protocol","status":"supported","status_label":"Supported","detail":"OpenAI SSE is supported; provider-native streaming is shown by each model's latest detection."},)"
      R"({"code":"audit","label":"Usage and Proof","status":"operational","status_label":"Available","detail":"Account-scoped Token, route, response-format, and Proof records are available."},)"
      R"({"code":"client","label":"macOS Client","status":"preview","status_label":"Preview only","detail":"A signed macOS artifact is not configured; only quickstart materials are available."},)"
      R"({"code":"model_verification","label":"Model verification","status":"attention","status_label":"1 recommended","detail":"1 recommended, 0 under observation, 5 paused, and 1 await verification; 0 have expired evidence."}]})";
  EXPECT_EQ(app.call("GET", "/v1/product/trust-status").body, zh);
  EXPECT_EQ(app.call("GET", "/v1/product/trust-status?locale=en-US").body, en);
}

TEST(PublicRoutes, TrustStatusWithoutUpstreamAndWithAPackagedClient) {
  testing::DownloadLayout layout;
  testing::write_file(layout.work() / "dist/Tessaron-Client-macOS-arm64.dmg", "dmg");
  RelayTestApp app(
      {.env = {{"RELAY_FAKE_UPSTREAM", "false"}, {"RELAY_ALLOW_CLIENT_UPSTREAM", "false"}},
       .downloads = layout.places()});
  const auto status = body_of(app.call("GET", "/v1/product/trust-status?locale=en"));
  EXPECT_EQ(status["overall_status"], "limited");
  EXPECT_EQ(status["overall_status_label"], "Limited availability");
  EXPECT_EQ(
      status["services"][1],
      nlohmann::ordered_json::parse(
          R"({"code":"secure_gateway","label":"Secure model access","status":"limited",)"
          R"("status_label":"Setup required","detail":"The secure access path is awaiting a target model configuration."})"));
  EXPECT_EQ(
      status["services"][4],
      nlohmann::ordered_json::parse(
          R"({"code":"client","label":"macOS Client","status":"available",)"
          R"("status_label":"Download available","detail":"A macOS download artifact is available."})"));
}

TEST(PublicRoutes, LocaleRulesDifferBetweenTrustStatusAndMarketplace) {
  RelayTestApp app;
  struct Case {
    std::string locale;
    bool trust_english;
    bool marketplace_english;
  };
  const Case cases[] = {
      {"EN", true, false},   {"en", true, false},  {"en-us", true, false},
      {"en-US", true, true}, {"fr", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const auto trust = body_of(app.call("GET", "/v1/product/trust-status?locale=" + c.locale));
    EXPECT_EQ(trust["notice"],
              c.trust_english
                  ? "This is a current capability snapshot, not historical uptime or an SLA."
                  : "这是当前能力配置摘要，不代表历史可用率或 SLA。");
    for (const std::string path :
         {"/v1/marketplace/models", "/v1/marketplace/status", "/v1/product/public-plans"}) {
      SCOPED_TRACE(path);
      const auto answer = body_of(app.call("GET", path + "?locale=" + c.locale));
      EXPECT_EQ(answer["locale"], c.marketplace_english ? "en-US" : "zh-CN");
    }
  }
  EXPECT_EQ(body_of(app.call("GET", "/v1/marketplace/models"))["locale"], "zh-CN") << "default";
}

std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(TESSARON_SOURCE_DIR) / relative;
}

// The catalogue routes with no stored results against the catalogues'
// reviewed goldens: what the routes add is the locale reading, the evidence
// (none here) and, for the product catalogues, the relay's own version.
TEST(PublicRoutes, CataloguesWithNoResultsMatchTheReviewedGoldens) {
  RelayTestApp app;
  struct Case {
    std::string path;
    std::string golden;
    bool runtime_version;
  };
  const Case cases[] = {
      {"/v1/product/versions", "relay/plans/tests/golden/product_version_catalog.json", true},
      {"/v1/product/delivery-readiness", "relay/plans/tests/golden/product_delivery_readiness.json",
       true},
      {"/v1/product/public-plans", "relay/services/tests/golden/plan_catalog.zh.json", false},
      {"/v1/product/public-plans?locale=en-US",
       "relay/services/tests/golden/plan_catalog.en-US.json", false},
      {"/v1/marketplace/models", "relay/services/tests/golden/catalog_no_results.zh-CN.json",
       false},
      {"/v1/marketplace/models?locale=en-US",
       "relay/services/tests/golden/catalog_no_results.en-US.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = app.call("GET", c.path);
    ASSERT_EQ(answer.status, 200);
    auto body = body_of(answer);
    if (c.runtime_version) {
      EXPECT_EQ(body["runtime_version"], "0.1.0");
      // The goldens were reviewed for a test version; all else must match.
      body["runtime_version"] = "0.0.0-test";
      if (body.contains("release_evidence")) {
        EXPECT_EQ(body["release_evidence"]["client_version"], "0.1.0");
        body["release_evidence"]["client_version"] = "0.0.0-test";
      }
    }
    EXPECT_TRUE(test_support::matches_golden(source_path(c.golden), body));
  }
}

TEST(PublicRoutes, MarketplaceStatusWithNoResults) {
  RelayTestApp app;
  app.clock().set_unix_seconds(1767225600);
  for (const std::string locale : {"zh-CN", "en-US"}) {
    SCOPED_TRACE(locale);
    const auto status = body_of(app.call("GET", "/v1/marketplace/status?locale=" + locale));
    EXPECT_EQ(status["format"], "tessaron-public-model-status-v1");
    EXPECT_EQ(status["locale"], locale);
    EXPECT_EQ(status["generated_at"], 1767225600);
    EXPECT_TRUE(status["latest_checked_at"].is_null());
    EXPECT_EQ(status["counts"],
              nlohmann::ordered_json::parse(
                  R"({"provider_models":7,"recommended":1,"observing":0,"paused":5,"pending":1,)"
                  R"("fresh":0,"stale":0,"unknown":7,"excluded_not_applicable":0})"));
    ASSERT_EQ(status["models"].size(), 7u);
    EXPECT_EQ(status["models"][0]["code"], "deepseek-v4-flash");
  }
}

// A result stored while the relay runs shows in the next answer: nothing of
// the evidence is kept between requests.
TEST(PublicRoutes, StoredResultIsReadByTheNextRequest) {
  RelayTestApp app;
  app.clock().set_unix_seconds(1797413460);  // 2026-12-16T09:31:00Z
  services::ModelDetectionResult result;
  result.status = "passed";
  result.checked_at = "2026-12-16T09:30:00+00:00";
  result.requested_model = "deepseek-v4-flash";
  result.listed_model = "deepseek-v4-flash";
  result.returned_model = "deepseek-v4-flash";
  result.dimensions = {{"connectivity", "passed", "models_endpoint_reachable", "probe summary"},
                       {"model_identity", "passed", "model_listed", "probe summary"},
                       {"true_streaming", "passed", "native_sse_observed", "probe summary"},
                       {"usage_reporting", "passed", "usage_complete", "probe summary"}};
  result.stream = {412, 980, 6, 5, true};
  result.usage = {12, 1, true};
  ASSERT_EQ(body_of(app.call("GET", "/v1/marketplace/status"))["counts"]["recommended"], 1);

  app.store().insert_model_detection_result(
      "deepseek-v4-flash", protocol::JsonObject(services::model_detection_result_json(result)),
      "th", "kh");
  const auto status = body_of(app.call("GET", "/v1/marketplace/status"));
  EXPECT_EQ(status["counts"]["recommended"], 2);
  EXPECT_EQ(status["counts"]["pending"], 0);
  EXPECT_EQ(status["counts"]["fresh"], 1);
  EXPECT_EQ(status["counts"]["unknown"], 6);
  EXPECT_EQ(status["latest_checked_at"], "2026-12-16T09:30:00+00:00");
  const auto trust = body_of(app.call("GET", "/v1/product/trust-status?locale=en"));
  EXPECT_EQ(trust["services"][5]["status_label"], "2 recommended");
  EXPECT_EQ(body_of(app.call("GET", "/v1/marketplace/models/deepseek-v4-flash"))["code"],
            "deepseek-v4-flash");
}

TEST(PublicRoutes, MarketplaceDetailTrimsAndLowerCasesTheCode) {
  RelayTestApp app;
  struct Case {
    std::string path;
    std::string code;  // "" for 404
  };
  const Case cases[] = {
      {"/v1/marketplace/models/GPT-5.5", "gpt-5.5"},
      {"/v1/marketplace/models/%20DeepSeek-V4-Flash%20", "deepseek-v4-flash"},
      {"/v1/marketplace/models/seedance-2.0?locale=en-US", "seedance-2.0"},
      {"/v1/marketplace/models/nope", ""},
      {"/v1/marketplace/models/gpt-4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = app.call("GET", c.path);
    if (c.code.empty()) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, R"({"detail":"marketplace model not found"})");
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(body_of(answer)["code"], c.code);
    }
  }
}

}  // namespace
}  // namespace tessaron::relay::http::public_routes_test
