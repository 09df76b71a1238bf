#include "platform/retry_after.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

namespace tessaron::platform {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime),
// read by libcurl's own date parser.
std::optional<std::int64_t> http_date_unix_seconds(std::string_view text) {
  const std::string date(text);
  const std::time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

// Decimal digits only: no sign, no fraction, no list. Past int64 it
// saturates, which the bound holds anyway.
std::optional<std::int64_t> whole_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      value = std::numeric_limits<std::int64_t>::max();
    } else {
      value = value * 10 + (c - '0');
    }
  }
  return value;
}

std::int64_t bounded(std::int64_t seconds) {
  return std::clamp(seconds, kRetryAfterMinSeconds, kRetryAfterMaxSeconds);
}

}  // namespace

std::optional<std::int64_t> read_retry_after(std::string_view value,
                                             std::int64_t now_unix_seconds) {
  const auto text = trimmed(value);
  if (const auto seconds = whole_seconds(text)) return bounded(*seconds);
  if (const auto at = http_date_unix_seconds(text)) {
    // A date already past asks for no wait beyond the least.
    return bounded(*at - now_unix_seconds);
  }
  return std::nullopt;
}

std::int64_t retry_after_seconds(std::optional<std::string_view> value,
                                 std::int64_t now_unix_seconds) {
  if (!value) return kRetryAfterMinSeconds;
  return read_retry_after(*value, now_unix_seconds).value_or(kRetryAfterMinSeconds);
}

bool asks_client_to_wait(int status) { return status == 429 || status == 503; }

}  // namespace tessaron::platform
