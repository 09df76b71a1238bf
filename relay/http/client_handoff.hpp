#pragma once

// The one-time hand-off that carries a signed-in desktop user into the web
// workspace, as the sign-in routes call it: the token and its rules live in
// services::ClientHandoffService.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/services/portal/client_handoff_service.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

using services::CLIENT_HANDOFF_DEFAULT_REDIRECT;
using services::CLIENT_HANDOFF_TOKEN_PREFIX;
using services::CLIENT_HANDOFF_TTL_SECONDS;
using services::ClientHandoff;
using services::normalize_client_handoff_redirect;

// See ClientHandoffService::issue.
std::string issue_client_handoff_token(const RelayRuntime& runtime, std::int64_t portal_account_id,
                                       std::string_view redirect_path);

// See ClientHandoffService::consume; every refusal is a 401 BusinessError.
ClientHandoff consume_client_handoff_token(const RelayRuntime& runtime, std::string_view token);

}  // namespace tessaron::relay::http
