#pragma once

// What the order operations and the billing read views share inside the
// store: reading order rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/billing.hpp"
#include "relay/store/database.hpp"
#include "relay/store/row_reading.hpp"

namespace tessaron::relay::store::billing_detail {

// An order as its listings give it.
inline const TableColumns kOrderItemColumns{
    column("order_id", &protocol::BillingOrderItem::order_id),
    column("order_type", &protocol::BillingOrderItem::order_type),
    column("amount_micros", &protocol::BillingOrderItem::amount_micros),
    column("currency", &protocol::BillingOrderItem::currency),
    column("status", &protocol::BillingOrderItem::status),
    column("provider", &protocol::BillingOrderItem::provider),
    column("provider_order_id", &protocol::BillingOrderItem::provider_order_id),
    column("created_at", &protocol::BillingOrderItem::created_at),
    column("updated_at", &protocol::BillingOrderItem::updated_at),
    column("paid_at", &protocol::BillingOrderItem::paid_at),
    column("refunded_at", &protocol::BillingOrderItem::refunded_at),
    column("plan_code", &protocol::BillingOrderItem::plan_code),
    column("billing_period", &protocol::BillingOrderItem::billing_period),
    column("seat_count", &protocol::BillingOrderItem::seat_count),
    column("subscription_expires_at", &protocol::BillingOrderItem::subscription_expires_at),
};

// The columns an order row holds beside its item.
inline const TableColumns kOrderRowColumns{
    column("tenant_id", &BillingOrderRow::tenant_id),
    column("idempotency_key", &BillingOrderRow::idempotency_key),
    column("provider_reference_hash", &BillingOrderRow::provider_reference_hash),
};

// Every column an order row is read with; statements select them by name.
inline const std::string ORDER_COLUMNS = kOrderItemColumns.list() + ", " + kOrderRowColumns.list();

inline protocol::BillingOrderItem order_item(const Row& row) { return kOrderItemColumns.read(row); }

inline BillingOrderRow order_row(const Row& row) {
  BillingOrderRow order = kOrderRowColumns.read(row);
  order.item = order_item(row);
  return order;
}

// The stored seat count, a missing one read as one seat.
std::int64_t seat_count_or_one(const protocol::BillingOrderItem& item);

}  // namespace tessaron::relay::store::billing_detail
