#pragma once

#include <atomic>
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

}  // namespace tessaron::testing
