#include "platform/retry_after.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace tessaron::platform {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads an HTTP date left to right; any step that does not match fails it.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view word) {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& words, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(words[i])) {
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool digits(std::size_t count, int& out) {
    if (text_.size() < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    text_.remove_prefix(count);
    return true;
  }
  // HH:MM:SS
  bool time(int& hour, int& minute, int& second) {
    return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
           digits(2, second);
  }
  bool done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct Date {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t of_era_days = of_era * 365 + of_era / 4 - of_era / 100 + day_of_year;
  return era * 146097 + of_era_days - 719468;
}

std::optional<std::int64_t> unix_seconds_of(const Date& d) {
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 ||
      d.second > 60) {
    return std::nullopt;
  }
  return days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<Date> imf_fixdate(std::string_view text) {
  DateCursor at(text);
  Date d;
  int month = 0;
  if (!(at.one_of(kDays) && at.literal(", ") && at.digits(2, d.day) && at.literal(" ") &&
        at.one_of(kMonths, &month) && at.literal(" ") && at.digits(4, d.year) && at.literal(" ") &&
        at.time(d.hour, d.minute, d.second) && at.literal(" GMT") && at.done())) {
    return std::nullopt;
  }
  d.month = month + 1;
  return d;
}

// The obsolete RFC 850 form, "Sunday, 06-Nov-94 08:49:37 GMT": a year that
// would be more than 50 years ahead is the last one before with its digits.
std::optional<Date> rfc850_date(std::string_view text, std::int64_t now_unix_seconds) {
  DateCursor at(text);
  Date d;
  int month = 0;
  int year = 0;
  if (!(at.one_of(kLongDays) && at.literal(", ") && at.digits(2, d.day) && at.literal("-") &&
        at.one_of(kMonths, &month) && at.literal("-") && at.digits(2, year) && at.literal(" ") &&
        at.time(d.hour, d.minute, d.second) && at.literal(" GMT") && at.done())) {
    return std::nullopt;
  }
  d.month = month + 1;
  const std::int64_t now_year = 1970 + now_unix_seconds / 31'556'952;
  std::int64_t full = now_year - now_year % 100 + year;
  if (full > now_year + 50) full -= 100;
  d.year = static_cast<int>(full);
  return d;
}

// The obsolete asctime form, "Sun Nov  6 08:49:37 1994".
std::optional<Date> asctime_date(std::string_view text) {
  DateCursor at(text);
  Date d;
  int month = 0;
  if (!(at.one_of(kDays) && at.literal(" ") && at.one_of(kMonths, &month) && at.literal(" "))) {
    return std::nullopt;
  }
  if (at.literal(" ")) {
    if (!at.digits(1, d.day)) return std::nullopt;
  } else if (!at.digits(2, d.day)) {
    return std::nullopt;
  }
  if (!(at.literal(" ") && at.time(d.hour, d.minute, d.second) && at.literal(" ") &&
        at.digits(4, d.year) && at.done())) {
    return std::nullopt;
  }
  d.month = month + 1;
  return d;
}

std::optional<std::int64_t> http_date_unix_seconds(std::string_view text,
                                                   std::int64_t now_unix_seconds) {
  auto date = imf_fixdate(text);
  if (!date) date = rfc850_date(text, now_unix_seconds);
  if (!date) date = asctime_date(text);
  if (!date) return std::nullopt;
  return unix_seconds_of(*date);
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
  if (const auto at = http_date_unix_seconds(text, now_unix_seconds)) {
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
