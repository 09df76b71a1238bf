#include "connector/local_auth.hpp"

#include <nlohmann/json.hpp>

#include "connector/browser_origins.hpp"
#include "protocol/mac.hpp"

namespace tessaron::connector {

void require_local_auth(const ConnectorRuntime& runtime, const platform::Request& request,
                        AuthLevel level) {
  auto settings = runtime.settings();
  if (level == AuthLevel::kTool && !settings->local_api_key) return;
  if (settings->local_api_key) {
    auto authorization = request.header("Authorization");
    if (authorization && authorization->starts_with("Bearer ") &&
        protocol::constant_time_equals(authorization->substr(7), *settings->local_api_key)) {
      return;
    }
  }
  // Only for our own origin. SameSite does not cover this: a page on another
  // port of localhost is the same site, so the browser attaches the cookie
  // to its calls, and our own pages never call cross-origin.
  if (auto cookie = request.cookie(LOCAL_ADMIN_COOKIE_NAME);
      cookie && is_same_origin_request(request) &&
      protocol::constant_time_equals(*cookie, runtime.local_admin_token())) {
    return;
  }
  throw platform::HttpError(401, std::string(kInvalidLocalKeyDetail));
}

std::optional<uid_t> kernel_socket_owner(const platform::SocketAddress& peer,
                                         const platform::SocketAddress& local) {
  if (auto answer = platform::query_connected_socket_owner(peer, local); answer.answered) {
    return answer.owner;
  }
  auto tables = platform::read_tcp_tables();
  if (!tables) return std::nullopt;
  return platform::connected_socket_owner(*tables, peer, local);
}

void install_peer_user_check(platform::Router& router, SocketOwnerLookup lookup, uid_t own_uid) {
  // Every local account reaches a loopback port, and the Host and Origin
  // checks stop only browsers: without this, another user's process could
  // take the admin cookie from /login and reconfigure the connector.
  router.use([lookup = std::move(lookup), own_uid](
                 platform::Request& request, const platform::Next& next) -> platform::Response {
    auto peer = platform::numeric_socket_address(request.peer_address(), request.peer_port());
    auto local = platform::numeric_socket_address(request.local_address(), request.local_port());
    if (!peer || !local || !platform::is_loopback(*peer)) return next(request);
    // The lookup is a kernel round trip; a keep-alive connection's later
    // requests come from the socket already asked about. Only a told owner
    // is kept: one that could not be told is asked again.
    auto* memo = request.connection_memo();
    std::optional<uid_t> owner = memo ? memo->peer_owner : std::nullopt;
    if (!owner) {
      owner = lookup(*peer, *local);
      if (memo) memo->peer_owner = owner;
    }
    if (owner && *owner != own_uid && *owner != 0) {
      return platform::Response::json(nlohmann::ordered_json{{"detail", kOtherUserDetail}}, 403);
    }
    return next(request);
  });
}

platform::Handler guarded(std::shared_ptr<ConnectorRuntime> runtime, AuthLevel level,
                          platform::Handler handler) {
  return [runtime = std::move(runtime), level,
          handler = std::move(handler)](platform::Request& request) {
    require_local_auth(*runtime, request, level);
    return handler(request);
  };
}

platform::Response local_admin_response(const ConnectorRuntime& runtime,
                                        platform::Response response) {
  platform::Cookie cookie;
  cookie.name = std::string(LOCAL_ADMIN_COOKIE_NAME);
  cookie.value = runtime.local_admin_token();
  cookie.max_age = LOCAL_ADMIN_COOKIE_MAX_AGE_SECONDS;
  cookie.path = "/";
  cookie.http_only = true;
  cookie.same_site = "Strict";
  response.set_cookie(cookie);
  return response;
}

}  // namespace tessaron::connector
