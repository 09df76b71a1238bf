#pragma once

// Rows of relay accounts (tenants) and their further access tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/operation_defaults.hpp"

namespace tessaron::relay::store {

inline constexpr std::string_view TOKEN_PURPOSE_CLIENT_DEVICE = "client_device";
inline constexpr std::string_view TOKEN_PURPOSE_PORTAL_TEST = "portal_test";
// A portal test token is valid this long after its last issue.
inline constexpr std::int64_t PORTAL_TEST_TOKEN_TTL_SECONDS = 3600;

// One relay account. The main access token is held only as its digest.
struct TenantRow {
  std::string tenant_id{};
  std::string vendor_token_hash{};
  std::string upstream_model{};
  std::int64_t max_tokens_per_request = DEFAULT_MAX_TOKENS_PER_REQUEST;
  std::int64_t daily_token_budget = DEFAULT_DAILY_TOKEN_BUDGET;
  std::string plan_code{};
  // As stored; plans::parse_entitlement_overrides reads it leniently.
  std::optional<std::string> entitlement_overrides_json{};
  std::string status{};
  std::optional<std::string> disabled_reason{};
  std::int64_t created_at = 0;

  friend bool operator==(const TenantRow&, const TenantRow&) = default;
};

// The policy fields to change; absent ones stay as they are.
struct TenantPolicyUpdate {
  std::optional<std::string> upstream_model{};
  std::optional<std::int64_t> max_tokens_per_request{};
  std::optional<std::int64_t> daily_token_budget{};
  std::optional<std::string> status{};
  std::optional<std::string> disabled_reason{};
};

// One further access token: a client device's, or the account's portal
// test token. The token and the device id are held only as digests.
struct AccessTokenRow {
  std::int64_t id = 0;
  std::string tenant_id{};
  std::string token_hash{};
  std::string device_id_hash{};
  std::string purpose{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_used_at{};
  std::optional<std::int64_t> revoked_at{};

  friend bool operator==(const AccessTokenRow&, const AccessTokenRow&) = default;
};

class Connection;

// Steps that run inside the caller's open transaction, for operations of
// other families that change a tenant's devices or plan.

// Keeps `limit` of the tenant's unrevoked client-device tokens and revokes
// the rest at `now`: the newest issues stay, by last issue and then row id.
// `issued_id`, the row an issue just wrote, ranks first whatever its times,
// so a reissue within the same second as other devices' issues is never
// the one revoked. Portal test tokens are never counted. Gives the number
// revoked; a limit below 1 is a ValueError.
std::int64_t trim_client_device_tokens_db(Connection& db, std::string_view tenant_id,
                                          std::int64_t limit, std::int64_t now,
                                          std::optional<std::int64_t> issued_id = std::nullopt);

// Trims to the device limit of `plan_code` with the tenant's stored
// overrides; revokes nothing when the plan names no limit. NotFoundError
// with the tenant id when it is missing; an unusable or low limit is a
// ValueError.
std::int64_t trim_devices_by_plan_db(Connection& db, std::string_view tenant_id,
                                     std::string_view plan_code, std::int64_t now);

}  // namespace tessaron::relay::store
