/*
 * Checks the limits on team, project, invitation and member requests, and the shape of the answers
 * that describe teams and projects. Request bodies go through a shared table that expects either
 * acceptance or one issue at a named field. Answers are written from empty records to fix the
 * order of their keys, or parsed from short bodies to show what the absent fields become. Teams
 * and projects look alike but have different least budgets, so the tests keep their rows apart.
 */
#include "protocol/api/team_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;

// Creating and updating have separate record types, so a limit is tried on both; tightening only
// one of them would let an update store what creation refuses.
TEST(TeamRecordsTest, RequestLimits) {
  // An empty item written to JSON gives a body with its keys present and acceptable values.
  // Changing one key in a copy then causes exactly one issue, which the table demands.
  json workspace = to_json(TeamWorkspaceItem{});
  json over_status = workspace;
  // Only this copy changes, so the negative percent below is tested with a valid status.
  over_status["budget_status"] = "over";
  json negative_percent = workspace;
  // The value is still an integer, so it passes the type check and is refused by the lower bound
  // alone.
  negative_percent["monthly_token_usage_percent"] = -1;
  // A team budget of 9,999 is refused, while a project takes 1,000 and refuses 999, so the same
  // 1,000 fails in a team update and passes in a project update. Both refuse 1,000,000,001. An
  // update may be empty or carry a null name, but a name that is given must have 2 to 80
  // characters. Assignment takes a null project, yet an id that is sent needs at least 8
  // characters: "prj_123" has 7. An invitation cannot grant the owner role.
  testing::check_body_cases({
      {"team: a name only", parse_as<TeamWorkspaceCreateRequest>, {{"name", "QA"}}},
      {"team: a name of one character",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", "Q"}},
       "name",
       "string_too_short"},
      {"team: a name of 80 CJK characters",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name",
         [] {
           // Built in a loop because the fill constructor of std::string repeats a single char,
           // and this character takes several bytes in UTF-8.
           std::string s;
           // In UTF-8 the result is 80 * 3 = 240 bytes, well over 80. The row passes only if
           // length is counted in characters, not bytes.
           for (int i = 0; i < 80; ++i) s += "队";
           return s;
         }()}}},
      {"team: a name of 81 characters",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", std::string(81, 'n')}},
       "name",
       "string_too_long"},
      {"team: budget 9,999",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", "QA"}, {"monthly_token_budget", 9999}},
       "monthly_token_budget",
       "greater_than_equal"},
      {"team: budget 1,000,000,001",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", "QA"}, {"monthly_token_budget", 1000000001}},
       "monthly_token_budget",
       "less_than_equal"},
      {"team update: empty body", parse_as<TeamWorkspaceUpdateRequest>, json::object()},
      {"team update: null name", parse_as<TeamWorkspaceUpdateRequest>, {{"name", nullptr}}},
      {"team update: budget under a team's least",
       parse_as<TeamWorkspaceUpdateRequest>,
       {{"monthly_token_budget", 1000}},
       "monthly_token_budget",
       "greater_than_equal"},
      {"team update: budget 1,000,000,001",
       parse_as<TeamWorkspaceUpdateRequest>,
       {{"monthly_token_budget", 1000000001}},
       "monthly_token_budget",
       "less_than_equal"},
      {"team update: a name of 80 characters",
       parse_as<TeamWorkspaceUpdateRequest>,
       {{"name", std::string(80, 'n')}}},
      {"team update: a name of one character",
       parse_as<TeamWorkspaceUpdateRequest>,
       {{"name", "Q"}},
       "name",
       "string_too_short"},
      {"team update: a name of 81 characters",
       parse_as<TeamWorkspaceUpdateRequest>,
       {{"name", std::string(81, 'n')}},
       "name",
       "string_too_long"},
      {"project: budget is required",
       parse_as<TeamProjectCreateRequest>,
       {{"name", "Ops"}},
       "monthly_token_budget",
       "missing"},
      {"project: budget 999",
       parse_as<TeamProjectCreateRequest>,
       {{"name", "Ops"}, {"monthly_token_budget", 999}},
       "monthly_token_budget",
       "greater_than_equal"},
      {"project: budget 1,000",
       parse_as<TeamProjectCreateRequest>,
       {{"name", "Ops"}, {"monthly_token_budget", 1000}}},
      {"project update: name of one character",
       parse_as<TeamProjectUpdateRequest>,
       {{"name", "O"}},
       "name",
       "string_too_short"},
      // A project may hold less than a team's least budget.
      {"project update: budget 1,000",
       parse_as<TeamProjectUpdateRequest>,
       {{"monthly_token_budget", 1000}}},
      {"project update: budget 1,000,000,000",
       parse_as<TeamProjectUpdateRequest>,
       {{"monthly_token_budget", 1000000000}}},
      {"project update: budget 999",
       parse_as<TeamProjectUpdateRequest>,
       {{"monthly_token_budget", 999}},
       "monthly_token_budget",
       "greater_than_equal"},
      {"project update: budget 1,000,000,001",
       parse_as<TeamProjectUpdateRequest>,
       {{"monthly_token_budget", 1000000001}},
       "monthly_token_budget",
       "less_than_equal"},
      {"assignment: null project removes it",
       parse_as<TeamProjectAssignmentRequest>,
       {{"project_id", nullptr}}},
      {"assignment: project id of 7 characters",
       parse_as<TeamProjectAssignmentRequest>,
       {{"project_id", "prj_123"}},
       "project_id",
       "string_too_short"},
      {"assignment: project id of 8 characters",
       parse_as<TeamProjectAssignmentRequest>,
       {{"project_id", "prj_1234"}}},
      {"invitation: no role", parse_as<TeamInvitationCreateRequest>, {{"phone", "138000"}}},
      {"invitation: role owner",
       parse_as<TeamInvitationCreateRequest>,
       {{"phone", "13800000000"}, {"role", "owner"}},
       "role",
       "string_pattern_mismatch"},
      {"invitation: phone of 5 characters",
       parse_as<TeamInvitationCreateRequest>,
       {{"phone", "13800"}},
       "phone",
       "string_too_short"},
      {"invitation: phone of 33 characters",
       parse_as<TeamInvitationCreateRequest>,
       {{"phone", std::string(33, '1')}},
       "phone",
       "string_too_long"},
      {"accept: invite id of 7 characters",
       parse_as<TeamInvitationAcceptRequest>,
       {{"invite_id", "inv_123"}},
       "invite_id",
       "string_too_short"},
      {"accept: invite id of 81 characters",
       parse_as<TeamInvitationAcceptRequest>,
       {{"invite_id", std::string(81, 'i')}},
       "invite_id",
       "string_too_long"},
      {"member: role is required", parse_as<TeamMemberUpdateRequest>, json::object(), "role",
       "missing"},
      {"member: role admin", parse_as<TeamMemberUpdateRequest>, {{"role", "admin"}}},
      {"workspace: budget status outside the three", parse_as<TeamWorkspaceItem>, over_status,
       "budget_status", "string_pattern_mismatch"},
      {"workspace: negative usage percent", parse_as<TeamWorkspaceItem>, negative_percent,
       "monthly_token_usage_percent", "greater_than_equal"},
  });
  // The table shows only that a body is accepted, so the defaults it leads to are read here. A
  // team with just a name gets a budget of 2,000,000.
  EXPECT_EQ(parse_record<TeamWorkspaceCreateRequest>(json{{"name", "QA"}}).monthly_token_budget,
            2000000);
  // The phone has 6 characters, the shortest that passes, and an invitation without a role gives
  // the plain member role.
  EXPECT_EQ(parse_record<TeamInvitationCreateRequest>(json{{"phone", "138000"}}).role, "member");
}

// Key order is part of what is checked: the helper collects keys from an ordered JSON value,
// whereas a plain one would sort them by name and hide a change.
TEST(TeamRecordsTest, AnswersInFieldOrderWithDefaults) {
  EXPECT_EQ(testing::written_keys(TeamWorkspaceItem{}),
            (std::vector<std::string>{
                "team_id", "name", "current_role", "monthly_token_budget", "monthly_token_used",
                "monthly_token_remaining", "monthly_token_usage_percent", "budget_status",
                "member_limit", "members", "invitations", "created_at", "updated_at"}));
  // A project counts requests and failures where a team has a role, a member limit and
  // invitations, so the two lists cannot be shared.
  EXPECT_EQ(testing::written_keys(TeamProjectItem{}),
            (std::vector<std::string>{
                "project_id", "name", "monthly_token_budget", "monthly_token_used",
                "monthly_token_remaining", "monthly_token_usage_percent", "budget_status",
                "request_count", "failed_request_count", "members", "created_at", "updated_at"}));
  // Gives the identity, budget and times but no usage, so the checks below read values that the
  // record filled in itself.
  const auto project = parse_record<TeamProjectItem>(json{{"project_id", "prj_1"},
                                                          {"name", "Ops"},
                                                          {"monthly_token_budget", 5000},
                                                          {"created_at", 1},
                                                          {"updated_at", 2}});
  // With no usage given, the status is healthy and the percent 0, two defaults that agree with
  // each other.
  EXPECT_EQ(project.budget_status, "healthy");
  EXPECT_EQ(project.monthly_token_usage_percent, 0);
  EXPECT_TRUE(project.members.empty());
  // Comparing the full text fixes order and empty forms together: an absent workspace is written
  // as null, while absent invitations become an empty list, so a client can loop over them without
  // a null check.
  EXPECT_EQ(record_json_text(parse_record<PortalUserTeamResponse>(json{
                {"available", true}, {"management_available", false}, {"preview_mode", false}})),
            R"({"available":true,"management_available":false,"preview_mode":false,)"
            R"("workspace":null,"pending_invitations":[]})");
}

}  // namespace
}  // namespace tessaron::protocol
