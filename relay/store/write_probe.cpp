#include <string>

#include "relay/store/database.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

namespace {

// About what a billed call's largest commit writes (its record with the
// record's indexes, the hold and the debit): sixteen pages at the default
// page size.
constexpr std::int64_t kCallSizedProbeBytes = 64 * 1024;

}  // namespace

bool RelayStore::writes_commit(std::chrono::milliseconds lock_wait) const {
  const std::int64_t faults = storage_faults_->load();
  const bool after_faults = faults > storage_faults_cleared_.load();
  try {
    // Not a pooled connection: its wait for the lock is the caller's own,
    // and its failures are the probe's, not the store's.
    auto db = Connection::open(database_path_, ConnectionOptions{.busy_timeout = lock_wait,
                                                                 .writer_lock = nullptr,
                                                                 .storage_faults = nullptr});
    run_transaction(*db, TxBegin::immediate, [&](Connection& c) {
      const auto row = c.query_one("PRAGMA user_version");
      const std::int64_t version = row ? row->integer("user_version") : 0;
      // A pragma takes no bound value; the number is the file's own.
      c.execute("PRAGMA user_version = " + std::to_string(version));
      if (!after_faults) return;
      // One row, rewritten whole each time: its pages are new frames of
      // the journal, as a call's are.
      c.execute(
          "CREATE TABLE IF NOT EXISTS readiness_probe "
          "(id INTEGER PRIMARY KEY CHECK (id = 1), filler BLOB NOT NULL)");
      c.execute("INSERT OR REPLACE INTO readiness_probe (id, filler) VALUES (1, zeroblob(?1))",
                {kCallSizedProbeBytes});
    });
  } catch (const BusyError&) {
    return !after_faults;
  } catch (const DatabaseError&) {
    return false;
  }
  std::int64_t cleared = storage_faults_cleared_.load();
  while (cleared < faults && !storage_faults_cleared_.compare_exchange_weak(cleared, faults)) {
  }
  return true;
}

}  // namespace tessaron::relay::store
