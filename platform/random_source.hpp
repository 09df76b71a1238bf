#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessaron::platform {

// Unguessable bytes for ids, salts and tokens. Injected, so tests can make
// the ids they expect.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or throws.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::vector<std::uint8_t> bytes(std::size_t n);
  // n bytes as 2n lower-case hex digits.
  std::string hex(std::size_t n);
  // n bytes as unpadded base64url.
  std::string base64url(std::size_t n);
};

// OpenSSL's RAND_bytes; a failing generator throws std::runtime_error rather
// than handing out weak bytes.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace tessaron::platform
