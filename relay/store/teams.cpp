#include "relay/store/teams.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "protocol/ascii_text.hpp"
#include "protocol/mac.hpp"
#include "protocol/tool_identity.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/token_reservations.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::size_t TEAM_ID_RANDOM_BYTES = 10;
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

std::string new_team_id(platform::RandomSource& random, std::string_view prefix) {
  return std::string(prefix) + random.hex(TEAM_ID_RANDOM_BYTES);
}

struct MemberRow {
  std::string member_id;
  std::string team_id;
  std::int64_t portal_account_id = 0;
  std::string tenant_id;
  std::string role;
  std::string status;
  std::int64_t joined_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
};

const TableColumns kMemberColumns{
    column("m.member_id", &MemberRow::member_id),
    column("m.team_id", &MemberRow::team_id),
    column("m.portal_account_id", &MemberRow::portal_account_id),
    column("m.tenant_id", &MemberRow::tenant_id),
    column("m.role", &MemberRow::role),
    column("m.status", &MemberRow::status),
    column("m.joined_at", &MemberRow::joined_at),
    column("m.updated_at", &MemberRow::updated_at),
    column("p.display_name", &MemberRow::display_name),
    column("p.phone", &MemberRow::phone),
};

const std::string kMemberSelect =
    "SELECT " + kMemberColumns.list() +
    " FROM team_members m LEFT JOIN portal_accounts p ON p.id = m.portal_account_id ";

// Owner, admins, members; then join time and id.
constexpr std::string_view kMemberOrder =
    "ORDER BY CASE m.role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, "
    "m.joined_at, m.member_id";

MemberRow member_from_row(const Row& row) { return kMemberColumns.read(row); }

std::string member_display_name(const MemberRow& member) {
  if (member.display_name) {
    const auto trimmed = protocol::ascii_trim(*member.display_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(TEAM_MEMBER_DEFAULT_NAME);
}

// Every member the team ever had, active or removed, in view order.
std::vector<MemberRow> team_members_ever(Connection& db, std::string_view team_id) {
  return read_rows(
      db.query(kMemberSelect + "WHERE m.team_id = ?1 " + std::string(kMemberOrder), {team_id}),
      member_from_row);
}

std::vector<MemberRow> active_team_members(Connection& db, std::string_view team_id) {
  return read_rows(db.query(kMemberSelect + "WHERE m.team_id = ?1 AND m.status = 'active' " +
                                std::string(kMemberOrder),
                            {team_id}),
                   member_from_row);
}

std::optional<MemberRow> active_membership_of_account(Connection& db,
                                                      std::int64_t portal_account_id) {
  return first_row(db,
                   kMemberSelect +
                       "JOIN team_workspaces w ON w.team_id = m.team_id "
                       "WHERE m.portal_account_id = ?1 AND m.status = 'active' "
                       "AND w.status = 'active'",
                   {portal_account_id}, member_from_row);
}

std::optional<MemberRow> active_member_of_team(Connection& db, std::string_view team_id,
                                               std::int64_t portal_account_id) {
  return first_row(db,
                   kMemberSelect +
                       "JOIN team_workspaces w ON w.team_id = m.team_id "
                       "WHERE m.team_id = ?1 AND m.portal_account_id = ?2 "
                       "AND m.status = 'active' AND w.status = 'active'",
                   {team_id, portal_account_id}, member_from_row);
}

MemberRow require_admin(Connection& db, std::string_view team_id, std::int64_t actor) {
  auto member = active_member_of_team(db, team_id, actor);
  if (!member || (member->role != TEAM_ROLE_OWNER && member->role != TEAM_ROLE_ADMIN)) {
    throw PermissionError(StoreRefusal::TeamAdminRoleRequired);
  }
  return *member;
}

void require_owner(Connection& db, std::string_view team_id, std::int64_t actor) {
  const auto member = active_member_of_team(db, team_id, actor);
  if (!member || member->role != TEAM_ROLE_OWNER) {
    throw PermissionError(StoreRefusal::TeamOwnerRoleRequired);
  }
}

// Runs as the first statement of the operation's transaction: the write
// lock it takes then serialises the member-limit checks that follow.
void expire_stale_invitations(Connection& db, std::int64_t now) {
  db.execute(
      "UPDATE team_invitations SET status = 'expired', updated_at = ?1 "
      "WHERE status = 'pending' AND expires_at <= ?1",
      {now});
}

struct TeamRow {
  std::string team_id;
  std::string name;
  std::int64_t owner_portal_account_id = 0;
  std::int64_t monthly_token_budget = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

std::optional<TeamRow> active_team(Connection& db, std::string_view team_id) {
  return first_row(db,
                   "SELECT team_id, name, owner_portal_account_id, monthly_token_budget, "
                   "created_at, updated_at FROM team_workspaces "
                   "WHERE team_id = ?1 AND status = 'active'",
                   {team_id}, [](const Row& row) {
                     return TeamRow{row.text("team_id"),
                                    row.text("name"),
                                    row.integer("owner_portal_account_id"),
                                    row.integer("monthly_token_budget"),
                                    row.integer("created_at"),
                                    row.integer("updated_at")};
                   });
}

std::optional<std::string> owner_tenant_id_db(Connection& db, std::string_view team_id) {
  const auto row = db.query_one(
      "SELECT p.linked_account_id AS linked, "
      "(SELECT m.tenant_id FROM team_members m WHERE m.team_id = w.team_id "
      " AND m.portal_account_id = w.owner_portal_account_id AND m.role = 'owner' "
      " ORDER BY m.joined_at LIMIT 1) AS member_tenant "
      "FROM team_workspaces w LEFT JOIN portal_accounts p ON p.id = w.owner_portal_account_id "
      "WHERE w.team_id = ?1 AND w.status = 'active'",
      {team_id});
  if (!row) return std::nullopt;
  if (auto linked = row->optional_text("linked"); linked && !linked->empty()) return linked;
  return row->optional_text("member_tenant");
}

std::int64_t member_limit_db(Connection& db, std::string_view team_id, std::int64_t now) {
  const auto owner = owner_tenant_id_db(db, team_id);
  if (!owner) return TEAM_MEMBER_LIMIT;
  const auto row = db.query_one(
      "SELECT seat_count FROM billing_orders "
      "WHERE tenant_id = ?1 AND status = 'paid' AND order_type = 'subscription' "
      "AND plan_code = 'user_team' AND subscription_expires_at > ?2 "
      "ORDER BY subscription_expires_at DESC, order_id DESC LIMIT 1",
      {*owner, now});
  if (!row) return TEAM_MEMBER_LIMIT;
  const auto seats = row->optional_integer("seat_count");
  if (!seats) return TEAM_MEMBER_LIMIT;
  return std::clamp<std::int64_t>(*seats, 1, TEAM_MEMBER_LIMIT);
}

const TableColumns kInvitationColumns{
    column("i.invite_id", &protocol::TeamInvitationItem::invite_id),
    column("i.team_id", &protocol::TeamInvitationItem::team_id),
    column("w.name AS team_name", &protocol::TeamInvitationItem::team_name),
    column("i.invited_phone_hint", &protocol::TeamInvitationItem::phone_hint),
    column("i.role", &protocol::TeamInvitationItem::role),
    column("i.status", &protocol::TeamInvitationItem::status),
    column("i.created_at", &protocol::TeamInvitationItem::created_at),
    column("i.expires_at", &protocol::TeamInvitationItem::expires_at),
};

protocol::TeamInvitationItem invitation_from_row(const Row& row) {
  return kInvitationColumns.read(row);
}

const std::string kInvitationSelect =
    "SELECT " + kInvitationColumns.list() +
    " FROM team_invitations i JOIN team_workspaces w ON w.team_id = i.team_id ";

std::optional<protocol::TeamInvitationItem> invitation_item(Connection& db,
                                                            std::string_view invite_id) {
  return first_row(db, kInvitationSelect + "WHERE i.invite_id = ?1", {invite_id},
                   invitation_from_row);
}

// Month usage of every member the team had, each counted only while it
// belonged to the team.
std::int64_t team_month_usage(Connection& db, std::string_view team_id, std::int64_t month_start) {
  std::int64_t used = 0;
  for (const auto& row : db.query(
           "SELECT tenant_id, joined_at, status, updated_at FROM team_members WHERE team_id = ?1",
           {team_id})) {
    const bool removed = row.text("status") != "active";
    used =
        saturating_add(used, account_token_usage(db, row.text("tenant_id"),
                                                 std::max(month_start, row.integer("joined_at")),
                                                 removed ? row.integer("updated_at") : kOpenEnd));
  }
  return used;
}

struct ProjectUsage {
  std::int64_t used = 0;
  std::int64_t request_count = 0;
  std::int64_t failed_request_count = 0;
};

// Usage of a project: the events of each assigned member's account inside
// that assignment's window.
ProjectUsage project_month_usage(Connection& db, std::string_view project_id,
                                 std::int64_t month_start) {
  ProjectUsage usage;
  for (const auto& row :
       db.query("SELECT m.tenant_id AS tenant_id, a.assigned_at AS assigned_at, "
                "a.status AS status, a.updated_at AS updated_at "
                "FROM team_project_assignments a JOIN team_members m ON m.member_id = a.member_id "
                "WHERE a.project_id = ?1",
                {project_id})) {
    const bool ended = row.text("status") != "active";
    const auto window = account_call_counts(db, row.text("tenant_id"),
                                            std::max(month_start, row.integer("assigned_at")),
                                            ended ? row.integer("updated_at") : kOpenEnd);
    usage.used = saturating_add(usage.used, window.tokens);
    usage.request_count = saturating_add(usage.request_count, window.requests);
    usage.failed_request_count = saturating_add(usage.failed_request_count, window.failed);
  }
  return usage;
}

std::optional<protocol::TeamWorkspaceItem> workspace_view(Connection& db, std::string_view team_id,
                                                          std::int64_t actor, std::int64_t now) {
  const auto team = active_team(db, team_id);
  if (!team) return std::nullopt;
  const auto self = active_member_of_team(db, team_id, actor);
  if (!self) return std::nullopt;
  protocol::TeamWorkspaceItem view;
  view.team_id = team->team_id;
  view.name = team->name;
  view.current_role = self->role;
  view.monthly_token_budget = team->monthly_token_budget;
  view.monthly_token_used = team_month_usage(db, team_id, utc_month_start(now));
  const auto fields = team_budget_fields(view.monthly_token_used, view.monthly_token_budget);
  view.monthly_token_remaining = fields.remaining;
  view.monthly_token_usage_percent = fields.usage_percent;
  view.budget_status = std::string(fields.status);
  view.member_limit = member_limit_db(db, team_id, now);
  for (const auto& member : active_team_members(db, team_id)) {
    protocol::TeamMemberItem item;
    item.member_id = member.member_id;
    item.display_name = member_display_name(member);
    item.phone_hint = team_phone_hint(member.phone);
    item.role = member.role;
    item.is_current_user = member.portal_account_id == actor;
    item.joined_at = member.joined_at;
    view.members.push_back(std::move(item));
  }
  view.invitations =
      read_rows(db.query(kInvitationSelect + "WHERE i.team_id = ?1 AND i.status = 'pending' "
                                             "ORDER BY i.created_at DESC, i.invite_id DESC",
                         {team_id}),
                invitation_from_row);
  view.created_at = team->created_at;
  view.updated_at = team->updated_at;
  return view;
}

std::optional<MemberRow> active_member_by_id(Connection& db, std::string_view team_id,
                                             std::string_view member_id) {
  return first_row(
      db, kMemberSelect + "WHERE m.team_id = ?1 AND m.member_id = ?2 AND m.status = 'active'",
      {team_id, member_id}, member_from_row);
}

void end_active_assignments_of_member(Connection& db, std::string_view member_id,
                                      std::int64_t now) {
  db.execute(
      "UPDATE team_project_assignments SET status = 'removed', updated_at = ?2 "
      "WHERE member_id = ?1 AND status = 'active'",
      {member_id, now});
}

void check_project_budget(Connection& db, std::string_view team_id, std::int64_t budget) {
  const auto team = active_team(db, team_id);
  if (!team) throw NotFoundError(std::string(team_id));
  if (budget > team->monthly_token_budget) {
    throw ValueError(StoreRefusal::TeamProjectBudgetTooHigh);
  }
}

bool is_unique_clash(const ConstraintError& e) {
  return e.kind() == ConstraintKind::unique || e.kind() == ConstraintKind::primary_key;
}

template <class F>
void with_project_name_check(F&& write) {
  try {
    write();
  } catch (const ConstraintError& e) {
    if (is_unique_clash(e)) throw ValueError(StoreRefusal::TeamProjectNameTaken);
    throw;
  }
}

bool is_failed_call(const Value& outcome, const Value& failure_code) {
  return (outcome.is_text() && outcome.text() == "failed") ||
         (!failure_code.is_null() && !(failure_code.is_text() && failure_code.text().empty()));
}

struct CallKey {
  std::int64_t created_at = 0;
  std::string request_id;
  std::size_t member = 0;
};

protocol::TeamAuditCallItem team_call_item(Connection& db, const CallKey& key,
                                           const MemberRow& member) {
  protocol::TeamAuditCallItem call;
  call.request_id = key.request_id;
  call.display_name = member_display_name(member);
  call.created_at = key.created_at;
  const auto row = db.query_one(
      "SELECT a.event_json AS event_json, a.event_hash AS event_hash, "
      "a.model_alias AS model_alias, a.merkle_proof_json AS proof, b.root_hash AS root "
      "FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id "
      "WHERE a.request_id = ?1",
      {key.request_id});
  if (!row) return call;
  const auto event = nlohmann::json::parse(row->text("event_json"));
  const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = event.find(name);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto int_of = [&](std::string_view name) -> std::optional<std::int64_t> {
    const auto it = event.find(name);
    if (it == event.end()) return std::nullopt;
    return safe_optional_int(*it);
  };
  const auto nonnegative = [&](std::string_view name) {
    return std::max<std::int64_t>(0, int_of(name).value_or(0));
  };
  call.model = text_of("model_alias").value_or(row->optional_text("model_alias").value_or(""));
  const auto tool = text_of("client_tool");
  call.client_tool = protocol::normalize_client_tool(
      {tool ? std::optional<std::string_view>(*tool) : std::nullopt});
  std::int64_t recorded = nonnegative("token_usage_total");
  if (recorded == 0) recorded = nonnegative("token_usage");
  call.total_tokens = std::max(recorded, saturating_add(nonnegative("token_usage_prompt"),
                                                        nonnegative("token_usage_completion")));
  const auto outcome = text_of("audit_outcome");
  const auto code = event.find("failure_code");
  const bool failed = (outcome && *outcome == "failed") ||
                      (code != event.end() && !code->is_null() &&
                       !(code->is_string() && code->get<std::string>().empty()));
  call.status = failed ? "failed" : "succeeded";
  const auto streaming = event.find("streaming_requested");
  call.streaming_requested =
      streaming != event.end() && streaming->is_boolean() && streaming->get<bool>();
  call.latency_ms = int_of("latency_ms");
  const auto root = row->optional_text("root");
  const auto proof = row->optional_text("proof");
  call.proof_verified = verified_merkle_event(
      row->text("event_hash"), root ? std::optional<std::string_view>(*root) : std::nullopt,
      proof ? std::optional<std::string_view>(*proof) : std::nullopt);
  if (const auto project = db.query_one(
          "SELECT a.project_id AS project_id, p.name AS name "
          "FROM team_project_assignments a JOIN team_projects p ON p.project_id = a.project_id "
          "WHERE a.member_id = ?1 AND a.assigned_at <= ?2 "
          "AND (a.status = 'active' OR a.updated_at >= ?2) "
          "ORDER BY a.assigned_at DESC, a.assignment_id DESC LIMIT 1",
          {member.member_id, key.created_at})) {
    call.project_id = project->text("project_id");
    call.project_name = project->text("name");
  }
  return call;
}

}  // namespace

TeamBudgetFields team_budget_fields(std::int64_t used, std::int64_t budget) {
  TeamBudgetFields fields;
  const __int128 clamped_used = std::max<std::int64_t>(0, used);
  const __int128 percent = clamped_used * 100 / std::max<std::int64_t>(1, budget);
  fields.usage_percent = percent > std::numeric_limits<std::int64_t>::max()
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(percent);
  const __int128 remaining = static_cast<__int128>(budget) - used;
  fields.remaining = remaining <= 0 ? 0
                     : remaining > std::numeric_limits<std::int64_t>::max()
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(remaining);
  if (used >= budget) {
    fields.status = TEAM_BUDGET_EXHAUSTED;
  } else if (fields.usage_percent >= 80) {
    fields.status = TEAM_BUDGET_WARNING;
  }
  return fields;
}

std::string team_phone_hint(std::optional<std::string_view> phone) {
  if (!phone) return std::string(TEAM_PHONE_HINT_NONE);
  const auto trimmed = protocol::ascii_trim(*phone);
  if (trimmed.size() < 7) return std::string(TEAM_PHONE_HINT_NONE);
  return std::string(trimmed.substr(0, 3)) + "****" +
         std::string(trimmed.substr(trimmed.size() - 4));
}

std::int64_t utc_month_start(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  const year_month_day day{floor<days>(at)};
  const sys_days first{day.year() / day.month() / 1};
  return duration_cast<seconds>(first.time_since_epoch()).count();
}

protocol::TeamWorkspaceItem RelayStore::create_team_workspace(std::int64_t portal_account_id,
                                                              std::string_view relay_account_id,
                                                              std::string_view name,
                                                              std::int64_t monthly_token_budget) {
  const std::int64_t now = clock().unix_seconds();
  std::string team_id;
  transaction(TxBegin::immediate, [&](Connection& db) {
    if (active_membership_of_account(db, portal_account_id)) {
      throw ValueError(StoreRefusal::TeamAccountAlreadyMember);
    }
    team_id = new_team_id(random(), "team_");
    db.execute(
        "INSERT INTO team_workspaces (team_id, name, owner_portal_account_id, "
        "monthly_token_budget, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)",
        {team_id, protocol::ascii_trim(name), portal_account_id, monthly_token_budget, now});
    db.execute(
        "INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, "
        "status, joined_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'owner', 'active', ?5, ?5)",
        {new_team_id(random(), "tm_"), team_id, portal_account_id, relay_account_id, now});
  });
  auto lease = connect();
  auto view = workspace_view(*lease, team_id, portal_account_id, now);
  if (!view) throw InternalError(std::string(TEAM_WORKSPACE_NOT_PERSISTED));
  return *view;
}

std::optional<std::string> RelayStore::team_owner_tenant_id(std::string_view team_id) {
  auto lease = connect();
  return owner_tenant_id_db(*lease, team_id);
}

std::optional<protocol::TeamWorkspaceItem> RelayStore::team_workspace_for_account(
    std::int64_t portal_account_id) {
  const std::int64_t now = clock().unix_seconds();
  return transaction(TxBegin::lazy,
                     [&](Connection& db) -> std::optional<protocol::TeamWorkspaceItem> {
                       expire_stale_invitations(db, now);
                       const auto member = active_membership_of_account(db, portal_account_id);
                       if (!member) return std::nullopt;
                       return workspace_view(db, member->team_id, portal_account_id, now);
                     });
}

std::vector<protocol::TeamInvitationItem> RelayStore::pending_team_invitations(
    std::string_view phone_digest) {
  const std::int64_t now = clock().unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    expire_stale_invitations(db, now);
    return read_rows(
        db.query(kInvitationSelect + "WHERE i.invited_phone_hash = ?1 AND i.status = 'pending' "
                                     "AND w.status = 'active' "
                                     "ORDER BY i.created_at DESC, i.invite_id DESC",
                 {phone_digest}),
        invitation_from_row);
  });
}

protocol::TeamInvitationItem RelayStore::create_team_invitation(std::string_view team_id,
                                                                std::int64_t actor,
                                                                std::string_view phone_digest,
                                                                std::string_view phone_hint,
                                                                std::string_view role) {
  const std::int64_t now = clock().unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    expire_stale_invitations(db, now);
    require_admin(db, team_id, actor);
    if (const auto existing = first_row(
            db,
            kInvitationSelect +
                "WHERE i.team_id = ?1 AND i.invited_phone_hash = ?2 AND i.status = 'pending' "
                "ORDER BY i.created_at, i.invite_id LIMIT 1",
            {team_id, phone_digest}, invitation_from_row)) {
      return *existing;
    }
    const std::int64_t occupied =
        db.query_one(
              "SELECT (SELECT COUNT(*) FROM team_members WHERE team_id = ?1 AND status = 'active') "
              "+ (SELECT COUNT(*) FROM team_invitations WHERE team_id = ?1 AND status = 'pending') "
              "AS n",
              {team_id})
            ->integer("n");
    if (occupied >= member_limit_db(db, team_id, now)) {
      throw ValueError(StoreRefusal::TeamMemberLimitReached);
    }
    const std::string invite_id = new_team_id(random(), "ti_");
    db.execute(
        "INSERT INTO team_invitations (invite_id, team_id, invited_phone_hash, "
        "invited_phone_hint, role, status, invited_by_portal_account_id, created_at, "
        "expires_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?7)",
        {invite_id, team_id, phone_digest, phone_hint, role, actor, now,
         now + TEAM_INVITATION_TTL_SECONDS});
    auto item = invitation_item(db, invite_id);
    if (!item) throw InternalError(std::string(TEAM_INVITATION_NOT_PERSISTED));
    return *item;
  });
}

protocol::TeamWorkspaceItem RelayStore::accept_team_invitation(std::string_view invite_id,
                                                               std::int64_t portal_account_id,
                                                               std::string_view relay_account_id,
                                                               std::string_view phone_digest) {
  const std::int64_t now = clock().unix_seconds();
  std::string team_id;
  transaction(TxBegin::lazy, [&](Connection& db) {
    expire_stale_invitations(db, now);
    const auto invitation = db.query_one(
        "SELECT i.team_id AS team_id, i.invited_phone_hash AS phone_hash, i.role AS role "
        "FROM team_invitations i JOIN team_workspaces w ON w.team_id = i.team_id "
        "WHERE i.invite_id = ?1 AND i.status = 'pending' AND w.status = 'active'",
        {invite_id});
    if (!invitation) throw NotFoundError(std::string(invite_id));
    if (!protocol::constant_time_equals(invitation->text("phone_hash"), phone_digest)) {
      throw PermissionError(StoreRefusal::TeamInvitationNotForAccount);
    }
    if (active_membership_of_account(db, portal_account_id)) {
      throw ValueError(StoreRefusal::TeamAccountAlreadyMember);
    }
    team_id = invitation->text("team_id");
    const std::int64_t members =
        db.query_one(
              "SELECT COUNT(*) AS n FROM team_members WHERE team_id = ?1 AND status = 'active'",
              {team_id})
            ->integer("n");
    if (members >= member_limit_db(db, team_id, now)) {
      throw ValueError(StoreRefusal::TeamMemberLimitReached);
    }
    db.execute(
        "INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, "
        "status, joined_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)",
        {new_team_id(random(), "tm_"), team_id, portal_account_id, relay_account_id,
         invitation->text("role"), now});
    db.execute(
        "UPDATE team_invitations SET status = 'accepted', accepted_by_portal_account_id = ?2, "
        "accepted_at = ?3, updated_at = ?3 WHERE invite_id = ?1",
        {invite_id, portal_account_id, now});
  });
  auto lease = connect();
  auto view = workspace_view(*lease, team_id, portal_account_id, now);
  if (!view) throw InternalError(std::string(TEAM_MEMBERSHIP_NOT_PERSISTED));
  return *view;
}

protocol::TeamWorkspaceItem RelayStore::update_team_workspace(
    std::string_view team_id, std::int64_t actor, std::optional<std::string_view> name,
    std::optional<std::int64_t> monthly_token_budget) {
  const std::int64_t now = clock().unix_seconds();
  if (!name && !monthly_token_budget) {
    return transaction(TxBegin::lazy, [&](Connection& db) {
      expire_stale_invitations(db, now);
      auto view = workspace_view(db, team_id, actor, now);
      if (!view) throw NotFoundError(std::string(team_id));
      return *view;
    });
  }
  transaction(TxBegin::immediate, [&](Connection& db) {
    expire_stale_invitations(db, now);
    require_admin(db, team_id, actor);
    const auto changed = db.execute(
        "UPDATE team_workspaces SET name = COALESCE(?2, name), "
        "monthly_token_budget = COALESCE(?3, monthly_token_budget), updated_at = ?4 "
        "WHERE team_id = ?1 AND status = 'active'",
        {team_id, name ? Value(protocol::ascii_trim(*name)) : Value(), monthly_token_budget, now});
    if (changed == 0) throw NotFoundError(std::string(team_id));
  });
  auto lease = connect();
  auto view = workspace_view(*lease, team_id, actor, now);
  if (!view) throw InternalError(std::string(TEAM_WORKSPACE_GONE_AFTER_UPDATE));
  return *view;
}

void RelayStore::update_team_member_role(std::string_view team_id, std::int64_t actor,
                                         std::string_view member_id, std::string_view role) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_owner(db, team_id, actor);
    const auto target = active_member_by_id(db, team_id, member_id);
    if (!target) throw NotFoundError(std::string(member_id));
    if (target->role == TEAM_ROLE_OWNER) throw ValueError(StoreRefusal::TeamOwnerRoleFixed);
    db.execute("UPDATE team_members SET role = ?2, updated_at = ?3 WHERE member_id = ?1",
               {member_id, role, now});
  });
}

void RelayStore::remove_team_member(std::string_view team_id, std::int64_t actor,
                                    std::string_view member_id) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    const auto target = active_member_by_id(db, team_id, member_id);
    if (!target) throw NotFoundError(std::string(member_id));
    if (target->role == TEAM_ROLE_OWNER) throw ValueError(StoreRefusal::TeamOwnerNotRemovable);
    const auto acting = active_member_of_team(db, team_id, actor);
    const bool allowed =
        acting && (acting->role == TEAM_ROLE_OWNER ||
                   (acting->role == TEAM_ROLE_ADMIN && target->role == TEAM_ROLE_MEMBER));
    if (!allowed) throw PermissionError(StoreRefusal::TeamAdminRoleRequired);
    db.execute("UPDATE team_members SET status = 'removed', updated_at = ?2 WHERE member_id = ?1",
               {member_id, now});
    end_active_assignments_of_member(db, member_id, now);
  });
}

void RelayStore::revoke_team_invitation(std::string_view team_id, std::int64_t actor,
                                        std::string_view invite_id) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_admin(db, team_id, actor);
    const auto changed = db.execute(
        "UPDATE team_invitations SET status = 'revoked', updated_at = ?3 "
        "WHERE invite_id = ?1 AND team_id = ?2 AND status = 'pending'",
        {invite_id, team_id, now});
    if (changed == 0) throw NotFoundError(std::string(invite_id));
  });
}

std::vector<protocol::TeamProjectItem> RelayStore::team_projects(std::string_view team_id,
                                                                 std::int64_t actor) {
  const std::int64_t now = clock().unix_seconds();
  const std::int64_t month_start = utc_month_start(now);
  auto lease = connect();
  Connection& db = *lease;
  {
    require_admin(db, team_id, actor);
    const auto members = active_team_members(db, team_id);
    std::vector<protocol::TeamProjectItem> items;
    for (const auto& row :
         db.query("SELECT project_id, name, monthly_token_budget, created_at, updated_at "
                  "FROM team_projects WHERE team_id = ?1 AND status = 'active' "
                  "ORDER BY created_at, project_id",
                  {team_id})) {
      protocol::TeamProjectItem item;
      item.project_id = row.text("project_id");
      item.name = row.text("name");
      item.monthly_token_budget = row.integer("monthly_token_budget");
      const auto usage = project_month_usage(db, item.project_id, month_start);
      item.monthly_token_used = usage.used;
      const auto fields = team_budget_fields(usage.used, item.monthly_token_budget);
      item.monthly_token_remaining = fields.remaining;
      item.monthly_token_usage_percent = fields.usage_percent;
      item.budget_status = std::string(fields.status);
      item.request_count = usage.request_count;
      item.failed_request_count = usage.failed_request_count;
      std::unordered_set<std::string> assigned;
      for (const auto& a : db.query("SELECT member_id FROM team_project_assignments "
                                    "WHERE project_id = ?1 AND status = 'active'",
                                    {item.project_id})) {
        assigned.insert(a.text("member_id"));
      }
      for (const auto& member : members) {
        if (!assigned.contains(member.member_id)) continue;
        protocol::TeamProjectMemberItem m;
        m.member_id = member.member_id;
        m.display_name = member_display_name(member);
        m.role = member.role;
        item.members.push_back(std::move(m));
      }
      item.created_at = row.integer("created_at");
      item.updated_at = row.integer("updated_at");
      items.push_back(std::move(item));
    }
    return items;
  }
}

void RelayStore::create_team_project(std::string_view team_id, std::int64_t actor,
                                     std::string_view name, std::int64_t monthly_token_budget) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_admin(db, team_id, actor);
    check_project_budget(db, team_id, monthly_token_budget);
    const auto active =
        db.query_one(
              "SELECT COUNT(*) AS n FROM team_projects WHERE team_id = ?1 AND status = 'active'",
              {team_id})
            ->integer("n");
    if (active >= TEAM_PROJECT_LIMIT) throw ValueError(StoreRefusal::TeamProjectLimitReached);
    with_project_name_check([&] {
      db.execute(
          "INSERT INTO team_projects (project_id, team_id, name, monthly_token_budget, status, "
          "created_by_portal_account_id, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?6)",
          {new_team_id(random(), "tp_"), team_id, protocol::ascii_trim(name), monthly_token_budget,
           actor, now});
    });
  });
}

void RelayStore::update_team_project(std::string_view team_id, std::string_view project_id,
                                     std::int64_t actor, std::optional<std::string_view> name,
                                     std::optional<std::int64_t> monthly_token_budget) {
  if (!name && !monthly_token_budget) return;
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_admin(db, team_id, actor);
    if (monthly_token_budget) check_project_budget(db, team_id, *monthly_token_budget);
    std::int64_t changed = 0;
    with_project_name_check([&] {
      changed = db.execute(
          "UPDATE team_projects SET name = COALESCE(?3, name), "
          "monthly_token_budget = COALESCE(?4, monthly_token_budget), updated_at = ?5 "
          "WHERE project_id = ?1 AND team_id = ?2 AND status = 'active'",
          {project_id, team_id, name ? Value(protocol::ascii_trim(*name)) : Value(),
           monthly_token_budget, now});
    });
    if (changed == 0) throw NotFoundError(std::string(project_id));
  });
}

void RelayStore::archive_team_project(std::string_view team_id, std::string_view project_id,
                                      std::int64_t actor) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_admin(db, team_id, actor);
    const auto changed = db.execute(
        "UPDATE team_projects SET status = 'archived', updated_at = ?3 "
        "WHERE project_id = ?1 AND team_id = ?2 AND status = 'active'",
        {project_id, team_id, now});
    if (changed == 0) throw NotFoundError(std::string(project_id));
    db.execute(
        "UPDATE team_project_assignments SET status = 'removed', updated_at = ?2 "
        "WHERE project_id = ?1 AND status = 'active'",
        {project_id, now});
  });
}

void RelayStore::assign_team_project_member(std::string_view team_id,
                                            std::optional<std::string_view> project_id,
                                            std::string_view member_id, std::int64_t actor) {
  const std::int64_t now = clock().unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    require_admin(db, team_id, actor);
    if (!active_member_by_id(db, team_id, member_id)) throw NotFoundError(std::string(member_id));
    const auto current = db.query_one(
        "SELECT project_id FROM team_project_assignments "
        "WHERE member_id = ?1 AND status = 'active'",
        {member_id});
    if (project_id && current && current->text("project_id") == *project_id) return;
    if (project_id && !db.query_one("SELECT 1 AS one FROM team_projects "
                                    "WHERE project_id = ?1 AND team_id = ?2 AND status = 'active'",
                                    {*project_id, team_id})) {
      throw NotFoundError(std::string(*project_id));
    }
    end_active_assignments_of_member(db, member_id, now);
    if (project_id) {
      db.execute(
          "INSERT INTO team_project_assignments (assignment_id, project_id, member_id, status, "
          "assigned_at, updated_at) VALUES (?1, ?2, ?3, 'active', ?4, ?4)",
          {new_team_id(random(), "tpa_"), *project_id, member_id, now});
    }
  });
}

std::optional<std::string_view> team_budget_violation(Connection& db, std::string_view account_id,
                                                      std::int64_t requested_tokens,
                                                      std::int64_t now) {
  const std::int64_t month_start = utc_month_start(now);
  const std::int64_t requested = std::max<std::int64_t>(0, requested_tokens);
  const auto membership = db.query_one(
      "SELECT m.member_id AS member_id, m.team_id AS team_id, "
      "w.monthly_token_budget AS budget "
      "FROM team_members m JOIN team_workspaces w ON w.team_id = m.team_id "
      "WHERE m.tenant_id = ?1 AND m.status = 'active' AND w.status = 'active' "
      "ORDER BY m.joined_at DESC, m.member_id DESC LIMIT 1",
      {account_id});
  if (!membership) return std::nullopt;
  const std::string team_id = membership->text("team_id");
  const std::int64_t team_used = saturating_add(team_month_usage(db, team_id, month_start),
                                                reserved_team_tokens(db, team_id, now));
  if (saturating_add(team_used, requested) > membership->integer("budget")) {
    return TEAM_BUDGET_VIOLATION_TEAM;
  }
  const auto project = db.query_one(
      "SELECT p.project_id AS project_id, p.monthly_token_budget AS budget "
      "FROM team_project_assignments a JOIN team_projects p ON p.project_id = a.project_id "
      "WHERE a.member_id = ?1 AND a.status = 'active' AND p.status = 'active'",
      {membership->text("member_id")});
  if (!project) return std::nullopt;
  const std::string project_id = project->text("project_id");
  const std::int64_t project_used =
      saturating_add(project_month_usage(db, project_id, month_start).used,
                     reserved_project_tokens(db, project_id, now));
  if (saturating_add(project_used, requested) > project->integer("budget")) {
    return TEAM_BUDGET_VIOLATION_PROJECT;
  }
  return std::nullopt;
}

std::optional<std::string> RelayStore::team_monthly_budget_violation(
    std::string_view relay_account_id, std::int64_t requested_tokens) {
  auto lease = connect();
  const auto violation =
      team_budget_violation(*lease, relay_account_id, requested_tokens, clock().unix_seconds());
  if (!violation) return std::nullopt;
  return std::string(*violation);
}

protocol::PortalUserTeamAuditResponse RelayStore::team_audit_summary(
    std::string_view team_id, std::int64_t recent_call_limit) {
  const std::int64_t now = clock().unix_seconds();
  const std::int64_t month_start = utc_month_start(now);
  const auto limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(recent_call_limit, 1, TEAM_AUDIT_MAX_RECENT_CALLS));
  auto lease = connect();
  Connection& db = *lease;
  const auto team = active_team(db, team_id);
  if (!team) throw NotFoundError(std::string(team_id));
  protocol::PortalUserTeamAuditResponse summary;
  summary.team_id = team->team_id;
  summary.team_name = team->name;
  summary.month_start = month_start;
  const auto members = team_members_ever(db, team_id);
  std::vector<protocol::TeamAuditMemberItem> rows;
  std::vector<CallKey> calls;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    protocol::TeamAuditMemberItem item;
    item.display_name = member_display_name(member);
    item.phone_hint = team_phone_hint(member.phone);
    item.role = member.role;
    item.status = member.status;
    const Value params[] = {member.tenant_id, std::max(month_start, member.joined_at),
                            member.status == "active" ? kOpenEnd : member.updated_at};
    db.for_each(
        "SELECT request_id, created_at, json_extract(event_json, '$.token_usage_total') AS total, "
        "json_extract(event_json, '$.token_usage') AS usage, "
        "json_extract(event_json, '$.audit_outcome') AS outcome, "
        "json_extract(event_json, '$.failure_code') AS failure_code, "
        "json_type(event_json, '$.streaming_requested') AS streaming FROM audit_events "
        "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3",
        params, [&](const Row& row) {
          const std::int64_t created_at = row.integer("created_at");
          ++item.request_count;
          item.token_usage =
              saturating_add(item.token_usage, total_else_usage(row["total"], row["usage"]));
          if (is_failed_call(row["outcome"], row["failure_code"])) ++item.failed_request_count;
          const auto& streaming = row["streaming"];
          if (streaming.is_text() && streaming.text() == "true") ++item.streaming_request_count;
          item.last_request_at = std::max(item.last_request_at.value_or(created_at), created_at);
          calls.push_back(CallKey{created_at, row.text("request_id"), i});
        });
    summary.request_count = saturating_add(summary.request_count, item.request_count);
    summary.token_usage = saturating_add(summary.token_usage, item.token_usage);
    summary.failed_request_count =
        saturating_add(summary.failed_request_count, item.failed_request_count);
    rows.push_back(std::move(item));
  }
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].token_usage != rows[b].token_usage)
      return rows[a].token_usage > rows[b].token_usage;
    if (rows[a].request_count != rows[b].request_count) {
      return rows[a].request_count > rows[b].request_count;
    }
    return std::tie(members[a].joined_at, members[a].member_id) <
           std::tie(members[b].joined_at, members[b].member_id);
  });
  summary.members.reserve(order.size());
  for (const auto i : order) summary.members.push_back(std::move(rows[i]));

  const auto newer = [](const CallKey& a, const CallKey& b) {
    return std::tie(b.created_at, b.request_id) < std::tie(a.created_at, a.request_id);
  };
  std::sort(calls.begin(), calls.end(), newer);
  std::unordered_set<std::string_view> seen;
  for (const auto& key : calls) {
    if (summary.recent_calls.size() >= limit) break;
    if (!seen.insert(key.request_id).second) continue;
    summary.recent_calls.push_back(team_call_item(db, key, members[key.member]));
  }
  return summary;
}

}  // namespace tessaron::relay::store
