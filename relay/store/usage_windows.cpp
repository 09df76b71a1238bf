#include "relay/store/usage_windows.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "relay/store/audit_intake.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

const std::string_view EVENT_FIGURE_COLUMNS =
    "json_extract(event_json, '$.token_usage_total') AS total, "
    "json_extract(event_json, '$.token_usage') AS usage, "
    "json_extract(event_json, '$.audit_outcome') AS outcome, "
    "json_extract(event_json, '$.failure_code') AS failure_code";

const std::string_view ACCOUNT_TOKEN_USAGE_SQL =
    "SELECT json_extract(event_json, '$.token_usage') AS usage FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

const std::string_view ACCOUNT_CALL_COUNTS_SQL =
    "SELECT json_extract(event_json, '$.token_usage_total') AS total, "
    "json_extract(event_json, '$.token_usage') AS usage, "
    "json_extract(event_json, '$.audit_outcome') AS outcome, "
    "json_extract(event_json, '$.failure_code') AS failure_code FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

// ?2 is the second before the window (only when ?4 is 1: a window open
// at its start has nothing before it), ?3 its last second. The rows past
// the mark are found by row id, not by account: the account's index would
// walk its whole history. Past a long run of them (what a start leaves to
// take in later) `untaken` is NULL, and ACCOUNT_WINDOW_UNTAKEN_SQL asks
// instead.
const std::string_view ACCOUNT_USAGE_TOTALS_SQL =
    "SELECT e.token_usage AS end_usage, e.total_tokens AS end_tokens, "
    "e.request_count AS end_requests, e.failed_request_count AS end_failed, "
    "s.token_usage AS start_usage, s.total_tokens AS start_tokens, "
    "s.request_count AS start_requests, s.failed_request_count AS start_failed, "
    "CASE WHEN EXISTS (SELECT 1 FROM audit_events WHERE rowid > "
    "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1) + 1024) THEN NULL "
    "ELSE EXISTS (SELECT 1 FROM audit_events WHERE rowid > "
    "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1) "
    "AND +tenant_id = ?1) END AS untaken "
    "FROM (SELECT 1) "
    "LEFT JOIN (SELECT token_usage, total_tokens, request_count, failed_request_count "
    "FROM account_usage_totals WHERE tenant_id = ?1 AND created_at <= ?3 "
    "ORDER BY created_at DESC LIMIT 1) e "
    "LEFT JOIN (SELECT token_usage, total_tokens, request_count, failed_request_count "
    "FROM account_usage_totals WHERE tenant_id = ?1 AND created_at <= ?2 AND ?4 "
    "ORDER BY created_at DESC LIMIT 1) s";

// A row outside a window moves the totals at both of its ends alike, so
// only the window's own rows past the mark keep the totals from giving it;
// the account's index finds those in the window's range (?2 to ?3).
const std::string_view ACCOUNT_WINDOW_UNTAKEN_SQL =
    "SELECT EXISTS (SELECT 1 FROM audit_events WHERE tenant_id = ?1 "
    "AND created_at >= ?2 AND created_at <= ?3 AND rowid > "
    "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1)) AS untaken";

namespace {

// The account's rows in the window (?2 to ?3) past the mark, with their
// figures: by row id while few rows of any account lie past it, else by the
// window's range of the account's index. Either way only those rows'
// documents are read, so the work falls as the rows are taken in.
const std::string kUntakenByRowid =
    "SELECT " + std::string(EVENT_FIGURE_COLUMNS) +
    " FROM audit_events WHERE rowid > "
    "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1) "
    "AND +tenant_id = ?1 AND +created_at >= ?2 AND +created_at <= ?3";
const std::string kUntakenByAccount =
    "SELECT " + std::string(EVENT_FIGURE_COLUMNS) +
    " FROM audit_events WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3 "
    "AND rowid > (SELECT taken_through_rowid FROM audit_event_count WHERE id = 1)";

constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

// One row per account and second that has events: the sums over all the
// account's events up to and including that second. A window's figure is
// the row at its end minus the row before its start. Sums never go down,
// so a sum that would pass 2^63 - 1 stays there, and a window whose end
// reads that value is read event by event instead.
constexpr std::string_view kCreateTotals =
    "CREATE TABLE account_usage_totals ("
    "tenant_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "token_usage INTEGER NOT NULL, total_tokens INTEGER NOT NULL, "
    "request_count INTEGER NOT NULL, failed_request_count INTEGER NOT NULL, "
    "PRIMARY KEY (tenant_id, created_at)) WITHOUT ROWID";

// A record's usage as the budgets count it: never below 0, so no record
// (one written before counts were bounded included) gives budget back.
std::int64_t counted_usage(const Value& extracted) {
  return std::max<std::int64_t>(0, tolerant_integer(extracted).value_or(0));
}

bool is_failed(const Value& outcome, const Value& code) {
  return (outcome.is_text() && outcome.text() == "failed") ||
         (!code.is_null() && !(code.is_text() && code.text().empty()));
}

using Totals = UsageFigures;

Totals totals_at(const Row& row, std::string_view end) {
  const auto figure = [&](std::string_view name) {
    return row.optional_integer(std::string(end) + "_" + std::string(name)).value_or(0);
  };
  return Totals{figure("usage"), figure("tokens"), figure("requests"), figure("failed")};
}

// The window's sums, or nothing when a sum is saturated by its end. The
// totals hold exactly the rows up to the mark (while rows lie past it an
// insert takes in nothing), so the window's rows past the mark are added to
// what the totals give, one by one. The totals, the mark and those rows are
// read from one snapshot: a chunk taken in between would be counted twice or
// not at all.
std::optional<Totals> kept_window(Connection& db, std::string_view tenant_id, std::int64_t from,
                                  std::int64_t until) {
  if (from > until) return Totals{};
  const auto read = [&](Connection& c) -> std::optional<Totals> {
    const bool open_start = from == kEarliest;
    const auto row = c.query_one(
        ACCOUNT_USAGE_TOTALS_SQL,
        {tenant_id, open_start ? from : from - 1, until, std::int64_t{open_start ? 0 : 1}});
    const Totals end = totals_at(*row, "end");
    if (end.token_usage == kSaturated || end.tokens == kSaturated || end.requests == kSaturated ||
        end.failed == kSaturated) {
      return std::nullopt;
    }
    const Totals start = totals_at(*row, "start");
    Totals window{end.token_usage - start.token_usage, end.tokens - start.tokens,
                  end.requests - start.requests, end.failed - start.failed};
    const Value& untaken = (*row)["untaken"];
    const bool by_rowid = !untaken.is_null();
    if (by_rowid ? untaken.integer() == 0
                 : c.query_one(ACCOUNT_WINDOW_UNTAKEN_SQL, {tenant_id, from, until})
                           ->integer("untaken") == 0) {
      return window;
    }
    // Every figure is at least 0, so adding with saturation gives what the
    // scan's addition in row order gives.
    const Value params[] = {tenant_id, from, until};
    c.for_each(by_rowid ? kUntakenByRowid : kUntakenByAccount, params,
               [&](const Row& r) { window.add(event_figures(r)); });
    return window;
  };
  if (db.in_transaction() || db.transaction_started()) return read(db);
  return with_savepoint(db, read);
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::optional<std::int64_t> tolerant_integer(const Value& extracted) {
  if (extracted.is_integer()) return extracted.integer();
  if (extracted.is_real()) return safe_optional_int(nlohmann::json(extracted.real()));
  if (extracted.is_text()) return safe_optional_int(nlohmann::json(extracted.text()));
  return std::nullopt;
}

std::int64_t total_else_usage(const Value& total, const Value& usage) {
  const auto t = counted_usage(total);
  if (t != 0) return t;
  return counted_usage(usage);
}

void UsageFigures::add(const UsageFigures& other) {
  token_usage = saturating_add(token_usage, other.token_usage);
  tokens = saturating_add(tokens, other.tokens);
  requests = saturating_add(requests, other.requests);
  failed = saturating_add(failed, other.failed);
}

UsageFigures event_figures(const Row& row) {
  return UsageFigures{counted_usage(row["usage"]), total_else_usage(row["total"], row["usage"]), 1,
                      is_failed(row["outcome"], row["failure_code"]) ? 1 : 0};
}

std::int64_t scanned_account_token_usage(Connection& db, std::string_view tenant_id,
                                         std::int64_t from, std::int64_t until) {
  std::int64_t used = 0;
  const Value params[] = {tenant_id, from, until};
  db.for_each(ACCOUNT_TOKEN_USAGE_SQL, params,
              [&](const Row& row) { used = saturating_add(used, counted_usage(row["usage"])); });
  return used;
}

WindowCounts scanned_account_call_counts(Connection& db, std::string_view tenant_id,
                                         std::int64_t from, std::int64_t until) {
  WindowCounts counts;
  const Value params[] = {tenant_id, from, until};
  db.for_each(ACCOUNT_CALL_COUNTS_SQL, params, [&](const Row& row) {
    const auto figures = event_figures(row);
    counts.tokens = saturating_add(counts.tokens, figures.tokens);
    ++counts.requests;
    counts.failed += figures.failed;
  });
  return counts;
}

std::int64_t account_token_usage(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  if (const auto kept = kept_window(db, tenant_id, from, until)) return kept->token_usage;
  return scanned_account_token_usage(db, tenant_id, from, until);
}

WindowCounts account_call_counts(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  if (const auto kept = kept_window(db, tenant_id, from, until)) {
    return WindowCounts{kept->tokens, kept->requests, kept->failed};
  }
  return scanned_account_call_counts(db, tenant_id, from, until);
}

AccountUsage account_usage_ever(Connection& db, std::string_view tenant_id) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  if (const auto kept = kept_window(db, tenant_id, kEarliest, kLatest)) {
    return AccountUsage{kept->requests, kept->token_usage};
  }
  return AccountUsage{
      db.query_one("SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = ?1", {tenant_id})
          ->integer("n"),
      scanned_account_token_usage(db, tenant_id, kEarliest, kLatest)};
}

// The second's row starts from the sums up to the second before, when it
// had none. Later rows exist only when the clock stepped back.
const std::string_view ACCOUNT_TOTALS_SECOND_SQL =
    "INSERT OR IGNORE INTO account_usage_totals (tenant_id, created_at, token_usage, "
    "total_tokens, request_count, failed_request_count) "
    "SELECT ?1, ?2, coalesce(p.token_usage, 0), coalesce(p.total_tokens, 0), "
    "coalesce(p.request_count, 0), coalesce(p.failed_request_count, 0) FROM (SELECT 1) "
    "LEFT JOIN (SELECT token_usage, total_tokens, request_count, failed_request_count "
    "FROM account_usage_totals WHERE tenant_id = ?1 AND created_at < ?2 "
    "ORDER BY created_at DESC LIMIT 1) p";

// Each sum takes at most what is left below 2^63 - 1: the figures are never
// negative, so a sum stops there instead of overflowing.
const std::string_view ACCOUNT_TOTALS_ADD_SQL =
    "UPDATE account_usage_totals SET "
    "token_usage = token_usage + min(?3, 9223372036854775807 - token_usage), "
    "total_tokens = total_tokens + min(?4, 9223372036854775807 - total_tokens), "
    "request_count = request_count + min(?5, 9223372036854775807 - request_count), "
    "failed_request_count = failed_request_count + "
    "min(?6, 9223372036854775807 - failed_request_count) "
    "WHERE tenant_id = ?1 AND created_at >= ?2";

void add_to_account_totals(Connection& db, std::string_view tenant_id, std::int64_t created_at,
                           const UsageFigures& figures) {
  db.execute(ACCOUNT_TOTALS_SECOND_SQL, {tenant_id, created_at});
  db.execute(ACCOUNT_TOTALS_ADD_SQL, {tenant_id, created_at, figures.token_usage, figures.tokens,
                                      figures.requests, figures.failed});
}

namespace {

// The same addition for the rows from ?2 up to (not with) ?7 only.
const std::string ACCOUNT_TOTALS_RANGE_ADD_SQL =
    std::string(ACCOUNT_TOTALS_ADD_SQL) + " AND created_at < ?7";

}  // namespace

void add_to_account_totals(Connection& db, std::string_view tenant_id,
                           std::span<const SecondFigures> seconds) {
  // Every second gets its row first, each from the sums before any of these
  // are added (a row between two of them is one of them). Then each stretch
  // from one second to the next takes what all the seconds up to it add: a
  // later row is written once, where one addition per second would write it
  // once per earlier second (a backlog of a day's rows, a day of seconds for
  // each of its thousand rows, all under the write lock).
  for (const auto& second : seconds) db.execute(ACCOUNT_TOTALS_SECOND_SQL, {tenant_id, second.at});
  UsageFigures sums;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    sums.add(seconds[i].figures);
    const bool last = i + 1 == seconds.size();
    const Value params[] = {tenant_id,
                            seconds[i].at,
                            sums.token_usage,
                            sums.tokens,
                            sums.requests,
                            sums.failed,
                            last ? 0 : seconds[i + 1].at};
    if (last) {
      db.execute(ACCOUNT_TOTALS_ADD_SQL, std::span(params, 6));
    } else {
      db.execute(ACCOUNT_TOTALS_RANGE_ADD_SQL, params);
    }
  }
}

bool account_totals_exist(Connection& db) {
  return db
      .query_one(
          "SELECT 1 AS found FROM sqlite_schema WHERE type = 'table' AND "
          "name = 'account_usage_totals'")
      .has_value();
}

void rebuild_account_totals(Connection& db) {
  db.execute("DROP TABLE IF EXISTS account_usage_totals");
  db.execute(kCreateTotals);
  // Account by account in time order, one row per second with events.
  std::string tenant;
  std::optional<std::int64_t> second;
  Totals sums;
  const auto flush = [&] {
    if (!second) return;
    db.execute(
        "INSERT INTO account_usage_totals (tenant_id, created_at, token_usage, total_tokens, "
        "request_count, failed_request_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {tenant, *second, sums.token_usage, sums.tokens, sums.requests, sums.failed});
  };
  db.for_each("SELECT tenant_id, created_at, " + std::string(EVENT_FIGURE_COLUMNS) +
                  " FROM audit_events ORDER BY tenant_id, created_at",
              {}, [&](const Row& row) {
                const std::string& row_tenant = row.text("tenant_id");
                const std::int64_t row_second = row.integer("created_at");
                if (row_tenant != tenant || row_second != second) flush();
                if (row_tenant != tenant) {
                  tenant = row_tenant;
                  sums = {};
                }
                second = row_second;
                sums.add(event_figures(row));
              });
  flush();
}

}  // namespace tessaron::relay::store
