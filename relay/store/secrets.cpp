/*
 * Turns secrets, passwords and JSON documents into lowercase hex digests, and reads loosely typed
 * JSON values as 64-bit integers. Plain secrets and event documents go through one unsalted
 * SHA-256, so equal text gives an equal digest, which can serve in a key name. Passwords go
 * through salted PBKDF2 instead, and checking one derives the digest again from the stored salt.
 * The functions share no state, so they can be called in any order.
 */
#include "relay/store/secrets.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/background_priority.hpp"
#include "platform/random_source.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "protocol/pbkdf2.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::size_t PASSWORD_SALT_BYTES = 18;
constexpr std::size_t PASSWORD_DIGEST_BYTES = 32;

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// The salt goes in as the bytes of its text, never decoded. Stored digests depend on that, on the
// iteration count and on the digest length: change one and existing passwords stop verifying.
std::string password_digest(std::string_view password, std::string_view salt) {
  std::array<unsigned char, PASSWORD_DIGEST_BYTES> out{};
  // Tens of milliseconds of a core: a thread that wakes for a quick request
  // on the same core must not wait behind the derivation.
  platform::run_as_background_work([&] {
    protocol::pbkdf2_hmac_sha256(protocol::as_byte_view(password), protocol::as_byte_view(salt),
                                 PASSWORD_HASH_ITERATIONS, out);
  });
  std::string digest = hex_lower(out);
  // A plain memset before the return could be optimised away as a dead store; this call is not.
  OPENSSL_cleanse(out.data(), out.size());
  return digest;
}

}  // namespace

std::string hash_secret(std::string_view text) {
  return protocol::sha256_hex(protocol::as_byte_view(text));
}

bool verify_secret_hash(std::string_view stored_digest, std::string_view candidate) {
  return protocol::constant_time_equals(stored_digest, hash_secret(candidate));
}

PasswordHash hash_password(std::string_view password, std::optional<std::string_view> salt,
                           platform::RandomSource& random) {
  PasswordHash result;
  // An empty salt counts as none, so a fresh random one is drawn.
  result.salt = salt && !salt->empty() ? std::string(*salt) : random.base64url(PASSWORD_SALT_BYTES);
  result.digest = password_digest(password, result.salt);
  return result;
}

bool verify_password_hash(std::string_view salt, std::string_view digest,
                          std::string_view password) {
  return protocol::constant_time_equals(digest, password_digest(password, salt));
}

// Hashes the canonical text, so any change to how that text is written changes the digest of the
// same document.
std::string event_hash(const nlohmann::json& document) {
  return hash_secret(protocol::canonical_json_text(document));
}

// Floats lose their fraction towards zero: 2.9 gives 2 and -2.9 gives -2. Null, arrays and objects
// give nothing.
std::optional<std::int64_t> safe_optional_int(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    // nlohmann's parser stores non-negative integers as unsigned, so ordinary counts arrive here.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_float: {
      const double truncated = std::trunc(value.get<double>());
      // 2^63 is exact as a double and the first value past the range; NaN
      // fails both comparisons.
      constexpr double limit = 9223372036854775808.0;
      if (!(truncated >= -limit && truncated < limit)) return std::nullopt;
      return static_cast<std::int64_t>(truncated);
    }
    case nlohmann::json::value_t::string:
      return protocol::parse_decimal_integer(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Negative and unreadable values both become 0, so a caller cannot tell them from a real zero.
std::int64_t safe_nonnegative_int(const nlohmann::json& value) {
  const auto parsed = safe_optional_int(value);
  return parsed && *parsed > 0 ? *parsed : 0;
}

}  // namespace tessaron::relay::store
