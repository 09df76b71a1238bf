/*
 * Checks the limits, defaults and written form of the billing records: top-ups, credit actions,
 * subscription orders, prices and payment events. Constant bodies that are valid as they stand
 * serve as starting points, and the table of limits changes a field or a few of them at a time, so
 * a refusal can be traced to the changed field. Further tests read back the defaults that
 * acceptance alone would not reveal, compare key order and exact text, and check that a payment
 * reference is kept hidden. The constants are shared by the tests and are never modified.
 */
#include "protocol/api/billing_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;
using testing::with;

// Sits on the lower edge of both limits: 10,000,000 micros is 10 CNY, at 1,000,000 micros to the
// yuan, and the key has 12 characters. One micro less, or the 11 characters of topup-00001, is
// refused below. Currency is left out so that its default can be checked.
const json kTopUp = {{"amount_micros", 10000000}, {"idempotency_key", "topup-000001"}};
// Also on the lower edge: an amount of 1, a reason of two characters and a key of 12. Lowering the
// amount to 0 or cutting the reason to one character has to fail.
const json kCredit = {{"action", "grant"},
                      {"amount_micros", 1},
                      {"idempotency_key", "credit-00001"},
                      {"reason", "ok"}};
// Leaves out seat_count, so the same body serves both for the seat limits and for the default of
// one seat.
const json kSubscription = {
    {"plan_code", "user_team"}, {"billing_period", "yearly"}, {"idempotency_key", "subscr-00001"}};
// Holds both ends of the price range in one body, 0 for input and 1,000,000,000,000 for output.
// Accepting it proves both limits are inclusive, and the refused cases step one past each end.
const json kPrice = {{"model_alias", "deepseek-v4-flash"},
                     {"input_price_micros_per_million", 0},
                     {"output_price_micros_per_million", 1000000000000},
                     {"source", "manual"}};
// The event id and order id have 8 characters, the reference has 4 and occurred_at is 1. Each is
// the least allowed, as the cases with 7 characters, 3 characters and time 0 show. Lengthening
// these values would leave the lower edges without an accepted case.
const json kPayment = {{"provider_event_id", "evt_0001"},
                       {"event_type", "payment_succeeded"},
                       {"order_id", "ord_0001"},
                       {"amount_micros", 1},
                       {"currency", "CNY"},
                       {"provider_reference", "ref1"},
                       {"occurred_at", 1}};

// Limits are tested in pairs where it matters, with the last accepted value next to the first
// refused one, so moving a limit by one in either direction breaks a case. For top-ups that is
// 10,000,000 against 9,999,999 and 100,000,000 against 100,000,001.
TEST(BillingRecordsTest, RequestLimits) {
  // The bases are const, so with() has to hand back a changed body and leave the base as it was.
  // It also adds keys the base lacks, such as currency on a top-up. Long texts need the
  // parentheses in std::string(121, 'k'): with braces the two values become two characters.
  // Several accepted amounts, such as 10,000,000,000, exceed the 32-bit maximum of 2,147,483,647,
  // so these fields need 64-bit integers. Currency rules differ by record: top-ups and credit
  // actions refuse USD, while payment events accept it.
  testing::check_body_cases({
      {"top-up: 10 CNY is the least", parse_as<BillingOrderCreateRequest>, kTopUp},
      {"top-up: one micro under 10 CNY", parse_as<BillingOrderCreateRequest>,
       with(kTopUp, "amount_micros", 9999999), "amount_micros", "greater_than_equal"},
      {"top-up: 100 CNY is the most", parse_as<BillingOrderCreateRequest>,
       with(kTopUp, "amount_micros", 100000000)},
      {"top-up: one micro over 100 CNY", parse_as<BillingOrderCreateRequest>,
       with(kTopUp, "amount_micros", 100000001), "amount_micros", "less_than_equal"},
      {"top-up: USD", parse_as<BillingOrderCreateRequest>, with(kTopUp, "currency", "USD"),
       "currency", "string_pattern_mismatch"},
      {"top-up: idempotency key of 11 characters", parse_as<BillingOrderCreateRequest>,
       with(kTopUp, "idempotency_key", "topup-00001"), "idempotency_key", "string_too_short"},
      {"top-up: idempotency key of 121 characters", parse_as<BillingOrderCreateRequest>,
       with(kTopUp, "idempotency_key", std::string(121, 'k')), "idempotency_key",
       "string_too_long"},
      {"credit action: USD", parse_as<AdminCreditActionRequest>, with(kCredit, "currency", "USD"),
       "currency", "string_pattern_mismatch"},
      {"credit action: unknown action", parse_as<AdminCreditActionRequest>,
       with(kCredit, "action", "refund"), "action", "string_pattern_mismatch"},
      {"credit action: 10,000,000,000 micros", parse_as<AdminCreditActionRequest>,
       with(kCredit, "amount_micros", 10000000000)},
      {"credit action: one micro more", parse_as<AdminCreditActionRequest>,
       with(kCredit, "amount_micros", 10000000001), "amount_micros", "less_than_equal"},
      {"credit action: zero micros", parse_as<AdminCreditActionRequest>,
       with(kCredit, "amount_micros", 0), "amount_micros", "greater_than_equal"},
      {"credit action: reason of one character", parse_as<AdminCreditActionRequest>,
       with(kCredit, "reason", "x"), "reason", "string_too_short"},
      {"credit action: reason of 200 characters", parse_as<AdminCreditActionRequest>,
       with(kCredit, "reason", std::string(200, 'r'))},
      {"credit action: reason of 201 characters", parse_as<AdminCreditActionRequest>,
       with(kCredit, "reason", std::string(201, 'r')), "reason", "string_too_long"},
      {"subscription: ten seats", parse_as<SubscriptionOrderCreateRequest>,
       with(kSubscription, "seat_count", 10)},
      {"subscription: eleven seats", parse_as<SubscriptionOrderCreateRequest>,
       with(kSubscription, "seat_count", 11), "seat_count", "less_than_equal"},
      {"subscription: the free plan", parse_as<SubscriptionOrderCreateRequest>,
       with(kSubscription, "plan_code", "user_free"), "plan_code", "string_pattern_mismatch"},
      {"subscription: weekly", parse_as<SubscriptionOrderCreateRequest>,
       with(kSubscription, "billing_period", "weekly"), "billing_period",
       "string_pattern_mismatch"},
      {"price: zero and the largest price", parse_as<AdminBillingPriceCreateRequest>, kPrice},
      {"price: past the largest price", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "output_price_micros_per_million", 1000000000001),
       "output_price_micros_per_million", "less_than_equal"},
      {"price: negative", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "input_price_micros_per_million", -1), "input_price_micros_per_million",
       "greater_than_equal"},
      {"price: empty model alias", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "model_alias", ""), "model_alias", "string_too_short"},
      {"price: source of 2 characters", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "source", "hq")},
      {"price: source of 200 characters", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "source", std::string(200, 's'))},
      {"price: source of one character", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "source", "s"), "source", "string_too_short"},
      {"price: source of 201 characters", parse_as<AdminBillingPriceCreateRequest>,
       with(kPrice, "source", std::string(201, 's')), "source", "string_too_long"},
      {"payment: USD is accepted", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "currency", "USD")},
      {"payment: EUR", parse_as<PaymentAdapterEventRequest>, with(kPayment, "currency", "EUR"),
       "currency", "string_pattern_mismatch"},
      {"payment: another event type", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "event_type", "payment_refunded"), "event_type", "string_pattern_mismatch"},
      // A yearly team plan for ten seats: 10 x 1,290 CNY.
      {"payment: the dearest subscription order", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "amount_micros", 12900000000)},
      {"payment: the ceiling", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "amount_micros", 1000000000000)},
      {"payment: past the ceiling", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "amount_micros", 1000000000001), "amount_micros", "less_than_equal"},
      {"payment: occurred at 0", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "occurred_at", 0), "occurred_at", "greater_than_equal"},
      {"payment: reference of 3 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "provider_reference", "ref"), "provider_reference", "string_too_short"},
      {"payment: event id of 7 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "provider_event_id", "evt_001"), "provider_event_id", "string_too_short"},
      {"payment: every text at its longest", parse_as<PaymentAdapterEventRequest>,
       with(with(with(kPayment, "provider_event_id", std::string(300, 'e')), "order_id",
                 std::string(120, 'o')),
            "provider_reference", std::string(300, 'r'))},
      {"payment: event id of 301 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "provider_event_id", std::string(301, 'e')), "provider_event_id",
       "string_too_long"},
      {"payment: order id of 7 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "order_id", "ord_001"), "order_id", "string_too_short"},
      {"payment: order id of 121 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "order_id", std::string(121, 'o')), "order_id", "string_too_long"},
      {"payment: reference of 301 characters", parse_as<PaymentAdapterEventRequest>,
       with(kPayment, "provider_reference", std::string(301, 'r')), "provider_reference",
       "string_too_long"},
  });
  // None of these three bodies sets the field being read, so the values can only come from the
  // records' defaults. A new price is activated unless the body says otherwise.
  EXPECT_EQ(parse_record<BillingOrderCreateRequest>(kTopUp).currency, "CNY");
  EXPECT_TRUE(parse_record<AdminBillingPriceCreateRequest>(kPrice).activate);
  EXPECT_EQ(parse_record<SubscriptionOrderCreateRequest>(kSubscription).seat_count, 1);
}

TEST(BillingRecordsTest, AdminOrderCarriesTheOrderFieldsFirst) {
  // The list is exact in content and order. The account, the reconciliation fields and the event
  // count come after the order's own fields, so a new order field belongs before account_id and
  // has to be added here as well.
  const std::vector<std::string> expected = {"order_id",
                                             "order_type",
                                             "amount_micros",
                                             "currency",
                                             "status",
                                             "provider",
                                             "provider_order_id",
                                             "created_at",
                                             "updated_at",
                                             "paid_at",
                                             "refunded_at",
                                             "plan_code",
                                             "billing_period",
                                             "seat_count",
                                             "subscription_expires_at",
                                             "checkout_url",
                                             "checkout_expires_at",
                                             "account_id",
                                             "reconciliation_status",
                                             "reconciliation_detail",
                                             "provider_event_count"};
  // A default-constructed item is enough, because optional fields such as paid_at are written even
  // when they hold no value.
  EXPECT_EQ(testing::written_keys(AdminBillingOrderItem{}), expected);
}

TEST(BillingRecordsTest, EmptyBillingSummary) {
  // Parsing an empty object succeeds only if no field is required, so a new required field in the
  // summary would make this line throw.
  const auto summary = parse_record<PortalUserBillingSummary>(json::object());
  // The adjacent raw literals join into one string with no separators, so each comma must sit
  // inside a literal. The text fixes three kinds of emptiness: amounts are 0, unset optionals are
  // null, and lists are [] rather than null. It also fixes pending as the pricing mode and
  // unavailable as the payment mode when nothing is known.
  EXPECT_EQ(record_json_text(summary),
            R"({"currency":"CNY","available_micros":0,"frozen_micros":0,"reserved_micros":0,)"
            R"("spendable_micros":0,"preauthorization_enabled":false,"zero_balance_blocked":false,)"
            R"("total_spent_micros":0,"pending_request_count":0,"pricing_mode":"pending",)"
            R"("active_price_version_id":null,"pricing_source":null,)"
            R"("input_price_micros_per_million":null,"output_price_micros_per_million":null,)"
            R"("payment_mode":"unavailable","active_subscription":null,"recent_entries":[],)"
            R"("recent_orders":[]})");
}

TEST(BillingRecordsTest, ProviderReferenceIsHidden) {
  // Passing a pointer to the member ties the check to the field itself, so renaming or removing
  // the field stops the build instead of quietly dropping the check.
  testing::expect_member_hidden(&PaymentAdapterEventRequest::provider_reference);
}

}  // namespace
}  // namespace tessaron::protocol
