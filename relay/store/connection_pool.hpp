#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

class ConnectionPool;

// A connection lent to one operation; it goes back to the pool when the
// lease ends. Leases must end before their pool does.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionPool* pool, std::unique_ptr<Connection> connection,
                  std::thread::id holder, bool writer = false)
      : pool_(pool), connection_(std::move(connection)), holder_(holder), writer_(writer) {}
  // A connection its holder lends for the length of one operation; it
  // stays the holder's, and the lease gives nothing back.
  static ConnectionLease borrowed(Connection& connection) {
    ConnectionLease lease(nullptr, nullptr, std::thread::id());
    lease.borrowed_ = &connection;
    return lease;
  }
  ConnectionLease(ConnectionLease&& other) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  Connection& operator*() const { return *get(); }
  Connection* operator->() const { return get(); }

 private:
  void give_back() noexcept;
  Connection* get() const { return connection_ ? connection_.get() : borrowed_; }

  ConnectionPool* pool_;
  std::unique_ptr<Connection> connection_;
  std::thread::id holder_;
  Connection* borrowed_ = nullptr;
  // The pool's writing connection, which goes back to its own place.
  bool writer_ = false;
};

// Reuses open connections (opening one costs far more than a small read)
// and bounds how many there are: `size` connections at most, all kept open
// once opened, so a pool sized to the threads that call the store never
// opens or closes one in steady use. A thread that finds all of them lent
// waits for one to come back, up to the busy timeout, then fails as busy;
// only a thread that already holds a lease gets one past the bound at
// once, since an operation that needs a second connection must not wait on
// itself. One keeper connection stays open, never lent, for the pool's
// life: closing the last connection checkpoints the journal, which would
// otherwise happen after nearly every operation.
class ConnectionPool {
 public:
  static constexpr std::size_t kDefaultSize = 8;

  // Opens the keeper; failures throw. A size of 0 counts as 1.
  ConnectionPool(std::filesystem::path file, ConnectionOptions options,
                 std::size_t size = kDefaultSize);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  ConnectionLease lease();

  // A connection for a transaction that writes from its first statement,
  // lent only once this thread holds the store's writer lock (waited for up
  // to the busy timeout, then BusyError). Writers waiting their turn hold no
  // connection, so a queue of them cannot use up the pool that readers
  // need. Writers take turns on one connection of their own, besides the
  // pool: SQLite drops a connection's page cache whenever another one has
  // committed, so a connection that only the writers use keeps its pages
  // from one writer to the next. The holder of the lock never waits for a
  // connection (a writer inside a writer gets one opened past the bound).
  // The connection goes back before the lock is let go.
  struct WriterLease {
    std::unique_lock<WriterLock> writer;
    ConnectionLease lease;
  };
  WriterLease lease_for_writing();

  std::size_t idle_count() const;
  std::size_t size() const { return size_; }

 private:
  friend class ConnectionLease;
  ConnectionLease lease(bool past_bound);
  // A connection returned inside a transaction is rolled back and closed:
  // its state cannot be trusted by the next operation.
  void give_back(std::unique_ptr<Connection> connection, std::thread::id holder) noexcept;
  void give_back_writer(std::unique_ptr<Connection> connection, std::thread::id holder) noexcept;
  void release_holder(std::thread::id holder);

  const std::filesystem::path file_;
  const ConnectionOptions options_;
  const std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Connections open besides the keeper, lent or idle.
  std::size_t open_ = 0;
  // Leases held per thread, to let a holder past the bound.
  std::unordered_map<std::thread::id, std::size_t> holders_;
  // The writers' connection while no writer holds it; opened at first use.
  std::unique_ptr<Connection> writer_;
  bool writer_lent_ = false;
  // Declared last so it closes last.
  std::unique_ptr<Connection> keeper_;
};

}  // namespace tessaron::relay::store
