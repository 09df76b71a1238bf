// Request nonces and channel-signature nonces: set-if-absent keys in Redis,
// or rows whose primary key refuses a second use in the tables.

#include <algorithm>
#include <chrono>

#include "platform/redis_client.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::int64_t MIN_REDIS_SIGNATURE_NONCE_SECONDS = 30;

// Runs the pruning DELETE and the INSERT of one reservation. BEGIN IMMEDIATE
// takes the write lock before the DELETE, so two reservations of one nonce
// cannot both pass; a clash (or a missing parent row) rolls the pruning
// back with the insert.
template <class F>
bool insert_reservation(RelayStore& store, F&& body) {
  try {
    store.transaction(TxBegin::immediate, std::forward<F>(body));
    return true;
  } catch (const ConstraintError& e) {
    switch (e.kind()) {
      case ConstraintKind::unique:
      case ConstraintKind::primary_key:
      case ConstraintKind::foreign_key:
        return false;
      default:
        throw;
    }
  }
}

}  // namespace

bool RelayStore::reserve_nonce(std::string_view scope, std::string_view nonce,
                               std::string_view request_id) {
  if (redis_) {
    return redis_->set_if_absent(
        redis_key(redis_key_prefix_, {"request-nonce", hash_secret(scope), hash_secret(nonce)}),
        request_id, std::chrono::seconds(REQUEST_NONCE_TTL_SECONDS));
  }
  const std::int64_t now = clock_->unix_seconds();
  return insert_reservation(*this, [&](Connection& db) {
    db.execute("DELETE FROM used_nonces WHERE created_at < ?1", {now - REQUEST_NONCE_TTL_SECONDS});
    db.execute(
        "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        {scope, nonce, request_id, now});
  });
}

std::int64_t RelayStore::close_old_nonces(std::int64_t age_seconds) {
  const std::int64_t cutoff = clock_->unix_seconds() - age_seconds;
  return transaction(TxBegin::immediate, [&](Connection& db) {
    return db.execute("DELETE FROM used_nonces WHERE created_at < ?1", {cutoff});
  });
}

bool RelayStore::reserve_channel_signature_nonce(std::string_view channel_id,
                                                 std::string_view nonce,
                                                 std::int64_t window_seconds,
                                                 std::optional<std::int64_t> unix_seconds) {
  const std::int64_t at =
      unix_seconds && *unix_seconds != 0 ? *unix_seconds : clock_->unix_seconds();
  const std::int64_t keep_seconds = 2 * window_seconds;
  if (redis_) {
    return redis_->set_if_absent(
        redis_key(redis_key_prefix_,
                  {"channel-signature-nonce", hash_secret(channel_id), hash_secret(nonce)}),
        std::to_string(at),
        std::chrono::seconds(std::max(MIN_REDIS_SIGNATURE_NONCE_SECONDS, keep_seconds)));
  }
  return insert_reservation(*this, [&](Connection& db) {
    db.execute("DELETE FROM channel_signature_nonces WHERE created_at < ?1", {at - keep_seconds});
    db.execute(
        "INSERT INTO channel_signature_nonces (channel_id, nonce, created_at) VALUES (?1, ?2, ?3)",
        {channel_id, nonce, at});
  });
}

}  // namespace tessaron::relay::store
