#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay/store/tests/store_fixture.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::store {
namespace {

// Spins until `done` holds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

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

// Concurrent groups, a thread's own or shared, keep each window's limit
// and each nonce's one use.
TEST_P(GroupedWritesTest, ConcurrentGroupsKeepLimitsAndNonces) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared groups" : "groups of their own");
    const std::string scope = shared ? "shared" : "own";
    std::atomic<int> nonce_wins{0};
    const int admitted = count_successes(8, 10, [&](int thread) {
      const auto checks = [&] {
        if (store().reserve_nonce(scope, "contested", "r" + std::to_string(thread))) ++nonce_wins;
        return store().reserve_rate_limit(scope, "subject", 25);
      };
      return shared ? store().group_writes_shared(checks) : store().group_writes(checks);
    });
    EXPECT_EQ(admitted, 25);
    EXPECT_EQ(nonce_wins.load(), 1);
  }
}

// Calls that queue while one call's checks hold the write lock are checked
// in one group after it and share its commit: two commits for eight calls,
// every call's writes stored and each answered with its own result.
TEST_P(GroupedWritesTest, SharedGroupsCommitTheChecksOfEveryWaitingCallOnce) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  constexpr int kCalls = 8;
  const auto before = testing::wal_commits(database_path());
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::vector<std::string> results(kCalls);
  std::mutex threads_mutex;
  std::set<std::thread::id> ran_on;
  const auto checked = [&](int i) {
    return store().group_writes_shared([&] {
      {
        std::lock_guard lock(threads_mutex);
        ran_on.insert(std::this_thread::get_id());
      }
      call_checks("r" + std::to_string(i));
      if (i == 0) {
        started = true;
        while (!release.load()) std::this_thread::yield();
      }
      return "checked r" + std::to_string(i);
    });
  };
  const auto call = [&](int i) {
    try {
      results[i] = checked(i);
    } catch (const std::exception& error) {
      results[i] = error.what();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(call, 0);
  const bool first_running = eventually([&] { return started.load(); });
  for (int i = 1; first_running && i < kCalls; ++i) threads.emplace_back(call, i);
  const bool all_waiting = eventually([&] {
    return store().shared_group_bodies_waiting() == static_cast<std::size_t>(kCalls - 1);
  });
  release = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(first_running && all_waiting) << "the calls did not queue behind the first";

  EXPECT_EQ(testing::wal_commits(database_path()) - before, 2);
  EXPECT_LE(ran_on.size(), 2U) << "each call committed its own checks";
  EXPECT_EQ(visible_rows(), tables() ? 4 * kCalls : 0);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(results[i], "checked r" + std::to_string(i));
    EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r" + std::to_string(i), "again"));
  }
}

// In a shared group each body still stands alone: a refusal reaches only
// its own caller and keeps the writes before it, the others' writes stay,
// and inside a thread's own group the body joins it.
TEST_P(GroupedWritesTest, ASharedGroupsRefusalIsOnlyItsCallers) {
  store().create_tenant("t1", "token", "m", 4096, 1'000'000);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::exception_ptr refused;
  bool second_checked = false;
  std::thread first([&] {
    store().group_writes_shared([&] {
      started = true;
      while (!release.load()) std::this_thread::yield();
    });
  });
  const bool first_running = eventually([&] { return started.load(); });
  std::thread refusing([&] {
    try {
      store().group_writes_shared([&] {
        call_checks("r1");
        throw std::runtime_error("refused");
      });
    } catch (...) {
      refused = std::current_exception();
    }
  });
  std::thread second([&] {
    try {
      second_checked = store().group_writes_shared([&] {
        call_checks("r2");
        return true;
      });
    } catch (const std::exception&) {
    }
  });
  const bool both_waiting = eventually([&] { return store().shared_group_bodies_waiting() == 2; });
  release = true;
  first.join();
  refusing.join();
  second.join();
  ASSERT_TRUE(first_running && both_waiting) << "the calls did not queue behind the first";

  ASSERT_TRUE(refused);
  EXPECT_THROW(std::rethrow_exception(refused), std::runtime_error);
  EXPECT_TRUE(second_checked);
  EXPECT_EQ(visible_rows(), tables() ? 8 : 0);
  EXPECT_FALSE(store().reserve_nonce("t1", "nonce-r1", "again"));

  const auto before = testing::wal_commits(database_path());
  store().group_writes([&] {
    store().group_writes_shared([&] { call_checks("r3"); });
    EXPECT_EQ(visible_rows(), tables() ? 8 : 0) << "the joined body committed on its own";
  });
  EXPECT_EQ(testing::wal_commits(database_path()) - before, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupedWritesTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
