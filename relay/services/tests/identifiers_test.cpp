/*
 * Checks the generated identifiers: a fixed prefix, a bounded length, a restricted alphabet and no
 * repeats over many draws. The system's random source feeds the bulk checks, while a source with
 * scripted bytes pins exact output where the encoding yields a dash or an underscore. The short
 * ids may hold letters and digits, and the longer tokens and keys also allow those two characters.
 */
#include "relay/services/common/identifiers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tessaron::relay::services {
namespace {

bool all_alphanumeric(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool all_url_safe(std::string_view text) {
  for (char c : text) {
    if (!all_alphanumeric(std::string_view(&c, 1)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Bytes given by the test, then the system's.
class GivenRandom final : public platform::RandomSource {
 public:
  explicit GivenRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    // Past the given bytes the source repeats 0x41, which encodes to letters other than A, so a
    // generator that draws more than twelve bytes would show in the expected text.
    for (auto& b : out) b = next_ < bytes_.size() ? bytes_[next_++] : 0x41;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

TEST(IdentifiersTest, ShortIdsAreTheirPrefixAndUpToSixteenLettersAndDigits) {
  platform::SystemRandom random;
  struct Case {
    const char* prefix;
    std::function<std::string(platform::RandomSource&)> generate;
  };
  const Case cases[] = {
      {"acct_", generate_account_id},
      {"chn_", generate_channel_id},
      {"cmr_", generate_channel_model_route_id},
      {"price_", generate_billing_price_version_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::set<std::string> seen;
    for (int i = 0; i < 10'000; ++i) {
      const std::string id = c.generate(random);
      ASSERT_TRUE(id.starts_with(c.prefix)) << id;
      const std::string_view rest = std::string_view(id).substr(std::string_view(c.prefix).size());
      // An upper bound, not an equality: dashes and underscores are dropped from the encoded text
      // and not replaced.
      ASSERT_LE(rest.size(), 16u) << id;
      ASSERT_TRUE(all_alphanumeric(rest)) << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10'000u);
  }
}

TEST(IdentifiersTest, AnEncodedDashOrUnderscoreShortensTheIdWithoutPadding) {
  // 0xfb 0xff 0xbf encode as "-_-_"; 0x00 bytes as "A".
  GivenRandom random({0xfb, 0xff, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(generate_account_id(random), "acct_AAAAAAAAAAAA");
  // The low six bits of 0x3e are 62, the dash, so one character of sixteen goes and fifteen
  // remain.
  GivenRandom one_dash({0, 0, 0x3e, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // "AAA-AAAA..."
  EXPECT_EQ(generate_channel_id(one_dash), "chn_AAAAAAAAAAAAAAA");
}

TEST(IdentifiersTest, TokensAndChannelKeysAreTheirPrefixAndFortyThreeUrlSafeCharacters) {
  platform::SystemRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& [prefix, value] : {std::pair{"sat_", generate_access_token(random)},
                                        std::pair{"sch_", generate_channel_key(random)}}) {
      ASSERT_TRUE(value.starts_with(prefix)) << value;
      // Both prefixes have four characters, so one offset serves both. 32 bytes in unpadded
      // base64url take 43 characters, 256 bits at six each, rounded up.
      ASSERT_EQ(value.size(), 4u + 43u) << value;
      ASSERT_TRUE(all_url_safe(std::string_view(value).substr(4))) << value;
      seen.insert(value);
    }
  }
  // One set holds both kinds, two values for each of the 1,000 rounds.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace tessaron::relay::services
