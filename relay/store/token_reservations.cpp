#include "relay/store/token_reservations.hpp"

#include <algorithm>

#include "relay/store/account_history.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/teams.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {
namespace {

// A reservation lives as long as the credit hold of the same call could.
std::int64_t oldest_live(std::int64_t now) { return now - CREDIT_PREAUTHORIZATION_TTL_SECONDS; }

std::int64_t sum_of(Connection& db, const std::string& sql, std::string_view subject,
                    std::int64_t now) {
  const auto row = db.query_one(sql, {subject, oldest_live(now)});
  return row ? std::max<std::int64_t>(0, row->integer("reserved")) : 0;
}

}  // namespace

void keep_token_reservations(Connection& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS call_token_reservations ("
      "request_id TEXT PRIMARY KEY NOT NULL, tenant_id TEXT NOT NULL, tokens INTEGER NOT NULL, "
      "created_at INTEGER NOT NULL)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_call_token_reservations_tenant "
      "ON call_token_reservations (tenant_id, created_at)");
}

std::int64_t reserved_account_tokens(Connection& db, std::string_view tenant_id, std::int64_t now) {
  return sum_of(db,
                "SELECT COALESCE(SUM(tokens), 0) AS reserved FROM call_token_reservations "
                "WHERE tenant_id = ?1 AND created_at > ?2",
                tenant_id, now);
}

std::int64_t reserved_team_tokens(Connection& db, std::string_view team_id, std::int64_t now) {
  return sum_of(db,
                "SELECT COALESCE(SUM(r.tokens), 0) AS reserved FROM team_members m "
                "JOIN call_token_reservations r ON r.tenant_id = m.tenant_id "
                "WHERE m.team_id = ?1 AND m.status = 'active' AND r.created_at > ?2",
                team_id, now);
}

std::int64_t reserved_project_tokens(Connection& db, std::string_view project_id,
                                     std::int64_t now) {
  return sum_of(db,
                "SELECT COALESCE(SUM(r.tokens), 0) AS reserved FROM team_project_assignments a "
                "JOIN team_members m ON m.member_id = a.member_id "
                "JOIN call_token_reservations r ON r.tenant_id = m.tenant_id "
                "WHERE a.project_id = ?1 AND a.status = 'active' AND r.created_at > ?2",
                project_id, now);
}

void end_token_reservation(Connection& db, std::string_view request_id) {
  db.execute("DELETE FROM call_token_reservations WHERE request_id = ?1", {request_id});
}

TokenReservation RelayStore::reserve_call_tokens(std::string_view account_id,
                                                 std::string_view request_id,
                                                 std::int64_t requested_tokens) {
  const std::int64_t now = clock().unix_seconds();
  const std::int64_t requested = std::max<std::int64_t>(0, requested_tokens);
  return transaction(TxBegin::immediate, [&](Connection& db) {
    // Reservations of calls that never ended go here, one account at a
    // time, so no sweep has to read the others'.
    db.execute("DELETE FROM call_token_reservations WHERE tenant_id = ?1 AND created_at <= ?2",
               {account_id, oldest_live(now)});
    if (db.query_one("SELECT 1 AS one FROM call_token_reservations WHERE request_id = ?1",
                     {request_id})) {
      return TokenReservation::kRequestIdTaken;
    }
    if (!daily_budget_fits(db, account_id, requested, now, now)) {
      return TokenReservation::kDailyBudgetExceeded;
    }
    if (const auto violation = team_budget_violation(db, account_id, requested, now)) {
      return *violation == TEAM_BUDGET_VIOLATION_TEAM ? TokenReservation::kTeamBudgetExceeded
                                                      : TokenReservation::kProjectBudgetExceeded;
    }
    db.execute(
        "INSERT INTO call_token_reservations (request_id, tenant_id, tokens, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        {request_id, account_id, requested, now});
    return TokenReservation::kReserved;
  });
}

}  // namespace tessaron::relay::store
