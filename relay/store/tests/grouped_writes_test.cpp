#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "relay/store/tests/store_fixture.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::store {
namespace {

class GroupedWritesTest : public StoreTest {
 protected:
  bool tables() const { return GetParam() == Backend::tables; }

  // Rows other connections see: the window's reservations and the nonces.
  std::int64_t visible_rows() {
    auto db = raw_connection();
    return db->query_one("SELECT COUNT(*) AS n FROM rate_limit_events")->integer("n") +
           db->query_one("SELECT COUNT(*) AS n FROM used_nonces")->integer("n");
  }
  // What a call's checks write before its upstream call, as the route
  // makes them: two windows, the device key and two nonces.
  void call_checks(const std::string& call) {
    ASSERT_TRUE(store().reserve_rate_limit("secure-chat", "127.0.0.1", 1000));
    ASSERT_TRUE(store().reserve_rate_limit("account-chat", "t1", 1000));
    ASSERT_EQ(store().upsert_device_key("t1", "key-" + call, "pk-" + call), "pk-" + call);
    ASSERT_TRUE(store().reserve_nonce("t1", "nonce-" + call, call));
    ASSERT_TRUE(store().reserve_nonce("chat-request-id", call, call));
  }
};

// The tables hold the group's writes back from other connections until it
// ends, then commit them once; Redis takes its part at once, so a group
// over Redis commits only the device key.
TEST_P(GroupedWritesTest, CommitsTheGroupsWritesOnceWhenItEnds) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  const auto before = testing::wal_commits(database_path());
  store().group_writes([&] {
    call_checks("r1");
    EXPECT_EQ(visible_rows(), 0) << "committed before the group ended";
  });
  EXPECT_EQ(visible_rows(), tables() ? 4 : 0);
  EXPECT_EQ(testing::wal_commits(database_path()) - before, 1);
  // The group took its writes away from nobody: a later call is refused
  // the same nonce and request id.
  EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r1", "r2"));
  EXPECT_FALSE(store().reserve_nonce("chat-request-id", "r1", "r2"));
}

// A refusal part way keeps what the checks before it wrote, as their own
// commits would have; an operation that fails undoes only its own writes;
// and the lock is free afterwards.
TEST_P(GroupedWritesTest, AThrowingBodyKeepsTheWritesBeforeIt) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  EXPECT_THROW(store().group_writes([&] {
    call_checks("r1");
    // A clash inside the group refuses only itself.
    EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r1", "r1-again"));
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(visible_rows(), tables() ? 4 : 0);
  EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r1", "r2"));
  EXPECT_EQ(store().upsert_device_key("t1", "key-r1", "other"), "pk-r1");
  // A device key bound with an unknown account fails alone; the group's
  // other writes stay.
  store().group_writes([&] {
    EXPECT_TRUE(store().reserve_nonce("t1", "nonce-r3", "r3"));
    EXPECT_ANY_THROW(store().upsert_device_key("missing-account", "k", "pk"));
  });
  EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r3", "r4"));
  EXPECT_TRUE(store().reserve_rate_limit("secure-chat", "127.0.0.1", 1000));
}

// A call's reads inside its group go to the group's connection (whose
// pages are current, since it holds the write lock), not to a second one
// from the pool: they see the group's own writes, and every lease is the
// same connection.
TEST_P(GroupedWritesTest, ReadsInsideTheGroupUseItsConnection) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  const auto device_keys = [](ConnectionLease& lease) {
    return lease->query_one("SELECT COUNT(*) AS n FROM device_keys")->integer("n");
  };
  store().group_writes([&] {
    call_checks("r1");
    auto first = store().connect();
    auto second = store().connect();
    EXPECT_EQ(&*first, &*second);
    EXPECT_EQ(device_keys(first), 1) << "a read beside the group, not in it";
    EXPECT_TRUE(store().has_daily_token_budget("t1", 1'000));
  });
  auto outside = store().connect();
  EXPECT_EQ(device_keys(outside), 1);
  auto other = store().connect();
  EXPECT_NE(&*outside, &*other);
}

TEST_P(GroupedWritesTest, AGroupInsideAGroupCommitsWithTheOuter) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  const auto before = testing::wal_commits(database_path());
  store().group_writes([&] {
    store().group_writes([&] { call_checks("r1"); });
    EXPECT_EQ(visible_rows(), 0);
    call_checks("r2");
  });
  EXPECT_EQ(visible_rows(), tables() ? 8 : 0);
  EXPECT_EQ(testing::wal_commits(database_path()) - before, 1);
}

// Concurrent groups keep each window's limit and each nonce's one use.
TEST_P(GroupedWritesTest, ConcurrentGroupsKeepLimitsAndNonces) {
  std::atomic<int> nonce_wins{0};
  const int admitted = count_successes(8, 10, [&](int thread) {
    return store().group_writes([&] {
      if (store().reserve_nonce("scope", "contested", "r" + std::to_string(thread))) ++nonce_wins;
      return store().reserve_rate_limit("bucket", "subject", 25);
    });
  });
  EXPECT_EQ(admitted, 25);
  EXPECT_EQ(nonce_wins.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupedWritesTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
