#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis_client.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "relay/store/window_counts.hpp"
#include "test_support/eventually.hpp"
#include "test_support/wal_commits.hpp"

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
// counted action leaves the window, worked out by hand for two histories,
// t0 250 ms into a second, with each backend's edge (the tables count whole
// seconds and a row exactly a window old; Redis counts milliseconds):
// actions at t0, t0 + 10 s and t0 + 20.5 s, and two at t0 with one at
// t0 + 10 s, which count one by one and leave the window together.
TEST_P(RateLimitTest, WaitUntilTheWindowHasRoom) {
  const std::int64_t t0 = 1'772'442'000'250;  // 250 ms into a second
  struct Case {
    std::int64_t now_offset_ms;
    std::int64_t limit;
    std::int64_t tables_wait;
    std::int64_t redis_wait;
  };
  struct History {
    const char* subject;
    std::vector<std::int64_t> offsets;
    std::vector<Case> cases;
  };
  const History histories[] = {
      {"acct",
       {0, 10'000, 20'500},
       {
           {30'000, 3, 31, 30},  // the first action leaves the window
           {30'000, 2, 41, 40},  // the second
           {30'000, 1, 51, 51},  // the third: 50.5 s rounded up in Redis
           {30'000, 4, 0, 0},    // room for one more
           {30'000, 0, 0, 0},    // no limit
           {60'000, 3, 1, 0},    // Redis no longer counts an action a window old
           {60'749, 3, 1, 0},    // the tables' second 60 still counts it
           {60'750, 3, 0, 0},
       }},
      {"pair",
       {0, 0, 10'000},
       {
           {30'000, 3, 31, 30},  // the third newest is one of the two at t0
           {30'000, 2, 31, 30},  // so is the second newest
           {30'000, 1, 41, 40},  // the newest is the one at t0 + 10 s
           {60'000, 2, 1, 0},    // Redis counts neither at t0 any more; the tables' second 60 does
           {61'000, 2, 0, 0},    // both left the tables at once
       }},
  };
  for (const auto& h : histories) {
    for (const std::int64_t offset : h.offsets) {
      clock().set_unix_millis(t0 + offset);
      ASSERT_TRUE(store().reserve_rate_limit("account-chat", h.subject, 5, 60));
    }
  }
  for (const auto& h : histories) {
    for (const auto& c : h.cases) {
      SCOPED_TRACE(::testing::Message()
                   << h.subject << ", " << c.now_offset_ms << " ms, limit " << c.limit);
      clock().set_unix_millis(t0 + c.now_offset_ms);
      const std::int64_t wait = redis() ? c.redis_wait : c.tables_wait;
      EXPECT_EQ(store().rate_limit_wait_seconds("account-chat", h.subject, c.limit, 60), wait);
      EXPECT_EQ(store().rate_limit_exhausted("account-chat", h.subject, c.limit, 60), wait > 0);
    }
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

// Refusals at the limit leave the counts as they were, and the actions of
// one second leave the window together.
TEST_P(RateLimitTest, RefusalsCountNothingAndASecondLeavesWhole) {
  const std::int64_t t0 = 1'772'442'000'250;
  for (std::int64_t offset : {0, 0, 10'000}) {
    clock().set_unix_millis(t0 + offset);
    ASSERT_TRUE(store().reserve_rate_limit("account-chat", "acct", 5, 60));
  }
  clock().set_unix_millis(t0 + 30'000);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  EXPECT_EQ(stored("account-chat", "acct"), 3);
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", "acct", 4, 60));
  EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 4, 60));
  clock().set_unix_millis(t0 + 61'000);
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", "acct", 3, 60))
      << "two of four left at once, two counted";
  EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
}

// A reservation outside any group of its thread shares the commit of the
// bodies waiting for the write lock with it; in Redis it waits for none of
// them, since it never touches the file.
TEST_P(RateLimitTest, ReservationsShareTheCommitOfWhatWaitsWithThem) {
  auto opts = options(GetParam());
  opts.random = nullptr;  // OpenSSL's generator: several threads draw members
  store_.reset();
  store_ = std::make_unique<RelayStore>(opts);
  constexpr int kReservations = 8;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    store().group_writes_shared([&] {
      store().create_tenant("t-held", "token", "m", 4096, 1'000'000);
      started = true;
      while (!release.load()) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  const auto before = testing::wal_commits(database_path());
  std::atomic<int> admitted{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> reserving;
  for (int i = 0; i < kReservations; ++i) {
    reserving.emplace_back([&, i] {
      try {
        if (store().reserve_rate_limit("secure-chat", "source-" + std::to_string(i % 2), 3, 60)) {
          ++admitted;
        }
      } catch (const std::exception&) {
        ++failed;  // the lock was not had in time
      }
    });
  }
  if (redis()) {
    EXPECT_TRUE(testing::eventually([&] { return admitted.load() == 6; }))
        << "a reservation in Redis waited for the file's write lock";
    EXPECT_EQ(store().shared_group_bodies_waiting(), 0u);
  } else {
    EXPECT_TRUE(testing::eventually([&] {
      return store().shared_group_bodies_waiting() == static_cast<std::size_t>(kReservations);
    }));
  }
  release = true;
  holder.join();
  for (auto& t : reserving) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(admitted.load(), 6);
  EXPECT_EQ(stored("secure-chat", "source-0"), 3);
  EXPECT_EQ(stored("secure-chat", "source-1"), 3);
  EXPECT_EQ(testing::wal_commits(database_path()) - before, redis() ? 1 : 2)
      << "the held group's commit, then one for every reservation that waited";
}

INSTANTIATE_TEST_SUITE_P(Backends, RateLimitTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store

namespace tessaron::relay::store {
namespace {

// The tables' per-second counts: what they hold, how they are read, how old
// rows go and how a file written before them is carried over.
class WindowCountsTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(); }
  RelayStore& store() { return *store_; }

  // The counts as they are, and as the rows say they should be.
  struct Counts {
    std::vector<std::string> kept;
    std::vector<std::string> of_rows;
  };
  Counts counts() {
    auto db = raw_connection();
    const auto listed = [&](std::string_view sql) {
      std::vector<std::string> out;
      for (const auto& row : db->query(sql)) {
        std::string line;
        for (const auto& v : row.values()) {
          line += (v.is_integer() ? std::to_string(v.integer()) : v.text()) + " ";
        }
        out.push_back(line);
      }
      return out;
    };
    Counts c;
    c.kept = listed(
        "SELECT 'r', bucket, subject_hash, created_at, admitted FROM rate_limit_counts UNION ALL "
        "SELECT 'g', '', source_hash, created_at, admitted FROM registration_counts ORDER BY 1, 2, "
        "3, 4");
    c.of_rows = listed(
        "SELECT 'r', bucket, subject_hash, created_at, COUNT(*) FROM rate_limit_events "
        "GROUP BY bucket, subject_hash, created_at UNION ALL "
        "SELECT 'g', '', source_hash, created_at, COUNT(*) FROM registration_attempts "
        "GROUP BY source_hash, created_at ORDER BY 1, 2, 3, 4");
    return c;
  }
  void expect_counts_of_rows(std::string_view when) {
    SCOPED_TRACE(when);
    const auto c = counts();
    EXPECT_EQ(c.kept, c.of_rows);
  }

  // A row of an action as another program writes it.
  void raw_action(std::string_view bucket, std::string_view subject, std::int64_t at) {
    raw_connection()->execute(
        "INSERT INTO rate_limit_events (bucket, subject_hash, created_at) VALUES (?1, ?2, ?3)",
        {bucket, hash_secret(subject), at});
  }
  std::int64_t rows(std::string_view table) {
    return raw_connection()
        ->query_one("SELECT COUNT(*) AS n FROM " + std::string(table))
        ->integer("n");
  }

  std::unique_ptr<RelayStore> store_;
};

// Whoever adds or removes rows, and whatever the reservations decide, the
// counts are the rows grouped by subject and second.
TEST_F(WindowCountsTest, TheCountsAreTheRowsGroupedBySecond) {
  const std::int64_t t0 = clock().unix_seconds();
  for (int i = 0; i < 5; ++i) {
    store().reserve_rate_limit("account-chat", "acct", 3, 60);  // two refused
    store().reserve_rate_limit("secure-chat", "source", 10, 60);
    store().reserve_registration("203.0.113.9", 2);
    if (i % 2 == 1) clock().advance_seconds(1);
  }
  expect_counts_of_rows("reservations and refusals");
  EXPECT_EQ(rows("rate_limit_counts"), 2 + 3) << "one row per subject and second";

  raw_action("account-chat", "acct", t0);
  raw_action("other", "acct", t0 - 600);
  raw_connection()->execute(
      "DELETE FROM rate_limit_events WHERE rowid IN "
      "(SELECT rowid FROM rate_limit_events WHERE bucket = 'secure-chat' "
      "ORDER BY rowid LIMIT 2)");
  raw_connection()->execute(
      "DELETE FROM registration_attempts WHERE rowid IN "
      "(SELECT min(rowid) FROM registration_attempts)");
  expect_counts_of_rows("rows another program added and removed");
  EXPECT_TRUE(store().rate_limit_exhausted("account-chat", "acct", 4, 60))
      << "a row another program added counts";
  EXPECT_TRUE(store().reserve_registration("203.0.113.9", 2))
      << "a row another program removed no longer counts";

  // What an earlier version did at every reservation: every old row at once.
  clock().advance_seconds(120);
  raw_connection()->execute("DELETE FROM rate_limit_events WHERE created_at < ?1",
                            {clock().unix_seconds() - 60});
  expect_counts_of_rows("an old writer's prune");
  EXPECT_EQ(rows("rate_limit_counts"), 0);
}

// A check reads the subject's counted seconds by key, never its actions
// one by one, and never another subject's; the prune walks the time index
// from its start. A second of many actions is one row to read.
TEST_F(WindowCountsTest, AWindowReadsItsSecondsByKey) {
  struct Case {
    std::string_view sql;
    std::vector<Value> params;
    std::string_view reads;
  };
  const Case cases[] = {
      {RATE_LIMIT_WINDOW.count,
       {0, "b", "s"},
       "SEARCH rate_limit_counts USING PRIMARY KEY (bucket=? AND subject_hash=? AND created_at>?)"},
      {RATE_LIMIT_WINDOW.reserve,
       {0, 0, 1, "b", "s"},
       "SEARCH rate_limit_counts USING PRIMARY KEY (bucket=? AND subject_hash=? AND created_at>?)"},
      {RATE_LIMIT_WINDOW.seconds,
       {0, "b", "s"},
       "SEARCH rate_limit_counts USING PRIMARY KEY (bucket=? AND subject_hash=? AND created_at>?)"},
      {RATE_LIMIT_WINDOW.prune,
       {0, 64},
       "SEARCH rate_limit_events USING COVERING INDEX idx_rate_limit_events_created "
       "(created_at<?)"},
      {REGISTRATION_WINDOW.count,
       {0, "s"},
       "SEARCH registration_counts USING PRIMARY KEY (source_hash=? AND created_at>?)"},
      {REGISTRATION_WINDOW.reserve,
       {0, 0, 1, "s"},
       "SEARCH registration_counts USING PRIMARY KEY (source_hash=? AND created_at>?)"},
      {REGISTRATION_WINDOW.seconds,
       {0, "s"},
       "SEARCH registration_counts USING PRIMARY KEY (source_hash=? AND created_at>?)"},
      {REGISTRATION_WINDOW.prune,
       {0, 64},
       "SEARCH registration_attempts USING COVERING INDEX idx_registration_attempts_created "
       "(created_at<?)"},
  };
  auto db = raw_connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan;
    for (const auto& row : db->query("EXPLAIN QUERY PLAN " + std::string(c.sql), c.params)) {
      plan += row.text("detail") + "\n";
    }
    EXPECT_NE(plan.find(c.reads), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN rate_limit"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN registration"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("idx_rate_limit_events_bucket_subject_created"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("idx_registration_attempts_source_created"), std::string::npos) << plan;
  }

  for (int i = 0; i < 500; ++i) ASSERT_TRUE(store().reserve_rate_limit("b", "s", 1'000, 60));
  EXPECT_EQ(rows("rate_limit_counts"), 1);
  EXPECT_EQ(
      db->query_one(RATE_LIMIT_WINDOW.count, {clock().unix_seconds() - 60, "b", hash_secret("s")})
          ->integer("n"),
      500);
}

// Old rows go a bounded batch per reservation, oldest first and of every
// subject, also when the reservation is refused; until they go they count
// for nothing.
TEST_F(WindowCountsTest, EachReservationPrunesABoundedBatchOfTheOldestRows) {
  const std::int64_t now = clock().unix_seconds();
  constexpr std::int64_t kOld = 2 * WINDOW_PRUNE_BATCH + 10;
  for (std::int64_t i = 0; i < kOld; ++i) {
    raw_action(i % 2 == 0 ? "b" : "other", "s", now - 1'000 + i);
  }
  raw_action("b", "s", now - 30);  // still counted
  EXPECT_TRUE(store().rate_limit_exhausted("b", "s", 1, 60));
  EXPECT_FALSE(store().rate_limit_exhausted("b", "s", 2, 60)) << "old rows count for nothing";

  EXPECT_FALSE(store().reserve_rate_limit("b", "s", 1, 60));
  EXPECT_EQ(rows("rate_limit_events"), kOld + 1 - WINDOW_PRUNE_BATCH);
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT min(created_at) AS t FROM rate_limit_events")
                ->integer("t"),
            now - 1'000 + WINDOW_PRUNE_BATCH)
      << "the oldest went first";
  EXPECT_TRUE(store().reserve_rate_limit("b", "s", 5, 60));
  EXPECT_TRUE(store().reserve_rate_limit("b", "s", 5, 60));
  EXPECT_EQ(rows("rate_limit_events"), 3) << "only the counted rows are left";
  expect_counts_of_rows("after the prunes");
}

// A file of an earlier version has the rows but no counts: they are
// counted at its first start, so its windows go on as they were; later
// starts count nothing again, and counts left without their triggers are
// counted afresh.
TEST_F(WindowCountsTest, AFileWrittenBeforeTheCountsKeepsItsWindows) {
  const std::int64_t t0 = clock().unix_seconds();
  ASSERT_TRUE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  store_.reset();
  raw_connection()->execute_script(
      "DROP TRIGGER rate_limit_events_count_insert; DROP TRIGGER rate_limit_events_count_delete; "
      "DROP TABLE rate_limit_counts; DROP TRIGGER registration_attempts_count_insert; "
      "DROP TRIGGER registration_attempts_count_delete; DROP TABLE registration_counts;");
  // What the earlier version wrote: rows only.
  raw_action("account-chat", "acct", t0 - 20);
  raw_action("account-chat", "acct", t0 - 90);  // past the window
  raw_connection()->execute(
      "INSERT INTO registration_attempts (source_hash, created_at) VALUES (?1, ?2), (?1, ?3)",
      {hash_secret("203.0.113.9"), t0 - 100, t0 - 4'000});

  store_ = open_store();
  expect_counts_of_rows("at the first start");
  EXPECT_TRUE(store().rate_limit_exhausted("account-chat", "acct", 2, 60));
  EXPECT_EQ(store().rate_limit_wait_seconds("account-chat", "acct", 2, 60), 41);
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  EXPECT_FALSE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
  EXPECT_FALSE(store().reserve_registration("203.0.113.9", 1));
  EXPECT_EQ(store().registration_wait_seconds("203.0.113.9", 1, 3600), 3501);

  auto watcher = raw_connection();
  const auto version = watcher->query_one("PRAGMA data_version")->integer("data_version");
  store_.reset();
  store_ = open_store();
  EXPECT_EQ(watcher->query_one("PRAGMA data_version")->integer("data_version"), version);

  // Counts whose trigger went missing may have missed writes.
  store_.reset();
  raw_connection()->execute("DROP TRIGGER rate_limit_events_count_delete");
  raw_connection()->execute("DELETE FROM rate_limit_events WHERE created_at = ?1", {t0 - 20});
  store_ = open_store();
  expect_counts_of_rows("counted afresh");
  EXPECT_TRUE(store().reserve_rate_limit("account-chat", "acct", 3, 60));
}

}  // namespace
}  // namespace tessaron::relay::store
