#pragma once

// Internal to the store: how SQLite's result codes become the store's
// database errors.

struct sqlite3;

namespace tessaron::relay::store {

// Throws the error kind of `code` (an extended result code) with the
// connection's current message; `db` may be null when no connection exists.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int code);

}  // namespace tessaron::relay::store
