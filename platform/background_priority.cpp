#include "platform/background_priority.hpp"

#include <exception>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace tessaron::platform {
namespace {

#if defined(__linux__)
// The kernel's struct sched_attr (its first version); the C library of
// older systems does not declare it.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  // For the fair policies, the requested time slice (0: the default).
  std::uint64_t sched_runtime = 0;
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
};

constexpr std::int32_t kBackgroundNice = 19;
// Longer than the default slice at any processor count (at most 3 ms): a
// woken thread with the default slice pre-empts the step rather than wait
// for the step's slice to end. Kernels before 6.12 ignore it.
constexpr std::uint64_t kBackgroundSliceNs = 10'000'000;

// Applies to the calling thread only. A real-time or idle thread keeps what
// it was given; a refusal leaves the thread as it was.
void lower_own_priority() {
  const auto current = current_thread_scheduling();
  if (!current || (current->policy != SCHED_OTHER && current->policy != SCHED_BATCH)) return;
  SchedAttr background;
  background.sched_policy = SCHED_BATCH;
  background.sched_nice = kBackgroundNice;
  background.sched_runtime = kBackgroundSliceNs;
  ::syscall(SYS_sched_setattr, 0, &background, 0);
}
#else
void lower_own_priority() {}
#endif

}  // namespace

std::optional<ThreadScheduling> current_thread_scheduling() {
#if defined(__linux__)
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
  return ThreadScheduling{.policy = static_cast<int>(attr.sched_policy),
                          .nice = attr.sched_nice,
                          .slice_ns = attr.sched_runtime};
#else
  return std::nullopt;
#endif
}

void run_as_background_work(const std::function<void()>& step) {
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      lower_own_priority();
      try {
        step();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the step is still owed to the caller.
    step();
    return;
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaron::platform
