#pragma once

// The connector's one settings record, how it is read from the environment,
// and the values derived from it. A record is never changed in place: every
// change builds a new one and the runtime swaps it in whole.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_file.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kAccessModeManaged = "managed";
inline constexpr std::string_view kAccessModeLocalByok = "local_byok";
inline constexpr std::string_view CONNECTOR_ACCESS_MODES[] = {kAccessModeManaged,
                                                              kAccessModeLocalByok};

inline constexpr std::string_view kStorageProcessMemoryOnly = "process_memory_only";
inline constexpr std::string_view kStorageMacosKeychain = "macos_keychain";
inline constexpr std::string_view kStorageMacosKeychainUnavailable = "macos_keychain_unavailable";

inline constexpr std::string_view kDefaultSecureModel = "secure-deepseek-v4-flash";
inline constexpr std::int64_t kMinMaxTokens = 1;
inline constexpr std::int64_t kMaxMaxTokens = 128000;

// Holds the account token, channel key, portal session, local key and
// provider key: it has no printed form, and nothing may log it whole.
struct ConnectorSettings {
  std::string host = "127.0.0.1";
  std::int64_t port = 18997;
  std::string gateway_base_url = "http://127.0.0.1:8097";
  std::string distributor_base_url = "http://127.0.0.1:8097/v1";
  std::optional<std::string> distributor_api_key;
  std::string access_mode = std::string(kAccessModeManaged);
  std::string provider_base_url = "https://api.deepseek.com/v1";
  std::optional<std::string> provider_api_key;
  std::string provider_model = "deepseek-chat";
  std::optional<std::string> state_path;
  bool keychain_enabled = false;
  std::string keychain_service = "com.orvanta.tessaron.client.provider-key";
  std::string keychain_account = "default";
  std::string provider_key_storage = std::string(kStorageProcessMemoryOnly);
  std::string account_id;
  std::string account_access_token;
  std::optional<std::string> portal_session_token;
  std::optional<std::string> local_api_key;
  std::string default_model = std::string(kDefaultSecureModel);
  std::int64_t max_tokens = 1024;
  double timeout_seconds = 90.0;
  bool cors_allow_localhost = true;
  std::string cors_allowed_origins = "null";
};

// A value that stops the start: the message names the variable or option,
// never its value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unset gives the default; otherwise false only for "0", "no", "off" and
// "false" after stripping and lower-casing (so the empty value is true).
bool env_bool(const platform::Environment& env, const std::string& name, bool default_value);

// Throws SettingsError for a port, max_tokens or time-out that does not
// parse, and for a text variable that is not valid UTF-8.
ConnectorSettings load_connector_settings(const platform::Environment& env);

// SECURE_CONNECTOR_BUILD_ID stripped, "development" when empty or unset;
// SettingsError when it is not valid UTF-8.
std::string connector_build_id(const platform::Environment& env);

// A max_tokens value as a tool's chat body and the configuration body give
// it (null when absent), read strictly (protocol::OpenAiNumberReading):
// held within kMinMaxTokens..kMaxMaxTokens, `current` when it does not read.
std::int64_t bounded_max_tokens(const nlohmann::json* value, std::int64_t current);
std::int64_t clamp_max_tokens(std::int64_t value);
// One of CONNECTOR_ACCESS_MODES, exactly.
bool is_connector_access_mode(std::string_view mode);

// ---- Derived values ----------------------------------------------------------

std::string connector_access_mode(const ConnectorSettings& s);
bool is_local_byok(const ConnectorSettings& s);
std::string connector_access_mode_label(const ConnectorSettings& s);
std::string connector_public_model(const ConnectorSettings& s);
std::string chat_completions_url(std::string_view base_url);
std::string provider_chat_url(const ConnectorSettings& s);
std::string local_openai_base_url(const ConnectorSettings& s);
// "http://", the host (an IPv6 literal in brackets), ":" and the port.
std::string http_origin_of(std::string_view host, std::int64_t port);
bool connector_workspace_ready(const ConnectorSettings& s);
bool connector_call_ready(const ConnectorSettings& s);
std::string connector_distribution_mode(const ConnectorSettings& s);
std::string connector_distribution_mode_label(std::string_view mode);
std::string connector_transport_url(const ConnectorSettings& s);

// The extra browser origins: comma-separated, stripped, empty items dropped.
std::vector<std::string> cors_extra_origins(const ConnectorSettings& s);

// A text setting that may reach a header, a URL or a file: no C0 control
// character and no DEL; a TAB only where `allow_tab`.
bool is_safe_setting_text(std::string_view text, bool allow_tab);

// Text helpers the routes share: ASCII blanks stripped, trailing "/" removed.
std::string strip_text(std::string_view text);
std::string without_trailing_slashes(std::string_view text);
bool has_http_scheme(std::string_view url);

}  // namespace tessaron::connector
