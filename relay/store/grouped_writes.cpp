// Several store operations of one thread in one transaction.

#include <unistd.h>

#include <iterator>

#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

RelayStore::WriteGroup::WriteGroup(RelayStore& store) : store_(store) {
  std::lock_guard lock(store_.groups_mutex_);
  joined_ = !store_.groups_.emplace(std::this_thread::get_id(), this).second;
}

RelayStore::WriteGroup::~WriteGroup() { finish(); }

Connection& RelayStore::WriteGroup::connection() {
  if (!tx_) {
    if (!lease_) lease_.emplace(store_.pool_->lease_for_writing());
    // Immediate: the group's operations read and then write, each relying
    // on no other writer coming between.
    tx_.emplace(*lease_->lease, TxBegin::immediate);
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

void RelayStore::WriteGroup::remove_unless_committed(std::vector<std::filesystem::path> files) {
  uncommitted_files_.insert(uncommitted_files_.end(), std::make_move_iterator(files.begin()),
                            std::make_move_iterator(files.end()));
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
  // back to the pool.
  tx_.reset();
  lease_.reset();
  for (const auto& file : uncommitted_files_) ::unlink(file.c_str());
  uncommitted_files_.clear();
}

void RelayStore::commit_write_group() {
  if (WriteGroup* group = current_group()) group->commit();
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

}  // namespace tessaron::relay::store
