#pragma once

// Retry-After as peers send it and as our answers tell it. Providers and
// gateways send seconds, HTTP dates, zero, negatives and merged lists; a
// client told any of those either retries at once or never. What an answer
// of ours tells is always a whole number of seconds within 1 to 3600.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron::platform {

inline constexpr std::int64_t kRetryAfterMinSeconds = 1;
inline constexpr std::int64_t kRetryAfterMaxSeconds = 3600;

// A value that reads (decimal digits, or an HTTP date in any of its three
// forms, counted from `now_unix_seconds`), held within 1 to 3600; absent
// when it does not read.
std::optional<std::int64_t> read_retry_after(std::string_view value, std::int64_t now_unix_seconds);

// What an answer that asks its client to wait tells it: the value read as
// above, or 1 when there is none or it does not read.
std::int64_t retry_after_seconds(std::optional<std::string_view> value,
                                 std::int64_t now_unix_seconds);

// Whether answers of this status must carry Retry-After (429 and 503).
bool asks_client_to_wait(int status);

}  // namespace tessaron::platform
