#include "relay/store/audit_intake.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {

const std::string_view AUDIT_INTAKE_MARK_SQL =
    "(SELECT taken_through_rowid FROM audit_event_count WHERE id = 1)";

namespace {

// Only rows whose copy would change are written: an event whose document
// lacks a member keeps its NULL. The NULL tests take no index: most rows
// have no channel, so the channel index would find nearly all of them,
// where a range of row ids finds the few asked for.
constexpr std::string_view kCopyMembers =
    "UPDATE audit_events SET channel_id_hash = json_extract(event_json, '$.channel_hash'), "
    "model_alias = json_extract(event_json, '$.model_alias') "
    "WHERE (+channel_id_hash IS NULL OR +model_alias IS NULL) "
    "AND (channel_id_hash IS NOT json_extract(event_json, '$.channel_hash') "
    "OR model_alias IS NOT json_extract(event_json, '$.model_alias'))";

// The mark sits beside the number of audit rows, whose row every insert
// writes anyway: one page per commit instead of two. NULL: the file's rows
// were never taken in.
bool mark_exists(Connection& db) {
  return !db.query_one("SELECT taken_through_rowid FROM audit_event_count WHERE id = 1")
              ->is_null("taken_through_rowid");
}

bool rows_past_mark(Connection& db) {
  return db
      .query_one("SELECT 1 AS found FROM audit_events WHERE rowid > " +
                 std::string(AUDIT_INTAKE_MARK_SQL) + " LIMIT 1")
      .has_value();
}

void set_mark(Connection& db, std::int64_t rowid) {
  db.execute("UPDATE audit_event_count SET taken_through_rowid = ?1 WHERE id = 1", {rowid});
}

void set_mark_past_every_row(Connection& db) {
  db.execute(
      "UPDATE audit_event_count SET taken_through_rowid = "
      "(SELECT coalesce(MAX(rowid), 0) FROM audit_events) WHERE id = 1");
}

}  // namespace

bool take_in_audit_rows(Connection& db, std::optional<std::int64_t> limit) {
  struct Untaken {
    std::int64_t rowid;
    std::string tenant_id;
    std::int64_t created_at;
    UsageFigures figures;
  };
  // Gathered first: the copies below write to the rows being read.
  std::vector<Untaken> rows;
  const std::string sql = "SELECT rowid AS row_id, tenant_id, created_at, " +
                          std::string(EVENT_FIGURE_COLUMNS) + " FROM audit_events WHERE rowid > " +
                          std::string(AUDIT_INTAKE_MARK_SQL) + " ORDER BY rowid LIMIT ?1";
  // SQLite reads a negative LIMIT as none.
  const Value params[] = {limit ? std::max<std::int64_t>(0, *limit) : std::int64_t{-1}};
  db.for_each(sql, params, [&](const Row& row) {
    rows.push_back(Untaken{row.integer("row_id"), row.text("tenant_id"), row.integer("created_at"),
                           event_figures(row)});
  });
  // The write lock is held: fewer rows than asked for were all there were.
  const bool all_read = !limit || static_cast<std::int64_t>(rows.size()) < *limit;
  if (rows.empty()) return !all_read && rows_past_mark(db);
  const std::int64_t last = rows.back().rowid;
  // One statement over the rows' range: only those whose copy would change
  // are written.
  db.execute(std::string(kCopyMembers) + " AND rowid > " + std::string(AUDIT_INTAKE_MARK_SQL) +
                 " AND rowid <= ?1",
             {last});
  // Each account's rows in time order, summed per second: the account's
  // seconds are added together, in rising order, so rows written out of
  // time order (a backlog, a clock that stepped back) are put in order
  // first.
  std::stable_sort(rows.begin(), rows.end(), [](const Untaken& a, const Untaken& b) {
    return std::tie(a.tenant_id, a.created_at) < std::tie(b.tenant_id, b.created_at);
  });
  std::vector<SecondFigures> seconds;
  for (std::size_t i = 0; i < rows.size();) {
    seconds.clear();
    std::size_t j = i;
    for (; j < rows.size() && rows[j].tenant_id == rows[i].tenant_id; ++j) {
      if (seconds.empty() || seconds.back().at != rows[j].created_at) {
        seconds.push_back(SecondFigures{rows[j].created_at, {}});
      }
      seconds.back().figures.add(rows[j].figures);
    }
    add_to_account_totals(db, rows[i].tenant_id, seconds);
    i = j;
  }
  set_mark(db, last);
  return !all_read && rows_past_mark(db);
}

bool keep_audit_intake(Connection& db, std::optional<std::int64_t> limit) {
  if (!mark_exists(db)) {
    // What every start of an earlier version did, done a last time.
    db.execute(kCopyMembers);
    rebuild_account_totals(db);
    set_mark_past_every_row(db);
    return false;
  }
  if (!account_totals_exist(db)) {
    // Totals that were dropped are counted afresh, over every row.
    db.execute(std::string(kCopyMembers) + " AND rowid > " + std::string(AUDIT_INTAKE_MARK_SQL));
    rebuild_account_totals(db);
    set_mark_past_every_row(db);
    return false;
  }
  return take_in_audit_rows(db, limit);
}

}  // namespace tessaron::relay::store
