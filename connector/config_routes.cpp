#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "connector/browser_origins.hpp"
#include "connector/connector_app.hpp"
#include "connector/connector_routes.hpp"
#include "connector/connector_state.hpp"
#include "connector/local_auth.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kKeychainSecretHandling =
    "provider Key is stored in macOS Keychain and never echoed";
constexpr std::string_view kMemorySecretHandling =
    "secrets are kept in local connector process memory and never echoed";

// A value that is text and not blank after stripping, stripped; else none.
std::optional<std::string> payload_text(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto text = strip_text(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

bool payload_true(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json parse_object_body(const platform::Request& request) {
  auto body = protocol::parse_json_text(request.body());
  if (!body.is_object()) throw platform::HttpError(400, std::string(kConfigPayloadDetail));
  return body;
}

platform::Response config_update(ConnectorRuntime& runtime, const platform::Request& request) {
  auto payload = parse_object_body(request);
  auto changing = runtime.serialize_changes();
  auto current = runtime.settings();
  ConnectorSettings next = updated_connector_settings(*current, payload);
  persist_connector_secrets(*current, runtime.secret_store(), payload);
  try {
    persist_connector_state(next);
  } catch (const StateFileError&) {
    // The error names the path and the system's reason: neither is for the
    // page, which only needs to know that nothing changed.
    throw platform::HttpError(500, std::string(kSettingsNotSavedDetail));
  }
  bool ready = connector_workspace_ready(next);
  auto swapped = std::make_shared<const ConnectorSettings>(next);
  runtime.replace_settings(std::move(next));
  if (ready) runtime.set_portal_authenticated(true);
  return platform::Response::json(safe_connector_config(runtime, *swapped));
}

}  // namespace

ordered_json safe_connector_config(const ConnectorRuntime& runtime, const ConnectorSettings& s) {
  ordered_json capabilities = ordered_json::object();
  for (auto name : CONNECTOR_RUNTIME_CAPABILITIES) capabilities[std::string(name)] = true;
  ordered_json origins = ordered_json::array();
  for (auto& o : cors_extra_origins(s)) origins.push_back(o);
  auto local_base = local_openai_base_url(s);
  auto mode = connector_distribution_mode(s);

  ordered_json c = ordered_json::object();
  c["ok"] = true;
  c["runtime_protocol"] = CONNECTOR_RUNTIME_PROTOCOL;
  c["runtime_version"] = CONNECTOR_RUNTIME_VERSION;
  c["runtime_build_id"] = runtime.build_id();
  c["runtime_capabilities"] = std::move(capabilities);
  c["gateway_base_url"] = s.gateway_base_url;
  c["distributor_base_url"] = s.distributor_base_url;
  c["local_base_url"] = local_base;
  c["local_chat_url"] = local_base + "/chat/completions";
  c["default_model"] = s.default_model;
  c["max_tokens"] = s.max_tokens;
  c["account_id"] = s.account_id;
  c["account_configured"] = !s.account_id.empty() && !s.account_access_token.empty();
  c["account_token_configured"] = !s.account_access_token.empty();
  c["distributor_key_configured"] = s.distributor_api_key.has_value();
  c["cloud_distribution_relay_enabled"] = s.portal_session_token.has_value();
  c["access_mode"] = connector_access_mode(s);
  c["access_mode_label"] = connector_access_mode_label(s);
  c["provider_base_url"] = s.provider_base_url;
  c["provider_chat_url"] = provider_chat_url(s);
  c["provider_model"] = s.provider_model;
  c["provider_key_configured"] = s.provider_api_key.has_value();
  c["provider_key_storage"] = s.provider_key_storage;
  c["distribution_configured"] = connector_call_ready(s);
  c["distribution_mode"] = mode;
  c["distribution_mode_label"] = connector_distribution_mode_label(mode);
  c["local_auth_enabled"] = s.local_api_key.has_value();
  c["tool_configs_url"] = "/tool-configs";
  c["channel_configs_url"] = "/channel-configs";
  c["cors"] = ordered_json{{"allow_localhost", s.cors_allow_localhost},
                           {"allowed_origins", std::move(origins)},
                           {"allow_credentials", false}};
  c["secret_handling"] = s.provider_key_storage == kStorageMacosKeychain ? kKeychainSecretHandling
                                                                         : kMemorySecretHandling;
  return c;
}

ordered_json connector_health_body(const ConnectorRuntime& runtime) {
  ordered_json body = safe_connector_config(runtime, *runtime.settings());
  body["portal_authenticated"] = runtime.portal_authenticated();
  body["debug_last_exchange"] = "/debug/last-exchange";
  body["debug_exchanges"] = "/debug/exchanges";
  body["metrics"] = runtime.exchanges().metrics();
  return body;
}

ConnectorSettings updated_connector_settings(const ConnectorSettings& current,
                                             const nlohmann::json& payload) {
  if (!payload.is_object()) throw platform::HttpError(400, std::string(kConfigPayloadDetail));
  ConnectorSettings next = current;
  // Each of these values ends up in a header, a URL or the state file, and
  // the server layer refuses a header with CR, LF or NUL outright: one such
  // value kept would break every route that sends it. The models travel only
  // inside JSON bodies, where a TAB is escaped; the rest are tokens.
  auto text = [&](const char* key, bool allow_tab, std::string_view refusal = {}) {
    auto value = payload_text(payload, key);
    if (value && !is_safe_setting_text(*value, allow_tab)) {
      throw platform::HttpError(400, refusal.empty() ? std::string(kInvalidConfigValuePrefix) + key
                                                     : std::string(refusal));
    }
    return value;
  };
  struct TextField {
    const char* key;
    std::string ConnectorSettings::*member;
    bool allow_tab;
  };
  static constexpr TextField kTextFields[] = {
      {"account_id", &ConnectorSettings::account_id, false},
      {"default_model", &ConnectorSettings::default_model, true},
      {"provider_model", &ConnectorSettings::provider_model, true},
      {"gateway_base_url", &ConnectorSettings::gateway_base_url, false},
      {"distributor_base_url", &ConnectorSettings::distributor_base_url, false},
      {"account_access_token", &ConnectorSettings::account_access_token, false},
  };
  for (const auto& f : kTextFields) {
    if (auto v = text(f.key, f.allow_tab)) next.*f.member = *v;
  }
  auto provider_url = text("provider_base_url", false, kProviderUrlDetail);
  if (provider_url) next.provider_base_url = *provider_url;
  if (auto v = text("local_api_key", false)) next.local_api_key = *v;
  if (auto v = text("provider_api_key", false)) next.provider_api_key = *v;
  if (auto v = text("distributor_api_key", false)) next.distributor_api_key = *v;

  if (payload_true(payload, "clear_distributor_api_key")) next.distributor_api_key.reset();
  if (payload_true(payload, "clear_local_api_key")) next.local_api_key.reset();
  if (payload_true(payload, "clear_provider_api_key")) next.provider_api_key.reset();

  if (auto it = payload.find("access_mode"); it != payload.end() && !it->is_null()) {
    auto mode =
        it->is_string() ? protocol::ascii_lower(strip_text(it->get<std::string>())) : std::string();
    if (!is_connector_access_mode(mode)) {
      throw platform::HttpError(400, std::string(kAccessModeDetail));
    }
    next.access_mode = mode;
  }
  if (provider_url) {
    next.provider_base_url = without_trailing_slashes(*provider_url);
    if (!has_http_scheme(next.provider_base_url))
      throw platform::HttpError(400, std::string(kProviderUrlDetail));
  }
  if (auto it = payload.find("max_tokens"); it != payload.end() && !it->is_null()) {
    next.max_tokens = bounded_max_tokens(&*it, next.max_tokens);
  }
  return next;
}

void register_config_routes(platform::Router& router,
                            const std::shared_ptr<ConnectorRuntime>& runtime) {
  // On the probe lane: a slow chat call or sign-in must never make the
  // launcher think the connector is down.
  router.get("/health",
             [runtime](platform::Request&) {
               return platform::Response::json(connector_health_body(*runtime));
             },
             {.probe = true});
  router.get("/config", [runtime](platform::Request&) {
    return platform::Response::json(safe_connector_config(*runtime, *runtime->settings()));
  });
  router.post("/config",
              guarded(runtime, AuthLevel::kControl, [runtime](platform::Request& request) {
                return config_update(*runtime, request);
              }));
}

}  // namespace tessaron::connector
