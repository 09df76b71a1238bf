#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "relay/store/connection_pool.hpp"
#include "relay/store/database.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::platform {
class RedisClient;
}

namespace tessaron::relay::store {

inline constexpr std::string_view DEFAULT_REDIS_KEY_PREFIX = "tessaron";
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
};

// The relay's only persistence. Holds configuration and a pool of
// connections, never cached rows; every operation leases a connection and
// runs in its own transaction. Shared by every thread for the program's
// life.
class RelayStore {
 public:
  // Creates the missing directories (0700) and database file (0600), then
  // creates or upgrades the database. Any failure throws, and the relay
  // must not start.
  explicit RelayStore(StoreOptions options);
  ~RelayStore();
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  const std::filesystem::path& database_path() const { return database_path_; }
  platform::RedisClient* redis() const { return redis_.get(); }
  const std::string& redis_key_prefix() const { return redis_key_prefix_; }
  const std::optional<std::filesystem::path>& worm_dir() const { return worm_dir_; }
  const platform::Clock& clock() const { return *clock_; }
  platform::RandomSource& random() const { return *random_; }

  // A configured connection for one operation (the readiness check runs
  // "SELECT 1" on it). It goes back to the pool when the lease ends.
  ConnectionLease connect();

  // Runs `body(Connection&)` on a leased connection in one transaction
  // (see TxBegin): committed on return, rolled back when it throws.
  template <class F>
  auto transaction(TxBegin mode, F&& body) {
    auto lease = connect();
    return run_transaction(*lease, mode, std::forward<F>(body));
  }

 private:
  std::filesystem::path database_path_;
  std::shared_ptr<platform::RedisClient> redis_;
  std::string redis_key_prefix_;
  std::optional<std::filesystem::path> worm_dir_;
  std::shared_ptr<const platform::Clock> clock_;
  std::shared_ptr<platform::RandomSource> random_;
  std::unique_ptr<ConnectionPool> pool_;
};

// ":" stripped at both ends; "tessaron" when nothing is left.
std::string normalize_redis_key_prefix(std::string_view prefix);

// Surrounding ASCII white space removed and ASCII letters lower-cased; every
// e-mail address stored or looked up goes through it.
std::string normalize_email(std::string_view email);

// Adds `column` to `table` with `definition` when the table lacks it. Table
// and column must be plain identifiers and the definition fixed text from
// the store's own code: they become part of the statement.
void ensure_column(Connection& db, std::string_view table, std::string_view column,
                   std::string_view definition);

}  // namespace tessaron::relay::store
