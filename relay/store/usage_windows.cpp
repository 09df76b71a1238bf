#include "relay/store/usage_windows.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

const std::string_view ACCOUNT_TOKEN_USAGE_SQL =
    "SELECT json_extract(event_json, '$.token_usage') AS usage FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

const std::string_view ACCOUNT_CALL_COUNTS_SQL =
    "SELECT json_extract(event_json, '$.token_usage_total') AS total, "
    "json_extract(event_json, '$.token_usage') AS usage, "
    "json_extract(event_json, '$.audit_outcome') AS outcome, "
    "json_extract(event_json, '$.failure_code') AS failure_code FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

const std::string_view ACCOUNT_USAGE_TOTALS_SQL =
    "SELECT token_usage, total_tokens, request_count, failed_request_count "
    "FROM account_usage_totals WHERE tenant_id = ?1 AND created_at <= ?2 "
    "ORDER BY created_at DESC LIMIT 1";

namespace {

constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();

// --- The figures of one event, as SQL over its document ---
//
// The triggers cannot call into this program (another program writing the
// file would then fail every insert), so the readers' rules are written
// again in SQL. Each mirrors the C++ reading below it exactly; the tests
// hold the two to the same figures over documents of every shape.

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out += part;
  return out;
}

// A run of digits as parse_decimal_integer reads it after its sign: absent
// (0 here) beyond int64.
std::string magnitude_sql(const std::string& m) {
  return cat({"(CASE WHEN length(", m, ") > 19 OR (length(", m, ") = 19 AND ", m,
              " > '9223372036854775807') THEN 0 ELSE CAST(", m, " AS INTEGER) END)"});
}

std::string digits_sql(const std::string& d) {
  return cat({"(CASE WHEN ", d, " = '' OR ", d, " GLOB '*[^0-9]*' THEN 0 ELSE ",
              magnitude_sql(cat({"ltrim(", d, ", '0')"})), " END)"});
}

// counted_usage of an extracted member: max(0, tolerant integer), 0 when
// it does not read. A text reads as a decimal integer between ASCII white
// space; a minus sign can only give 0 or less, so it gives 0 at once.
std::string counted_sql(const std::string& x) {
  const std::string s = cat({"trim(", x, ", ' ' || char(9, 10, 11, 12, 13))"});
  return cat(
      {"(CASE typeof(", x, ") WHEN 'integer' THEN max(", x, ", 0) WHEN 'real' THEN (CASE WHEN ", x,
       " >= 1.0 AND ", x, " < 9223372036854775808.0 THEN CAST(", x,
       " AS INTEGER) ELSE 0 END) WHEN 'text' THEN (CASE WHEN ", s, " GLOB '+*' THEN ",
       digits_sql(cat({"substr(", s, ", 2)"})), " ELSE ", digits_sql(s), " END) ELSE 0 END)"});
}

std::string member_sql(std::string_view document, std::string_view name) {
  return cat({"json_extract(", document, ", '$.", name, "')"});
}

struct EventFiguresSql {
  std::string token_usage;  // counted `token_usage`
  std::string tokens;       // total_else_usage
  std::string failed;       // 1 or 0
};

EventFiguresSql event_figures_sql(std::string_view document) {
  const std::string total = counted_sql(member_sql(document, "token_usage_total"));
  const std::string usage = counted_sql(member_sql(document, "token_usage"));
  const std::string outcome = member_sql(document, "audit_outcome");
  const std::string code = member_sql(document, "failure_code");
  return EventFiguresSql{
      .token_usage = usage,
      .tokens = cat({"(CASE WHEN ", total, " <> 0 THEN ", total, " ELSE ", usage, " END)"}),
      .failed = cat({"(CASE WHEN (typeof(", outcome, ") = 'text' AND ", outcome,
                     " = 'failed') OR (", code, " IS NOT NULL AND NOT (typeof(", code,
                     ") = 'text' AND ", code, " = '')) THEN 1 ELSE 0 END)"}),
  };
}

// --- The running totals ---
//
// One row per account and second that has events: the sums over all the
// account's events up to and including that second. A window's figure is
// the row at its end minus the row before its start. Sums never go down,
// so a sum that would pass 2^63 - 1 stays there, and a window whose end
// reads that value is read event by event instead.
constexpr std::string_view kTotalsTable = "account_usage_totals";
constexpr std::string_view kCreateTotals =
    "CREATE TABLE account_usage_totals ("
    "tenant_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "token_usage INTEGER NOT NULL, total_tokens INTEGER NOT NULL, "
    "request_count INTEGER NOT NULL, failed_request_count INTEGER NOT NULL, "
    "PRIMARY KEY (tenant_id, created_at)) WITHOUT ROWID";

constexpr std::string_view kFigureColumns[] = {"token_usage", "total_tokens", "request_count",
                                               "failed_request_count"};

std::string saturating_sum_sql(std::string_view column, const std::string& delta) {
  return cat({column, " = CASE WHEN ", delta, " > 9223372036854775807 - ", column,
              " THEN 9223372036854775807 ELSE ", column, " + ", delta, " END"});
}

// A saturated sum no longer knows what it holds, so it stays saturated.
std::string reduced_sql(std::string_view column, const std::string& delta) {
  return cat({column, " = CASE WHEN ", column, " = 9223372036854775807 THEN ", column, " ELSE ",
              column, " - ", delta, " END"});
}

std::string deltas_of(
    std::string_view row,
    const std::function<std::string(std::string_view, const std::string&)>& assignment) {
  const auto figures = event_figures_sql(cat({row, ".event_json"}));
  const std::string deltas[] = {figures.token_usage, figures.tokens, "1", figures.failed};
  std::string out;
  for (std::size_t i = 0; i < std::size(deltas); ++i) {
    if (i > 0) out += ", ";
    out += assignment(kFigureColumns[i], deltas[i]);
  }
  return out;
}

// The statements that count NEW in: the second gets its row (the sums up
// to the second before, when it had none), then that row and every later
// one of the account take the event's figures. Later rows exist only when
// the clock stepped back.
std::string counting_in_sql() {
  return cat(
      {"INSERT OR IGNORE INTO account_usage_totals (tenant_id, created_at, token_usage, "
       "total_tokens, request_count, failed_request_count) "
       "SELECT NEW.tenant_id, NEW.created_at, coalesce(p.token_usage, 0), "
       "coalesce(p.total_tokens, 0), coalesce(p.request_count, 0), "
       "coalesce(p.failed_request_count, 0) FROM (SELECT 1) LEFT JOIN ("
       "SELECT token_usage, total_tokens, request_count, failed_request_count "
       "FROM account_usage_totals WHERE tenant_id = NEW.tenant_id AND created_at < NEW.created_at "
       "ORDER BY created_at DESC LIMIT 1) p; "
       "UPDATE account_usage_totals SET ",
       deltas_of("NEW", saturating_sum_sql),
       " WHERE tenant_id = NEW.tenant_id AND created_at >= NEW.created_at;"});
}

std::string counting_out_sql() {
  return cat({"UPDATE account_usage_totals SET ", deltas_of("OLD", reduced_sql),
              " WHERE tenant_id = OLD.tenant_id AND created_at >= OLD.created_at;"});
}

struct TotalsTrigger {
  std::string_view name;
  std::string_view event;
  bool out;
  bool in;
};

// Audit rows are only ever inserted; the other two keep the totals true
// for whoever else edits the file.
constexpr TotalsTrigger kTotalsTriggers[] = {
    {"audit_events_usage_insert", "AFTER INSERT ON audit_events", false, true},
    {"audit_events_usage_delete", "AFTER DELETE ON audit_events", true, false},
    {"audit_events_usage_update",
     "AFTER UPDATE OF tenant_id, created_at, event_json ON audit_events", true, true},
};

bool schema_has(Connection& db, std::string_view type, std::string_view name) {
  return db
      .query_one("SELECT 1 AS found FROM sqlite_schema WHERE type = ?1 AND name = ?2", {type, name})
      .has_value();
}

// Every stored event counted once, account by account in time order, the
// figures read by the triggers' own expressions.
void count_stored_events(Connection& db) {
  const auto figures = event_figures_sql("event_json");
  std::string current_tenant;
  std::optional<std::int64_t> current_second;
  std::int64_t sums[4] = {0, 0, 0, 0};
  const auto flush = [&] {
    if (!current_second) return;
    db.execute(
        "INSERT INTO account_usage_totals (tenant_id, created_at, token_usage, "
        "total_tokens, request_count, failed_request_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {current_tenant, *current_second, sums[0], sums[1], sums[2], sums[3]});
  };
  db.for_each(cat({"SELECT tenant_id, created_at, ", figures.token_usage, " AS token_usage, ",
                   figures.tokens, " AS tokens, ", figures.failed,
                   " AS failed FROM audit_events ORDER BY tenant_id, created_at"}),
              {}, [&](const Row& row) {
                const std::string& tenant = row.text("tenant_id");
                const std::int64_t second = row.integer("created_at");
                if (tenant != current_tenant) {
                  flush();
                  current_tenant = tenant;
                  std::fill(std::begin(sums), std::end(sums), 0);
                } else if (second != current_second) {
                  flush();
                }
                current_second = second;
                sums[0] = saturating_add(sums[0], row.integer("token_usage"));
                sums[1] = saturating_add(sums[1], row.integer("tokens"));
                sums[2] = saturating_add(sums[2], 1);
                sums[3] = saturating_add(sums[3], row.integer("failed"));
              });
  flush();
}

struct Totals {
  std::int64_t token_usage = 0;
  std::int64_t tokens = 0;
  std::int64_t requests = 0;
  std::int64_t failed = 0;
};

// The account's sums through `second`; zero before its first event.
Totals totals_through(Connection& db, std::string_view tenant_id, std::int64_t second) {
  const auto row = db.query_one(ACCOUNT_USAGE_TOTALS_SQL, {tenant_id, second});
  if (!row) return {};
  return Totals{row->integer("token_usage"), row->integer("total_tokens"),
                row->integer("request_count"), row->integer("failed_request_count")};
}

// The sums before `from`: zero when nothing can come before it.
Totals totals_before(Connection& db, std::string_view tenant_id, std::int64_t from) {
  if (from == std::numeric_limits<std::int64_t>::min()) return {};
  return totals_through(db, tenant_id, from - 1);
}

// A record's usage as the budgets count it: never below 0, so no record
// (one written before counts were bounded included) gives budget back.
std::int64_t counted_usage(const Value& extracted) {
  return std::max<std::int64_t>(0, tolerant_integer(extracted).value_or(0));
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
    counts.tokens = saturating_add(counts.tokens, total_else_usage(row["total"], row["usage"]));
    ++counts.requests;
    const auto& outcome = row["outcome"];
    const auto& code = row["failure_code"];
    const bool failed = (outcome.is_text() && outcome.text() == "failed") ||
                        (!code.is_null() && !(code.is_text() && code.text().empty()));
    if (failed) ++counts.failed;
  });
  return counts;
}

std::int64_t account_token_usage(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  if (from > until) return 0;
  const Totals end = totals_through(db, tenant_id, until);
  if (end.token_usage == kSaturated) return scanned_account_token_usage(db, tenant_id, from, until);
  return end.token_usage - totals_before(db, tenant_id, from).token_usage;
}

WindowCounts account_call_counts(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  if (from > until) return {};
  const Totals end = totals_through(db, tenant_id, until);
  if (end.tokens == kSaturated || end.requests == kSaturated || end.failed == kSaturated) {
    return scanned_account_call_counts(db, tenant_id, from, until);
  }
  const Totals start = totals_before(db, tenant_id, from);
  return WindowCounts{end.tokens - start.tokens, end.requests - start.requests,
                      end.failed - start.failed};
}

AccountUsage account_usage_ever(Connection& db, std::string_view tenant_id) {
  constexpr auto kEver = std::numeric_limits<std::int64_t>::max();
  const Totals all = totals_through(db, tenant_id, kEver);
  AccountUsage usage{all.requests, all.token_usage};
  if (all.requests == kSaturated) {
    usage.requests =
        db.query_one("SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = ?1", {tenant_id})
            ->integer("n");
  }
  if (all.token_usage == kSaturated) {
    usage.token_usage =
        scanned_account_token_usage(db, tenant_id, std::numeric_limits<std::int64_t>::min(), kEver);
  }
  return usage;
}

void keep_account_usage_totals(Connection& db) {
  bool complete = schema_has(db, "table", kTotalsTable);
  for (const auto& trigger : kTotalsTriggers) {
    complete = complete && schema_has(db, "trigger", trigger.name);
  }
  if (complete) return;
  // A file without the totals, or one whose totals missed writes: counted
  // afresh, and the triggers count from here on.
  for (const auto& trigger : kTotalsTriggers) {
    db.execute(cat({"DROP TRIGGER IF EXISTS ", trigger.name}));
  }
  db.execute(cat({"DROP TABLE IF EXISTS ", kTotalsTable}));
  db.execute(kCreateTotals);
  count_stored_events(db);
  for (const auto& trigger : kTotalsTriggers) {
    db.execute(
        cat({"CREATE TRIGGER ", trigger.name, " ", trigger.event, " BEGIN ",
             trigger.out ? counting_out_sql() : "", trigger.in ? counting_in_sql() : "", " END"}));
  }
}

}  // namespace tessaron::relay::store
