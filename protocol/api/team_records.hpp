/*
 * Plain structs that hold parsed requests and the answers to be written, each with a static
 * descriptor() that ties its members to JSON keys. The member initialisers do real work: they are
 * what remains when a key with a default is absent. std::optional marks values for which absence
 * has its own meaning, such as an untouched field in an update. Rows are defined before the
 * answers that hold them, an order the optional workspace member needs because it stores a
 * complete TeamWorkspaceItem.
 */
#pragma once

// Bodies of the portal's team routes: the team workspace and its monthly
// token budget, invitations by phone number, member roles, projects with
// their own budgets and member assignment, and the team audit view.
// `phone_hint` is always a masked phone number. Field declarations live in
// team_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::protocol {

struct TeamWorkspaceCreateRequest {
  std::string name;
  // Applies when the key is left out. It must itself lie within the workspace range of 10,000 to
  // 1,000,000,000 set in the descriptor.
  std::int64_t monthly_token_budget = 2000000;
  static const RecordDescriptor& descriptor();
};

// nullopt means the field was not given, so whoever applies the update must test each member
// before using it.
struct TeamWorkspaceUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::int64_t> monthly_token_budget;
  static const RecordDescriptor& descriptor();
};

struct TeamInvitationCreateRequest {
  std::string phone;
  // Gives the lesser of the two roles when the body names none.
  std::string role = "member";  // admin or member
  static const RecordDescriptor& descriptor();
};

struct TeamInvitationAcceptRequest {
  std::string invite_id;
  static const RecordDescriptor& descriptor();
};

struct TeamMemberUpdateRequest {
  std::string role;  // admin or member
  static const RecordDescriptor& descriptor();
};

// A project's budget has no default: the creator must give one.
struct TeamProjectCreateRequest {
  std::string name;
  // Only the state before parsing. The field is required and 0 lies under the project floor of
  // 1,000, so a parsed request does not end up with it.
  std::int64_t monthly_token_budget = 0;
  static const RecordDescriptor& descriptor();
};

// The same shape as the workspace update; the two differ in the budget floor their descriptors
// apply.
struct TeamProjectUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::int64_t> monthly_token_budget;
  static const RecordDescriptor& descriptor();
};

// A null project id removes the member from their project.
struct TeamProjectAssignmentRequest {
  std::optional<std::string> project_id;
  static const RecordDescriptor& descriptor();
};

struct TeamMemberItem {
  std::string member_id;
  std::string display_name;
  std::string phone_hint;
  std::string role;
  bool is_current_user = false;
  std::int64_t joined_at = 0;
  static const RecordDescriptor& descriptor();
};

struct TeamInvitationItem {
  std::string invite_id;
  std::string team_id;
  std::string team_name;
  std::string phone_hint;
  std::string role;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  static const RecordDescriptor& descriptor();
};

struct TeamWorkspaceItem {
  std::string team_id;
  std::string name;
  std::string current_role;
  // Budget, used and remaining are stored separately and nothing in the struct keeps them in step.
  // Code that fills one must fill the others too.
  std::int64_t monthly_token_budget = 0;
  std::int64_t monthly_token_used = 0;
  std::int64_t monthly_token_remaining = 0;
  // A whole number, so a share such as 66.6 has to be rounded or cut before it is stored. It may
  // exceed 100.
  std::int64_t monthly_token_usage_percent = 0;
  std::string budget_status = "healthy";  // healthy, warning or exhausted
  std::int64_t member_limit = 0;
  std::vector<TeamMemberItem> members;
  std::vector<TeamInvitationItem> invitations;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static const RecordDescriptor& descriptor();
};

struct PortalUserTeamResponse {
  bool available = false;
  bool management_available = false;
  bool preview_mode = false;
  // Empty when there is no workspace to show. Test it before reading members or budgets from it.
  std::optional<TeamWorkspaceItem> workspace;
  std::vector<TeamInvitationItem> pending_invitations;
  static const RecordDescriptor& descriptor();
};

struct TeamAuditMemberItem {
  std::string display_name;
  std::string phone_hint;
  std::string role;
  std::string status;
  std::int64_t request_count = 0;
  std::int64_t token_usage = 0;
  std::int64_t failed_request_count = 0;
  std::int64_t streaming_request_count = 0;
  // Null stands for no recorded request, which a 0 would blur with a real time value.
  std::optional<std::int64_t> last_request_at;
  static const RecordDescriptor& descriptor();
};

struct TeamAuditCallItem {
  std::string request_id;
  std::string display_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string model;
  std::string client_tool;
  std::int64_t total_tokens = 0;
  std::string status;
  bool streaming_requested = false;
  // Null means no latency is known, as opposed to a latency of 0.
  std::optional<std::int64_t> latency_ms;
  bool proof_verified = false;
  std::int64_t created_at = 0;
  static const RecordDescriptor& descriptor();
};

struct PortalUserTeamAuditResponse {
  std::string team_id;
  std::string team_name;
  // A number like the other time fields, not a month name or date text.
  std::int64_t month_start = 0;
  std::int64_t request_count = 0;
  std::int64_t token_usage = 0;
  std::int64_t failed_request_count = 0;
  std::vector<TeamAuditMemberItem> members;
  std::vector<TeamAuditCallItem> recent_calls;
  static const RecordDescriptor& descriptor();
};

struct TeamProjectMemberItem {
  std::string member_id;
  std::string display_name;
  std::string role;
  static const RecordDescriptor& descriptor();
};

struct TeamProjectItem {
  std::string project_id;
  std::string name;
  // The initial 0 is below what a create request accepts, so a default-built item does not
  // describe a project that could be requested.
  std::int64_t monthly_token_budget = 0;
  std::int64_t monthly_token_used = 0;
  std::int64_t monthly_token_remaining = 0;
  std::int64_t monthly_token_usage_percent = 0;
  std::string budget_status = "healthy";  // healthy, warning or exhausted
  std::int64_t request_count = 0;
  std::int64_t failed_request_count = 0;
  // Holds the reduced member rows, not TeamMemberItem, so phone hints do not appear under a
  // project.
  std::vector<TeamProjectMemberItem> members;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static const RecordDescriptor& descriptor();
};

struct PortalUserTeamProjectsResponse {
  std::string team_id;
  // Starts as false, so a default-built answer grants no management.
  bool can_manage = false;
  std::vector<TeamProjectItem> projects;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
