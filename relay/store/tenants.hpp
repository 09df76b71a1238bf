#pragma once

// Rows of relay accounts (tenants) and their further access tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::store {

inline constexpr std::int64_t DEFAULT_MAX_TOKENS_PER_REQUEST = 8000;
inline constexpr std::int64_t DEFAULT_DAILY_TOKEN_BUDGET = 200000;
inline constexpr std::string_view TENANT_STATUS_ACTIVE = "active";
inline constexpr std::string_view TENANT_STATUS_DISABLED = "disabled";

// One relay account. The main access token is held only as its digest.
struct TenantRow {
  std::string tenant_id;
  std::string vendor_token_hash;
  std::string upstream_model;
  std::int64_t max_tokens_per_request = DEFAULT_MAX_TOKENS_PER_REQUEST;
  std::int64_t daily_token_budget = DEFAULT_DAILY_TOKEN_BUDGET;
  std::string plan_code;
  // As stored; plans::parse_entitlement_overrides reads it leniently.
  std::optional<std::string> entitlement_overrides_json;
  std::string status;
  std::optional<std::string> disabled_reason;
  std::int64_t created_at = 0;

  friend bool operator==(const TenantRow&, const TenantRow&) = default;
};

}  // namespace tessaron::relay::store
