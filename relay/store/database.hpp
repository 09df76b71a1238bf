#pragma once

// The store's one way to reach SQLite: a connection whose statements take
// their values only as bound parameters, rows read by column name, and the
// transaction runner every operation goes through. Statements must name
// their columns: a migrated file holds added columns last, so positions
// differ between files.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "relay/store/errors.hpp"

struct sqlite3;

namespace tessaron::relay::store {

// One SQL value: NULL, a 64-bit integer, a real or a text. Unsigned and bool
// values have no implicit form, so a size or a flag cannot slip in as an
// unintended type.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  Value(T v) = delete;
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }

  // Each throws InternalError when the value is of another type; real()
  // also takes an integer.
  std::int64_t integer() const;
  double real() const;
  const std::string& text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> v_;
};

// One result row. An unknown column name is a programming fault and throws
// InternalError.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  const Value& operator[](std::string_view column) const;
  bool is_null(std::string_view column) const { return (*this)[column].is_null(); }
  std::int64_t integer(std::string_view column) const { return (*this)[column].integer(); }
  double real(std::string_view column) const { return (*this)[column].real(); }
  const std::string& text(std::string_view column) const { return (*this)[column].text(); }
  std::optional<std::int64_t> optional_integer(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;

  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// Taken by a process's writers before BEGIN IMMEDIATE, so they queue on a
// mutex instead of polling the file lock in turn; the busy handler still
// waits for writers of other processes. Recursive: a thread that already
// writes meets the file lock itself, as it would without the mutex.
using WriterLock = std::recursive_timed_mutex;
// What a writer hears when the lock stayed taken past the busy timeout:
// SQLite's own words for the same wait.
inline constexpr std::string_view WRITER_LOCK_BUSY = "database is locked";

// Counts the statements and commits SQLite refused for lack of space or an
// I/O error, for readiness to compare with what it last saw succeed.
using StorageFaults = std::atomic<std::int64_t>;

struct ConnectionOptions {
  // How long a statement waits for another connection's write lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Shared by the connections of one store; null: none.
  std::shared_ptr<WriterLock> writer_lock;
  // Shared by the connections of one store; null: not counted.
  std::shared_ptr<StorageFaults> storage_faults;
};

// When a transaction's commit reaches the disk. The journal is one log
// file: a commit that syncs it makes every commit written before it
// durable too, whichever connection wrote them.
enum class TxSync {
  // When COMMIT returns (synchronous=FULL): money and records.
  full,
  // At the next commit that syncs, or the next checkpoint
  // (synchronous=NORMAL). For a commit that a synced one is sure to follow
  // before anything that depends on it is told or settled: a call's checks,
  // whose record commits before its answer leaves. A process that dies
  // loses nothing (the journal's pages are the kernel's already); a power
  // loss before that later sync can lose this commit and those after it,
  // never a part of one, and never one that a synced commit followed.
  with_next,
};

enum class TxBegin {
  // Reads before the first write run in autocommit and see the last
  // committed state; BEGIN comes right before the first writing statement,
  // so a write never meets a stale read snapshot.
  lazy,
  // BEGIN IMMEDIATE before anything: for operations that read and then
  // write under one lock.
  immediate,
};

// Sets SQLite up for the process: it keeps no count of the memory it holds,
// which it would otherwise update under one lock on every allocation of
// every connection, so threads on different connections queue there (the
// store reads no such count). Program mains call it before they start
// threads or open a database; once SQLite has started it does nothing.
void init_sqlite();

// One open database connection: write-ahead journal, foreign keys on, full
// sync (except inside a TxSync::with_next transaction), recursive triggers
// (so REPLACE cannot delete past a DELETE trigger), temporary files in
// memory, the busy timeout, extended result codes and the database file
// read through a memory mapping. Serves one thread at a time.
class Connection {
 public:
  // Opens (creating when missing) and configures the connection; failures
  // throw DatabaseError or its kinds.
  static std::unique_ptr<Connection> open(const std::filesystem::path& file,
                                          const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each runs one statement with `params` bound by position (?1, ?2, ...);
  // the count must match the statement's.
  std::vector<Row> query(std::string_view sql, std::span<const Value> params);
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params = {}) {
    return query(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // The first row, or nothing.
  std::optional<Row> query_one(std::string_view sql, std::span<const Value> params);
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {}) {
    return query_one(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // Rows one at a time, for results too large to hold.
  void for_each(std::string_view sql, std::span<const Value> params,
                const std::function<void(const Row&)>& on_row);
  // Runs a statement that returns no rows of interest; gives the number of
  // rows it changed.
  std::int64_t execute(std::string_view sql, std::span<const Value> params);
  std::int64_t execute(std::string_view sql, std::initializer_list<Value> params = {}) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // Several statements without parameters: fixed text only (the schema).
  void execute_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Whether SQLite holds a transaction open on this connection.
  bool in_transaction() const;
  // Whether a runner's transaction is open or waiting for its first write.
  bool transaction_started() const { return tx_state_ != TxState::none; }
  // Times the busy handler has waited for another connection's lock.
  std::int64_t busy_retries() const;

 private:
  friend class Transaction;
  friend class Savepoint;
  enum class TxState { none, pending, open };
  struct Statements;
  struct BusyWait;

  Connection(sqlite3* db, std::chrono::milliseconds busy_timeout);
  // Runs one statement; `on_row` sees each row, and returning false stops.
  void run(std::string_view sql, std::span<const Value> params,
           const std::function<bool(const Row&)>& on_row);
  // Opens a pending lazy transaction now.
  void begin_pending();
  // Sets when commits sync; only between transactions, as SQLite allows.
  void use_sync(TxSync sync);
  // Counts a failure that says the file cannot take writes.
  void note_failure(int rc) const;
  // TransactionLostError when a runner's transaction is open for us but
  // SQLite has already rolled it back.
  void require_open_transaction() const;

  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<BusyWait> busy_wait_;
  std::shared_ptr<WriterLock> writer_lock_;
  std::shared_ptr<StorageFaults> storage_faults_;
  TxState tx_state_ = TxState::none;
  TxSync sync_ = TxSync::full;
  int savepoint_depth_ = 0;
  // The code of the failure after which SQLite had ended the transaction.
  int lost_code_ = 0;
};

// A runner's transaction. It commits only when told; one that is never
// committed rolls back, so a missed commit cannot keep writes by surprise.
// A commit of a transaction SQLite already rolled back raises
// TransactionLostError instead of reporting writes that are gone.
class Transaction {
 public:
  Transaction(Connection& db, TxBegin mode, TxSync sync = TxSync::full);
  ~Transaction() { rollback(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback() noexcept;

 private:
  // Back to full sync, so that nothing after (an autocommit statement
  // included) inherits the deferred one.
  void end() noexcept;
  void release_writer() noexcept;

  Connection& db_;
  std::unique_lock<WriterLock> writer_;
  bool done_ = false;
};

// A nested unit inside a transaction that can be undone alone. It opens a
// pending lazy transaction first: what it reads must belong to the snapshot
// its writes go to. Releasing it once SQLite has rolled back the
// transaction around it raises TransactionLostError.
class Savepoint {
 public:
  explicit Savepoint(Connection& db);
  ~Savepoint() { rollback(); }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  void release();
  void rollback() noexcept;

 private:
  Connection& db_;
  std::string name_;
  bool done_ = false;
};

// Runs `body(db)` in a transaction: commits when it returns (an early return
// included), rolls back and rethrows when it throws.
template <class F>
auto run_transaction(Connection& db, TxBegin mode, F&& body, TxSync sync = TxSync::full) {
  Transaction tx(db, mode, sync);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      std::invoke(body, db);
      tx.commit();
    } else {
      auto result = std::invoke(body, db);
      tx.commit();
      return result;
    }
  } catch (...) {
    tx.rollback();
    throw;
  }
}

// Runs `body(db)` under a savepoint: released when it returns, rolled back
// to (and released) when it throws, and the exception passes on.
template <class F>
auto with_savepoint(Connection& db, F&& body) {
  Savepoint savepoint(db);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      std::invoke(body, db);
      savepoint.release();
    } else {
      auto result = std::invoke(body, db);
      savepoint.release();
      return result;
    }
  } catch (...) {
    savepoint.rollback();
    throw;
  }
}

}  // namespace tessaron::relay::store
