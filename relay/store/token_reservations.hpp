#pragma once

// Internal to the store: the tokens of calls still running. A call's budget
// checks count what the calls before it may still use, and reserve its own
// token limit in the same write as the checks, so calls admitted together
// can never pass a budget between them. A reservation ends in the
// transaction that records its call (the recorded usage counts from then
// on) or that releases the call's hold, and lapses after a hold's lifetime
// for a call that never ends (a killed process).

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// Creates the table and its index where they are missing (at start).
void keep_token_reservations(Connection& db);

// Tokens reserved by calls still running, at `now`: the account's own, or
// those of the accounts that are active members of a team, or assigned
// to a project now.
std::int64_t reserved_account_tokens(Connection& db, std::string_view tenant_id, std::int64_t now);
std::int64_t reserved_team_tokens(Connection& db, std::string_view team_id, std::int64_t now);
std::int64_t reserved_project_tokens(Connection& db, std::string_view project_id, std::int64_t now);

// Ends the reservation of a call, if it has one.
void end_token_reservation(Connection& db, std::string_view request_id);

// The budget checks before a call, on the caller's connection: whether
// today's usage and reservations plus `requested` fit the account's daily
// budget (false for an unknown account), and which team budget they would
// not fit (absent when they fit or the account is in no active team).
bool daily_budget_fits(Connection& db, std::string_view account_id, std::int64_t requested,
                       std::int64_t day_of, std::int64_t now);
std::optional<std::string_view> team_budget_violation(Connection& db, std::string_view account_id,
                                                      std::int64_t requested, std::int64_t now);

}  // namespace tessaron::relay::store
