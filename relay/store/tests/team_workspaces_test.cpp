/*
 * Drives the store's team operations: workspaces, invitations, roles, projects, monthly budgets
 * and the audit summary. The fixture gives each test an owner with a team and a budget of 100
 * tokens; people then join by invitation, and audit events are written at the test clock's time.
 * That time decides which month, membership or project assignment an event falls under, so clock
 * steps are part of the cases. Results are read from the store's views, with raw SQL where a view
 * would change or hide the stored state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocol/api/billing_records.hpp"
#include "protocol/api/team_records.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/teams.hpp"
#include "relay/store/tests/team_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// Turns a refusal into its message for a plain EXPECT_EQ. A call that returns normally gives "no
// error", which matches no expected text, so a missing refusal fails the check. The exception's
// type is not compared.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The budget of 100 makes a token count equal to its percentage: 80 used tokens read as 80
// percent. Without a paid subscription the member limit is TEAM_MEMBER_LIMIT; buy_seats replaces
// it with the number of seats bought.
class TeamWorkspaceTest : public TeamStoreTest {
 protected:
  void SetUp() override {
    TeamStoreTest::SetUp();
    owner_ = person("owner", "13812345678", "Olivia");
    team_ = store().create_team_workspace(owner_.portal_id, owner_.tenant, "  Core  ", 100).team_id;
  }

  // A paid, unexpired team subscription of the owner with `seats` seats.
  void buy_seats(std::int64_t seats) {
    const auto order = store().create_subscription_order(
        owner_.tenant, "user_team", "monthly", seats, 99'000'000, "CNY",
        "seats-" + std::to_string(seats), "development_demo");
    store().activate_development_subscription_order(owner_.tenant, order.order_id);
  }

  // Throws for an account without a team, so callers can use the fields directly. Asking for the
  // view also expires stale invitations, so a test that needs them still pending in the table must
  // not call this first.
  protocol::TeamWorkspaceItem view_of(const TeamPerson& who) {
    auto view = store().team_workspace_for_account(who.portal_id);
    if (!view) throw std::runtime_error("no workspace");
    return *view;
  }

  TeamPerson owner_;
  std::string team_;
};

// Members come by role first and then by time of joining: Adam the admin stands before Ann
// although she joined a second earlier, and Ann stands before Bob.
TEST_F(TeamWorkspaceTest, ViewOrdersMembersAndHidesPhones) {
  const auto ann = person("ann", std::nullopt, "Ann");
  // Six digits give no masked hint, so Adam's reads the same as that of Ann, who has no phone.
  const auto adam = person("adam", "123456");
  const auto bob = person("bob", " 13900001111 ", "Bob");
  join(team_, owner_, ann);
  clock().advance_seconds(1);
  join(team_, owner_, adam, "admin");
  clock().advance_seconds(1);
  join(team_, owner_, bob);

  const auto view = view_of(bob);
  EXPECT_EQ(view.name, "Core");
  EXPECT_EQ(view.current_role, "member");
  EXPECT_EQ(view.member_limit, TEAM_MEMBER_LIMIT);
  // The first Chinese text means "team member" and replaces an empty display name; the second
  // means "phone number not linked". Masking keeps the first three and last four digits:
  // 13812345678 becomes 138****5678. The spaces around Bob's number do not reach his hint.
  struct Row {
    std::string display_name, phone_hint, role;
    bool is_current_user;
  } expected[] = {
      {"Olivia", "138****5678", "owner", false},
      {"团队成员", "未绑定手机号", "admin", false},
      {"Ann", "未绑定手机号", "member", false},
      {"Bob", "139****1111", "member", true},
  };
  ASSERT_EQ(view.members.size(), std::size(expected));
  for (std::size_t i = 0; i < view.members.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.members[i].display_name, expected[i].display_name);
    EXPECT_EQ(view.members[i].phone_hint, expected[i].phone_hint);
    EXPECT_EQ(view.members[i].role, expected[i].role);
    EXPECT_EQ(view.members[i].is_current_user, expected[i].is_current_user);
  }
  EXPECT_EQ(store().team_owner_tenant_id(team_), owner_.tenant);
  EXPECT_EQ(store().team_owner_tenant_id("team_missing"), std::nullopt);
  EXPECT_EQ(store().team_workspace_for_account(person("loner").portal_id), std::nullopt);
}

// Usage of a removed member still counts up to and including the second of the removal. The
// workspace view drops the member, while the audit summary keeps a row with status removed.
TEST_F(TeamWorkspaceTest, RemovedMemberKeepsItsUsageUntilRemoval) {
  const auto ann = person("ann");
  const auto ann_id = join(team_, owner_, ann);
  // These 1,000 tokens are ten times the budget. They lie before the month counted and before the
  // team was created, and none of the figures below contain them.
  clock().set_unix_seconds(kFebruaryStart + kDay);
  usage(owner_, "req-february", 1'000);
  // 4 March, a day after both memberships began. 30 + 50 = 80 of 100 tokens: status warning, 20
  // left.
  clock().set_unix_seconds(kMarchStart + 3 * kDay);
  usage(owner_, "req-owner", 30);
  usage(ann, "req-ann", 50);
  EXPECT_EQ(view_of(owner_).monthly_token_used, 80);
  EXPECT_EQ(view_of(owner_).budget_status, "warning");
  EXPECT_EQ(view_of(owner_).monthly_token_usage_percent, 80);
  EXPECT_EQ(view_of(owner_).monthly_token_remaining, 20);

  clock().set_unix_seconds(kMarchStart + 9 * kDay);  // the 10th
  // Used in the very second of the removal and still counted: 80 + 10 = 90. One second later the
  // 500 tokens fall outside Ann's membership, and the figure stays at 90.
  usage(ann, "req-ann-last", 10);
  store().remove_team_member(team_, owner_.portal_id, ann_id);
  clock().advance_seconds(1);
  usage(ann, "req-ann-after", 500);
  EXPECT_EQ(view_of(owner_).monthly_token_used, 90);
  EXPECT_EQ(view_of(owner_).members.size(), 1u);

  const auto summary = store().team_audit_summary(team_);
  EXPECT_EQ(summary.month_start, kMarchStart);
  EXPECT_EQ(summary.token_usage, 90);
  EXPECT_EQ(summary.request_count, 3);
  ASSERT_EQ(summary.members.size(), 2u);
  // Rows run from the highest usage down: Ann with 50 + 10 = 60, then the owner with 30.
  EXPECT_EQ(summary.members[0].status, "removed");
  EXPECT_EQ(summary.members[0].token_usage, 60);
  EXPECT_EQ(summary.members[1].token_usage, 30);

  // 90 + 10 is exactly 100: the budget is exhausted when it is met, not only when it is passed.
  usage(owner_, "req-owner-more", 10);
  EXPECT_EQ(view_of(owner_).budget_status, "exhausted");
  EXPECT_EQ(view_of(owner_).monthly_token_remaining, 0);
}

// A pending invitation holds a seat. With five seats, the owner, three joined members and one
// pending invitation fill the team, so nobody else can be invited.
TEST_F(TeamWorkspaceTest, InvitationsRespectTheMemberLimit) {
  buy_seats(5);
  for (const auto* name : {"m1", "m2", "m3"}) join(team_, owner_, person(name));
  const auto pending_person = person("m4");
  const auto pending = store().create_team_invitation(team_, owner_.portal_id,
                                                      pending_person.phone_digest, "h4", "member");
  EXPECT_EQ(view_of(owner_).member_limit, 5);
  const auto late = person("m5");
  EXPECT_EQ(error_text([&] {
              store().create_team_invitation(team_, owner_.portal_id, late.phone_digest, "h5",
                                             "member");
            }),
            TEAM_MEMBER_LIMIT_REACHED);
  // Accepting turns the held seat into a membership, so the total stays at five. Counting the
  // invitation and the new member separately would refuse this accept.
  const auto view =
      store().accept_team_invitation(pending.invite_id, pending_person.portal_id,
                                     pending_person.tenant, pending_person.phone_digest);
  EXPECT_EQ(view.members.size(), 5u);
}

TEST_F(TeamWorkspaceTest, InvitationRules) {
  const auto ann = person("ann");
  const auto first =
      store().create_team_invitation(team_, owner_.portal_id, ann.phone_digest, "hint-1", "admin");
  // Inviting the same phone digest again while the first invitation is pending gives back the
  // first one unchanged. The new role and hint are ignored, so Ann still joins as an admin below.
  const auto again =
      store().create_team_invitation(team_, owner_.portal_id, ann.phone_digest, "hint-2", "member");
  EXPECT_EQ(again.invite_id, first.invite_id);
  EXPECT_EQ(again.role, "admin");
  EXPECT_EQ(again.phone_hint, "hint-1");
  EXPECT_EQ(first.team_name, "Core");
  EXPECT_EQ(first.expires_at, first.created_at + TEAM_INVITATION_TTL_SECONDS);
  EXPECT_EQ(store().pending_team_invitations(ann.phone_digest).size(), 1u);

  const auto bob = person("bob");
  EXPECT_EQ(error_text([&] {
              store().accept_team_invitation(first.invite_id, bob.portal_id, bob.tenant,
                                             bob.phone_digest);
            }),
            TEAM_INVITATION_NOT_FOR_ACCOUNT);
  EXPECT_THROW(
      store().accept_team_invitation("ti_missing", ann.portal_id, ann.tenant, ann.phone_digest),
      NotFoundError);

  // Someone who owns a team of their own cannot join another.
  const auto other_owner = person("carol");
  // Carol's own team does not stop the invitation from being made; the clash is found when she
  // accepts. Creating a further team is refused with the same message.
  store().create_team_workspace(other_owner.portal_id, other_owner.tenant, "Other", 10);
  const auto carol_invite = store().create_team_invitation(
      team_, owner_.portal_id, other_owner.phone_digest, "hint", "member");
  EXPECT_EQ(error_text([&] {
              store().accept_team_invitation(carol_invite.invite_id, other_owner.portal_id,
                                             other_owner.tenant, other_owner.phone_digest);
            }),
            TEAM_ACCOUNT_ALREADY_MEMBER);
  EXPECT_EQ(error_text([&] {
              store().create_team_workspace(other_owner.portal_id, other_owner.tenant, "Third", 1);
            }),
            TEAM_ACCOUNT_ALREADY_MEMBER);

  const auto ann_member =
      store().accept_team_invitation(first.invite_id, ann.portal_id, ann.tenant, ann.phone_digest);
  EXPECT_EQ(ann_member.current_role, "admin");
  EXPECT_TRUE(store().pending_team_invitations(ann.phone_digest).empty());
}

// An invitation is still listed one second before its lifetime ends and is stale once the full
// lifetime has passed. The view taken then also writes the expired status to the row.
TEST_F(TeamWorkspaceTest, StaleInvitationsExpireOnTheNextView) {
  const auto ann = person("ann");
  const auto invite =
      store().create_team_invitation(team_, owner_.portal_id, ann.phone_digest, "h", "member");
  clock().advance_seconds(TEAM_INVITATION_TTL_SECONDS - 1);
  EXPECT_EQ(view_of(owner_).invitations.size(), 1u);
  clock().advance_seconds(1);
  EXPECT_TRUE(view_of(owner_).invitations.empty());
  const auto status = raw_connection()->query_one(
      "SELECT status FROM team_invitations WHERE invite_id = ?1", {invite.invite_id});
  EXPECT_EQ(status->text("status"), "expired");
  EXPECT_THROW(
      store().accept_team_invitation(invite.invite_id, ann.portal_id, ann.tenant, ann.phone_digest),
      NotFoundError);
  // The expired invitation does not block a new one for the same digest, and the view then holds
  // just the new one, at index 0.
  store().create_team_invitation(team_, owner_.portal_id, ann.phone_digest, "h", "member");
  store().revoke_team_invitation(team_, owner_.portal_id,
                                 view_of(owner_).invitations.at(0).invite_id);
  EXPECT_TRUE(store().pending_team_invitations(ann.phone_digest).empty());
}

// An update answers with a view, which must follow the same expiry rule on each path, even when
// nothing is changed.
TEST_F(TeamWorkspaceTest, TheViewAnUpdateAnswersExpiresStaleInvitationsFirst) {
  struct Case {
    const char* name;
    std::optional<std::string_view> new_name;
    std::optional<std::int64_t> budget;
  };
  const std::vector<Case> cases = {
      {"rename", "Renamed", std::nullopt},
      {"new budget", std::nullopt, 250},
      {"nothing to change", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto invitee = person(std::string("inv-") + c.name);
    const auto invite = store().create_team_invitation(team_, owner_.portal_id,
                                                       invitee.phone_digest, "h", "member");
    // The first second at which the invitation is stale. No view is read between this step and the
    // update, because that read would do the expiring itself.
    clock().advance_seconds(TEAM_INVITATION_TTL_SECONDS);
    const auto view = store().update_team_workspace(team_, owner_.portal_id, c.new_name, c.budget);
    EXPECT_TRUE(view.invitations.empty());
    const auto status = raw_connection()->query_one(
        "SELECT status FROM team_invitations WHERE invite_id = ?1", {invite.invite_id});
    EXPECT_EQ(status->text("status"), "expired");
  }
}

// The table lists calls that must be refused, and the steps after it rely on none of them having
// changed anything. Admins may remove plain members but not other admins.
TEST_F(TeamWorkspaceTest, RoleAndRemovalPermissions) {
  const auto adam = person("adam");
  const auto alma = person("alma");
  const auto mia = person("mia");
  const auto adam_id = join(team_, owner_, adam, "admin");
  const auto alma_id = join(team_, owner_, alma, "admin");
  const auto mia_id = join(team_, owner_, mia);
  const auto owner_id = view_of(owner_).members.at(0).member_id;
  // The lambdas hold references to the ids above and run in the loop below, while those are alive.
  // Mia's removal case names her own member id, so a plain member cannot remove herself this way.
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string expected;
  } cases[] = {
      {"admin changing a role",
       [&] { store().update_team_member_role(team_, adam.portal_id, mia_id, "admin"); },
       std::string(TEAM_OWNER_ROLE_REQUIRED)},
      {"owner's own role",
       [&] { store().update_team_member_role(team_, owner_.portal_id, owner_id, "admin"); },
       std::string(TEAM_OWNER_ROLE_FIXED)},
      {"removing the owner", [&] { store().remove_team_member(team_, adam.portal_id, owner_id); },
       std::string(TEAM_OWNER_NOT_REMOVABLE)},
      {"admin removing an admin",
       [&] { store().remove_team_member(team_, adam.portal_id, alma_id); },
       std::string(TEAM_ADMIN_ROLE_REQUIRED)},
      {"member removing a member",
       [&] { store().remove_team_member(team_, mia.portal_id, mia_id); },
       std::string(TEAM_ADMIN_ROLE_REQUIRED)},
      {"member creating a project",
       [&] { store().create_team_project(team_, mia.portal_id, "P", 1); },
       std::string(TEAM_ADMIN_ROLE_REQUIRED)},
      {"member listing projects", [&] { store().team_projects(team_, mia.portal_id); },
       std::string(TEAM_ADMIN_ROLE_REQUIRED)},
      {"member renaming the team",
       [&] { store().update_team_workspace(team_, mia.portal_id, "X", std::nullopt); },
       std::string(TEAM_ADMIN_ROLE_REQUIRED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.act), c.expected);
  }
  // Mia must be a plain member again before the next step, since Adam as an admin cannot remove an
  // admin.
  store().update_team_member_role(team_, owner_.portal_id, mia_id, "admin");
  store().update_team_member_role(team_, owner_.portal_id, mia_id, "member");
  store().remove_team_member(team_, adam.portal_id, mia_id);
  EXPECT_THROW(store().remove_team_member(team_, adam.portal_id, mia_id), NotFoundError);
  EXPECT_EQ(view_of(owner_).members.size(), 3u);
  EXPECT_EQ(store().team_workspace_for_account(mia.portal_id), std::nullopt);
  (void)adam_id;

  // Neither field: the view as it is, unchecked; a change by an admin.
  EXPECT_EQ(store().update_team_workspace(team_, alma.portal_id, std::nullopt, std::nullopt).name,
            "Core");
  const auto renamed = store().update_team_workspace(team_, alma.portal_id, " Renamed ", 500);
  EXPECT_EQ(renamed.name, "Renamed");
  EXPECT_EQ(renamed.monthly_token_budget, 500);
  EXPECT_EQ(renamed.current_role, "admin");
}

TEST_F(TeamWorkspaceTest, ProjectRules) {
  const auto mia = person("mia");
  const auto mia_id = join(team_, owner_, mia);
  const auto id = owner_.portal_id;
  // Each project is compared with the team budget of 100 on its own. Alpha may take the full 100,
  // and the 19 projects of 1 token after it still fit, though the sum is then 119.
  EXPECT_EQ(error_text([&] { store().create_team_project(team_, id, "Big", 101); }),
            TEAM_PROJECT_BUDGET_TOO_HIGH);
  store().create_team_project(team_, id, " Alpha ", 100);
  EXPECT_EQ(error_text([&] { store().create_team_project(team_, id, "Alpha", 1); }),
            TEAM_PROJECT_NAME_TAKEN);
  // Starts at 1 because Alpha already takes a place. The clock step gives distinct creation times
  // for the list, which begins with Alpha, then P1.
  for (int i = 1; i < TEAM_PROJECT_LIMIT; ++i) {
    clock().advance_seconds(1);
    store().create_team_project(team_, id, "P" + std::to_string(i), 1);
  }
  EXPECT_EQ(error_text([&] { store().create_team_project(team_, id, "P21", 1); }),
            TEAM_PROJECT_LIMIT_REACHED);

  auto projects = store().team_projects(team_, id);
  ASSERT_EQ(projects.size(), 20u);
  const std::string alpha = projects[0].project_id;
  EXPECT_EQ(projects[0].name, "Alpha");
  const std::string p1 = projects[1].project_id;
  EXPECT_EQ(error_text([&] { store().update_team_project(team_, p1, id, "Alpha", std::nullopt); }),
            TEAM_PROJECT_NAME_TAKEN);
  EXPECT_EQ(error_text([&] { store().update_team_project(team_, p1, id, std::nullopt, 101); }),
            TEAM_PROJECT_BUDGET_TOO_HIGH);
  store().update_team_project(team_, p1, mia.portal_id, std::nullopt, std::nullopt);
  EXPECT_THROW(store().update_team_project(team_, "tp_missing", id, "Z", std::nullopt),
               NotFoundError);

  // Counts rows of any status, which tells a repeated assignment that was ignored from one that
  // closed the old row and added another.
  const auto assignment_rows = [&] {
    return raw_connection()
        ->query_one("SELECT COUNT(*) AS n FROM team_project_assignments WHERE member_id = ?1",
                    {mia_id})
        ->integer("n");
  };
  store().assign_team_project_member(team_, alpha, mia_id, id);
  store().assign_team_project_member(team_, alpha, mia_id, id);
  EXPECT_EQ(assignment_rows(), 1);
  EXPECT_EQ(store().team_projects(team_, id)[0].members.size(), 1u);
  EXPECT_THROW(store().assign_team_project_member(team_, "tp_missing", mia_id, id), NotFoundError);
  store().assign_team_project_member(team_, std::nullopt, mia_id, id);
  EXPECT_TRUE(store().team_projects(team_, id)[0].members.empty());

  // Alpha's budget is now 50 and Mia uses 40 while assigned to it. Asking for 11 more gives 51,
  // above the project's 50 but within the team's 100, so the answer names the project.
  store().update_team_project(team_, alpha, id, std::nullopt, 50);
  store().assign_team_project_member(team_, alpha, mia_id, id);
  usage(mia, "req-mia", 40);
  EXPECT_EQ(store().team_monthly_budget_violation(mia.tenant, 11), "project");
  store().archive_team_project(team_, alpha, id);
  // With Alpha archived the team's budget decides: 40 + 30 = 70 of 100. The project's 50 would
  // have refused the same request.
  EXPECT_EQ(store().team_monthly_budget_violation(mia.tenant, 30), std::nullopt);
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT COUNT(*) AS n FROM team_project_assignments "
                            "WHERE member_id = ?1 AND status = 'active'",
                            {mia_id})
                ->integer("n"),
            0);
  EXPECT_THROW(store().archive_team_project(team_, alpha, id), NotFoundError);
  // The name is free again once archived, and there is room for a 20th.
  store().create_team_project(team_, id, "Alpha", 10);
}

TEST_F(TeamWorkspaceTest, AuditSummaryRowsAndRecentCalls) {
  const auto ann = person("ann", std::nullopt, "Ann");
  const auto bob = person("bob", std::nullopt, "Bob");
  const auto ann_id = join(team_, owner_, ann);
  join(team_, owner_, bob);
  store().create_team_project(team_, owner_.portal_id, "Alpha", 100);
  const auto alpha = store().team_projects(team_, owner_.portal_id)[0].project_id;
  usage(ann, "req-a1", 5);  // before any assignment: no project
  // The steps put req-a1 and req-a0 before the assignment and req-a2 after it, so only req-a2
  // belongs to Alpha.
  clock().advance_seconds(10);
  event(ann, "req-a0", {{"token_usage", 1}});
  clock().advance_seconds(10);
  store().assign_team_project_member(team_, alpha, ann_id, owner_.portal_id);
  clock().advance_seconds(10);
  // This event gives two figures: the member totals use token_usage, 120, while the list of calls
  // shows prompt plus completion, 50 + 90 = 140. The given total of 0 appears in neither.
  event(ann, "req-a2",
        {{"token_usage_total", 0},
         {"token_usage", 120},
         {"token_usage_prompt", 50},
         {"token_usage_completion", 90},
         {"audit_outcome", "failed"},
         {"streaming_requested", true},
         {"model_alias", "doc-model"},
         {"client_tool", "codex"}});
  clock().advance_seconds(10);
  // The text "true" is not a JSON true, so Bob's streaming count is 0. On the owner's call, a
  // failure_code without an outcome is enough to count as failed.
  event(bob, "req-b1", {{"token_usage", 100}, {"streaming_requested", "true"}});
  event(owner_, "req-o1", {{"token_usage", 100}, {"failure_code", "upstream_timeout"}});

  const auto summary = store().team_audit_summary(team_, 10);
  struct MemberRow {
    std::string name;
    std::int64_t requests, tokens, failed, streaming;
  } expected[] = {
      {"Ann", 3, 126, 1, 1},  // 5 + 1 + 120
      {"Olivia", 1, 100, 1, 0},
      {"Bob", 1, 100, 0, 0},  // same tokens and count: joined after the owner
  };
  ASSERT_EQ(summary.members.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(summary.members[i].display_name, expected[i].name);
    EXPECT_EQ(summary.members[i].request_count, expected[i].requests);
    EXPECT_EQ(summary.members[i].token_usage, expected[i].tokens);
    EXPECT_EQ(summary.members[i].failed_request_count, expected[i].failed);
    EXPECT_EQ(summary.members[i].streaming_request_count, expected[i].streaming);
  }
  EXPECT_EQ(summary.failed_request_count, 2);
  std::vector<std::string> ids;
  for (const auto& call : summary.recent_calls) ids.push_back(call.request_id);
  // Newest first. req-o1 and req-b1 share a second, and the one inserted later leads.
  EXPECT_EQ(ids, (std::vector<std::string>{"req-o1", "req-b1", "req-a2", "req-a0", "req-a1"}));
  const auto& a2 = summary.recent_calls[2];
  EXPECT_EQ(a2.project_id, alpha);
  EXPECT_EQ(a2.project_name, "Alpha");
  EXPECT_EQ(a2.total_tokens, 140);
  EXPECT_EQ(a2.status, "failed");
  EXPECT_TRUE(a2.streaming_requested);
  EXPECT_EQ(a2.model, "doc-model");
  EXPECT_FALSE(a2.proof_verified);
  EXPECT_EQ(summary.recent_calls[3].project_id, std::nullopt);
  EXPECT_EQ(summary.recent_calls[0].status, "failed");

  // A limit of 0 is raised to 1 rather than giving an empty list.
  EXPECT_EQ(store().team_audit_summary(team_, 0).recent_calls.size(), 1u);
  EXPECT_EQ(store().team_audit_summary(team_, 2).recent_calls.size(), 2u);
  EXPECT_THROW(store().team_audit_summary("team_missing"), NotFoundError);
}

// An assignment covers both its first and its last second, so the two overlap when a member is
// moved between projects. Matching events to assignments by time alone would list such a call
// twice.
TEST_F(TeamWorkspaceTest, AnEventCoveredByTwoAssignmentsIsListedOnce) {
  const auto ann = person("ann");
  const auto ann_id = join(team_, owner_, ann);
  store().create_team_project(team_, owner_.portal_id, "Alpha", 100);
  store().create_team_project(team_, owner_.portal_id, "Beta", 100);
  const auto projects = store().team_projects(team_, owner_.portal_id);
  store().assign_team_project_member(team_, projects[0].project_id, ann_id, owner_.portal_id);
  clock().advance_seconds(5);
  // Alpha ends and Beta starts in the second of the call: both cover it.
  usage(ann, "req-edge", 7);
  store().assign_team_project_member(team_, projects[1].project_id, ann_id, owner_.portal_id);
  const auto summary = store().team_audit_summary(team_);
  ASSERT_EQ(summary.recent_calls.size(), 1u);
  EXPECT_EQ(summary.recent_calls[0].request_id, "req-edge");
  EXPECT_TRUE(summary.recent_calls[0].project_id.has_value());
  EXPECT_EQ(summary.request_count, 1);
}

TEST_F(TeamWorkspaceTest, ConcurrentAcceptsForTheLastSeat) {
  for (const auto* name : {"m1", "m2", "m3"}) join(team_, owner_, person(name));
  const TeamPerson joiners[] = {person("j1"), person("j2")};
  std::string invites[2];
  // The invitations must exist before the seats are bought. With the limit already at five, four
  // members and one pending invitation would fill the team and the second would be refused.
  for (int i = 0; i < 2; ++i) {
    invites[i] =
        store()
            .create_team_invitation(team_, owner_.portal_id, joiners[i].phone_digest, "h", "member")
            .invite_id;
  }
  buy_seats(5);  // 4 members: one seat left for two pending invitations
  std::atomic<int> refused{0};
  // The first accept must pass although the other invitation is pending; counting that one as a
  // taken seat would refuse both.
  const int accepted = count_successes(2, 1, [&](int t) {
    try {
      store().accept_team_invitation(invites[t], joiners[t].portal_id, joiners[t].tenant,
                                     joiners[t].phone_digest);
      return true;
    } catch (const ValueError& e) {
      if (std::string(e.what()) == TEAM_MEMBER_LIMIT_REACHED) ++refused;
      return false;
    }
  });
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(view_of(owner_).members.size(), 5u);
}

// Ann may hold invitations to two teams and accepts both at once. Which team wins is open, so
// later checks take it from her view.
TEST_F(TeamWorkspaceTest, OneAccountJoinsOneTeam) {
  const auto other = person("other");
  const auto other_team =
      store().create_team_workspace(other.portal_id, other.tenant, "Other", 10).team_id;
  const auto ann = person("ann");
  const std::string invites[] = {
      store()
          .create_team_invitation(team_, owner_.portal_id, ann.phone_digest, "h", "member")
          .invite_id,
      store()
          .create_team_invitation(other_team, other.portal_id, ann.phone_digest, "h", "member")
          .invite_id};
  std::atomic<int> refused{0};
  const int accepted = count_successes(2, 1, [&](int t) {
    try {
      store().accept_team_invitation(invites[t], ann.portal_id, ann.tenant, ann.phone_digest);
      return true;
    } catch (const ValueError& e) {
      // The second join waits for the first's write lock, then sees it.
      if (std::string(e.what()) == TEAM_ACCOUNT_ALREADY_MEMBER) ++refused;
      return false;
    } catch (const ConstraintError& e) {
      if (e.kind() == ConstraintKind::unique) ++refused;
      return false;
    }
  });
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused.load(), 1);
  // Past the store's own check, the database's rule still holds.
  const auto view = view_of(ann);
  const std::string elsewhere = view.team_id == team_ ? other_team : team_;
  try {
    // Raw SQL goes around the store's check and tries a second active membership in the team Ann
    // did not join; the table's unique rule must refuse it.
    raw_connection()->execute(
        "INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, "
        "status, joined_at, updated_at) VALUES ('tm_x', ?1, ?2, ?3, 'member', 'active', 0, 0)",
        {elsewhere, ann.portal_id, ann.tenant});
    ADD_FAILURE() << "second active membership stored";
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintKind::unique);
  }
  // A portal account owns at most one team row.
  store().remove_team_member(view.team_id,
                             view.team_id == team_ ? owner_.portal_id : other.portal_id,
                             view.members.back().is_current_user ? view.members.back().member_id
                                                                 : view.members.front().member_id);
  // The owner still has the first team whichever one Ann was in, so this is refused.
  EXPECT_THROW(store().create_team_workspace(owner_.portal_id, owner_.tenant, "Again", 1),
               ValueError);
}

}  // namespace
}  // namespace tessaron::relay::store
