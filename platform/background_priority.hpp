#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// Runs a long, processor-bound step (a password derivation) as background
// work on a thread of its own, and waits for it.
//
// A thread that wakes for a quick request must not wait behind such a step
// on the processor it lands on. On Linux the step runs as SCHED_BATCH at
// nice 19 with a slice longer than the default: a woken thread pre-empts it
// at once, and it still gets a small share when every processor is busy,
// so it is slowed but never stopped. Measured, the two go together: at the
// default nice the long slice, and at nice 19 the default slice, each left
// quick requests waiting milliseconds behind the step.
//
// An unprivileged thread may lower its own priority but not raise it again,
// so the step runs on a fresh thread that lowers itself and ends with it;
// starting it costs tens of microseconds against the step's tens of
// milliseconds. Where the system refuses a thread, the step runs on the
// caller at the caller's priority. What the step throws reaches the caller.

namespace tessaron::platform {

void run_as_background_work(const std::function<void()>& step);

// How the calling thread is scheduled, as the kernel reports it; nothing
// where it does not.
struct ThreadScheduling {
  int policy = 0;
  int nice = 0;
  // The requested time slice of a fair policy (0: the default).
  std::uint64_t slice_ns = 0;
};
std::optional<ThreadScheduling> current_thread_scheduling();

}  // namespace tessaron::platform
