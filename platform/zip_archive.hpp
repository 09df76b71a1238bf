#pragma once

// ZIP archives written in memory, byte for byte the same for the same input:
// every entry is deflated, stamped with the one DOS time given, marked as
// made on Unix with exactly the permission bits given, and placed in the
// order given. Nothing depends on the machine's clock or time zone.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaron::platform {

struct ZipEntry {
  std::string name;
  std::string data;
  // Permission bits only (0644, 0755); file-type bits are refused.
  std::uint32_t mode = 0644;
};

// MS-DOS date and time fields as the ZIP headers hold them. The format has a
// two-second step and covers 1980-01-01 to 2107-12-31; times outside are held
// at the nearer end.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  friend bool operator==(const DosTime&, const DosTime&) = default;
};

// The UTC calendar time of Unix seconds, never the local zone's.
DosTime dos_time_utc(std::int64_t unix_seconds);

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ZipError for an empty or repeated name or a mode with bits beyond 07777.
std::string write_zip(const std::vector<ZipEntry>& entries, DosTime stamp);

}  // namespace tessaron::platform
