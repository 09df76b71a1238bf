#pragma once

// The signed-in user's billing: top-up and subscription orders, the hosted
// cashier's checkout and refund, the development payment shortcuts, the
// order list and the signed monthly statement. The rules live in the billing
// service; the pricing names are repeated here for the callers that show them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/billing_records.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/services/billing/billing_service.hpp"
#include "relay/services/billing/billing_statement.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view PAYMENT_MODE_UNAVAILABLE = "unavailable";

using services::BillingMonthWindow;
using services::cashier_order_description;
using services::subscription_amount_micros;

// "development_demo" in development billing, else the cashier's provider
// code when the cashier is available, else none.
std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime);
// The provider, or "unavailable".
std::string_view billing_payment_mode(const RelayRuntime& runtime);

// The calendar month as the statement route reads it: a month that names no
// date, or whose end cannot be written as such a month, is a 422 "invalid
// billing month".
BillingMonthWindow billing_month_window(std::optional<std::string_view> month, std::int64_t now);

void register_billing_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
