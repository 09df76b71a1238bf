#include "platform/background_priority.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace tessaron::platform {

#if defined(__linux__)
namespace {

// The kernel's struct sched_attr (its first version); the C library of
// older systems does not declare it.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  // For the fair policies, the requested time slice (0: the default).
  // Kernels before 6.12 ignore it.
  std::uint64_t sched_runtime = 0;
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
};

// Longer than the default slice at any processor count (at most 3 ms), so
// a woken thread with the default slice pre-empts the step, and short
// enough that threads already waiting for the processor still get turns.
constexpr std::uint64_t kBackgroundSliceNs = 10'000'000;

bool get_attr(SchedAttr& attr) {
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

bool set_attr(const SchedAttr& attr) { return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0; }

}  // namespace

BackgroundPriority::BackgroundPriority() {
  SchedAttr current;
  if (!get_attr(current)) return;
  // A real-time or idle thread keeps what it was given.
  if (current.sched_policy != SCHED_OTHER && current.sched_policy != SCHED_BATCH) return;
  policy_ = static_cast<int>(current.sched_policy);
  nice_ = current.sched_nice;
  slice_ns_ = current.sched_runtime;
  SchedAttr background;
  background.sched_policy = SCHED_BATCH;
  background.sched_nice = current.sched_nice;
  background.sched_runtime = kBackgroundSliceNs;
  applied_ = set_attr(background);
}

BackgroundPriority::~BackgroundPriority() {
  if (!applied_) return;
  SchedAttr before;
  before.sched_policy = static_cast<std::uint32_t>(policy_);
  before.sched_nice = nice_;
  before.sched_runtime = slice_ns_;
  set_attr(before);
}

#else

BackgroundPriority::BackgroundPriority() = default;
BackgroundPriority::~BackgroundPriority() = default;

#endif

}  // namespace tessaron::platform
