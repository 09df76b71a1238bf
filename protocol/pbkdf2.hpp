#pragma once

#include <cstdint>
#include <span>

#include "protocol/bytes.hpp"

namespace tessaron::protocol {

// PBKDF2 with HMAC-SHA256 as its pseudorandom function: `rounds` (at least
// 1) rounds over `password` and `salt`, filling `out` (any length up to
// 2^32 - 1 digests). The same bytes OpenSSL's PKCS5_PBKDF2_HMAC gives.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, int rounds, std::span<std::uint8_t> out);

}  // namespace tessaron::protocol
