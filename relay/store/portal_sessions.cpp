// Portal sessions: a key per token digest in Redis, expiring with the
// session, or rows of portal_sessions that stay after they end.

#include <chrono>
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

// A session's last use is written back at most this often: each write makes
// a read of the session a write transaction with its sync to disk.
constexpr std::int64_t LAST_SEEN_RESOLUTION_SECONDS = 60;

// With a last use at 1000, a read at 1059 writes nothing and one at 1060 does.
bool last_seen_is_stale(std::int64_t last_seen_at, std::int64_t now) {
  return now - last_seen_at >= LAST_SEEN_RESOLUTION_SECONDS;
}

std::string session_key(const RelayStore& store, std::string_view token_hash) {
  return redis_key(store.redis_key_prefix(), {"portal-session", token_hash});
}

// The `session_` aliases keep the session's id and creation time apart from the account's columns
// of the same name. Expiry is strict: a session that ends at 5000 is already refused at 5000, as
// in the Redis path.
const std::string SELECT_LIVE_SESSION =
    "SELECT " + PORTAL_ACCOUNT_COLUMNS.list() +
    ", s.id AS session_id, s.expires_at AS session_expires_at, "
    "s.created_at AS session_created_at, s.last_seen_at AS session_last_seen_at "
    "FROM portal_sessions s JOIN portal_accounts a ON a.id = s.account_id "
    "WHERE s.session_token_hash = ?1 AND s.revoked_at IS NULL AND s.expires_at > ?2 "
    "AND a.status = 'active'";

// Does in steps what SELECT_LIVE_SESSION does in one join: read the value, check its expiry, then
// load the account from the store and check its status. The account is read afresh each time, so a
// status change takes effect on the next request.
std::optional<PortalSessionAccount> session_in_redis(RelayStore& store,
                                                     const std::string& token_hash) {
  platform::RedisClient& redis = *store.redis();
  const std::string key = session_key(store, token_hash);
  const auto stored = redis.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  ordered_json value = protocol::parse_ordered_json_text(*stored);
  if (!value.is_object()) return std::nullopt;

  const std::int64_t now = store.clock().unix_seconds();
  // A missing or non-integer expiry reads as 0 and so counts as ended. The stored time is checked
  // even though the key expires by itself, because redis_expiry gives every key at least one
  // second.
  const std::int64_t expires_at = integer_member(value, "expires_at").value_or(0);
  if (expires_at <= now) {
    redis.del(key);
    return std::nullopt;
  }
  const auto account_id = integer_member(value, "account_id");
  if (!account_id) return std::nullopt;
  // An inactive account keeps its key: the session comes back if the
  // account does, until the key expires.
  auto account = store.get_portal_account(*account_id);
  if (!account || account->status != PORTAL_STATUS_ACTIVE) return std::nullopt;

  // A value without a last use reads as 0, which is stale, so the member is filled in on this
  // read.
  if (last_seen_is_stale(integer_member(value, "last_seen_at").value_or(0), now)) {
    // The other members are written back unchanged, and the expiry is given again because a plain
    // SET would drop it. Use does not extend a session: one that ends at 5000 and is read at 4400
    // gets 600 seconds.
    value["last_seen_at"] = now;
    // XX: a sign-out may have deleted the key since it was read, and a plain
    // SET would bring the ended session back for the rest of its life.
    redis.command({"SET", key, protocol::compact_json_text(value), "XX", "EX",
                   std::to_string(redis_expiry(expires_at, now).count())});
  }
  return PortalSessionAccount{
      .account = std::move(*account),
      .session_id = token_hash,
      .session_expires_at = expires_at,
      .session_created_at = integer_member(value, "created_at").value_or(now),
  };
}

}  // namespace

// The token itself is not stored; both stores keep its digest, and later calls find the session by
// hashing the token again. A lifetime of zero or less yields a session that both readers refuse at
// once.
PortalSessionRow RelayStore::create_portal_session(std::int64_t account_id,
                                                   std::string_view session_token,
                                                   std::string_view source,
                                                   std::int64_t lifetime_seconds) {
  const std::int64_t now = clock_->unix_seconds();
  PortalSessionRow session{
      .id = std::int64_t{0},
      .account_id = account_id,
      .session_token_hash = hash_secret(session_token),
      .source_hash = hash_secret(source),
      .created_at = now,
      .expires_at = now + lifetime_seconds,
      .last_seen_at = now,
      .revoked_at = std::nullopt,
  };
  if (redis_) {
    // The digest is left out of the value because it is already part of the key.
    ordered_json value = {
        {"account_id", session.account_id},     {"source_hash", session.source_hash},
        {"created_at", session.created_at},     {"expires_at", session.expires_at},
        {"last_seen_at", session.last_seen_at},
    };
    redis_->set(session_key(*this, session.session_token_hash), protocol::compact_json_text(value),
                redis_expiry(session.expires_at, now));
    // From here the id variant holds text, whereas the table path puts the integer row id in it.
    session.id = session.session_token_hash;
    return session;
  }
  // The creation time is bound once as ?4 and used twice, so a new session's last use equals its
  // creation.
  session.id = transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO portal_sessions (account_id, session_token_hash, source_hash, created_at, "
        "expires_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?4)",
        {account_id, session.session_token_hash, session.source_hash, now, session.expires_at});
    return db.last_insert_rowid();
  });
  return session;
}

std::optional<PortalSessionAccount> RelayStore::portal_account_for_session(
    std::string_view session_token) {
  const std::string token_hash = hash_secret(session_token);
  if (redis_) return session_in_redis(*this, token_hash);
  const std::int64_t now = clock_->unix_seconds();
  // The read and the possible last-use update share one transaction. Within a minute of the last
  // recorded use, nothing is written.
  return transaction(TxBegin::lazy, [&](Connection& db) -> std::optional<PortalSessionAccount> {
    const auto row = db.query_one(SELECT_LIVE_SESSION, {token_hash, now});
    if (!row) return std::nullopt;
    const std::int64_t session_id = row->integer("session_id");
    if (last_seen_is_stale(row->integer("session_last_seen_at"), now)) {
      // Updates by row id, and leaves `expires_at` alone, so the session still ends when it was
      // first due to.
      db.execute("UPDATE portal_sessions SET last_seen_at = ?2 WHERE id = ?1", {session_id, now});
    }
    return PortalSessionAccount{
        .account = portal_account_from_row(*row),
        .session_id = session_id,
        .session_expires_at = row->integer("session_expires_at"),
        .session_created_at = row->integer("session_created_at"),
    };
  });
}

// Returns whether this call ended something: a second sign-out with the same token gives false. In
// the tables, a session that has expired but was not revoked still gives true.
bool RelayStore::revoke_portal_session(std::string_view session_token) {
  const std::string token_hash = hash_secret(session_token);
  if (redis_) return redis_->del(session_key(*this, token_hash));
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    // The NULL test keeps the first revocation time when the call is repeated. The row stays, and
    // SELECT_LIVE_SESSION skips it from then on.
    return db.execute(
               "UPDATE portal_sessions SET revoked_at = ?2 "
               "WHERE session_token_hash = ?1 AND revoked_at IS NULL",
               {token_hash, now}) > 0;
  });
}

}  // namespace tessaron::relay::store
