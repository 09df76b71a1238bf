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

namespace tessaron::relay::store {

// The account columns, for statements that read `portal_accounts` as `a`.
inline constexpr std::string_view PORTAL_ACCOUNT_COLUMNS =
    "a.id, a.role, a.email, a.display_name, a.password_salt, a.password_hash, a.phone, "
    "a.linked_account_id, a.linked_channel_id, a.status, a.created_at, a.updated_at, "
    "a.last_login_at";

PortalAccountRow portal_account_from_row(const Row& row);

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
