#include "relay/store/window_counts.hpp"

#include <array>
#include <string>

namespace tessaron::relay::store {

const WindowStatements RATE_LIMIT_WINDOW{
    "SELECT coalesce(sum(admitted), 0) AS n FROM rate_limit_counts "
    "WHERE bucket = ?2 AND subject_hash = ?3 AND created_at >= ?1",
    "INSERT INTO rate_limit_events (created_at, bucket, subject_hash) SELECT ?1, ?4, ?5 "
    "WHERE (SELECT coalesce(sum(admitted), 0) FROM rate_limit_counts "
    "WHERE bucket = ?4 AND subject_hash = ?5 AND created_at >= ?2) < ?3",
    "SELECT created_at, admitted FROM rate_limit_counts "
    "WHERE bucket = ?2 AND subject_hash = ?3 AND created_at >= ?1 ORDER BY created_at DESC",
    "DELETE FROM rate_limit_events WHERE rowid IN (SELECT rowid FROM rate_limit_events "
    "WHERE created_at < ?1 ORDER BY created_at LIMIT ?2)",
};

const WindowStatements REGISTRATION_WINDOW{
    "SELECT coalesce(sum(admitted), 0) AS n FROM registration_counts "
    "WHERE source_hash = ?2 AND created_at >= ?1",
    "INSERT INTO registration_attempts (created_at, source_hash) SELECT ?1, ?4 "
    "WHERE (SELECT coalesce(sum(admitted), 0) FROM registration_counts "
    "WHERE source_hash = ?4 AND created_at >= ?2) < ?3",
    "SELECT created_at, admitted FROM registration_counts "
    "WHERE source_hash = ?2 AND created_at >= ?1 ORDER BY created_at DESC",
    "DELETE FROM registration_attempts WHERE rowid IN (SELECT rowid FROM registration_attempts "
    "WHERE created_at < ?1 ORDER BY created_at LIMIT ?2)",
};

namespace {

// One table of admitted actions: its counts and the triggers that keep
// them.
struct CountedWindow {
  std::string_view counts;
  std::string_view create;
  std::string_view insert_trigger;
  std::string_view delete_trigger;
  std::string_view count_rows;
  std::string_view on_insert;
  std::string_view on_delete;
};

// A delete takes one action off its second, and the second's row with the
// last one, so no row of 0 is left behind. Nothing updates the rows.
constexpr std::array<CountedWindow, 2> kWindows = {{
    {"rate_limit_counts",
     "CREATE TABLE rate_limit_counts (bucket TEXT NOT NULL, subject_hash TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, admitted INTEGER NOT NULL, "
     "PRIMARY KEY (bucket, subject_hash, created_at)) WITHOUT ROWID",
     "rate_limit_events_count_insert", "rate_limit_events_count_delete",
     "INSERT INTO rate_limit_counts (bucket, subject_hash, created_at, admitted) "
     "SELECT bucket, subject_hash, created_at, COUNT(*) FROM rate_limit_events "
     "GROUP BY bucket, subject_hash, created_at",
     "CREATE TRIGGER rate_limit_events_count_insert AFTER INSERT ON rate_limit_events BEGIN "
     "INSERT INTO rate_limit_counts (bucket, subject_hash, created_at, admitted) "
     "VALUES (new.bucket, new.subject_hash, new.created_at, 1) "
     "ON CONFLICT (bucket, subject_hash, created_at) DO UPDATE SET admitted = admitted + 1; END",
     "CREATE TRIGGER rate_limit_events_count_delete AFTER DELETE ON rate_limit_events BEGIN "
     "DELETE FROM rate_limit_counts WHERE bucket = old.bucket AND "
     "subject_hash = old.subject_hash AND created_at = old.created_at AND admitted <= 1; "
     "UPDATE rate_limit_counts SET admitted = admitted - 1 WHERE bucket = old.bucket AND "
     "subject_hash = old.subject_hash AND created_at = old.created_at; END"},
    {"registration_counts",
     "CREATE TABLE registration_counts (source_hash TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, admitted INTEGER NOT NULL, "
     "PRIMARY KEY (source_hash, created_at)) WITHOUT ROWID",
     "registration_attempts_count_insert", "registration_attempts_count_delete",
     "INSERT INTO registration_counts (source_hash, created_at, admitted) "
     "SELECT source_hash, created_at, COUNT(*) FROM registration_attempts "
     "GROUP BY source_hash, created_at",
     "CREATE TRIGGER registration_attempts_count_insert AFTER INSERT ON registration_attempts "
     "BEGIN INSERT INTO registration_counts (source_hash, created_at, admitted) "
     "VALUES (new.source_hash, new.created_at, 1) "
     "ON CONFLICT (source_hash, created_at) DO UPDATE SET admitted = admitted + 1; END",
     "CREATE TRIGGER registration_attempts_count_delete AFTER DELETE ON registration_attempts "
     "BEGIN DELETE FROM registration_counts WHERE source_hash = old.source_hash AND "
     "created_at = old.created_at AND admitted <= 1; "
     "UPDATE registration_counts SET admitted = admitted - 1 WHERE "
     "source_hash = old.source_hash AND created_at = old.created_at; END"},
}};

bool in_schema(Connection& db, std::string_view type, std::string_view name) {
  return db
      .query_one("SELECT 1 AS found FROM sqlite_schema WHERE type = ?1 AND name = ?2", {type, name})
      .has_value();
}

}  // namespace

void keep_window_counts(Connection& db) {
  for (const auto& w : kWindows) {
    if (in_schema(db, "table", w.counts) && in_schema(db, "trigger", w.insert_trigger) &&
        in_schema(db, "trigger", w.delete_trigger)) {
      continue;
    }
    // Counts without both triggers may have missed writes: counted afresh,
    // in the transaction that puts the triggers back, so no write falls
    // between the two.
    db.execute("DROP TRIGGER IF EXISTS " + std::string(w.insert_trigger));
    db.execute("DROP TRIGGER IF EXISTS " + std::string(w.delete_trigger));
    db.execute("DROP TABLE IF EXISTS " + std::string(w.counts));
    db.execute(w.create);
    db.execute(w.count_rows);
    db.execute(w.on_insert);
    db.execute(w.on_delete);
  }
}

}  // namespace tessaron::relay::store
