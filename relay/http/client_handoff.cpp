/*
 * Passes the issue and the consumption of a hand-off token on to the runtime's client_handoffs
 * service, keeping no state and adding no checks here.
 */
#include "relay/http/client_handoff.hpp"

#include "relay/http/relay_runtime.hpp"

namespace tessaron::relay::http {

std::string issue_client_handoff_token(const RelayRuntime& runtime, std::int64_t portal_account_id,
                                       std::string_view redirect_path) {
  return runtime.client_handoffs->issue(portal_account_id, redirect_path);
}

ClientHandoff consume_client_handoff_token(const RelayRuntime& runtime, std::string_view token) {
  return runtime.client_handoffs->consume(token);
}

}  // namespace tessaron::relay::http
