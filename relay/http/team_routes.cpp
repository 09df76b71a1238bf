/*
 * Connects the team portal's URLs to the team service and shapes what it returns into records,
 * JSON, files or a page. Every handler is built by one of three wrappers, for a request with a
 * body, with a query or with neither; each keeps the runtime, requires a signed-in portal user and
 * then calls the route's own function. Path values are read by the name in the route's braces, so
 * the two spellings must match. Each registration also names the not-found detail that fits what
 * the route looks up.
 */
#include "relay/http/team_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/record.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/report_html.hpp"
#include "relay/http/team_reports.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/team/team_service.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::AnswerContext;
using services::TEAM_ARCHIVE_NOT_FOUND_DETAIL;
using services::TEAM_INVITATION_NOT_FOUND_DETAIL;
using services::TEAM_MEMBER_NOT_FOUND_DETAIL;
using services::TEAM_MEMBER_OR_PROJECT_NOT_FOUND_DETAIL;
using services::TEAM_WORKSPACE_NOT_FOUND_DETAIL;
using Json = nlohmann::ordered_json;
using Profile = store::PortalAccountRow;

// Most team routes answer a missing team so.
constexpr std::string_view kNoTeam = TEAM_WORKSPACE_NOT_FOUND_DETAIL;
// Must stay equal to the path of the archive download route registered below, up to its
// `{archive_id}`; otherwise the links in archive items would lead nowhere.
constexpr std::string_view kArchiveDownloadPrefix = "/v1/portal/user/team/audit/archives/";

// Shared by the CSV export and the creation of an archive. An absent `project_id` is passed to the
// service as absent, not as an empty string.
struct TeamProjectQuery {
  std::optional<std::string> project_id;
  static const protocol::RecordDescriptor& descriptor();
};
struct TeamReportQuery {
  std::optional<std::string> project_id;
  std::string format = "html";
  static const protocol::RecordDescriptor& descriptor();
};
// Without a `limit` in the query the list asks for 20 archives; the descriptor holds a given one
// to the range 1 to 100.
struct TeamArchiveListQuery {
  std::optional<std::string> project_id;
  std::int64_t limit = 20;
  static const protocol::RecordDescriptor& descriptor();
};

// The descriptor is a function-local static, built on the first call and then shared, so the
// returned reference stays valid for the rest of the process. `has_default` lets the parameter be
// left out, in which case the member keeps its initial value; the length rule of 8 to 80 is for an
// id that was sent.
const protocol::RecordDescriptor& TeamProjectQuery::descriptor() {
  using R = TeamProjectQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamProjectQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default()});
  return d;
}
// Only "html" and "json" are accepted, which is why `report` can test for "json" and treat
// everything else as the page. A third format needs a change in both places.
const protocol::RecordDescriptor& TeamReportQuery::descriptor() {
  using R = TeamReportQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamReportQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default(),
       protocol::field<&R::format>("format").pattern_one_of({"html", "json"}).has_default()});
  return d;
}
// The range is enforced while the query is parsed, so list_archives passes the limit on without
// checking it again.
const protocol::RecordDescriptor& TeamArchiveListQuery::descriptor() {
  using R = TeamArchiveListQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "TeamArchiveListQuery",
      {protocol::field<&R::project_id>("project_id").length(8, 80).has_default(),
       protocol::field<&R::limit>("limit").range(1, 100).has_default()});
  return d;
}

// Used for a newly made archive and for each entry of the list, so a client reads both in the same
// form. The JSON type keeps insertion order, so the order of these assignments is the order of the
// keys in the answer.
Json archive_item(const store::TeamAuditArchiveItem& item) {
  Json out = Json::object();
  out["archive_id"] = item.archive_id;
  out["scope_type"] = item.scope_type;
  // An archive without a project carries an explicit null; the key itself is always present.
  out["project_id"] = item.project_id ? Json(*item.project_id) : Json(nullptr);
  out["report_sha256"] = item.report_sha256;
  out["object_sha256"] = item.object_sha256;
  out["signature_key_id"] = item.signature_key_id;
  out["report_size_bytes"] = item.report_size_bytes;
  out["created_at"] = item.created_at;
  out["retained_until"] = item.retained_until;
  // A path without a host, which the client resolves against the relay it asked: the id a1 gives a
  // path ending in "archives/a1".
  out["download_url"] = std::string(kArchiveDownloadPrefix) + item.archive_id;
  return out;
}

// The view borrows the string inside `text`, so that optional must outlive the result. Passing a
// temporary would leave the view dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A handler for a signed-in user: fn(runtime, request, profile). The team
// service checks the team role and plan each operation needs.
template <typename F>
platform::Handler user_route(RuntimeSlot& slot, F fn) {
  // `slot` is captured by reference and must outlive the handler, while `fn` is moved in and owned
  // by it.
  return [&slot, fn = std::move(fn)](Request& request) {
    // `held` stays in scope until `fn` has returned because `runtime` is a reference into it.
    // Asking the slot again halfway could mix two runtimes within one request.
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    // Runs before `fn`, so no team code is reached without a portal session in the user role. The
    // session is a named local because `fn` receives a reference to its account.
    const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
    return fn(runtime, request, session.account);
  };
}

// The same steps as user_route with a parsed body added. with_body does the parsing before this
// lambda is entered, so a body that breaks its record's rules is turned away before the session is
// looked at.
template <typename Body, typename F>
platform::Handler user_body_route(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
    return fn(runtime, request, session.account, body);
  });
}

// The query counterpart of user_body_route: the descriptor's rules and defaults have been applied
// by the time the lambda runs, so `fn` sees a filled query record.
template <typename Query, typename F>
platform::Handler user_query_route(RuntimeSlot& slot, F fn) {
  return platform::with_query<Query>([&slot, fn = std::move(fn)](Request& request, Query query) {
    const auto held = slot.runtime();
    const RelayRuntime& runtime = *held;
    const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
    return fn(runtime, request, session.account, query);
  });
}

// The service is asked first, so a refused or unknown project ends the call before a file is
// built. The clock's seconds go into the name, 1700000000 giving a name that ends in
// "-1700000000.csv", so exports made in different seconds do not share one.
Response export_csv(const RelayRuntime& runtime, const Profile& profile,
                    const TeamProjectQuery& query) {
  const auto calls = runtime.team->audit_calls(profile, query.project_id);
  const std::int64_t now = runtime.clock->unix_seconds();
  return export_file_answer(team_audit_csv(calls), "text/csv; charset=utf-8",
                            "tessaron-team-audit-" + std::to_string(now) + ".csv");
}

// Both formats are made from the same payload, so they differ in presentation and not in the data
// fetched. JSON is answered as a named file, while the other format becomes a page.
Response report(const RelayRuntime& runtime, const Profile& profile, const TeamReportQuery& query) {
  const auto payload = runtime.team->audit_report(profile, query.project_id);
  if (query.format == "json") {
    return export_file_answer(safe_report_json(payload), "application/json",
                              "tessaron-team-audit-report.json");
  }
  return report_page_answer(build_team_audit_report_html(payload));
}

Response list_archives(const RelayRuntime& runtime, const Profile& profile,
                       const TeamArchiveListQuery& query) {
  // The project id is passed as a view into `query`, which the caller keeps alive for the whole
  // call.
  const auto archives =
      runtime.team->audit_archives(profile, view_of(query.project_id), query.limit);
  Json items = Json::array();
  for (const auto& item : archives.items) items.push_back(archive_item(item));
  Json out = Json::object();
  // Sent beside the items even when the list is empty, so a client can tell an unavailable archive
  // from one that holds nothing yet.
  out["available"] = archives.available;
  out["items"] = std::move(items);
  return Response::json(out);
}

// The id comes from the path and is used in the file name only after the service has read the
// archive for this profile; when the read throws, no answer is built. The bytes are moved out to
// spare a copy, and are not parsed and written again, since that could change them from what was
// hashed.
Response download_archive(const RelayRuntime& runtime, const Request& request,
                          const Profile& profile) {
  const std::string archive_id = request.param("archive_id");
  auto file = runtime.team->read_audit_archive(profile, archive_id);
  return export_file_answer(std::move(file.bytes), "application/json",
                            "tessaron-team-audit-" + archive_id + ".json");
}

// The team itself, its invitations and its members.
void register_workspace_routes(platform::Router& router, RuntimeSlot& slot) {
  // Reading, creating and changing the team share one path and differ by method. None of them
  // takes a team id: the service works from the signed-in profile alone.
  router.get("/v1/portal/user/team",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const Profile& profile) {
                          return Response::record(runtime.team->team(profile));
                        }),
             answers_as(AnswerContext::kPortalUser, kNoTeam));
  router.post("/v1/portal/user/team",
              user_body_route<protocol::TeamWorkspaceCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Profile& profile,
                     const protocol::TeamWorkspaceCreateRequest& body) {
                    return Response::record(runtime.team->create_team(profile, body));
                  }),
              answers_as(AnswerContext::kPortalUser, kNoTeam));
  router.patch("/v1/portal/user/team",
               user_body_route<protocol::TeamWorkspaceUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request&, const Profile& profile,
                      const protocol::TeamWorkspaceUpdateRequest& body) {
                     return Response::record(runtime.team->update_team(profile, body));
                   }),
               answers_as(AnswerContext::kPortalUser, kNoTeam));
  router.post("/v1/portal/user/team/invitations",
              user_body_route<protocol::TeamInvitationCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Profile& profile,
                     const protocol::TeamInvitationCreateRequest& body) {
                    return Response::record(runtime.team->invite(profile, body));
                  }),
              answers_as(AnswerContext::kPortalUser, kNoTeam));
  // The invitation's id arrives in the body here, whereas revoking takes it from the path. What
  // can be missing is the invitation, so its detail replaces the team's.
  router.post(
      "/v1/portal/user/team/invitations/accept",
      user_body_route<protocol::TeamInvitationAcceptRequest>(
          slot,
          [](const RelayRuntime& runtime, Request&, const Profile& profile,
             const protocol::TeamInvitationAcceptRequest& body) {
            return Response::record(runtime.team->accept_invitation(profile, body.invite_id));
          }),
      answers_as(AnswerContext::kPortalUser, TEAM_INVITATION_NOT_FOUND_DETAIL));
  // Only the role is taken from the body; which member is changed is decided by the path.
  router.patch("/v1/portal/user/team/members/{member_id}",
               user_body_route<protocol::TeamMemberUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const Profile& profile,
                      const protocol::TeamMemberUpdateRequest& body) {
                     return Response::record(runtime.team->update_member_role(
                         profile, request.param("member_id"), body.role));
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_NOT_FOUND_DETAIL));
  // Removal needs no body, so this uses the plain wrapper. The service gets the caller's profile
  // along with the member's id, since the rights check depends on who is asking.
  router.del("/v1/portal/user/team/members/{member_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Profile& profile) {
                          return Response::record(
                              runtime.team->remove_member(profile, request.param("member_id")));
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_NOT_FOUND_DETAIL));
  // Shares its prefix with the accept route but not its method, so a DELETE whose last segment is
  // "accept" would be read as an invitation id.
  router.del("/v1/portal/user/team/invitations/{invite_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Profile& profile) {
                          return Response::record(
                              runtime.team->revoke_invitation(profile, request.param("invite_id")));
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_INVITATION_NOT_FOUND_DETAIL));
}

// The audit summary, its CSV, the signed report and its write-once archives.
void register_audit_routes(platform::Router& router, RuntimeSlot& slot) {
  router.get("/v1/portal/user/team/audit",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const Profile& profile) {
                          return Response::record(runtime.team->audit_summary(profile));
                        }),
             answers_as(AnswerContext::kPortalUser, kNoTeam));
  // The query may name a project, so a failed lookup is answered with the project's detail rather
  // than the team's; the report and the archive creation below do the same.
  router.get(
      "/v1/portal/user/team/audit/export",
      user_query_route<TeamProjectQuery>(
          slot, [](const RelayRuntime& runtime, Request&, const Profile& profile,
                   const TeamProjectQuery& query) { return export_csv(runtime, profile, query); }),
      answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  router.get(
      "/v1/portal/user/team/audit/report",
      user_query_route<TeamReportQuery>(
          slot, [](const RelayRuntime& runtime, Request&, const Profile& profile,
                   const TeamReportQuery& query) { return report(runtime, profile, query); }),
      answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  // A POST that takes its project from the query string, not from a body, so it uses the query
  // wrapper. The answer is the stored archive's item, download path included, and not the report
  // itself.
  router.post("/v1/portal/user/team/audit/archives",
              user_query_route<TeamProjectQuery>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Profile& profile,
                     const TeamProjectQuery& query) {
                    return Response::json(archive_item(
                        runtime.team->archive_audit_report(profile, query.project_id)));
                  }),
              answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  // Same path as the creation above, told apart by the method. The answer is built by
  // list_archives, whose entries have the form the creation returns.
  router.get(
      "/v1/portal/user/team/audit/archives",
      user_query_route<TeamArchiveListQuery>(
          slot,
          [](const RelayRuntime& runtime, Request&, const Profile& profile,
             const TeamArchiveListQuery& query) { return list_archives(runtime, profile, query); }),
      answers_as(AnswerContext::kPortalUser, kNoTeam));
  // The target of each item's `download_url`. The name in braces is the one download_archive asks
  // for, and the path before it has to match kArchiveDownloadPrefix.
  router.get("/v1/portal/user/team/audit/archives/{archive_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Profile& profile) {
                          return download_archive(runtime, request, profile);
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_ARCHIVE_NOT_FOUND_DETAIL));
}

// Projects with their own budgets, and the members assigned to them.
void register_project_routes(platform::Router& router, RuntimeSlot& slot) {
  // Listing and creating work on the caller's own team, found from the profile, so a missing team
  // is the case their not-found detail describes.
  router.get("/v1/portal/user/team/projects",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request&, const Profile& profile) {
                          return Response::record(runtime.team->projects(profile));
                        }),
             answers_as(AnswerContext::kPortalUser, kNoTeam));
  router.post("/v1/portal/user/team/projects",
              user_body_route<protocol::TeamProjectCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&, const Profile& profile,
                     const protocol::TeamProjectCreateRequest& body) {
                    return Response::record(runtime.team->create_project(profile, body));
                  }),
              answers_as(AnswerContext::kPortalUser, kNoTeam));
  // The id in the path selects the project, and the body is handed to the service whole as the
  // change to make.
  router.patch("/v1/portal/user/team/projects/{project_id}",
               user_body_route<protocol::TeamProjectUpdateRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const Profile& profile,
                      const protocol::TeamProjectUpdateRequest& body) {
                     return Response::record(
                         runtime.team->update_project(profile, request.param("project_id"), body));
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  // The method is DELETE, but the service call behind it archives the project, and the record it
  // returns is the answer; clients should not expect an empty reply.
  router.del("/v1/portal/user/team/projects/{project_id}",
             user_route(slot,
                        [](const RelayRuntime& runtime, Request& request, const Profile& profile) {
                          return Response::record(
                              runtime.team->archive_project(profile, request.param("project_id")));
                        }),
             answers_as(AnswerContext::kPortalUser, TEAM_PROJECT_NOT_FOUND_DETAIL));
  // Two things can be missing here, the member named in the path or the project to assign, so the
  // detail covers both without saying which. The path has one segment more than the role change
  // above, which keeps the two PATCH routes apart.
  router.patch("/v1/portal/user/team/members/{member_id}/project",
               user_body_route<protocol::TeamProjectAssignmentRequest>(
                   slot,
                   [](const RelayRuntime& runtime, Request& request, const Profile& profile,
                      const protocol::TeamProjectAssignmentRequest& body) {
                     return Response::record(
                         runtime.team->assign_project(profile, request.param("member_id"), body));
                   }),
               answers_as(AnswerContext::kPortalUser, TEAM_MEMBER_OR_PROJECT_NOT_FOUND_DETAIL));
}

}  // namespace

// The three groups can be registered in any order, since no two routes share both method and
// pattern. The handlers keep a reference to `slot`, so it has to outlive the router.
void register_team_routes(platform::Router& router, RuntimeSlot& slot) {
  register_workspace_routes(router, slot);
  register_audit_routes(router, slot);
  register_project_routes(router, slot);
}

}  // namespace tessaron::relay::http
