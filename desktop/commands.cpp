/*
 * Answers the page's commands with compact JSON text. The health and endpoint commands work out
 * the connector's environment on each call and turn what they find into JSON, while the status and
 * restart commands go through the shared runtime and report its published status. A failure to
 * resolve the environment is split in two: the cause goes to the log, and the page gets a fixed
 * text through CommandError.
 */
#include "desktop/commands.hpp"

#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"

namespace tessaron::desktop {
namespace {

ConnectorEnvironment resolve_for_command(const ConnectorRuntime& runtime, std::string_view context,
                                         std::string_view user_text) {
  const SupervisorDependencies& deps = runtime.dependencies();
  try {
    // May throw for several reasons, so every standard exception is caught and none of its wording
    // reaches the page.
    return connector_environment(*deps.application, *deps.probe);
  } catch (const std::exception& e) {
    log_internal_error(runtime, context, e.what());
    throw CommandError(std::string(user_text));
  }
}

}  // namespace

std::string connector_health_json(const ConnectorHealth& health) {
  // An ordered object keeps the keys in the order they are assigned; the plain json type would
  // sort them by name.
  nlohmann::ordered_json value;
  value["ready"] = health.ready;
  value["status"] = health.status;
  value["detail"] = health.detail;
  value["stale"] = health.stale;
  return protocol::compact_json_text(value);
}

std::string connector_endpoint_json(const ConnectorEndpoint& endpoint) {
  nlohmann::ordered_json value;
  value["host"] = endpoint.host;
  value["port"] = endpoint.port;
  value["baseUrl"] = endpoint.base_url;
  value["apiUrl"] = endpoint.api_url;
  return protocol::compact_json_text(value);
}

std::string startup_status_json(const ConnectorStartupStatus& status) {
  nlohmann::ordered_json value;
  value["phase"] = std::string(phase_text(status.phase));
  value["detail"] = status.detail;
  value["canRetry"] = status.can_retry;
  return protocol::compact_json_text(value);
}

std::string command_error_json(const CommandError& error) {
  // Serialising the text as a JSON value adds the quotes and escapes that the page needs to parse
  // it.
  return protocol::compact_json_text(nlohmann::ordered_json(std::string(error.what())));
}

std::string connector_health(const ConnectorRuntime& runtime) {
  const ConnectorEnvironment env =
      resolve_for_command(runtime, "connector health", kHealthCommandFailed);
  return connector_health_json(
      runtime.dependencies().probe->health(env.endpoint.host, env.endpoint.port));
}

std::string connector_endpoint(const ConnectorRuntime& runtime) {
  const ConnectorEnvironment env =
      resolve_for_command(runtime, "connector endpoint", kEndpointCommandFailed);
  return connector_endpoint_json(env.endpoint);
}

std::string connector_startup_status(const ConnectorRuntime& runtime) {
  return startup_status_json(runtime.status());
}

std::string restart_connector(const std::shared_ptr<ConnectorRuntime>& runtime) {
  // Publishes Preparing before it starts the thread, so the status read next does not show the
  // previous run's outcome. If no thread could be created, that status is already Failed and can
  // be retried.
  start_connector_in_background(runtime);
  return startup_status_json(runtime->status());
}

}  // namespace tessaron::desktop
