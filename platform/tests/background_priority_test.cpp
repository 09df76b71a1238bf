#include "platform/background_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace tessaron::platform {
namespace {

struct Seen {
  bool applied = false;
  int policy_inside = -1;
  int nice_inside = -1;
  int policy_after = -1;
  int nice_after = -1;
};

// On a thread of its own, so a failure cannot leave the test runner's
// thread changed.
Seen run_at_nice(int nice) {
  Seen seen;
  std::thread([&] {
    const pid_t self = gettid();
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(self), nice) != 0) return;
    {
      BackgroundPriority background;
      seen.applied = background.applied();
      seen.policy_inside = sched_getscheduler(0);
      seen.nice_inside = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    }
    seen.policy_after = sched_getscheduler(0);
    seen.nice_after = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  }).join();
  return seen;
}

// The step runs as batch work at the thread's own nice value, and the thread
// gets its ordinary policy back afterwards: a worker that derived one
// password must not serve every later request as batch work.
TEST(BackgroundPriority, RunsAsBatchWorkAtTheSameNiceAndRestoresThePolicy) {
  for (int nice : {0, 5}) {
    SCOPED_TRACE(nice);
    const Seen seen = run_at_nice(nice);
    if (!seen.applied) GTEST_SKIP() << "the system refuses scheduling changes";
    EXPECT_EQ(seen.policy_inside, SCHED_BATCH);
    EXPECT_EQ(seen.nice_inside, nice);
    EXPECT_EQ(seen.policy_after, SCHED_OTHER);
    EXPECT_EQ(seen.nice_after, nice);
  }
}

}  // namespace
}  // namespace tessaron::platform
