#pragma once

// Team workspaces: an owner's portal account gathers admins and members by
// phone invitation, shares a monthly token budget and splits it into
// projects. Each member keeps its own relay account; the team's usage is
// the usage of those accounts while they belong to the team.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/team_records.hpp"
#include "relay/store/operation_defaults.hpp"

namespace tessaron::relay::store {

inline constexpr std::int64_t TEAM_INVITATION_TTL_SECONDS = 604800;
inline constexpr std::int64_t TEAM_PROJECT_LIMIT = 20;
inline constexpr std::int64_t TEAM_AUDIT_MAX_RECENT_CALLS = 5000;

inline constexpr std::string_view TEAM_ROLE_OWNER = "owner";
inline constexpr std::string_view TEAM_ROLE_ADMIN = "admin";
inline constexpr std::string_view TEAM_ROLE_MEMBER = "member";

inline constexpr std::string_view TEAM_BUDGET_HEALTHY = "healthy";
inline constexpr std::string_view TEAM_BUDGET_WARNING = "warning";
inline constexpr std::string_view TEAM_BUDGET_EXHAUSTED = "exhausted";

// What team_monthly_budget_violation names when a call would not fit.
inline constexpr std::string_view TEAM_BUDGET_VIOLATION_TEAM = "team";
inline constexpr std::string_view TEAM_BUDGET_VIOLATION_PROJECT = "project";

inline constexpr std::string_view TEAM_ADMIN_ROLE_REQUIRED = "team admin role is required";
inline constexpr std::string_view TEAM_OWNER_ROLE_REQUIRED = "team owner role is required";
inline constexpr std::string_view TEAM_ACCOUNT_ALREADY_MEMBER = "account already belongs to a team";
inline constexpr std::string_view TEAM_MEMBER_LIMIT_REACHED = "team member limit reached";
inline constexpr std::string_view TEAM_INVITATION_NOT_FOR_ACCOUNT =
    "invitation does not belong to this account";
inline constexpr std::string_view TEAM_OWNER_ROLE_FIXED = "team owner role cannot be changed";
inline constexpr std::string_view TEAM_OWNER_NOT_REMOVABLE = "team owner cannot be removed";
inline constexpr std::string_view TEAM_PROJECT_BUDGET_TOO_HIGH =
    "project budget cannot exceed team budget";
inline constexpr std::string_view TEAM_PROJECT_LIMIT_REACHED = "team project limit reached";
inline constexpr std::string_view TEAM_PROJECT_NAME_TAKEN = "active project name already exists";

inline constexpr std::string_view TEAM_WORKSPACE_NOT_PERSISTED = "team workspace was not persisted";
inline constexpr std::string_view TEAM_MEMBERSHIP_NOT_PERSISTED =
    "team membership was not persisted";
inline constexpr std::string_view TEAM_WORKSPACE_GONE_AFTER_UPDATE =
    "team workspace disappeared after update";
inline constexpr std::string_view TEAM_INVITATION_NOT_PERSISTED =
    "team invitation was not persisted";

inline constexpr std::string_view TEAM_PHONE_HINT_NONE = "未绑定手机号";
inline constexpr std::string_view TEAM_MEMBER_DEFAULT_NAME = "团队成员";

// The budget fields every team and project view shows.
struct TeamBudgetFields {
  std::int64_t remaining = 0;
  std::int64_t usage_percent = 0;
  std::string_view status = TEAM_BUDGET_HEALTHY;

  friend bool operator==(const TeamBudgetFields&, const TeamBudgetFields&) = default;
};

// `used` comes from token counts upstreams report, so any value must give
// an answer: the percent is worked out in 128 bits and saturates.
TeamBudgetFields team_budget_fields(std::int64_t used, std::int64_t budget);

// The phone trimmed; "未绑定手机号" below 7 characters, else the first 3,
// "****" and the last 4.
std::string team_phone_hint(std::optional<std::string_view> phone);

// The first second of the UTC calendar month holding `unix_seconds`.
std::int64_t utc_month_start(std::int64_t unix_seconds);

}  // namespace tessaron::relay::store
