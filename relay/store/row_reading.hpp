#pragma once

// Internal to the store: reading result rows into a family's row structs.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// A column's value as the member's type reads it.
template <class Member>
Member read_column(const Row& row, std::string_view name) {
  if constexpr (std::is_same_v<Member, std::string>) {
    return row.text(name);
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    return row.integer(name);
  } else if constexpr (std::is_same_v<Member, double>) {
    return row.real(name);
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    return row.optional_text(name);
  } else if constexpr (std::is_same_v<Member, std::optional<std::int64_t>>) {
    return row.optional_integer(name);
  } else {
    static_assert(!sizeof(Member), "a column of this type names its own reader");
  }
}

// The name a selected column comes back under: the alias of "expr AS
// alias", the column of "t.column", else the name itself.
constexpr std::string_view result_name(std::string_view selected) {
  if (const auto as = selected.rfind(" AS "); as != std::string_view::npos) {
    return selected.substr(as + 4);
  }
  if (const auto dot = selected.rfind('.'); dot != std::string_view::npos) {
    return selected.substr(dot + 1);
  }
  return selected;
}

// One column of a table as its row struct holds it: what is selected
// ("name", "t.name" or "expr AS name"), written once, and the member it
// fills. The member's type says how the value is read; a column stored in
// another form (a JSON document's text) names its own reader.
template <class Struct, class Member>
struct Column {
  std::string_view selected;
  Member Struct::*member;
  Member (*read)(const Row&, std::string_view);
};

template <class Struct, class Member>
constexpr Column<Struct, Member> column(std::string_view selected, Member Struct::*member) {
  return {selected, member, &read_column<Member>};
}

template <class Struct, class Member>
constexpr Column<Struct, Member> column(std::string_view selected, Member Struct::*member,
                                        std::type_identity_t<Member> (*read)(const Row&,
                                                                             std::string_view)) {
  return {selected, member, read};
}

// A table's columns as its row struct holds them: the statements select
// `list()` and the rows come back through `read`, so each column is named
// in one place.
template <class Struct, class... Members>
class TableColumns {
 public:
  explicit TableColumns(Column<Struct, Members>... columns) : columns_(columns...) {
    ((list_ += (list_.empty() ? "" : ", ") + select_text(columns.selected)), ...);
  }

  // "a, t.b AS b, expr AS c", in the order given.
  const std::string& list() const { return list_; }

  Struct read(const Row& row) const {
    Struct out{};
    std::apply([&](const auto&... c) { (fill(row, out, c), ...); }, columns_);
    return out;
  }

 private:
  template <class Member>
  static void fill(const Row& row, Struct& out, const Column<Struct, Member>& c) {
    out.*c.member = c.read(row, result_name(c.selected));
  }

  // A qualified column is selected under its own name, which SQLite would
  // otherwise choose.
  static std::string select_text(std::string_view selected) {
    const std::string_view name = result_name(selected);
    if (name.size() == selected.size() || selected.find(" AS ") != std::string_view::npos) {
      return std::string(selected);
    }
    return std::string(selected) + " AS " + std::string(name);
  }

  std::tuple<Column<Struct, Members>...> columns_;
  std::string list_;
};

}  // namespace tessaron::relay::store
