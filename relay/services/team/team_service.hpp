#pragma once

// The portal's team workspace rules: who may manage a team (the preview, the
// owner's plan and the caller's role), creating and renaming a team,
// inviting by phone, member roles, projects with their own budgets, and the
// team's audit material (summary, calls, the signed report and its
// write-once archives). Refusals are BusinessError kinds; a missing row is
// the store's NotFoundError, which each route words its own way.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "protocol/api/team_records.hpp"
#include "relay/services/team/team_audit_report.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

class PlanService;

inline constexpr std::string_view TEAM_WORKSPACE_NOT_FOUND_DETAIL = "team workspace not found";
inline constexpr std::string_view TEAM_INVITATION_NOT_FOUND_DETAIL = "team invitation not found";
inline constexpr std::string_view TEAM_MEMBER_NOT_FOUND_DETAIL = "team member not found";
inline constexpr std::string_view TEAM_MEMBER_OR_PROJECT_NOT_FOUND_DETAIL =
    "team member or project not found";
inline constexpr std::string_view TEAM_PROJECT_NOT_FOUND_DETAIL = "team project not found";
inline constexpr std::string_view TEAM_ARCHIVE_NOT_FOUND_DETAIL = "team audit archive not found";
// A write-once directory that refused an archive for a reason of the
// system's (its text names paths, so it stays in the server log).
inline constexpr std::string_view TEAM_ARCHIVE_FAILED_EVENT = "team_audit_archive_failed";
inline constexpr std::string_view HIDDEN_PHONE_HINT = "手机号已隐藏";
inline constexpr std::int64_t TEAM_PREVIEW_RETENTION_DAYS = 180;

// The first three and last four characters around "****"; shorter than
// seven characters, the hidden-phone text.
std::string masked_phone(std::string_view phone);

// What an invitation names a phone by, and what an account's phone is
// matched against: the normalised phone (SmsError 400 when it does not
// normalise), hashed as the store hashes secrets.
std::string phone_digest(std::string_view phone);

bool team_preview_enabled(const settings::Settings& settings);

// An owner or admin of a team, acting on it.
struct TeamAdmin {
  store::PortalAccountRow account;
  protocol::TeamWorkspaceItem workspace;
};

struct TeamAuditArchives {
  // Whether the write-once directory is configured.
  bool available = false;
  std::vector<store::TeamAuditArchiveItem> items;
};

class TeamService {
 public:
  // Everything given must outlive the service; the signer's key too.
  // `logger` gets what the write-once directory said when it refused an
  // archive.
  TeamService(store::RelayStore& store, const settings::Settings& settings,
              const platform::Clock& clock, PlanService& plans, ReportSigner signer,
              platform::Logger logger = platform::Logger());

  // Whether the team's owner (or, without a team, the caller) holds a plan
  // with team workspaces; always in preview mode.
  bool management_entitled(const store::PortalAccountRow& profile,
                           const std::optional<protocol::TeamWorkspaceItem>& workspace);
  // UserAccountNotLinked, then TeamPlanRequired.
  void require_workspace_access(const store::PortalAccountRow& profile);
  // TeamWorkspaceNotFound, TeamAdminRequired for a plain member, then, when
  // management is required, the workspace access checks.
  TeamAdmin require_admin(const store::PortalAccountRow& profile, bool management_required);
  // The owner plan's audit_retention_days (at least 1), 180 in preview
  // mode; TeamRetentionNotEnabled without one.
  std::int64_t audit_retention_days(std::string_view team_id);

  // The caller's team (invitations hidden from a plain member), the
  // invitations waiting for the caller's phone, and the gates' state.
  protocol::PortalUserTeamResponse team(const store::PortalAccountRow& profile);

  // Each answers the caller's team as it is afterwards. All but accepting
  // pass the workspace access checks first.
  protocol::PortalUserTeamResponse create_team(const store::PortalAccountRow& profile,
                                               const protocol::TeamWorkspaceCreateRequest& request);
  protocol::PortalUserTeamResponse update_team(const store::PortalAccountRow& profile,
                                               const protocol::TeamWorkspaceUpdateRequest& request);
  protocol::PortalUserTeamResponse invite(const store::PortalAccountRow& profile,
                                          const protocol::TeamInvitationCreateRequest& request);
  // PhoneUserRequired unless the caller has a phone and a linked account;
  // the invitation must name the caller's phone.
  protocol::PortalUserTeamResponse accept_invitation(const store::PortalAccountRow& profile,
                                                     std::string_view invite_id);
  protocol::PortalUserTeamResponse update_member_role(const store::PortalAccountRow& profile,
                                                      std::string_view member_id,
                                                      std::string_view role);
  protocol::PortalUserTeamResponse remove_member(const store::PortalAccountRow& profile,
                                                 std::string_view member_id);
  protocol::PortalUserTeamResponse revoke_invitation(const store::PortalAccountRow& profile,
                                                     std::string_view invite_id);

  // An admin's reads of the audit material; the plan is not required.
  protocol::PortalUserTeamAuditResponse audit_summary(const store::PortalAccountRow& profile);
  // Up to TEAM_REPORT_CALL_LIMIT calls, kept to the project when one is
  // given; TeamProjectNotFound for a project the team does not have.
  std::vector<protocol::TeamAuditCallItem> audit_calls(
      const store::PortalAccountRow& profile, const std::optional<std::string>& project_id);
  nlohmann::ordered_json audit_report(const store::PortalAccountRow& profile,
                                      const std::optional<std::string>& project_id);
  TeamAuditArchives audit_archives(const store::PortalAccountRow& profile,
                                   std::optional<std::string_view> project_id, std::int64_t limit);
  // TeamArchiveStorageNotConfigured without the write-once directory,
  // TeamArchiveIntegrityFailed when the file is missing or its digest is
  // wrong; NotFoundError for an archive of another team.
  store::TeamAuditArchiveFile read_audit_archive(const store::PortalAccountRow& profile,
                                                 std::string_view archive_id);
  // Needs the plan: the report written once, kept for the retention days.
  // Without the write-once directory TeamArchiveStorageNotConfigured; a
  // target that leads out of it TeamArchivePathInvalid; a directory that
  // refuses the files TeamArchiveNotWritable.
  store::TeamAuditArchiveItem archive_audit_report(const store::PortalAccountRow& profile,
                                                   const std::optional<std::string>& project_id);

  // An admin's project operations; each needs the plan and answers the
  // projects as they are afterwards.
  protocol::PortalUserTeamProjectsResponse projects(const store::PortalAccountRow& profile);
  protocol::PortalUserTeamProjectsResponse create_project(
      const store::PortalAccountRow& profile, const protocol::TeamProjectCreateRequest& request);
  protocol::PortalUserTeamProjectsResponse update_project(
      const store::PortalAccountRow& profile, std::string_view project_id,
      const protocol::TeamProjectUpdateRequest& request);
  protocol::PortalUserTeamProjectsResponse archive_project(const store::PortalAccountRow& profile,
                                                           std::string_view project_id);
  protocol::PortalUserTeamProjectsResponse assign_project(
      const store::PortalAccountRow& profile, std::string_view member_id,
      const protocol::TeamProjectAssignmentRequest& request);

 private:
  std::optional<protocol::TeamWorkspaceItem> workspace_of(const store::PortalAccountRow& profile);
  // The access checks, then the workspace the caller manages.
  protocol::TeamWorkspaceItem managed_workspace(const store::PortalAccountRow& profile);
  protocol::PortalUserTeamProjectsResponse projects_of(const TeamAdmin& admin);
  nlohmann::ordered_json report_of(const TeamAdmin& admin,
                                   const std::optional<std::string>& project_id);

  store::RelayStore& store_;
  const settings::Settings& settings_;
  const platform::Clock& clock_;
  PlanService& plans_;
  ReportSigner signer_;
  platform::Logger logger_;
};

}  // namespace tessaron::relay::services
