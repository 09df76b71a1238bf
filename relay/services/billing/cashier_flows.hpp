#pragma once

// The two calls the relay makes to the hosted cashier: checkout (create the
// cashier order for a billing order and bind its number) and refund (ask
// the cashier to refund, record the refund once it reports success). Each
// is one https call with one total time-out; every refusal is a kind of
// the services' errors (PaymentProviderNotConfigured, CashierOrderNotLinked
// and the Cashier* kinds) naming the order, and nothing is stored before
// the binding or the applied refund, so the user may simply retry.
//
// A retried checkout relies on the cashier answering the same order number
// for the same merchant order number; another number is refused by the
// binding.

#include <chrono>
#include <string_view>

#include "platform/http_client.hpp"
#include "protocol/api/billing_records.hpp"
#include "relay/services/billing/cashier.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

// A text the billing routes answer with too.
inline constexpr std::string_view BILLING_ORDER_NOT_FOUND_DETAIL = "billing order not found";

struct CashierCallOptions {
  // The whole exchange, connection included. Tests shorten it.
  std::chrono::milliseconds timeout{10'000};
};

// For an order just created or still "pending": the bound order with
// `checkout_url` and `checkout_expires_at` set.
protocol::BillingOrderItem create_cashier_checkout(
    const CashierAdapter& adapter, platform::HttpTransport& transport, store::RelayStore& store,
    const protocol::BillingOrderItem& order, std::string_view tenant_id,
    std::string_view description, CashierCallOptions options = {});

// For an order the refund preparation moved to "refund_pending": the
// refunded order. Every attempt sends the same merchant refund number.
protocol::BillingOrderItem create_cashier_refund(const CashierAdapter& adapter,
                                                 platform::HttpTransport& transport,
                                                 store::RelayStore& store,
                                                 const protocol::BillingOrderItem& order,
                                                 std::string_view tenant_id,
                                                 CashierCallOptions options = {});

}  // namespace tessaron::relay::services
