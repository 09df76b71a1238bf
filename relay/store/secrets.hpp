#pragma once

// Digests the relay stores in place of secrets, the password digest of
// portal accounts, the digest of audit documents, and the tolerant integer
// readers the report builders use on values of unknown type.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::platform {
class RandomSource;
}

namespace tessaron::relay::store {

inline constexpr int PASSWORD_HASH_ITERATIONS = 210000;

// Lower-case hex SHA-256 of the text's bytes.
std::string hash_secret(std::string_view text);

// Whether `stored_digest` is hash_secret(candidate), compared in constant
// time; a digest of another length is simply unequal.
bool verify_secret_hash(std::string_view stored_digest, std::string_view candidate);

struct PasswordHash {
  std::string salt;
  std::string digest;
};

// PBKDF2-HMAC-SHA256 of the password with the salt text's bytes as salt,
// 32 bytes as hex. No salt, or an empty one, draws a new one: 18 random
// bytes as base64url (24 characters). Costs tens of milliseconds: never call
// it under the database write lock.
PasswordHash hash_password(std::string_view password, std::optional<std::string_view> salt,
                           platform::RandomSource& random);

bool verify_password_hash(std::string_view salt, std::string_view digest,
                          std::string_view password);

// Lower-case hex SHA-256 of the document's canonical JSON text.
std::string event_hash(const nlohmann::json& document);

// Integers as they are, booleans as 1 and 0, finite numbers cut toward zero,
// text holding an optionally signed decimal integer (surrounding blanks
// allowed) parsed; anything else, and anything beyond 64 bits, is absent.
std::optional<std::int64_t> safe_optional_int(const nlohmann::json& value);
// max(0, safe_optional_int), and 0 when that is absent.
std::int64_t safe_nonnegative_int(const nlohmann::json& value);

}  // namespace tessaron::relay::store
