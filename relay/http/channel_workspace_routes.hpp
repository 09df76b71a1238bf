#pragma once

// The channel operator's own workspace in the portal: the linked channel,
// its key, upstream credential, Tessaron keys and model routes, each change
// made through the operator service under the operator's portal identity.

#include <string_view>

#include "platform/http.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view CHANNEL_PORTAL_ACTOR_PREFIX = "portal:";

void register_channel_workspace_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
