#pragma once

// What every operator route shares: the guard inside the handler (after the
// body and query were read) and the operator's origin for the service. The
// services' refusals are answered by the application's one mapping, in the
// operator's wording (the default).

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.hpp"
#include "platform/request_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http::admin_detail {

// fn(runtime, origin) with the operator checked.
template <typename F>
platform::Response admin_call(RuntimeSlot& slot, platform::Request& request, F&& fn) {
  const auto held = slot.runtime();
  const RelayRuntime& runtime = *held;
  const services::OperationOrigin origin{require_admin(runtime, request),
                                         client_source(request, runtime.settings)};
  return fn(runtime, origin);
}

// A route without body or query: fn(runtime, request, origin).
template <typename F>
platform::Handler plain(RuntimeSlot& slot, F fn) {
  return [&slot, fn = std::move(fn)](platform::Request& request) {
    return admin_call(slot, request,
                      [&](const RelayRuntime& runtime, const services::OperationOrigin& origin) {
                        return fn(runtime, request, origin);
                      });
  };
}

// A route with a body: fn(runtime, request, body, origin).
template <typename Body, typename F>
platform::Handler with_admin_body(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](platform::Request& request,
                                                               Body body) {
    return admin_call(slot, request,
                      [&](const RelayRuntime& runtime, const services::OperationOrigin& origin) {
                        return fn(runtime, request, body, origin);
                      });
  });
}

// A route with a query: fn(runtime, request, query, origin).
template <typename Query, typename F>
platform::Handler with_admin_query(RuntimeSlot& slot, F fn) {
  return platform::with_query<Query>([&slot, fn = std::move(fn)](platform::Request& request,
                                                                 Query query) {
    return admin_call(slot, request,
                      [&](const RelayRuntime& runtime, const services::OperationOrigin& origin) {
                        return fn(runtime, request, query, origin);
                      });
  });
}

inline std::chrono::milliseconds probe_timeout(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The three routes that save, remove and test the upstream credential of
// an operator's subject (an account or a channel), in that order, under
// `subject_path` + "/upstream-credential"; `id_param` names the subject's
// path parameter, and the three AdminService operations take its value.
template <auto Upsert, auto Remove, auto Test>
void register_upstream_credential_routes(platform::Router& router, RuntimeSlot& slot,
                                         std::string_view subject_path, std::string_view id_param) {
  const std::string path = std::string(subject_path) + "/upstream-credential";
  const std::string id(id_param);
  router.put(path, with_admin_body<protocol::AdminUpstreamCredentialRequest>(
                       slot, [id](const RelayRuntime& runtime, platform::Request& request,
                                  const protocol::AdminUpstreamCredentialRequest& body,
                                  const services::OperationOrigin& origin) {
                         return platform::Response::record(
                             ((*runtime.admin).*Upsert)(request.param(id), body, origin));
                       }));
  router.del(
      path, plain(slot, [id](const RelayRuntime& runtime, platform::Request& request,
                             const services::OperationOrigin& origin) {
        return platform::Response::record(((*runtime.admin).*Remove)(request.param(id), origin));
      }));
  router.post(
      path + "/test",
      with_admin_body<protocol::AdminUpstreamTestRequest>(
          slot,
          [id](const RelayRuntime& runtime, platform::Request& request,
               const protocol::AdminUpstreamTestRequest& body,
               const services::OperationOrigin& origin) {
            return platform::Response::record(((*runtime.admin).*Test)(
                request.param(id), body.model, probe_timeout(body.timeout_seconds), origin));
          }),
      platform::RouteOptions{.long_running = true});
}

}  // namespace tessaron::relay::http::admin_detail
