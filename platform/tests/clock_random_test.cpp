/*
 * Checks the random sources and clocks against values worked out by hand. Deterministic sources
 * drive the hex and base64url encoders to known text, while the system source can only be tested
 * for length, alphabet and distinctness. The clock tests bracket the system clock with std::time,
 * and use a hand-moved clock for rounding and for updates from several threads.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::platform {
namespace {

// Hands out 0, 1, 2, ... so encodings can be checked against hand-made text.
class CountingRandom final : public RandomSource {
 public:
  // The counter carries over between calls and wraps to 0 after 255, so successive draws show that
  // bytes aren't reused.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// Replays given bytes and insists on a draw of exactly that size, so an encoder that asks for more
// or fewer bytes fails the test.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), out.begin());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

TEST(RandomSourceText, EncodingsOfKnownBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string hex;
    std::string base64url;
  };
  // For fb ff the bits split into 111110, 111111 and 1111 padded to 111100, that is 62, 63 and 60:
  // "-_8". For a5 they are 101001 and 01 padded to 010000, 41 and 16: "pQ".
  const Case cases[] = {
      {"empty", {}, "", ""},
      {"high nibbles and the two url letters", {0xfb, 0xff}, "fbff", "-_8"},
      {"three bytes need no padding", {0x00, 0x10, 0x83}, "001083", "ABCD"},
      {"one byte", {0xa5}, "a5", "pQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom for_hex(c.bytes), for_b64(c.bytes);
    EXPECT_EQ(for_hex.hex(c.bytes.size()), c.hex);
    EXPECT_EQ(for_b64.base64url(c.bytes.size()), c.base64url);
  }
  CountingRandom counting;
  EXPECT_EQ(counting.hex(10), "00010203040506070809");
  EXPECT_EQ(counting.hex(2), "0a0b") << "each call draws fresh bytes";
}

TEST(SystemRandomTest, DrawsAreFullLengthAndDistinct) {
  SystemRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto hex = random.hex(10);
    ASSERT_EQ(hex.size(), 20u);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Ten bytes are 80 bits, which take 14 characters of six bits when no padding is written.
  EXPECT_EQ(random.base64url(10).size(), 14u);
  // A large draw is filled to its end, not only its first block.
  auto big = random.bytes(1 << 16);
  // 64 random bytes are all zero with a chance of 1 in 2^512, so that result would mean the tail
  // was not filled.
  std::size_t zeros_at_end = 0;
  for (std::size_t i = big.size() - 64; i < big.size(); ++i) zeros_at_end += big[i] == 0;
  EXPECT_LT(zeros_at_end, 64u);
}

TEST(ClockTest, SystemClockFollowsTheWallClock) {
  SystemClock clock;
  const std::int64_t before = std::time(nullptr);
  const std::int64_t millis = clock.unix_millis();
  const std::int64_t seconds = clock.unix_seconds();
  const std::int64_t after = std::time(nullptr);
  EXPECT_GE(millis, before * 1000);
  // std::time drops the fraction of a second, so the millisecond reading may lie almost a whole
  // second past `after`.
  EXPECT_LT(millis, (after + 1) * 1000);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(ClockTest, SecondsRoundDownOnBothSidesOfTheEpoch) {
  struct Case {
    std::int64_t millis;
    std::int64_t seconds;
  };
  // Division that truncates toward zero would give 0 for -1 and -1 for -1001; rounding down gives
  // -1 and -2.
  const Case cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {-1, -1}, {-1000, -1}, {-1001, -2}};
  tessaron::testing::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    clock.set_unix_millis(c.millis);
    EXPECT_EQ(clock.unix_seconds(), c.seconds);
  }
}

// A signed time far off either end must not wrap the distance into the
// window.
TEST(ClockTest, WithinSecondsHoldsAtTheWindowsEdgesAndNeverWraps) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now, at, window;
    bool within;
  };
  // A plain 64-bit subtraction of kMin from kMax wraps to -1, which would look like a distance of
  // one second. Both orders of the extremes are tried, along with the exact edges 300 away and one
  // past them.
  const Case cases[] = {
      {1000, 1300, 300, true},       {1000, 700, 300, true},   {1000, 1301, 300, false},
      {1000, 699, 300, false},       {1000, kMax, 300, false}, {1000, kMin, 300, false},
      {kMax, kMin, 300, false},      {kMin, kMax, 300, false}, {-5, kMin + 1, 300, false},
      {kMax, kMax - 300, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.at));
    EXPECT_EQ(platform::within_seconds(c.now, c.at, c.window), c.within);
  }
}

TEST(ClockTest, ManualClockMovesOnlyByHandAndAcrossThreads) {
  tessaron::testing::ManualClock clock(1'000);
  EXPECT_EQ(clock.unix_seconds(), 1'000);
  EXPECT_EQ(clock.unix_millis(), 1'000'000);
  clock.advance_seconds(60);
  EXPECT_EQ(clock.unix_seconds(), 1'060);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance_millis(1);
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads add 1000 ms each; an update lost between threads would leave the total short.
  EXPECT_EQ(clock.unix_millis(), 1'060'000 + 8'000);
}

}  // namespace
}  // namespace tessaron::platform
