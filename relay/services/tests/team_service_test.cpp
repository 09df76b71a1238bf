/*
 * Tests how team invitations find their accounts and which callers each team operation turns away.
 * The fixture opens a store, builds the plan and team services on it, and gives an owner on the
 * team plan a team named Alpha. Its helpers build on one another: person makes a linked account,
 * invite issues an invitation from the owner, and member does both and accepts. The tests then
 * call the team service as different people and compare the views or the error types they get.
 */
#include "relay/services/team/team_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/keys.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/sms/sms.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::services::team_service_test {
namespace {

using Row = store::PortalAccountRow;

constexpr std::string_view kSeed = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCg4Q";

// A team plan's owner with a team, on a relay outside the preview, so the
// plan gate is live.
class TeamServiceTest : public ::testing::Test, public store::StoreFixture {
 protected:
  TeamServiceTest()
      : store_(open_store()),
        key_(protocol::load_ed25519_private_key(kSeed)),
        plans_(*store_),
        team_(*store_, settings_, clock(), plans_,
              ReportSigner{key_, "report-ed25519-v1-test",
                           protocol::ed25519_public_key_b64url(key_), false}) {
    settings_.environment = "staging";
    clock().set_unix_seconds(1'800'000'000);
    // The owner has to be on the team plan and stored before the team is created in its name.
    owner_ = person("owner", "13900000000", "user_team");
    team_.create_team(owner_, {.name = "Alpha"});
  }

  Row person(const std::string& name, std::optional<std::string> phone,
             const std::string& plan = "user_free") {
    const std::string account = "acct_" + name;
    // The tenant comes first because both the plan update and the portal account refer to it. Its
    // id, the vendor name and the email are all built from name, so a test must give each person a
    // different one.
    store_->bootstrap_tenant(account, "vendor-" + name, "deepseek-v4-flash");
    protocol::PlanUpdateRequest request;
    request.plan_code = plan;
    request.force = true;
    plans_.update_account_plan(account, request);
    // The string_view points into the phone parameter, which lives until this call has returned.
    return store_->create_portal_account(
        "user", name + "@example.com", "correct-horse-battery", name,
        phone ? std::optional<std::string_view>(*phone) : std::nullopt, account);
  }

  // The newest pending invitation comes first; a second apart, so its own.
  std::string invite(const std::string& phone, const std::string& role = "member") {
    clock().advance_seconds(1);
    team_.invite(owner_, {.phone = phone, .role = role});
    return team_.team(owner_).workspace->invitations.front().invite_id;
  }

  // The account must hold the very number that is invited, since accepting compares the two. The
  // returned row is the one read before the person joined.
  Row member(const std::string& name, const std::string& phone) {
    const Row row = person(name, phone);
    team_.accept_invitation(row, invite(phone));
    return row;
  }

  // Declared before plans_ and team_, which are built from *store_. Members are destroyed in
  // reverse order, so the store outlives both services.
  std::unique_ptr<store::RelayStore> store_;
  protocol::Ed25519PrivateKey key_;
  settings::Settings settings_;
  PlanService plans_;
  TeamService team_;
  Row owner_;
};

// The owner types the number as people write it; the invitee's account holds
// it as it was stored at sign-up. Both go through the same digest.
TEST_F(TeamServiceTest, AnInvitationFindsTheAccountHoweverThePhoneIsWritten) {
  struct Case {
    const char* name;
    const char* invited;
    const char* stored;
    bool matches;
    const char* hint;
  };
  // The hint keeps the first three and last four digits of the normalised number: "+86
  // 138-0000-0002" becomes 13800000002 and shows as 138****0002. The last case differs in one
  // digit, so nothing may match.
  const Case cases[] = {
      {"as written", "13800000001", "13800000001", true, "138****0001"},
      {"country code, spaces and dashes", "+86 138-0000-0002", "13800000002", true, "138****0002"},
      {"account stored with the country code", "13800000003", "+86 138 0000 0003", true,
       "138****0003"},
      {"a neighbouring number", "13800000005", "13800000004", false, "138****0005"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Row invitee = person("invitee" + std::to_string(n++), c.stored);
    const std::string invite_id = invite(c.invited);
    EXPECT_EQ(team_.team(owner_).workspace->invitations.front().phone_hint, c.hint);

    const auto view = team_.team(invitee);
    if (!c.matches) {
      EXPECT_TRUE(view.pending_invitations.empty());
      // Knowing the invitation's id is not enough; the phone has to match as well, or accepting is
      // refused.
      EXPECT_THROW(team_.accept_invitation(invitee, invite_id), store::PermissionError);
      continue;
    }
    ASSERT_EQ(view.pending_invitations.size(), 1u);
    EXPECT_EQ(view.pending_invitations[0].invite_id, invite_id);
    const auto joined = team_.accept_invitation(invitee, invite_id);
    ASSERT_TRUE(joined.workspace.has_value());
    EXPECT_EQ(joined.workspace->name, "Alpha");
    EXPECT_EQ(joined.workspace->current_role, "member");
  }
  // A number that does not normalise is reported with the SMS module's own error, which the team
  // service lets through.
  EXPECT_THROW(invite("12345"), SmsError);
}

// Every operation passes its own gates: the team, the admin role, and for
// managing, the owner's team plan. A gate one operation forgot shows here
// as "allowed" where a refusal is due.
TEST_F(TeamServiceTest, EachOperationRefusesWhoItMust) {
  // Each caller is meant to fail at a different gate. The member is in a team but is no admin, the
  // outsider has the plan but no team, and the free owner runs a team whose plan has lapsed.
  const Row plain_member = member("member", "13800000010");
  const Row outsider = person("outsider", "13800000011", "user_team");
  const Row free_owner = person("free", "13800000012", "user_team");
  team_.create_team(free_owner, {.name = "Beta"});
  protocol::PlanUpdateRequest free;
  free.plan_code = "user_free";
  free.force = true;
  // The downgrade follows the creation of Beta, so the team outlives the plan that it was created
  // under.
  plans_.update_account_plan(*free_owner.linked_account_id, free);

  using Op = std::function<void(TeamService&, const Row&)>;
  struct Case {
    const char* name;
    Op op;
    const char* member;  // nullptr: the store decides, not a gate
    const char* free_owner;
    const char* outsider;
  };
  // Reading the audit stays allowed to an owner without the plan, while archiving a report and
  // managing the team do not. The project, member and invitation ids name nothing created here, so
  // an operation that skipped its gates would run into the missing row instead of giving the
  // expected refusal.
  const Case cases[] = {
      {"audit summary", [](TeamService& t, const Row& r) { t.audit_summary(r); },
       "TeamAdminRequired", "allowed", "TeamWorkspaceNotFound"},
      {"audit calls", [](TeamService& t, const Row& r) { t.audit_calls(r, std::nullopt); },
       "TeamAdminRequired", "allowed", "TeamWorkspaceNotFound"},
      {"audit report", [](TeamService& t, const Row& r) { t.audit_report(r, std::nullopt); },
       "TeamAdminRequired", "allowed", "TeamWorkspaceNotFound"},
      {"archive list", [](TeamService& t, const Row& r) { t.audit_archives(r, std::nullopt, 20); },
       "TeamAdminRequired", "allowed", "TeamWorkspaceNotFound"},
      {"archive a report",
       [](TeamService& t, const Row& r) { t.archive_audit_report(r, std::nullopt); },
       "TeamAdminRequired", "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"projects", [](TeamService& t, const Row& r) { t.projects(r); }, "TeamAdminRequired",
       "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"create a project",
       [](TeamService& t, const Row& r) { t.create_project(r, {.name = "Web"}); },
       "TeamAdminRequired", "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"rename a project",
       [](TeamService& t, const Row& r) {
         t.update_project(r, "proj_none_001", {.name = "W", .monthly_token_budget = std::nullopt});
       },
       "TeamAdminRequired", "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"archive a project",
       [](TeamService& t, const Row& r) { t.archive_project(r, "proj_none_001"); },
       "TeamAdminRequired", "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"assign a project",
       [](TeamService& t, const Row& r) { t.assign_project(r, "mem_none_001", {}); },
       "TeamAdminRequired", "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"rename the team",
       [](TeamService& t, const Row& r) {
         t.update_team(r, {.name = "B", .monthly_token_budget = std::nullopt});
       },
       nullptr, "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"invite", [](TeamService& t, const Row& r) { t.invite(r, {.phone = "13800000019"}); },
       nullptr, "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"change a role",
       [](TeamService& t, const Row& r) { t.update_member_role(r, "mem_none_001", "admin"); },
       nullptr, "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"remove a member", [](TeamService& t, const Row& r) { t.remove_member(r, "mem_none_001"); },
       nullptr, "TeamPlanRequired", "TeamWorkspaceNotFound"},
      {"revoke an invitation",
       [](TeamService& t, const Row& r) { t.revoke_invitation(r, "inv_none_001"); }, nullptr,
       "TeamPlanRequired", "TeamWorkspaceNotFound"},
  };
  // Turns a call into text that the table can hold: the error's type name, or "allowed" when it
  // returns. An exception that is no BusinessError is not caught and fails the test.
  const auto outcome = [this](const Op& op, const Row& caller) -> std::string {
    try {
      op(team_, caller);
      return "allowed";
    } catch (const BusinessError& error) {
      return std::string(error.type_name());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null entry is skipped rather than compared, because comparing a std::string with a null
    // pointer is undefined.
    if (c.member) {
      EXPECT_EQ(outcome(c.op, plain_member), c.member);
    }
    EXPECT_EQ(outcome(c.op, free_owner), c.free_owner);
    EXPECT_EQ(outcome(c.op, outsider), c.outsider);
  }
}

}  // namespace
}  // namespace tessaron::relay::services::team_service_test
