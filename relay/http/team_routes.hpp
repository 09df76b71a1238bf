#pragma once

// The portal's team workspace: creating and renaming a team, inviting by
// phone, member roles, projects with their own budgets, and the team's
// audit material (summary, CSV, signed report and its write-once archives),
// behind the entitlement gates below.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/team_records.hpp"
#include "protocol/config/relay_settings.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view TEAM_PLAN_REQUIRED_DETAIL = "team workspace plan is required";
inline constexpr std::string_view TEAM_WORKSPACE_NOT_FOUND_DETAIL = "team workspace not found";
inline constexpr std::string_view TEAM_ADMIN_REQUIRED_DETAIL = "team admin role is required";
inline constexpr std::string_view PHONE_USER_REQUIRED_DETAIL = "phone user account is required";
inline constexpr std::string_view TEAM_INVITATION_NOT_FOUND_DETAIL = "team invitation not found";
inline constexpr std::string_view TEAM_MEMBER_NOT_FOUND_DETAIL = "team member not found";
inline constexpr std::string_view TEAM_MEMBER_OR_PROJECT_NOT_FOUND_DETAIL =
    "team member or project not found";
inline constexpr std::string_view TEAM_ARCHIVE_NOT_FOUND_DETAIL = "team audit archive not found";
inline constexpr std::string_view TEAM_RETENTION_NOT_ENABLED_DETAIL =
    "team audit retention is not enabled";
inline constexpr std::int64_t TEAM_PREVIEW_RETENTION_DAYS = 180;

bool team_preview_enabled(const protocol::Settings& settings);
// Whether the team's owner (or, without a team, the caller) holds a plan
// with team workspaces; always in preview mode.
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
