#include "relay/http/team_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/record.hpp"
#include "relay/http/audit_routes.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/report_html.hpp"
#include "relay/http/team_reports.hpp"
#include "relay/services/admin_service.hpp"
#include "relay/services/errors.hpp"
#include "relay/services/plan_service.hpp"
#include "relay/services/sms.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::http {
namespace {

using platform::HttpError;
using platform::Request;
using platform::Response;
using services::AnswerContext;
using Json = nlohmann::ordered_json;

constexpr std::string_view kArchiveDownloadPrefix = "/v1/portal/user/team/audit/archives/";

struct TeamProjectQuery {
  std::optional<std::string> project_id;
  static const protocol::RecordDescriptor& descriptor();
};
struct TeamReportQuery {
  std::optional<std::string> project_id;
  std::string format = "html";
  static const protocol::RecordDescriptor& descriptor();
};
struct TeamArchiveListQuery {
  std::optional<std::string> project_id;
  std::int64_t limit = 20;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& TeamProjectQuery::descriptor() {
  using R = TeamProjectQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamProjectQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default()});
  return d;
}
const protocol::RecordDescriptor& TeamReportQuery::descriptor() {
  using R = TeamReportQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamReportQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default(),
       protocol::field<&R::format>("format").pattern_one_of({"html", "json"}).has_default()});
  return d;
}
const protocol::RecordDescriptor& TeamArchiveListQuery::descriptor() {
  using R = TeamArchiveListQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamArchiveListQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default(),
       protocol::field<&R::limit>("limit").range(1, 100).has_default()});
  return d;
}

std::optional<protocol::TeamWorkspaceItem> workspace_of(const RelayRuntime& runtime,
                                                        const store::PortalAccountRow& profile) {
  return runtime.store->team_workspace_for_account(profile.id);
}

protocol::TeamWorkspaceItem require_workspace(const RelayRuntime& runtime,
                                              const store::PortalAccountRow& profile) {
  auto workspace = workspace_of(runtime, profile);
  if (!workspace) throw HttpError(404, std::string(TEAM_WORKSPACE_NOT_FOUND_DETAIL));
  return *std::move(workspace);
}

std::string normalized_phone_digest(std::string_view phone) {
  return store::hash_secret(services::normalize_phone(phone));
}

Response team_answer(const RelayRuntime& runtime, const store::PortalAccountRow& profile) {
  return Response::record(portal_user_team_response(runtime, profile));
}

Response projects_answer(const RelayRuntime& runtime, const TeamAdmin& admin) {
  protocol::PortalUserTeamProjectsResponse out;
  out.team_id = admin.workspace.team_id;
  out.can_manage = true;
  out.projects = runtime.store->team_projects(admin.workspace.team_id, admin.session.account.id);
  return Response::record(out);
}

Json archive_item(const store::TeamAuditArchiveItem& item) {
  Json out = Json::object();
  out["archive_id"] = item.archive_id;
  out["scope_type"] = item.scope_type;
  out["project_id"] = item.project_id ? Json(*item.project_id) : Json(nullptr);
  out["report_sha256"] = item.report_sha256;
  out["object_sha256"] = item.object_sha256;
  out["signature_key_id"] = item.signature_key_id;
  out["report_size_bytes"] = item.report_size_bytes;
  out["created_at"] = item.created_at;
  out["retained_until"] = item.retained_until;
  out["download_url"] = std::string(kArchiveDownloadPrefix) + item.archive_id;
  return out;
}

// A handler for a signed-in user: fn(runtime, request, session).
template <typename F>
platform::Handler user_route(RuntimeSlot& slot, F fn) {
  return [&slot, fn = std::move(fn)](Request& request) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
    return fn(runtime, request, session);
  };
}

template <typename Body, typename F>
platform::Handler user_body_route(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
    return fn(runtime, request, session, body);
  });
}

// A handler for a team admin: fn(runtime, request, admin).
template <typename F>
platform::Handler admin_route(RuntimeSlot& slot, bool management, F fn) {
  return [&slot, management, fn = std::move(fn)](Request& request) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto admin = require_portal_team_admin(runtime, request, management);
    return fn(runtime, request, admin);
  };
}

template <typename Body, typename F>
platform::Handler admin_body_route(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto admin = require_portal_team_admin(runtime, request, true);
    return fn(runtime, request, admin, body);
  });
}

template <typename Query, typename F>
platform::Handler admin_query_route(RuntimeSlot& slot, bool management, F fn) {
  return platform::with_query<Query>(
      [&slot, management, fn = std::move(fn)](Request& request, Query query) {
        const auto held = slot.runtime();
        const RelayRuntime& runtime = *held;
        const auto admin = require_portal_team_admin(runtime, request, management);
        return fn(runtime, request, admin, query);
      });
}

Response create_team(const RelayRuntime& runtime, const store::PortalSessionAccount& session,
                     const protocol::TeamWorkspaceCreateRequest& body) {
  require_team_workspace_access(runtime, session.account);
  runtime.store->create_team_workspace(session.account.id, *session.account.linked_account_id,
                                       body.name, body.monthly_token_budget);
  return team_answer(runtime, session.account);
}

Response accept_invitation(const RelayRuntime& runtime, const store::PortalSessionAccount& session,
                           const protocol::TeamInvitationAcceptRequest& body) {
  const auto& profile = session.account;
  if (!profile.phone || protocol::ascii_trim(*profile.phone).empty() ||
      !profile.linked_account_id) {
    throw HttpError(409, std::string(PHONE_USER_REQUIRED_DETAIL));
  }
  runtime.store->accept_team_invitation(body.invite_id, profile.id, *profile.linked_account_id,
                                        normalized_phone_digest(*profile.phone));
  return team_answer(runtime, profile);
}

Response export_csv(const RelayRuntime& runtime, const TeamAdmin& admin,
                    const TeamProjectQuery& query) {
  const auto& team_id = admin.workspace.team_id;
  if (query.project_id) {
    bool known = false;
    for (const auto& project : runtime.store->team_projects(team_id, admin.session.account.id)) {
      known = known || project.project_id == *query.project_id;
    }
    if (!known) throw TeamProjectNotFound();
  }
  const auto summary = runtime.store->team_audit_summary(team_id, TEAM_REPORT_CALL_LIMIT);
  const std::int64_t now = runtime.clock->unix_seconds();
  Response response = export_file_answer(
      team_audit_csv(calls_of_project(summary.recent_calls, query.project_id)),
      "text/csv; charset=utf-8", "tessaron-team-audit-" + std::to_string(now) + ".csv");
  return response;
}

Response report(const RelayRuntime& runtime, const TeamAdmin& admin, const TeamReportQuery& query) {
  const auto payload = build_team_audit_report_payload(runtime, admin.workspace.team_id,
                                                       admin.session.account.id, query.project_id);
  if (query.format == "json") {
    return export_file_answer(safe_report_json(payload), "application/json",
                              "tessaron-team-audit-report.json");
  }
  return report_page_answer(build_team_audit_report_html(payload));
}

Response create_archive(const RelayRuntime& runtime, const TeamAdmin& admin,
                        const TeamProjectQuery& query) {
  const auto payload = build_team_audit_report_payload(runtime, admin.workspace.team_id,
                                                       admin.session.account.id, query.project_id);
  const std::int64_t days = team_audit_retention_days(runtime, admin.workspace.team_id);
  const auto& integrity = payload.at("integrity");
  try {
    const auto item = runtime.store->archive_team_audit_report(
        services::id_hash(admin.workspace.team_id), query.project_id, payload,
        integrity.at("report_sha256").get<std::string>(),
        integrity.at("signature_key_id").get<std::string>(), days);
    return Response::json(archive_item(item));
  } catch (const store::InternalError& error) {
    throw HttpError(503, error.what());
  }
}

Response list_archives(const RelayRuntime& runtime, const TeamAdmin& admin,
                       const TeamArchiveListQuery& query) {
  Json items = Json::array();
  const std::optional<std::string_view> project =
      query.project_id ? std::optional<std::string_view>(*query.project_id) : std::nullopt;
  for (const auto& item : runtime.store->team_audit_archives(
           services::id_hash(admin.workspace.team_id), project, query.limit)) {
    items.push_back(archive_item(item));
  }
  Json out = Json::object();
  out["available"] = runtime.settings.audit_worm_dir.has_value();
  out["items"] = std::move(items);
  return Response::json(out);
}

Response download_archive(const RelayRuntime& runtime, const Request& request,
                          const TeamAdmin& admin) {
  const std::string archive_id = request.param("archive_id");
  store::TeamAuditArchiveFile file;
  try {
    file = runtime.store->read_team_audit_archive(services::id_hash(admin.workspace.team_id),
                                                  archive_id);
  } catch (const store::NotFoundError&) {
    throw HttpError(404, std::string(TEAM_ARCHIVE_NOT_FOUND_DETAIL));
  } catch (const store::InternalError& error) {
    if (error.what() == store::WORM_NOT_CONFIGURED) throw HttpError(503, error.what());
    throw HttpError(409, std::string(store::TEAM_ARCHIVE_INTEGRITY_FAILED));
  } catch (const store::ValueError&) {
    throw HttpError(409, std::string(store::TEAM_ARCHIVE_INTEGRITY_FAILED));
  }
  return export_file_answer(std::move(file.bytes), "application/json",
                            "tessaron-team-audit-" + archive_id + ".json");
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

bool team_preview_enabled(const protocol::Settings& settings) {
  return settings.team_preview_environment();
}

bool team_management_entitled(const RelayRuntime& runtime, const store::PortalAccountRow& profile,
                              const std::optional<protocol::TeamWorkspaceItem>& workspace) {
  if (team_preview_enabled(runtime.settings)) return true;
  const std::optional<std::string> account =
      workspace ? runtime.store->team_owner_tenant_id(workspace->team_id)
                : profile.linked_account_id;
  if (!account) return false;
  try {
    runtime.store->reconcile_subscription(*account);
    return plan_grants(runtime.plans->account_plan(*account), "team_workspace");
  } catch (const services::AccountNotFound&) {
    return false;
  } catch (const store::NotFoundError&) {
    return false;
  }
}

void require_team_workspace_access(const RelayRuntime& runtime,
                                   const store::PortalAccountRow& profile) {
  if (!profile.linked_account_id) throw HttpError(409, std::string(USER_ACCOUNT_NOT_LINKED_DETAIL));
  if (!team_management_entitled(runtime, profile, workspace_of(runtime, profile))) {
    throw HttpError(403, std::string(TEAM_PLAN_REQUIRED_DETAIL));
  }
}

TeamAdmin require_portal_team_admin(const RelayRuntime& runtime, const platform::Request& request,
                                    bool management_required) {
  auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  auto workspace = require_workspace(runtime, session.account);
  if (workspace.current_role != store::TEAM_ROLE_ADMIN &&
      workspace.current_role != store::TEAM_ROLE_OWNER) {
    throw HttpError(403, std::string(TEAM_ADMIN_REQUIRED_DETAIL));
  }
  if (management_required) require_team_workspace_access(runtime, session.account);
  return {std::move(session), std::move(workspace)};
}

protocol::PortalUserTeamResponse portal_user_team_response(const RelayRuntime& runtime,
                                                           const store::PortalAccountRow& profile) {
  protocol::PortalUserTeamResponse out;
  out.workspace = workspace_of(runtime, profile);
  if (out.workspace && out.workspace->current_role == store::TEAM_ROLE_MEMBER) {
    out.workspace->invitations.clear();
  }
  if (profile.phone) {
    try {
      out.pending_invitations =
          runtime.store->pending_team_invitations(normalized_phone_digest(*profile.phone));
    } catch (const services::SmsError&) {
      // A stored phone that no longer normalises has no invitations.
    }
  }
  out.management_available = team_management_entitled(runtime, profile, out.workspace);
  out.preview_mode = team_preview_enabled(runtime.settings);
  out.available =
      out.management_available || out.workspace.has_value() || !out.pending_invitations.empty();
  return out;
}

std::int64_t team_audit_retention_days(const RelayRuntime& runtime, std::string_view team_id) {
  if (team_preview_enabled(runtime.settings)) return TEAM_PREVIEW_RETENTION_DAYS;
  const auto owner = runtime.store->team_owner_tenant_id(team_id);
  if (owner) {
    try {
      const auto plan = runtime.plans->account_plan(*owner);
      const auto& values = plan.entitlements.get();
      const auto it = values.find("audit_retention_days");
      if (it != values.end() && it->is_number()) {
        // Held within a billion days so the conversion cannot overflow.
        const double days = it->get<double>();
        if (days > 0)
          return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(days, 1e9)));
      }
    } catch (const services::AccountNotFound&) {
    }
  }
  throw HttpError(403, std::string(TEAM_RETENTION_NOT_ENABLED_DETAIL));
}

void register_team_routes(platform::Router& router, RuntimeSlot& slot) {
  using Session = store::PortalSessionAccount;
  const std::string_view no_team = TEAM_WORKSPACE_NOT_FOUND_DETAIL;
  router.get("/v1/portal/user/team",
             user_route(slot, [](const RelayRuntime& runtime, Request&,
                                 const Session& s) { return team_answer(runtime, s.account); }),
             answers_as(AnswerContext::kPortalUser, no_team));
  router.post("/v1/portal/user/team",
              user_body_route<protocol::TeamWorkspaceCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Session& s,
                     const protocol::TeamWorkspaceCreateRequest& body) {
                    return create_team(runtime, s, body);
                  }),
              answers_as(AnswerContext::kPortalUser, no_team));
  router.patch("/v1/portal/user/team",
               user_body_route<protocol::TeamWorkspaceUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request&, const Session& s,
                      const protocol::TeamWorkspaceUpdateRequest& body) {
                     require_team_workspace_access(runtime, s.account);
                     const auto workspace = require_workspace(runtime, s.account);
                     runtime.store->update_team_workspace(workspace.team_id, s.account.id,
                                                          view_of(body.name),
                                                          body.monthly_token_budget);
                     return team_answer(runtime, s.account);
                   }),
               answers_as(AnswerContext::kPortalUser, no_team));
  router.post("/v1/portal/user/team/invitations",
              user_body_route<protocol::TeamInvitationCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Session& s,
                     const protocol::TeamInvitationCreateRequest& body) {
                    require_team_workspace_access(runtime, s.account);
                    const auto workspace = require_workspace(runtime, s.account);
                    const std::string phone = services::normalize_phone(body.phone);
                    runtime.store->create_team_invitation(workspace.team_id, s.account.id,
                                                          store::hash_secret(phone),
                                                          masked_phone(phone), body.role);
                    return team_answer(runtime, s.account);
                  }),
              answers_as(AnswerContext::kPortalUser, no_team));
  router.post("/v1/portal/user/team/invitations/accept",
              user_body_route<protocol::TeamInvitationAcceptRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Session& s,
                     const protocol::TeamInvitationAcceptRequest& body) {
                    return accept_invitation(runtime, s, body);
                  }),
              answers_as(AnswerContext::kPortalUser, TEAM_INVITATION_NOT_FOUND_DETAIL));
  router.patch("/v1/portal/user/team/members/{member_id}",
               user_body_route<protocol::TeamMemberUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const Session& s,
                      const protocol::TeamMemberUpdateRequest& body) {
                     require_team_workspace_access(runtime, s.account);
                     const auto workspace = require_workspace(runtime, s.account);
                     runtime.store->update_team_member_role(workspace.team_id, s.account.id,
                                                            request.param("member_id"), body.role);
                     return team_answer(runtime, s.account);
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_NOT_FOUND_DETAIL));
  router.del("/v1/portal/user/team/members/{member_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Session& s) {
                          require_team_workspace_access(runtime, s.account);
                          const auto workspace = require_workspace(runtime, s.account);
                          runtime.store->remove_team_member(workspace.team_id, s.account.id,
                                                            request.param("member_id"));
                          return team_answer(runtime, s.account);
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_NOT_FOUND_DETAIL));
  router.del("/v1/portal/user/team/invitations/{invite_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Session& s) {
                          require_team_workspace_access(runtime, s.account);
                          const auto workspace = require_workspace(runtime, s.account);
                          runtime.store->revoke_team_invitation(workspace.team_id, s.account.id,
                                                                request.param("invite_id"));
                          return team_answer(runtime, s.account);
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_INVITATION_NOT_FOUND_DETAIL));
  router.get("/v1/portal/user/team/audit",
             admin_route(slot, false,
                         [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin) {
                           return Response::record(
                               runtime.store->team_audit_summary(admin.workspace.team_id));
                         }),
             answers_as(AnswerContext::kPortalUser, no_team));
  router.get("/v1/portal/user/team/audit/export",
             admin_query_route<TeamProjectQuery>(
                 slot, false,
                 [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin,
                    const TeamProjectQuery& query) { return export_csv(runtime, admin, query); }),
             answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.get("/v1/portal/user/team/audit/report",
             admin_query_route<TeamReportQuery>(
                 slot, false,
                 [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin,
                    const TeamReportQuery& query) { return report(runtime, admin, query); }),
             answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.post(
      "/v1/portal/user/team/audit/archives",
      admin_query_route<TeamProjectQuery>(
          slot, true,
          [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin,
             const TeamProjectQuery& query) { return create_archive(runtime, admin, query); }),
      answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.get(
      "/v1/portal/user/team/audit/archives",
      admin_query_route<TeamArchiveListQuery>(
          slot, false,
          [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin,
             const TeamArchiveListQuery& query) { return list_archives(runtime, admin, query); }),
      answers_as(AnswerContext::kPortalUser, no_team));
  router.get("/v1/portal/user/team/audit/archives/{archive_id}",
             admin_route(slot, false,
                         [](const RelayRuntime& runtime, Request& request, const TeamAdmin& admin) {
                           return download_archive(runtime, request, admin);
                         }),
             answers_as(AnswerContext::kPortalUser, TEAM_ARCHIVE_NOT_FOUND_DETAIL));
  router.get("/v1/portal/user/team/projects",
             admin_route(slot, true,
                         [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin) {
                           return projects_answer(runtime, admin);
                         }),
             answers_as(AnswerContext::kPortalUser, no_team));
  router.post("/v1/portal/user/team/projects",
              admin_body_route<protocol::TeamProjectCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const TeamAdmin& admin,
                     const protocol::TeamProjectCreateRequest& body) {
                    runtime.store->create_team_project(admin.workspace.team_id,
                                                       admin.session.account.id, body.name,
                                                       body.monthly_token_budget);
                    return projects_answer(runtime, admin);
                  }),
              answers_as(AnswerContext::kPortalUser, no_team));
  router.patch("/v1/portal/user/team/projects/{project_id}",
               admin_body_route<protocol::TeamProjectUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const TeamAdmin& admin,
                      const protocol::TeamProjectUpdateRequest& body) {
                     runtime.store->update_team_project(
                         admin.workspace.team_id, request.param("project_id"),
                         admin.session.account.id, view_of(body.name), body.monthly_token_budget);
                     return projects_answer(runtime, admin);
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.del("/v1/portal/user/team/projects/{project_id}",
             admin_route(slot, true,
                         [](const RelayRuntime& runtime, Request& request, const TeamAdmin& admin) {
                           runtime.store->archive_team_project(admin.workspace.team_id,
                                                               request.param("project_id"),
                                                               admin.session.account.id);
                           return projects_answer(runtime, admin);
                         }),
             answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.patch("/v1/portal/user/team/members/{member_id}/project",
               admin_body_route<protocol::TeamProjectAssignmentRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const TeamAdmin& admin,
                      const protocol::TeamProjectAssignmentRequest& body) {
                     runtime.store->assign_team_project_member(
                         admin.workspace.team_id, view_of(body.project_id),
                         request.param("member_id"), admin.session.account.id);
                     return projects_answer(runtime, admin);
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_OR_PROJECT_NOT_FOUND_DETAIL));
}

}  // namespace tessaron::relay::http
