#pragma once

// The two routes that forward a sealed OpenAI chat body, unchanged, to a
// distribution gateway: the distributor relay, to the gateway its caller
// names, and the portal relay, to the gateway the signed-in user configured
// (or, for own-key models and in development, answered by the relay itself).

#include <string_view>

#include "platform/http.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view DISTRIBUTOR_RELAY_BUCKET = "distributor-relay-chat";
inline constexpr std::string_view PORTAL_USER_RELAY_BUCKET = "portal-user-distribution-relay";
inline constexpr std::string_view PORTAL_DEVELOPMENT_CHANNEL = "portal-user-development";

void register_gateway_forwarding_routes(platform::Router& router, RuntimeSlot& slot,
                                        const settings::Settings& settings);

}  // namespace tessaron::relay::http
