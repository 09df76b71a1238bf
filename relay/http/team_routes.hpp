#pragma once

// The portal's team workspace: creating and renaming a team, inviting by
// phone, member roles, projects with their own budgets, and the team's
// audit material (summary, CSV, signed report and its write-once archives).
// The rules and their gates are the team service's; the helpers below put
// them in reach of other portal routes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/team_records.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/services/team_service.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

using services::team_preview_enabled;

bool team_management_entitled(const RelayRuntime& runtime, const store::PortalAccountRow& profile,
                              const std::optional<protocol::TeamWorkspaceItem>& workspace);
void require_team_workspace_access(const RelayRuntime& runtime,
                                   const store::PortalAccountRow& profile);

struct TeamAdmin {
  store::PortalSessionAccount session;
  protocol::TeamWorkspaceItem workspace;
};
TeamAdmin require_portal_team_admin(const RelayRuntime& runtime, const platform::Request& request,
                                    bool management_required = true);

protocol::PortalUserTeamResponse portal_user_team_response(const RelayRuntime& runtime,
                                                           const store::PortalAccountRow& profile);
std::int64_t team_audit_retention_days(const RelayRuntime& runtime, std::string_view team_id);

void register_team_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
