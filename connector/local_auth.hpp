#pragma once

// Local authentication of the tool and control routes: the local API key as
// a bearer, or the admin cookie the connector's own pages receive.

#include <cstdint>
#include <memory>
#include <string_view>

#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view LOCAL_ADMIN_COOKIE_NAME = "tessaron_local_admin";
inline constexpr std::int64_t LOCAL_ADMIN_COOKIE_MAX_AGE_SECONDS = 43200;
inline constexpr std::string_view kInvalidLocalKeyDetail =
    "invalid local connector api key; open the Tessaron Client local page again or paste the Local API Key "
    "(slc_...) configured in this Tessaron Client";

// kTool: open while no local key is configured. kControl: the local key or
// the admin cookie, always.
enum class AuthLevel { kTool, kControl };

bool constant_time_equals(std::string_view a, std::string_view b);

// Throws HttpError 401 unless the request passes at `level`. The admin
// cookie counts only on requests from the connector's own origin (or with no
// Origin at all): cross-origin answers never carry credentials, so a
// cross-origin request that leans on the cookie is one no page of ours sent.
void require_local_auth(const ConnectorRuntime& runtime, const platform::Request& request, AuthLevel level);

// The handler behind local authentication.
platform::Handler guarded(std::shared_ptr<ConnectorRuntime> runtime, AuthLevel level, platform::Handler handler);

// Sets the admin cookie (HttpOnly, SameSite Strict, path "/", 12 hours).
platform::Response local_admin_response(const ConnectorRuntime& runtime, platform::Response response);

}  // namespace tessaron::connector
