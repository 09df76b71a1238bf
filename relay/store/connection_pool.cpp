#include "relay/store/connection_pool.hpp"

namespace tessaron::relay::store {

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { give_back(); }

void ConnectionLease::give_back() noexcept {
  if (connection_ && pool_ != nullptr) pool_->give_back(std::move(connection_));
  connection_.reset();
}

ConnectionPool::ConnectionPool(std::filesystem::path file, ConnectionOptions options)
    : file_(std::move(file)), options_(options), keeper_(Connection::open(file_, options_)) {
  // Giving back never allocates, so it cannot fail.
  idle_.reserve(kMaxIdle);
}

ConnectionPool::~ConnectionPool() {
  // Idle connections first, the keeper last, so only its close checkpoints.
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  idle.clear();
  keeper_.reset();
}

ConnectionLease ConnectionPool::lease() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return ConnectionLease(this, std::move(connection));
    }
  }
  return ConnectionLease(this, Connection::open(file_, options_));
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) noexcept {
  if (connection->transaction_started() || connection->in_transaction()) {
    // Closing rolls back whatever the connection still holds.
    connection.reset();
    return;
  }
  std::unique_lock lock(mutex_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();
  connection.reset();
}

}  // namespace tessaron::relay::store
