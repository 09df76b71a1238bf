/*
 * Turns random bytes into vectors, hex and base64url text, all drawn through fill, which
 * SystemRandom implements with OpenSSL and which throws rather than return a partly filled buffer.
 */
#include "platform/random_source.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "protocol/encoding.hpp"

namespace tessaron::platform {

std::vector<std::uint8_t> RandomSource::bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill(out);
  return out;
}

// n counts bytes, not characters: each byte gives two digits, high half first, so 0xa7 becomes
// "a7" and n = 16 gives 32 characters.
std::string RandomSource::hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto raw = bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string RandomSource::base64url(std::size_t n) { return protocol::b64url_encode(bytes(n)); }

void SystemRandom::fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  while (!out.empty()) {
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("random generator failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace tessaron::platform
