/*
 * Drives the team endpoints through a whole test app and checks who may call them and what they
 * answer. TeamWorld sets up the accounts, plan and team, and the tests then send requests with its
 * session tokens. Reports are checked from the outside, with the published key, and archives are
 * compared with the files in a temporary directory. The app has to exist before its TeamWorld and
 * outlive it, as the helper holds a reference to it.
 */
#include "relay/http/team_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/signature.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http::testing {
namespace {

using nlohmann::json;

// A team of an owner, an admin and a member, built through the routes.
class TeamWorld {
 public:
  // The order matters: the accounts come before the plan and the users that name them, and the
  // owner's token and team before join, which sends its invitations as the owner. The user without
  // a phone is never invited and stays outside the team. GoogleTest's ASSERT macros return from
  // the function and can't be used in a constructor, hence EXPECT; a failed join ends just that
  // join, and the set-up goes on.
  explicit TeamWorld(RelayTestApp& app, bool team_plan = true) : app_(app) {
    for (const char* account : {"acct_owner", "acct_admin", "acct_member", "acct_nophone"}) {
      app.store().bootstrap_tenant(account, std::string("vendor-") + account, "deepseek-v4-flash");
    }
    if (team_plan) set_plan("acct_owner", "user_team");
    owner = user("owner@example.com", "13800000001", "acct_owner");
    admin = user("admin@example.com", "13800000002", "acct_admin");
    member = user("member@example.com", "13800000003", "acct_member");
    no_phone = user("nophone@example.com", std::nullopt, "acct_nophone");
    const auto created = call("POST", "/v1/portal/user/team", owner, json{{"name", "Alpha Team"}});
    EXPECT_EQ(created.status, 200) << created.body;
    join(admin, "13800000002", "admin");
    join(member, "13800000003", "member");
  }

  // Goes straight to the plan service instead of through a route, so a test can change the plan of
  // an account whose team already exists.
  void set_plan(const std::string& account, const std::string& code) {
    protocol::PlanUpdateRequest request;
    request.plan_code = code;
    request.force = true;
    app_.runtime().plans->update_account_plan(account, request);
  }

  // Returns the session token, not the user's id; call sends it as the bearer. The token is made
  // from the email, so each user of one app needs an email of their own. The display name is the
  // part before the @.
  std::string user(const std::string& email, std::optional<std::string> phone,
                   const std::string& account) {
    const auto row = app_.store().create_portal_account(
        "user", email, "correct-horse-battery", email.substr(0, email.find('@')),
        phone ? std::optional<std::string_view>(*phone) : std::nullopt, account);
    const std::string token = "tns_" + email;
    app_.store().create_portal_session(row.id, token, "127.0.0.1", 3600);
    return token;
  }

  // A null body means no body: neither a JSON content type nor any bytes are sent. A literal JSON
  // null therefore can't be sent through this helper.
  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            const std::string& token, const json& body = nullptr) const {
    std::vector<platform::Header> headers{bearer(token)};
    if (!body.is_null()) headers.push_back(json_header());
    return app_.call(method, path, headers, body.is_null() ? "" : body.dump());
  }

  // The invitation is addressed to a phone, and the invited user finds its id in their own team
  // answer, so the phone must be the one the user was created with. Exactly one invitation may be
  // pending, as the first is the one accepted. The function returns void because the ASSERT macros
  // need that.
  void join(const std::string& token, const std::string& phone, const std::string& role) {
    const auto invited = call("POST", "/v1/portal/user/team/invitations", owner,
                              json{{"phone", phone}, {"role", role}});
    ASSERT_EQ(invited.status, 200) << invited.body;
    const auto pending = json_of(call("GET", "/v1/portal/user/team", token));
    ASSERT_EQ(pending.at("pending_invitations").size(), 1u) << pending.dump();
    const auto invite_id = pending.at("pending_invitations")[0].at("invite_id").get<std::string>();
    const auto accepted = call("POST", "/v1/portal/user/team/invitations/accept", token,
                               json{{"invite_id", invite_id}});
    ASSERT_EQ(accepted.status, 200) << accepted.body;
  }

  // Bearer tokens of the four users. They are public so that the table of cases below can name a
  // caller by pointer to member.
  std::string owner, admin, member, no_phone;

 private:
  RelayTestApp& app_;
};

// Projects need an admin role and a team plan, or preview in place of the plan; the role is judged
// first, so a member on a free plan hears about the role. The audit needs just the role and stays
// open to the owner and admin after the plan is dropped. Management is reported as available by
// plan or preview, whoever asks, so a member sees true while being refused.
TEST(TeamRoutes, GatesByPreviewPlanAndRole) {
  struct Case {
    const char* name;
    bool preview;
    bool team_plan;
    // A pointer to member, because each case builds its own world and the token doesn't exist yet
    // when the table is written.
    std::string TeamWorld::*caller;
    int projects_status;
    std::string projects_detail;
    int audit_status;
    bool management_available;
  };
  const Case cases[] = {
      {"preview, free plan, owner", true, false, &TeamWorld::owner, 200, "", 200, true},
      {"preview, free plan, member", true, false, &TeamWorld::member, 403,
       "team admin role is required", 403, true},
      {"team plan, owner", false, true, &TeamWorld::owner, 200, "", 200, true},
      {"team plan, admin", false, true, &TeamWorld::admin, 200, "", 200, true},
      {"team plan, member", false, true, &TeamWorld::member, 403, "team admin role is required",
       403, true},
      {"free plan, owner", false, false, &TeamWorld::owner, 403, "team workspace plan is required",
       200, false},
      {"free plan, admin", false, false, &TeamWorld::admin, 403, "team workspace plan is required",
       200, false},
      {"free plan, member", false, false, &TeamWorld::member, 403, "team admin role is required",
       403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment name decides preview: development turns it on and staging leaves it off,
    // which preview_mode confirms at the end.
    RelayTestApp app({.env = {{"RELAY_ENVIRONMENT", c.preview ? "development" : "staging"},
                              {"RELAY_FAKE_UPSTREAM", "false"}}});
    // The team is made on a team plan, then the owner drops to free.
    TeamWorld world(app, true);
    // The plan that counts is the owner's. The admin's account is never given a team plan here,
    // yet the admin passes while the owner has one and is refused once the owner drops to free.
    if (!c.team_plan) world.set_plan("acct_owner", "user_free");
    const std::string& token = world.*c.caller;
    const auto projects = world.call("GET", "/v1/portal/user/team/projects", token);
    EXPECT_EQ(projects.status, c.projects_status) << projects.body;
    if (c.projects_status != 200) {
      EXPECT_EQ(detail_of(projects), c.projects_detail);
    }
    EXPECT_EQ(world.call("GET", "/v1/portal/user/team/audit", token).status, c.audit_status);
    const auto team = json_of(world.call("GET", "/v1/portal/user/team", token));
    EXPECT_EQ(team.at("management_available"), c.management_available);
    EXPECT_EQ(team.at("preview_mode"), c.preview);
  }
}

TEST(TeamRoutes, MemberSeesNoInvitationsAndPhoneIsRequiredToAccept) {
  RelayTestApp app;
  TeamWorld world(app);
  // A pending invitation the owner and admin see, the member does not.
  ASSERT_EQ(world
                .call("POST", "/v1/portal/user/team/invitations", world.owner,
                      json{{"phone", "13800000009"}})
                .status,
            200);
  // The two invitations accepted while the team was built are no longer listed, which leaves just
  // the new one.
  EXPECT_EQ(json_of(world.call("GET", "/v1/portal/user/team", world.owner))
                .at("workspace")
                .at("invitations")
                .size(),
            1u);
  // A member gets the key with an empty list, not an error and not a missing key.
  EXPECT_TRUE(json_of(world.call("GET", "/v1/portal/user/team", world.member))
                  .at("workspace")
                  .at("invitations")
                  .empty());
  const auto invitations = json_of(world.call("GET", "/v1/portal/user/team", world.owner))
                               .at("workspace")
                               .at("invitations");
  EXPECT_EQ(invitations[0].at("phone_hint"), "138****0009");

  // The invitation id is made up in both calls. Without a phone the answer is 409 and not 404, so
  // the phone is checked before the invitation is looked up; a member with a phone gets as far as
  // the 404.
  const auto refused = world.call("POST", "/v1/portal/user/team/invitations/accept", world.no_phone,
                                  json{{"invite_id", "inv_whatever_1"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail_of(refused), "phone user account is required");
  const auto unknown = world.call("POST", "/v1/portal/user/team/invitations/accept", world.member,
                                  json{{"invite_id", "inv_whatever_1"}});
  EXPECT_EQ(unknown.status, 404);
}

TEST(TeamRoutes, SignedReportVerifiesAgainstThePublicKey) {
  RelayTestApp app;
  TeamWorld world(app);
  const auto answer =
      world.call("GET", "/v1/portal/user/team/audit/report?format=json", world.owner);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tessaron-team-audit-report.json\"");
  json report = json::parse(answer.body);
  // Parsing the body and writing it again gives the same bytes, so a reader can recompute the
  // digest from the report as received.
  EXPECT_EQ(answer.body, protocol::canonical_json_text(report));
  // Copied, not referenced: the erase on the next line would leave a reference dangling.
  const json integrity = report.at("integrity");
  report.erase("integrity");
  EXPECT_EQ(integrity.at("report_sha256"),
            protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(report))));
  // Fetched without a session, as an outside reader would. The key id ties this key to the one
  // named in the report.
  const auto key = json_of(app.call("GET", "/v1/public/report-signing-key"));
  EXPECT_EQ(key.at("key_id"), integrity.at("signature_key_id"));
  EXPECT_TRUE(protocol::verify_json_signature(key.at("public_key").get<std::string>(),
                                              integrity.at("signed_payload"),
                                              integrity.at("signature").get<std::string>()));
  EXPECT_EQ(report.at("members").size(), 3u);

  // The same route without the format parameter answers with the HTML page.
  const auto page = world.call("GET", "/v1/portal/user/team/audit/report", world.owner);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  // The policy names the style sheet by its hash, so a browser applies inline styles only when
  // their text matches.
  EXPECT_NE(page.headers.get("content-security-policy").value_or("").find("style-src 'sha256-"),
            std::string::npos);
  EXPECT_EQ(
      world.call("GET", "/v1/portal/user/team/audit/report?project_id=proj_unknown_1", world.owner)
          .status,
      404);

  const auto csv = world.call("GET", "/v1/portal/user/team/audit/export", world.admin);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  // Searching backwards from position 0 can match just at the start, so this tests that the body
  // begins with the mark and the headings.
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF请求时间,Request ID,", 0), 0u);
  // The name carries the app clock's time in whole seconds, cut down from milliseconds.
  EXPECT_EQ(csv.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tessaron-team-audit-" +
                std::to_string(app.clock().unix_millis() / 1000) + ".csv\"");
}

// Without a directory, making an archive is refused, but the list still answers. Its available
// flag tells a relay that can't archive from one with no archives yet.
TEST(TeamRoutes, ArchivesNeedTheWriteOnceDirectory) {
  RelayTestApp app;
  TeamWorld world(app);
  const auto refused = world.call("POST", "/v1/portal/user/team/audit/archives", world.owner);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(detail_of(refused), "audit WORM storage is not configured");
  const auto list = json_of(world.call("GET", "/v1/portal/user/team/audit/archives", world.owner));
  EXPECT_EQ(list.at("available"), false);
  EXPECT_TRUE(list.at("items").empty());
}

TEST(TeamRoutes, ArchiveIsTheCanonicalReportAndChecksItsDigest) {
  TempDir worm;
  RelayTestApp app({.env = {{"RELAY_AUDIT_WORM_DIR", worm.path().string()}}});
  TeamWorld world(app);
  // Taken just before the archive, to be compared with it byte for byte. Both contain the time
  // they were made, so nothing between the two calls may move the app's clock to another second.
  const auto report =
      world.call("GET", "/v1/portal/user/team/audit/report?format=json", world.owner);
  const auto created = world.call("POST", "/v1/portal/user/team/audit/archives", world.owner);
  ASSERT_EQ(created.status, 200) << created.body;
  const auto item = json_of(created);
  const std::string id = item.at("archive_id").get<std::string>();
  EXPECT_EQ(item.at("download_url"), "/v1/portal/user/team/audit/archives/" + id);
  const auto list = json_of(world.call("GET", "/v1/portal/user/team/audit/archives", world.owner));
  EXPECT_EQ(list.at("available"), true);
  ASSERT_EQ(list.at("items").size(), 1u);

  const auto downloaded =
      world.call("GET", "/v1/portal/user/team/audit/archives/" + id, world.admin);
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  // The archive is the report's text with one newline added.
  EXPECT_EQ(downloaded.body, report.body + "\n");
  EXPECT_EQ(downloaded.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tessaron-team-audit-" + id + ".json\"");

  std::filesystem::path stored;
  // The stored file is found by its content, so the test doesn't depend on how the archive names
  // its files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(worm.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes == downloaded.body) stored = entry.path();
  }
  ASSERT_FALSE(stored.empty());
  // The file may have been stored read-only, and the append below needs write permission to open
  // it.
  std::filesystem::permissions(stored, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  {
    // One added blank leaves the JSON as valid as before, so the refusal must come from comparing
    // bytes and not from parsing. The block closes the stream, which puts the blank on disk before
    // the download.
    std::ofstream out(stored, std::ios::binary | std::ios::app);
    out << " ";
  }
  const auto tampered = world.call("GET", "/v1/portal/user/team/audit/archives/" + id, world.owner);
  EXPECT_EQ(tampered.status, 409);
  EXPECT_EQ(detail_of(tampered), "team audit archive integrity check failed");
  EXPECT_EQ(
      world.call("GET", "/v1/portal/user/team/audit/archives/arc_unknown", world.owner).status,
      404);
  // The file is still altered here, yet the answer is 403 and not 409: the role is checked before
  // the archive.
  EXPECT_EQ(world.call("GET", "/v1/portal/user/team/audit/archives/" + id, world.member).status,
            403);
}

// A write-once directory that refuses the archive is the relay's storage
// being unavailable, not a fault of the request: 503 with a text that names
// no path, while the server log keeps what the system said.
TEST(TeamRoutes, AnArchivePathTheDirectoryRefusesIsUnavailable) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& worm, const std::filesystem::path& outside)>
        spoil;
    const char* detail;
    const char* logged;  // in the server log's record, empty: none
  };
  // The first case would send the archive outside through a link and is refused by a check of the
  // path, with no log record. The second has a plain file where a directory is needed, so the
  // system itself reports the error and the log keeps it.
  const Case cases[] = {
      {"team-reports is a link out of the directory",
       [](const auto& worm, const auto& outside) {
         std::filesystem::create_directory_symlink(outside, worm / "team-reports");
       },
       "invalid audit WORM archive path", ""},
      {"team-reports cannot be made a directory",
       [](const auto& worm, const auto&) { std::ofstream(worm / "team-reports") << "x"; },
       "audit WORM archive is not writable", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir worm;
    TempDir outside;
    RelayTestApp app({.env = {{"RELAY_AUDIT_WORM_DIR", worm.path().string()}}});
    TeamWorld world(app);
    // Runs after the team is built and before the first archive, while nothing is yet named
    // team-reports; creating the link would throw if something were.
    c.spoil(worm.path(), outside.path());
    const auto refused = world.call("POST", "/v1/portal/user/team/audit/archives", world.owner);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(detail_of(refused), c.detail);
    EXPECT_EQ(refused.body.find(worm.path().string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "nothing lands outside";
    // A failed attempt must leave no entry in the list either, as there would be no file behind
    // it.
    const auto list =
        json_of(world.call("GET", "/v1/portal/user/team/audit/archives", world.owner));
    EXPECT_TRUE(list.at("items").empty());
    bool logged = false;
    for (const auto& record : app.server_records()) {
      if (record.event != "team_audit_archive_failed") continue;
      // An empty text is found in any string, so in the first case a single record of this event
      // would set logged to true. That case thus passes only when no such record exists, not when
      // a record lacks some text.
      logged = platform::format_log_line(record).find(c.logged) != std::string::npos;
    }
    EXPECT_EQ(logged, std::string_view(c.logged).size() > 0);
  }
}

}  // namespace
}  // namespace tessaron::relay::http::testing
