#include "relay/settings/relay_settings.hpp"

#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "protocol/ascii_text.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"

namespace tessaron::relay::settings {

namespace fs = std::filesystem;
using platform::EnvFile;
using platform::Environment;
using platform::EnvOverwrite;
using protocol::ascii_lower;
using protocol::ascii_trim;
using protocol::field;
using protocol::RecordDescriptor;

namespace {

// Keys the database env file may set; all others in it are ignored.
constexpr std::array<std::string_view, 9> kInfraExactKeys = {
    "SMS_DRY_RUN",          "SMS_PROVIDER",         "SMS_CODE_LENGTH",
    "SMS_CODE_TTL_SECONDS", "RELAY_DATABASE_PATH",  "REDIS_URL",
    "RELAY_REDIS_URL",      "RELAY_REDIS_REQUIRED", "RELAY_REDIS_KEY_PREFIX"};
constexpr std::array<std::string_view, 7> kInfraKeyPrefixes = {
    "ALIYUN_SMS_", "EMAIL_", "MYSQL_", "SMTP_", "TENCENT_SMS_", "REDIS_", "RELAY_REDIS_"};

constexpr std::int64_t kMinPollSeconds = 5;

bool is_infra_key(std::string_view key) {
  for (const auto k : kInfraExactKeys) {
    if (key == k) return true;
  }
  for (const auto p : kInfraKeyPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path under(const fs::path& dir, const fs::path& path) {
  return path.is_absolute() ? path : dir / path;
}

void load_database_env_file(const SettingsSources& src) {
  std::vector<fs::path> candidates;
  const auto named = src.environment.get("RELAY_DATABASE_ENV_FILE");
  if (named && !named->empty()) {
    candidates.push_back(under(src.working_directory, *named));
  } else {
    candidates.push_back(src.working_directory / "config" / "database.env");
    candidates.push_back(src.default_database_env_file);
  }
  for (const auto& path : candidates) {
    if (!is_file(path)) continue;
    EnvFile file = platform::read_env_file(path);
    std::erase_if(file.assignments, [](const auto& a) { return !is_infra_key(a.key); });
    platform::apply_env(file, src.environment, EnvOverwrite::kOverwrite);
    return;
  }
}

std::optional<fs::path> nearest_dot_env(const fs::path& working_directory) {
  std::error_code ec;
  fs::path dir = fs::absolute(working_directory, ec).lexically_normal();
  if (ec) dir = working_directory;
  while (true) {
    if (is_file(dir / ".env")) return dir / ".env";
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

std::string random_token() {
  protocol::Bytes raw(32);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random source for the bootstrap vendor token");
  }
  return protocol::b64url_encode(raw);
}

// Reads the record's values from one environment.
class Reader {
 public:
  explicit Reader(const Environment& env) : env_(env) {}

  std::optional<std::string> raw(const char* key) const { return env_.get(key); }

  // Set and not empty.
  std::optional<std::string> present(const char* key) const {
    auto v = env_.get(key);
    if (v && v->empty()) v.reset();
    return v;
  }

  std::string text(const char* key, std::string_view fallback) const {
    const auto v = raw(key);
    return v ? *v : std::string(fallback);
  }

  bool flag(const char* key, bool fallback) const {
    const auto v = raw(key);
    if (!v) return fallback;
    const std::string s = ascii_lower(ascii_trim(*v));
    return s == "1" || s == "on" || s == "yes" || s == "true";
  }

  std::int64_t integer(const char* key, std::int64_t fallback) const {
    const auto v = raw(key);
    if (!v) return fallback;
    std::string_view s = ascii_trim(*v);
    // from_chars takes "-" but not "+".
    if (s.starts_with('+')) {
      s.remove_prefix(1);
      if (s.starts_with('-')) s = {};
    }
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      // The value itself may be a secret pasted into the wrong variable.
      throw protocol::ValueError(std::string(key) + " must be a decimal integer");
    }
    return out;
  }

 private:
  const Environment& env_;
};

std::string home_directory(const Environment& env) {
  if (const auto home = env.get("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "~";
}

std::optional<std::string> expand_user(const Environment& env, std::optional<std::string> path) {
  if (!path) return path;
  if (*path == "~" || path->starts_with("~/")) return home_directory(env) + path->substr(1);
  return path;
}

std::string site_region(const Reader& r) {
  std::string v =
      r.present("RELAY_SITE_REGION").value_or(r.present("EMAIL_ACTIVE_REGION").value_or("cn"));
  v = ascii_lower(ascii_trim(v));
  if (v == "cn" || v == "china" || v == "domestic" || v == "mainland") return "cn";
  if (v == "intl" || v == "abroad" || v == "global" || v == "overseas" || v == "international") {
    return "global";
  }
  return v.empty() ? "cn" : v;
}

std::vector<std::string> region_email_prefixes(const std::string& region) {
  if (region == "cn") return {"EMAIL_CN_", "EMAIL_CHINA_"};
  if (region == "global") return {"EMAIL_GLOBAL_", "EMAIL_INTL_", "EMAIL_OVERSEAS_"};
  std::string upper = region;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return {"EMAIL_" + upper + "_"};
}

std::optional<std::string> email_lookup(const Reader& r, const std::string& region,
                                        const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& p : region_email_prefixes(region)) names.push_back(p + suffix);
  names.push_back("EMAIL_" + suffix);
  if (suffix.starts_with("SMTP_")) names.push_back(suffix);
  for (const auto& n : names) {
    if (auto v = r.present(n.c_str())) return v;
  }
  return std::nullopt;
}

// The database file, the listener and its logging, and the largest sealed
// call it takes.
void read_server_settings(const Reader& r, const Settings& d, Settings& s) {
  s.database_path = r.text("RELAY_DATABASE_PATH", d.database_path);
  s.host = r.text("RELAY_HOST", d.host);
  s.port = r.integer("RELAY_PORT", d.port);
  s.log_level = r.text("RELAY_LOG_LEVEL", d.log_level);
  s.environment = r.text("RELAY_ENVIRONMENT", d.environment);
  s.enable_security_headers = r.flag("RELAY_ENABLE_SECURITY_HEADERS", d.enable_security_headers);
  s.enable_access_log = r.flag("RELAY_ENABLE_ACCESS_LOG", d.enable_access_log);
  s.trust_forwarded_for = r.flag("RELAY_TRUST_FORWARDED_FOR", d.trust_forwarded_for);
  s.max_ciphertext_bytes = r.integer("RELAY_MAX_CIPHERTEXT_BYTES", d.max_ciphertext_bytes);
}

// The relay's own keys and the tokens its operators and adapters present.
void read_keys_and_tokens(const Reader& r, const Settings& d,
                          const std::function<std::string()>& new_token, Settings& s) {
  s.server_x25519_private_key = r.present("RELAY_SERVER_X25519_PRIVATE_KEY");
  s.report_ed25519_private_key = r.present("RELAY_REPORT_ED25519_PRIVATE_KEY");
  s.bootstrap_tenant_id = r.text("RELAY_BOOTSTRAP_TENANT_ID", d.bootstrap_tenant_id);
  s.bootstrap_vendor_token = r.present("RELAY_BOOTSTRAP_VENDOR_TOKEN").value_or("");
  if (s.bootstrap_vendor_token.empty()) s.bootstrap_vendor_token = new_token();
  s.default_daily_token_budget =
      r.integer("RELAY_DEFAULT_DAILY_TOKEN_BUDGET", d.default_daily_token_budget);
  s.admin_token = r.present("RELAY_ADMIN_TOKEN");
  s.payment_adapter_token = r.present("RELAY_PAYMENT_ADAPTER_TOKEN");
}

// The upstream that serves calls, and what the relay demands of it.
void read_upstream_settings(const Reader& r, const Settings& d, Settings& s) {
  s.upstream_base_url = r.text("RELAY_UPSTREAM_BASE_URL", d.upstream_base_url);
  s.upstream_chat_path = r.text("RELAY_UPSTREAM_CHAT_PATH", d.upstream_chat_path);
  s.upstream_api_key = r.present("RELAY_UPSTREAM_API_KEY");
  s.upstream_default_model = r.text("RELAY_UPSTREAM_DEFAULT_MODEL", d.upstream_default_model);
  s.fake_upstream = r.flag("RELAY_FAKE_UPSTREAM", d.fake_upstream);
  s.allow_client_upstream = r.flag("RELAY_ALLOW_CLIENT_UPSTREAM", d.allow_client_upstream);
  s.upstream_receipt_public_key = r.present("RELAY_UPSTREAM_RECEIPT_PUBLIC_KEY");
  s.require_upstream_receipt = r.flag("RELAY_REQUIRE_UPSTREAM_RECEIPT", d.require_upstream_receipt);
}

// The windows and the ceiling on calls running at once.
void read_rate_limits(const Reader& r, const Settings& d, Settings& s) {
  s.registration_limit_per_hour =
      r.integer("RELAY_REGISTRATION_LIMIT_PER_HOUR", d.registration_limit_per_hour);
  s.secure_source_limit_per_minute =
      r.integer("RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", d.secure_source_limit_per_minute);
  s.account_action_limit_per_minute =
      r.integer("RELAY_ACCOUNT_ACTION_LIMIT_PER_MINUTE", d.account_action_limit_per_minute);
  s.account_chat_limit_per_minute =
      r.integer("RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", d.account_chat_limit_per_minute);
  s.auth_failure_limit_per_minute =
      r.integer("RELAY_AUTH_FAILURE_LIMIT_PER_MINUTE", d.auth_failure_limit_per_minute);
  s.channel_registration_limit_per_hour =
      r.integer("RELAY_CHANNEL_REGISTRATION_LIMIT_PER_HOUR", d.channel_registration_limit_per_hour);
  s.max_chat_calls_in_flight =
      r.integer("RELAY_MAX_CHAT_CALLS_IN_FLIGHT", d.max_chat_calls_in_flight);
}

// What a channel must prove, and whether channels may join on their own.
void read_channel_settings(const Reader& r, const Settings& d, Settings& s) {
  s.require_channel_auth = r.flag("RELAY_REQUIRE_CHANNEL_AUTH", d.require_channel_auth);
  s.require_channel_model_route =
      r.flag("RELAY_REQUIRE_CHANNEL_MODEL_ROUTE", d.require_channel_model_route);
  s.require_channel_signature =
      r.flag("RELAY_REQUIRE_CHANNEL_SIGNATURE", d.require_channel_signature);
  s.channel_signature_ttl_seconds =
      r.integer("RELAY_CHANNEL_SIGNATURE_TTL_SECONDS", d.channel_signature_ttl_seconds);
  s.enable_channel_self_registration =
      r.flag("RELAY_ENABLE_CHANNEL_SELF_REGISTRATION", d.enable_channel_self_registration);
  s.open_channel_account_binding =
      r.flag("RELAY_OPEN_CHANNEL_ACCOUNT_BINDING", d.open_channel_account_binding);
}

// Where records are kept and who may read them, and the Redis the windows use.
void read_audit_and_redis_settings(const Environment& env, const Reader& r, const Settings& d,
                                   Settings& s) {
  s.public_audit_access = r.flag("RELAY_PUBLIC_AUDIT_ACCESS", d.public_audit_access);
  s.audit_worm_dir = expand_user(env, r.present("RELAY_AUDIT_WORM_DIR"));
  s.redis_url = r.present("RELAY_REDIS_URL");
  if (!s.redis_url) s.redis_url = r.present("REDIS_URL");
  s.redis_required = r.flag("RELAY_REDIS_REQUIRED", d.redis_required);
  s.redis_key_prefix = r.text("RELAY_REDIS_KEY_PREFIX", d.redis_key_prefix);
}

// The cashier that takes payments.
void read_cashier_settings(const Reader& r, const Settings& d, Settings& s) {
  s.cashier_api_base_url = r.text("RELAY_CASHIER_API_BASE_URL", d.cashier_api_base_url);
  s.cashier_app_name = r.text("RELAY_CASHIER_APP_NAME", d.cashier_app_name);
  s.cashier_app_secret = r.present("RELAY_CASHIER_APP_SECRET");
  s.cashier_callback_url = r.present("RELAY_CASHIER_CALLBACK_URL");
  s.cashier_return_url = r.present("RELAY_CASHIER_RETURN_URL");
  s.cashier_expire_minutes = r.integer("RELAY_CASHIER_EXPIRE_MINUTES", d.cashier_expire_minutes);
}

// The scheduler of model detection runs; it never polls faster than its floor.
void read_model_detection_settings(const Reader& r, const Settings& d, Settings& s) {
  s.model_detection_scheduler_enabled =
      r.flag("RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", d.model_detection_scheduler_enabled);
  s.model_detection_scheduler_poll_seconds =
      std::max(kMinPollSeconds, r.integer("RELAY_MODEL_DETECTION_SCHEDULER_POLL_SECONDS",
                                          d.model_detection_scheduler_poll_seconds));
}

// The site's region and the mail account of that region, if one is whole.
void read_email_settings(const Reader& r, Settings& s) {
  s.site_region = site_region(r);
  s.infra_email_region = s.site_region;
  s.infra_email_host = email_lookup(r, s.site_region, "SMTP_HOST");
  const bool provider =
      email_lookup(r, s.site_region, "PROVIDER").has_value() || s.infra_email_host.has_value();
  s.infra_email_configured = provider && s.infra_email_host &&
                             email_lookup(r, s.site_region, "FROM_ADDRESS") &&
                             email_lookup(r, s.site_region, "SMTP_USERNAME") &&
                             email_lookup(r, s.site_region, "SMTP_PASSWORD");
}

Settings build(const Environment& env, const std::function<std::string()>& new_token) {
  const Reader r(env);
  const Settings d;
  Settings s;
  read_server_settings(r, d, s);
  read_keys_and_tokens(r, d, new_token, s);
  read_upstream_settings(r, d, s);
  read_rate_limits(r, d, s);
  read_channel_settings(r, d, s);
  read_audit_and_redis_settings(env, r, d, s);
  read_cashier_settings(r, d, s);
  read_model_detection_settings(r, d, s);
  read_email_settings(r, s);
  return s;
}

}  // namespace

bool Settings::is_production() const { return ascii_lower(environment) == "production"; }
bool Settings::sends_real_sms() const {
  return ascii_lower(ascii_trim(environment)) == "production";
}
bool Settings::is_development() const { return ascii_lower(environment) == "development"; }
bool Settings::team_preview_environment() const {
  return ascii_lower(ascii_trim(environment)) == "development";
}
bool Settings::is_development_as_written() const { return environment == "development"; }

Settings load_settings(const SettingsSources& sources) {
  load_database_env_file(sources);
  const fs::path relay_env = sources.working_directory / "config" / "relay.env";
  if (is_file(relay_env)) {
    platform::apply_env_file(relay_env, sources.environment, EnvOverwrite::kKeepExisting);
  }
  if (const auto dot_env = nearest_dot_env(sources.working_directory)) {
    platform::apply_env_file(*dot_env, sources.environment, EnvOverwrite::kKeepExisting);
  }
  return build(sources.environment,
               sources.new_bootstrap_token ? sources.new_bootstrap_token : random_token);
}

Settings load_settings() {
  platform::ProcessEnvironment env;
  return load_settings(SettingsSources{.environment = env,
                                       .working_directory = fs::current_path(),
                                       .default_database_env_file = DEFAULT_DATABASE_ENV_FILE,
                                       .new_bootstrap_token = {}});
}

const RecordDescriptor& Settings::descriptor() {
  using R = Settings;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "Settings",
      {
          field<&R::database_path>("database_path"),
          field<&R::host>("host"),
          field<&R::port>("port"),
          field<&R::log_level>("log_level"),
          field<&R::environment>("environment"),
          field<&R::enable_security_headers>("enable_security_headers"),
          field<&R::enable_access_log>("enable_access_log"),
          field<&R::trust_forwarded_for>("trust_forwarded_for"),
          field<&R::max_ciphertext_bytes>("max_ciphertext_bytes"),
          field<&R::server_x25519_private_key>("server_x25519_private_key").hidden(),
          field<&R::report_ed25519_private_key>("report_ed25519_private_key").hidden(),
          field<&R::bootstrap_tenant_id>("bootstrap_tenant_id"),
          field<&R::bootstrap_vendor_token>("bootstrap_vendor_token").hidden(),
          field<&R::default_daily_token_budget>("default_daily_token_budget"),
          field<&R::admin_token>("admin_token").hidden(),
          field<&R::payment_adapter_token>("payment_adapter_token").hidden(),
          field<&R::upstream_base_url>("upstream_base_url"),
          field<&R::upstream_chat_path>("upstream_chat_path"),
          field<&R::upstream_api_key>("upstream_api_key").hidden(),
          field<&R::upstream_default_model>("upstream_default_model"),
          field<&R::fake_upstream>("fake_upstream"),
          field<&R::allow_client_upstream>("allow_client_upstream"),
          field<&R::upstream_receipt_public_key>("upstream_receipt_public_key"),
          field<&R::require_upstream_receipt>("require_upstream_receipt"),
          field<&R::registration_limit_per_hour>("registration_limit_per_hour"),
          field<&R::secure_source_limit_per_minute>("secure_source_limit_per_minute"),
          field<&R::account_action_limit_per_minute>("account_action_limit_per_minute"),
          field<&R::account_chat_limit_per_minute>("account_chat_limit_per_minute"),
          field<&R::auth_failure_limit_per_minute>("auth_failure_limit_per_minute"),
          field<&R::channel_registration_limit_per_hour>("channel_registration_limit_per_hour"),
          field<&R::max_chat_calls_in_flight>("max_chat_calls_in_flight"),
          field<&R::require_channel_auth>("require_channel_auth"),
          field<&R::require_channel_model_route>("require_channel_model_route"),
          field<&R::require_channel_signature>("require_channel_signature"),
          field<&R::channel_signature_ttl_seconds>("channel_signature_ttl_seconds"),
          field<&R::enable_channel_self_registration>("enable_channel_self_registration"),
          field<&R::open_channel_account_binding>("open_channel_account_binding"),
          field<&R::public_audit_access>("public_audit_access"),
          field<&R::audit_worm_dir>("audit_worm_dir"),
          field<&R::redis_url>("redis_url").hidden(),
          field<&R::redis_required>("redis_required"),
          field<&R::redis_key_prefix>("redis_key_prefix"),
          field<&R::cashier_api_base_url>("cashier_api_base_url"),
          field<&R::cashier_app_name>("cashier_app_name"),
          field<&R::cashier_app_secret>("cashier_app_secret").hidden(),
          field<&R::cashier_callback_url>("cashier_callback_url"),
          field<&R::cashier_return_url>("cashier_return_url"),
          field<&R::cashier_expire_minutes>("cashier_expire_minutes"),
          field<&R::model_detection_scheduler_enabled>("model_detection_scheduler_enabled"),
          field<&R::model_detection_scheduler_poll_seconds>(
              "model_detection_scheduler_poll_seconds"),
          field<&R::site_region>("site_region"),
          field<&R::infra_email_region>("infra_email_region"),
          field<&R::infra_email_host>("infra_email_host"),
          field<&R::infra_email_configured>("infra_email_configured"),
      });
  return d;
}

}  // namespace tessaron::relay::settings
