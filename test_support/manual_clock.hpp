#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace tessaron::testing {

// A clock that moves only when a test moves it. Readers on other threads
// (pooled store operations, server handlers) see each move whole.
class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::int64_t unix_seconds = 1'767'225'600)  // 2026-01-01T00:00:00Z
      : millis_(unix_seconds * 1000) {}

  std::int64_t unix_millis() const override { return millis_.load(std::memory_order_acquire); }

  void set_unix_seconds(std::int64_t seconds) { set_unix_millis(seconds * 1000); }
  void set_unix_millis(std::int64_t millis) { millis_.store(millis, std::memory_order_release); }
  void advance_seconds(std::int64_t seconds) { advance_millis(seconds * 1000); }
  void advance_millis(std::int64_t millis) { millis_.fetch_add(millis, std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> millis_;
};

// A steady clock that moves only when a test moves it, or, once told to,
// by a step at every reading: a stand-in for work that takes its time (a
// slow disk) without the test waiting for it.
class ManualMonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() {
    const auto step = step_.load(std::memory_order_acquire);
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(nanos_.fetch_add(step, std::memory_order_acq_rel) + step));
  }
  void advance(std::chrono::nanoseconds by) {
    nanos_.fetch_add(by.count(), std::memory_order_acq_rel);
  }
  void step_each_reading(std::chrono::nanoseconds step) {
    step_.store(step.count(), std::memory_order_release);
  }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000};
  std::atomic<std::int64_t> step_{0};
};

}  // namespace tessaron::testing
