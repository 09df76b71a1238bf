#pragma once

// The signed-in user's billing: which payment provider takes the money,
// top-up and subscription orders with their prices and seat rules, the
// hosted cashier's checkout and refund, the development payment shortcuts,
// the order list, the signed monthly statement, and the credit a new or
// development account starts with.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "protocol/api/billing_records.hpp"
#include "relay/services/billing/billing_statement.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

class AccountService;
class CashierAdapter;
class PlanService;

inline constexpr std::array<std::int64_t, 3> TOPUP_AMOUNTS_MICROS{10'000'000, 50'000'000,
                                                                  100'000'000};
// The entitlement a plan must grant for the signed statement.
inline constexpr std::string_view STATEMENT_EXPORT_ENTITLEMENT = "billing_statement_export";

// What a plan costs for the period and seats, checked: a product that does
// not fit is a store::ValueError. Only "user_team" is priced per seat.
std::int64_t subscription_amount_micros(std::string_view plan_code, std::string_view billing_period,
                                        std::int64_t seat_count);
// The text the cashier shows for the order.
std::string cashier_order_description(const protocol::BillingOrderItem& order);

class BillingService {
 public:
  // `development_billing`: orders are paid and refunded through the
  // development shortcuts, and accounts get the development seed.
  BillingService(store::RelayStore& store, PlanService& plans, AccountService& accounts,
                 const CashierAdapter& cashier, platform::HttpTransport& transport,
                 const platform::Clock& clock, bool development_billing, ReportSigner signer);

  // "development_demo" in development billing, else the cashier's provider
  // code when the cashier is available, else none.
  std::optional<std::string_view> payment_provider() const;

  // Each order is keyed by the account and the client's idempotency key, and
  // a pending one goes on to the cashier's checkout. PaymentProviderNotConfigured
  // without a provider.
  protocol::BillingOrderItem create_topup(std::string_view account_id,
                                          const protocol::BillingOrderCreateRequest& request);
  // `portal_account_id` is the buyer's portal account, whose team workspace
  // (when it has one) decides the seats a team subscription needs.
  protocol::BillingOrderItem create_subscription(
      std::int64_t portal_account_id, std::string_view account_id,
      const protocol::SubscriptionOrderCreateRequest& request);
  // The account's orders after its subscription is brought up to date.
  protocol::BillingOrderListResponse list_orders(std::string_view account_id);
  // store::NotFoundError for an order the account does not own.
  protocol::BillingOrderItem retry_checkout(std::string_view account_id, std::string_view order_id);
  protocol::BillingOrderItem refund_cashier_order(std::string_view account_id,
                                                  std::string_view order_id);

  enum class DevelopmentStep { kActivateSubscription, kRefundSubscription, kPay, kRefund };
  // Development billing only: DevelopmentPaymentDisabled or
  // DevelopmentRefundDisabled otherwise.
  protocol::BillingOrderItem development_step(DevelopmentStep step, std::string_view account_id,
                                              std::string_view order_id);

  // The signed statement of one calendar month (the current one without
  // `month`): StatementExportNotAllowed unless the plan grants it, then
  // InvalidBillingMonth for a month outside the calendar.
  nlohmann::ordered_json statement(std::string_view account_id,
                                   std::optional<std::string_view> month);

 private:
  std::string_view required_provider() const;
  std::int64_t required_team_seats(std::int64_t portal_account_id);
  protocol::BillingOrderItem with_checkout(std::string_view provider,
                                           const protocol::BillingOrderItem& order,
                                           std::string_view account_id);

  store::RelayStore& store_;
  PlanService& plans_;
  AccountService& accounts_;
  const CashierAdapter& cashier_;
  platform::HttpTransport& transport_;
  const platform::Clock& clock_;
  bool development_billing_;
  ReportSigner signer_;
};

}  // namespace tessaron::relay::services
