#pragma once

// The portal's team workspace: creating and renaming a team, inviting by
// phone, member roles, projects with their own budgets, and the team's
// audit material (summary, CSV, signed report and its write-once archives).
// The rules and their gates are the team service's.

#include "platform/http.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

void register_team_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
