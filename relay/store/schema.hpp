#pragma once

#include <string_view>

namespace tessaron::relay::store {

// The text of schema.sql, compiled into the library so a deployed program
// cannot run with a script from another version.
std::string_view schema_sql();

}  // namespace tessaron::relay::store
