// Several store operations of one thread in one transaction.

#include <algorithm>
#include <iterator>

#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

RelayStore::WriteGroup::WriteGroup(RelayStore& store, TxSync sync) : store_(store), sync_(sync) {
  std::lock_guard lock(store_.groups_mutex_);
  joined_ = !store_.groups_.emplace(std::this_thread::get_id(), this).second;
}

RelayStore::WriteGroup::~WriteGroup() { finish(); }

Connection& RelayStore::WriteGroup::connection() {
  if (!tx_) {
    if (!lease_) lease_.emplace(store_.pool_->lease_for_writing());
    // Immediate: the group's operations read and then write, each relying
    // on no other writer coming between.
    tx_.emplace(*lease_->lease, TxBegin::immediate, sync_);
  }
  return *lease_->lease;
}

void RelayStore::WriteGroup::commit() {
  if (joined_ || finished_) return;
  try {
    if (tx_) tx_->commit();
  } catch (...) {
    finish();
    throw;
  }
  uncommitted_files_.clear();
  finish();
}

void RelayStore::WriteGroup::remove_unless_committed(SealFiles files) {
  if (!files.paths.empty()) uncommitted_files_.push_back(std::move(files));
}

void RelayStore::WriteGroup::commit_before_rethrow() noexcept {
  try {
    commit();
  } catch (...) {
  }
}

void RelayStore::WriteGroup::finish() noexcept {
  if (joined_ || finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(store_.groups_mutex_);
    store_.groups_.erase(std::this_thread::get_id());
  }
  // An uncommitted transaction rolls back here, before its connection goes
  // back to the pool; its seals' files go first, while the lock is held.
  if (tx_) store_.end_failed_seals(*lease_->lease, *tx_, uncommitted_files_);
  uncommitted_files_.clear();
  tx_.reset();
  lease_.reset();
}

RelayStore::WriteGroup* RelayStore::current_group() {
  std::lock_guard lock(groups_mutex_);
  if (groups_.empty()) return nullptr;
  const auto it = groups_.find(std::this_thread::get_id());
  return it == groups_.end() ? nullptr : it->second;
}

Connection* RelayStore::grouped_connection() {
  WriteGroup* group = current_group();
  // Only this thread touches its own group.
  return group == nullptr ? nullptr : &group->connection();
}

void RelayStore::run_in_shared_group(SharedGroupBody& body) {
  {
    std::unique_lock lock(shared_group_turns_.mutex);
    shared_bodies_.push_back(&body);
    shared_group_turns_.wait_or_work(
        lock, [&] { return body.done; }, [&] { run_waiting_bodies(); });
  }
  if (body.error) std::rethrow_exception(body.error);
}

std::size_t RelayStore::shared_group_bodies_waiting() const {
  std::lock_guard lock(shared_group_turns_.mutex);
  return shared_bodies_.size();
}

void RelayStore::run_waiting_bodies() {
  std::vector<SharedGroupBody*> batch;
  std::size_t ran = 0;
  const auto finish = [&](std::size_t count, const std::exception_ptr& error) {
    std::lock_guard lock(shared_group_turns_.mutex);
    // A failure before the bodies were taken (no write lock in time) is
    // theirs all the same: none of them waits on for another try.
    if (batch.empty()) {
      batch.swap(shared_bodies_);
      count = batch.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (error && !batch[i]->error) batch[i]->error = error;
      batch[i]->done = true;
    }
    // Bodies the group never reached go first into the next one.
    shared_bodies_.insert(shared_bodies_.begin(),
                          batch.begin() + static_cast<std::ptrdiff_t>(count), batch.end());
  };
  try {
    group_writes<TxSync::with_next>([&] {
      // The lock first, then the bodies: whoever queued while this thread
      // waited for the lock shares the commit.
      grouped_connection();
      {
        std::lock_guard lock(shared_group_turns_.mutex);
        batch.swap(shared_bodies_);
      }
      for (; ran < batch.size(); ++ran) {
        try {
          batch[ran]->run();
        } catch (const TransactionLostError&) {
          throw;
        } catch (...) {
          batch[ran]->error = std::current_exception();
        }
      }
    });
  } catch (const TransactionLostError&) {
    // SQLite rolled back what the bodies up to this one wrote: they fail
    // with it; the rest run in the next group.
    finish(std::min(ran + 1, batch.size()), std::current_exception());
    return;
  } catch (...) {
    // The commit failed: nothing of the bodies was stored.
    finish(batch.size(), std::current_exception());
    return;
  }
  finish(batch.size(), nullptr);
}

}  // namespace tessaron::relay::store
