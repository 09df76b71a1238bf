#include "platform/background_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tessaron::platform {
namespace {

struct Scheduling {
  pid_t thread = 0;
  ThreadScheduling seen;
};

Scheduling own_scheduling() {
  const auto seen = current_thread_scheduling();
  return {seen ? gettid() : -1, seen.value_or(ThreadScheduling{})};
}

// Whether this system lets a thread make itself batch work at all.
bool system_allows_batch_work() {
  bool allowed = false;
  std::thread([&] {
    sched_param none{};
    allowed = sched_setscheduler(0, SCHED_BATCH, &none) == 0;
  }).join();
  return allowed;
}

// The step runs as batch work at the lowest priority with a long slice, and
// the caller keeps its own: a worker that derived one password must not
// serve every later request at the priority of the derivation. Run on a
// thread of its own at two nice values, so a failure cannot leave the test
// runner's thread changed.
TEST(BackgroundWork, RunsAtTheLowestPriorityOnAnotherThreadAndLeavesTheCallerAsItWas) {
  if (!system_allows_batch_work()) GTEST_SKIP() << "the system refuses scheduling changes";
  for (int nice : {0, 5}) {
    SCOPED_TRACE(nice);
    Scheduling before;
    Scheduling inside;
    Scheduling after;
    std::thread([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice), 0);
      before = own_scheduling();
      run_as_background_work([&] { inside = own_scheduling(); });
      after = own_scheduling();
    }).join();
    ASSERT_GT(inside.thread, 0);
    EXPECT_NE(inside.thread, before.thread);
    EXPECT_EQ(inside.seen.policy, SCHED_BATCH);
    EXPECT_EQ(inside.seen.nice, 19);
    // Longer than any default slice (at most 3 ms); kernels before 6.12
    // report none.
    if (inside.seen.slice_ns != 0) {
      EXPECT_GT(inside.seen.slice_ns, 3'000'000u);
    }
    EXPECT_EQ(after.thread, before.thread);
    EXPECT_EQ(after.seen.policy, SCHED_OTHER);
    EXPECT_EQ(after.seen.nice, nice);
    EXPECT_EQ(after.seen.slice_ns, before.seen.slice_ns);
  }
}

TEST(BackgroundWork, WhatTheStepThrowsReachesTheCaller) {
  int runs = 0;
  EXPECT_THROW(run_as_background_work([&] {
                 ++runs;
                 throw std::invalid_argument("zero rounds");
               }),
               std::invalid_argument);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tessaron::platform
