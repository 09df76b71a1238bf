#pragma once

// Orders, subscriptions, payment events and their reconciliation, and the
// account's billing summary and statement data: the names, limits and rows
// those store operations share with their callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/billing_records.hpp"
#include "relay/store/operation_defaults.hpp"

namespace tessaron::platform {
class RandomSource;
}

namespace tessaron::relay::store {

class Connection;

inline constexpr std::string_view ORDER_TYPE_CREDIT_TOPUP = "credit_topup";
inline constexpr std::string_view ORDER_TYPE_SUBSCRIPTION = "subscription";

inline constexpr std::string_view ORDER_STATUS_PENDING = "pending";
inline constexpr std::string_view ORDER_STATUS_PAID = "paid";
inline constexpr std::string_view ORDER_STATUS_REFUND_PENDING = "refund_pending";
inline constexpr std::string_view ORDER_STATUS_REFUNDED = "refunded";
inline constexpr std::string_view ORDER_STATUS_EXPIRED = "expired";

inline constexpr std::string_view PAYMENT_PROVIDER_DEVELOPMENT_DEMO = "development_demo";
inline constexpr std::string_view PAYMENT_EVENT_PAYMENT_SUCCEEDED = "payment_succeeded";

inline constexpr std::string_view BILLING_PERIOD_MONTHLY = "monthly";
inline constexpr std::string_view BILLING_PERIOD_YEARLY = "yearly";
inline constexpr std::int64_t YEARLY_SUBSCRIPTION_SECONDS = 31'536'000;
inline constexpr std::int64_t MONTHLY_SUBSCRIPTION_SECONDS = 2'592'000;

// Seats of a team: the subscription's seat rule and the workspace's member
// cap are the same number.
inline constexpr std::int64_t TEAM_MEMBER_LIMIT = 10;
inline constexpr std::int64_t TEAM_SUBSCRIPTION_MIN_SEATS = 5;

// The one-time credit of an account's first paid subscription.
inline constexpr std::int64_t SUBSCRIPTION_WELCOME_CREDIT_MICROS = 10'000'000;

inline constexpr std::size_t PROVIDER_ORDER_ID_MAX_CHARS = 128;

inline constexpr std::int64_t BILLING_ORDERS_MAX_LIMIT = 100;
inline constexpr std::int64_t ADMIN_BILLING_ORDERS_MAX_LIMIT = 500;

inline constexpr std::int64_t BILLING_SUMMARY_MAX_LIMIT = 50;
inline constexpr std::int64_t BILLING_SUMMARY_RECENT_ORDERS = 8;

inline constexpr std::int64_t STATEMENT_MAX_LINE_LIMIT = 10'000;
inline constexpr std::int64_t STATEMENT_MAX_ORDERS = 1000;

inline constexpr std::string_view RECONCILIATION_PENDING = "pending";
inline constexpr std::string_view RECONCILIATION_MATCHED = "matched";
inline constexpr std::string_view RECONCILIATION_MISMATCH = "mismatch";

// One order as the store keeps it: the item callers see plus the columns
// that stay inside the store.
struct BillingOrderRow {
  protocol::BillingOrderItem item;
  std::string tenant_id;
  std::string idempotency_key;
  std::optional<std::string> provider_reference_hash;
};

struct OrderReconciliation {
  std::string status;
  std::string detail;
  std::int64_t provider_event_count = 0;
};

// One audited call of a statement period.
struct StatementCall {
  std::int64_t requested_at = 0;
  std::string request_id;
  std::string model;
  std::string client_tool;
  std::string status;  // succeeded or failed
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  // billed, not_billed, external_billing or pending_price
  std::string billing_status;
  std::int64_t cost_micros = 0;
  std::optional<std::string> currency;
  std::optional<std::string> price_version_id;
};

struct StatementLedgerEntry {
  std::string entry_id;
  std::string entry_type;
  std::int64_t delta_available_micros = 0;
  std::int64_t balance_after_micros = 0;
  std::string currency;
  std::optional<std::string> request_id;
  std::optional<std::string> price_version_id;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t created_at = 0;
};

// An account's money over a half-open period. The totals cover the whole
// period; the lists stop at the line limit, which the flags make visible.
struct BillingStatement {
  std::string currency;
  std::int64_t opening_balance_micros = 0;
  std::int64_t closing_balance_micros = 0;
  std::int64_t credit_micros = 0;
  std::int64_t debit_micros = 0;
  std::int64_t usage_charge_micros = 0;
  std::int64_t ledger_entry_count = 0;
  std::int64_t request_count = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t failed_request_count = 0;
  std::vector<StatementCall> calls;
  std::vector<StatementLedgerEntry> ledger_entries;
  std::vector<protocol::BillingOrderItem> orders;
  std::int64_t calls_included = 0;
  bool calls_truncated = false;
  std::int64_t ledger_entries_included = 0;
  bool ledger_entries_truncated = false;
};

// Steps shared by the order operations and by other families, each on the
// caller's open transaction.

// Pays a subscription that is still pending: its expiry follows the latest
// paid subscription of the account (or now), the account's plan becomes
// the order's at once, and the account's first paid subscription grants the
// welcome credit. Gives the expiry; the caller marks the order paid.
std::int64_t pay_subscription_db(Connection& db, platform::RandomSource& random,
                                 const BillingOrderRow& order, std::int64_t now);

// After a subscription left "paid" by a refund: the plan of the account's
// latest valid subscription, else the free plan, then the device trim for it.
void plan_after_subscription_refund_db(Connection& db, std::string_view tenant_id,
                                       std::int64_t now);

// How one order stands against the ledger, its events and the provider's.
OrderReconciliation order_reconciliation_db(Connection& db, const BillingOrderRow& order);

}  // namespace tessaron::relay::store
