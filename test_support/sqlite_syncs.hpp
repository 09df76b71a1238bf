#pragma once

// Counts what SQLite asks the disk to make durable: while a SqliteSyncs
// lives, every database connection the process opens goes through a thin
// layer over SQLite's own file system layer that counts the syncs of each
// write-ahead journal and database file, and notes whether a journal holds
// writes that no sync has covered yet. The counts are the same on every run
// (unlike timings), so a test can hold a commit sequence to its syncs.
// Connections opened while it lives must be closed before it ends.

#include <cstdint>
#include <memory>

namespace tessaron::testing {

class SqliteSyncs {
 public:
  SqliteSyncs();
  ~SqliteSyncs();
  SqliteSyncs(const SqliteSyncs&) = delete;
  SqliteSyncs& operator=(const SqliteSyncs&) = delete;

  // Syncs of every write-ahead journal since the start.
  std::int64_t journal_syncs() const;
  // Syncs of every database file (a checkpoint's) since the start.
  std::int64_t database_syncs() const;
  // Whether a journal was written after its last sync: a power loss now
  // could lose those writes.
  bool journal_unsynced() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessaron::testing
