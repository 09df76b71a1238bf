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
// lacks a member keeps its NULL.
constexpr std::string_view kCopyMembers =
    "UPDATE audit_events SET channel_id_hash = json_extract(event_json, '$.channel_hash'), "
    "model_alias = json_extract(event_json, '$.model_alias') "
    "WHERE (channel_id_hash IS NULL OR model_alias IS NULL) "
    "AND (channel_id_hash IS NOT json_extract(event_json, '$.channel_hash') "
    "OR model_alias IS NOT json_extract(event_json, '$.model_alias'))";

// The mark sits beside the number of audit rows, whose row every insert
// writes anyway: one page per commit instead of two. NULL: the file's rows
// were never taken in.
bool mark_exists(Connection& db) {
  return !db.query_one("SELECT taken_through_rowid FROM audit_event_count WHERE id = 1")
              ->is_null("taken_through_rowid");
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

void take_in_audit_rows(Connection& db) {
  struct Untaken {
    std::int64_t rowid;
    std::string tenant_id;
    std::int64_t created_at;
    bool lacks_a_copy;
    UsageFigures figures;
  };
  // Gathered first: the copies below write to the rows being read.
  std::vector<Untaken> rows;
  const std::string sql =
      "SELECT rowid AS row_id, tenant_id, created_at, channel_id_hash, "
      "model_alias, " +
      std::string(EVENT_FIGURE_COLUMNS) + " FROM audit_events WHERE rowid > " +
      std::string(AUDIT_INTAKE_MARK_SQL) + " ORDER BY rowid";
  db.for_each(sql, {}, [&](const Row& row) {
    rows.push_back(Untaken{row.integer("row_id"), row.text("tenant_id"), row.integer("created_at"),
                           row.is_null("channel_id_hash") || row.is_null("model_alias"),
                           event_figures(row)});
  });
  if (rows.empty()) return;
  const std::int64_t last = rows.back().rowid;
  for (const auto& row : rows) {
    if (row.lacks_a_copy) db.execute(std::string(kCopyMembers) + " AND rowid = ?1", {row.rowid});
  }
  // Each account's rows in time order, one addition per second: adding a
  // second touches every later second of the account, so rows written out
  // of time order (a backlog, a clock that stepped back) are put in order
  // first.
  std::stable_sort(rows.begin(), rows.end(), [](const Untaken& a, const Untaken& b) {
    return std::tie(a.tenant_id, a.created_at) < std::tie(b.tenant_id, b.created_at);
  });
  for (std::size_t i = 0; i < rows.size();) {
    UsageFigures second = rows[i].figures;
    std::size_t j = i + 1;
    for (; j < rows.size() && rows[j].tenant_id == rows[i].tenant_id &&
           rows[j].created_at == rows[i].created_at;
         ++j) {
      second.add(rows[j].figures);
    }
    add_to_account_totals(db, rows[i].tenant_id, rows[i].created_at, second);
    i = j;
  }
  set_mark(db, last);
}

void keep_audit_intake(Connection& db) {
  if (!mark_exists(db)) {
    // What every start of an earlier version did, done a last time.
    db.execute(kCopyMembers);
    rebuild_account_totals(db);
    set_mark_past_every_row(db);
    return;
  }
  if (!account_totals_exist(db)) {
    // Totals that were dropped are counted afresh, over every row.
    db.execute(std::string(kCopyMembers) + " AND rowid > " + std::string(AUDIT_INTAKE_MARK_SQL));
    rebuild_account_totals(db);
    set_mark_past_every_row(db);
    return;
  }
  take_in_audit_rows(db);
}

}  // namespace tessaron::relay::store
