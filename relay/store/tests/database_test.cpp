#include "relay/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "relay/store/tests/store_fixture.hpp"
#include "test_support/sqlite_syncs.hpp"

namespace tessaron::relay::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::int64_t count_nonces(Connection& db, std::string_view scope) {
  return db.query_one("SELECT COUNT(*) AS n FROM used_nonces WHERE tenant_id = ?1", {scope})
      ->integer("n");
}

void insert_nonce(Connection& db, std::string_view scope, std::string_view nonce) {
  db.execute(
      "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES (?1, ?2, 'r', 1)",
      {scope, nonce});
}

class RunnerTest : public StoreTest {};

TEST_P(RunnerTest, CommitsOnReturnAndRollsBackOnThrow) {
  struct Case {
    const char* name;
    TxBegin mode;
    bool early_return;
    bool throw_after_write;
    std::int64_t rows_kept;
  };
  const Case cases[] = {
      {"lazy, normal return", TxBegin::lazy, false, false, 2},
      {"lazy, early return after the first write", TxBegin::lazy, true, false, 1},
      {"lazy, throw after writing", TxBegin::lazy, false, true, 0},
      {"immediate, early return", TxBegin::immediate, true, false, 1},
      {"immediate, throw after writing", TxBegin::immediate, false, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scope = "scope-" + std::to_string(n++);
    auto body = [&](Connection& db) -> int {
      insert_nonce(db, scope, "a");
      if (c.early_return) return 1;
      if (c.throw_after_write) throw ValueError("refused");
      insert_nonce(db, scope, "b");
      return 2;
    };
    if (c.throw_after_write) {
      EXPECT_THROW(store().transaction(c.mode, body), ValueError);
    } else {
      EXPECT_EQ(store().transaction(c.mode, body), c.early_return ? 1 : 2);
    }
    auto check = raw_connection();
    EXPECT_EQ(count_nonces(*check, scope), c.rows_kept);
    EXPECT_FALSE(store().connect()->in_transaction()) << "no pooled connection keeps a transaction";
  }
}

TEST_P(RunnerTest, LazyTransactionBeginsAtTheFirstWrite) {
  store().transaction(TxBegin::lazy, [&](Connection& db) {
    EXPECT_EQ(count_nonces(db, "s"), 0);
    EXPECT_FALSE(db.in_transaction()) << "a read before any write runs in autocommit";
    insert_nonce(db, "s", "n1");
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(count_nonces(db, "s"), 1) << "later reads see the transaction's own writes";
  });
  store().transaction(TxBegin::immediate, [&](Connection& db) {
    EXPECT_TRUE(db.in_transaction()) << "immediate holds the write lock before the first read";
  });
}

// With reads in autocommit, a write after another connection's commit
// starts from the newest state. A transaction that began before the read
// would hold a stale snapshot and fail at once, whatever the busy timeout:
// the control shows that the first half is not trivially true.
TEST_P(RunnerTest, LazyWriteAfterAForeignCommitSucceeds) {
  auto foreign = raw_connection();
  store().transaction(TxBegin::lazy, [&](Connection& db) {
    EXPECT_EQ(count_nonces(db, "s"), 0);
    insert_nonce(*foreign, "s", "foreign");
    insert_nonce(db, "s", "mine");
  });
  EXPECT_EQ(count_nonces(*foreign, "s"), 2);

  auto lease = store().connect();
  lease->execute("BEGIN");
  EXPECT_EQ(count_nonces(*lease, "s"), 2);
  insert_nonce(*foreign, "s", "foreign-2");
  try {
    insert_nonce(*lease, "s", "stale");
    ADD_FAILURE() << "a write on a stale snapshot succeeded";
  } catch (const BusyError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY_SNAPSHOT);
  }
  lease->execute("ROLLBACK");
}

TEST_P(RunnerTest, ImmediateWriterMakesASecondWaitThenSucceed) {
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    store().transaction(TxBegin::immediate, [&](Connection& db) {
      insert_nonce(db, "s", "first");
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();

  std::atomic<bool> second_done{false};
  auto started = steady_clock::now();
  auto second = std::async(std::launch::async, [&] {
    store().transaction(TxBegin::immediate, [&](Connection& db) {
      EXPECT_EQ(count_nonces(db, "s"), 1) << "the second reads only after the first committed";
      insert_nonce(db, "s", "second");
    });
    second_done = true;
  });
  // Long enough for the second to be inside its busy wait; a second that
  // did not wait would be done by now.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(second_done.load());
  release.set_value();
  first.get();
  second.get();
  EXPECT_GE(steady_clock::now() - started, milliseconds(150));
  EXPECT_EQ(count_nonces(*raw_connection(), "s"), 2);
}

TEST_P(RunnerTest, WaitingPastTheBusyTimeoutFailsWithBusyError) {
  auto opts = options(GetParam());
  opts.busy_timeout = milliseconds(100);
  store_.reset();
  store_ = std::make_unique<RelayStore>(opts);

  auto holder = raw_connection();
  holder->execute("BEGIN IMMEDIATE");
  const auto started = steady_clock::now();
  EXPECT_THROW(store().transaction(TxBegin::immediate, [](Connection&) {}), BusyError);
  EXPECT_GE(steady_clock::now() - started, milliseconds(90));
  EXPECT_THROW(
      store().transaction(TxBegin::lazy, [](Connection& db) { insert_nonce(db, "s", "x"); }),
      BusyError);
  holder->execute("ROLLBACK");
  // Nothing of the refused attempts remains, and the store works again.
  store().transaction(TxBegin::lazy, [](Connection& db) { insert_nonce(db, "s", "y"); });
  EXPECT_EQ(count_nonces(*holder, "s"), 1);
}

TEST_P(RunnerTest, SavepointUndoesOnlyItsOwnWrites) {
  store().transaction(TxBegin::lazy, [&](Connection& db) {
    insert_nonce(db, "s", "outer");
    EXPECT_THROW(with_savepoint(db,
                                [&](Connection& inner) {
                                  insert_nonce(inner, "s", "undone");
                                  throw ValueError("inner refused");
                                }),
                 ValueError);
    with_savepoint(db, [&](Connection& inner) {
      insert_nonce(inner, "s", "kept");
      with_savepoint(inner, [&](Connection& deeper) { insert_nonce(deeper, "s", "nested"); });
    });
    EXPECT_EQ(count_nonces(db, "s"), 3);
  });
  auto rows = raw_connection()->query("SELECT nonce FROM used_nonces ORDER BY nonce");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("nonce"), "kept");
  EXPECT_EQ(rows[1].text("nonce"), "nested");
  EXPECT_EQ(rows[2].text("nonce"), "outer");
}

TEST_P(RunnerTest, NestedTransactionIsRefused) {
  store().transaction(TxBegin::lazy, [&](Connection& db) {
    EXPECT_THROW(run_transaction(db, TxBegin::lazy, [](Connection&) {}), InternalError);
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, RunnerTest, both_backends(), backend_name);

class LayerTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(); }
  std::unique_ptr<RelayStore> store_;
};

// A full disk makes SQLite roll back the whole transaction by itself. The
// runner must not then report a commit, nor run later statements of the
// transaction in autocommit where each would be kept alone.
TEST_F(LayerTest, ATransactionSqliteRolledBackIsNeverReportedCommitted) {
  auto db = raw_connection();
  db->execute("CREATE TABLE kept (v TEXT)");
  const std::int64_t pages = db->query_one("PRAGMA page_count")->values().front().integer();
  db->query("PRAGMA max_page_count = " + std::to_string(pages));
  const auto fill_disk = [](Connection& c) {
    c.execute("INSERT INTO kept (v) VALUES ('first')");
    c.execute("INSERT INTO kept (v) VALUES (hex(randomblob(200000)))");
  };
  struct Case {
    const char* name;
    std::function<void(Connection&)> body;
  };
  const Case cases[] = {
      {"the failure is swallowed and the body returns",
       [&](Connection& c) { EXPECT_THROW(fill_disk(c), DatabaseError); }},
      {"the failure is swallowed inside a savepoint",
       [&](Connection& c) {
         EXPECT_THROW(with_savepoint(c, fill_disk), DatabaseError);
         EXPECT_FALSE(c.in_transaction());
       }},
      {"a savepoint whose transaction was lost is released",
       [&](Connection& c) {
         with_savepoint(c,
                        [&](Connection& inner) { EXPECT_THROW(fill_disk(inner), DatabaseError); });
       }},
      {"the body goes on writing",
       [&](Connection& c) {
         EXPECT_THROW(fill_disk(c), DatabaseError);
         c.execute("INSERT INTO kept (v) VALUES ('after')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(run_transaction(*db, TxBegin::lazy, c.body), TransactionLostError);
    EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM kept")->integer("n"), 0);
    EXPECT_FALSE(db->transaction_started());
    // The connection serves the next operation as usual.
    db->execute("SELECT 1");
  }
}

TEST_F(LayerTest, EveryConnectionIsConfiguredTheSame) {
  auto lease = store_->connect();
  struct Case {
    const char* pragma;
    Value expected;
  };
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA synchronous", 2},
      {"PRAGMA recursive_triggers", 1},
      {"PRAGMA mmap_size", std::int64_t{256} << 20},
      // Statement journals and sorts in memory, never in files of their own.
      {"PRAGMA temp_store", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    auto row = lease->query_one(c.pragma);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->values().at(0), c.expected);
  }
  // Extended codes: a unique clash reports its own code, not the primary one.
  lease->execute(
      "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES ('s', 'n', 'r', "
      "1)");
  try {
    lease->execute(
        "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES ('s', 'n', 'r', "
        "1)");
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(lease->query_one("SELECT 1 AS ready")->integer("ready"), 1);
}

TEST_F(LayerTest, ErrorsMapToTheirKindsWithSqliteMessages) {
  auto lease = store_->connect();
  auto& db = *lease;
  db.execute_script(
      "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) "
      "VALUES ('acct_1', 'h', 'm', 1);"
      "INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at) "
      "VALUES ('chn_1', 'k', 1, 1);"
      "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
      "delta_available_micros, balance_after_micros, frozen_after_micros, currency, description, "
      "created_at) VALUES ('led_1', 'acct_1', 'k1', 'grant', 5, 5, 0, 'CNY', 'grant', 1);");
  struct Case {
    const char* name;
    std::string sql;
    int code;
    std::optional<ConstraintKind> kind;  // none: not a constraint error
    std::string message;
  };
  const Case cases[] = {
      {"primary key",
       "INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at) VALUES "
       "('chn_1', 'k', 1, 1)",
       SQLITE_CONSTRAINT_PRIMARYKEY, ConstraintKind::primary_key,
       "UNIQUE constraint failed: channels.channel_id"},
      {"unique column",
       "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, description, "
       "created_at) VALUES ('led_2', 'acct_1', 'k1', 'grant', 5, 5, 0, 'CNY', 'grant', 1)",
       SQLITE_CONSTRAINT_UNIQUE, ConstraintKind::unique,
       "UNIQUE constraint failed: credit_ledger.idempotency_key"},
      {"foreign key",
       "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) VALUES "
       "('acct_missing', 'k', 'p', 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY, ConstraintKind::foreign_key, "FOREIGN KEY constraint failed"},
      {"trigger text is the whole message", "UPDATE credit_ledger SET description = 'x'",
       SQLITE_CONSTRAINT_TRIGGER, ConstraintKind::trigger, "credit ledger is append-only"},
      {"check",
       "INSERT INTO report_signing_keys (key_id, public_key, status, first_seen_at, last_seen_at) "
       "VALUES ('k', 'p', 'lost', 1, 1)",
       SQLITE_CONSTRAINT_CHECK, ConstraintKind::check,
       "CHECK constraint failed: status IN ('active', 'retired', 'revoked')"},
      {"not null",
       "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) VALUES "
       "('acct_2', NULL, 'm', 1)",
       SQLITE_CONSTRAINT_NOTNULL, ConstraintKind::not_null,
       "NOT NULL constraint failed: tenants.vendor_token_hash"},
      {"syntax is a plain database error", "SELEC 1", SQLITE_ERROR, std::nullopt,
       "near \"SELEC\": syntax error"},
      {"unknown table", "SELECT x FROM no_such_table", SQLITE_ERROR, std::nullopt,
       "no such table: no_such_table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      db.execute(c.sql);
      ADD_FAILURE() << "statement succeeded";
    } catch (const ConstraintError& e) {
      ASSERT_TRUE(c.kind.has_value()) << e.what();
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const BusyError& e) {
      ADD_FAILURE() << "busy: " << e.what();
    } catch (const DatabaseError& e) {
      EXPECT_FALSE(c.kind.has_value()) << e.what();
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(LayerTest, StatementsTakeBoundValuesOnly) {
  auto lease = store_->connect();
  auto& db = *lease;
  // A value that would end the statement if it were pasted into the text.
  const std::string hostile = "x'); DROP TABLE used_nonces; --";
  insert_nonce(db, hostile, std::string("n\0ul", 4));
  auto row = db.query_one("SELECT tenant_id, nonce, created_at FROM used_nonces");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("tenant_id"), hostile);
  EXPECT_EQ(row->text("nonce"), std::string("n\0ul", 4)) << "texts are binary-safe";
  EXPECT_EQ(row->integer("created_at"), 1);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case refused[] = {
      {"too few parameters", [&] { db.query("SELECT ?1 AS a, ?2 AS b", {1}); }},
      {"too many parameters",
       [&] {
         db.query("SELECT ?1 AS a", {1, 2});
       }},
      {"two statements in one call", [&] { db.execute("SELECT 1; SELECT 2"); }},
      {"unknown column name", [&] { (void)(*row)["no_such_column"]; }},
      {"text read as integer", [&] { (void)row->integer("tenant_id"); }},
      {"null read as text", [&] { (void)db.query_one("SELECT NULL AS v")->text("v"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), InternalError);
  }

  auto typed = db.query_one("SELECT 7 AS i, 2.5 AS r, 'é' AS t, NULL AS n, 3 AS whole");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->integer("i"), 7);
  EXPECT_DOUBLE_EQ(typed->real("r"), 2.5);
  EXPECT_DOUBLE_EQ(typed->real("whole"), 3.0) << "an integer reads as a real";
  EXPECT_EQ(typed->text("t"), "é");
  EXPECT_EQ(typed->optional_text("n"), std::nullopt);
  EXPECT_EQ(typed->optional_integer("i"), 7);
  EXPECT_EQ(db.query("SELECT 1 AS x WHERE 0").size(), 0u);
  EXPECT_FALSE(db.query_one("SELECT 1 AS x WHERE 0").has_value());
}

TEST_F(LayerTest, RunningTheSameTextInsideItsOwnRowCallbackWorks) {
  auto lease = store_->connect();
  auto& db = *lease;
  for (int i = 0; i < 3; ++i) insert_nonce(db, "s", "n" + std::to_string(i));
  const std::string sql = "SELECT nonce FROM used_nonces WHERE tenant_id = ?1 ORDER BY nonce";
  int outer = 0, inner = 0;
  db.for_each(sql, std::vector<Value>{"s"}, [&](const Row&) {
    ++outer;
    inner += static_cast<int>(db.query(sql, {"s"}).size());
  });
  EXPECT_EQ(outer, 3);
  EXPECT_EQ(inner, 9);
}

// More distinct texts than a connection keeps prepared: the oldest give way,
// and none in use does, also when the first write must prepare BEGIN.
TEST_F(LayerTest, ManyDistinctStatementsOnOneConnection) {
  auto lease = store_->connect();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run_transaction(*lease, TxBegin::lazy, [&](Connection& db) {
      for (int i = 0; i < 600; ++i) {
        const auto row = db.query_one("SELECT ?1 + " + std::to_string(i) + " AS v", {round});
        ASSERT_EQ(row->integer("v"), round + i);
      }
      insert_nonce(db, "s", "n" + std::to_string(round));
    });
  }
  EXPECT_EQ(count_nonces(*lease, "s"), 2);
}

TEST_F(LayerTest, PoolReusesIdleConnectionsAndAHolderNeverWaitsOnItself) {
  ConnectionPool pool(database_path(), ConnectionOptions{}, ConnectionPool::kDefaultSize);
  Connection* first = nullptr;
  {
    auto lease = pool.lease();
    first = &*lease;
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  {
    auto again = pool.lease();
    EXPECT_EQ(&*again, first) << "an idle connection is reused";
    auto second = pool.lease();
    EXPECT_NE(&*second, first) << "a second lease at once opens its own connection";
    EXPECT_EQ(pool.idle_count(), 0u);
  }
  std::vector<ConnectionLease> many;
  std::set<Connection*> distinct;
  for (int i = 0; i < 12; ++i) {
    many.push_back(pool.lease());
    distinct.insert(&*many.back());
  }
  EXPECT_EQ(distinct.size(), 12u) << "twelve leases at once, none waited for another";
  many.clear();
  EXPECT_EQ(pool.idle_count(), ConnectionPool::kDefaultSize) << "the rest were closed";
}

// Descriptors this process holds on the database file itself (one per open
// connection; the journal and shared-memory files are not counted).
std::size_t open_database_descriptors(const std::filesystem::path& file) {
  const auto target = std::filesystem::canonical(file);
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

// A burst of threads far past the pool's size: each holds its lease until
// all hold one or a short bound passes, so a pool that opened a connection
// per thread shows every one of them open at once.
TEST_F(LayerTest, ThreadsBeyondThePoolWaitForALeaseInsteadOfOpeningTheirOwn) {
  constexpr std::size_t kSize = 3;
  constexpr int kThreads = 24;
  ConnectionPool pool(database_path(), ConnectionOptions{}, kSize);
  const std::size_t before = open_database_descriptors(database_path());
  std::mutex mu;
  std::condition_variable all_in;
  int holding = 0;
  int most_holding = 0;
  std::size_t most_descriptors = 0;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto lease = pool.lease();
      EXPECT_EQ(lease->query_one("SELECT 1 AS v")->integer("v"), 1);
      std::unique_lock lock(mu);
      most_holding = std::max(most_holding, ++holding);
      most_descriptors = std::max(most_descriptors, open_database_descriptors(database_path()));
      all_in.notify_all();
      all_in.wait_for(lock, milliseconds(40), [&] { return holding == kThreads; });
      --holding;
      served.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kThreads) << "every thread got its lease in the end";
  EXPECT_LE(most_holding, static_cast<int>(kSize));
  EXPECT_LE(most_descriptors - before, kSize) << "connections stayed within the pool";
  EXPECT_LE(pool.idle_count(), kSize);
}

// A thread that finds the pool lent out waits no longer than a write lock
// would make it, and then fails as busy rather than open one more.
TEST_F(LayerTest, AWaitForALeaseEndsAsBusyAfterTheBusyTimeout) {
  ConnectionPool pool(
      database_path(),
      ConnectionOptions{
          .busy_timeout = milliseconds(30), .writer_lock = nullptr, .storage_faults = nullptr},
      1);
  auto held = pool.lease();
  auto other = std::async(std::launch::async, [&] { pool.lease(); });
  EXPECT_THROW(other.get(), BusyError);
  // The holder itself may still take a second one: an operation that needs
  // two at once must not wait on itself.
  auto nested = pool.lease();
  EXPECT_NE(&*nested, &*held);
}

// Writers of one store queue on its own lock instead of polling the file's
// lock in turn; a writer of another process is still waited for by polling.
TEST_F(LayerTest, WritersOfOneStoreQueueOnItsLockAndStillWaitForOtherProcesses) {
  struct Case {
    const char* why;
    bool other_process;
  };
  const Case cases[] = {{"a writer of the same store", false},
                        {"a writer of another process", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A bare connection has no part in the store's lock, like one of
    // another process.
    auto outside = Connection::open(database_path());
    auto inside = store_->connect();
    Connection& holder = c.other_process ? *outside : *inside;
    std::optional<Transaction> held(std::in_place, holder, TxBegin::immediate);
    std::promise<void> started;
    auto writer = std::async(std::launch::async, [&] {
      auto lease = store_->connect();
      const std::int64_t before = lease->busy_retries();
      started.set_value();
      run_transaction(*lease, TxBegin::immediate,
                      [&](Connection& db) { insert_nonce(db, "w", "n" + std::to_string(round)); });
      return lease->busy_retries() - before;
    });
    started.get_future().wait();
    // Long enough for polling to show; the writer cannot finish before.
    writer.wait_for(milliseconds(30));
    held->commit();
    held.reset();
    const std::int64_t retries = writer.get();
    if (c.other_process) {
      EXPECT_GT(retries, 0) << "the busy handler waited for the other process";
    } else {
      EXPECT_EQ(retries, 0) << "the writer waited on the store's lock, not by polling";
    }
    ++round;
  }
  EXPECT_EQ(count_nonces(*store_->connect(), "w"), 2);
}

// Writers waiting for the store's lock hold no connection: with one writer
// inside and two more queued behind it, a reader of a pool of two still
// gets a connection at once instead of waiting out the busy timeout.
TEST_F(LayerTest, QueuedWritersLeaveThePoolToReaders) {
  auto o = options();
  o.connections = 2;
  o.busy_timeout = milliseconds(1000);
  RelayStore store(o);
  std::promise<void> inside;
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    store.transaction(TxBegin::immediate, [&](Connection& db) {
      insert_nonce(db, "q", "first");
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();
  std::vector<std::future<void>> queued;
  for (const char* nonce : {"second", "third"}) {
    queued.push_back(std::async(std::launch::async, [&store, nonce] {
      store.transaction(TxBegin::immediate, [&](Connection& db) { insert_nonce(db, "q", nonce); });
    }));
  }
  // Time for both to reach the lock; neither can pass it before the release.
  for (auto& writer : queued) writer.wait_for(milliseconds(30));
  const auto asked = steady_clock::now();
  std::int64_t seen = -1;
  EXPECT_NO_THROW(seen = count_nonces(*store.connect(), "q"));
  EXPECT_LT(steady_clock::now() - asked, milliseconds(500)) << "the reader waited for a lease";
  EXPECT_EQ(seen, 0) << "the first writer has not committed";
  release.set_value();
  first.get();
  for (auto& writer : queued) EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(count_nonces(*store.connect(), "q"), 3);
}

// The thread that holds the writer lock never waits for a connection: with
// the whole pool lent to a reader it writes on one opened past the bound.
TEST_F(LayerTest, TheWriterNeverWaitsForAConnection) {
  auto o = options();
  o.connections = 1;
  o.busy_timeout = milliseconds(300);
  RelayStore store(o);
  auto reader = store.connect();
  auto writer = std::async(std::launch::async, [&] {
    store.transaction(TxBegin::immediate, [](Connection& db) { insert_nonce(db, "w", "n"); });
  });
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(count_nonces(*reader, "w"), 1);
}

// Writers take turns on one connection that no reader is lent: another
// connection's commit would drop its page cache.
TEST_F(LayerTest, WritersTakeTurnsOnAConnectionOfTheirOwn) {
  Connection* writer = nullptr;
  store_->transaction(TxBegin::immediate, [&](Connection& db) {
    writer = &db;
    insert_nonce(db, "w", "1");
  });
  auto reader = store_->connect();
  EXPECT_NE(&*reader, writer) << "a reader was lent the writers' connection";
  Connection* next = nullptr;
  store_->transaction(TxBegin::immediate, [&](Connection& db) {
    next = &db;
    insert_nonce(db, "w", "2");
  });
  EXPECT_EQ(next, writer);
  EXPECT_EQ(count_nonces(*reader, "w"), 2);
}

TEST_F(LayerTest, LeaseGivenBackInsideATransactionIsRolledBackAndDropped) {
  Connection* abandoned = nullptr;
  {
    auto lease = store_->connect();
    abandoned = &*lease;
    lease->execute("BEGIN");
    insert_nonce(*lease, "s", "never");
  }
  auto next = store_->connect();
  EXPECT_NE(&*next, abandoned);
  EXPECT_FALSE(next->in_transaction());
  EXPECT_EQ(count_nonces(*next, "s"), 0);
  // The write lock went with it.
  store_->transaction(TxBegin::immediate, [](Connection& db) { insert_nonce(db, "s", "after"); });
  EXPECT_EQ(count_nonces(*next, "s"), 1);
}

TEST_F(LayerTest, KeeperHoldsTheJournalOpenUntilTheStoreCloses) {
  const auto wal = std::filesystem::path(database_path().string() + "-wal");
  store_->transaction(TxBegin::lazy, [](Connection& db) { insert_nonce(db, "s", "n"); });
  {
    // Every lease has gone back and the pool could close them all; the
    // keeper still holds the journal.
    auto lease = store_->connect();
  }
  EXPECT_TRUE(std::filesystem::exists(wal));
  store_.reset();
  EXPECT_FALSE(std::filesystem::exists(wal)) << "closing the last connection checkpoints";
  auto db = raw_connection();
  EXPECT_EQ(count_nonces(*db, "s"), 1);
}

TEST_F(LayerTest, SixteenThreadsOfPooledWritesAllLand) {
  constexpr int kThreads = 16;
  constexpr int kWrites = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        try {
          store_->transaction(TxBegin::lazy, [&](Connection& db) {
            insert_nonce(db, "t" + std::to_string(t), std::to_string(i));
          });
        } catch (const std::exception& e) {
          if (failures++ == 0) {
            std::lock_guard lock(first_failure_mutex);
            first_failure = e.what();
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto db = raw_connection();
  EXPECT_EQ(db.get()->query_one("SELECT COUNT(*) AS n FROM used_nonces")->integer("n"),
            kThreads * kWrites);
  EXPECT_EQ(db->query_one("SELECT COUNT(DISTINCT tenant_id) AS n FROM used_nonces")->integer("n"),
            kThreads);
}

// A commit that leaves its sync to the next one writes the journal without
// syncing it; the next commit with a sync of its own makes both durable at
// once. However the deferred transaction ends, the connection syncs in full
// again after it, an autocommit statement included.
TEST(CommitSync, ADeferredCommitIsMadeDurableByTheNextSyncedOne) {
  tessaron::testing::SqliteSyncs syncs;
  TempDir dir;
  auto db = Connection::open(dir.path() / "relay.sqlite3");
  db->execute("CREATE TABLE kept (v TEXT)");
  const auto insert = [](const char* v) {
    return [v](Connection& c) { c.execute("INSERT INTO kept (v) VALUES (?1)", {v}); };
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    std::int64_t syncs;
    bool unsynced_after;
  };
  const Step steps[] = {
      {"a full commit syncs at once",
       [&] { run_transaction(*db, TxBegin::immediate, insert("full"), TxSync::full); }, 1, false},
      {"a deferred commit does not",
       [&] { run_transaction(*db, TxBegin::immediate, insert("checks"), TxSync::with_next); }, 0,
       true},
      {"nor a lazy deferred one",
       [&] { run_transaction(*db, TxBegin::lazy, insert("more checks"), TxSync::with_next); }, 0,
       true},
      {"a deferred one that throws writes nothing",
       [&] {
         EXPECT_THROW(run_transaction(
                          *db, TxBegin::immediate,
                          [](Connection& c) {
                            c.execute("INSERT INTO kept (v) VALUES ('undone')");
                            throw ValueError("refused");
                          },
                          TxSync::with_next),
                      ValueError);
       },
       0, true},
      {"the next full commit syncs the journal once, for all before it",
       [&] { run_transaction(*db, TxBegin::lazy, insert("record")); }, 1, false},
      {"after a deferred one, an autocommit write syncs in full",
       [&] {
         run_transaction(*db, TxBegin::immediate, insert("checks again"), TxSync::with_next);
         db->execute("INSERT INTO kept (v) VALUES ('alone')");
       },
       1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = syncs.journal_syncs();
    step.run();
    EXPECT_EQ(syncs.journal_syncs() - before, step.syncs);
    EXPECT_EQ(syncs.journal_unsynced(), step.unsynced_after);
    EXPECT_EQ(db->query_one("PRAGMA synchronous")->values().at(0), Value(2));
  }
  std::vector<std::string> kept;
  for (const auto& row : db->query("SELECT v FROM kept ORDER BY rowid"))
    kept.push_back(row.text("v"));
  EXPECT_EQ(kept, (std::vector<std::string>{"full", "checks", "more checks", "record",
                                            "checks again", "alone"}));
}

}  // namespace
}  // namespace tessaron::relay::store
