#pragma once

#include <string_view>

namespace tessaron::relay::store {

class Connection;

// The text of schema.sql, compiled into the library so a deployed program
// cannot run with a script from another version.
std::string_view schema_sql();

// Adds `column` to `table` with `definition` when the table lacks it. Table
// and column must be plain identifiers and the definition fixed text from
// the store's own code: they become part of the statement.
void ensure_column(Connection& db, std::string_view table, std::string_view column,
                   std::string_view definition);

}  // namespace tessaron::relay::store
