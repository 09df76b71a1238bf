#pragma once

// Local authentication of the tool and control routes: the local API key as
// a bearer, or the admin cookie the connector's own pages receive; and,
// before both, that a loopback peer belongs to the connector's own user.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"
#include "platform/tcp_socket_table.hpp"

namespace tessaron::connector {

inline constexpr std::string_view LOCAL_ADMIN_COOKIE_NAME = "tessaron_local_admin";
inline constexpr std::int64_t LOCAL_ADMIN_COOKIE_MAX_AGE_SECONDS = 43200;
inline constexpr std::string_view kInvalidLocalKeyDetail =
    "invalid local connector api key; open the Tessaron Client local page again or paste the Local "
    "API Key "
    "(slc_...) configured in this Tessaron Client";

inline constexpr std::string_view kOtherUserDetail = "this connector belongs to another user";

// The owner of the socket at `peer` whose other end is `local`; none when
// it cannot be told.
using SocketOwnerLookup = std::function<std::optional<uid_t>(const platform::SocketAddress& peer,
                                                             const platform::SocketAddress& local)>;

// Asked of the kernel for the one socket, or from its socket tables where
// it cannot be asked that way.
std::optional<uid_t> kernel_socket_owner(const platform::SocketAddress& peer,
                                         const platform::SocketAddress& local);

// Refuses (403) a request from a loopback peer whose socket belongs to a
// user other than `own_uid` and root. A peer that cannot be told (no
// socket tables, no such row, a request not from a socket) passes, and so
// does one from another host, which only a listener the user opened up can
// reach. Installed last, so it wraps every other layer. A connection is
// asked about once its owner is told, not on each of its requests.
void install_peer_user_check(platform::Router& router, SocketOwnerLookup lookup, uid_t own_uid);

// kTool: open while no local key is configured. kControl: the local key or
// the admin cookie, always.
enum class AuthLevel { kTool, kControl };

// Throws HttpError 401 unless the request passes at `level`. The admin
// cookie counts only on requests from the connector's own origin (or with no
// Origin at all): cross-origin answers never carry credentials, so a
// cross-origin request that leans on the cookie is one no page of ours sent.
void require_local_auth(const ConnectorRuntime& runtime, const platform::Request& request,
                        AuthLevel level);

// The handler behind local authentication.
platform::Handler guarded(std::shared_ptr<ConnectorRuntime> runtime, AuthLevel level,
                          platform::Handler handler);

// Sets the admin cookie (HttpOnly, SameSite Strict, path "/", 12 hours).
platform::Response local_admin_response(const ConnectorRuntime& runtime,
                                        platform::Response response);

}  // namespace tessaron::connector
