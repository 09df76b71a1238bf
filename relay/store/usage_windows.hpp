#pragma once

// Internal to the store: token usage of one account's audit events inside a
// time window. Every call's budget checks ask for such windows, so the
// figures come from running totals that the audit table's triggers keep in
// the transaction of every write: a window costs two index look-ups however
// long the account's history is.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// Token counts come from upstreams, so sums saturate instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The scans the totals stand in for; kept here so their plans can be
// checked, and read where a total has saturated.
extern const std::string_view ACCOUNT_TOKEN_USAGE_SQL;
extern const std::string_view ACCOUNT_CALL_COUNTS_SQL;
// The look-up of one account's running totals through a second.
extern const std::string_view ACCOUNT_USAGE_TOTALS_SQL;

// Sum of the events' `token_usage` (tolerant integers; events without it
// add nothing) with `from <= created_at <= until`.
std::int64_t account_token_usage(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until);

struct WindowCounts {
  // `token_usage_total`, else `token_usage`, else 0, per event.
  std::int64_t tokens = 0;
  std::int64_t requests = 0;
  // `audit_outcome` "failed" or a `failure_code`.
  std::int64_t failed = 0;

  friend bool operator==(const WindowCounts&, const WindowCounts&) = default;
};

WindowCounts account_call_counts(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until);

// The same two figures read event by event, as they were before the
// totals: the fallback for a saturated total, and the measure the totals
// are held to.
std::int64_t scanned_account_token_usage(Connection& db, std::string_view tenant_id,
                                         std::int64_t from, std::int64_t until);
WindowCounts scanned_account_call_counts(Connection& db, std::string_view tenant_id,
                                         std::int64_t from, std::int64_t until);

// All of one account's events: how many, and the sum of their `token_usage`.
struct AccountUsage {
  std::int64_t requests = 0;
  std::int64_t token_usage = 0;
};
AccountUsage account_usage_ever(Connection& db, std::string_view tenant_id);

// Creates the running totals and their triggers; on a file that has no
// totals yet (or lost a trigger), counts every stored event once. Runs in
// the start-up's write transaction, so no event is counted twice or missed.
void keep_account_usage_totals(Connection& db);

// "Total, else usage, else 0": a missing, null or 0 total counts as absent.
std::int64_t total_else_usage(const Value& total, const Value& usage);

// A JSON member as SQLite's json_extract gives it, read as the tolerant
// integer the documents' readers use; absent when it does not read.
std::optional<std::int64_t> tolerant_integer(const Value& extracted);

}  // namespace tessaron::relay::store
