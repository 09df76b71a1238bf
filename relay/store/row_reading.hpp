#pragma once

// Internal to the store: reading result rows into a family's row structs.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// The first row of the statement read by `read`, or nothing.
template <class Read>
auto first_row(Connection& db, std::string_view sql, std::initializer_list<Value> params, Read read)
    -> std::optional<std::invoke_result_t<Read&, const Row&>> {
  const auto row = db.query_one(sql, params);
  if (!row) return std::nullopt;
  return read(*row);
}

template <class Read>
auto read_rows(const std::vector<Row>& rows, Read read)
    -> std::vector<std::invoke_result_t<Read&, const Row&>> {
  std::vector<std::invoke_result_t<Read&, const Row&>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(read(r));
  return out;
}

}  // namespace tessaron::relay::store
