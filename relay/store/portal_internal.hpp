#pragma once

// What the portal's account, session, code and activation files share.
// Internal to the store.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/database.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/row_reading.hpp"

namespace tessaron::relay::store {

// The account columns, for statements that read `portal_accounts` as `a`.
inline const TableColumns PORTAL_ACCOUNT_COLUMNS{
    column("a.id", &PortalAccountRow::id),
    column("a.role", &PortalAccountRow::role),
    column("a.email", &PortalAccountRow::email),
    column("a.display_name", &PortalAccountRow::display_name),
    column("a.password_salt", &PortalAccountRow::password_salt),
    column("a.password_hash", &PortalAccountRow::password_hash),
    column("a.phone", &PortalAccountRow::phone),
    column("a.linked_account_id", &PortalAccountRow::linked_account_id),
    column("a.linked_channel_id", &PortalAccountRow::linked_channel_id),
    column("a.status", &PortalAccountRow::status),
    column("a.created_at", &PortalAccountRow::created_at),
    column("a.updated_at", &PortalAccountRow::updated_at),
    column("a.last_login_at", &PortalAccountRow::last_login_at),
};

inline PortalAccountRow portal_account_from_row(const Row& row) {
  return PORTAL_ACCOUNT_COLUMNS.read(row);
}

// The account with that id, read on an open connection.
std::optional<PortalAccountRow> find_portal_account(Connection& db, std::int64_t account_id);

// The expiry of a Redis key that ends at `expires_at`, never less than a
// second: Redis refuses 0, and a key that outlives its value's end is
// refused by the reader.
inline std::chrono::seconds redis_expiry(std::int64_t expires_at, std::int64_t now) {
  return std::chrono::seconds(std::max<std::int64_t>(1, expires_at - now));
}

// An integer member of a stored Redis value, or absent.
inline std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& value,
                                                  const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace tessaron::relay::store
