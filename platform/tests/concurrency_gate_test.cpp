/*
 * Exercises a gate that admits a fixed number of callers, lets a bounded number wait and refuses
 * the rest. A caller holds its place through the value enter() returns and gives it back when that
 * value is destroyed or reset. The first test steps through the states one by one; the second lets
 * 16 threads compete and records the highest number inside.
 */
#include "platform/concurrency_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tessaron::platform {
namespace {

// Polls `done` until it holds or two seconds pass.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ConcurrencyGate, RunsAtMostItsLimitQueuesABoundedFewAndTurnsAwayTheRest) {
  ConcurrencyGate gate(2, 2);
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.running(), 2u);

  // Two wait for a place; a fifth finds the queue full and is refused at
  // once, without waiting.
  auto third = std::async(std::launch::async, [&] { return gate.enter().has_value(); });
  // The third caller must be seen waiting before the fourth starts, or their order in the queue
  // would be left to chance.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  auto fourth = std::async(std::launch::async, [&] { return gate.enter().has_value(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(gate.enter().has_value()) << "past the queue";
  EXPECT_EQ(gate.running(), 2u);

  first.reset();
  EXPECT_TRUE(third.get()) << "the first in line got the freed place";
  second.reset();
  EXPECT_TRUE(fourth.get());
  // The passes of the two waiting callers are temporaries inside their lambdas, so those places
  // are given back as well.
  EXPECT_TRUE(eventually([&] { return gate.running() == 0 && gate.waiting() == 0; }));
}

TEST(ConcurrencyGate, ManyCallersNeverRunMoreThanTheLimitAndAllFinish) {
  // A queue of 64 has room for all 16 threads, so no enter() here may be refused.
  ConcurrencyGate gate(2, 64);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto pass = gate.enter();
        ASSERT_TRUE(pass);
        const int now = ++inside;
        int seen = most.load();
        // Raises `most` to `now` unless another thread has stored more; a failed exchange reloads
        // `seen` and the test is made again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counted down while the pass is still held, so the next caller admitted can't be counted
        // on top of this one.
        --inside;
      }
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 16);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
}  // namespace tessaron::platform
