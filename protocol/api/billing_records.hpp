#pragma once

// Bodies of the money routes: operator credit actions and the credit ledger,
// model price versions, top-up and subscription orders, the operator's order
// list and reconciliation, payment adapter events and the billing block of
// the user workspace. Amounts are integer micros, prices micros per million
// tokens, times Unix seconds (except the cashier's `checkout_expires_at`
// text). Field declarations live in billing_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::protocol {

inline constexpr std::string_view DEFAULT_CURRENCY = "CNY";

struct CreditLedgerItem {
  std::string entry_id;
  std::string entry_type;
  std::int64_t delta_available_micros = 0;
  std::int64_t balance_after_micros = 0;
  std::string currency;
  std::optional<std::string> request_id;
  std::optional<std::string> price_version_id;
  std::string description;
  std::int64_t created_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminCreditActionRequest {
  std::string action;  // grant, deduct, freeze, unfreeze
  std::int64_t amount_micros = 0;
  std::string currency{DEFAULT_CURRENCY};
  std::string idempotency_key;
  std::string reason;
  static const RecordDescriptor& descriptor();
};

struct AdminCreditActionResponse {
  std::string account_id;
  std::string action;
  std::string currency;
  std::int64_t available_micros = 0;
  std::int64_t frozen_micros = 0;
  CreditLedgerItem ledger_entry;
  static const RecordDescriptor& descriptor();
};

struct BillingPriceVersionItem {
  std::string price_version_id;
  std::string model_alias;
  std::string currency;
  std::int64_t input_price_micros_per_million = 0;
  std::int64_t output_price_micros_per_million = 0;
  std::string source;
  std::string status;
  std::int64_t effective_at = 0;
  std::int64_t created_at = 0;
  bool is_active = false;
  std::optional<std::int64_t> activated_at;
  static const RecordDescriptor& descriptor();
};

struct BillingPriceVersionListResponse {
  std::vector<BillingPriceVersionItem> items;
  static const RecordDescriptor& descriptor();
};

struct AdminBillingPriceCreateRequest {
  std::string model_alias;
  std::string currency{DEFAULT_CURRENCY};
  std::int64_t input_price_micros_per_million = 0;
  std::int64_t output_price_micros_per_million = 0;
  std::string source;
  bool activate = true;
  static const RecordDescriptor& descriptor();
};

struct AdminBillingPriceDeactivateResponse {
  std::string model_alias;
  bool deactivated = false;
  static const RecordDescriptor& descriptor();
};

// A top-up of 10 to 100 CNY.
struct BillingOrderCreateRequest {
  std::int64_t amount_micros = 0;
  std::string currency{DEFAULT_CURRENCY};
  std::string idempotency_key;
  static const RecordDescriptor& descriptor();
};

struct SubscriptionOrderCreateRequest {
  std::string plan_code;       // user_pro or user_team
  std::string billing_period;  // monthly or yearly
  std::int64_t seat_count = 1;
  std::string idempotency_key;
  static const RecordDescriptor& descriptor();
};

struct BillingOrderItem {
  std::string order_id;
  std::string order_type;
  std::int64_t amount_micros = 0;
  std::string currency;
  std::string status;
  std::string provider;
  std::optional<std::string> provider_order_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> paid_at;
  std::optional<std::int64_t> refunded_at;
  std::optional<std::string> plan_code;
  std::optional<std::string> billing_period;
  std::optional<std::int64_t> seat_count;
  std::optional<std::int64_t> subscription_expires_at;
  std::optional<std::string> checkout_url;
  std::optional<std::string> checkout_expires_at;  // as the cashier writes it
  static const RecordDescriptor& descriptor();
};

struct BillingOrderListResponse {
  std::vector<BillingOrderItem> items;
  static const RecordDescriptor& descriptor();
};

struct AdminBillingOrderItem : BillingOrderItem {
  std::string account_id;
  std::string reconciliation_status;
  std::string reconciliation_detail;
  std::int64_t provider_event_count = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminBillingOrderListResponse {
  std::int64_t total = 0;
  std::vector<AdminBillingOrderItem> items;
  static const RecordDescriptor& descriptor();
};

struct BillingProviderSummary {
  std::string provider;
  std::int64_t total = 0;
  std::int64_t paid = 0;
  std::int64_t pending = 0;
  std::int64_t refunded = 0;
  std::int64_t mismatch = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminBillingReconciliationResponse {
  std::int64_t generated_at = 0;
  std::int64_t total_orders = 0;
  std::int64_t pending_orders = 0;
  std::int64_t paid_orders = 0;
  std::int64_t refunded_orders = 0;
  std::int64_t expired_orders = 0;
  std::int64_t matched_orders = 0;
  std::int64_t mismatch_orders = 0;
  std::vector<BillingProviderSummary> provider_summaries;
  static const RecordDescriptor& descriptor();
};

// Largest payment event accepted. It must cover the dearest order a user
// can place (a yearly team plan for ten seats), or a paid order could never
// be credited; the operator credit action keeps its own, lower ceiling.
inline constexpr std::int64_t PAYMENT_EVENT_MAX_MICROS = 1'000'000'000'000;

struct PaymentAdapterEventRequest {
  std::string provider_event_id;
  std::string event_type;  // only payment_succeeded
  std::string order_id;
  std::int64_t amount_micros = 0;
  std::string currency;            // CNY or USD
  std::string provider_reference;  // hidden
  std::int64_t occurred_at = 0;
  static const RecordDescriptor& descriptor();
};

struct PaymentAdapterEventItem {
  std::string provider;
  std::string provider_event_id_hash;
  std::string event_type;
  std::string order_id;
  std::int64_t amount_micros = 0;
  std::string currency;
  std::string provider_reference_hash;
  std::string payload_hash;
  std::string resulting_order_status;
  std::int64_t occurred_at = 0;
  std::int64_t created_at = 0;
  static const RecordDescriptor& descriptor();
};

struct PaymentAdapterEventResponse {
  bool idempotent_replay = false;
  PaymentAdapterEventItem event;
  BillingOrderItem order;
  static const RecordDescriptor& descriptor();
};

// A workspace with nothing billed yet reads as all zeros and empty lists.
struct PortalUserBillingSummary {
  std::string currency{DEFAULT_CURRENCY};
  std::int64_t available_micros = 0;
  std::int64_t frozen_micros = 0;
  std::int64_t reserved_micros = 0;
  std::int64_t spendable_micros = 0;
  bool preauthorization_enabled = false;
  bool zero_balance_blocked = false;
  std::int64_t total_spent_micros = 0;
  std::int64_t pending_request_count = 0;
  std::string pricing_mode = "pending";
  std::optional<std::string> active_price_version_id;
  std::optional<std::string> pricing_source;
  std::optional<std::int64_t> input_price_micros_per_million;
  std::optional<std::int64_t> output_price_micros_per_million;
  std::string payment_mode = "unavailable";
  std::optional<BillingOrderItem> active_subscription;
  std::vector<CreditLedgerItem> recent_entries;
  std::vector<BillingOrderItem> recent_orders;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
