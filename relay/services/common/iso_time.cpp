/*
 * Converts between ISO 8601 text and Unix seconds, in UTC throughout. Parsing walks one cursor
 * from left to right through small helpers that advance it on success, checks each field's range,
 * and then subtracts the zone offset. Formatting goes the other way through the C library's
 * calendar functions.
 */
#include "relay/services/common/iso_time.hpp"

#include <ctime>
#include <stdexcept>

namespace tessaron::relay::services {
namespace {

// Reads exactly `count` ASCII digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // Failure leaves the cursor where it was, since it moves after the last digit has been accepted.
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// A mismatch or the end of the text leaves the cursor in place, so a caller can try another
// character next, as the parser does with "T" and then a space.
bool take(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month must be 1 to 12, as it indexes the table; the parser tests the month before it calls this.
// February has 29 days in 2000 and 2024 but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> parse_iso8601_utc(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !take(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !take(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || *year < 1 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  if (!take(text, at, 'T') && !take(text, at, ' ')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  int second = 0;
  if (take(text, at, ':')) {
    const auto s = digits(text, at, 2);
    // A leap second written as 60 is refused.
    if (!s || *s > 59) return std::nullopt;
    second = *s;
    if (take(text, at, '.')) {
      const std::size_t start = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == start) return std::nullopt;
    }
  }
  std::int64_t offset_seconds = 0;
  // Text that ends here falls through with a zero offset.
  if (!take(text, at, 'Z') && at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // The sign is kept apart from the hour, so "-00:30" still gives -1800.
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto zone_hour = digits(text, at, 2);
    if (!zone_hour || !take(text, at, ':')) return std::nullopt;
    const auto zone_minute = digits(text, at, 2);
    if (!zone_minute || *zone_hour > 23 || *zone_minute > 59) return std::nullopt;
    offset_seconds = sign * (*zone_hour * 3600 + *zone_minute * 60);
  }
  // Anything left after the zone refuses the whole text.
  if (at != text.size()) return std::nullopt;

  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the process's time zone. For
  // "2024-01-01T05:30:00+05:30" it gives 1704087000, and taking off 19800 leaves 1704067200,
  // midnight UTC.
  const std::time_t local = timegm(&tm);
  return static_cast<std::int64_t>(local) - offset_seconds;
}

std::string format_utc(std::int64_t unix_seconds, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) throw std::out_of_range("time outside the calendar");
  char out[64];
  // strftime returns 0 when the text and its terminator do not fit in 64 bytes, and the result is
  // then an empty string.
  const std::size_t n = std::strftime(out, sizeof out, pattern, &tm);
  return std::string(out, n);
}

std::string format_utc_iso(std::int64_t unix_seconds) {
  return format_utc(unix_seconds, "%Y-%m-%dT%H:%M:%S+00:00");
}

}  // namespace tessaron::relay::services
