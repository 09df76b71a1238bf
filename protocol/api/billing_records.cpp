/*
 * Builds the field tables for the billing records, from ledger entries and prices to orders,
 * payment events and summaries. Each descriptor() fills a function-local static on its first call
 * and returns a reference to it, so later calls share one object and C++ guarantees that
 * concurrent first calls build it once. Request tables carry limits on length, range or allowed
 * values, while the answer tables carry none. The limits apply to single fields, so a rule that
 * spans fields or depends on stored data has to be enforced by the code that handles the record.
 */
#include "protocol/api/billing_records.hpp"

#include "protocol/api/field_rules.hpp"

namespace tessaron::protocol {

using namespace api_rules;

namespace {

// Ceiling for one credit action: 10,000,000,000 micros is 10,000 whole currency units at 1,000,000
// micros each. The value does not fit in 32 bits, so amounts must stay 64-bit.
constexpr std::int64_t kCreditActionMaxMicros = 10'000'000'000;
// Equals 1,000,000 whole currency units per million. Multiplying this maximum by a count above
// 9,223,372 exceeds a signed 64-bit integer, so raising it shrinks the counts that can be
// multiplied before dividing by a million.
constexpr std::int64_t kPriceMaxMicrosPerMillion = 1'000'000'000'000;
// The two top-up bounds are 10 and 100 whole currency units. The minimum must stay below the
// maximum, or no amount could satisfy the range.
constexpr std::int64_t kTopUpMinMicros = 10'000'000;
constexpr std::int64_t kTopUpMaxMicros = 100'000'000;

// Takes its single entry from DEFAULT_CURRENCY, so changing that constant changes what the request
// tables accept, whatever this helper is called. It returns a new vector per call, which costs
// little because it runs only while a table is first built.
std::vector<std::string> cny_only() { return {std::string(DEFAULT_CURRENCY)}; }

// Gives the three requests that carry an idempotency key one shared key name and length rule. R
// cannot be deduced, as there are no parameters, so callers write idempotency_key_field<R>(); a
// type without an idempotency_key member fails to compile.
template <typename R>
Field idempotency_key_field() {
  // An 11-character key is too short and a 121-character one too long. Only the length is limited
  // here; recognising a repeated key is left to the code that handles the request.
  return field<&R::idempotency_key>("idempotency_key").length(12, 120);
}

}  // namespace

// request_id and price_version_id have defaults because not every entry stems from a priced call:
// an admin credit action names neither, yet its answer includes a ledger entry.
const RecordDescriptor& CreditLedgerItem::descriptor() {
  using R = CreditLedgerItem;
  // The template argument selects the C++ member and the string is the external field name.
  // Renaming a member without updating this table stops the build, but editing the string compiles
  // and changes the format that clients see.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "CreditLedgerItem", {
                              field<&R::entry_id>("entry_id"),
                              field<&R::entry_type>("entry_type"),
                              field<&R::delta_available_micros>("delta_available_micros"),
                              field<&R::balance_after_micros>("balance_after_micros"),
                              field<&R::currency>("currency"),
                              field<&R::request_id>("request_id").has_default(),
                              field<&R::price_version_id>("price_version_id").has_default(),
                              field<&R::description>("description"),
                              field<&R::created_at>("created_at"),
                          });
  return d;
}

// The action carries the direction and the amount is a positive size. Taking away 5 units is sent
// as "deduct" with 5,000,000, not as a negative number, and zero falls below the lower bound of 1.
const RecordDescriptor& AdminCreditActionRequest::descriptor() {
  using R = AdminCreditActionRequest;
  // The four action words are the full accepted set. A new one must be added here as well as in
  // the code that carries it out, otherwise the request does not match this table.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminCreditActionRequest",
      {
          field<&R::action>("action").pattern_one_of({"grant", "deduct", "freeze", "unfreeze"}),
          field<&R::amount_micros>("amount_micros").range(1, kCreditActionMaxMicros),
          field<&R::currency>("currency").pattern_one_of(cny_only()).has_default(),
          idempotency_key_field<R>(),
          field<&R::reason>("reason").length(2, 200),
      });
  return d;
}

// Returns the available and frozen amounts beside the ledger entry, so the caller sees the
// resulting state without a second request.
const RecordDescriptor& AdminCreditActionResponse::descriptor() {
  using R = AdminCreditActionResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminCreditActionResponse", {
                                       field<&R::account_id>("account_id"),
                                       field<&R::action>("action"),
                                       field<&R::currency>("currency"),
                                       field<&R::available_micros>("available_micros"),
                                       field<&R::frozen_micros>("frozen_micros"),
                                       field<&R::ledger_entry>("ledger_entry"),
                                   });
  return d;
}

// Describes a stored price, including the id and timestamps that the create request does not
// offer. is_active and status are separate fields with no rule linking them here, so code that
// fills the record must keep them in agreement.
const RecordDescriptor& BillingPriceVersionItem::descriptor() {
  using R = BillingPriceVersionItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "BillingPriceVersionItem",
      {
          field<&R::price_version_id>("price_version_id"),
          field<&R::model_alias>("model_alias"),
          field<&R::currency>("currency"),
          field<&R::input_price_micros_per_million>("input_price_micros_per_million"),
          field<&R::output_price_micros_per_million>("output_price_micros_per_million"),
          field<&R::source>("source"),
          field<&R::status>("status"),
          field<&R::effective_at>("effective_at"),
          field<&R::created_at>("created_at"),
          field<&R::is_active>("is_active").has_default(),
          field<&R::activated_at>("activated_at").has_default(),
      });
  return d;
}

const RecordDescriptor& BillingPriceVersionListResponse::descriptor() {
  using R = BillingPriceVersionListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "BillingPriceVersionListResponse", {field<&R::items>("items").has_default()});
  return d;
}

// Prices are micros per million. At 2,000,000, for example, a count of 500,000 costs 1,000,000
// micros, or one whole currency unit. Zero is within range, so a model can be priced as free.
const RecordDescriptor& AdminBillingPriceCreateRequest::descriptor() {
  using R = AdminBillingPriceCreateRequest;
  // Neither price has a default, so a free direction has to be stated as 0 rather than left out.
  // activate does have one, taken from the request type.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminBillingPriceCreateRequest",
      {
          field<&R::model_alias>("model_alias").length(1, 120),
          field<&R::currency>("currency").pattern_one_of(cny_only()).has_default(),
          field<&R::input_price_micros_per_million>("input_price_micros_per_million")
              .range(0, kPriceMaxMicrosPerMillion),
          field<&R::output_price_micros_per_million>("output_price_micros_per_million")
              .range(0, kPriceMaxMicrosPerMillion),
          field<&R::source>("source").length(2, 200),
          field<&R::activate>("activate").has_default(),
      });
  return d;
}

const RecordDescriptor& AdminBillingPriceDeactivateResponse::descriptor() {
  using R = AdminBillingPriceDeactivateResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminBillingPriceDeactivateResponse", {
                                                 field<&R::model_alias>("model_alias"),
                                                 field<&R::deactivated>("deactivated"),
                                             });
  return d;
}

// Covers top-ups only. 9,999,999 micros falls just under the minimum and 100,000,001 just over the
// maximum; this range is far narrower than the one for admin credit actions.
const RecordDescriptor& BillingOrderCreateRequest::descriptor() {
  using R = BillingOrderCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "BillingOrderCreateRequest",
      {
          field<&R::amount_micros>("amount_micros").range(kTopUpMinMicros, kTopUpMaxMicros),
          field<&R::currency>("currency").pattern_one_of(cny_only()).has_default(),
          idempotency_key_field<R>(),
      });
  return d;
}

// Declares no amount or currency, so the client cannot propose a price; the charge has to be
// worked out from plan, period and seats. Only two plan codes can be ordered this way, fewer than
// an operator can assign through PlanUpdateRequest.
const RecordDescriptor& SubscriptionOrderCreateRequest::descriptor() {
  using R = SubscriptionOrderCreateRequest;
  // The seat range of 1 to 10 is the same for both plans, because a field rule cannot look at
  // plan_code.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "SubscriptionOrderCreateRequest",
      {
          field<&R::plan_code>("plan_code").pattern_one_of({"user_pro", "user_team"}),
          field<&R::billing_period>("billing_period").pattern_one_of({"monthly", "yearly"}),
          field<&R::seat_count>("seat_count").range(1, 10).has_default(),
          idempotency_key_field<R>(),
      });
  return d;
}

// One shape serves top-up and subscription orders, told apart by order_type. The plan, period,
// seat and expiry fields have defaults so that a top-up can omit them, and the paid, refunded and
// checkout fields have them because an order may not have reached that stage.
const RecordDescriptor& BillingOrderItem::descriptor() {
  using R = BillingOrderItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "BillingOrderItem",
      {
          field<&R::order_id>("order_id"),
          field<&R::order_type>("order_type"),
          field<&R::amount_micros>("amount_micros"),
          field<&R::currency>("currency"),
          field<&R::status>("status"),
          field<&R::provider>("provider"),
          field<&R::provider_order_id>("provider_order_id").has_default(),
          field<&R::created_at>("created_at"),
          field<&R::updated_at>("updated_at"),
          field<&R::paid_at>("paid_at").has_default(),
          field<&R::refunded_at>("refunded_at").has_default(),
          field<&R::plan_code>("plan_code").has_default(),
          field<&R::billing_period>("billing_period").has_default(),
          field<&R::seat_count>("seat_count").has_default(),
          field<&R::subscription_expires_at>("subscription_expires_at").has_default(),
          field<&R::checkout_url>("checkout_url").has_default(),
          field<&R::checkout_expires_at>("checkout_expires_at").has_default(),
      });
  return d;
}

const RecordDescriptor& BillingOrderListResponse::descriptor() {
  using R = BillingOrderListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "BillingOrderListResponse", {field<&R::items>("items").has_default()});
  return d;
}

// Builds on the BillingOrderItem table and lists only the additional admin fields. A field added
// to the base table therefore reaches this answer too, so check that a change made for users also
// suits operators, and the reverse.
const RecordDescriptor& AdminBillingOrderItem::descriptor() {
  using R = AdminBillingOrderItem;
  static const RecordDescriptor d = RecordDescriptor::extending<R, BillingOrderItem>(
      "AdminBillingOrderItem",
      {
          field<&R::account_id>("account_id"),
          field<&R::reconciliation_status>("reconciliation_status"),
          field<&R::reconciliation_detail>("reconciliation_detail"),
          field<&R::provider_event_count>("provider_event_count").has_default(),
      });
  return d;
}

// Unlike the user's order list, this one also reports total, which has no default and must be set
// even when items is empty.
const RecordDescriptor& AdminBillingOrderListResponse::descriptor() {
  using R = AdminBillingOrderListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminBillingOrderListResponse", {
                                           field<&R::total>("total"),
                                           field<&R::items>("items").has_default(),
                                       });
  return d;
}

// Counts for one provider, nested in the reconciliation answer below. There is no expired count
// here, so paid, pending and refunded need not add up to total.
const RecordDescriptor& BillingProviderSummary::descriptor() {
  using R = BillingProviderSummary;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("BillingProviderSummary", {
                                                            field<&R::provider>("provider"),
                                                            field<&R::total>("total"),
                                                            field<&R::paid>("paid"),
                                                            field<&R::pending>("pending"),
                                                            field<&R::refunded>("refunded"),
                                                            field<&R::mismatch>("mismatch"),
                                                        });
  return d;
}

// Order states and reconciliation results are two separate ways of counting the same orders. An
// order can be counted as paid and also as matched or mismatched, so adding all these numbers
// together would count it twice.
const RecordDescriptor& AdminBillingReconciliationResponse::descriptor() {
  using R = AdminBillingReconciliationResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminBillingReconciliationResponse",
                              {
                                  field<&R::generated_at>("generated_at"),
                                  field<&R::total_orders>("total_orders"),
                                  field<&R::pending_orders>("pending_orders"),
                                  field<&R::paid_orders>("paid_orders"),
                                  field<&R::refunded_orders>("refunded_orders"),
                                  field<&R::expired_orders>("expired_orders"),
                                  field<&R::matched_orders>("matched_orders"),
                                  field<&R::mismatch_orders>("mismatch_orders"),
                                  field<&R::provider_summaries>("provider_summaries").has_default(),
                              });
  return d;
}

// Accepts one event type, so reporting anything but a successful payment needs a wider list here
// and handling to go with it. Currency allows two codes, while the order requests accept only
// DEFAULT_CURRENCY; comparing an event with its order is left to the handler.
const RecordDescriptor& PaymentAdapterEventRequest::descriptor() {
  using R = PaymentAdapterEventRequest;
  // provider_reference is marked hidden because it is a raw provider value; the stored-event
  // record below offers only its hash. Requiring occurred_at to be at least 1 rules out zero, the
  // usual value of a timestamp nobody set.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PaymentAdapterEventRequest",
      {
          field<&R::provider_event_id>("provider_event_id").length(8, 300),
          field<&R::event_type>("event_type").pattern_one_of({"payment_succeeded"}),
          field<&R::order_id>("order_id").length(8, 120),
          field<&R::amount_micros>("amount_micros").range(1, PAYMENT_EVENT_MAX_MICROS),
          field<&R::currency>("currency").pattern_one_of({"CNY", "USD"}),
          field<&R::provider_reference>("provider_reference").length(4, 300).hidden(),
          field<&R::occurred_at>("occurred_at").at_least(1),
      });
  return d;
}

// Exposes hashes in place of the raw event id and reference, so those values can be compared for
// equality without being shown. resulting_order_status records the order state that went with this
// event, separately from the order's current status.
const RecordDescriptor& PaymentAdapterEventItem::descriptor() {
  using R = PaymentAdapterEventItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PaymentAdapterEventItem", {
                                     field<&R::provider>("provider"),
                                     field<&R::provider_event_id_hash>("provider_event_id_hash"),
                                     field<&R::event_type>("event_type"),
                                     field<&R::order_id>("order_id"),
                                     field<&R::amount_micros>("amount_micros"),
                                     field<&R::currency>("currency"),
                                     field<&R::provider_reference_hash>("provider_reference_hash"),
                                     field<&R::payload_hash>("payload_hash"),
                                     field<&R::resulting_order_status>("resulting_order_status"),
                                     field<&R::occurred_at>("occurred_at"),
                                     field<&R::created_at>("created_at"),
                                 });
  return d;
}

// idempotent_replay has no default, so the handler must say whether the event was new or a repeat.
// Event and order have none either, so a repeat is answered in the same shape as a first delivery.
const RecordDescriptor& PaymentAdapterEventResponse::descriptor() {
  using R = PaymentAdapterEventResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PaymentAdapterEventResponse", {
                                         field<&R::idempotent_replay>("idempotent_replay"),
                                         field<&R::event>("event"),
                                         field<&R::order>("order"),
                                     });
  return d;
}

// Every field has a default, so a summary can be produced for an account with no balance, price,
// subscription or orders.
const RecordDescriptor& PortalUserBillingSummary::descriptor() {
  using R = PortalUserBillingSummary;
  // Available, frozen, reserved and spendable amounts are reported separately and nothing here
  // derives one from another. Whoever fills the record must compute spendable_micros from the same
  // snapshot as the others, or the portal would show figures that disagree.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserBillingSummary",
      {
          field<&R::currency>("currency").has_default(),
          field<&R::available_micros>("available_micros").has_default(),
          field<&R::frozen_micros>("frozen_micros").has_default(),
          field<&R::reserved_micros>("reserved_micros").has_default(),
          field<&R::spendable_micros>("spendable_micros").has_default(),
          field<&R::preauthorization_enabled>("preauthorization_enabled").has_default(),
          field<&R::zero_balance_blocked>("zero_balance_blocked").has_default(),
          field<&R::total_spent_micros>("total_spent_micros").has_default(),
          field<&R::pending_request_count>("pending_request_count").has_default(),
          field<&R::pricing_mode>("pricing_mode").has_default(),
          field<&R::active_price_version_id>("active_price_version_id").has_default(),
          field<&R::pricing_source>("pricing_source").has_default(),
          field<&R::input_price_micros_per_million>("input_price_micros_per_million").has_default(),
          field<&R::output_price_micros_per_million>("output_price_micros_per_million")
              .has_default(),
          field<&R::payment_mode>("payment_mode").has_default(),
          field<&R::active_subscription>("active_subscription").has_default(),
          field<&R::recent_entries>("recent_entries").has_default(),
          field<&R::recent_orders>("recent_orders").has_default(),
      });
  return d;
}

}  // namespace tessaron::protocol
