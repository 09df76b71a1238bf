#pragma once

// The relay's whole configuration, read once from the environment after its
// env files are loaded. Every other part of the relay receives the record and
// never reads these variables again. Print it only through
// record_debug_text(settings), which leaves the hidden (secret) fields out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env_file.hpp"
#include "protocol/record.hpp"

namespace tessaron::relay::settings {

inline constexpr std::string_view RELAY_VERSION = "0.1.0";
inline constexpr std::string_view DEFAULT_BOOTSTRAP_TENANT_ID = "demo-tenant";
inline constexpr std::string_view DEFAULT_DATABASE_ENV_FILE =
    "/opt/lumenfold/keelwire-relay/config/database.env";
// The hosted cashier's host is a deployment value; this one cannot resolve,
// so a deployment that forgets RELAY_CASHIER_API_BASE_URL fails loudly.
inline constexpr std::string_view DEFAULT_CASHIER_API_BASE_URL =
    "https://cashier.pellacor.invalid/api";
inline constexpr std::string_view DEFAULT_UPSTREAM_BASE_URL = "https://api.deepseek.com";

struct Settings {
  std::string database_path = "./data/relay.sqlite3";
  std::string host = "127.0.0.1";
  std::int64_t port = 8088;
  std::string log_level = "info";
  std::string environment = "development";
  bool enable_security_headers = true;
  bool enable_access_log = true;
  bool trust_forwarded_for = false;
  std::int64_t max_ciphertext_bytes = 1048576;
  std::optional<std::string> server_x25519_private_key;   // hidden
  std::optional<std::string> report_ed25519_private_key;  // hidden
  std::string bootstrap_tenant_id{DEFAULT_BOOTSTRAP_TENANT_ID};
  std::string bootstrap_vendor_token;  // hidden; random when not configured
  std::int64_t default_daily_token_budget = 200000;
  std::optional<std::string> admin_token;            // hidden; absent: operator API off
  std::optional<std::string> payment_adapter_token;  // hidden
  std::string upstream_base_url{DEFAULT_UPSTREAM_BASE_URL};
  std::string upstream_chat_path = "/chat/completions";
  std::optional<std::string> upstream_api_key;  // hidden
  std::string upstream_default_model = "deepseek-v4-flash";
  bool fake_upstream = false;
  bool allow_client_upstream = true;
  std::optional<std::string> upstream_receipt_public_key;
  bool require_upstream_receipt = false;
  std::int64_t registration_limit_per_hour = 20;
  std::int64_t secure_source_limit_per_minute = 120;
  std::int64_t account_action_limit_per_minute = 60;
  std::int64_t account_chat_limit_per_minute = 30;
  std::int64_t auth_failure_limit_per_minute = 20;
  std::int64_t channel_registration_limit_per_hour = 10;
  // Chat calls the relay runs at once; one more is answered 503 before it
  // takes a hold, writes or calls out. Zero or less: no bound.
  std::int64_t max_chat_calls_in_flight = 64;
  bool require_channel_auth = false;
  bool require_channel_model_route = false;
  bool require_channel_signature = false;
  std::int64_t channel_signature_ttl_seconds = 300;
  bool enable_channel_self_registration = true;
  bool open_channel_account_binding = true;
  bool public_audit_access = true;
  std::optional<std::string> audit_worm_dir;  // "~" expanded
  std::optional<std::string> redis_url;       // hidden: may carry a password
  bool redis_required = false;
  std::string redis_key_prefix = "tessaron";
  std::string cashier_api_base_url{DEFAULT_CASHIER_API_BASE_URL};
  std::string cashier_app_name = "tessaron_prod";
  std::optional<std::string> cashier_app_secret;  // hidden
  std::optional<std::string> cashier_callback_url;
  std::optional<std::string> cashier_return_url;
  std::int64_t cashier_expire_minutes = 15;
  bool model_detection_scheduler_enabled = true;
  std::int64_t model_detection_scheduler_poll_seconds = 30;  // at least 5
  std::string site_region = "cn";
  std::string infra_email_region = "cn";
  std::optional<std::string> infra_email_host;
  bool infra_email_configured = false;

  // The readings of `environment` the relay uses; nothing else compares it.
  // Production rules, the production config label: lower-cased.
  bool is_production() const;
  // Whether SMS codes are really sent: trimmed and lower-cased.
  bool sends_real_sms() const;
  // Development billing with the fake upstream: lower-cased.
  bool is_development() const;
  // Team preview mode: trimmed and lower-cased.
  bool team_preview_environment() const;
  // The portal relay serving calls itself: compared as written.
  bool is_development_as_written() const;

  static const protocol::RecordDescriptor& descriptor();
};

// Where loading reads from. Tests pass a map environment and temporary
// directories, so they never touch the process or the deployment path.
struct SettingsSources {
  platform::Environment& environment;
  std::filesystem::path working_directory;
  std::filesystem::path default_database_env_file{DEFAULT_DATABASE_ENV_FILE};
  // A fresh unguessable token each call; empty: the operating system's
  // cryptographic source.
  std::function<std::string()> new_bootstrap_token;
};

// Loads the env files into `sources.environment` (the database env file for
// database and infrastructure keys only, overriding; config/relay.env and
// the nearest .env without overriding), then builds the record. A malformed
// integer variable throws ValueError naming the variable, never its value.
Settings load_settings(const SettingsSources& sources);

// The same over the process environment and working directory. It writes
// env-file values with setenv, which is not thread-safe: call it before any
// thread starts.
Settings load_settings();

}  // namespace tessaron::relay::settings
