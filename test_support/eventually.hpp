#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessaron::testing {

// Polls `condition` every few milliseconds until it holds; false when
// `timeout` passed first. For work another thread or process finishes, never
// for a time window to pass: the bound only ends a failing run, so it is
// generous enough for a loaded two-core machine.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessaron::testing
