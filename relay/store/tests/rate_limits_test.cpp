#include <gtest/gtest.h>

#include <string>

#include "platform/redis_client.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

class RateLimitTest : public StoreTest {
 protected:
  bool redis() const { return GetParam() == Backend::redis; }

  std::string key(std::string_view bucket, std::string_view subject) {
    return redis_key(store().redis_key_prefix(), {"rate", bucket, hash_secret(subject)});
  }
  long long ttl(const std::string& k) { return store().redis()->command({"TTL", k}).integer; }

  // What the backend holds for one bucket and subject.
  std::int64_t stored(std::string_view bucket, std::string_view subject) {
    if (redis()) return store().redis()->command({"ZCARD", key(bucket, subject)}).integer;
    return raw_connection()
        ->query_one(
            "SELECT COUNT(*) AS n FROM rate_limit_events WHERE bucket = ?1 AND subject_hash = ?2",
            {bucket, hash_secret(subject)})
        ->integer("n");
  }
  std::int64_t registrations(std::string_view source) {
    if (redis()) return store().redis()->command({"ZCARD", key("registration", source)}).integer;
    return raw_connection()
        ->query_one("SELECT COUNT(*) AS n FROM registration_attempts WHERE source_hash = ?1",
                    {hash_secret(source)})
        ->integer("n");
  }
};

TEST_P(RateLimitTest, ThreePerMinuteThenRefusedUntilTheWindowMoves) {
  const std::string subject = "account:1";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(store().rate_limit_exhausted("account-action", subject, 3, 60));
    EXPECT_TRUE(store().reserve_rate_limit("account-action", subject, 3, 60));
  }
  EXPECT_TRUE(store().rate_limit_exhausted("account-action", subject, 3, 60));
  EXPECT_FALSE(store().rate_limit_exhausted("account-action", subject, 4, 60));
  if (redis()) store().redis()->expire(key("account-action", subject), std::chrono::seconds(5));
  EXPECT_FALSE(store().reserve_rate_limit("account-action", subject, 3, 60));
  EXPECT_EQ(stored("account-action", subject), 3) << "a refusal records nothing";
  if (redis()) {
    EXPECT_GT(ttl(key("account-action", subject)), 50) << "a refusal renews the expiry";
  }
  EXPECT_TRUE(store().reserve_rate_limit("account-action", "account:2", 3, 60))
      << "another subject";
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", subject, 3, 60)) << "another bucket";

  clock().advance_seconds(61);
  EXPECT_FALSE(store().rate_limit_exhausted("account-action", subject, 3, 60));
  EXPECT_TRUE(store().reserve_rate_limit("account-action", subject, 3, 60));
  EXPECT_EQ(stored("account-action", subject), 1) << "the old actions were pruned";
}

TEST_P(RateLimitTest, ExhaustedOnlyReads) {
  const std::string subject = "source:1";
  EXPECT_TRUE(store().reserve_rate_limit("auth-failure-source", subject, 1, 60));
  const auto k = key("auth-failure-source", subject);
  if (redis()) store().redis()->expire(k, std::chrono::seconds(5));
  clock().advance_seconds(120);
  EXPECT_FALSE(store().rate_limit_exhausted("auth-failure-source", subject, 1, 60));
  EXPECT_EQ(stored("auth-failure-source", subject), 1) << "nothing pruned";
  if (redis()) {
    EXPECT_LE(ttl(k), 5) << "the expiry was left alone";
  }
}

TEST_P(RateLimitTest, NoLimitAdmitsEverythingAndRecordsNothing) {
  for (std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(store().reserve_rate_limit("account-chat", "s", limit, 60));
      EXPECT_TRUE(store().reserve_registration("src", limit));
    }
    EXPECT_FALSE(store().rate_limit_exhausted("account-chat", "s", limit, 60));
  }
  EXPECT_EQ(stored("account-chat", "s"), 0);
  EXPECT_EQ(registrations("src"), 0);
  if (redis()) {
    EXPECT_EQ(store().redis()->command({"EXISTS", key("account-chat", "s")}).integer, 0);
  }
}

TEST_P(RateLimitTest, TheWindowEdgeOfEachBackend) {
  struct Case {
    std::int64_t after_ms;
    bool tables_admit;
    bool redis_admits;
  };
  const Case cases[] = {
      {59'999, false, false},
      {60'000, false, true},  // Redis drops a member exactly a window old
      {60'999, false, true},  // still the 60th second for the tables
      {61'000, true, true},
  };
  const std::int64_t base = clock().unix_millis();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_ms);
    const std::string subject = "edge-" + std::to_string(n++);
    clock().set_unix_millis(base);
    ASSERT_TRUE(store().reserve_rate_limit("b", subject, 1, 60));
    clock().set_unix_millis(base + c.after_ms);
    const bool admit = redis() ? c.redis_admits : c.tables_admit;
    EXPECT_EQ(store().rate_limit_exhausted("b", subject, 1, 60), !admit);
    EXPECT_EQ(store().reserve_rate_limit("b", subject, 1, 60), admit);
  }
}

// What a refusal tells the client to wait: until the limit-th newest
// counted action leaves the window, worked out by hand for actions at
// t0, t0 + 10 s and t0 + 20.5 s, with each backend's edge (the tables count
// whole seconds and a row exactly a window old; Redis counts milliseconds).
TEST_P(RateLimitTest, WaitUntilTheWindowHasRoom) {
  const std::int64_t t0 = 1'772'442'000'250;  // 250 ms into a second
  for (std::int64_t offset : {0, 10'000, 20'500}) {
    clock().set_unix_millis(t0 + offset);
    ASSERT_TRUE(store().reserve_rate_limit("account-chat", "acct", 5, 60));
  }
  struct Case {
    std::int64_t now_offset_ms;
    std::int64_t limit;
    std::int64_t tables_wait;
    std::int64_t redis_wait;
  };
  const Case cases[] = {
      {30'000, 3, 31, 30},  // the first action leaves the window
      {30'000, 2, 41, 40},  // the second
      {30'000, 1, 51, 51},  // the third: 50.5 s rounded up in Redis
      {30'000, 4, 0, 0},    // room for one more
      {30'000, 0, 0, 0},    // no limit
      {60'000, 3, 1, 0},    // Redis no longer counts an action a window old
      {60'749, 3, 1, 0},    // the tables' second 60 still counts it
      {60'750, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.now_offset_ms << " ms, limit " << c.limit);
    clock().set_unix_millis(t0 + c.now_offset_ms);
    EXPECT_EQ(store().rate_limit_wait_seconds("account-chat", "acct", c.limit, 60),
              redis() ? c.redis_wait : c.tables_wait);
  }
  EXPECT_EQ(store().rate_limit_wait_seconds("account-chat", "someone else", 1, 60), 0);
  EXPECT_EQ(store().rate_limit_wait_seconds("account-action", "acct", 1, 60), 0);

  // The wait told is the wait needed: a second less is still refused.
  clock().set_unix_millis(t0 + 30'000);
  const std::int64_t wait = store().rate_limit_wait_seconds("account-chat", "acct", 3, 60);
  EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  clock().advance_seconds(wait - 1);
  EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  clock().advance_seconds(1);
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
}

TEST_P(RateLimitTest, WaitReadsTheRegistrationWindow) {
  const std::int64_t t0 = 1'772'442'000'000;
  clock().set_unix_millis(t0);
  ASSERT_TRUE(store().reserve_registration("203.0.113.9", 1));
  clock().set_unix_millis(t0 + 100'000);
  EXPECT_FALSE(store().reserve_registration("203.0.113.9", 1));
  EXPECT_EQ(store().registration_wait_seconds("203.0.113.9", 1, 3600), redis() ? 3500 : 3501);
}

TEST_P(RateLimitTest, KeysAndRowsHoldTheBucketAndTheSubjectDigest) {
  const std::int64_t now_ms = clock().unix_millis();
  EXPECT_TRUE(store().reserve_rate_limit("a:b", "user:7", 5, 60));
  if (redis()) {
    const std::string k = store().redis_key_prefix() + ":rate:a_b:" + hash_secret("user:7");
    const auto members = store().redis()->command({"ZRANGE", k, "0", "-1", "WITHSCORES"});
    ASSERT_EQ(members.elements.size(), 2u);
    const std::string& member = members.elements[0].as_bytes();
    const std::string stamp = std::to_string(now_ms) + ":";
    ASSERT_EQ(member.size(), stamp.size() + 11) << member;
    EXPECT_EQ(member.substr(0, stamp.size()), stamp);
    EXPECT_EQ(member.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", stamp.size()),
              std::string::npos);
    EXPECT_EQ(members.elements[1].as_bytes(), std::to_string(now_ms));
    const auto left = ttl(k);
    EXPECT_GT(left, 55);
    EXPECT_LE(left, 60);
    return;
  }
  const auto row =
      raw_connection()->query_one("SELECT bucket, subject_hash, created_at FROM rate_limit_events");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("bucket"), "a:b");
  EXPECT_EQ(row->text("subject_hash"), hash_secret("user:7"));
  EXPECT_EQ(row->integer("created_at"), now_ms / 1000);
}

TEST_P(RateLimitTest, RegistrationsPerSourceOverAnHour) {
  const std::string source = "203.0.113.7:agent";
  EXPECT_TRUE(store().reserve_registration(source, 2));
  EXPECT_TRUE(store().reserve_registration(source, 2));
  EXPECT_FALSE(store().reserve_registration(source, 2));
  EXPECT_TRUE(store().reserve_registration("198.51.100.1", 2)) << "another source";
  EXPECT_EQ(registrations(source), 2);
  if (redis()) {
    const auto left =
        ttl(redis_key(store().redis_key_prefix(), {"rate", "registration", hash_secret(source)}));
    EXPECT_GT(left, 3590);
    EXPECT_LE(left, 3600);
  }
  EXPECT_EQ(stored("registration", source), redis() ? 2 : 0)
      << "the tables keep registrations apart from rate limits";

  clock().advance_seconds(3600);
  EXPECT_EQ(store().reserve_registration(source, 2), redis());
  clock().advance_seconds(1);
  EXPECT_TRUE(store().reserve_registration(source, 2));
}

TEST_P(RateLimitTest, ExhaustedReadsTheRegistrationWindow) {
  // The lockout check may ask about registrations: it must read the window
  // reserve_registration fills, whichever backend holds it.
  const std::string source = "203.0.113.9:agent";
  EXPECT_TRUE(store().reserve_registration(source, 2));
  EXPECT_FALSE(store().rate_limit_exhausted("registration", source, 2, 3600));
  EXPECT_TRUE(store().reserve_registration(source, 2));
  EXPECT_TRUE(store().rate_limit_exhausted("registration", source, 2, 3600));
  EXPECT_FALSE(store().rate_limit_exhausted("registration", "198.51.100.1", 2, 3600))
      << "another source";
  EXPECT_FALSE(store().rate_limit_exhausted("account-action", source, 2, 3600)) << "another bucket";
  clock().advance_seconds(3601);
  EXPECT_FALSE(store().rate_limit_exhausted("registration", source, 2, 3600));
}

TEST(RateLimitTables, PruningCommitsAlsoWhenTheActionIsRefused) {
  StoreFixture fixture;
  auto store = fixture.open_store(Backend::tables);
  EXPECT_TRUE(store->reserve_rate_limit("other", "s", 5, 60));
  EXPECT_TRUE(store->reserve_rate_limit("b", "s", 1, 60));
  fixture.clock().advance_seconds(30);
  EXPECT_TRUE(store->reserve_rate_limit("b", "t", 1, 60));
  fixture.clock().advance_seconds(31);
  EXPECT_FALSE(store->reserve_rate_limit("b", "t", 1, 60));
  auto db = fixture.raw_connection();
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM rate_limit_events")->integer("n"), 1)
      << "every bucket's rows older than the window went, the refused one's kept";
}

TEST_P(RateLimitTest, ConcurrentReservationsStopExactlyAtTheLimit) {
  // OpenSSL's generator: the counting source of the fixture is not meant
  // for several threads, and a repeated member would hide a lost update.
  auto opts = options(GetParam());
  opts.random = nullptr;
  store_.reset();
  store_ = std::make_unique<RelayStore>(opts);

  const int admitted = count_successes(
      8, 20, [&](int) { return store().reserve_rate_limit("account-chat", "busy", 25, 60); });
  EXPECT_EQ(admitted, 25);
  EXPECT_EQ(stored("account-chat", "busy"), 25);
}

INSTANTIATE_TEST_SUITE_P(Backends, RateLimitTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
