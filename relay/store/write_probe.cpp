#include <string>

#include "relay/store/database.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

bool RelayStore::writes_commit(std::chrono::milliseconds lock_wait) const {
  try {
    // Not a pooled connection: its wait for the lock is the caller's own.
    auto db = Connection::open(
        database_path_, ConnectionOptions{.busy_timeout = lock_wait, .writer_lock = nullptr});
    run_transaction(*db, TxBegin::immediate, [](Connection& c) {
      const auto row = c.query_one("PRAGMA user_version");
      const std::int64_t version = row ? row->integer("user_version") : 0;
      // A pragma takes no bound value; the number is the file's own.
      c.execute("PRAGMA user_version = " + std::to_string(version));
    });
  } catch (const BusyError&) {
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
  return true;
}

}  // namespace tessaron::relay::store
