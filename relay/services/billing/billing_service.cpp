/*
 * Turns a user's purchase, refund and statement requests into store orders and cashier calls.
 * Creating an order first settles the provider, then validates the amount or the seats, stores the
 * order under an account-scoped key, and passes it to with_checkout, which contacts the cashier
 * only for pending cashier orders. Refunds go through the store's checks before the cashier is
 * called. Development billing replaces the cashier with direct store transitions. The class keeps
 * no order state of its own: collaborators are references that must outlive it, and orders live in
 * the store.
 */
#include "relay/services/billing/billing_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/billing/cashier.hpp"
#include "relay/services/billing/cashier_flows.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::services {
namespace {

// Amounts are integers in millionths of a yuan, so 10'000'000 is ¥10.
constexpr std::int64_t kMicrosPerYuan = 1'000'000;

std::int64_t period_price(const plans::SubscriptionPrices& price, std::string_view billing_period) {
  // A period other than yearly is priced as monthly, so the period has to be validated before it
  // gets here.
  return billing_period == store::BILLING_PERIOD_YEARLY ? price.yearly : price.monthly;
}

std::string order_key(std::string_view account_id, std::string_view client_key) {
  // Prefixing the account keeps two accounts that send the same client key apart: "a1" and "a2"
  // sending "k" give "a1:k" and "a2:k".
  return std::string(account_id) + ":" + std::string(client_key);
}

}  // namespace

std::int64_t subscription_amount_micros(std::string_view plan_code, std::string_view billing_period,
                                        std::int64_t seat_count) {
  if (plan_code != plans::PLAN_USER_TEAM) {
    // This price is flat: seat_count plays no part outside the team plan.
    return period_price(plans::PRO_SUBSCRIPTION_PRICE_MICROS, billing_period);
  }
  std::int64_t amount = 0;
  // seat_count comes from the request, and signed overflow would be undefined behaviour, so the
  // product is checked and an oversized one is refused instead of becoming a wrong price.
  if (__builtin_mul_overflow(period_price(plans::TEAM_SUBSCRIPTION_PRICE_MICROS, billing_period),
                             seat_count, &amount)) {
    throw store::ValueError(store::StoreRefusal::SubscriptionAmountTooLarge);
  }
  return amount;
}

std::string cashier_order_description(const protocol::BillingOrderItem& order) {
  if (order.order_type != store::ORDER_TYPE_SUBSCRIPTION) {
    // Integer division drops any fraction of a yuan. The amounts create_topup accepts are whole
    // yuan, so 50'000'000 reads "¥50".
    return "Tessaron AI 统一额度充值 ¥" + std::to_string(order.amount_micros / kMicrosPerYuan);
  }
  const bool team = order.plan_code == plans::PLAN_USER_TEAM;
  std::string text = "Tessaron AI ";
  text += team ? "团队版" : "专业版";
  text += order.billing_period == store::BILLING_PERIOD_YEARLY ? "年付" : "月付";
  // Seats appear only for the team plan, with a missing count shown as 1. A yearly team order for
  // 5 seats reads "Tessaron AI 团队版年付 · 5 席".
  if (team) text += " · " + std::to_string(order.seat_count.value_or(1)) + " 席";
  return text;
}

BillingService::BillingService(store::RelayStore& store, PlanService& plans,
                               AccountService& accounts, const CashierAdapter& cashier,
                               platform::HttpTransport& transport, const platform::Clock& clock,
                               bool development_billing, ReportSigner signer)
    : store_(store),
      plans_(plans),
      accounts_(accounts),
      cashier_(cashier),
      transport_(transport),
      clock_(clock),
      development_billing_(development_billing),
      signer_(signer) {}

std::optional<std::string_view> BillingService::payment_provider() const {
  // Tested before the cashier, so development billing wins even when a cashier is available, and
  // new orders then never reach a hosted checkout.
  if (development_billing_) return store::PAYMENT_PROVIDER_DEVELOPMENT_DEMO;
  if (cashier_.available()) return CASHIER_PROVIDER;
  return std::nullopt;
}

std::string_view BillingService::required_provider() const {
  const auto provider = payment_provider();
  if (!provider) throw PaymentProviderNotConfigured();
  return *provider;
}

// A double click after payment repeats the key: the stored order comes back
// paid, and a second checkout would let the user pay twice. Only a pending
// order goes to the cashier.
protocol::BillingOrderItem BillingService::with_checkout(std::string_view provider,
                                                         const protocol::BillingOrderItem& order,
                                                         std::string_view account_id) {
  // An order of another provider comes back as stored; a development order is moved on later by
  // development_step.
  if (provider != CASHIER_PROVIDER || order.status != store::ORDER_STATUS_PENDING) return order;
  return create_cashier_checkout(cashier_, transport_, store_, order, account_id,
                                 cashier_order_description(order));
}

protocol::BillingOrderItem BillingService::create_topup(
    std::string_view account_id, const protocol::BillingOrderCreateRequest& request) {
  const std::string_view provider = required_provider();
  // Only the exact listed amounts pass; 20'000'000 is refused although it lies between two of
  // them. The test comes before the store call, so a refused amount leaves no order behind.
  if (std::find(TOPUP_AMOUNTS_MICROS.begin(), TOPUP_AMOUNTS_MICROS.end(), request.amount_micros) ==
      TOPUP_AMOUNTS_MICROS.end()) {
    throw UnsupportedTopupAmount(std::string(account_id));
  }
  const auto order =
      store_.create_billing_order(account_id, request.amount_micros, request.currency,
                                  order_key(account_id, request.idempotency_key), provider);
  return with_checkout(provider, order, account_id);
}

// Gives the fewest seats the buyer may order. A buyer without a workspace gets the plan minimum,
// and a workspace member who is not its owner is refused.
std::int64_t BillingService::required_team_seats(std::int64_t portal_account_id) {
  const auto workspace = store_.team_workspace_for_account(portal_account_id);
  if (!workspace) return store::TEAM_SUBSCRIPTION_MIN_SEATS;
  if (workspace->current_role != store::TEAM_ROLE_OWNER) throw TeamSeatsOwnerOnly();
  // Invitations take seats as well as members, so an order cannot be smaller than the team already
  // promised. With 4 members and 3 invitations the result is 7, or the plan minimum if that is
  // higher.
  const auto occupied =
      static_cast<std::int64_t>(workspace->members.size() + workspace->invitations.size());
  return std::max(store::TEAM_SUBSCRIPTION_MIN_SEATS, occupied);
}

protocol::BillingOrderItem BillingService::create_subscription(
    std::int64_t portal_account_id, std::string_view account_id,
    const protocol::SubscriptionOrderCreateRequest& request) {
  const std::string_view provider = required_provider();
  if (request.plan_code == plans::PLAN_USER_PRO) {
    // The seat count must be exactly 1, because the flat price would otherwise hide a request for
    // more seats.
    if (request.seat_count != 1) throw ProSubscriptionSeatCount(std::string(account_id));
  } else {
    const std::int64_t required = required_team_seats(portal_account_id);
    if (request.seat_count < required) throw TeamSeatsBelowMinimum(required);
  }
  // The price is worked out here from plan, period and seats, and nothing the client says about
  // the amount is used. An overflow throws before an order is stored.
  const std::int64_t amount =
      subscription_amount_micros(request.plan_code, request.billing_period, request.seat_count);
  const auto order = store_.create_subscription_order(
      account_id, request.plan_code, request.billing_period, request.seat_count, amount,
      protocol::DEFAULT_CURRENCY, order_key(account_id, request.idempotency_key), provider);
  return with_checkout(provider, order, account_id);
}

protocol::BillingOrderListResponse BillingService::list_orders(std::string_view account_id) {
  // Must run before the orders are read, so that the list reflects whatever the reconciliation
  // changes.
  store_.reconcile_subscription(account_id);
  protocol::BillingOrderListResponse answer;
  answer.items = store_.billing_orders(account_id, store::BILLING_ORDERS_DEFAULT_LIMIT);
  return answer;
}

protocol::BillingOrderItem BillingService::retry_checkout(std::string_view account_id,
                                                          std::string_view order_id) {
  auto order = store_.billing_order(account_id, order_id);
  if (!order) throw store::NotFoundError("billing order");
  // Looks at the provider stored on the order, not the one in force now, so an order begun with
  // the cashier can be retried after the configuration changes. One that is no longer pending
  // comes back from with_checkout without a new checkout.
  if (order->provider != CASHIER_PROVIDER) throw OrderNotCashier(std::string(order_id));
  return with_checkout(CASHIER_PROVIDER, *order, account_id);
}

protocol::BillingOrderItem BillingService::refund_cashier_order(std::string_view account_id,
                                                                std::string_view order_id) {
  // First of three steps: validate, prepare, then call the cashier. Validation comes first so that
  // the already refunded and unlinked cases can leave before preparation.
  const auto checked =
      store_.validate_verified_billing_refund(account_id, order_id, CASHIER_PROVIDER);
  // Repeating a finished refund returns the stored order without contacting the cashier again.
  if (checked.status == store::ORDER_STATUS_REFUNDED) return checked;
  // An order never bound to a cashier order (paid through the adapter
  // route) cannot be refunded by the cashier; preparing it first would hold
  // a top-up's credit with no way to release it.
  if (protocol::ascii_trim(checked.provider_order_id.value_or("")).empty()) {
    throw CashierOrderNotLinked(std::string(order_id));
  }
  // Preparation holds a top-up's credit before the cashier is asked to return the money, so the
  // credit cannot be spent while the refund is under way.
  const auto prepared =
      store_.prepare_verified_billing_refund(account_id, order_id, CASHIER_PROVIDER);
  return create_cashier_refund(cashier_, transport_, store_, prepared, account_id);
}

protocol::BillingOrderItem BillingService::development_step(DevelopmentStep step,
                                                            std::string_view account_id,
                                                            std::string_view order_id) {
  const bool refund =
      step == DevelopmentStep::kRefundSubscription || step == DevelopmentStep::kRefund;
  // Stands ahead of the switch so that no step reaches the store outside development billing; the
  // direction of the step only picks which exception is thrown.
  if (!development_billing_) {
    if (refund) throw DevelopmentRefundDisabled(std::string(order_id));
    throw DevelopmentPaymentDisabled(std::string(order_id));
  }
  switch (step) {
    case DevelopmentStep::kActivateSubscription:
      return store_.activate_development_subscription_order(account_id, order_id);
    case DevelopmentStep::kRefundSubscription:
      return store_.refund_development_subscription_order(account_id, order_id);
    case DevelopmentStep::kPay:
      return store_.complete_development_billing_order(account_id, order_id);
    case DevelopmentStep::kRefund:
      // Leaves the switch for the final return, which gives the function a result on every path.
      break;
  }
  return store_.refund_development_billing_order(account_id, order_id);
}

nlohmann::ordered_json BillingService::statement(std::string_view account_id,
                                                 std::optional<std::string_view> month) {
  if (!plans::plan_grants(plans_.current_account_plan(account_id), STATEMENT_EXPORT_ENTITLEMENT)) {
    throw StatementExportNotAllowed(std::string(account_id));
  }
  // Read once, so the default month and the statement's generation time come from the same
  // instant, even at a month boundary.
  const std::int64_t now = clock_.unix_seconds();
  const auto window = calendar_month_window(month, now);
  if (!window) throw InvalidBillingMonth(std::string(account_id));
  // Placed after both refusals, so a rejected request does not touch the account, and before the
  // statement is read, so that the data includes what this call sets up.
  accounts_.ensure_development_billing(account_id);
  const auto data = store_.billing_statement(account_id, window->starts_at, window->ends_at);
  return build_user_billing_statement(data, account_id, *window, now, signer_);
}

}  // namespace tessaron::relay::services
