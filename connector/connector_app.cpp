#include "connector/connector_app.hpp"

#include <unistd.h>

#include "connector/browser_origins.hpp"
#include "connector/chat_call.hpp"
#include "connector/chat_routes.hpp"
#include "connector/connector_routes.hpp"
#include "connector/connector_state.hpp"
#include "connector/local_auth.hpp"
#include "connector/portal_routes.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/openai_chat.hpp"

namespace tessaron::connector {

std::vector<ConnectorRouteModule> default_connector_route_modules() {
  return {
      register_page_routes,  register_config_routes, register_setup_routes, register_debug_routes,
      register_model_routes, register_portal_routes, register_chat_routes,
      // The chat road (POST /v1/chat/completions) and the portal sign-in,
      // hand-off and desktop service routes register here.
  };
}

ConnectorApp create_connector_app(ConnectorAppOptions options) {
  ConnectorSettings settings;
  if (options.settings) {
    settings = std::move(*options.settings);
  } else if (options.environment) {
    settings = load_connector_settings(*options.environment);
  } else {
    settings = load_connector_settings(platform::ProcessEnvironment());
  }
  settings = restore_connector_state(std::move(settings));
  auto opener = options.open_password_store ? options.open_password_store : secret_service_opener();
  auto key = load_provider_key_at_start(std::move(settings), opener);

  ConnectorApp app;
  app.runtime = std::make_shared<ConnectorRuntime>(key.settings, std::move(options.build_id),
                                                   std::move(options.transport),
                                                   std::move(key.store), std::move(options.seams));
  app.router = std::make_unique<platform::Router>();
  auto modules = options.route_modules.empty() ? default_connector_route_modules()
                                               : std::move(options.route_modules);
  for (const auto& module : modules) module(*app.router, app.runtime);
  // A tool's chat body that the OpenAI adapter cannot turn into a call.
  app.router->map_error<protocol::OpenAiRequestRefused>(
      [](const protocol::OpenAiRequestRefused& refused) {
        const platform::HttpError error(400, refused.what());
        auto answer = platform::Response::error_json(error.status(), error.detail_json());
        if (refused.param())
          answer.set_error_kind(platform::ErrorKind{refused.code(), {}, refused.param()});
        return answer;
      });
  // After the routes: each layer wraps the ones before it, and the guards
  // must be outermost.
  configure_connector_cors(*app.router, key.settings);
  install_local_host_check(*app.router, key.settings);
  install_peer_user_check(
      *app.router, options.socket_owner ? std::move(options.socket_owner) : kernel_socket_owner,
      ::geteuid());
  // Outermost, so that the guards' refusals reach OpenAI clients readably too.
  // All of /v1 is the tools' OpenAI base URL: a path no route serves there
  // is an API the connector does not have.
  app.router->use(platform::openai_error_layer(
      [](const platform::Request& request) { return is_openai_path(request.path()); }));
  // OpenAI's clients report every answer, a refusal above all, by the id in
  // its x-request-id; the connector's own refusals and lists carry one too.
  // A chat call keeps the id it made, which its record and events name.
  app.router->use([runtime = app.runtime](platform::Request& request, const platform::Next& next) {
    auto response = next(request);
    if (is_openai_path(request.path()) && !response.headers().get(platform::kRequestIdHeader))
      response.header(platform::kRequestIdHeader, runtime->new_local_request_id());
    return response;
  });
  return app;
}

}  // namespace tessaron::connector
