#pragma once

// Work that waiting threads hand to one of them: whoever finds nobody at it
// does every waiting item, its own among them, then hands on to whoever
// queued meanwhile. The calls' shared commits take turns this way, so that
// calls arriving together pay one sync between them.
//
// Locks: `mutex` guards the caller's queue, the items' `done` marks and the
// turn itself (who holds it, who sleeps); each sleeping thread has a lock of
// its own for its wake-up, taken only with `mutex` let go, so the two are
// never nested. A turn's end wakes only the threads whose items it finished
// and, when any item is left, the one thread it hands the next turn to:
// the others sleep on, since waking them would only show them their items
// unfinished (a thread switch each, for every turn they wait through).
// The turn's own work runs with no lock held.

#include <functional>
#include <mutex>
#include <vector>

namespace tessaron::relay::store {

struct Turns {
  mutable std::mutex mutex;

  // With `lock` held on `mutex`: returns once `done()` holds, doing `work()`
  // without the lock whenever the turn is free or handed to this thread;
  // returns with `lock` let go. `done` is called with `mutex` held, by this
  // thread or by the one whose turn just ended, so the work marks items
  // done under `mutex`; what it wrote for an item before its mark is seen
  // by the item's thread once the call returns.
  void wait_or_work(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                    const std::function<void()>& work);

 private:
  struct Sleeper;
  // With `lock` held: wakes the sleepers whose items are done and, unless
  // the caller keeps the turn, hands it to one still waiting (or frees it);
  // returns with `lock` let go.
  void end_turn(std::unique_lock<std::mutex>& lock, bool keep);

  bool taken_ = false;              // guarded by mutex
  std::vector<Sleeper*> sleepers_;  // guarded by mutex
};

}  // namespace tessaron::relay::store
