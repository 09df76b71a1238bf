// One-time SMS codes of the portal: one key per phone and scene in Redis,
// replaced by each new code, or one row per code sent in the tables, of
// which the newest counts.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/redis_client.hpp"
#include "protocol/json_text.hpp"
#include "relay/store/portal_internal.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

using nlohmann::ordered_json;

// Each failed swap means another check (or a new code) changed the key in
// between, so every round lets at least one caller through; this bounds a
// check under heavy contention, which then counts as a refusal.
constexpr int MAX_SWAP_ROUNDS = 32;

std::string code_key(const RelayStore& store, std::string_view phone, std::string_view scene) {
  return redis_key(store.redis_key_prefix(), {"portal-sms", hash_secret(phone), scene});
}

// Replaces (or, with an empty new value, deletes) the key only while it
// still holds what the caller read: the comparison of the code stays in
// C++ (constant time), and the read, compare and write still act as one.
// KEYS[1] the code; ARGV: value read, new value or "", expiry (s).
const platform::RedisScript& swap_script() {
  static const platform::RedisScript script(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[2] == '' then
  redis.call('DEL', KEYS[1])
else
  redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
end
return 1
)lua");
  return script;
}

bool swap(platform::RedisClient& redis, const std::string& key, const std::string& read,
          const std::string& replacement, const std::string& expiry) {
  return redis.eval(swap_script(), {key}, {read, replacement, expiry}).as_integer() == 1;
}

bool verify_in_redis(RelayStore& store, std::string_view phone, std::string_view scene,
                     std::string_view code, std::int64_t max_attempts) {
  platform::RedisClient& redis = *store.redis();
  const std::string key = code_key(store, phone, scene);
  for (int round = 0; round < MAX_SWAP_ROUNDS; ++round) {
    const auto stored = redis.get(key);
    if (!stored || stored->empty()) return false;
    ordered_json value = protocol::parse_ordered_json_text(*stored);
    if (!value.is_object()) return false;
    const std::int64_t now = store.clock().unix_seconds();
    const std::int64_t expires_at = integer_member(value, "expires_at").value_or(0);
    if (expires_at < now) {
      if (swap(redis, key, *stored, "", "0")) return false;
      continue;
    }
    const std::int64_t attempts = integer_member(value, "attempts").value_or(0);
    if (attempts >= max_attempts) return false;
    const auto code_hash = value.find("code_hash");
    const bool match = code_hash != value.end() && code_hash->is_string() &&
                       verify_secret_hash(code_hash->get_ref<const std::string&>(), code);
    if (match) {
      if (swap(redis, key, *stored, "", "0")) return true;
      continue;
    }
    value["attempts"] = attempts + 1;
    if (swap(redis, key, *stored, protocol::compact_json_text(value),
             std::to_string(redis_expiry(expires_at, now).count()))) {
      return false;
    }
  }
  return false;
}

}  // namespace

void RelayStore::create_portal_sms_code(std::string_view phone, std::string_view scene,
                                        std::string_view code, std::int64_t lifetime_seconds) {
  const std::int64_t now = clock_->unix_seconds();
  const std::int64_t expires_at = now + lifetime_seconds;
  const std::string code_hash = hash_secret(code);
  if (redis_) {
    const ordered_json value = {
        {"code_hash", code_hash},
        {"attempts", 0},
        {"expires_at", expires_at},
        {"created_at", now},
    };
    redis_->set(code_key(*this, phone, scene), protocol::compact_json_text(value),
                redis_expiry(expires_at, now));
    return;
  }
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO portal_sms_codes (phone, scene, code_hash, attempts, expires_at, created_at) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?5)",
        {phone, scene, code_hash, expires_at, now});
  });
}

bool RelayStore::verify_portal_sms_code(std::string_view phone, std::string_view scene,
                                        std::string_view code, std::int64_t max_attempts) {
  if (redis_) return verify_in_redis(*this, phone, scene, code, max_attempts);
  const std::int64_t now = clock_->unix_seconds();
  // The write lock comes before the read: two checks of one code cannot
  // both see it unused, and no wrong attempt goes uncounted.
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto newest = db.query_one(
        "SELECT id, code_hash, attempts, used_at, expires_at FROM portal_sms_codes "
        "WHERE phone = ?1 AND scene = ?2 ORDER BY created_at DESC, id DESC LIMIT 1",
        {phone, scene});
    if (!newest || !newest->is_null("used_at") || newest->integer("expires_at") < now ||
        newest->integer("attempts") >= max_attempts) {
      return false;
    }
    const std::int64_t id = newest->integer("id");
    if (!verify_secret_hash(newest->text("code_hash"), code)) {
      db.execute("UPDATE portal_sms_codes SET attempts = attempts + 1 WHERE id = ?1", {id});
      return false;
    }
    db.execute("UPDATE portal_sms_codes SET used_at = ?2 WHERE id = ?1", {id, now});
    return true;
  });
}

}  // namespace tessaron::relay::store
