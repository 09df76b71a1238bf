#pragma once

// The signed-in user's billing: top-up and subscription orders, the hosted
// cashier's checkout and refund, the development payment shortcuts, the
// order list and the signed monthly statement.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/billing_records.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_constants.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view PAYMENT_MODE_UNAVAILABLE = "unavailable";

inline constexpr std::array<std::int64_t, 3> TOPUP_AMOUNTS_MICROS{10'000'000, 50'000'000,
                                                                  100'000'000};

inline constexpr std::string_view UNSUPPORTED_TOPUP_AMOUNT_DETAIL = "unsupported top-up amount";
inline constexpr std::string_view PRO_REQUIRES_ONE_SEAT_DETAIL =
    "professional subscription requires one seat";
inline constexpr std::string_view TEAM_OWNER_ONLY_DETAIL =
    "only the team owner can purchase team seats";
inline constexpr std::string_view TEAM_SEATS_DETAIL_PREFIX = "team subscription requires at least ";
inline constexpr std::string_view TEAM_SEATS_DETAIL_SUFFIX = " seats";
inline constexpr std::string_view ORDER_NOT_CASHIER_DETAIL = "billing order does not use cashier";
inline constexpr std::string_view DEVELOPMENT_PAYMENT_DISABLED_DETAIL =
    "development payment is disabled";
inline constexpr std::string_view DEVELOPMENT_REFUND_DISABLED_DETAIL =
    "development refund is disabled";
inline constexpr std::string_view STATEMENT_EXPORT_NOT_ALLOWED_DETAIL =
    "billing_statement_export_not_allowed";
inline constexpr std::string_view INVALID_BILLING_MONTH_DETAIL = "invalid billing month";

// "development_demo" in development billing, else the cashier's provider
// code when the cashier is available, else none.
std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime);
// The provider, or "unavailable".
std::string_view billing_payment_mode(const RelayRuntime& runtime);

// What a plan costs for the period and seats, checked: a product that does
// not fit is a store::ValueError. Only "user_team" is priced per seat.
std::int64_t subscription_amount_micros(std::string_view plan_code, std::string_view billing_period,
                                        std::int64_t seat_count);
// The text the cashier shows for the order.
std::string cashier_order_description(const protocol::BillingOrderItem& order);

// One calendar month in UTC: [starts_at, ends_at).
struct BillingMonthWindow {
  std::string month;  // "YYYY-MM"
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
};
// `month` already has the shape four digits, "-", two digits; without one,
// the month of `now`. A month that names no date, or whose end cannot be
// written as such a month, is a 422 "invalid billing month".
BillingMonthWindow billing_month_window(std::optional<std::string_view> month, std::int64_t now);

void register_billing_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
