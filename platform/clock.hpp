#pragma once

#include <chrono>
#include <cstdint>

namespace tessaron::platform {

// Wall-clock time as the relay stores it. Injected everywhere time decides
// something (expiry, windows, leases), so tests move it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_millis() const = 0;
  // Whole seconds, rounded down, also before 1970.
  std::int64_t unix_seconds() const {
    const std::int64_t ms = unix_millis();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  }
};

// Whether `at` lies within `window` seconds of `now`, either side. In 128
// bits, so no time a caller sends can wrap the distance.
constexpr bool within_seconds(std::int64_t now, std::int64_t at, std::int64_t window) {
  const __int128 distance = static_cast<__int128>(at) - now;
  return distance <= window && distance >= -static_cast<__int128>(window);
}

class SystemClock final : public Clock {
 public:
  std::int64_t unix_millis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace tessaron::platform
