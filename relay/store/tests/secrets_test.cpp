/*
 * Checks the store's text digests, its salted password digests and its tolerant reading of
 * integers from JSON. Expected digests are written out as hex, so a change of algorithm, round
 * count or text form shows even if hashing and verifying still agree with each other. Randomness
 * is passed in: a counting source makes a drawn salt predictable, and the system source shows that
 * real salts differ. Most checks are rows of a table, and SCOPED_TRACE puts the row's name into a
 * failure.
 */
#include "relay/store/secrets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/random_source.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

using nlohmann::json;

// The published SHA-256 answer for the three bytes "abc", 64 lower-case hex digits.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SecretDigests, HashSecretIsLowerHexSha256AndVerifiesOnlyTheSameText) {
  EXPECT_EQ(hash_secret("abc"), kAbcSha256);
  EXPECT_EQ(hash_secret(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");

  struct Case {
    const char* name;
    std::string stored;
    const char* candidate;
    bool expected;
  };
  // The comparison is exact in length and in letter case: 63 digits that all match are refused,
  // and so are the 64 right digits with one more behind them. In the last row the candidate is the
  // stored digest itself; it is hashed like any other text and so does not match.
  const Case cases[] = {
      {"the same text", kAbcSha256, "abc", true},
      {"another text", kAbcSha256, "abd", false},
      {"upper-case digest is not the stored form",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "abc", false},
      {"a truncated digest", std::string(kAbcSha256).substr(0, 63), "abc", false},
      {"a digest with a byte more", std::string(kAbcSha256) + "0", "abc", false},
      {"an empty digest", "", "", false},
      {"the candidate is not taken as a digest", kAbcSha256, kAbcSha256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_secret_hash(c.stored, c.candidate), c.expected);
  }
}

TEST(SecretDigests, EventHashDigestsTheCanonicalText) {
  // Python: json.dumps(d, sort_keys=True, separators=(",", ":"),
  // ensure_ascii=False), then SHA-256 of its UTF-8 bytes.
  const json document = {
      {"b", 1}, {"a", "\xc3\xa4"}, {"c", {{"z", {1, 2.5, nullptr}}, {"y", true}}}};
  // The members are given as b, a, c and z before y, so the order matters: the text digested is
  // {"a":"ä","b":1,"c":{"y":true,"z":[1,2.5,null]}}, with ä as its two UTF-8 bytes.
  EXPECT_EQ(event_hash(document),
            "3028c360a0fcd59c247772775961543e83d8578aa22c4b7fae2b16c2320f80a8");
}

TEST(PasswordDigests, KnownAnswersFromAnotherImplementation) {
  // Both from Python's hashlib.pbkdf2_hmac("sha256", password, salt, 210000, 32).
  CountingRandom random;
  // A salt that is given and not empty is kept as it stands, and the digest runs over its
  // characters.
  const auto given = hash_password("pw", std::string_view("salt-text"), random);
  EXPECT_EQ(given.salt, "salt-text");
  EXPECT_EQ(given.digest, "ef3485b99e616acdb2cf2058524cf43c667f8e2f76d954835f61bb82e3779c77");

  // A drawn salt is base64url of 18 bytes (here 0..17) and the digest is
  // taken over that text, not over the bytes it encodes.
  for (const auto& salt :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    SCOPED_TRACE(salt ? "empty salt" : "no salt");
    // A new source in each pass starts counting at 0 again, so a missing salt and an empty one
    // must lead to the very same drawn salt and digest.
    CountingRandom fresh;
    const auto drawn = hash_password("p\xc3\xa4sswort", salt, fresh);
    EXPECT_EQ(drawn.salt, "AAECAwQFBgcICQoLDA0ODxAR");
    EXPECT_EQ(drawn.digest, "d1d8861b039ba2fe5fbd2f1fe186801f8c3aa5729f395a7fd012d52c4b3de07e");
  }
}

TEST(PasswordDigests, NewSaltsAreTwentyFourUrlSafeCharactersAndDiffer) {
  platform::SystemRandom random;
  std::set<std::string> salts;
  for (int i = 0; i < 3; ++i) {
    const auto hashed = hash_password("pw", std::nullopt, random);
    // 18 bytes are 144 bits, which is exactly 24 characters of 6 bits, so there is no "=" padding
    // to allow for below.
    EXPECT_EQ(hashed.salt.size(), 24u);
    EXPECT_EQ(hashed.salt.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << hashed.salt;
    EXPECT_EQ(hashed.digest.size(), 64u);
    salts.insert(hashed.salt);
  }
  // The set drops duplicates, so a repeated salt would leave fewer than three.
  EXPECT_EQ(salts.size(), 3u);
}

TEST(PasswordDigests, VerifyNeedsTheSamePasswordSaltAndDigest) {
  const std::string digest = "ef3485b99e616acdb2cf2058524cf43c667f8e2f76d954835f61bb82e3779c77";
  struct Case {
    const char* name;
    const char* salt;
    std::string digest;
    const char* password;
    bool expected;
  };
  // The digest is the known answer for "pw" with "salt-text", so each later row differs from the
  // first in one part only. The changed digit is the last one, 7 to d, which a comparison that
  // stops early would miss.
  const Case cases[] = {
      {"all three match", "salt-text", digest, "pw", true},
      {"another password", "salt-text", digest, "pW", false},
      {"another salt", "salt-texT", digest, "pw", false},
      {"one digit of the digest changed", "salt-text", digest.substr(0, 63) + "d", "pw", false},
      {"a truncated digest", "salt-text", digest.substr(0, 32), "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_password_hash(c.salt, c.digest, c.password), c.expected);
  }
}

TEST(TolerantIntegers, ReadWhatReportsMayHold) {
  constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    json value;
    std::optional<std::int64_t> expected;
    std::int64_t nonnegative;
  };
  // Numbers are cut toward zero, but text must be a whole decimal integer: 5.9 reads as 5 while
  // "1.5" gives nothing. 2^63 is one above the largest int64 and is exact as a double, so the
  // upper bound must exclude it, while -2^63 is itself the smallest int64 and is kept. The
  // nonnegative reading turns both a missing value and a negative one into 0, so -5.9 is -5 in one
  // column and 0 in the other.
  const Case cases[] = {
      {"integer", 5, 5, 5},
      {"negative integer", -3, -3, 0},
      {"fraction cut toward zero", 5.9, 5, 5},
      {"negative fraction cut toward zero", -5.9, -5, 0},
      {"decimal text", "12", 12, 12},
      {"text with blanks and a plus sign", " +12 ", 12, 12},
      {"negative text", "-7", -7, 0},
      {"fraction text", "1.5", std::nullopt, 0},
      {"exponent text", "1e3", std::nullopt, 0},
      {"null", nullptr, std::nullopt, 0},
      {"true", true, 1, 1},
      {"false", false, 0, 0},
      {"NaN", std::nan(""), std::nullopt, 0},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt, 0},
      {"number beyond 64 bits", 1e30, std::nullopt, 0},
      {"2^63 as a double", 9223372036854775808.0, std::nullopt, 0},
      {"-2^63 as a double", -9223372036854775808.0, int64_min, 0},
      {"unsigned beyond int64", std::uint64_t{9223372036854775808u}, std::nullopt, 0},
      {"largest integer", int64_max, int64_max, int64_max},
      {"largest integer as text", "9223372036854775807", int64_max, int64_max},
      {"text overflow", "9223372036854775808", std::nullopt, 0},
      {"smallest integer as text", "-9223372036854775808", int64_min, 0},
      {"letters", "abc", std::nullopt, 0},
      {"empty text", "", std::nullopt, 0},
      {"sign alone", "+", std::nullopt, 0},
      {"two signs", "+-1", std::nullopt, 0},
      {"digits then letters", "12abc", std::nullopt, 0},
      {"array", json::array({1}), std::nullopt, 0},
      {"object", json::object({{"n", 1}}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_optional_int(c.value), c.expected);
    EXPECT_EQ(safe_nonnegative_int(c.value), c.nonnegative);
  }
}

}  // namespace
}  // namespace tessaron::relay::store
