#pragma once

// Who may see an audited call: the public audit lookups with their layered
// access (public setting, operator, signed channel, portal session), the
// report signing key that reports point to, and the portal's proof exports
// (one proof, the channel's ZIP and its acceptance report).

#include <string_view>

#include "platform/http.hpp"
#include "relay/plans/plans.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view AUDIT_PROOF_FAILURE_LABEL = "audit-proof";

// Kept under this name for the routes that test a plan's grant.
using plans::plan_grants;

void register_audit_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
