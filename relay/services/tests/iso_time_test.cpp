#include "relay/services/common/iso_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tessaron::relay::services {
namespace {

// Expected seconds from Python's datetime.fromisoformat(...).timestamp(),
// a zone-less text taken as UTC.
TEST(IsoTimeTest, ReadsDateAndTimeForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045},
      {"2026-01-02 03:04:05", 1767323045},            // space, no zone: UTC
      {"2026-01-02T03:04", 1767323040},               // no seconds
      {"2026-01-02T03:04:05.999+08:00", 1767294245},  // fraction dropped, east of UTC
      {"2026-01-02T03:04:05-05:30", 1767342845},
      {"2024-02-29T23:59:59Z", 1709251199},  // leap day
      {"1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2026-01-02", std::nullopt},  // a date alone
      {"03:04:05", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:60:00Z", std::nullopt},
      {"2026-01-02T03:04:60Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},  // a point without digits
      {"2026-01-02T03:04.5Z", std::nullopt},    // a fraction needs seconds
      {"2026-01-02T03:04:05+0800", std::nullopt},
      {"2026-01-02T03:04:05+08", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {" 2026-01-02T03:04:05Z", std::nullopt},
      {"2026-1-02T03:04:05Z", std::nullopt},
      {"2026-01-02t03:04:05Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso8601_utc(c.text), c.seconds);
  }
}

// gmtime_r and timegm ignore the process zone; a local-time call would move
// these by eight hours under Asia/Shanghai.
TEST(IsoTimeTest, WritesAndReadsUtcWhateverTheProcessZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(format_utc_iso(1767225600), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(format_utc_iso(-1), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(format_utc(1767311999, "%Y-%m-%d"), "2026-01-01");  // 23:59:59 UTC
  EXPECT_EQ(parse_iso8601_utc(format_utc_iso(1767323045)), 1767323045);
  EXPECT_EQ(parse_iso8601_utc("2026-01-02 03:04:05"), 1767323045);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tessaron::relay::services
