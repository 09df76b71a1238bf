#pragma once

// Lets a thread run a long, processor-bound step (a password derivation) as
// background work, then gives it back its own scheduling.
//
// A thread that wakes for a quick request must not wait for such a step to
// use up its time slice on the processor it lands on. On Linux the step
// runs as SCHED_BATCH with a slice longer than the default, so any thread
// with the default slice that wakes pre-empts it at once; its share of the
// processor stays that of any other thread of its nice value, so it is
// never starved. Both changes are ones an unprivileged thread may undo, and
// the destructor undoes them. Where the system refuses them, nothing
// changes.

namespace tessaron::platform {

class BackgroundPriority {
 public:
  // Applies to the calling thread; it must also be the thread that ends it.
  BackgroundPriority();
  ~BackgroundPriority();
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

  // Whether the thread runs as background work now.
  bool applied() const { return applied_; }

 private:
  bool applied_ = false;
  // The thread's scheduling before, as the kernel reported it.
  int policy_ = 0;
  int nice_ = 0;
  unsigned long long slice_ns_ = 0;
};

}  // namespace tessaron::platform
