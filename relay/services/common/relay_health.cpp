#include "relay/services/common/relay_health.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/redis_client.hpp"
#include "relay/store/database.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

RelayHealth::RelayHealth(store::RelayStore& store, platform::RedisClient* redis)
    : store_(store), redis_(redis) {}

void RelayHealth::check_database() {
  auto lease = store_.connect();
  lease->query_one("SELECT 1 AS one");
  // A pooled connection keeps answering from a file that has since been
  // removed or replaced; only the path itself says whether a restart would
  // still find the database.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(store_.database_path(), ec)) {
    throw std::runtime_error("database file is not available");
  }
}

StateFault RelayHealth::state_fault(std::chrono::milliseconds lock_wait) {
  if (!store_.writes_commit(lock_wait)) return StateFault::kDatabaseNotWritable;
  if (!redis_) return StateFault::kNone;
  try {
    redis_->ping();
  } catch (const std::exception&) {
    return StateFault::kRedisUnavailable;
  }
  return StateFault::kNone;
}

bool RelayHealth::has_managed_upstream_credential() {
  return store_.has_active_managed_upstream_credential();
}

}  // namespace tessaron::relay::services
