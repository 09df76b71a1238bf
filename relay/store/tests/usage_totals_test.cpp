// The running usage totals against the scans they stand in for: over a
// history of every kind of document, several accounts, days and writers,
// each window must give the figures the scan of the rows gives, before
// and after a restart.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/store/account_history.hpp"
#include "relay/store/audit_intake.hpp"
#include "relay/store/tests/team_fixture.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store::usage_totals_test {
namespace {

using nlohmann::json;

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Token members as upstreams and older versions wrote them, each with the
// failure members of a call in every state.
std::vector<json> mixed_documents() {
  const std::vector<json> counts = {
      120,
      0,
      -50,
      12.7,
      -3.5,
      1e20,
      9223372036854775807LL,
      json::parse("18446744073709551615"),
      " 20 ",
      "\t+7\n",
      "-7",
      "007",
      "0000000000000000000000042",
      "9223372036854775807",
      "9223372036854775808",
      "1.5",
      "12abc",
      "",
      "+",
      "\v\f",
      true,
      false,
      json::object({{"n", 5}}),
      json::array({3}),
      nullptr,
      (std::int64_t{1} << 53) - 1,
  };
  const std::vector<json> outcomes = {"failed", "ok", 1, nullptr};
  const std::vector<json> codes = {"upstream_timeout", "", nullptr, 0, false};
  std::vector<json> documents;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    json usage_only;
    usage_only["token_usage"] = counts[i];
    documents.push_back(usage_only);
    json with_total;
    with_total["token_usage_total"] = counts[i];
    with_total["token_usage"] = counts[(i + 7) % counts.size()];
    with_total["audit_outcome"] = outcomes[i % outcomes.size()];
    with_total["failure_code"] = codes[i % codes.size()];
    documents.push_back(with_total);
  }
  documents.push_back(json::object());  // no members at all
  documents.push_back({{"failure_code", "upstream_http_error"}});
  return documents;
}

class UsageTotalsTest : public TeamStoreTest {
 protected:
  // Every window between two of the times the history touched (and the
  // seconds beside them, and the open ends) gives the scan's figures.
  void expect_every_window_as_scanned(const std::vector<std::string>& accounts) {
    std::set<std::int64_t> edges = {kMin, kMax};
    auto lease = store().connect();
    for (const auto& row : lease->query("SELECT DISTINCT created_at FROM audit_events")) {
      const auto t = row.integer("created_at");
      edges.insert({t - 1, t, t + 1, utc_day_start(t), utc_day_start(t) + kDay - 1});
    }
    int windows = 0;
    for (const auto& account : accounts) {
      for (const auto from : edges) {
        for (const auto until : edges) {
          SCOPED_TRACE(account + " [" + std::to_string(from) + ", " + std::to_string(until) + "]");
          ASSERT_EQ(account_token_usage(*lease, account, from, until),
                    scanned_account_token_usage(*lease, account, from, until));
          ASSERT_EQ(account_call_counts(*lease, account, from, until),
                    scanned_account_call_counts(*lease, account, from, until));
          ++windows;
        }
      }
      const auto ever = account_usage_ever(*lease, account);
      EXPECT_EQ(ever.token_usage, scanned_account_token_usage(*lease, account, kMin, kMax));
      EXPECT_EQ(ever.requests, scanned_account_call_counts(*lease, account, kMin, kMax).requests);
    }
    EXPECT_GT(windows, 30);
  }

  // A row written straight into the table, as another program would.
  void raw_event(std::string_view request_id, std::string_view account, const json& document,
                 std::int64_t created_at) {
    raw_connection()->execute(
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
        "VALUES (?1, ?2, ?1, ?3, ?4)",
        {request_id, account, document.dump(), created_at});
  }

  std::int64_t base() const { return kMarchStart + 2 * kDay; }
};

TEST_F(UsageTotalsTest, EveryWindowGivesTheFiguresOfTheScan) {
  const auto alice = person("alice");
  const auto bob = person("bob");
  const auto documents = mixed_documents();
  // Several calls in one second, across days and the month's edge, and a
  // clock that steps back past seconds already counted.
  const std::int64_t times[] = {
      base(),          base(),      base() + 5, base() + kDay - 1, base() + kDay, base() - kDay,
      kMarchStart - 1, kMarchStart, base() + 3, base() + 2 * kDay, base() + 3};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    clock().set_unix_seconds(times[i % std::size(times)]);
    event(i % 3 == 0 ? bob : alice, "req-" + std::to_string(i), documents[i]);
  }
  // Rows another program wrote: answered from the rows until an insert
  // takes them in with its own.
  raw_event("raw-1", alice.tenant, {{"token_usage", 900}, {"audit_outcome", "failed"}}, base() + 1);
  raw_event("raw-2", bob.tenant, {{"token_usage_total", "33"}}, base() - 2 * kDay);
  raw_event("raw-3", "acct-no-tenant-row", {{"token_usage", 5}}, base());
  const std::vector<std::string> accounts = {alice.tenant, bob.tenant, "acct-no-tenant-row",
                                             "acct-none"};
  expect_every_window_as_scanned(accounts);
  clock().set_unix_seconds(base() + 4);
  usage(bob, "req-last", 11);
  expect_every_window_as_scanned(accounts);
  store_.reset();
  store_ = open_store();
  expect_every_window_as_scanned(accounts);
}

TEST_F(UsageTotalsTest, ASaturatedTotalIsReadFromTheRows) {
  const auto carol = person("carol");
  clock().set_unix_seconds(base());
  usage(carol, "req-big-1", std::int64_t{1} << 62);
  clock().set_unix_seconds(base() + 10);
  usage(carol, "req-big-2", std::int64_t{1} << 62);
  usage(carol, "req-big-3", std::int64_t{1} << 62);
  clock().set_unix_seconds(base() + 20);
  usage(carol, "req-small", 5);
  auto lease = store().connect();
  struct Case {
    std::string name;
    std::int64_t from, until, expected;
  } cases[] = {
      {"before the sums saturate", base(), base() + 9, std::int64_t{1} << 62},
      {"past 2^63 - 1 saturates", base(), base() + 20, kMax},
      {"a window after the saturated second", base() + 11, base() + 20, 5},
      {"the second's two calls pass 2^63 - 1", base() + 10, base() + 10, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_token_usage(*lease, carol.tenant, c.from, c.until), c.expected);
    EXPECT_EQ(account_call_counts(*lease, carol.tenant, c.from, c.until),
              scanned_account_call_counts(*lease, carol.tenant, c.from, c.until));
  }
  EXPECT_EQ(account_usage_ever(*lease, carol.tenant).token_usage, kMax);
  EXPECT_EQ(account_usage_ever(*lease, carol.tenant).requests, 4);
}

// A file written before the totals existed: its rows are counted at the
// first start that keeps totals, once, and every row after by its trigger.
TEST_F(UsageTotalsTest, AFileWithoutTotalsIsCountedOnceAtItsNextStart) {
  const auto dave = person("dave");
  clock().set_unix_seconds(base());
  usage(dave, "req-kept", 1'000);
  store_.reset();
  raw_connection()->execute_script(
      "DROP TABLE account_usage_totals; UPDATE audit_event_count SET taken_through_rowid = NULL;");
  // Rows of the older version, written without any totals; the first is
  // of the day before.
  raw_event("old-1", dave.tenant, {{"token_usage", 300}}, base() - 5);
  raw_event("old-2", dave.tenant, {{"token_usage", " 40"}, {"audit_outcome", "failed"}}, base());
  raw_event("old-3", "acct-other", {{"token_usage_total", 9}}, base() - kDay);

  store_ = open_store();
  EXPECT_EQ(store().daily_token_usage(dave.tenant), 1'040);
  expect_every_window_as_scanned({dave.tenant, "acct-other"});

  // A start after that counts nothing again.
  auto watcher = raw_connection();
  const auto version = watcher->query_one("PRAGMA data_version")->integer("data_version");
  store_.reset();
  store_ = open_store();
  EXPECT_EQ(watcher->query_one("PRAGMA data_version")->integer("data_version"), version);
  EXPECT_EQ(store().daily_token_usage(dave.tenant), 1'040);

  // Rows after the start count as they are written, whoever writes them.
  usage(dave, "req-after", 60);
  raw_event("raw-after", dave.tenant, {{"token_usage", 600}}, base());
  EXPECT_EQ(store().daily_token_usage(dave.tenant), 1'700);
  expect_every_window_as_scanned({dave.tenant, "acct-other"});
}

TEST_F(UsageTotalsTest, TotalsThatWereDroppedAreCountedAfreshAtTheNextStart) {
  const auto erin = person("erin");
  clock().set_unix_seconds(base());
  usage(erin, "req-1", 100);
  store_.reset();
  raw_connection()->execute("DROP TABLE account_usage_totals");
  raw_event("missed", erin.tenant, {{"token_usage", 20}}, base());
  store_ = open_store();
  EXPECT_EQ(store().daily_token_usage(erin.tenant), 120);
  usage(erin, "req-2", 3);
  EXPECT_EQ(store().daily_token_usage(erin.tenant), 123);
  expect_every_window_as_scanned({erin.tenant});
}

// A start that leaves rows of another program for later (as the relay's
// does when they are many): until the last of them is taken in, every
// window gives the scan's figures, whether the rows past the mark are few
// or too many to read for each window; the store's own inserts leave their
// rows to the take-in too, which goes a chunk at a time and then hands the
// rows back to the inserts.
TEST_F(UsageTotalsTest, RowsLeftForLaterAreReadFromTheRowsUntilTakenIn) {
  const auto frank = person("frank");
  clock().set_unix_seconds(base());
  usage(frank, "req-own-1", 100);
  store_.reset();
  // More rows than a window reads one by one, over a few seconds of two
  // days, as another program stores them.
  raw_connection()->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "SELECT 'raw-' || i, CASE WHEN i % 3 = 0 THEN ?1 ELSE 'acct-other' END, 'raw-' || i, "
      "json_object('token_usage', i % 50, 'audit_outcome', CASE WHEN i % 7 = 0 THEN 'failed' END), "
      "?2 + (i % 5) - CASE WHEN i % 2 = 0 THEN ?3 ELSE 0 END FROM n",
      {frank.tenant, base(), kDay});
  const auto mark = [&] {
    return raw_connection()
        ->query_one("SELECT taken_through_rowid AS mark FROM audit_event_count")
        ->integer("mark");
  };
  const auto left_at_start = mark();
  auto later = options();
  later.start_intake_rows = 0;
  store_ = std::make_unique<RelayStore>(later);
  ASSERT_TRUE(store().audit_intake_pending());
  EXPECT_EQ(mark(), left_at_start);
  const std::vector<std::string> accounts = {frank.tenant, "acct-other", "acct-none"};
  expect_every_window_as_scanned(accounts);

  // A call's record stores its row and leaves the backlog where it is.
  usage(frank, "req-own-2", 7);
  EXPECT_EQ(mark(), left_at_start);
  expect_every_window_as_scanned(accounts);

  int chunks = 0;
  while (store().take_in_audit_backlog(400)) {
    ++chunks;
    EXPECT_TRUE(store().audit_intake_pending());
    expect_every_window_as_scanned(accounts);
  }
  EXPECT_EQ(chunks, 3);
  EXPECT_FALSE(store().audit_intake_pending());
  expect_every_window_as_scanned(accounts);
  // From here each insert takes in its own row.
  usage(frank, "req-own-3", 5);
  EXPECT_EQ(
      mark(),
      raw_connection()->query_one("SELECT MAX(rowid) AS last FROM audit_events")->integer("last"));
  EXPECT_FALSE(store().take_in_audit_backlog(400));
  expect_every_window_as_scanned(accounts);
}

// A backlog of a day's rows, a few to each of many seconds, as another
// program stores them: each chunk holds the write lock, so it may write an
// account's later seconds once, not once for every earlier second it adds.
// The totals still give what the scan gives up to and from each second.
TEST_F(UsageTotalsTest, AChunkWritesEachLaterSecondOnce) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t seconds;  // distinct seconds the rows cycle through
    std::int64_t chunk;
  };
  const Case cases[] = {
      {"every row its own second", 300, 300, 400},
      {"rows cycling through the seconds, in chunks", 600, 200, 150},
      {"a clock that stepped back between two chunks", 400, 100, 250},
  };
  // Every change to a totals row is counted, whichever connection makes it.
  store_.reset();
  raw_connection()->execute_script(
      "CREATE TABLE totals_writes (n INTEGER NOT NULL); INSERT INTO totals_writes VALUES (0); "
      "CREATE TRIGGER count_totals_writes AFTER UPDATE ON account_usage_totals "
      "BEGIN UPDATE totals_writes SET n = n + 1; END;");
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++number);
    const std::vector<std::string> accounts = {"acct-a" + tag, "acct-b" + tag};
    raw_connection()->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
        "SELECT 'raw-' || ?5 || '-' || i, CASE WHEN i % 4 = 0 THEN ?3 ELSE ?2 END, "
        "'raw-' || ?5 || '-' || i, json_object('token_usage', i % 40, 'audit_outcome', "
        "CASE WHEN i % 9 = 0 THEN 'failed' END), "
        "?4 - 1000 + (i % ?6) - CASE WHEN i > ?1 / 2 AND i % 2 = 0 THEN 37 ELSE 0 END FROM n",
        {c.rows, accounts[0], accounts[1], base(), tag, c.seconds});
    raw_connection()->execute("UPDATE totals_writes SET n = 0");
    auto later = options();
    later.start_intake_rows = 0;
    store_ = std::make_unique<RelayStore>(later);
    ASSERT_TRUE(store().audit_intake_pending());
    std::int64_t calls = 1;
    while (store().take_in_audit_backlog(c.chunk)) ++calls;
    EXPECT_FALSE(store().audit_intake_pending());
    store_.reset();

    auto lease = raw_connection();
    const auto writes = lease->query_one("SELECT n FROM totals_writes")->integer("n");
    const auto totals_rows = lease
                                 ->query_one(
                                     "SELECT COUNT(*) AS n FROM account_usage_totals "
                                     "WHERE tenant_id IN (?1, ?2)",
                                     {accounts[0], accounts[1]})
                                 ->integer("n");
    EXPECT_LE(writes, calls * totals_rows);
    for (const auto& account : accounts) {
      for (const auto& row : lease->query(
               "SELECT DISTINCT created_at FROM audit_events WHERE tenant_id = ?1", {account})) {
        const auto t = row.integer("created_at");
        SCOPED_TRACE(account + " at " + std::to_string(t));
        for (const auto& [from, until] : {std::pair(kMin, t), std::pair(t, kMax)}) {
          ASSERT_EQ(account_token_usage(*lease, account, from, until),
                    scanned_account_token_usage(*lease, account, from, until));
          ASSERT_EQ(account_call_counts(*lease, account, from, until),
                    scanned_account_call_counts(*lease, account, from, until));
        }
      }
    }
  }
}

// Rows another program stored, part of them taken in: every window gives
// the figures the scan gave before any was taken in, and again once all
// are. The documents of the rows taken in are then made unreadable, so a
// window that read one (instead of its totals) fails: the documents read
// are only those of the account's rows past the mark. The account whose sums
// pass 2^63 - 1 keeps its documents, since a saturated window is read row
// by row.
TEST_F(UsageTotalsTest, RowsPastTheMarkAreAddedToTheTotalsOneByOne) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t taken;  // 0: none
  };
  const Case cases[] = {
      {"a few rows past the mark, found by row id", 300, 290},
      {"half of them past it", 300, 150},
      {"a long run past it, found by the account's index", 3000, 400},
      {"none taken in yet", 200, 0},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++number);
    const std::string a = "acct-a" + tag;
    const std::string b = "acct-b" + tag;
    const std::string big = "acct-big" + tag;
    store_.reset();
    // Two days of rows, a few to a second, of three accounts; every tenth
    // row the big account's, every other of those 2^62 tokens.
    raw_connection()->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
        "SELECT 'raw-' || ?5 || '-' || i, "
        "CASE WHEN i % 10 = 0 THEN ?4 WHEN i % 3 = 0 THEN ?3 ELSE ?2 END, "
        "'raw-' || ?5 || '-' || i, "
        "json_object('token_usage', CASE WHEN i % 20 = 0 THEN 4611686018427387904 ELSE i % 37 END, "
        "'audit_outcome', CASE WHEN i % 7 = 0 THEN 'failed' END), "
        "?6 + (i % 13) - CASE WHEN i % 2 = 0 THEN ?7 ELSE 0 END FROM n",
        {c.rows, a, b, big, tag, base(), kDay});
    const std::vector<std::string> accounts = {a, b, big, "acct-none"};
    struct Window {
      std::int64_t from, until;
    };
    const Window windows[] = {
        {kMin, kMax},
        {utc_day_start(base()), utc_day_start(base()) + kDay - 1},
        {utc_day_start(base()) - kDay, utc_day_start(base()) - 1},
        {base() + 3, base() + 7},
        {base() - kDay + 12, base() + 2},
        {base() + 13, kMax},
    };
    struct Figures {
      std::int64_t token_usage;
      WindowCounts counts;
      bool operator==(const Figures&) const = default;
    };
    std::vector<Figures> scanned;
    {
      const auto db = raw_connection();
      for (const auto& account : accounts) {
        for (const auto& w : windows) {
          scanned.push_back({scanned_account_token_usage(*db, account, w.from, w.until),
                             scanned_account_call_counts(*db, account, w.from, w.until)});
        }
      }
    }
    const auto expect_scanned_figures = [&](const char* when) {
      SCOPED_TRACE(when);
      auto lease = store().connect();
      std::size_t i = 0;
      for (const auto& account : accounts) {
        for (const auto& w : windows) {
          SCOPED_TRACE(account + " [" + std::to_string(w.from) + ", " + std::to_string(w.until) +
                       "]");
          EXPECT_EQ((Figures{account_token_usage(*lease, account, w.from, w.until),
                             account_call_counts(*lease, account, w.from, w.until)}),
                    scanned[i]);
          ++i;
        }
        const auto ever = account_usage_ever(*lease, account);
        EXPECT_EQ(ever.token_usage, scanned[i - std::size(windows)].token_usage);
        EXPECT_EQ(ever.requests, scanned[i - std::size(windows)].counts.requests);
      }
    };

    auto later = options();
    later.start_intake_rows = 0;
    store_ = std::make_unique<RelayStore>(later);
    ASSERT_TRUE(store().audit_intake_pending());
    if (c.taken > 0) {
      ASSERT_TRUE(store().take_in_audit_backlog(c.taken));
    }
    raw_connection()->execute(
        "UPDATE audit_events SET event_json = 'not a document' WHERE tenant_id IN (?1, ?2) "
        "AND rowid <= (SELECT taken_through_rowid FROM audit_event_count)",
        {a, b});
    expect_scanned_figures("part taken in");
    while (store().take_in_audit_backlog(1000)) {
    }
    EXPECT_FALSE(store().audit_intake_pending());
    expect_scanned_figures("all taken in");
  }
}

// Calls whose shared groups hold the write lock back to back: the backlog
// drains all the same, one chunk a group, even when the background take-in
// never gets the lock in between (here it never runs, the worst it can
// meet). Each thread's calls are in as many groups as it makes calls, so
// that many groups take in the whole backlog; and every call meanwhile
// reads the figures the scan gives.
TEST_F(UsageTotalsTest, TheBacklogDrainsWhileCallsKeepTheWriteLock) {
  store_.reset();
  const std::int64_t rows = 3123;
  raw_connection()->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "SELECT 'raw-' || i, CASE WHEN i % 4 = 0 THEN 'acct-quiet' ELSE 'acct-busy' END, "
      "'raw-' || i, json_object('token_usage', i % 50), ?2 + (i % 17) FROM n",
      {rows, base()});
  auto later = options();
  later.start_intake_rows = 0;
  store_ = std::make_unique<RelayStore>(later);
  ASSERT_TRUE(store().audit_intake_pending());

  constexpr int kThreads = 4;
  const std::int64_t calls_each = rows / GROUP_INTAKE_ROWS + 2;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t k = 0; k < calls_each; ++k) {
        try {
          store().group_writes_shared([&] {
            auto lease = store().connect();
            if (account_call_counts(*lease, "acct-busy", base(), base() + 20) !=
                scanned_account_call_counts(*lease, "acct-busy", base(), base() + 20)) {
              ++wrong;
            }
            store().reserve_nonce("calls", std::to_string(t) + "-" + std::to_string(k), "req");
          });
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(store().audit_intake_pending());
  const auto db = raw_connection();
  EXPECT_EQ(
      db->query_one("SELECT taken_through_rowid AS mark FROM audit_event_count")->integer("mark"),
      db->query_one("SELECT MAX(rowid) AS last FROM audit_events")->integer("last"));
}

// A window is two key look-ups in the totals and one in the row ids past
// the mark, whatever the account's history holds.
TEST_F(UsageTotalsTest, AWindowIsReadByItsKeys) {
  const auto db = raw_connection();
  std::string plan;
  for (const auto& row : db->query("EXPLAIN QUERY PLAN " + std::string(ACCOUNT_USAGE_TOTALS_SQL),
                                   {"acct", 9, 10, 1})) {
    plan += row.text("detail") + "\n";
  }
  const std::string totals_by_key =
      "SEARCH account_usage_totals USING PRIMARY KEY (tenant_id=? AND created_at<?)";
  const auto first = plan.find(totals_by_key);
  ASSERT_NE(first, std::string::npos) << plan;
  EXPECT_NE(plan.find(totals_by_key, first + 1), std::string::npos) << plan;
  EXPECT_NE(plan.find("SEARCH audit_events USING INTEGER PRIMARY KEY (rowid>?)"), std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("SCAN audit_events"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN account_usage_totals"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("idx_audit_events_tenant_created"), std::string::npos) << plan;

  // Past a long run of rows not taken in, the window's own range of the
  // account's index.
  plan.clear();
  for (const auto& row : db->query("EXPLAIN QUERY PLAN " + std::string(ACCOUNT_WINDOW_UNTAKEN_SQL),
                                   {"acct", 9, 10})) {
    plan += row.text("detail") + "\n";
  }
  EXPECT_NE(plan.find("SEARCH audit_events USING COVERING INDEX idx_audit_events_tenant_created "
                      "(tenant_id=? AND created_at>? AND created_at<?)"),
            std::string::npos)
      << plan;
}

}  // namespace
}  // namespace tessaron::relay::store::usage_totals_test
