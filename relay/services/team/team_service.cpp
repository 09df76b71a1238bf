/*
 * Decides who may act on a team workspace and turns portal requests into store calls. A request
 * enters with the caller's account row; the service looks up that account's workspace, checks plan
 * and role as the operation demands, and then lets the store do the reading or writing. The team
 * id comes from that lookup, not from the request. Changes are followed by a fresh read, so the
 * answer shows the stored state. Audit reports are built from store data and signed in one private
 * step, which both the direct download and the write-once archive go through.
 */
#include "relay/services/team/team_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/utf8.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/sms/sms.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::services {
namespace {

// Names looked up in a plan's entitlements. The first is asked as a yes or no through plan_grants,
// the second is read as a number of days, so a plan can pass one and still fail the other.
constexpr std::string_view kTeamWorkspaceEntitlement = "team_workspace";
constexpr std::string_view kRetentionEntitlement = "audit_retention_days";

// Whole characters, so a mask never cuts a multi-byte one in two.
std::vector<std::string_view> characters(std::string_view text) {
  // The views point into `text`, so the caller must keep that text alive while it uses them.
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    // A step of at least one byte keeps the loop moving even if the decoder reports length 0. A
    // length that runs past the end is harmless: substr cuts it off and `at` then ends the loop.
    const std::size_t length = std::max<std::size_t>(1, protocol::next_utf8_step(text, at).length);
    out.push_back(text.substr(at, length));
    at += length;
  }
  return out;
}

// Keeps an absent value distinct from an empty string when a request field goes to the store. The
// view borrows the optional's string, so the argument must outlive the call that receives the
// result.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// An owner passes wherever an admin is asked for.
bool is_admin_role(std::string_view role) {
  return role == store::TEAM_ROLE_ADMIN || role == store::TEAM_ROLE_OWNER;
}

}  // namespace

// Works on whole characters after trimming, so 13800001234 becomes 138****1234.
std::string masked_phone(std::string_view phone) {
  const std::string_view trimmed = protocol::ascii_trim(phone);
  const auto points = characters(trimmed);
  // Under seven characters the leading three and trailing four would overlap, and under four the
  // unsigned `points.size() - 4` below would wrap around.
  if (points.size() < 7) return std::string(HIDDEN_PHONE_HINT);
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) out += points[i];
  out += "****";
  for (std::size_t i = points.size() - 4; i < points.size(); ++i) out += points[i];
  return out;
}

// Normalising before hashing lets two spellings of one number give the same digest. Inviting,
// listing and accepting all go through here, and must keep doing so for their digests to match.
std::string phone_digest(std::string_view phone) {
  return store::hash_secret(normalize_phone(phone));
}

// Preview opens the plan check and fixes the retention days. It does not replace the linked
// account that require_workspace_access asks for, nor the role check in require_admin.
bool team_preview_enabled(const settings::Settings& settings) {
  return settings.team_preview_environment();
}

TeamService::TeamService(store::RelayStore& store, const settings::Settings& settings,
                         const platform::Clock& clock, PlanService& plans, ReportSigner signer,
                         platform::Logger logger)
    : store_(store),
      settings_(settings),
      clock_(clock),
      plans_(plans),
      signer_(std::move(signer)),
      logger_(std::move(logger)) {}

std::optional<protocol::TeamWorkspaceItem> TeamService::workspace_of(
    const store::PortalAccountRow& profile) {
  return store_.team_workspace_for_account(profile.id);
}

// With a workspace, the owner's account decides, so a member's own plan neither helps nor hurts.
// If the owner has no tenant id the answer is false; there is no fallback to the caller's account.
bool TeamService::management_entitled(const store::PortalAccountRow& profile,
                                      const std::optional<protocol::TeamWorkspaceItem>& workspace) {
  if (team_preview_enabled(settings_)) return true;
  const std::optional<std::string> account =
      workspace ? store_.team_owner_tenant_id(workspace->team_id) : profile.linked_account_id;
  if (!account) return false;
  try {
    // The subscription is reconciled before the plan is read, so the answer reflects its result.
    // An account missing from either step counts as not entitled rather than as an error.
    store_.reconcile_subscription(*account);
    return plan_grants(plans_.account_plan(*account), kTeamWorkspaceEntitlement);
  } catch (const AccountNotFound&) {
    return false;
  } catch (const store::NotFoundError&) {
    return false;
  }
}

void TeamService::require_workspace_access(const store::PortalAccountRow& profile) {
  // Comes before the entitlement check, so it applies in preview mode too. create_team
  // dereferences `linked_account_id` on the strength of this throw.
  if (!profile.linked_account_id) throw UserAccountNotLinked(std::to_string(profile.id));
  if (!management_entitled(profile, workspace_of(profile))) {
    throw TeamPlanRequired(std::to_string(profile.id));
  }
}

// Entitlement is checked before the workspace is required, so an entitled caller without a team
// gets TeamWorkspaceNotFound, and one without the plan gets TeamPlanRequired. The role is not
// examined here; callers pass `profile.id` to the store with the change.
protocol::TeamWorkspaceItem TeamService::managed_workspace(const store::PortalAccountRow& profile) {
  require_workspace_access(profile);
  auto workspace = workspace_of(profile);
  if (!workspace) throw TeamWorkspaceNotFound(std::to_string(profile.id));
  return *std::move(workspace);
}

// The role is judged before the plan, so a plain member gets TeamAdminRequired whatever the plan
// says. The result holds its own copies of the account and workspace, so it does not depend on
// `profile` afterwards.
TeamAdmin TeamService::require_admin(const store::PortalAccountRow& profile,
                                     bool management_required) {
  auto workspace = workspace_of(profile);
  if (!workspace) throw TeamWorkspaceNotFound(std::to_string(profile.id));
  if (!is_admin_role(workspace->current_role)) throw TeamAdminRequired(workspace->team_id);
  if (management_required) require_workspace_access(profile);
  return {profile, *std::move(workspace)};
}

std::int64_t TeamService::audit_retention_days(std::string_view team_id) {
  if (team_preview_enabled(settings_)) return TEAM_PREVIEW_RETENTION_DAYS;
  if (const auto owner = store_.team_owner_tenant_id(team_id)) {
    try {
      const auto plan = plans_.account_plan(*owner);
      const auto& values = plan.entitlements.get();
      const auto it = values.find(kRetentionEntitlement);
      // A missing or non-numeric value, zero or a negative number falls through to
      // TeamRetentionNotEnabled, as does an owner account that is not found. Fractions are cut but
      // never below one day: 90.7 gives 90 and 0.5 gives 1.
      if (it != values.end() && it->is_number()) {
        // Held within a billion days so the conversion cannot overflow.
        const double days = it->get<double>();
        if (days > 0)
          return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(days, 1e9)));
      }
    } catch (const AccountNotFound&) {
    }
  }
  throw TeamRetentionNotEnabled(std::string(team_id));
}

protocol::PortalUserTeamResponse TeamService::team(const store::PortalAccountRow& profile) {
  protocol::PortalUserTeamResponse out;
  out.workspace = workspace_of(profile);
  // Only the copy in the answer is emptied; the store keeps the invitations.
  if (out.workspace && out.workspace->current_role == store::TEAM_ROLE_MEMBER) {
    out.workspace->invitations.clear();
  }
  if (profile.phone) {
    try {
      out.pending_invitations = store_.pending_team_invitations(phone_digest(*profile.phone));
    } catch (const SmsError&) {
      // A stored phone that no longer normalises has no invitations.
    }
  }
  out.management_available = management_entitled(profile, out.workspace);
  out.preview_mode = team_preview_enabled(settings_);
  // True if the caller has anything to see or do. Someone with no plan and no team but one pending
  // invitation gets `management_available` false and `available` true.
  out.available =
      out.management_available || out.workspace.has_value() || !out.pending_invitations.empty();
  return out;
}

protocol::PortalUserTeamResponse TeamService::create_team(
    const store::PortalAccountRow& profile, const protocol::TeamWorkspaceCreateRequest& request) {
  require_workspace_access(profile);
  // The dereference relies on require_workspace_access having thrown for an account that is not
  // linked.
  store_.create_team_workspace(profile.id, *profile.linked_account_id, request.name,
                               request.monthly_token_budget);
  return team(profile);
}

protocol::PortalUserTeamResponse TeamService::update_team(
    const store::PortalAccountRow& profile, const protocol::TeamWorkspaceUpdateRequest& request) {
  const auto workspace = managed_workspace(profile);
  store_.update_team_workspace(workspace.team_id, profile.id, view_of(request.name),
                               request.monthly_token_budget);
  return team(profile);
}

protocol::PortalUserTeamResponse TeamService::invite(
    const store::PortalAccountRow& profile, const protocol::TeamInvitationCreateRequest& request) {
  const auto workspace = managed_workspace(profile);
  // The mask is taken from the normalised number, not from what was typed. A number that does not
  // normalise throws here, before anything is stored.
  const std::string phone = normalize_phone(request.phone);
  store_.create_team_invitation(workspace.team_id, profile.id, phone_digest(phone),
                                masked_phone(phone), request.role);
  return team(profile);
}

// No plan check, since the person joining need not hold one. Unlike team(), a stored phone that no
// longer normalises is not caught here: the SmsError reaches the caller.
protocol::PortalUserTeamResponse TeamService::accept_invitation(
    const store::PortalAccountRow& profile, std::string_view invite_id) {
  if (!profile.phone || protocol::ascii_trim(*profile.phone).empty() ||
      !profile.linked_account_id) {
    throw PhoneUserRequired(std::to_string(profile.id));
  }
  store_.accept_team_invitation(invite_id, profile.id, *profile.linked_account_id,
                                phone_digest(*profile.phone));
  return team(profile);
}

protocol::PortalUserTeamResponse TeamService::update_member_role(
    const store::PortalAccountRow& profile, std::string_view member_id, std::string_view role) {
  const auto workspace = managed_workspace(profile);
  store_.update_team_member_role(workspace.team_id, profile.id, member_id, role);
  return team(profile);
}

protocol::PortalUserTeamResponse TeamService::remove_member(const store::PortalAccountRow& profile,
                                                            std::string_view member_id) {
  const auto workspace = managed_workspace(profile);
  store_.remove_team_member(workspace.team_id, profile.id, member_id);
  return team(profile);
}

protocol::PortalUserTeamResponse TeamService::revoke_invitation(
    const store::PortalAccountRow& profile, std::string_view invite_id) {
  const auto workspace = managed_workspace(profile);
  store_.revoke_team_invitation(workspace.team_id, profile.id, invite_id);
  return team(profile);
}

protocol::PortalUserTeamAuditResponse TeamService::audit_summary(
    const store::PortalAccountRow& profile) {
  // No call limit is passed, unlike in the report and call list, so the store's own default
  // applies.
  return store_.team_audit_summary(require_admin(profile, false).workspace.team_id);
}

std::vector<protocol::TeamAuditCallItem> TeamService::audit_calls(
    const store::PortalAccountRow& profile, const std::optional<std::string>& project_id) {
  const auto admin = require_admin(profile, false);
  const auto& team_id = admin.workspace.team_id;
  // Checked up front so that an unknown project is refused instead of looking like a project
  // without calls.
  if (project_id) {
    const auto projects = store_.team_projects(team_id, profile.id);
    const bool known = std::any_of(projects.begin(), projects.end(), [&](const auto& project) {
      return project.project_id == *project_id;
    });
    if (!known) throw TeamProjectNotFound(*project_id);
  }
  // The limit counts the whole team's calls and the project filter runs afterwards: if 40 of 5000
  // calls read belong to the project, 40 come back.
  const auto summary = store_.team_audit_summary(team_id, TEAM_REPORT_CALL_LIMIT);
  return calls_of_project(summary.recent_calls, project_id);
}

// Does no access check of its own; taking a TeamAdmin means require_admin has already run. An
// unknown project is refused inside team_audit_report, so it needs no check here.
nlohmann::ordered_json TeamService::report_of(const TeamAdmin& admin,
                                              const std::optional<std::string>& project_id) {
  const auto& team_id = admin.workspace.team_id;
  const auto summary = store_.team_audit_summary(team_id, TEAM_REPORT_CALL_LIMIT);
  const auto projects = store_.team_projects(team_id, admin.account.id);
  return team_audit_report(summary, projects, project_id, clock_.unix_seconds(), signer_);
}

nlohmann::ordered_json TeamService::audit_report(const store::PortalAccountRow& profile,
                                                 const std::optional<std::string>& project_id) {
  return report_of(require_admin(profile, false), project_id);
}

TeamAuditArchives TeamService::audit_archives(const store::PortalAccountRow& profile,
                                              std::optional<std::string_view> project_id,
                                              std::int64_t limit) {
  const auto admin = require_admin(profile, false);
  // Archives are keyed by the hash of the team id, and listing, reading and writing must all use
  // the same one. Items are listed even when `available` is false.
  return {.available = settings_.audit_worm_dir.has_value(),
          .items = store_.team_audit_archives(id_hash(admin.workspace.team_id), project_id, limit)};
}

store::TeamAuditArchiveFile TeamService::read_audit_archive(const store::PortalAccountRow& profile,
                                                            std::string_view archive_id) {
  const auto admin = require_admin(profile, false);
  try {
    return store_.read_team_audit_archive(id_hash(admin.workspace.team_id), archive_id);
  } catch (const store::InternalError& error) {
    // Only the missing directory has its own answer; other internal refusals and bad values are
    // reported as a failed integrity check.
    if (error.refusal() == store::StoreRefusal::WormNotConfigured) {
      throw TeamArchiveStorageNotConfigured(admin.workspace.team_id);
    }
    throw TeamArchiveIntegrityFailed(std::string(archive_id));
  } catch (const store::ValueError&) {
    throw TeamArchiveIntegrityFailed(std::string(archive_id));
  }
}

store::TeamAuditArchiveItem TeamService::archive_audit_report(
    const store::PortalAccountRow& profile, const std::optional<std::string>& project_id) {
  const auto admin = require_admin(profile, true);
  const auto report = report_of(admin, project_id);
  // Settled before the store call, so a team without a retention period is refused with nothing
  // archived.
  const std::int64_t days = audit_retention_days(admin.workspace.team_id);
  const auto& integrity = report.at("integrity");
  try {
    // Digest and key id are taken from the report's own integrity block, so what is recorded
    // beside the archive agrees with what was signed.
    return store_.archive_team_audit_report(id_hash(admin.workspace.team_id), project_id, report,
                                            integrity.at("report_sha256").get<std::string>(),
                                            integrity.at("signature_key_id").get<std::string>(),
                                            days);
  } catch (const store::InternalError& error) {
    if (error.refusal() == store::StoreRefusal::WormNotConfigured) {
      throw TeamArchiveStorageNotConfigured(admin.workspace.team_id);
    }
    if (error.refusal() == store::StoreRefusal::InvalidWormArchivePath) {
      throw TeamArchivePathInvalid(admin.workspace.team_id);
    }
    // The system's words name paths below the directory: not for clients.
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel, TEAM_ARCHIVE_FAILED_EVENT,
                {{"failure", std::string_view(error.what())}});
    throw TeamArchiveNotWritable(admin.workspace.team_id);
  }
}

protocol::PortalUserTeamProjectsResponse TeamService::projects_of(const TeamAdmin& admin) {
  protocol::PortalUserTeamProjectsResponse out;
  out.team_id = admin.workspace.team_id;
  // Holds because each caller of projects_of passes require_admin with management required.
  out.can_manage = true;
  out.projects = store_.team_projects(admin.workspace.team_id, admin.account.id);
  return out;
}

protocol::PortalUserTeamProjectsResponse TeamService::projects(
    const store::PortalAccountRow& profile) {
  return projects_of(require_admin(profile, true));
}

protocol::PortalUserTeamProjectsResponse TeamService::create_project(
    const store::PortalAccountRow& profile, const protocol::TeamProjectCreateRequest& request) {
  const auto admin = require_admin(profile, true);
  store_.create_team_project(admin.workspace.team_id, profile.id, request.name,
                             request.monthly_token_budget);
  // `admin` was read before the change, but only its ids are used; the projects themselves are
  // read again.
  return projects_of(admin);
}

protocol::PortalUserTeamProjectsResponse TeamService::update_project(
    const store::PortalAccountRow& profile, std::string_view project_id,
    const protocol::TeamProjectUpdateRequest& request) {
  const auto admin = require_admin(profile, true);
  store_.update_team_project(admin.workspace.team_id, project_id, profile.id, view_of(request.name),
                             request.monthly_token_budget);
  return projects_of(admin);
}

protocol::PortalUserTeamProjectsResponse TeamService::archive_project(
    const store::PortalAccountRow& profile, std::string_view project_id) {
  const auto admin = require_admin(profile, true);
  store_.archive_team_project(admin.workspace.team_id, project_id, profile.id);
  return projects_of(admin);
}

protocol::PortalUserTeamProjectsResponse TeamService::assign_project(
    const store::PortalAccountRow& profile, std::string_view member_id,
    const protocol::TeamProjectAssignmentRequest& request) {
  const auto admin = require_admin(profile, true);
  // A request without a project id reaches the store as nullopt. Project and member ids are both
  // plain text here, so swapping them could go unnoticed by the compiler.
  store_.assign_team_project_member(admin.workspace.team_id, view_of(request.project_id), member_id,
                                    profile.id);
  return projects_of(admin);
}

}  // namespace tessaron::relay::services
