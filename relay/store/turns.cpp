#include "relay/store/turns.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>

namespace tessaron::relay::store {

// A thread asleep until its item is done or the turn is handed to it. It
// lives on that thread's stack: the waker touches it only under its lock,
// which the sleeper takes again before it can return.
struct Turns::Sleeper {
  explicit Sleeper(const std::function<bool()>& item_done) : done(item_done) {}

  // True when woken to take the turn, false when its item is done.
  bool sleep() {
    std::unique_lock own(mu);
    woken_cv.wait(own, [this] { return woken; });
    return handed;
  }
  void wake(bool turn) {
    std::lock_guard own(mu);
    woken = true;
    handed = turn;
    woken_cv.notify_one();
  }

  const std::function<bool()>& done;
  std::mutex mu;
  std::condition_variable woken_cv;
  bool woken = false;   // guarded by mu
  bool handed = false;  // guarded by mu
};

void Turns::wait_or_work(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                         const std::function<void()>& work) {
  assert(lock.owns_lock() && lock.mutex() == &mutex);
  if (done()) return lock.unlock();
  if (taken_) {
    Sleeper self(done);
    sleepers_.push_back(&self);
    lock.unlock();
    if (!self.sleep()) return;
    // The turn is this thread's: taken_ stayed set for it.
  } else {
    taken_ = true;
    lock.unlock();
  }
  while (true) {
    work();
    lock.lock();
    assert(taken_);
    // A turn may leave items for the next one, this thread's own among them
    // (the group lost its transaction): then it keeps the turn.
    const bool finished = done();
    end_turn(lock, !finished);
    if (finished) return;
  }
}

void Turns::end_turn(std::unique_lock<std::mutex>& lock, bool keep) {
  std::vector<Sleeper*> finished;
  Sleeper* next = nullptr;
  std::erase_if(sleepers_, [&](Sleeper* s) {
    if (s->done()) {
      finished.push_back(s);
      return true;
    }
    if (keep || next != nullptr) return false;
    next = s;
    return true;
  });
  taken_ = keep || next != nullptr;
  lock.unlock();
  for (Sleeper* s : finished) s->wake(false);
  if (next != nullptr) next->wake(true);
}

}  // namespace tessaron::relay::store
