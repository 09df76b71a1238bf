/*
 * Lends database connections to threads from a bounded pool and keeps one further connection for
 * writing, lent under the shared writer lock. A lease carries its connection and the id of the
 * thread that took it, and hands both back when it is destroyed or assigned over. The idle list,
 * the open count, the per-thread lease counts and the writer's state are shared under one mutex,
 * while connections are opened and closed outside it. A returned connection that is still in a
 * transaction is closed, not reused.
 */
#include "relay/store/connection_pool.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tessaron::relay::store {

namespace {

constexpr std::string_view POOL_EXHAUSTED = "no database connection came free in time";

// A lock supplied by the caller is kept, so pools given the same one take turns writing; otherwise
// the pool makes its own, and the writer path can dereference it unchecked.
ConnectionOptions with_writer_lock(ConnectionOptions options) {
  if (!options.writer_lock) options.writer_lock = std::make_shared<WriterLock>();
  return options;
}

}  // namespace

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    // The connection already held goes back first, under its own pool and holder, before those
    // fields are overwritten.
    give_back();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
    holder_ = other.holder_;
    borrowed_ = other.borrowed_;
    writer_ = other.writer_;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { give_back(); }

void ConnectionLease::give_back() noexcept {
  if (connection_ && pool_ != nullptr) {
    if (writer_) {
      pool_->give_back_writer(std::move(connection_), holder_);
    } else {
      pool_->give_back(std::move(connection_), holder_);
    }
  }
  connection_.reset();
}

// A size of 0 becomes 1, since with no room at all a first lease could only time out. The keeper
// opens from file_ and options_, so both must be declared before it.
ConnectionPool::ConnectionPool(std::filesystem::path file, ConnectionOptions options,
                               std::size_t size)
    : file_(std::move(file)),
      options_(with_writer_lock(std::move(options))),
      size_(std::max<std::size_t>(size, 1)),
      keeper_(Connection::open(file_, options_)) {
  // Giving back never allocates, so it cannot fail.
  idle_.reserve(size_);
  holders_.reserve(size_ * 2);
}

// Leases point back to the pool, so each must be gone before it is destroyed.
ConnectionPool::~ConnectionPool() {
  // Idle connections first, the keeper last, so only its close checkpoints.
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  idle.clear();
  writer_.reset();
  keeper_.reset();
}

ConnectionLease ConnectionPool::lease() { return lease(false); }

ConnectionPool::WriterLease ConnectionPool::lease_for_writing() {
  std::unique_lock writer(*options_.writer_lock, std::defer_lock);
  if (!writer.try_lock_for(options_.busy_timeout)) {
    throw BusyError(SQLITE_BUSY, std::string(WRITER_LOCK_BUSY));
  }
  const auto self = std::this_thread::get_id();
  std::unique_ptr<Connection> connection;
  bool nested = false;
  {
    std::lock_guard lock(mutex_);
    nested = writer_lent_;
    if (!nested) {
      writer_lent_ = true;
      connection = std::move(writer_);
      // Counting the writer as a holder lets a plain lease taken on the same thread skip the wait
      // for room.
      ++holders_[self];
    }
  }
  // A writer inside a writer finds the connection lent: it takes one past
  // the bound, as any holder of a lease would.
  if (nested) return WriterLease{std::move(writer), lease(true)};
  if (!connection) {
    try {
      connection = Connection::open(file_, options_);
    } catch (...) {
      std::lock_guard lock(mutex_);
      writer_lent_ = false;
      release_holder(self);
      throw;
    }
  }
  return WriterLease{std::move(writer), ConnectionLease(this, std::move(connection), self, true)};
}

// A thread that already holds a lease never waits, since it might be waiting for its own
// connection to return.
ConnectionLease ConnectionPool::lease(bool past_bound) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  const auto held = holders_.find(self);
  const bool already_holding = held != holders_.end() && held->second > 0;
  if (!already_holding && !past_bound) {
    const bool free = returned_.wait_for(lock, options_.busy_timeout,
                                         [&] { return !idle_.empty() || open_ < size_; });
    if (!free) throw BusyError(SQLITE_BUSY, std::string(POOL_EXHAUSTED));
  }
  ++holders_[self];
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return ConnectionLease(this, std::move(connection), self);
  }
  // The place is claimed before unlocking, so threads opening at the same time cannot pass the
  // bound together; a failed open returns it and wakes a waiter.
  ++open_;
  lock.unlock();
  try {
    return ConnectionLease(this, Connection::open(file_, options_), self);
  } catch (...) {
    lock.lock();
    --open_;
    release_holder(self);
    lock.unlock();
    returned_.notify_one();
    throw;
  }
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// The caller must hold mutex_.
void ConnectionPool::release_holder(std::thread::id holder) {
  const auto held = holders_.find(holder);
  if (held != holders_.end() && --held->second == 0) holders_.erase(held);
}

void ConnectionPool::give_back_writer(std::unique_ptr<Connection> connection,
                                      std::thread::id holder) noexcept {
  const bool spoilt = connection->transaction_started() || connection->in_transaction();
  std::unique_lock lock(mutex_);
  release_holder(holder);
  writer_lent_ = false;
  // One that comes back inside a transaction is closed, as in the pool;
  // the next writer opens another.
  if (!spoilt) {
    writer_ = std::move(connection);
    // No waiter is woken, because the writer counts in neither idle_ nor open_.
    return;
  }
  lock.unlock();
  connection.reset();
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection,
                               std::thread::id holder) noexcept {
  // Closing rolls back whatever the connection still holds.
  const bool spoilt = connection->transaction_started() || connection->in_transaction();
  std::unique_lock lock(mutex_);
  release_holder(holder);
  // Connections opened past the bound close as they come back.
  if (spoilt || open_ > size_) {
    // With size_ 1 and two open, the first to return is closed, leaving open_ at 1, and the second
    // is kept idle.
    --open_;
    lock.unlock();
    connection.reset();
  } else {
    idle_.push_back(std::move(connection));
    lock.unlock();
  }
  returned_.notify_one();
}

}  // namespace tessaron::relay::store
