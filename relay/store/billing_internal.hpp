#pragma once

// What the order operations and the billing read views share inside the
// store: reading order rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/billing.hpp"
#include "relay/store/database.hpp"

namespace tessaron::relay::store::billing_detail {

// Every column an order row is read with; statements select them by name.
inline constexpr std::string_view ORDER_COLUMNS =
    "order_id, tenant_id, idempotency_key, order_type, amount_micros, currency, status, "
    "provider, provider_order_id, provider_reference_hash, created_at, updated_at, paid_at, "
    "refunded_at, plan_code, billing_period, seat_count, subscription_expires_at";

protocol::BillingOrderItem order_item(const Row& row);
BillingOrderRow order_row(const Row& row);

// The stored seat count, a missing one read as one seat.
std::int64_t seat_count_or_one(const protocol::BillingOrderItem& item);

}  // namespace tessaron::relay::store::billing_detail
