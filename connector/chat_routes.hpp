#pragma once

// POST /v1/chat/completions: local authentication, the body check, the
// readiness test and the tool's identity, then the managed road or the
// own-provider road by the settings' access mode.

#include <memory>

#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

void register_chat_routes(platform::Router& router,
                          const std::shared_ptr<ConnectorRuntime>& runtime);

}  // namespace tessaron::connector
