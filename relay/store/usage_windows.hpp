#pragma once

// Internal to the store: token usage of one account's audit events inside a
// time window. Every call's budget checks ask for such windows, so the
// figures come from running totals, kept per account and second as each
// audit row is taken in (see audit_intake.hpp): a window costs two key
// look-ups however long the account's history is.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// Token counts come from upstreams, so sums saturate instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The scans the totals stand in for; kept here so their plans can be
// checked, and read where the totals cannot answer.
extern const std::string_view ACCOUNT_TOKEN_USAGE_SQL;
extern const std::string_view ACCOUNT_CALL_COUNTS_SQL;
// One account's totals at both ends of a window, with whether any of its
// rows is not taken in yet, read in one statement and so from one state of
// the file.
extern const std::string_view ACCOUNT_USAGE_TOTALS_SQL;
// Whether rows of one account inside a window are not taken in yet, where
// the rows past the mark are too many to read for each window.
extern const std::string_view ACCOUNT_WINDOW_UNTAKEN_SQL;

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

// The same two figures read event by event: the answer where a total has
// saturated or rows are not taken in yet, and the measure the totals are
// held to.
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

// --- Keeping the totals (for audit_intake) ---

// The members of a row that its figures come from, as the scans read them.
extern const std::string_view EVENT_FIGURE_COLUMNS;

// Sums over one or more events.
struct UsageFigures {
  std::int64_t token_usage = 0;  // of `token_usage`
  std::int64_t tokens = 0;       // of total-else-usage
  std::int64_t requests = 0;
  std::int64_t failed = 0;

  // Saturating, as every sum here.
  void add(const UsageFigures& other);
};
// One event, from a row read with EVENT_FIGURE_COLUMNS.
UsageFigures event_figures(const Row& row);

// Adds events of one second to their account's totals: the second gets
// its row (?1 the account, ?2 the second), then it and every later second
// take the figures (?3 to ?6: token usage, tokens, requests, failed).
extern const std::string_view ACCOUNT_TOTALS_SECOND_SQL;
extern const std::string_view ACCOUNT_TOTALS_ADD_SQL;
void add_to_account_totals(Connection& db, std::string_view tenant_id, std::int64_t created_at,
                           const UsageFigures& figures);
// The events of several seconds of one account, the seconds in rising
// order and each once: the same totals as adding them second by second,
// each later row written once.
struct SecondFigures {
  std::int64_t at = 0;
  UsageFigures figures;
};
void add_to_account_totals(Connection& db, std::string_view tenant_id,
                           std::span<const SecondFigures> seconds);

bool account_totals_exist(Connection& db);
// Creates the totals afresh from every stored row.
void rebuild_account_totals(Connection& db);

// "Total, else usage, else 0": a missing, null or 0 total counts as absent.
std::int64_t total_else_usage(const Value& total, const Value& usage);

// A JSON member as SQLite's json_extract gives it, read as the tolerant
// integer the documents' readers use; absent when it does not read.
std::optional<std::int64_t> tolerant_integer(const Value& extracted);

}  // namespace tessaron::relay::store
