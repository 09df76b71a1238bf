#include "relay/store/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_support/eventually.hpp"

namespace tessaron::relay::store {
namespace {

// An item queued for a turn, as a call's checks or record are; `done` is set
// under the turns' mutex by the turn that handled it.
struct Item {
  bool done = false;
  // Times its own thread looked and found it unfinished.
  int unfinished_looks = 0;
  std::thread::id handled_on;
};

// Items queued behind a turn that is under way, as calls queue behind the
// commit of the calls before them.
class TurnsTest : public ::testing::Test {
 protected:
  // Takes every queued item and marks it done; the first turn holds until
  // released, so that others can queue behind it.
  void work() {
    std::vector<Item*> batch;
    {
      std::lock_guard lock(turns_.mutex);
      batch.swap(queue_);
    }
    if (turns_taken_.fetch_add(1) == 0) {
      while (!release_.load()) std::this_thread::yield();
    }
    std::lock_guard lock(turns_.mutex);
    for (auto* item : batch) {
      item->done = true;
      item->handled_on = std::this_thread::get_id();
    }
  }

  void wait_for(Item& item) {
    const auto own = std::this_thread::get_id();
    std::unique_lock lock(turns_.mutex);
    queue_.push_back(&item);
    turns_.wait_or_work(
        lock,
        [&] {
          if (!item.done && std::this_thread::get_id() == own) ++item.unfinished_looks;
          return item.done;
        },
        [&] { work(); });
  }

  std::size_t queued() {
    std::lock_guard lock(turns_.mutex);
    return queue_.size();
  }

  Turns turns_;
  std::vector<Item*> queue_;  // guarded by turns_.mutex
  std::atomic<int> turns_taken_{0};
  std::atomic<bool> release_{false};
};

// A turn's end wakes the threads whose items it finished and hands the next
// turn to one of those still waiting: none is woken to find its item
// unfinished and sleep again, which would cost each waiter a thread switch
// per turn it waits through.
TEST_F(TurnsTest, AWaiterWakesOnlyWhenItsItemIsDoneOrTheTurnIsItsOwn) {
  constexpr int kWaiting = 6;
  Item first;
  std::vector<Item> later(kWaiting);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { wait_for(first); });
  const bool first_running = testing::eventually([&] { return turns_taken_.load() == 1; });
  for (int i = 0; first_running && i < kWaiting; ++i) {
    threads.emplace_back([&, i] { wait_for(later[i]); });
  }
  const bool all_queued =
      first_running && testing::eventually([&] { return queued() == kWaiting; });
  release_ = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_queued) << "the items did not queue behind the first turn";

  EXPECT_EQ(turns_taken_.load(), 2) << "the waiting items took more than one turn";
  std::set<std::thread::id> handlers;
  for (const auto& item : later) {
    EXPECT_TRUE(item.done);
    EXPECT_EQ(item.unfinished_looks, 1) << "woken while its item was unfinished";
    handlers.insert(item.handled_on);
  }
  EXPECT_EQ(handlers.size(), 1U);
  EXPECT_TRUE(first.done);
  EXPECT_NE(first.handled_on, later.front().handled_on) << "the first turn took the later items";
}

}  // namespace
}  // namespace tessaron::relay::store
