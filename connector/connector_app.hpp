#pragma once

// The connector's HTTP application: one runtime, one router, the browser
// guards and the route families. Route families are modules that register
// themselves on the router with the runtime; the chat road and the portal
// sign-in add theirs to default_connector_route_modules().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector_runtime.hpp"
#include "connector/connector_settings.hpp"
#include "connector/local_auth.hpp"
#include "connector/local_secret_store.hpp"
#include "platform/env_file.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view CONNECTOR_RUNTIME_PROTOCOL = "tessaron-local-connector-v1";
inline constexpr std::string_view CONNECTOR_RUNTIME_VERSION = "0.1.0";
// Every flag is reported true, in this order.
inline constexpr std::string_view CONNECTOR_RUNTIME_CAPABILITIES[] = {
    "account_token_error_hint",
    "local_setup_config_exports",
    "distribution_trace_headers",
    "distribution_response_header_audit",
    "workbuddy_codex_cherrystudio_openai_compatible",
    "openai_developer_role_compat",
    "streaming_openai_sse",
    "localhost_cors",
    "localhost_private_network_access",
    "local_admin_cookie_auth",
    "local_byok_openai_compatible",
    "desktop_system_clipboard",
    "desktop_workspace_auto_login",
    "desktop_parent_watchdog",
};
inline constexpr std::string_view kApplicationTitle = "Keelwire Tessaron Client";
inline constexpr std::string_view kApplicationVersion = "0.1.0";

using ConnectorRouteModule =
    std::function<void(platform::Router& router, const std::shared_ptr<ConnectorRuntime>& runtime)>;

// Health and configuration, setup exports, model list, debug views, pages
// and the API description. The chat route (/v1/chat/completions) and the
// portal routes (/portal/..., /desktop/clipboard) are added here by their
// own modules.
std::vector<ConnectorRouteModule> default_connector_route_modules();

struct ConnectorAppOptions {
  // None: read from `environment` (the process environment when null).
  std::optional<ConnectorSettings> settings;
  const platform::Environment* environment = nullptr;
  // Reported as runtime_build_id; main reads it from SECURE_CONNECTOR_BUILD_ID.
  std::string build_id = "development";
  // Null: the network.
  std::shared_ptr<platform::HttpTransport> transport;
  // The key store backend, opened only when the settings enable it. Empty:
  // the Secret Service.
  PasswordStoreOpener open_password_store;
  RuntimeSeams seams;
  // Empty: default_connector_route_modules().
  std::vector<ConnectorRouteModule> route_modules;
  // Who holds a loopback peer's socket. Empty: the kernel's socket tables.
  SocketOwnerLookup socket_owner;
};

struct ConnectorApp {
  std::shared_ptr<ConnectorRuntime> runtime;
  std::unique_ptr<platform::Router> router;
};

// Settings, state file, provider key, runtime, browser guards, routes.
ConnectorApp create_connector_app(ConnectorAppOptions options = {});

}  // namespace tessaron::connector
