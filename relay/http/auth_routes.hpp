#pragma once

// Registration, password and phone sign-in, sign-out, the session probe,
// switching a phone account's identity, the desktop hand-off into the web
// workspace, and the provider presets.

#include <string_view>

#include "platform/http.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view PORTAL_LOGIN_FAILURE_LABEL = "portal-login";
inline constexpr std::string_view PORTAL_PHONE_LOGIN_FAILURE_LABEL = "portal-phone-login";

void register_auth_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
