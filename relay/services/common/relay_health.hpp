#pragma once

// Whether the relay could serve a call now: the database answers a query
// from the file a restart would open, it takes a write, the configured Redis
// answers, and a managed upstream credential is on record.

#include <chrono>

namespace tessaron::platform {
class RedisClient;
}
namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

// What keeps the relay's state from taking a call, in the order it is checked.
enum class StateFault { kNone, kDatabaseNotWritable, kRedisUnavailable };

class RelayHealth {
 public:
  // `redis` null: the relay keeps its state in the store's own tables.
  RelayHealth(store::RelayStore& store, platform::RedisClient* redis);

  // Runs a trivial query on a store connection; throws when the database
  // cannot serve one (the file gone or replaced included).
  void check_database();
  // A database that commits no write within `lock_wait`, then a configured
  // Redis that does not answer.
  StateFault state_fault(std::chrono::milliseconds lock_wait);
  bool has_managed_upstream_credential();

 private:
  store::RelayStore& store_;
  platform::RedisClient* redis_;
};

}  // namespace tessaron::relay::services
