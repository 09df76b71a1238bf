#include "relay/store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "relay/store/sqlite_errors.hpp"

namespace tessaron::relay::store {

namespace {

// A connection keeps its prepared statements: preparing costs more than a
// small write's statements take to run. The bound is generous for the
// store's fixed statement texts; only statements not in use are dropped.
constexpr std::size_t kStatementCacheLimit = 256;

// How much of the database file a connection maps (see Connection::open).
constexpr std::int64_t kMappedBytes = std::int64_t{256} << 20;

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

bool only_separators(const char* tail) {
  for (; *tail != '\0'; ++tail) {
    const char c = *tail;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& value) {
  int rc;
  // The values outlive the statement's run (bindings are cleared before the
  // call returns), so SQLite need not copy them.
  if (value.is_null()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (value.is_integer()) {
    rc = sqlite3_bind_int64(stmt, index, value.integer());
  } else if (value.is_real()) {
    rc = sqlite3_bind_double(stmt, index, value.real());
  } else {
    const std::string& text = value.text();
    rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
}

Value column_value(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL:
      return Value();
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, index));
    default: {
      // Text (and, were one ever stored, a blob's bytes).
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      const int size = sqlite3_column_bytes(stmt, index);
      return Value(std::string(data == nullptr ? "" : data, static_cast<std::size_t>(size)));
    }
  }
}

}  // namespace

void init_sqlite() {
  // SQLITE_MISUSE once SQLite has started: it then keeps its defaults.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// SQLite's own busy timeout sleeps in steps that grow to 100 ms, so under a
// steady stream of writers a connection that has waited a while checks the
// lock so rarely that fresh arrivals keep taking it first, and it can starve
// past its timeout. Short, even steps give every waiter a fair chance.
struct Connection::BusyWait {
  explicit BusyWait(std::chrono::milliseconds t) : timeout(t) {}

  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point started;
  // Read by other threads for statistics only.
  std::atomic<std::int64_t> retries{0};

  static int handler(void* self, int attempt) {
    auto& wait = *static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) wait.started = now;
    const auto waited = now - wait.started;
    if (waited >= wait.timeout) return 0;
    wait.retries.fetch_add(1, std::memory_order_relaxed);
    const auto step = std::chrono::microseconds(attempt < 10 ? 100 : 1000);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, wait.timeout - waited));
    return 1;
  }
};

std::int64_t Value::integer() const {
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return *v;
  throw InternalError("value is not an integer");
}

double Value::real() const {
  if (const auto* v = std::get_if<double>(&v_)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*v);
  throw InternalError("value is not a number");
}

const std::string& Value::text() const {
  if (const auto* v = std::get_if<std::string>(&v_)) return *v;
  throw InternalError("value is not a text");
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::string_view column) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return values_[i];
  }
  throw InternalError("no column " + std::string(column) + " in the row");
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
  const Value& v = (*this)[column];
  if (v.is_null()) return std::nullopt;
  return v.integer();
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
  const Value& v = (*this)[column];
  if (v.is_null()) return std::nullopt;
  return v.text();
}

struct Connection::Statements {
  struct Entry {
    StatementPtr stmt;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> cache;
};

namespace {

// Marks a cached statement busy while it runs, so a callback that runs the
// same text again gets a statement of its own.
class StatementUse {
 public:
  StatementUse(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {
    if (in_use_ != nullptr) *in_use_ = true;
  }
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (in_use_ != nullptr) *in_use_ = false;
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

StatementPtr prepare(sqlite3* db, std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
  if (!stmt) throw InternalError("empty statement");
  // The text is copied into a string so the tail check can read to a NUL.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_separators(rest.c_str())) throw InternalError("one statement per call");
  return stmt;
}

}  // namespace

Connection::Connection(sqlite3* db, std::chrono::milliseconds busy_timeout)
    : db_(db),
      statements_(std::make_unique<Statements>()),
      busy_wait_(std::make_unique<BusyWait>(busy_timeout)) {}

Connection::~Connection() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& file,
                                             const ConnectionOptions& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close_v2(raw);
    throw DatabaseError(rc, message);
  }
  std::unique_ptr<Connection> db(new Connection(raw, options.busy_timeout));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, &BusyWait::handler, db->busy_wait_.get());
  db->writer_lock_ = options.writer_lock;
  db->storage_faults_ = options.storage_faults;
  auto mode = db->query_one("PRAGMA journal_mode=WAL");
  if (!mode || !mode->values()[0].is_text() || mode->values()[0].text() != "wal") {
    throw InternalError("database file cannot use the write-ahead journal");
  }
  // Temporary files in memory: a statement that may fail inside a larger
  // transaction (every one in a savepoint) keeps the pages it would undo in
  // a statement journal, which otherwise goes to a file of its own; a call
  // wrote more there than to the journal.
  db->execute_script(
      "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; PRAGMA recursive_triggers=ON; "
      "PRAGMA temp_store=MEMORY;");
  // A connection's page cache is dropped whenever another connection has
  // committed, so without a mapping each read transaction read its pages
  // again with pread and a copy (about 120 a call). Mapped, the pages of
  // the database file come straight from the kernel's page cache, shared by
  // every connection; only those still in the journal are read (about 80 a
  // call). The size bounds address space, not memory.
  db->query("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
  return db;
}

void Connection::run(std::string_view sql, std::span<const Value> params,
                     const std::function<bool(const Row&)>& on_row) {
  sqlite3_stmt* stmt = nullptr;
  bool* in_use = nullptr;
  StatementPtr own;
  auto& cache = statements_->cache;
  auto found = cache.find(sql);
  if (found != cache.end() && !found->second.in_use) {
    stmt = found->second.stmt.get();
    in_use = &found->second.in_use;
  } else if (found != cache.end()) {
    own = prepare(db_, sql, false);
    stmt = own.get();
  } else {
    auto prepared = prepare(db_, sql, true);
    if (cache.size() >= kStatementCacheLimit) {
      std::erase_if(cache, [](const auto& entry) { return !entry.second.in_use; });
    }
    auto [it, inserted] = cache.emplace(std::string(sql), Statements::Entry{std::move(prepared)});
    stmt = it->second.stmt.get();
    in_use = &it->second.in_use;
  }

  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw InternalError("statement takes " + std::to_string(expected) + " parameters, got " +
                        std::to_string(params.size()));
  }
  require_open_transaction();
  // Marked busy before BEGIN runs, so preparing BEGIN cannot evict it.
  StatementUse use(stmt, in_use);
  if (tx_state_ == TxState::pending && !sqlite3_stmt_readonly(stmt)) begin_pending();
  for (std::size_t i = 0; i < params.size(); ++i) {
    bind_value(db_, stmt, static_cast<int>(i + 1), params[i]);
  }
  std::shared_ptr<std::vector<std::string>> columns;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      // A full disk or an I/O error can make SQLite roll back the whole
      // transaction, not only this statement.
      if (tx_state_ == TxState::open && !in_transaction()) lost_code_ = rc;
      note_failure(rc);
      throw_sqlite_error(db_, rc);
    }
    const int count = sqlite3_column_count(stmt);
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      columns->reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column_value(stmt, i));
    if (!on_row(Row(columns, std::move(values)))) return;
  }
}

std::vector<Row> Connection::query(std::string_view sql, std::span<const Value> params) {
  std::vector<Row> rows;
  run(sql, params, [&](const Row& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::span<const Value> params) {
  std::optional<Row> first;
  run(sql, params, [&](const Row& row) {
    first = row;
    return false;
  });
  return first;
}

void Connection::for_each(std::string_view sql, std::span<const Value> params,
                          const std::function<void(const Row&)>& on_row) {
  run(sql, params, [&](const Row& row) {
    on_row(row);
    return true;
  });
}

std::int64_t Connection::execute(std::string_view sql, std::span<const Value> params) {
  run(sql, params, [](const Row&) { return true; });
  return sqlite3_changes64(db_);
}

void Connection::execute_script(std::string_view sql) {
  require_open_transaction();
  if (tx_state_ == TxState::pending) begin_pending();
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    note_failure(rc);
    throw_sqlite_error(db_, rc);
  }
}

void Connection::note_failure(int rc) const {
  const int primary = rc & 0xff;
  if (storage_faults_ && (primary == SQLITE_FULL || primary == SQLITE_IOERR)) {
    storage_faults_->fetch_add(1, std::memory_order_relaxed);
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::require_open_transaction() const {
  if (tx_state_ != TxState::open || in_transaction()) return;
  throw TransactionLostError(lost_code_ != 0 ? lost_code_ : SQLITE_ABORT_ROLLBACK,
                             "the database rolled the transaction back");
}

std::int64_t Connection::busy_retries() const {
  return busy_wait_->retries.load(std::memory_order_relaxed);
}

void Connection::use_sync(TxSync sync) {
  if (sync == sync_) return;
  // Run afresh, never from the statement cache: SQLite applies this pragma
  // when it prepares it, not when it runs.
  execute_script(sync == TxSync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  sync_ = sync;
}

void Connection::begin_pending() {
  tx_state_ = TxState::none;
  execute("BEGIN");
  tx_state_ = TxState::open;
}

Transaction::Transaction(Connection& db, TxBegin mode, TxSync sync) : db_(db) {
  if (db_.transaction_started() || db_.in_transaction()) {
    done_ = true;
    throw InternalError("a transaction is already open on this connection");
  }
  if (mode == TxBegin::immediate && db_.writer_lock_) {
    writer_ = std::unique_lock(*db_.writer_lock_, std::defer_lock);
    if (!writer_.try_lock_for(db_.busy_wait_->timeout)) {
      done_ = true;
      throw BusyError(SQLITE_BUSY, std::string(WRITER_LOCK_BUSY));
    }
  }
  try {
    db_.use_sync(sync);
    if (mode == TxBegin::immediate) {
      db_.execute("BEGIN IMMEDIATE");
      db_.tx_state_ = Connection::TxState::open;
    } else {
      db_.tx_state_ = Connection::TxState::pending;
    }
  } catch (...) {
    done_ = true;
    end();
    throw;
  }
}

void Transaction::commit() {
  if (done_) throw InternalError("transaction already finished");
  if (db_.tx_state_ == Connection::TxState::open) {
    try {
      db_.require_open_transaction();
    } catch (...) {
      rollback();
      throw;
    }
    db_.execute("COMMIT");
  }
  db_.tx_state_ = Connection::TxState::none;
  db_.savepoint_depth_ = 0;
  db_.lost_code_ = 0;
  done_ = true;
  end();
}

void Transaction::end() noexcept {
  // A failure keeps the connection's note of its setting as it was, so the
  // next transaction sets it again.
  try {
    db_.use_sync(TxSync::full);
  } catch (...) {
  }
  release_writer();
}

void Transaction::release_writer() noexcept {
  if (writer_.owns_lock()) writer_.unlock();
}

void Transaction::rollback() noexcept {
  if (done_) return;
  done_ = true;
  // Some failures (a full disk, an interrupted statement) already ended
  // the transaction; ROLLBACK would then fail on its own.
  if (db_.in_transaction()) {
    try {
      db_.execute("ROLLBACK");
    } catch (...) {
    }
  }
  db_.tx_state_ = Connection::TxState::none;
  db_.savepoint_depth_ = 0;
  db_.lost_code_ = 0;
  end();
}

Savepoint::Savepoint(Connection& db) : db_(db) {
  if (db_.tx_state_ == Connection::TxState::pending) db_.begin_pending();
  name_ = "tessaron_sp" + std::to_string(db_.savepoint_depth_ + 1);
  db_.execute("SAVEPOINT " + name_);
  ++db_.savepoint_depth_;
}

void Savepoint::release() {
  if (done_) throw InternalError("savepoint already finished");
  if (!db_.in_transaction()) {
    rollback();
    throw TransactionLostError(SQLITE_ABORT_ROLLBACK, "the database rolled the transaction back");
  }
  db_.execute("RELEASE " + name_);
  --db_.savepoint_depth_;
  done_ = true;
}

void Savepoint::rollback() noexcept {
  if (done_) return;
  done_ = true;
  --db_.savepoint_depth_;
  if (!db_.in_transaction()) return;
  try {
    db_.execute("ROLLBACK TO " + name_);
    db_.execute("RELEASE " + name_);
  } catch (...) {
  }
}

}  // namespace tessaron::relay::store
