#pragma once

// The process's peak resident memory, for tests that show a large input is
// streamed rather than held.

#include <cstddef>
#include <fstream>
#include <string>

namespace tessaron::testing {

// Resident memory at its peak since the last reset, in bytes.
inline std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Lowers the peak to the present resident size; false when the kernel
// refuses, which would leave a peak from earlier tests in the measurement.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  return static_cast<bool>(clear);
}

}  // namespace tessaron::testing
