#include <gtest/gtest.h>

#include "platform/redis_client.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

TEST(RedisKeys, PartsAreJoinedAndTheirColonsReplaced) {
  EXPECT_EQ(redis_key("pre", {"rate", "a:b", "c"}), "pre:rate:a_b:c");
  EXPECT_EQ(redis_key("x:y", {"p::q"}), "x:y:p__q") << "the prefix is kept as it is";
  EXPECT_EQ(redis_key("pre", {}), "pre");
  EXPECT_EQ(redis_key("pre", {""}), "pre:");
}

class ReplayNonceTest : public StoreTest {
 protected:
  bool redis() const { return GetParam() == Backend::redis; }

  long long ttl(const std::string& key) { return store().redis()->command({"TTL", key}).integer; }

  std::string request_key(std::string_view scope, std::string_view nonce) {
    return redis_key(store().redis_key_prefix(),
                     {"request-nonce", hash_secret(scope), hash_secret(nonce)});
  }
  std::string signature_key(std::string_view channel, std::string_view nonce) {
    return redis_key(store().redis_key_prefix(),
                     {"channel-signature-nonce", hash_secret(channel), hash_secret(nonce)});
  }

  std::int64_t nonce_rows() {
    return raw_connection()->query_one("SELECT COUNT(*) AS n FROM used_nonces")->integer("n");
  }

  void add_channel(std::string_view channel_id) {
    raw_connection()->execute(
        "INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at) "
        "VALUES (?1, 'h', 1, 1)",
        {channel_id});
  }
};

TEST_P(ReplayNonceTest, OneUsePerScopeUntilTheNonceExpires) {
  const std::int64_t t = clock().unix_seconds();
  EXPECT_TRUE(store().reserve_nonce("account:1", "n-1", "req-a"));
  EXPECT_TRUE(store().reserve_nonce("account:2", "n-1", "req-b")) << "another scope";
  EXPECT_FALSE(store().reserve_nonce("account:1", "n-1", "req-c")) << "replay";
  EXPECT_TRUE(store().reserve_nonce("account:1", "n-2", "req-d")) << "another nonce";

  if (redis()) {
    const auto key = request_key("account:1", "n-1");
    EXPECT_EQ(store().redis()->get(key), "req-a") << "the replay did not overwrite the first";
    const auto left = ttl(key);
    EXPECT_GT(left, 890);
    EXPECT_LE(left, 900);
    EXPECT_EQ(key.find("account"), std::string::npos) << "only digests reach the key";
    return;
  }
  auto db = raw_connection();
  EXPECT_EQ(db->query_one("SELECT request_id FROM used_nonces "
                          "WHERE tenant_id = 'account:1' AND nonce = 'n-1'")
                ->text("request_id"),
            "req-a");
  EXPECT_EQ(nonce_rows(), 3);

  clock().set_unix_seconds(t + 900);
  EXPECT_FALSE(store().reserve_nonce("account:1", "n-1", "req-e")) << "still taken at 900 s";
  EXPECT_EQ(nonce_rows(), 3) << "a refusal rolls back its pruning with the clash";
  clock().set_unix_seconds(t + 901);
  EXPECT_TRUE(store().reserve_nonce("account:1", "n-1", "req-f"));
  EXPECT_EQ(nonce_rows(), 1) << "the reservation pruned old rows of every scope";
}

TEST_P(ReplayNonceTest, CloseOldNoncesRemovesTableRowsPastTheAge) {
  const std::int64_t now = clock().unix_seconds();
  {
    auto db = raw_connection();
    for (std::int64_t age : {2000, 901, 900, 100, 0}) {
      db->execute(
          "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) "
          "VALUES ('s', ?1, 'r', ?2)",
          {std::to_string(age), now - age});
    }
  }
  EXPECT_EQ(store().close_old_nonces(), 2) << "older than 900 s, on either backend";
  EXPECT_EQ(store().close_old_nonces(100), 1);
  EXPECT_EQ(store().close_old_nonces(100), 0);
  EXPECT_EQ(nonce_rows(), 2);
}

TEST_P(ReplayNonceTest, SignatureNoncesAreKeptForTwiceTheWindow) {
  add_channel("ch:1");
  add_channel("ch-2");
  struct Case {
    const char* name;
    std::int64_t window;
    std::int64_t redis_ttl;
    std::int64_t table_refused_until;  // seconds after the reservation
  };
  const Case cases[] = {
      {"window 300", 300, 600, 600},
      {"window 10: the Redis floor of 30 s", 10, 30, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = "nonce-" + std::to_string(c.window);
    const std::int64_t t = clock().unix_seconds();
    EXPECT_TRUE(store().reserve_channel_signature_nonce("ch:1", nonce, c.window));
    EXPECT_TRUE(store().reserve_channel_signature_nonce("ch-2", nonce, c.window))
        << "another channel";
    EXPECT_FALSE(store().reserve_channel_signature_nonce("ch:1", nonce, c.window, 0));
    if (redis()) {
      const auto key = signature_key("ch:1", nonce);
      EXPECT_EQ(store().redis()->get(key), std::to_string(t));
      const auto left = ttl(key);
      EXPECT_GT(left, c.redis_ttl - 5);
      EXPECT_LE(left, c.redis_ttl);
    } else {
      clock().set_unix_seconds(t + c.table_refused_until);
      EXPECT_FALSE(store().reserve_channel_signature_nonce("ch:1", nonce, c.window))
          << "still kept at twice the window";
      clock().set_unix_seconds(t + c.table_refused_until + 1);
      EXPECT_TRUE(store().reserve_channel_signature_nonce("ch:1", nonce, c.window));
    }
    clock().advance_seconds(10'000);
  }
}

TEST_P(ReplayNonceTest, AGivenTimeIsTheReservationTime) {
  add_channel("ch");
  const std::int64_t now = clock().unix_seconds();
  EXPECT_TRUE(store().reserve_channel_signature_nonce("ch", "n", 300, now - 250));
  if (redis()) {
    EXPECT_EQ(store().redis()->get(signature_key("ch", "n")), std::to_string(now - 250));
    return;
  }
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT created_at FROM channel_signature_nonces WHERE nonce = 'n'")
                ->integer("created_at"),
            now - 250);
  // Pruning is measured from the given time: a reservation stamped later
  // removes the row once it lies more than twice the window behind.
  EXPECT_TRUE(store().reserve_channel_signature_nonce("ch", "m", 300, now + 351));
  EXPECT_TRUE(store().reserve_channel_signature_nonce("ch", "n", 300, now + 351));
}

TEST_P(ReplayNonceTest, AnUnknownChannelIsRefusedByTheTablesOnly) {
  add_channel("known");
  const std::int64_t t = clock().unix_seconds();
  EXPECT_TRUE(store().reserve_channel_signature_nonce("known", "old", 10));
  clock().set_unix_seconds(t + 100);
  EXPECT_EQ(store().reserve_channel_signature_nonce("missing", "n", 10), redis());
  if (!redis()) {
    EXPECT_EQ(raw_connection()
                  ->query_one("SELECT COUNT(*) AS n FROM channel_signature_nonces")
                  ->integer("n"),
              1)
        << "the refusal rolled its pruning back";
  }
}

TEST_P(ReplayNonceTest, ConcurrentReservationsOfOneNonceAdmitExactlyOne) {
  const int admitted = count_successes(8, 50, [&](int thread) {
    return store().reserve_nonce("scope", "contested", "r" + std::to_string(thread));
  });
  EXPECT_EQ(admitted, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplayNonceTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
