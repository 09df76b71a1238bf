// Sliding-window rate limits: a sorted set per bucket and subject in Redis,
// or timestamped rows in the tables, counted per second (window_counts.hpp).

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/redis_client.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/window_counts.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::string_view REGISTRATION_BUCKET = "registration";
constexpr std::size_t MEMBER_RANDOM_BYTES = 8;

// Prune, count and add as one step on the server, so concurrent callers
// cannot both see room for one more. The expiry is renewed also on a
// refusal: a subject that keeps trying keeps its window.
// KEYS[1] the set; ARGV: now (ms), window (ms), limit, window (s), member.
const platform::RedisScript& sliding_window_script() {
  static const platform::RedisScript script(R"lua(
local now = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], 0, now - tonumber(ARGV[2]))
local admitted = 0
if redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[3]) then
  redis.call('ZADD', KEYS[1], now, ARGV[5])
  admitted = 1
end
redis.call('EXPIRE', KEYS[1], ARGV[4])
return admitted
)lua");
  return script;
}

std::string window_key(const RelayStore& store, std::string_view bucket, std::string_view subject) {
  return redis_key(store.redis_key_prefix(), {"rate", bucket, hash_secret(subject)});
}

bool reserve_in_redis(RelayStore& store, std::string_view bucket, std::string_view subject,
                      std::int64_t limit, std::int64_t window_seconds) {
  const std::int64_t now_ms = store.clock().unix_millis();
  // The random tail keeps two actions of one millisecond apart in the set.
  std::string member = std::to_string(now_ms) + ":" + store.random().base64url(MEMBER_RANDOM_BYTES);
  const auto reply = store.redis()->eval(
      sliding_window_script(), {window_key(store, bucket, subject)},
      {std::to_string(now_ms), std::to_string(window_seconds * 1000), std::to_string(limit),
       std::to_string(window_seconds), std::move(member)});
  return reply.as_integer() == 1;
}

// `leading` followed by the subject's values.
std::vector<Value> with_subject(std::initializer_list<Value> leading,
                                const std::vector<Value>& subject) {
  std::vector<Value> params(leading);
  params.insert(params.end(), subject.begin(), subject.end());
  return params;
}

std::int64_t count_since(Connection& db, const WindowStatements& table, std::int64_t cutoff,
                         const std::vector<Value>& subject) {
  return db.query_one(table.count, with_subject({cutoff}, subject))->integer("n");
}

bool reserve_in_table(RelayStore& store, const WindowStatements& table,
                      const std::vector<Value>& subject, std::int64_t limit,
                      std::int64_t window_seconds) {
  const std::int64_t now = store.clock().unix_seconds();
  const std::int64_t cutoff = now - window_seconds;
  const auto params = with_subject({now, cutoff, limit}, subject);
  // Under the write lock no other reservation writes between the check and
  // the insert. Outside a call's own group the reservation shares a commit
  // with whatever else is being checked at the time.
  return store.group_writes_shared([&] {
    return store.transaction(TxBegin::immediate, [&](Connection& db) {
      db.execute(table.prune, {cutoff, WINDOW_PRUNE_BATCH});
      return db.execute(table.reserve, params) == 1;
    });
  });
}

// The tables still count a row made exactly a window ago: one made at t
// leaves the count a second after t + window. The limit-th newest counted
// action was made in the second where the counts, newest first, reach the
// limit.
std::int64_t wait_in_table(Connection& db, const WindowStatements& table, std::int64_t now,
                           std::int64_t limit, std::int64_t window_seconds,
                           const std::vector<Value>& subject) {
  std::int64_t newer = 0;
  for (const auto& row : db.query(table.seconds, with_subject({now - window_seconds}, subject))) {
    newer += row.integer("admitted");
    if (newer >= limit) {
      return std::max<std::int64_t>(0, row.integer("created_at") + window_seconds + 1 - now);
    }
  }
  return 0;
}

}  // namespace

bool RelayStore::reserve_rate_limit(std::string_view bucket, std::string_view subject,
                                    std::int64_t limit, std::int64_t window_seconds) {
  if (limit <= 0) return true;
  if (redis_) return reserve_in_redis(*this, bucket, subject, limit, window_seconds);
  return reserve_in_table(*this, RATE_LIMIT_WINDOW, {bucket, hash_secret(subject)}, limit,
                          window_seconds);
}

bool RelayStore::reserve_registration(std::string_view source, std::int64_t limit,
                                      std::int64_t window_seconds) {
  if (limit <= 0) return true;
  if (redis_) return reserve_in_redis(*this, REGISTRATION_BUCKET, source, limit, window_seconds);
  return reserve_in_table(*this, REGISTRATION_WINDOW, {hash_secret(source)}, limit, window_seconds);
}

bool RelayStore::rate_limit_exhausted(std::string_view bucket, std::string_view subject,
                                      std::int64_t limit, std::int64_t window_seconds) {
  if (limit <= 0) return false;
  if (redis_) {
    // Exclusive lower bound: the script drops a member exactly a window old.
    const std::int64_t now_ms = clock_->unix_millis();
    const auto reply =
        redis_->command({"ZCOUNT", window_key(*this, bucket, subject),
                         "(" + std::to_string(now_ms - window_seconds * 1000), "+inf"});
    return reply.as_integer() >= limit;
  }
  const std::int64_t cutoff = clock_->unix_seconds() - window_seconds;
  auto lease = connect();
  // Redis keeps registrations under their bucket name, the tables in a
  // table of their own: read the window reserve_registration fills in both.
  if (bucket == REGISTRATION_BUCKET) {
    return count_since(*lease, REGISTRATION_WINDOW, cutoff, {hash_secret(subject)}) >= limit;
  }
  return count_since(*lease, RATE_LIMIT_WINDOW, cutoff, {bucket, hash_secret(subject)}) >= limit;
}

std::int64_t RelayStore::rate_limit_wait_seconds(std::string_view bucket, std::string_view subject,
                                                 std::int64_t limit, std::int64_t window_seconds) {
  if (limit <= 0) return 0;
  if (redis_) {
    const std::int64_t now_ms = clock_->unix_millis();
    const std::int64_t window_ms = window_seconds * 1000;
    // The script drops a member once it is a whole window old.
    const auto reply = redis_->command({"ZREVRANGEBYSCORE", window_key(*this, bucket, subject),
                                        "+inf", "(" + std::to_string(now_ms - window_ms),
                                        "WITHSCORES", "LIMIT", std::to_string(limit - 1), "1"});
    if (reply.elements.size() < 2) return 0;
    // A score comes back as the server writes a double.
    const auto made_ms =
        static_cast<std::int64_t>(std::llround(std::stod(reply.elements[1].as_bytes())));
    const std::int64_t wait_ms = made_ms + window_ms - now_ms;
    return wait_ms <= 0 ? 0 : (wait_ms + 999) / 1000;
  }
  const std::int64_t now = clock_->unix_seconds();
  auto lease = connect();
  if (bucket == REGISTRATION_BUCKET) {
    return wait_in_table(*lease, REGISTRATION_WINDOW, now, limit, window_seconds,
                         {hash_secret(subject)});
  }
  return wait_in_table(*lease, RATE_LIMIT_WINDOW, now, limit, window_seconds,
                       {bucket, hash_secret(subject)});
}

std::int64_t RelayStore::registration_wait_seconds(std::string_view source, std::int64_t limit,
                                                   std::int64_t window_seconds) {
  return rate_limit_wait_seconds(REGISTRATION_BUCKET, source, limit, window_seconds);
}

}  // namespace tessaron::relay::store
