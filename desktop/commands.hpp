#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/connector_supervisor.hpp"

namespace tessaron::desktop {

inline constexpr std::string_view kHealthCommandFailed = "无法检查本地服务状态，请稍后重试。";
inline constexpr std::string_view kEndpointCommandFailed = "无法读取本地服务地址，请稍后重试。";

// A command that failed; what() is the Chinese text the page receives.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compact JSON forms, keys in camel case and in this order.
std::string connector_health_json(const ConnectorHealth& health);  // ready, status, detail, stale
std::string connector_endpoint_json(
    const ConnectorEndpoint& endpoint);  // host, port, baseUrl, apiUrl
std::string startup_status_json(const ConnectorStartupStatus& status);  // phase, detail, canRetry
// The rejection the page sees: the text as a JSON string.
std::string command_error_json(const CommandError& error);

// The page's four commands; each answers compact JSON. The first two resolve
// the environment afresh (and so may create .env and probe) and throw
// CommandError when that fails, after logging the cause.
std::string connector_health(const ConnectorRuntime& runtime);
std::string connector_endpoint(const ConnectorRuntime& runtime);
std::string connector_startup_status(const ConnectorRuntime& runtime);
std::string restart_connector(const std::shared_ptr<ConnectorRuntime>& runtime);

}  // namespace tessaron::desktop
