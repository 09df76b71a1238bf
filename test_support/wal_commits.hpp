#pragma once

// Counts the commits a database's write-ahead journal holds: each commit
// ends with one frame that records the database size, and each commit
// costs the journal one sync under full sync. Frames left from before the
// journal last restarted carry old salts and do not count.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessaron::testing {

inline std::uint32_t wal_big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

inline std::int64_t wal_commits(const std::filesystem::path& database) {
  std::ifstream in(database.string() + "-wal", std::ios::binary);
  if (!in) return 0;
  const std::vector<unsigned char> wal((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  constexpr std::size_t kHeader = 32;
  constexpr std::size_t kFrameHeader = 24;
  if (wal.size() < kHeader) return 0;
  const std::uint32_t page_size = wal_big_endian(&wal[8]);
  const std::uint32_t salt1 = wal_big_endian(&wal[16]);
  const std::uint32_t salt2 = wal_big_endian(&wal[20]);
  std::int64_t commits = 0;
  for (std::size_t at = kHeader; at + kFrameHeader + page_size <= wal.size();
       at += kFrameHeader + page_size) {
    if (wal_big_endian(&wal[at + 8]) != salt1 || wal_big_endian(&wal[at + 12]) != salt2) break;
    if (wal_big_endian(&wal[at + 4]) != 0) ++commits;
  }
  return commits;
}

}  // namespace tessaron::testing
