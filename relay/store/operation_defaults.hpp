#pragma once

// What the store's operations take when a caller leaves an argument out.
// They sit apart from the rows of their families so that relay_store.hpp
// can name them in its declarations without including every family.

#include <cstdint>
#include <string_view>

namespace tessaron::relay::store {

// Tenants.
inline constexpr std::int64_t DEFAULT_MAX_TOKENS_PER_REQUEST = 8000;
inline constexpr std::int64_t DEFAULT_DAILY_TOKEN_BUDGET = 200000;
inline constexpr std::string_view TENANT_STATUS_ACTIVE = "active";
inline constexpr std::string_view TENANT_STATUS_DISABLED = "disabled";

// Portal SMS codes.
inline constexpr std::int64_t DEFAULT_SMS_CODE_MAX_ATTEMPTS = 5;

// Billing pages.
inline constexpr std::int64_t BILLING_ORDERS_DEFAULT_LIMIT = 20;
inline constexpr std::int64_t ADMIN_BILLING_ORDERS_DEFAULT_LIMIT = 100;
inline constexpr std::int64_t BILLING_SUMMARY_DEFAULT_LIMIT = 8;
inline constexpr std::int64_t STATEMENT_DEFAULT_LINE_LIMIT = 5000;

// Team audit.
inline constexpr std::int64_t TEAM_AUDIT_DEFAULT_RECENT_CALLS = 20;

// Account summaries and call history.
inline constexpr std::int64_t ACCOUNT_SUMMARIES_DEFAULT_LIMIT = 100;
inline constexpr std::int64_t ACCOUNT_REQUEST_ITEMS_DEFAULT_LIMIT = 20;
inline constexpr std::int64_t PORTAL_CALL_ITEMS_DEFAULT_LIMIT = 50;

}  // namespace tessaron::relay::store
