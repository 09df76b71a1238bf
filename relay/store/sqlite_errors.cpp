#include "relay/store/sqlite_errors.hpp"

#include <sqlite3.h>

#include <string>

#include "relay/store/errors.hpp"

namespace tessaron::relay::store {

namespace {

ConstraintKind constraint_kind(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
      return ConstraintKind::unique;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ConstraintKind::primary_key;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ConstraintKind::foreign_key;
    case SQLITE_CONSTRAINT_TRIGGER:
      return ConstraintKind::trigger;
    case SQLITE_CONSTRAINT_CHECK:
      return ConstraintKind::check;
    case SQLITE_CONSTRAINT_NOTNULL:
      return ConstraintKind::not_null;
    default:
      return ConstraintKind::other;
  }
}

}  // namespace

void throw_sqlite_error(sqlite3* db, int code) {
  // The message belongs to the connection's last failure; without a
  // connection only the code's own text is known.
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      throw ConstraintError(code, message, constraint_kind(code));
    case SQLITE_BUSY:
      throw BusyError(code, message);
    default:
      throw DatabaseError(code, message);
  }
}

}  // namespace tessaron::relay::store
