#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

class ConnectionPool;

// A connection lent to one operation; it goes back to the pool when the
// lease ends. Leases must end before their pool does.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  ConnectionLease(ConnectionLease&& other) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  void give_back() noexcept;

  ConnectionPool* pool_;
  std::unique_ptr<Connection> connection_;
};

// Reuses open connections (opening one costs far more than a small read)
// without ever making an operation wait: with none idle a lease opens a new
// connection, since an operation may need a second one while it holds the
// first. One keeper connection stays open, never lent, for the pool's life:
// closing the last connection checkpoints the journal, which would
// otherwise happen after nearly every operation.
class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  // Opens the keeper; failures throw.
  ConnectionPool(std::filesystem::path file, ConnectionOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  ConnectionLease lease();
  std::size_t idle_count() const;

 private:
  friend class ConnectionLease;
  // A connection returned inside a transaction is rolled back and closed:
  // its state cannot be trusted by the next operation.
  void give_back(std::unique_ptr<Connection> connection) noexcept;

  const std::filesystem::path file_;
  const ConnectionOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Declared last so it closes last.
  std::unique_ptr<Connection> keeper_;
};

}  // namespace tessaron::relay::store
