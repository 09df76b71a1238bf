#include "connector/connector_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";
constexpr std::string_view kPortalRelayChatPath =
    "/v1/portal/user/distribution-relay-chat/completions";

// Every text setting ends up in a JSON answer, a sealed request or a header,
// none of which can carry bytes that are not UTF-8 (a .env saved in another
// encoding, say); refused at the start, the way a bad number is.
std::optional<std::string> utf8_variable(const platform::Environment& env,
                                         const std::string& name) {
  auto value = env.get(name);
  if (value && !protocol::is_valid_utf8(*value))
    throw SettingsError(name + " must be valid UTF-8 text");
  return value;
}

std::string text_or(const platform::Environment& env, const std::string& name,
                    std::string fallback) {
  auto value = utf8_variable(env, name);
  return value ? *value : std::move(fallback);
}

// The optional secrets and the state path: empty and unset both mean absent.
std::optional<std::string> optional_text(const platform::Environment& env,
                                         const std::string& name) {
  auto value = utf8_variable(env, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::int64_t whole_number_or(const platform::Environment& env, const std::string& name,
                             std::int64_t fallback) {
  auto value = env.get(name);
  if (!value) return fallback;
  auto parsed = protocol::parse_whole_number(*value);
  if (!parsed) throw SettingsError(name + " must be a whole number");
  return *parsed;
}

double decimal_or(const platform::Environment& env, const std::string& name, double fallback) {
  auto value = env.get(name);
  if (!value) return fallback;
  auto text = protocol::ascii_trim(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A NaN or infinite time-out would turn every outgoing call's limit into
  // nonsense, so only finite numbers count as parsed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(out)) {
    throw SettingsError(name + " must be a decimal number");
  }
  return out;
}

bool is_blank(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

bool env_bool(const platform::Environment& env, const std::string& name, bool default_value) {
  auto value = env.get(name);
  if (!value) return default_value;
  auto folded = protocol::ascii_lower(protocol::ascii_trim(*value));
  return !(folded == "0" || folded == "no" || folded == "off" || folded == "false");
}

std::int64_t bounded_max_tokens(const nlohmann::json* value, std::int64_t current) {
  return protocol::openai_max_tokens(
      value, {protocol::OpenAiNumberReading::kStrict, current, kMinMaxTokens, kMaxMaxTokens});
}

std::int64_t clamp_max_tokens(std::int64_t value) {
  return std::clamp(value, kMinMaxTokens, kMaxMaxTokens);
}

bool is_connector_access_mode(std::string_view mode) {
  return std::ranges::find(CONNECTOR_ACCESS_MODES, mode) != std::end(CONNECTOR_ACCESS_MODES);
}

ConnectorSettings load_connector_settings(const platform::Environment& env) {
  ConnectorSettings s;
  s.host = text_or(env, "SECURE_CONNECTOR_HOST", s.host);
  s.port = whole_number_or(env, "SECURE_CONNECTOR_PORT", s.port);
  s.gateway_base_url = text_or(env, "SECURE_CONNECTOR_GATEWAY_BASE_URL", s.gateway_base_url);
  s.distributor_base_url =
      text_or(env, "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL", s.distributor_base_url);
  s.distributor_api_key = optional_text(env, "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY");
  s.access_mode = text_or(env, "SECURE_CONNECTOR_ACCESS_MODE", s.access_mode);
  s.provider_base_url = text_or(env, "SECURE_CONNECTOR_PROVIDER_BASE_URL", s.provider_base_url);
  s.provider_api_key = optional_text(env, "SECURE_CONNECTOR_PROVIDER_API_KEY");
  s.provider_model = text_or(env, "SECURE_CONNECTOR_PROVIDER_MODEL", s.provider_model);
  s.state_path = optional_text(env, "SECURE_CONNECTOR_STATE_PATH");
  s.keychain_enabled = env_bool(env, "SECURE_CONNECTOR_KEYCHAIN_ENABLED", s.keychain_enabled);
  s.keychain_service = text_or(env, "SECURE_CONNECTOR_KEYCHAIN_SERVICE", s.keychain_service);
  s.keychain_account = text_or(env, "SECURE_CONNECTOR_KEYCHAIN_ACCOUNT", s.keychain_account);
  s.account_id = text_or(env, "SECURE_CONNECTOR_ACCOUNT_ID", s.account_id);
  s.account_access_token = text_or(env, "SECURE_CONNECTOR_ACCOUNT_TOKEN", s.account_access_token);
  s.portal_session_token = optional_text(env, "SECURE_CONNECTOR_PORTAL_SESSION_TOKEN");
  s.local_api_key = optional_text(env, "SECURE_CONNECTOR_LOCAL_API_KEY");
  s.default_model = text_or(env, "SECURE_CONNECTOR_DEFAULT_MODEL", s.default_model);
  // A sealed request accepts only 1..128000, so an out-of-range default
  // would make every managed call that relies on it fail; clamp it the way
  // the configuration route does.
  s.max_tokens =
      clamp_max_tokens(whole_number_or(env, "SECURE_CONNECTOR_MAX_TOKENS", s.max_tokens));
  s.timeout_seconds = decimal_or(env, "SECURE_CONNECTOR_TIMEOUT_SECONDS", s.timeout_seconds);
  s.cors_allow_localhost =
      env_bool(env, "SECURE_CONNECTOR_CORS_ALLOW_LOCALHOST", s.cors_allow_localhost);
  s.cors_allowed_origins =
      text_or(env, "SECURE_CONNECTOR_CORS_ALLOWED_ORIGINS", s.cors_allowed_origins);
  return s;
}

std::string connector_build_id(const platform::Environment& env) {
  auto value = utf8_variable(env, "SECURE_CONNECTOR_BUILD_ID");
  auto text = value ? strip_text(*value) : std::string();
  return text.empty() ? std::string("development") : text;
}

bool is_safe_setting_text(std::string_view text, bool allow_tab) {
  for (unsigned char c : text) {
    if (c == '\t' ? !allow_tab : (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

std::string strip_text(std::string_view text) { return std::string(protocol::ascii_trim(text)); }

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool has_http_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

std::string connector_access_mode(const ConnectorSettings& s) {
  auto mode = protocol::ascii_lower(protocol::ascii_trim(s.access_mode));
  return mode == kAccessModeLocalByok ? std::string(kAccessModeLocalByok)
                                      : std::string(kAccessModeManaged);
}

bool is_local_byok(const ConnectorSettings& s) {
  return connector_access_mode(s) == kAccessModeLocalByok;
}

std::string connector_access_mode_label(const ConnectorSettings& s) {
  return is_local_byok(s) ? "本地 Client 官方直连" : "Tessaron 模型服务";
}

std::string connector_public_model(const ConnectorSettings& s) {
  return is_local_byok(s) ? s.provider_model : s.default_model;
}

std::string chat_completions_url(std::string_view base_url) {
  auto base = without_trailing_slashes(protocol::ascii_trim(base_url));
  if (base.ends_with(kChatCompletionsSuffix)) return base;
  return base + std::string(kChatCompletionsSuffix);
}

std::string provider_chat_url(const ConnectorSettings& s) {
  return chat_completions_url(s.provider_base_url);
}

std::string local_openai_base_url(const ConnectorSettings& s) {
  std::string_view host = s.host;
  if (host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  return http_origin_of(host, s.port) + "/v1";
}

std::string http_origin_of(std::string_view host, std::int64_t port) {
  // An IPv6 literal without brackets would make the port part of the
  // address ("http://::1:18997" does not parse as a URL), so a tool pasting
  // the printed address would get nowhere.
  std::string shown =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return "http://" + shown + ":" + std::to_string(port);
}

bool connector_workspace_ready(const ConnectorSettings& s) {
  if (s.account_id.empty() || s.account_access_token.empty()) return false;
  if (is_local_byok(s)) return !is_blank(s.provider_api_key) && !s.provider_model.empty();
  return s.distributor_api_key.has_value() || s.portal_session_token.has_value();
}

bool connector_call_ready(const ConnectorSettings& s) {
  if (!connector_workspace_ready(s)) return false;
  return !is_local_byok(s) || !s.provider_base_url.empty();
}

std::string connector_distribution_mode(const ConnectorSettings& s) {
  if (is_local_byok(s)) return "local_byok";
  if (s.distributor_api_key) return "local_direct";
  if (s.portal_session_token) return "cloud_relay";
  return "unconfigured";
}

std::string connector_distribution_mode_label(std::string_view mode) {
  if (mode == "local_byok") return "本地 Client 官方直连";
  if (mode == "local_direct") return "本地直连分发入口";
  if (mode == "cloud_relay") return "云端托管分发 Key";
  if (mode == "unconfigured") return "未配置分发";
  return std::string(mode);
}

std::string connector_transport_url(const ConnectorSettings& s) {
  if (is_local_byok(s)) return provider_chat_url(s);
  if (s.distributor_api_key) return chat_completions_url(s.distributor_base_url);
  if (s.portal_session_token) {
    return without_trailing_slashes(s.gateway_base_url) + std::string(kPortalRelayChatPath);
  }
  return chat_completions_url(s.distributor_base_url);
}

std::vector<std::string> cors_extra_origins(const ConnectorSettings& s) {
  std::vector<std::string> out;
  std::string_view rest = s.cors_allowed_origins;
  while (true) {
    auto comma = rest.find(',');
    auto item = strip_text(rest.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tessaron::connector
