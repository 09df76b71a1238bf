#pragma once

// What a RelayStore is opened with.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/connection_pool.hpp"
#include "relay/store/redis_keys.hpp"

namespace tessaron::platform {
class Clock;
class RandomSource;
class RedisClient;
}  // namespace tessaron::platform

namespace tessaron::relay::store {

// Where a channel's seeded default route sends calls when the channel has no
// upstream credential of its own.
inline constexpr std::string_view DEFAULT_ROUTE_ENDPOINT =
    "https://api.deepseek.com/v1/chat/completions";
inline constexpr std::string_view DEFAULT_ROUTE_SECURE_MODEL = "secure-deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_ROUTE_UPSTREAM_MODEL = "deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_ROUTE_PROVIDER = "deepseek";

struct StoreOptions {
  std::filesystem::path database_path;
  // Null: nonces, sessions, SMS codes and rate-limit windows live in tables.
  std::shared_ptr<platform::RedisClient> redis;
  std::string redis_key_prefix{DEFAULT_REDIS_KEY_PREFIX};
  std::optional<std::filesystem::path> worm_dir;
  // Null: the system clock and OpenSSL's generator.
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<platform::RandomSource> random;
  // How long an operation waits for another connection's write lock.
  std::chrono::milliseconds busy_timeout{5000};
  std::string default_route_endpoint{DEFAULT_ROUTE_ENDPOINT};
  // Connections kept open for the threads that call the store; one per
  // such thread, so none is opened per operation and none waits in steady
  // use. More threads than this wait for a connection.
  std::size_t connections = ConnectionPool::kDefaultSize;
  // How many audit rows stored by other programs since the last start the
  // construction takes in; the rest wait for take_in_audit_backlog(),
  // which the opener then runs (the relay does once it serves). None: all
  // of them, however long that takes.
  std::optional<std::int64_t> start_intake_rows;
};

}  // namespace tessaron::relay::store
