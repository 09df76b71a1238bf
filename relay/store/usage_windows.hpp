#pragma once

// Internal to the store: token usage of one account's audit events inside a
// time window, read as a range of (tenant_id, created_at) so the cost of a
// budget check follows the window, not the table.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// Token counts come from upstreams, so sums saturate instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Statements the budget checks run; kept here so their plans can be
// checked.
extern const std::string_view ACCOUNT_TOKEN_USAGE_SQL;
extern const std::string_view ACCOUNT_CALL_COUNTS_SQL;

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
};

WindowCounts account_call_counts(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until);

// "Total, else usage, else 0": a missing, null or 0 total counts as absent.
std::int64_t total_else_usage(const Value& total, const Value& usage);

// A JSON member as SQLite's json_extract gives it, read as the tolerant
// integer the documents' readers use; absent when it does not read.
std::optional<std::int64_t> tolerant_integer(const Value& extracted);

}  // namespace tessaron::relay::store
