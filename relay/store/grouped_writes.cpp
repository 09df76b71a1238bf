// Write groups: several store operations in one SQLite transaction, so
// that a run of small writes costs one commit, and one sync, instead of one
// each.
//
// There are two ways in. group_writes(body) runs `body` on the calling
// thread with every store operation that thread makes meanwhile in one
// group of its own. group_writes_shared(body) queues `body` for the next
// shared group: whoever finds the turn free (Turns) opens an ordinary group
// on its own thread, runs in it every body queued by then, its own among
// them, and commits once for all; the other threads sleep until their
// bodies are done. A chat call's checks go in the second way
// (ChatService::checked_call), so calls that arrive together pay one commit
// between them.
//
// WHO HOLDS WHAT
//
// A group belongs to the thread that opened it: groups_ finds it by that
// thread's id, and only that thread uses its connection, commits it and
// ends it. Its first operation leases the pool's writer connection, which
// takes the process's writer lock (a recursive timed mutex, owned by that
// thread, so no other thread may let it go), then begins an IMMEDIATE
// transaction, which takes SQLite's write lock on the file. Both are held
// until the group ends, committed or rolled back; the connection then goes
// back to the pool. Each operation inside runs under a savepoint of the
// group's transaction, and a group opened inside a group joins it: only the
// outermost commits.
//
// A shared group is the ordinary group of the thread whose turn it is. The
// bodies run on that thread, whichever threads queued them, and their
// operations find its group as their own; a body must not rely on the
// thread it runs on. Its queuer reads what the body wrote for it once its
// done mark is seen under the turns' mutex.
//
// LOCK ORDER
//
//   1. The turn of the shared group (taken and handed on with no lock
//      held; see turns.hpp).
//   2. The writer lock, then SQLite's write lock, for the group's length.
//   3. Short locks, each let go before the next is taken: groups_mutex_,
//      the pool's mutex, shared_group_turns_.mutex (to queue a body, to take
//      the queued bodies, to mark them done).
//
// The holder of the turn takes the writer lock first and only then the
// queued bodies, so whoever queued while it waited for the lock shares the
// commit. A thread that holds a group never waits for the turn: the
// turn's holder would wait for the writer lock that thread holds, so
// group_writes_shared inside a group joins it instead.
//
// WHAT MAY RUN UNDER THE WRITE LOCK
//
// Every other writer of the file, in this process or another, waits for
// the group to end. A body may make store operations and work on what it
// has in hand (read a body, hash, check a signature, open an envelope); it
// must wait on nothing outside the store: no Redis round trip, no network,
// no upstream, no other thread that may need the writer lock (that one
// would wait out the busy timeout and fail). Operations that go to Redis,
// and reads on connections of their own, are not part of a group: a chat
// call whose windows and nonces are Redis round trips makes them before its
// group and after its commit. No group runs on an I/O thread, where waiting
// for the lock would stall every connection of the loop.
//
// WHAT A BODY THAT THROWS LEAVES BEHIND
//
// An operation that throws undoes its own savepoint only. A body that
// throws keeps what the operations before the throw wrote: the group
// commits it, as one commit each would have, and the body's error passes
// on to its caller; in a shared group the other bodies go on, and each
// error stays its body's own. A commit that fails is the error of every
// body that had none: nothing of the group was stored. When SQLite rolled
// the transaction back itself (TransactionLostError), the bodies that had
// run fail with it and those not reached run in the next group. A seal's
// snapshot files describe the group's writes: unless the group commits they
// are removed before the lock goes. A shared group commits without waiting
// for the disk (TxSync::with_next): each call's record, synced before its
// answer leaves, makes it durable.

#include <algorithm>
#include <cassert>
#include <iterator>

#include "platform/io_thread.hpp"
#include "relay/store/audit_intake.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

RelayStore::WriteGroup::WriteGroup(RelayStore& store, TxSync sync)
    : store_(store), sync_(sync), owner_(std::this_thread::get_id()) {
  assert(!platform::on_io_thread());
  std::lock_guard lock(store_.groups_mutex_);
  joined_ = !store_.groups_.emplace(owner_, this).second;
}

bool RelayStore::WriteGroup::owned_here() const { return owner_ == std::this_thread::get_id(); }

RelayStore::WriteGroup::~WriteGroup() { finish(); }

Connection& RelayStore::WriteGroup::connection() {
  assert(owned_here());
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
  // The writer lock is the opening thread's: only it may let it go.
  assert(owned_here());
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
  assert(owned_here());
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
  // A thread in a group would wait for the turn's holder, who waits for
  // the writer lock this thread holds.
  assert(current_group() == nullptr);
  assert(!platform::on_io_thread());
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
  // The backlog's flag, when this group took in its last rows: up again
  // unless the group commits.
  bool cleared = false;
  const auto finish = [&](std::size_t count, const std::exception_ptr& error) {
    if (error && cleared) audit_backlog_ = true;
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
      // This thread's own group, which the commit below ends: no body runs
      // inside another's group.
      assert(current_group() != nullptr && !current_group()->joined());
      {
        std::lock_guard lock(shared_group_turns_.mutex);
        batch.swap(shared_bodies_);
      }
      // Calls' groups hold the write lock back to back, and a thread that
      // waits for it is not served in turn: the background chunk could
      // wait through every group and never get in. A group that holds the
      // lock anyway takes in one chunk first, so the backlog drains while
      // calls come; one bounded chunk (GROUP_INTAKE_ROWS says why that
      // large), so the calls waiting on this commit wait for one chunk at
      // most. The figures the bodies read are the same either way. A chunk
      // that fails is left to the background task, which retries and
      // reports it; one whose transaction SQLite rolls back fails the first
      // body, as that body's own loss would.
      if (audit_backlog_.load()) {
        try {
          with_savepoint(*grouped_connection(), [&](Connection& db) {
            if (!take_in_audit_rows(db, GROUP_INTAKE_ROWS)) cleared = true;
          });
          if (cleared) audit_backlog_ = false;
        } catch (const TransactionLostError&) {
          throw;
        } catch (...) {
        }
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
