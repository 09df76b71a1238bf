/*
 * Builds the field tables for the portal's team records. Each descriptor() pairs JSON key names
 * with members of its own struct and attaches the rules a value must meet. Request tables carry
 * length, range and choice limits, while the tables for answers mostly name their fields and mark
 * those that may be left out. A field without has_default() is required; with it, an absent key
 * leaves the initial value the header gives the member. The small templates at the top keep the
 * name rule and the budget usage pair the same across records, and joined() strings field lists
 * together where a record uses shared ones.
 */
#include "protocol/api/team_records.hpp"

#include "protocol/api/field_rules.hpp"

namespace tessaron::protocol {

using api_rules::joined;

namespace {

// Floor for a workspace budget, ten times the project floor. A budget of 5,000 tokens therefore
// fits a project but is too small for a workspace.
constexpr std::int64_t kTeamBudgetMin = 10'000;
constexpr std::int64_t kProjectBudgetMin = 1'000;
// One ceiling serves both workspaces and projects, on create and on update. The header's workspace
// default of 2,000,000 has to stay between kTeamBudgetMin and this value.
constexpr std::int64_t kBudgetMax = 1'000'000'000;

// Roles a request may ask for. The invitation and the member update both read this list, so a role
// added here opens up in both at once. The role fields of the answer records are not checked
// against it.
std::vector<std::string> team_roles() { return {"admin", "member"}; }
std::vector<std::string> budget_statuses() { return {"healthy", "warning", "exhausted"}; }

// Takes the record as a template argument so that &R::name picks that record's own member: a plain
// string in the create requests, an optional string in the updates. It returns the Field by value,
// which lets the updates chain has_default() onto the same length rule. The workspace and project
// items declare their name directly and carry no length limit.
template <typename R>
Field name_field() {
  return field<&R::name>("name").length(2, 80);
}

// Usage against a budget, as workspaces and projects both report it.
template <typename R>
std::vector<Field> budget_use_fields() {
  // The percentage has a floor of 0 but no ceiling, so usage beyond the budget, such as 120, can
  // still be reported. If both keys are absent, the header's initial values stand: 0 percent and
  // healthy. Callers splice the pair in after their token counts, so the order here is part of the
  // order of the whole record.
  return {
      field<&R::monthly_token_usage_percent>("monthly_token_usage_percent")
          .at_least(0)
          .has_default(),
      field<&R::budget_status>("budget_status").pattern_one_of(budget_statuses()).has_default(),
  };
}

}  // namespace

// Like the other descriptors here, the table is a function-local static: it is built on the first
// call, C++ makes that first build thread-safe, and the returned reference stays valid until
// static objects are destroyed at exit. The name is required, while a missing budget leaves
// 2,000,000 in place.
const RecordDescriptor& TeamWorkspaceCreateRequest::descriptor() {
  using R = TeamWorkspaceCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamWorkspaceCreateRequest", {
                                        name_field<R>(),
                                        field<&R::monthly_token_budget>("monthly_token_budget")
                                            .range(kTeamBudgetMin, kBudgetMax)
                                            .has_default(),
                                    });
  return d;
}

// Both fields may be absent, and an absent one stays nullopt, so the caller can tell a value that
// was not sent from one that was. The limits still hold for a value that is given: a budget of
// 5,000 falls under the workspace floor here just as it does on create.
const RecordDescriptor& TeamWorkspaceUpdateRequest::descriptor() {
  using R = TeamWorkspaceUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamWorkspaceUpdateRequest", {
                                        name_field<R>().has_default(),
                                        field<&R::monthly_token_budget>("monthly_token_budget")
                                            .range(kTeamBudgetMin, kBudgetMax)
                                            .has_default(),
                                    });
  return d;
}

// The phone rule looks at length alone, so digits and country codes are not checked at this point.
// When the role is missing the invitation is for a member; admin has to be named outright.
const RecordDescriptor& TeamInvitationCreateRequest::descriptor() {
  using R = TeamInvitationCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamInvitationCreateRequest",
      {
          field<&R::phone>("phone").length(6, 32),
          field<&R::role>("role").pattern_one_of(team_roles()).has_default(),
      });
  return d;
}

// Only the length of the id is checked. Whether such an invitation exists, is still open or
// belongs to the caller cannot be told from a parsed record.
const RecordDescriptor& TeamInvitationAcceptRequest::descriptor() {
  using R = TeamInvitationAcceptRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamInvitationAcceptRequest", {field<&R::invite_id>("invite_id").length(8, 80)});
  return d;
}

// Unlike in the invitation, the role has no default. A body without it is an error rather than a
// silent change to member.
const RecordDescriptor& TeamMemberUpdateRequest::descriptor() {
  using R = TeamMemberUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamMemberUpdateRequest", {field<&R::role>("role").pattern_one_of(team_roles())});
  return d;
}

// The budget lacks has_default(), so the 0 in the struct never stands in for a missing value. The
// range covers this one project only; nothing here compares it with the workspace budget or with
// the sum of other projects.
const RecordDescriptor& TeamProjectCreateRequest::descriptor() {
  using R = TeamProjectCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamProjectCreateRequest", {
                                      name_field<R>(),
                                      field<&R::monthly_token_budget>("monthly_token_budget")
                                          .range(kProjectBudgetMin, kBudgetMax),
                                  });
  return d;
}

// Follows the workspace update in leaving absent fields as nullopt, but with the lower project
// floor: 1,000 is the smallest budget, not 10,000.
const RecordDescriptor& TeamProjectUpdateRequest::descriptor() {
  using R = TeamProjectUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamProjectUpdateRequest", {
                                      name_field<R>().has_default(),
                                      field<&R::monthly_token_budget>("monthly_token_budget")
                                          .range(kProjectBudgetMin, kBudgetMax)
                                          .has_default(),
                                  });
  return d;
}

// An absent project_id leaves nullopt, the same state an explicit null gives. An empty object thus
// reads as a removal, and code behind this record cannot tell the two apart.
const RecordDescriptor& TeamProjectAssignmentRequest::descriptor() {
  using R = TeamProjectAssignmentRequest;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("TeamProjectAssignmentRequest",
                              {field<&R::project_id>("project_id").length(8, 80).has_default()});
  return d;
}

// The role is plain text here, so a value outside team_roles() would not be stopped by this table.
// Leaving out is_current_user means false.
const RecordDescriptor& TeamMemberItem::descriptor() {
  using R = TeamMemberItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamMemberItem", {
                            field<&R::member_id>("member_id"),
                            field<&R::display_name>("display_name"),
                            field<&R::phone_hint>("phone_hint"),
                            field<&R::role>("role"),
                            field<&R::is_current_user>("is_current_user").has_default(),
                            field<&R::joined_at>("joined_at"),
                        });
  return d;
}

// No field has a default, so each of the eight keys must be there when the record is read. The
// status has no fixed set of values at this level.
const RecordDescriptor& TeamInvitationItem::descriptor() {
  using R = TeamInvitationItem;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("TeamInvitationItem", {
                                                        field<&R::invite_id>("invite_id"),
                                                        field<&R::team_id>("team_id"),
                                                        field<&R::team_name>("team_name"),
                                                        field<&R::phone_hint>("phone_hint"),
                                                        field<&R::role>("role"),
                                                        field<&R::status>("status"),
                                                        field<&R::created_at>("created_at"),
                                                        field<&R::expires_at>("expires_at"),
                                                    });
  return d;
}

// joined() takes two lists at a time, hence the nesting: six leading fields, then the usage pair,
// then five trailing ones, 13 in all. The sequence matches the member order in the struct; moving
// the shared pair to either end would change the field order.
const RecordDescriptor& TeamWorkspaceItem::descriptor() {
  using R = TeamWorkspaceItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamWorkspaceItem",
      joined(
          {
              field<&R::team_id>("team_id"),
              field<&R::name>("name"),
              field<&R::current_role>("current_role"),
              field<&R::monthly_token_budget>("monthly_token_budget"),
              field<&R::monthly_token_used>("monthly_token_used"),
              field<&R::monthly_token_remaining>("monthly_token_remaining"),
          },
          joined(budget_use_fields<R>(), {
                                             field<&R::member_limit>("member_limit"),
                                             field<&R::members>("members").has_default(),
                                             field<&R::invitations>("invitations").has_default(),
                                             field<&R::created_at>("created_at"),
                                             field<&R::updated_at>("updated_at"),
                                         })));
  return d;
}

// The workspace may be absent while pending_invitations has entries, which is how a user with
// invitations but no team can be described. The three flags have no default and must be stated.
const RecordDescriptor& PortalUserTeamResponse::descriptor() {
  using R = PortalUserTeamResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserTeamResponse",
      {
          field<&R::available>("available"),
          field<&R::management_available>("management_available"),
          field<&R::preview_mode>("preview_mode"),
          field<&R::workspace>("workspace").has_default(),
          field<&R::pending_invitations>("pending_invitations").has_default(),
      });
  return d;
}

// The counters fall back to 0 and last_request_at to null, so a member without requests needs no
// special form. The row has no member id; display_name and phone_hint are what identify it, and
// nothing here makes them unique.
const RecordDescriptor& TeamAuditMemberItem::descriptor() {
  using R = TeamAuditMemberItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamAuditMemberItem",
      {
          field<&R::display_name>("display_name"),
          field<&R::phone_hint>("phone_hint"),
          field<&R::role>("role"),
          field<&R::status>("status"),
          field<&R::request_count>("request_count").has_default(),
          field<&R::token_usage>("token_usage").has_default(),
          field<&R::failed_request_count>("failed_request_count").has_default(),
          field<&R::streaming_request_count>("streaming_request_count").has_default(),
          field<&R::last_request_at>("last_request_at").has_default(),
      });
  return d;
}

// The project id and name are both optional, and no rule ties one to the other. A missing latency
// stays null, which differs from a measured 0. A missing proof_verified reads as false, so absence
// cannot pass for a verified proof.
const RecordDescriptor& TeamAuditCallItem::descriptor() {
  using R = TeamAuditCallItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamAuditCallItem", {
                               field<&R::request_id>("request_id"),
                               field<&R::display_name>("display_name"),
                               field<&R::project_id>("project_id").has_default(),
                               field<&R::project_name>("project_name").has_default(),
                               field<&R::model>("model"),
                               field<&R::client_tool>("client_tool"),
                               field<&R::total_tokens>("total_tokens").has_default(),
                               field<&R::status>("status"),
                               field<&R::streaming_requested>("streaming_requested").has_default(),
                               field<&R::latency_ms>("latency_ms").has_default(),
                               field<&R::proof_verified>("proof_verified").has_default(),
                               field<&R::created_at>("created_at"),
                           });
  return d;
}

// The team totals are fields of their own. They are not computed from the member rows or recent
// calls, and no rule here checks that they add up.
const RecordDescriptor& PortalUserTeamAuditResponse::descriptor() {
  using R = PortalUserTeamAuditResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserTeamAuditResponse",
      {
          field<&R::team_id>("team_id"),
          field<&R::team_name>("team_name"),
          field<&R::month_start>("month_start"),
          field<&R::request_count>("request_count").has_default(),
          field<&R::token_usage>("token_usage").has_default(),
          field<&R::failed_request_count>("failed_request_count").has_default(),
          field<&R::members>("members").has_default(),
          field<&R::recent_calls>("recent_calls").has_default(),
      });
  return d;
}

// A slimmer row than TeamMemberItem: it leaves out phone_hint, joined_at and the current user
// flag.
const RecordDescriptor& TeamProjectMemberItem::descriptor() {
  using R = TeamProjectMemberItem;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("TeamProjectMemberItem", {
                                                           field<&R::member_id>("member_id"),
                                                           field<&R::display_name>("display_name"),
                                                           field<&R::role>("role"),
                                                       });
  return d;
}

// Used and remaining may be left out here, whereas TeamWorkspaceItem requires them. Neither is
// derived from the other: reading a budget of 50,000 with both keys absent gives 0 used and 0
// remaining, not 50,000 remaining. With the usage pair spliced in, the record has 12 fields.
const RecordDescriptor& TeamProjectItem::descriptor() {
  using R = TeamProjectItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TeamProjectItem",
      joined(
          {
              field<&R::project_id>("project_id"),
              field<&R::name>("name"),
              field<&R::monthly_token_budget>("monthly_token_budget"),
              field<&R::monthly_token_used>("monthly_token_used").has_default(),
              field<&R::monthly_token_remaining>("monthly_token_remaining").has_default(),
          },
          joined(budget_use_fields<R>(),
                 {
                     field<&R::request_count>("request_count").has_default(),
                     field<&R::failed_request_count>("failed_request_count").has_default(),
                     field<&R::members>("members").has_default(),
                     field<&R::created_at>("created_at"),
                     field<&R::updated_at>("updated_at"),
                 })));
  return d;
}

// A missing project list reads as empty, but can_manage must be given, so permission is not
// inferred from its absence.
const RecordDescriptor& PortalUserTeamProjectsResponse::descriptor() {
  using R = PortalUserTeamProjectsResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserTeamProjectsResponse", {
                                            field<&R::team_id>("team_id"),
                                            field<&R::can_manage>("can_manage"),
                                            field<&R::projects>("projects").has_default(),
                                        });
  return d;
}

}  // namespace tessaron::protocol
