#pragma once

#include <string_view>

#include "protocol/bytes.hpp"

namespace tessaron::protocol {

// Keyed digests for peers that authenticate with a shared secret (gateway
// signatures, payment callbacks, SMS providers). The raw digest; callers
// choose its text form, since each peer names its own.
Bytes hmac_sha256(ByteView key, ByteView data);
Bytes hmac_sha1(ByteView key, ByteView data);

// Compares the content in full whatever the first difference. Unequal
// lengths answer false at once: a length is not secret where this is used
// (tokens and digests have fixed sizes), the content is.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tessaron::protocol
