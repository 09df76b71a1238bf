/*
 * Runs the cashier checkout and refund flows against a real order store, with an adapter that
 * signs the requests and a loopback fake that answers them. An order starts in new_order, gets its
 * cashier number in checkout, and reaches refund_pending through a payment event and a prepare
 * step, which is where a refund begins. Faults are queued on the fake before the call they are to
 * spoil, and refusals are compared as a status and a detail text. The cases then read the store
 * again, since what a refused call leaves behind matters as much as its error.
 */
#include "relay/services/billing/cashier_flows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/services/common/errors.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/order_fixture.hpp"
#include "test_support/fake_cashier.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::services::cashier_flows_test {
namespace {

using Fault = testing::FakeCashier::Fault;
using Json = nlohmann::json;

constexpr std::string_view kAccount = "acct_pay";
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAppName = "tessaron_test";

CashierConfig cashier_config() {
  return {.api_base_url = "https://cashier.test/api",
          .app_name = std::string(kAppName),
          .app_secret = std::string(kSecret),
          .callback_url = "https://relay.test/v1/payments/cashier/callback",
          .return_url = "https://portal.test/billing",
          .expire_minutes = 15};
}

// A real store, the cashier fake on loopback reached as https://cashier.test,
// and the adapter on the store's clock.
struct CashierFlowTest : ::testing::Test {
  // Stays the first member: the fake and the adapter below take f.clock() in their initialisers,
  // and members are initialised in declaration order.
  store::OrderFixture f;
  testing::FakeCashier cashier{std::string(kAppName), std::string(kSecret), f.clock()};
  testing::HostMapTransport transport;
  int nonces = 0;
  // Yields "nonce-1", "nonce-2" and so on. The adapter's lambda calls this member through `this`
  // at the time of use, so a test can assign another generator after the adapter has been built.
  std::function<std::string()> next_nonce = [this] { return "nonce-" + std::to_string(++nonces); };
  CashierAdapter adapter{cashier_config(), f.clock(), [this] { return next_nonce(); }};
  CashierCallOptions options{.timeout = std::chrono::milliseconds(3'000)};

  // The fake's port is known only once it runs, so the host name used in cashier_config() is
  // mapped to it here.
  CashierFlowTest() {
    f.add_tenant(kAccount);
    transport.map("cashier.test", cashier.port());
  }

  // The key is prefixed with the account, giving "acct_pay:k-1" by default. A test that needs a
  // second order beside the default one passes a key of its own.
  protocol::BillingOrderItem new_order(std::int64_t micros = 10'000'000, std::string key = "k-1") {
    return f.store().create_billing_order(kAccount, micros, "CNY",
                                          std::string(kAccount) + ":" + key, CASHIER_PROVIDER);
  }
  // Dereferences the lookup unchecked, so the order must exist in the store under kAccount.
  protocol::BillingOrderItem stored(const protocol::BillingOrderItem& order) {
    return *f.store().billing_order(kAccount, order.order_id);
  }
  // Reads `options` at the call, so a timeout changed earlier in the test takes effect.
  protocol::BillingOrderItem checkout(const protocol::BillingOrderItem& order) {
    return create_cashier_checkout(adapter, transport, f.store(), order, kAccount,
                                   "Tessaron top-up", options);
  }
  protocol::BillingOrderItem refund(const protocol::BillingOrderItem& order) {
    return create_cashier_refund(adapter, transport, f.store(), order, kAccount, options);
  }
  // Checked out, paid through the verified payment event, and prepared for
  // a refund: the state the refund flow is called in.
  protocol::BillingOrderItem refund_pending_order() {
    // Checkout comes first because the payment event below is named after the cashier number that
    // it binds.
    const auto bound = checkout(new_order());
    // The event id has the form "PAYMENT_SUCCESS:PC000001", the same form
    // to_payment_adapter_event() gives a verified callback.
    f.store().apply_verified_payment_event(
        CASHIER_PROVIDER, "PAYMENT_SUCCESS:" + *bound.provider_order_id, "payment_succeeded",
        bound.order_id, bound.amount_micros, "CNY", "trade-" + bound.order_id, f.now());
    return f.store().prepare_verified_billing_refund(kAccount, bound.order_id, CASHIER_PROVIDER);
  }
};

// The refusal a call raises, as (status, detail).
std::pair<int, std::string> refusal_of(const std::function<void()>& call) {
  // Only BusinessError is turned into a pair; another exception escapes and fails the test. A call
  // that returns normally gives status 0, which matches no expected refusal and shows up readably
  // in the failure.
  try {
    call();
  } catch (const BusinessError& e) {
    const auto answer = business_error_answer(e);
    return {answer.status, std::string(answer.detail)};
  }
  return {0, "no error"};
}

TEST_F(CashierFlowTest, CheckoutBindsTheCashierOrderAndAnswersItsPage) {
  // Both the returned item and the stored row are checked, because the cashier number has to be
  // written to the store and not merely echoed to the caller.
  const auto order = new_order();
  const auto result = checkout(order);
  EXPECT_EQ(result.order_id, order.order_id);
  EXPECT_EQ(result.status, "pending");
  EXPECT_EQ(result.provider_order_id, "PC000001");
  EXPECT_EQ(result.checkout_url, "https://cashier.test/pay/PC000001");
  // 08:15 at +08:00 is 00:15 UTC, which is midnight plus the configured 15 minutes.
  EXPECT_EQ(result.checkout_expires_at, "2026-01-01T08:15:00+08:00");
  EXPECT_EQ(stored(order).provider_order_id, "PC000001");

  const auto received = cashier.received();
  // ASSERT, because the lines below index the first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].signature_valid);
  EXPECT_EQ(received[0].target, "/api/pay/orders");
  const Json body = Json::parse(received[0].body);
  EXPECT_EQ(body["merchantOrderNo"], order.order_id);
  // 10'000'000 micros at 10'000 micros a cent make 1000 cents.
  EXPECT_EQ(body["amountCent"], 1000);
  EXPECT_EQ(body["channel"], "ALIPAY");
  EXPECT_EQ(body["description"], "Tessaron top-up");
  // short_hash of "acct_pay", from Python's hashlib.
  EXPECT_EQ(body["metadata"], (Json{{"source", "tessaron"},
                                    {"orderType", "credit_topup"},
                                    {"planCode", nullptr},
                                    {"accountHash", "0968b57f6f499323"}}));

  // The cashier host is the deployment's own setting: https only, no
  // address policy.
  const auto calls = transport.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].protocols, platform::AllowedProtocols::kHttpsOnly);
  EXPECT_FALSE(calls[0].policed);
}

TEST_F(CashierFlowTest, CheckoutCrossChecksLeaveTheOrderPendingAndUnbound) {
  struct Case {
    Fault fault;
    int status;
    std::string detail;
  };
  // Answers that fail or cannot be parsed share one text; answers that parse but contradict the
  // request have a text for the field that is wrong.
  const Case cases[] = {
      {Fault::kSuccessFalse, 502, "cashier order creation failed"},
      {Fault::kNotJson, 502, "cashier order creation failed"},
      {Fault::kServerError, 502, "cashier order creation failed"},
      {Fault::kDataArray, 502, "cashier order response is invalid"},
      {Fault::kWrongOrderNumber, 502, "cashier order response does not match"},
      {Fault::kAmountOffByOne, 502, "cashier order amount does not match"},
      {Fault::kHttpCashierUrl, 502, "cashier checkout URL is invalid"},
  };
  // One order serves all the cases, which works only as long as a refused checkout leaves it
  // pending and unbound.
  const auto order = new_order();
  for (const auto& c : cases) {
    // Several cases share a detail text, so the fault's number is added to tell them apart.
    SCOPED_TRACE(c.detail + " " + std::to_string(static_cast<int>(c.fault)));
    cashier.push_fault(c.fault);
    EXPECT_EQ(refusal_of([&] { (void)checkout(order); }), std::make_pair(c.status, c.detail));
    EXPECT_EQ(stored(order).status, "pending");
    EXPECT_EQ(stored(order).provider_order_id, std::nullopt);
    EXPECT_EQ(f.order_events(order.order_id), 1) << "only the creation";
  }
  // One request a case: the refusals come from judging the cashier's answer, not from a check made
  // before sending.
  EXPECT_EQ(cashier.received().size(), std::size(cases));
  // The cashier then answers as it should, and the same order goes through.
  EXPECT_EQ(checkout(order).provider_order_id, "PC000001");
}

TEST_F(CashierFlowTest, CheckoutThatTimesOutStoresNothing) {
  options.timeout = std::chrono::milliseconds(300);
  cashier.push_fault(Fault::kHang);
  const auto order = new_order();
  // Real time is measured here, not the store's clock. The five-second bound is far above the 300
  // ms timeout, so a slow machine does not fail the test.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal_of([&] { (void)checkout(order); }),
            std::make_pair(502, std::string("cashier order creation failed")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Released only after the elapsed time has been taken, so the release cannot be what ended the
  // call.
  cashier.release();
  EXPECT_EQ(stored(order).provider_order_id, std::nullopt);
}

TEST_F(CashierFlowTest, RetriedCheckoutKeepsTheFirstCashierNumber) {
  const auto order = new_order();
  EXPECT_EQ(checkout(order).provider_order_id, "PC000001");
  // Passes the copy taken before the first checkout, whose own cashier number is still unset, so
  // the earlier binding has to be found in the store.
  const auto again = checkout(order);
  EXPECT_EQ(again.provider_order_id, "PC000001");
  EXPECT_EQ(again.checkout_url, "https://cashier.test/pay/PC000001");
  const auto received = cashier.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].headers.get("X-Pay-Nonce"), received[1].headers.get("X-Pay-Nonce"));

  // A different cashier number for an order already bound is a conflict, answered with 409, and
  // the first number stays.
  cashier.push_fault(Fault::kFreshOrderNumber);
  EXPECT_EQ(refusal_of([&] { (void)checkout(order); }),
            std::make_pair(409, std::string("cashier order binding failed")));
  EXPECT_EQ(stored(order).provider_order_id, "PC000001");
}

TEST_F(CashierFlowTest, CheckoutRefusalsBeforeAnyCall) {
  CashierConfig unconfigured = cashier_config();
  // Without the secret the adapter is unavailable, which checkout reports as 503.
  unconfigured.app_secret.reset();
  const CashierAdapter off(unconfigured, f.clock(), [] { return "n"; });
  const auto order = new_order();
  EXPECT_EQ(refusal_of([&] {
              (void)create_cashier_checkout(off, transport, f.store(), order, kAccount, "x",
                                            options);
            }),
            std::make_pair(503, std::string("payment provider is not configured")));

  // One micro over 1000 cents: the amount is no whole number of cents, so amountCent could not
  // express it.
  const auto odd = new_order(10'000'001, "k-odd");
  EXPECT_EQ(refusal_of([&] { (void)checkout(odd); }),
            std::make_pair(409, std::string("billing order amount is invalid")));

  // A nonce that would smuggle a header is refused before sending.
  next_nonce = [] { return std::string("a\r\nb"); };
  EXPECT_EQ(refusal_of([&] { (void)checkout(order); }),
            std::make_pair(502, std::string("cashier order creation failed")));
  // Checked once at the end, so it covers all three refusals above.
  EXPECT_TRUE(transport.calls().empty());
  EXPECT_TRUE(cashier.received().empty());
}

TEST_F(CashierFlowTest, CheckoutOfAnOrderTheStoreDoesNotHoldIsNotBound) {
  auto ghost = new_order();
  // A local copy with an id the store has no row for; the refusal carries the text of a failed
  // binding.
  ghost.order_id = "ord_000000000000000000000000";
  EXPECT_EQ(refusal_of([&] { (void)checkout(ghost); }),
            std::make_pair(409, std::string("cashier order binding failed")));
}

TEST_F(CashierFlowTest, UnreachableCashierIsACreationFailure) {
  std::uint16_t closed_port = 0;
  {
    // Starting a fake and destroying it yields a port that was just in use and has no listener
    // now, with no fixed number to pick.
    testing::FakeCashier gone{"x_app", std::string(kSecret), f.clock()};
    closed_port = gone.port();
  }
  transport.map("cashier.test", closed_port);
  const auto order = new_order();
  EXPECT_EQ(refusal_of([&] { (void)checkout(order); }),
            std::make_pair(502, std::string("cashier order creation failed")));
  EXPECT_EQ(stored(order).provider_order_id, std::nullopt);
}

// --- Refunds ---

TEST_F(CashierFlowTest, RefundSucceedsWithTheCashierRefundNumberAsReference) {
  const auto pending = refund_pending_order();
  ASSERT_EQ(pending.status, "refund_pending");
  const auto refunded = refund(pending);
  EXPECT_EQ(refunded.status, "refunded");
  EXPECT_TRUE(refunded.refunded_at.has_value());
  EXPECT_EQ(stored(pending).status, "refunded");

  const auto received = cashier.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[1].signature_valid);
  EXPECT_EQ(received[1].target, "/api/pay/orders/PC000001/refunds");
  const Json body = Json::parse(received[1].body);
  // The refund number is derived from the order id, so a retry asks for the same refund and not
  // for a second one.
  EXPECT_EQ(body["merchantRefundNo"], "tn_ref_" + pending.order_id);
  EXPECT_EQ(body["amountCent"], 1000);
  EXPECT_EQ(body["reason"], "用户申请退款");
  const Json event = Json::parse(f.last_event_metadata(pending.order_id));
  // The event keeps a hash of the cashier's refund number.
  EXPECT_EQ(event["provider_refund_reference_hash"], store::hash_secret("RF000002"));
}

TEST_F(CashierFlowTest, RefundCrossChecksLeaveTheOrderRefundPending) {
  struct Case {
    Fault fault;
    int status;
    std::string detail;
  };
  // A failed or unreadable answer does not tell whether the refund went through, so the text asks
  // for a retry and the order stays refund_pending.
  const std::string pending_text = "cashier refund is pending; retry to confirm the result";
  const Case cases[] = {
      {Fault::kSuccessFalse, 502, pending_text},
      {Fault::kNotJson, 502, pending_text},
      {Fault::kServerError, 502, pending_text},
      {Fault::kDataArray, 502, "cashier refund response is invalid"},
      {Fault::kWrongOrderNumber, 502, "cashier refund response does not match"},
      {Fault::kWrongRefundNumber, 502, "cashier refund response does not match"},
      {Fault::kAmountOffByOne, 502, "cashier refund amount does not match"},
      {Fault::kProcessing, 409, "cashier refund is processing; retry later to confirm the result"},
  };
  const auto pending = refund_pending_order();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail + " " + std::to_string(static_cast<int>(c.fault)));
    cashier.push_fault(c.fault);
    EXPECT_EQ(refusal_of([&] { (void)refund(pending); }), std::make_pair(c.status, c.detail));
    EXPECT_EQ(stored(pending).status, "refund_pending");
  }
  // Every attempt asked for the same refund, so the cashier holds one.
  const auto received = cashier.received();
  // The extra one is the checkout made by refund_pending_order(): eight cases give nine requests,
  // and the loop below starts at index 1 to skip it.
  ASSERT_EQ(received.size(), 1 + std::size(cases));
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(Json::parse(received[i].body)["merchantRefundNo"], "tn_ref_" + pending.order_id);
  }
  EXPECT_EQ(refund(pending).status, "refunded");
}

TEST_F(CashierFlowTest, RefundRefusals) {
  // Never checked out, so there is no cashier number to refund against.
  const auto unbound = new_order();
  EXPECT_EQ(refusal_of([&] { (void)refund(unbound); }),
            std::make_pair(409, std::string("cashier order is not linked")));

  // Bound but never paid: the cashier answers, the store refuses to record.
  const auto bound = checkout(new_order(10'000'000, "k-2"));
  EXPECT_EQ(refusal_of([&] { (void)refund(bound); }),
            std::make_pair(409, std::string("billing order is not awaiting a verified refund")));
  EXPECT_EQ(stored(bound).status, "pending");

  // Only this copy gets the odd amount; the stored order is unchanged.
  auto odd = bound;
  odd.amount_micros = 10'000'001;
  EXPECT_EQ(refusal_of([&] { (void)refund(odd); }),
            std::make_pair(409, std::string("billing order amount is invalid")));

  CashierConfig unconfigured = cashier_config();
  // A missing return URL is enough to make the adapter unavailable. Here that gives the 502 retry
  // text, whereas checkout answers 503.
  unconfigured.return_url.reset();
  const CashierAdapter off(unconfigured, f.clock(), [] { return "n"; });
  EXPECT_EQ(
      refusal_of([&] {
        (void)create_cashier_refund(off, transport, f.store(), bound, kAccount, options);
      }),
      std::make_pair(502, std::string("cashier refund is pending; retry to confirm the result")));
}

}  // namespace
}  // namespace tessaron::relay::services::cashier_flows_test
