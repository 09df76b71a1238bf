#pragma once

// What every operator route shares: the guard inside the handler (after the
// body and query were read) and the operator's origin for the service. The
// services' refusals are answered by the application's one mapping, in the
// operator's wording (the default).

#include <chrono>
#include <string>
#include <utility>

#include "platform/http.hpp"
#include "platform/request_records.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin_service.hpp"
#include "relay/services/errors.hpp"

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

}  // namespace tessaron::relay::http::admin_detail
