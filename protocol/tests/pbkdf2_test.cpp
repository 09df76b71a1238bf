/*
 * Checks a PBKDF2-HMAC-SHA256 derivation from two sides: against fixed published outputs, and
 * against OpenSSL run on the same inputs at awkward sizes. Both paths go through one helper that
 * turns text into byte views and returns the derived key. A last test requires a round count of
 * zero to raise ValueError.
 */
#include "protocol/pbkdf2.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "protocol/crypto_internal.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

// The wanted length reaches the derivation only as the size of the output buffer, so the buffer
// must be sized before the call.
Bytes derive(std::string_view password, std::string_view salt, int rounds, std::size_t length) {
  Bytes out(length);
  pbkdf2_hmac_sha256(as_byte_view(password), as_byte_view(salt), rounds, out);
  return out;
}

// The PBKDF2-HMAC-SHA256 vectors published with scrypt (RFC 7914): two
// blocks of output each.
TEST(Pbkdf2Test, MatchesPublishedVectors) {
  struct Case {
    std::string password;
    std::string salt;
    int rounds;
    std::string hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(detail::hex_lower(derive(c.password, c.salt, c.rounds, 64)), c.hex);
  }
}

// Keys at and past the digest's block size (the longer one is hashed
// first), empty inputs, and outputs that end inside a block, against
// OpenSSL's own PBKDF2.
TEST(Pbkdf2Test, AgreesWithOpenSslAtTheEdges) {
  struct Case {
    const char* name;
    std::string password;
    std::string salt;
    int rounds;
    std::size_t length;
  };
  // HMAC-SHA256 works on 64-byte blocks and gives 32 bytes at a time. So 64 and 65 sit on either
  // side of the key limit, and 33 bytes of output take one whole block plus the first byte of the
  // next.
  const Case cases[] = {
      {"block-sized key", std::string(64, 'k'), "salt", 3, 32},
      {"key past a block", std::string(65, 'k'), "salt", 3, 32},
      {"long key", std::string(200, 'p'), "salt", 2, 32},
      {"empty password", "", "salt", 5, 32},
      {"empty salt", "pw", "", 5, 32},
      {"one byte out", "pw", "salt", 7, 1},
      {"into a second block", "pw", "salt", 7, 33},
      {"three blocks", "pw", std::string(100, 's'), 2, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected(c.length);
    // OpenSSL returns 1 on success. Asserting it stops the test before a buffer that was never
    // filled could serve as the expected value.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), c.rounds, EVP_sha256(),
                                static_cast<int>(expected.size()), expected.data()),
              1);
    EXPECT_EQ(derive(c.password, c.salt, c.rounds, c.length), expected);
  }
}

TEST(Pbkdf2Test, RefusesZeroRounds) { EXPECT_THROW(derive("pw", "salt", 0, 32), ValueError); }

}  // namespace
}  // namespace tessaron::protocol
