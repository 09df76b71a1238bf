#include "relay/settings/relay_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

#include "protocol/errors.hpp"

namespace tessaron::relay::settings {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// A fresh directory tree per test: root/work is the working directory and
// root/deploy/database.env stands in for the deployment default.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "relay-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path deploy_file() const { return root_ / "deploy" / "database.env"; }

  Settings load(platform::MapEnvironment& env, const fs::path& working_directory) {
    return load_settings(SettingsSources{.environment = env,
                                         .working_directory = working_directory,
                                         .default_database_env_file = deploy_file(),
                                         .new_bootstrap_token = [] { return "fresh-token"; }});
  }
  Settings load(platform::MapEnvironment& env) { return load(env, work_); }
  Settings load_vars(const Vars& vars) {
    platform::MapEnvironment env(vars);
    return load(env);
  }

  fs::path root_;
  fs::path work_;
};

TEST_F(SettingsTest, NothingSetGivesTheDefaults) {
  const Settings s = load_vars({});
  EXPECT_EQ(protocol::record_debug_text(s),
            R"({"database_path":"./data/relay.sqlite3","host":"127.0.0.1","port":8088,)"
            R"("log_level":"info","environment":"development","enable_security_headers":true,)"
            R"("enable_access_log":true,"trust_forwarded_for":false,)"
            R"("max_ciphertext_bytes":1048576,"bootstrap_tenant_id":"demo-tenant",)"
            R"("default_daily_token_budget":200000,)"
            R"("upstream_base_url":"https://api.deepseek.com",)"
            R"("upstream_chat_path":"/chat/completions",)"
            R"("upstream_default_model":"deepseek-v4-flash","fake_upstream":false,)"
            R"("allow_client_upstream":true,"upstream_receipt_public_key":null,)"
            R"("require_upstream_receipt":false,"registration_limit_per_hour":20,)"
            R"("secure_source_limit_per_minute":120,"account_action_limit_per_minute":60,)"
            R"("account_chat_limit_per_minute":30,"auth_failure_limit_per_minute":20,)"
            R"("channel_registration_limit_per_hour":10,"max_chat_calls_in_flight":64,)"
            R"("require_channel_auth":false,)"
            R"("require_channel_model_route":false,"require_channel_signature":false,)"
            R"("channel_signature_ttl_seconds":300,"enable_channel_self_registration":true,)"
            R"("open_channel_account_binding":true,"public_audit_access":true,)"
            R"("audit_worm_dir":null,"redis_required":false,"redis_key_prefix":"tessaron",)"
            R"("cashier_api_base_url":"https://cashier.pellacor.invalid/api",)"
            R"("cashier_app_name":"tessaron_prod","cashier_callback_url":null,)"
            R"("cashier_return_url":null,"cashier_expire_minutes":15,)"
            R"("model_detection_scheduler_enabled":true,)"
            R"("model_detection_scheduler_poll_seconds":30,"site_region":"cn",)"
            R"("infra_email_region":"cn","infra_email_host":null,)"
            R"("infra_email_configured":false})");
  EXPECT_FALSE(s.server_x25519_private_key || s.report_ed25519_private_key || s.admin_token ||
               s.payment_adapter_token || s.upstream_api_key || s.redis_url ||
               s.cashier_app_secret);
  EXPECT_EQ(s.bootstrap_vendor_token, "fresh-token");
}

TEST_F(SettingsTest, EnvFilePrecedence) {
  struct Case {
    const char* what;
    Vars env;
    std::map<std::string, std::string> files;  // path under root -> text
    const char* work;                          // working directory under root
    const char* key;                           // variable read back after loading
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"database env file beats the environment for REDIS_URL",
       {{"REDIS_URL", "redis://env"}},
       {{"work/config/database.env", "REDIS_URL=redis://db\n"}},
       "work",
       "REDIS_URL",
       "redis://db"},
      {"database env file cannot set the admin token",
       {},
       {{"work/config/database.env", "RELAY_ADMIN_TOKEN=from-db-file\nSMS_PROVIDER=aliyun\n"}},
       "work",
       "RELAY_ADMIN_TOKEN",
       std::nullopt},
      {"database env file sets prefixed infrastructure keys",
       {},
       {{"work/config/database.env", "TENCENT_SMS_APP_ID=1400\n"}},
       "work",
       "TENCENT_SMS_APP_ID",
       "1400"},
      {"a key without a value leaves the environment alone",
       {{"REDIS_URL", "redis://env"}},
       {{"work/config/database.env", "REDIS_URL\n"}},
       "work",
       "REDIS_URL",
       "redis://env"},
      {"the database env file wins over relay.env for its keys",
       {},
       {{"work/config/database.env", "RELAY_REDIS_KEY_PREFIX=db\n"},
        {"work/config/relay.env", "RELAY_REDIS_KEY_PREFIX=relay\n"}},
       "work",
       "RELAY_REDIS_KEY_PREFIX",
       "db"},
      {"relay.env beats .env",
       {},
       {{"work/config/relay.env", "RELAY_HOST=relay\n"}, {"work/.env", "RELAY_HOST=dot\n"}},
       "work",
       "RELAY_HOST",
       "relay"},
      {"neither file overrides a set variable",
       {{"RELAY_HOST", "env"}},
       {{"work/config/relay.env", "RELAY_HOST=relay\n"}, {"work/.env", "RELAY_HOST=dot\n"}},
       "work",
       "RELAY_HOST",
       "env"},
      {"a variable set to the empty text counts as set",
       {{"RELAY_LOG_LEVEL", ""}},
       {{"work/config/relay.env", "RELAY_LOG_LEVEL=debug\n"}},
       "work",
       "RELAY_LOG_LEVEL",
       ""},
      {".env may set any key",
       {},
       {{"work/.env", "RELAY_ADMIN_TOKEN=from-dot-env\n"}},
       "work",
       "RELAY_ADMIN_TOKEN",
       "from-dot-env"},
      {"a .env in a parent directory is found",
       {},
       {{".env", "RELAY_HOST=parent\n"}, {"work/a/b/keep", ""}},
       "work/a/b",
       "RELAY_HOST",
       "parent"},
      {"the nearest .env wins",
       {},
       {{".env", "RELAY_HOST=far\n"}, {"work/a/.env", "RELAY_HOST=near\n"}, {"work/a/b/keep", ""}},
       "work/a/b",
       "RELAY_HOST",
       "near"},
      {"a named but missing database env file stops the fallbacks",
       {{"RELAY_DATABASE_ENV_FILE", "missing.env"}},
       {{"work/config/database.env", "REDIS_URL=redis://config\n"},
        {"deploy/database.env", "REDIS_URL=redis://deploy\n"}},
       "work",
       "REDIS_URL",
       std::nullopt},
      {"a named database env file is read relative to the working directory",
       {{"RELAY_DATABASE_ENV_FILE", "secrets/db.env"}},
       {{"work/secrets/db.env", "REDIS_URL=redis://named\n"},
        {"work/config/database.env", "REDIS_URL=redis://config\n"}},
       "work",
       "REDIS_URL",
       "redis://named"},
      {"an empty name falls back to config/database.env",
       {{"RELAY_DATABASE_ENV_FILE", ""}},
       {{"work/config/database.env", "REDIS_URL=redis://config\n"}},
       "work",
       "REDIS_URL",
       "redis://config"},
      {"config/database.env is read instead of the deployment default",
       {},
       {{"work/config/database.env", "SMS_PROVIDER=aliyun\n"},
        {"deploy/database.env", "REDIS_URL=redis://deploy\n"}},
       "work",
       "REDIS_URL",
       std::nullopt},
      {"the deployment default is read when config/database.env is missing",
       {},
       {{"deploy/database.env", "REDIS_URL=redis://deploy\n"}},
       "work",
       "REDIS_URL",
       "redis://deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [path, text] : c.files) write(root_ / path, text);
    platform::MapEnvironment env(c.env);
    (void)load(env, root_ / c.work);
    EXPECT_EQ(env.get(c.key), c.expected);
  }
}

TEST_F(SettingsTest, RecordReadsTheLoadedEnvironment) {
  write(work_ / "config" / "database.env", "REDIS_URL=redis://db\nRELAY_ADMIN_TOKEN=db-admin\n");
  write(work_ / ".env", "RELAY_PORT=9001\n");
  const Settings s = load_vars({{"REDIS_URL", "redis://env"}});
  EXPECT_EQ(s.redis_url, "redis://db");
  EXPECT_EQ(s.admin_token, std::nullopt);
  EXPECT_EQ(s.port, 9001);

  fs::remove_all(work_ / "config");

  EXPECT_EQ(load_vars({{"RELAY_REDIS_URL", ""}, {"REDIS_URL", "redis://plain"}}).redis_url,
            "redis://plain");
  EXPECT_EQ(
      load_vars({{"RELAY_REDIS_URL", "redis://relay"}, {"REDIS_URL", "redis://plain"}}).redis_url,
      "redis://relay");
}

TEST_F(SettingsTest, Flags) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {"unset keeps the default", std::nullopt, true},
      {"empty text is false", "", false},
      {"YES with spaces", " YES ", true},
      {"on", "on", true},
      {"True", "True", true},
      {"1", "1", true},
      {"2 is not a yes", "2", false},
      {"no", "no", false},
      {"y is not a yes", "y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vars vars;
    if (c.value) vars["RELAY_ENABLE_ACCESS_LOG"] = *c.value;
    EXPECT_EQ(load_vars(vars).enable_access_log, c.expected);
  }
  EXPECT_TRUE(load_vars({{"RELAY_FAKE_UPSTREAM", "TRUE\t"}}).fake_upstream);
}

TEST_F(SettingsTest, Integers) {
  struct Case {
    const char* what;
    std::string value;
    std::optional<std::int64_t> expected;  // nullopt: loading fails
  };
  const Case cases[] = {
      {"plus sign and spaces", " +30 ", 30},
      {"negative", "-5", -5},
      {"int64 maximum", "9223372036854775807", INT64_MAX},
      {"empty text", "", std::nullopt},
      {"only spaces", "  ", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"a fraction", "1.5", std::nullopt},
      {"twenty digits", "12345678901234567890", std::nullopt},
      {"two signs", "+-5", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"a sign alone", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected) {
      EXPECT_EQ(load_vars({{"RELAY_PORT", c.value}}).port, *c.expected);
      continue;
    }
    try {
      (void)load_vars({{"RELAY_PORT", c.value}});
      ADD_FAILURE() << "loaded";
    } catch (const protocol::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("RELAY_PORT"), std::string::npos) << e.what();
    }
  }
  // The text of the failure never carries the value, which may be a secret
  // pasted into the wrong variable.
  try {
    (void)load_vars({{"RELAY_CASHIER_EXPIRE_MINUTES", "sk-MARKER-secret"}});
    ADD_FAILURE() << "loaded";
  } catch (const protocol::ValueError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("RELAY_CASHIER_EXPIRE_MINUTES"), std::string::npos);
    EXPECT_EQ(what.find("MARKER"), std::string::npos) << what;
  }
}

TEST_F(SettingsTest, PollSecondsFloor) {
  const std::pair<const char*, std::int64_t> cases[] = {{"1", 5}, {"5", 5}, {"60", 60}, {"-3", 5}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(load_vars({{"RELAY_MODEL_DETECTION_SCHEDULER_POLL_SECONDS", value}})
                  .model_detection_scheduler_poll_seconds,
              expected);
  }
}

TEST_F(SettingsTest, SiteRegion) {
  struct Case {
    const char* what;
    Vars vars;
    const char* expected;
  };
  const Case cases[] = {
      {"unset", {}, "cn"},
      {"Overseas with spaces", {{"RELAY_SITE_REGION", " Overseas "}}, "global"},
      {"CHINA", {{"RELAY_SITE_REGION", "CHINA"}}, "cn"},
      {"mainland", {{"RELAY_SITE_REGION", "mainland"}}, "cn"},
      {"International", {{"RELAY_SITE_REGION", "International"}}, "global"},
      {"abroad", {{"RELAY_SITE_REGION", "abroad"}}, "global"},
      {"jp stays jp", {{"RELAY_SITE_REGION", "jp"}}, "jp"},
      {"JP is lower-cased", {{"RELAY_SITE_REGION", "JP"}}, "jp"},
      {"only spaces give cn", {{"RELAY_SITE_REGION", "   "}}, "cn"},
      {"empty falls back to the e-mail region",
       {{"RELAY_SITE_REGION", ""}, {"EMAIL_ACTIVE_REGION", "intl"}},
       "global"},
      {"the site region wins over the e-mail region",
       {{"RELAY_SITE_REGION", "jp"}, {"EMAIL_ACTIVE_REGION", "global"}},
       "jp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Settings s = load_vars(c.vars);
    EXPECT_EQ(s.site_region, c.expected);
    EXPECT_EQ(s.infra_email_region, c.expected);
  }
}

TEST_F(SettingsTest, EmailLookups) {
  const Vars complete_cn = {{"EMAIL_CN_SMTP_HOST", "smtp.cn"},
                            {"EMAIL_FROM_ADDRESS", "ops@example.test"},
                            {"SMTP_USERNAME", "ops"},
                            {"EMAIL_CHINA_SMTP_PASSWORD", "pw"}};
  auto without = [](Vars v, const char* key) {
    v.erase(key);
    return v;
  };
  struct Case {
    const char* what;
    Vars vars;
    std::optional<std::string> host;
    bool configured;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, false},
      {"cn: the region's first prefix wins",
       {{"EMAIL_CN_SMTP_HOST", "a"},
        {"EMAIL_CHINA_SMTP_HOST", "b"},
        {"EMAIL_SMTP_HOST", "c"},
        {"SMTP_HOST", "d"}},
       "a",
       false},
      {"cn: then the second",
       {{"EMAIL_CHINA_SMTP_HOST", "b"}, {"EMAIL_SMTP_HOST", "c"}, {"SMTP_HOST", "d"}},
       "b",
       false},
      {"cn: then EMAIL_", {{"EMAIL_SMTP_HOST", "c"}, {"SMTP_HOST", "d"}}, "c", false},
      {"cn: then the bare name", {{"SMTP_HOST", "d"}}, "d", false},
      {"an empty value is skipped", {{"EMAIL_CN_SMTP_HOST", ""}, {"SMTP_HOST", "d"}}, "d", false},
      {"jp looks under EMAIL_JP_",
       {{"RELAY_SITE_REGION", "jp"},
        {"EMAIL_JP_SMTP_HOST", "smtp.jp"},
        {"EMAIL_CN_SMTP_HOST", "x"}},
       "smtp.jp",
       false},
      {"global looks under EMAIL_OVERSEAS_",
       {{"RELAY_SITE_REGION", "global"}, {"EMAIL_OVERSEAS_SMTP_HOST", "smtp.os"}},
       "smtp.os",
       false},
      {"global ignores the cn names",
       {{"RELAY_SITE_REGION", "global"}, {"EMAIL_CN_SMTP_HOST", "smtp.cn"}},
       std::nullopt,
       false},
      {"a host, sender, user and password configure it (provider smtp)", complete_cn, "smtp.cn",
       true},
      {"without a password it is not configured", without(complete_cn, "EMAIL_CHINA_SMTP_PASSWORD"),
       "smtp.cn", false},
      {"a bare FROM_ADDRESS is not looked up",
       [&] {
         Vars v = without(complete_cn, "EMAIL_FROM_ADDRESS");
         v["FROM_ADDRESS"] = "ops@example.test";
         return v;
       }(),
       "smtp.cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Settings s = load_vars(c.vars);
    EXPECT_EQ(s.infra_email_host, c.host);
    EXPECT_EQ(s.infra_email_configured, c.configured);
  }
}

TEST_F(SettingsTest, HiddenFieldsStayOutOfTheDebugForm) {
  const Vars secrets = {
      {"RELAY_SERVER_X25519_PRIVATE_KEY", "MARKER-x25519"},
      {"RELAY_REPORT_ED25519_PRIVATE_KEY", "MARKER-ed25519"},
      {"RELAY_BOOTSTRAP_VENDOR_TOKEN", "MARKER-vendor"},
      {"RELAY_ADMIN_TOKEN", "MARKER-admin"},
      {"RELAY_PAYMENT_ADAPTER_TOKEN", "MARKER-payment"},
      {"RELAY_UPSTREAM_API_KEY", "MARKER-upstream"},
      {"RELAY_REDIS_URL", "redis://:MARKER-redis@host"},
      {"RELAY_CASHIER_APP_SECRET", "MARKER-cashier"},
  };
  const Settings s = load_vars(secrets);
  EXPECT_EQ(s.admin_token, "MARKER-admin");
  EXPECT_EQ(s.bootstrap_vendor_token, "MARKER-vendor");
  const std::string debug = protocol::record_debug_text(s);
  EXPECT_EQ(debug.find("MARKER"), std::string::npos) << debug;
  for (const char* name : {"server_x25519_private_key", "report_ed25519_private_key",
                           "bootstrap_vendor_token", "admin_token", "payment_adapter_token",
                           "upstream_api_key", "redis_url", "cashier_app_secret"}) {
    EXPECT_EQ(debug.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
}

TEST_F(SettingsTest, BootstrapVendorToken) {
  EXPECT_EQ(load_vars({{"RELAY_BOOTSTRAP_VENDOR_TOKEN", ""}}).bootstrap_vendor_token,
            "fresh-token");
  EXPECT_EQ(load_vars({{"RELAY_BOOTSTRAP_VENDOR_TOKEN", "configured"}}).bootstrap_vendor_token,
            "configured");

  // The real source: two loads, two unguessable tokens.
  auto load_real = [&] {
    platform::MapEnvironment env;
    return load_settings(SettingsSources{.environment = env,
                                         .working_directory = work_,
                                         .default_database_env_file = deploy_file(),
                                         .new_bootstrap_token = {}})
        .bootstrap_vendor_token;
  };
  const std::string a = load_real();
  const std::string b = load_real();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 43u);
}

TEST_F(SettingsTest, AuditDirectory) {
  struct Case {
    const char* what;
    Vars vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", {}, std::nullopt},
      {"empty", {{"RELAY_AUDIT_WORM_DIR", ""}}, std::nullopt},
      {"home and below",
       {{"RELAY_AUDIT_WORM_DIR", "~/worm"}, {"HOME", "/home/op"}},
       "/home/op/worm"},
      {"home alone", {{"RELAY_AUDIT_WORM_DIR", "~"}, {"HOME", "/home/op"}}, "/home/op"},
      {"a tilde inside stays",
       {{"RELAY_AUDIT_WORM_DIR", "/srv/~worm"}, {"HOME", "/home/op"}},
       "/srv/~worm"},
      {"relative stays relative", {{"RELAY_AUDIT_WORM_DIR", "audit"}}, "audit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_vars(c.vars).audit_worm_dir, c.expected);
  }
  EXPECT_EQ(load_vars({{"RELAY_DATABASE_PATH", ""}}).database_path, "");
}

TEST(SettingsEnvironmentTest, Readings) {
  struct Case {
    const char* environment;
    bool production;
    bool real_sms;
    bool development;
    bool team_preview;
    bool development_as_written;
  };
  const Case cases[] = {
      {"production", true, true, false, false, false},
      {"Production", true, true, false, false, false},
      {" production ", false, true, false, false, false},
      {"development", false, false, true, true, true},
      {"Development", false, false, true, true, false},
      {" development", false, false, false, true, false},
      {"staging", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    Settings s;
    s.environment = c.environment;
    EXPECT_EQ(s.is_production(), c.production);
    EXPECT_EQ(s.sends_real_sms(), c.real_sms);
    EXPECT_EQ(s.is_development(), c.development);
    EXPECT_EQ(s.team_preview_environment(), c.team_preview);
    EXPECT_EQ(s.is_development_as_written(), c.development_as_written);
  }
}

}  // namespace
}  // namespace tessaron::relay::settings
