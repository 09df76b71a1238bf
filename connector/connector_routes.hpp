#pragma once

// The route families of the connector and the bodies they answer. Each
// register_* function is one module of default_connector_route_modules().

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kConfigPayloadDetail = "config payload must be an object";
inline constexpr std::string_view kAccessModeDetail = "access_mode must be managed or local_byok";
inline constexpr std::string_view kProviderUrlDetail =
    "provider base URL must start with http or https";
// Followed by the payload key of the refused value.
inline constexpr std::string_view kInvalidConfigValuePrefix = "invalid configuration value: ";
inline constexpr std::string_view kSettingsNotSavedDetail =
    "connector settings could not be saved; the running settings are unchanged";
inline constexpr std::string_view kNoExchangeMessage =
    "no connector exchange has been recorded yet";

// GET /health, GET /config, POST /config.
void register_config_routes(platform::Router& router,
                            const std::shared_ptr<ConnectorRuntime>& runtime);
// GET /tool-configs, /channel-configs and their /setup/ spellings.
void register_setup_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime);
// GET /v1/models.
void register_model_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime);
// GET /debug/last-exchange, GET /debug/exchanges.
void register_debug_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime);
// GET /, /ui, /login, /docs-local, /docs, /openapi.json.
void register_page_routes(platform::Router& router,
                          const std::shared_ptr<ConnectorRuntime>& runtime);

// The configuration body: never a key, token or session value.
nlohmann::ordered_json safe_connector_config(const ConnectorRuntime& runtime,
                                             const ConnectorSettings& settings);
// The configuration body, then the sign-in flag, the debug links and the counters.
nlohmann::ordered_json connector_health_body(const ConnectorRuntime& runtime);

// `current` with the update's values applied: the text settings, the key
// clearings, the access mode and the provider URL (trailing slashes cut,
// http or https only), and max_tokens kept in its bounds. Throws HttpError
// 400 for a body that is not an object, a bad mode or URL, and a text value
// that holds a control character, so nothing half-applied is ever saved.
ConnectorSettings updated_connector_settings(const ConnectorSettings& current,
                                             const nlohmann::json& payload);

nlohmann::ordered_json connector_tool_config_catalog(const ConnectorRuntime& runtime);
nlohmann::ordered_json connector_channel_config_catalog(const ConnectorRuntime& runtime);

// The OpenAI list's `data`: may replace a stale "byok-" default model.
nlohmann::ordered_json connector_supported_models(ConnectorRuntime& runtime);

}  // namespace tessaron::connector
