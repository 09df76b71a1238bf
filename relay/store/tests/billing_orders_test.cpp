// Orders and subscriptions: the state machine over every start status and
// operation, idempotent creation, subscription periods and plans, verified
// payments and refunds, provider binding and reconciliation.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/store/billing_internal.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/tests/order_fixture.hpp"

namespace tessaron::relay::store {
namespace {

using protocol::BillingOrderItem;

constexpr std::int64_t DAY = 86'400;
// Taken from the store's own constants, so the expected expiries below follow the store if a
// period's length changes.
constexpr std::int64_t MONTH = MONTHLY_SUBSCRIPTION_SECONDS;
constexpr std::int64_t YEAR = YEARLY_SUBSCRIPTION_SECONDS;

enum class Kind { topup, subscription };

// Drives one order of one account through the store's own operations.
class OrderDriver {
 public:
  // Keeps a reference to the fixture, which must outlive the driver. The account has to exist in
  // it already, since nothing here adds one.
  OrderDriver(OrderFixture& f, std::string tenant) : f_(f), tenant_(std::move(tenant)) {}

  // Without a key each call makes up a new one, acct:key-1, then acct:key-2, so repeated calls
  // create separate orders. A test of idempotency passes its own key instead. Subscriptions made
  // here are one seat of user_pro for a month.
  BillingOrderItem create(Kind kind, std::string_view provider, std::string key = "") {
    if (key.empty()) key = tenant_ + ":key-" + std::to_string(++keys_);
    if (kind == Kind::topup) {
      return f_.store().create_billing_order(tenant_, TEN_CNY, "CNY", key, provider);
    }
    return f_.store().create_subscription_order(tenant_, "user_pro", "monthly", 1, 59'000'000,
                                                "CNY", key, provider);
  }

  // A verified payment with a fresh event id and reference.
  protocol::PaymentAdapterEventResponse pay_event(const BillingOrderItem& order) {
    // One counter feeds both the event id and the reference, since the store refuses a reference
    // that was used before. The account name keeps drivers of different accounts apart; two
    // drivers of one account on the same fixture would repeat each other's ids.
    const std::string n = std::to_string(++events_);
    return f_.store().apply_verified_payment_event(
        order.provider, "evt-" + tenant_ + "-" + n, "payment_succeeded", order.order_id,
        order.amount_micros, order.currency, "ref-" + tenant_ + "-" + n, f_.now());
  }

  // The provider picks the route: a cashier order is paid through a payment event, a development
  // order through the operation for its type. The argument is a snapshot and keeps its old status,
  // so callers go on with the returned item.
  BillingOrderItem pay(const BillingOrderItem& order) {
    if (order.provider != DEVELOPMENT) return pay_event(order).order;
    if (order.order_type == ORDER_TYPE_CREDIT_TOPUP) {
      return f_.store().complete_development_billing_order(tenant_, order.order_id);
    }
    return f_.store().activate_development_subscription_order(tenant_, order.order_id);
  }

  // For a cashier order this works from paid as well as from refund_pending, because applying a
  // verified refund does not require a preparation. Development orders have one refund operation
  // per order type, and each refuses the other type.
  BillingOrderItem refund(const BillingOrderItem& order) {
    if (order.provider != DEVELOPMENT) {
      return f_.store().apply_verified_billing_refund(tenant_, order.order_id, order.provider,
                                                      "refund-ref");
    }
    if (order.order_type == ORDER_TYPE_CREDIT_TOPUP) {
      return f_.store().refund_development_billing_order(tenant_, order.order_id);
    }
    return f_.store().refund_development_subscription_order(tenant_, order.order_id);
  }

  // A new order brought to `status` the way the system gets it there.
  BillingOrderItem at(Kind kind, std::string_view provider, std::string_view status) {
    // Statuses are reached through real operations rather than by writing the column, so the
    // ledger entries and order events that belong to them exist too. Each step starts from the one
    // before: pending, then paid, then refund_pending, refunded or expired.
    auto order = create(kind, provider);
    if (status == ORDER_STATUS_PENDING) return order;
    order = pay(order);
    if (status == ORDER_STATUS_PAID) return order;
    if (status == ORDER_STATUS_REFUND_PENDING) {
      return f_.store().prepare_verified_billing_refund(tenant_, order.order_id, order.provider);
    }
    if (status == ORDER_STATUS_REFUNDED) return refund(order);
    // What is left is taken as expired, which needs a subscription, since the order's own expiry
    // is dereferenced. That time is passed as an argument and the fixture's clock stays where it
    // was, so a test that goes on after the end must move the clock itself.
    f_.store().reconcile_subscription(tenant_, *order.subscription_expires_at);
    // Reconciliation returns the subscription still in force, not the one that ended, so the order
    // is read again.
    return *f_.store().billing_order(tenant_, order.order_id);
  }

  const std::string& tenant() const { return tenant_; }

 private:
  OrderFixture& f_;
  std::string tenant_;
  int keys_ = 0;
  int events_ = 0;
};

// --- The state machine ---

struct TransitionCase {
  const char* name;
  Kind kind;
  std::string_view provider;
  // Status that OrderDriver::at() brings the order to before the operation runs.
  std::string_view start;
  // A name from the table in run_operation, optionally followed by _at_expiry.
  const char* operation;
  std::string_view result;  // the status after, or the exact error text
  // Change of the available balance in micros made by the operation alone; what it took to reach
  // the start status is not counted.
  std::int64_t balance_change;
  // Order events added by the operation alone, so 0 also says that a repeated or refused call left
  // no trace in the history.
  std::int64_t events_written;
};

// Reduces an outcome to one string, the resulting status or the text of the StoreError, so that a
// single column of a case can expect either.
std::string run_operation(OrderFixture& f, OrderDriver& d, const BillingOrderItem& order,
                          std::string_view operation) {
  auto& s = f.store();
  const auto& t = d.tenant();
  const auto& id = order.order_id;
  // Operations named "…_at_expiry" run at the subscription's end.
  if (operation.ends_with("_at_expiry")) {
    // Operations without a time argument go by the store's clock, so the clock itself is moved. It
    // lands exactly on the expiry, the first second at which the subscription no longer counts.
    f.clock().set_unix_seconds(*order.subscription_expires_at);
    // The table below holds the bare names: reconcile_at_expiry is looked up as reconcile.
    operation.remove_suffix(std::string_view("_at_expiry").size());
  }
  // Building the table runs nothing; one entry is called further down. The lambdas refer to locals
  // of this call, so the table must not outlive it.
  const std::map<std::string_view, std::function<BillingOrderItem()>> operations = {
      {"development_pay", [&] { return s.complete_development_billing_order(t, id); }},
      {"development_refund", [&] { return s.refund_development_billing_order(t, id); }},
      {"development_activate", [&] { return s.activate_development_subscription_order(t, id); }},
      {"development_refund_subscription",
       [&] { return s.refund_development_subscription_order(t, id); }},
      {"payment_event", [&] { return d.pay_event(order).order; }},
      {"validate", [&] { return s.validate_verified_billing_refund(t, id, order.provider); }},
      {"prepare", [&] { return s.prepare_verified_billing_refund(t, id, order.provider); }},
      {"prepare_as_development",
       [&] { return s.prepare_verified_billing_refund(t, id, DEVELOPMENT); }},
      {"apply", [&] { return s.apply_verified_billing_refund(t, id, order.provider, "ref-9"); }},
      {"reconcile",
       [&] {
         // The return value is the account's valid subscription and is empty once this order has
         // expired, so the status is taken from the order itself.
         s.reconcile_subscription(t, f.now());
         return *s.billing_order(t, id);
       }},
  };
  try {
    // A misspelled operation name makes at() throw std::out_of_range, which the handler below does
    // not catch, so the test fails instead of comparing text.
    return operations.at(operation)().status;
  } catch (const StoreError& e) {
    return e.what();
  }
}

TEST(BillingOrderTransitions, EveryStatusAndOperationEndsAsTheStateMachineSays) {
  const std::string_view not_development = "billing order provider is not development demo";
  // The money columns show that a top-up's amount leaves the balance once whichever way the refund
  // goes: preparation takes 10,000,000 and applying it then takes 0, while applying without
  // preparation takes 10,000,000 in one step. Subscriptions move no money when refunded or
  // expired; their sole balance change is the welcome credit at payment.
  const TransitionCase cases[] = {
      // Development top-up.
      {"dev top-up is paid", Kind::topup, DEVELOPMENT, "pending", "development_pay", "paid",
       TEN_CNY, 1},
      {"dev top-up paid again is unchanged", Kind::topup, DEVELOPMENT, "paid", "development_pay",
       "paid", 0, 0},
      {"dev top-up refunded is not payable", Kind::topup, DEVELOPMENT, "refunded",
       "development_pay", "billing order is not payable", 0, 0},
      {"dev top-up pending cannot be refunded", Kind::topup, DEVELOPMENT, "pending",
       "development_refund", "only paid billing orders can be refunded", 0, 0},
      {"dev top-up is refunded", Kind::topup, DEVELOPMENT, "paid", "development_refund", "refunded",
       -TEN_CNY, 1},
      {"dev top-up refunded again is unchanged", Kind::topup, DEVELOPMENT, "refunded",
       "development_refund", "refunded", 0, 0},
      {"dev top-up cannot be activated", Kind::topup, DEVELOPMENT, "pending",
       "development_activate", "billing order is not a supported subscription", 0, 0},
      {"dev top-up is no subscription to refund", Kind::topup, DEVELOPMENT, "paid",
       "development_refund_subscription", "billing order is not a subscription", 0, 0},
      {"a refund through another provider is refused", Kind::topup, CASHIER, "paid",
       "prepare_as_development", "billing order provider does not match refund provider", 0, 0},
      // Cashier top-up.
      {"cashier top-up refuses development pay", Kind::topup, CASHIER, "pending", "development_pay",
       not_development, 0, 0},
      {"cashier top-up refuses development refund", Kind::topup, CASHIER, "paid",
       "development_refund", not_development, 0, 0},
      {"cashier top-up refuses development activation", Kind::topup, CASHIER, "pending",
       "development_activate", not_development, 0, 0},
      {"cashier top-up is paid by its event", Kind::topup, CASHIER, "pending", "payment_event",
       "paid", TEN_CNY, 1},
      {"cashier top-up paid is not pending payment", Kind::topup, CASHIER, "paid", "payment_event",
       "billing order is not pending payment", 0, 0},
      {"cashier top-up refunded is not pending payment", Kind::topup, CASHIER, "refunded",
       "payment_event", "billing order is not pending payment", 0, 0},
      {"cashier top-up check changes nothing", Kind::topup, CASHIER, "paid", "validate", "paid", 0,
       0},
      {"cashier top-up pending fails the check", Kind::topup, CASHIER, "pending", "validate",
       "only paid billing orders can be refunded", 0, 0},
      {"cashier top-up pending cannot be prepared", Kind::topup, CASHIER, "pending", "prepare",
       "only paid billing orders can be refunded", 0, 0},
      {"cashier top-up preparation holds the amount", Kind::topup, CASHIER, "paid", "prepare",
       "refund_pending", -TEN_CNY, 1},
      {"cashier top-up prepared again is unchanged", Kind::topup, CASHIER, "refund_pending",
       "prepare", "refund_pending", 0, 0},
      {"cashier top-up refunded is not prepared again", Kind::topup, CASHIER, "refunded", "prepare",
       "refunded", 0, 0},
      {"cashier top-up applied without preparation", Kind::topup, CASHIER, "paid", "apply",
       "refunded", -TEN_CNY, 1},
      {"cashier top-up applied after preparation", Kind::topup, CASHIER, "refund_pending", "apply",
       "refunded", 0, 1},
      {"cashier top-up applied again is unchanged", Kind::topup, CASHIER, "refunded", "apply",
       "refunded", 0, 0},
      {"cashier top-up pending is not awaiting a refund", Kind::topup, CASHIER, "pending", "apply",
       "billing order is not awaiting a verified refund", 0, 0},
      // Development subscription.
      {"dev subscription is activated with the welcome credit", Kind::subscription, DEVELOPMENT,
       "pending", "development_activate", "paid", TEN_CNY, 1},
      {"dev subscription activated again is unchanged", Kind::subscription, DEVELOPMENT, "paid",
       "development_activate", "paid", 0, 0},
      {"dev subscription refunded is not payable", Kind::subscription, DEVELOPMENT, "refunded",
       "development_activate", "subscription order is not payable", 0, 0},
      {"dev subscription expired is not payable", Kind::subscription, DEVELOPMENT, "expired",
       "development_activate", "subscription order is not payable", 0, 0},
      {"dev subscription is no top-up", Kind::subscription, DEVELOPMENT, "pending",
       "development_pay", "billing order is not a credit top-up", 0, 0},
      {"dev subscription is no top-up to refund", Kind::subscription, DEVELOPMENT, "paid",
       "development_refund", "billing order is not a credit top-up", 0, 0},
      {"dev subscription pending cannot be refunded", Kind::subscription, DEVELOPMENT, "pending",
       "development_refund_subscription", "only paid subscription orders can be refunded", 0, 0},
      {"dev subscription is refunded keeping the welcome credit", Kind::subscription, DEVELOPMENT,
       "paid", "development_refund_subscription", "refunded", 0, 1},
      {"dev subscription refunded again is unchanged", Kind::subscription, DEVELOPMENT, "refunded",
       "development_refund_subscription", "refunded", 0, 0},
      {"dev subscription expired cannot be refunded", Kind::subscription, DEVELOPMENT, "expired",
       "development_refund_subscription", "only paid subscription orders can be refunded", 0, 0},
      {"dev subscription at its end cannot be refunded", Kind::subscription, DEVELOPMENT, "paid",
       "development_refund_subscription_at_expiry", "expired subscription cannot be refunded", 0,
       0},
      {"dev subscription expires at its end", Kind::subscription, DEVELOPMENT, "paid",
       "reconcile_at_expiry", "expired", 0, 1},
      {"dev subscription before its end stays paid", Kind::subscription, DEVELOPMENT, "paid",
       "reconcile", "paid", 0, 0},
      // Cashier subscription.
      {"cashier subscription refuses development activation", Kind::subscription, CASHIER,
       "pending", "development_activate", not_development, 0, 0},
      {"cashier subscription refuses development refund", Kind::subscription, CASHIER, "paid",
       "development_refund_subscription", not_development, 0, 0},
      {"cashier subscription is paid with the welcome credit", Kind::subscription, CASHIER,
       "pending", "payment_event", "paid", TEN_CNY, 1},
      {"cashier subscription preparation moves no money", Kind::subscription, CASHIER, "paid",
       "prepare", "refund_pending", 0, 1},
      {"cashier subscription applied after preparation", Kind::subscription, CASHIER,
       "refund_pending", "apply", "refunded", 0, 1},
      {"cashier subscription applied without preparation", Kind::subscription, CASHIER, "paid",
       "apply", "refunded", 0, 1},
      {"cashier subscription expired is not awaiting a refund", Kind::subscription, CASHIER,
       "expired", "apply", "billing order is not awaiting a verified refund", 0, 0},
      {"cashier subscription expired cannot be prepared", Kind::subscription, CASHIER, "expired",
       "prepare", "only paid billing orders can be refunded", 0, 0},
      {"cashier subscription at its end fails the check", Kind::subscription, CASHIER, "paid",
       "validate_at_expiry", "expired subscription cannot be refunded", 0, 0},
      {"cashier subscription paid at its end cannot be refunded", Kind::subscription, CASHIER,
       "paid", "apply_at_expiry", "expired subscription cannot be refunded", 0, 0},
      {"cashier subscription prepared before its end is refunded after it", Kind::subscription,
       CASHIER, "refund_pending", "apply_at_expiry", "refunded", 0, 1},
      {"cashier subscription being refunded is not expired", Kind::subscription, CASHIER,
       "refund_pending", "reconcile_at_expiry", "refund_pending", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so neither balances nor the account's welcome credit carry over
    // from one case to the next.
    OrderFixture f;
    f.add_tenant("acct");
    OrderDriver driver(f, "acct");
    const auto order = driver.at(c.kind, c.provider, c.start);
    // The later figures mean nothing from another start status, so a miss here ends the whole
    // test, including the cases after it.
    ASSERT_EQ(order.status, c.start);
    // Measured after the start status is reached. For a paid top-up the balance is already
    // 10,000,000 here, and a refund shows up as -10,000,000.
    const auto balance = f.available("acct");
    const auto events = f.order_events(order.order_id);
    EXPECT_EQ(run_operation(f, driver, order, c.operation), c.result);
    // Status names contain no space and the error texts do, so a result with a space is an error,
    // after which the stored order must still have its start status. A result such as
    // refund_pending must be the stored status itself.
    EXPECT_EQ(f.store().billing_order("acct", order.order_id)->status,
              c.result.find(' ') == std::string_view::npos ? c.result : c.start);
    EXPECT_EQ(f.available("acct") - balance, c.balance_change);
    EXPECT_EQ(f.order_events(order.order_id) - events, c.events_written);
  }
}

// Metadata is compared as exact text: keys in alphabetical order, no spaces. A change in how it is
// serialized breaks these lines even when the content is the same.
TEST(BillingOrderTransitions, EachChangeWritesItsEventWithCanonicalMetadata) {
  OrderFixture f;
  f.add_tenant("acct");
  auto& s = f.store();
  const auto topup = s.create_billing_order("acct", TEN_CNY, "CNY", "acct:topup-1", DEVELOPMENT);
  EXPECT_EQ(f.last_event_metadata(topup.order_id),
            R"({"amount_micros":10000000,"currency":"CNY"})");
  s.complete_development_billing_order("acct", topup.order_id);
  // The payment event carries the idempotency key of the ledger entry it caused, so an order's
  // history leads to its money.
  EXPECT_EQ(f.last_event_metadata(topup.order_id),
            R"({"ledger_idempotency_key":"billing-order-paid:)" + topup.order_id + R"("})");

  const auto sub = s.create_subscription_order("acct", "user_team", "yearly", 6, 774'000'000, "CNY",
                                               "acct:team-1", DEVELOPMENT);
  EXPECT_EQ(f.last_event_metadata(sub.order_id),
            R"({"amount_micros":774000000,"billing_period":"yearly","currency":"CNY",)"
            R"("order_type":"subscription","plan_code":"user_team","seat_count":6})");
  // The expected expiry below is taken from this returned order, so the event and the answer to
  // the caller have to agree.
  const auto paid = s.activate_development_subscription_order("acct", sub.order_id);
  EXPECT_EQ(f.last_event_metadata(sub.order_id),
            R"({"billing_period":"yearly","plan_code":"user_team","seat_count":6,)"
            R"("subscription_expires_at":)" +
                std::to_string(*paid.subscription_expires_at) + "}");

  // Creation and payment happen without moving the clock, so created_at cannot tell them apart;
  // rowid gives the order in which they were written.
  const auto row = f.db().query_one(
      "SELECT from_status, to_status, provider, tenant_id, created_at, event_id "
      "FROM billing_order_events WHERE order_id = ?1 ORDER BY rowid DESC LIMIT 1",
      {sub.order_id});
  EXPECT_EQ(row->text("from_status"), "pending");
  EXPECT_EQ(row->text("to_status"), "paid");
  EXPECT_EQ(row->text("provider"), DEVELOPMENT);
  EXPECT_EQ(row->text("tenant_id"), "acct");
  EXPECT_EQ(row->integer("created_at"), f.now());
  EXPECT_EQ(row->text("event_id").size(), 4u + 24u);
  EXPECT_TRUE(row->text("event_id").starts_with("ore_"));
  EXPECT_TRUE(sub.order_id.starts_with("ord_"));
  EXPECT_EQ(sub.order_id.size(), 4u + 24u);
  // The first event has no earlier status and stores NULL there, not an empty string. Code that
  // reads the history has to allow for it.
  const auto creation = f.db().query_one(
      "SELECT from_status FROM billing_order_events WHERE order_id = ?1 ORDER BY rowid LIMIT 1",
      {sub.order_id});
  EXPECT_TRUE(creation->is_null("from_status"));
}

// An order of another account answers exactly like an id that does not exist, with NotFoundError
// carrying the id that was asked for, so the answer does not reveal whether the order exists
// elsewhere.
TEST(BillingOrderTransitions, AMissingOrderOrOneOfAnotherAccountIsNotFoundByItsId) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_tenant("other");
  const auto order =
      f.store().create_billing_order("acct", TEN_CNY, "CNY", "acct:topup-1", DEVELOPMENT);
  for (const std::string& id : {order.order_id, std::string("ord_missing")}) {
    SCOPED_TRACE(id);
    try {
      f.store().complete_development_billing_order("other", id);
      // Reached when the call returns normally; without it a payment across accounts would pass
      // unnoticed at this point.
      ADD_FAILURE() << "no error";
    } catch (const NotFoundError& e) {
      EXPECT_EQ(e.key(), id);
    }
    EXPECT_FALSE(f.store().billing_order("other", id).has_value());
  }
  // The refused attempts must also leave the owner's order as it was.
  EXPECT_EQ(f.store().billing_order("acct", order.order_id)->status, "pending");
}

// --- Concurrency ---

TEST(BillingOrderConcurrency, TwoDevelopmentPaymentsOfOneOrderCreditOnceAndBothSeeItPaid) {
  OrderFixture f;
  f.add_tenant("acct");
  const auto order =
      f.store().create_billing_order("acct", TEN_CNY, "CNY", "acct:topup-1", DEVELOPMENT);
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // slot without a lock.
  std::vector<std::string> answers(2);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Both threads spin until go is set, which brings their calls close together; started one by
    // one, the first could be done before the second exists.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // An exception that leaves a thread's function ends the process through std::terminate, so
      // it is turned into text and compared after the join.
      try {
        answers[i] = f.store().complete_development_billing_order("acct", order.order_id).status;
      } catch (const std::exception& e) {
        answers[i] = e.what();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // The thread that comes second gets the paid order back, as any repeated development payment
  // does, rather than an error about its status.
  EXPECT_EQ(answers, (std::vector<std::string>{"paid", "paid"}));
  // The answers alone would not show a double credit, so the ledger and the status events are
  // counted as well.
  EXPECT_EQ(f.entries("acct", "topup"), 1);
  EXPECT_EQ(f.db()
                .query_one("SELECT COUNT(*) AS n FROM billing_order_events WHERE order_id = ?1 "
                           "AND from_status = 'pending' AND to_status = 'paid'",
                           {order.order_id})
                ->integer("n"),
            1);
}

// Uses the same starting signal as the payment test above, with a key that both threads share and
// once for each kind of order.
TEST(BillingOrderConcurrency, TwoCreationsWithOneKeyMakeOneOrderForBoth) {
  for (Kind kind : {Kind::topup, Kind::subscription}) {
    SCOPED_TRACE(kind == Kind::topup ? "top-up" : "subscription");
    OrderFixture f;
    f.add_tenant("acct");
    OrderDriver driver(f, "acct");
    std::vector<std::string> ids(2);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // Each thread has its own driver, because the counters inside one are plain integers and
        // not made for concurrent use.
        OrderDriver own(f, "acct");
        try {
          ids[i] = own.create(kind, CASHIER, "acct:same-key").order_id;
        } catch (const std::exception& e) {
          ids[i] = e.what();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // A thread that failed would leave its error text here instead of the order id.
    EXPECT_EQ(ids[0], ids[1]);
    // Also catches the case where both threads fail with the same text, which the comparison above
    // would let through.
    EXPECT_EQ(f.store().admin_billing_order_count(), 1);
    // The creation event is written once as well; the second caller adds nothing to the history.
    EXPECT_EQ(f.order_events(ids[0]), 1);
  }
}

// --- Creation ---

TEST(BillingOrderCreation, ARepeatedKeyGivesTheFirstOrderOnlyWhenEveryFieldAgrees) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_tenant("other");
  auto& s = f.store();
  // These two orders own the keys acct:topup and acct:team, and the cases below send requests
  // against them. The amounts differ, 10,000,000 and 645,000,000, so a case that crosses the types
  // has to choose the amount that fits.
  const auto topup = s.create_billing_order("acct", TEN_CNY, "CNY", "acct:topup", CASHIER);
  const auto sub = s.create_subscription_order("acct", "user_team", "monthly", 5, 645'000'000,
                                               "CNY", "acct:team", CASHIER);
  const std::string conflict = "billing order idempotency conflict";
  struct Case {
    const char* name;
    std::function<BillingOrderItem()> create;
    std::string expected;  // an order id, or the error text
  };
  // Account, amount and currency are compared for both types, and a subscription request compares
  // its plan details as well. The provider is not compared: a development request under the
  // cashier order's key gets the cashier order back. A top-up request under the subscription's key
  // also gets that subscription when account and money agree.
  const Case cases[] = {
      {"the same top-up",
       [&] { return s.create_billing_order("acct", TEN_CNY, "CNY", "acct:topup", CASHIER); },
       topup.order_id},
      {"the same top-up through another provider",
       [&] { return s.create_billing_order("acct", TEN_CNY, "CNY", "acct:topup", DEVELOPMENT); },
       topup.order_id},
      {"another amount",
       [&] { return s.create_billing_order("acct", 2 * TEN_CNY, "CNY", "acct:topup", CASHIER); },
       conflict},
      {"another currency",
       [&] { return s.create_billing_order("acct", TEN_CNY, "USD", "acct:topup", CASHIER); },
       conflict},
      {"another account",
       [&] { return s.create_billing_order("other", TEN_CNY, "CNY", "acct:topup", CASHIER); },
       conflict},
      {"a top-up under a subscription's key",
       [&] { return s.create_billing_order("acct", 645'000'000, "CNY", "acct:team", CASHIER); },
       sub.order_id},
      {"the same subscription",
       [&] {
         return s.create_subscription_order("acct", "user_team", "monthly", 5, 645'000'000, "CNY",
                                            "acct:team", CASHIER);
       },
       sub.order_id},
      {"another seat count",
       [&] {
         return s.create_subscription_order("acct", "user_team", "monthly", 6, 645'000'000, "CNY",
                                            "acct:team", CASHIER);
       },
       conflict},
      {"another period",
       [&] {
         return s.create_subscription_order("acct", "user_team", "yearly", 5, 645'000'000, "CNY",
                                            "acct:team", CASHIER);
       },
       conflict},
      {"another amount of subscription",
       [&] {
         // The plan details all agree here, so the amount alone makes the conflict.
         return s.create_subscription_order("acct", "user_team", "monthly", 5, 1, "CNY",
                                            "acct:team", CASHIER);
       },
       conflict},
      {"a subscription under a top-up's key",
       [&] {
         // Amount and currency equal those of the stored top-up, so the conflict comes from what a
         // subscription request has beyond the money.
         return s.create_subscription_order("acct", "user_pro", "monthly", 1, TEN_CNY, "CNY",
                                            "acct:topup", CASHIER);
       },
       conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = c.create().order_id;
    } catch (const StoreError& e) {
      // The error text takes the place of the id, so one comparison covers both outcomes.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  // Still the two orders from the start: neither the repeated requests nor the conflicting ones
  // added a row.
  EXPECT_EQ(s.admin_billing_order_count(), 2);
}

// The store checks plan, period and seats but not the price: each accepted case here passes an
// amount of 1. Whoever calls it has to work out the right amount.
TEST(BillingOrderCreation, PlanPeriodSeatsAndAmountAreChecked) {
  OrderFixture f;
  f.add_tenant("acct");
  auto& s = f.store();
  struct Case {
    const char* plan;
    const char* period;
    std::int64_t seats;
    std::string expected;  // "" when the order is created
  };
  // Seats are tried on both sides of each limit: 4 and 11 fail for a team while 5 and 10 pass, and
  // a professional plan takes exactly 1, so 0 and 2 fail.
  const Case cases[] = {
      {"user_team", "monthly", 4, "team subscription requires 5 to 10 seats"},
      {"user_team", "monthly", 11, "team subscription requires 5 to 10 seats"},
      {"user_team", "monthly", 5, ""},
      {"user_team", "yearly", 10, ""},
      {"user_pro", "monthly", 2, "professional subscription requires one seat"},
      {"user_pro", "monthly", 0, "professional subscription requires one seat"},
      {"user_pro", "yearly", 1, ""},
      {"user_free", "monthly", 1, "unsupported subscription plan"},
      {"user_pro", "weekly", 1, "unsupported billing period"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plan) + " " + c.period + " " + std::to_string(c.seats));
    EXPECT_EQ(error_text([&] {
                // A new key for each case; with a shared one, the second accepted case would be
                // compared with the first order instead of being created.
                s.create_subscription_order("acct", c.plan, c.period, c.seats, 1, "CNY",
                                            "acct:k" + std::to_string(++n), CASHIER);
              }),
              c.expected);
  }
  // Zero is refused like a negative amount. Both requests can use the same key, because a refused
  // creation stores no order under it.
  for (std::int64_t amount : {0, -1}) {
    EXPECT_EQ(error_text([&] { s.create_billing_order("acct", amount, "CNY", "acct:z", CASHIER); }),
              "billing order amount must be positive");
  }
}

// The order is inserted through SQL because the store itself takes a seat count for a new
// subscription, and this row leaves the column NULL.
TEST(BillingOrderCreation, AStoredSubscriptionWithoutSeatCountReadsAsOneSeat) {
  OrderFixture f;
  f.add_tenant("acct");
  f.db().execute(
      "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
      "amount_micros, currency, status, provider, created_at, updated_at, plan_code, "
      "billing_period) VALUES ('ord_old', 'acct', 'acct:old', 'subscription', 59000000, 'CNY', "
      "'pending', 'pellacor_cashier', 1, 1, 'user_pro', 'monthly')");
  // For the comparison a missing count stands for 1, so a request for one seat agrees with the
  // stored order and gets it back.
  const auto again = f.store().create_subscription_order("acct", "user_pro", "monthly", 1,
                                                         59'000'000, "CNY", "acct:old", CASHIER);
  EXPECT_EQ(again.order_id, "ord_old");
  // The substitute is used for comparing alone; the order that comes back still has no count.
  EXPECT_FALSE(again.seat_count.has_value());
}

// --- Subscriptions ---

TEST(Subscriptions, ALaterSubscriptionBeginsWhenTheRunningOneEndsAndSetsThePlanAtOnce) {
  OrderFixture f;
  f.add_tenant("acct");
  auto& s = f.store();
  const auto pro = s.create_subscription_order("acct", "user_pro", "monthly", 1, 59'000'000, "CNY",
                                               "acct:pro", DEVELOPMENT);
  const auto pro_paid = s.activate_development_subscription_order("acct", pro.order_id);
  EXPECT_EQ(*pro_paid.subscription_expires_at, f.now() + MONTH);
  EXPECT_EQ(f.plan_of("acct"), "user_pro");

  // Ten days before the end, so the professional subscription is still running when the team one
  // is paid.
  f.clock().set_unix_seconds(*pro_paid.subscription_expires_at - 10 * DAY);
  const auto team = s.create_subscription_order("acct", "user_team", "yearly", 5, 1'290'000'000,
                                                "CNY", "acct:team", CASHIER);
  OrderDriver driver(f, "acct");
  const auto team_paid = driver.pay_event(team).order;
  // The plan changes with the payment, although the new period has not begun.
  EXPECT_EQ(f.plan_of("acct"), "user_team");
  // The ten days left are kept: the year is counted from the end of the running subscription, so
  // it ends at now + 10 * DAY + YEAR.
  EXPECT_EQ(*team_paid.subscription_expires_at, *pro_paid.subscription_expires_at + YEAR);
  // The order paid later is the active one, even while the first has time left.
  EXPECT_EQ(s.active_subscription("acct")->order_id, team.order_id);

  // A lapsed account begins now.
  OrderFixture g;
  g.add_tenant("acct");
  OrderDriver lapsed(g, "acct");
  const auto first = lapsed.at(Kind::subscription, DEVELOPMENT, "expired");
  // at() expired the order without moving the clock, so the clock is now put 100 seconds past the
  // end to create a real gap.
  g.clock().set_unix_seconds(*first.subscription_expires_at + 100);
  const auto second = lapsed.pay(lapsed.create(Kind::subscription, DEVELOPMENT));
  // The month is counted from the payment and not from the old end, so the 100 seconds in between
  // do not shorten it.
  EXPECT_EQ(*second.subscription_expires_at, g.now() + MONTH);
}

TEST(Subscriptions, OnlyTheFirstPaidSubscriptionGrantsTheWelcomeCreditAndARefundKeepsIt) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  const auto first = driver.pay(driver.create(Kind::subscription, DEVELOPMENT));
  EXPECT_EQ(f.available("acct"), 10'000'000);
  // No ORDER BY is needed: the account has a single ledger entry at this point.
  const auto welcome = f.db().query_one(
      "SELECT idempotency_key, entry_type, currency, description, metadata_json "
      "FROM credit_ledger WHERE tenant_id = 'acct'");
  // The key names the account and not the order, so a later subscription of this account would
  // meet the same key and cannot be credited again.
  EXPECT_EQ(welcome->text("idempotency_key"), "subscription-welcome:acct");
  EXPECT_EQ(welcome->text("entry_type"), "grant");
  EXPECT_EQ(welcome->text("currency"), "CNY");
  EXPECT_EQ(welcome->text("description"), "首次订阅模型体验额度");
  EXPECT_EQ(welcome->text("metadata_json"), R"({"source":"first_subscription"})");

  // The second one goes through the other provider, which shows that the welcome credit belongs to
  // the account and not to a provider.
  driver.pay(driver.create(Kind::subscription, CASHIER));
  EXPECT_EQ(f.available("acct"), 10'000'000);
  // Refunding the very order that brought the credit leaves the balance at 10,000,000.
  driver.refund(first);
  EXPECT_EQ(f.available("acct"), 10'000'000);
  // Counts the whole ledger: neither the second payment nor the refund wrote an entry, not even
  // one of zero.
  EXPECT_EQ(f.all_entries(), 1);
}

TEST(Subscriptions, RefundsRecomputeThePlanFromWhatStaysValid) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  const auto pro = driver.pay(driver.create(Kind::subscription, DEVELOPMENT));
  // Paid while the professional subscription runs, so the two are stacked and both are valid when
  // the refund comes.
  const auto team = s.create_subscription_order("acct", "user_team", "monthly", 5, 645'000'000,
                                                "CNY", "acct:team", DEVELOPMENT);
  s.activate_development_subscription_order("acct", team.order_id);
  EXPECT_EQ(f.plan_of("acct"), "user_team");
  // The team subscription runs after the pro one, so it holds the latest
  // expiry; refunding it leaves the pro plan.
  s.refund_development_subscription_order("acct", team.order_id);
  EXPECT_EQ(f.plan_of("acct"), "user_pro");
  // Refunding the last one falls to the free plan, even over a plan an
  // operator set.
  f.set_plan("acct", "channel_pilot");
  // Three devices are more than the free plan allows, so the fall to it has something to revoke.
  f.add_devices("acct", 3);
  // A verified refund also works on a development order, provided the given provider is the
  // order's own.
  s.apply_verified_billing_refund("acct", pro.order_id, DEVELOPMENT, "ref");
  EXPECT_EQ(f.plan_of("acct"), "user_free");
  // The plan change and the trimming of devices come with the refund itself; no separate
  // reconciliation is called here.
  EXPECT_EQ(f.active_devices("acct"), 1);
}

// A subscription paid while another runs begins at that one's end. A
// refund of the earlier one gives back the time it had left (all of it when
// it had not begun), so whatever was stacked after it moves back by that
// much; the refund's time is when the subscription stopped counting, which
// for a cashier refund is its preparation.
TEST(Subscriptions, ARefundMovesTheSubscriptionsStackedAfterItBackByWhatItRemoved) {
  struct Case {
    const char* name;
    std::vector<const char*> periods;  // paid in this order at the start
    std::size_t refunded;              // index into periods
    std::string_view provider;
    bool prepared;                   // a cashier refund prepared first
    std::int64_t refund_after;       // seconds after the start
    // Read when prepared is true; the other cases leave it at 0.
    std::int64_t applied_after;      // a prepared refund's completion
    std::vector<std::int64_t> ends;  // each order's expiry, from the start
  };
  // In the second case the orders end at MONTH and 2 * MONTH. A refund after ten days removes
  // MONTH - 10 * DAY, which leaves the second at MONTH + 10 * DAY. In the last case the yearly
  // order has not begun after four days, so the whole YEAR goes and the third moves from 2 * MONTH
  // + YEAR to 2 * MONTH. The refunded order keeps its own expiry in each case.
  const Case cases[] = {
      {"refunded at once: the second ends one period earlier",
       {"monthly", "monthly"},
       0,
       DEVELOPMENT,
       false,
       0,
       0,
       {MONTH, MONTH}},
      {"refunded ten days in: the second begins at the refund",
       {"monthly", "monthly"},
       0,
       DEVELOPMENT,
       false,
       10 * DAY,
       0,
       {MONTH, 10 * DAY + MONTH}},
      {"a verified refund without preparation moves it the same way",
       {"monthly", "monthly"},
       0,
       CASHIER,
       false,
       3 * DAY,
       0,
       {MONTH, 3 * DAY + MONTH}},
      {"a prepared refund counts from its preparation",
       {"monthly", "monthly"},
       0,
       CASHIER,
       true,
       2 * DAY,
       5 * DAY,
       {MONTH, 2 * DAY + MONTH}},
      {"a yearly first moves a monthly second back by the year",
       {"yearly", "monthly"},
       0,
       DEVELOPMENT,
       false,
       0,
       0,
       {YEAR, MONTH}},
      {"refunding the last one moves nothing",
       {"monthly", "monthly"},
       1,
       DEVELOPMENT,
       false,
       0,
       0,
       {MONTH, 2 * MONTH}},
      {"refunding the middle one moves only what follows it",
       {"monthly", "yearly", "monthly"},
       1,
       DEVELOPMENT,
       false,
       4 * DAY,
       0,
       {MONTH, MONTH + YEAR, 2 * MONTH}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFixture f;
    f.add_tenant("acct");
    OrderDriver driver(f, "acct");
    auto& s = f.store();
    // The clock stands still while the orders are paid, so the expected ends can be written as
    // offsets from this one moment.
    const std::int64_t start = f.now();
    std::vector<BillingOrderItem> orders;
    for (const char* period : c.periods) {
      const auto order =
          s.create_subscription_order("acct", "user_pro", period, 1, 59'000'000, "CNY",
                                      "acct:" + std::to_string(orders.size()), c.provider);
      // Paid inside the loop, because each period begins at the end of those paid before it; the
      // order of payment decides the stacking.
      orders.push_back(driver.pay(order));
    }
    // A snapshot from the time of payment. It still says paid after the preparation below, which
    // does no harm, since refund() uses its id, provider and type and not its status.
    const auto& refunded = orders[c.refunded];
    f.clock().set_unix_seconds(start + c.refund_after);
    if (c.prepared) {
      s.prepare_verified_billing_refund("acct", refunded.order_id, c.provider);
      // Moves on between preparation and completion, from day 2 to day 5 in the prepared case, so
      // an end counted from the completion would be three days off.
      f.clock().set_unix_seconds(start + c.applied_after);
    }
    EXPECT_EQ(driver.refund(refunded).status, "refunded");
    for (std::size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE(i);
      // Read again from the store, because the items in orders still hold the expiries from before
      // the refund.
      EXPECT_EQ(*s.billing_order("acct", orders[i].order_id)->subscription_expires_at,
                start + c.ends[i]);
    }
    EXPECT_EQ(f.plan_of("acct"), "user_pro") << "what follows the refund still counts";
  }
}

struct ReconcileCase {
  const char* name;
  // Plan the account is created with; a payment made in orders replaces it.
  const char* plan_before;
  // Sets up the account's orders; gives the time to reconcile at.
  std::function<std::int64_t(OrderFixture&, OrderDriver&)> orders;
  // Also picks the expected number of devices from the table of limits at the end of the test.
  const char* plan_after;
  // Empty when no subscription may be valid after the reconciliation.
  std::optional<std::string_view> valid_status;  // of the returned subscription
};

TEST(Subscriptions, ReconciliationExpiresAndAlignsThePlanAndTrimsDevices) {
  // The cases separate three sources of a plan. A valid subscription decides it over an operator's
  // choice. Without one, a subscription plan falls to free if the account has a subscription
  // order, and channel_pilot stays as it was set.
  const ReconcileCase cases[] = {
      {"an expiry equal to now expires", "user_pro",
       [](OrderFixture&, OrderDriver& d) {
         return *d.pay(d.create(Kind::subscription, DEVELOPMENT)).subscription_expires_at;
       },
       "user_free", std::nullopt},
      {"one second before the expiry it stays", "user_pro",
       [](OrderFixture&, OrderDriver& d) {
         // Together with the case before, this fixes the boundary: the last valid second is the
         // expiry minus one.
         return *d.pay(d.create(Kind::subscription, DEVELOPMENT)).subscription_expires_at - 1;
       },
       "user_pro", "paid"},
      {"a valid subscription's plan wins over an operator's", "channel_pilot",
       [](OrderFixture& f, OrderDriver& d) {
         d.pay(d.create(Kind::subscription, DEVELOPMENT));
         // Set after the payment, since paying sets the plan itself and would overwrite an earlier
         // choice.
         f.set_plan("acct", "channel_pilot");
         return f.now();
       },
       "user_pro", "paid"},
      {"an operator's plan without a valid subscription stays", "channel_pilot",
       [](OrderFixture& f, OrderDriver& d) {
         const auto order = d.pay(d.create(Kind::subscription, DEVELOPMENT));
         f.set_plan("acct", "channel_pilot");
         // The subscription has ended by then, but the plan is no longer the one it gave, so its
         // end does not take the operator's plan away.
         return *order.subscription_expires_at + 1;
       },
       "channel_pilot", std::nullopt},
      {"a paid plan with only a pending order falls to free", "user_pro",
       [](OrderFixture& f, OrderDriver& d) {
         // Not paid, so nothing here grants user_pro; a pending subscription order is enough for
         // the account's plan to be judged by its subscriptions.
         d.create(Kind::subscription, CASHIER);
         return f.now();
       },
       "user_free", std::nullopt},
      {"a paid plan without any subscription order stays", "user_team",
       [](OrderFixture& f, OrderDriver& d) {
         // A top-up is no subscription order, so reconciliation has no grounds to doubt the plan
         // and leaves it.
         d.create(Kind::topup, CASHIER);
         return f.now();
       },
       "user_team", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFixture f;
    f.add_tenant("acct", c.plan_before);
    OrderDriver driver(f, "acct");
    // Runs first because it may pay orders and change the plan; the time it returns is when the
    // account is reconciled.
    const std::int64_t at = c.orders(f, driver);
    // Added after the payments, so that reconciliation is what has to trim them. Twelve is above
    // the limits of the three subscription plans, 1, 5 and 10.
    f.add_devices("acct", 12);
    const auto valid = f.store().reconcile_subscription("acct", at);
    EXPECT_EQ(f.plan_of("acct"), c.plan_after);
    EXPECT_EQ(valid.has_value(), c.valid_status.has_value());
    if (valid) {
      EXPECT_EQ(valid->status, *c.valid_status);
    }
    // Devices above the resulting plan's limit are revoked; a plan without
    // a limit keeps them all.
    const std::map<std::string, std::int64_t> limits = {
        {"user_free", 1}, {"user_pro", 5}, {"user_team", 10}, {"channel_pilot", 12}};
    // With 12 devices, channel_pilot's figure of 12 means that none was revoked. A plan missing
    // from the table makes at() throw.
    EXPECT_EQ(f.active_devices("acct"), limits.at(c.plan_after));
  }
}

TEST(Subscriptions, ReconciliationAtAGivenTimeWritesThatTime) {
  OrderFixture f;
  f.add_tenant("acct", "user_free");
  OrderDriver driver(f, "acct");
  const auto order = driver.pay(driver.create(Kind::subscription, DEVELOPMENT));
  f.add_devices("acct", 3);
  // The clock still stands at the payment, a whole month earlier, so a timestamp taken from it
  // instead of the argument would be caught by the checks below.
  const std::int64_t at = *order.subscription_expires_at + 50;
  EXPECT_FALSE(f.store().reconcile_subscription("acct", at).has_value());
  const auto expired = f.store().billing_order("acct", order.order_id);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(expired->updated_at, at);
  EXPECT_EQ(f.db()
                .query_one("SELECT created_at, metadata_json FROM billing_order_events "
                           "WHERE order_id = ?1 AND to_status = 'expired'",
                           {order.order_id})
                ->integer("created_at"),
            at);
  // The metadata keeps the subscription's own end, 50 seconds before the time at which its expiry
  // was recorded.
  EXPECT_EQ(f.last_event_metadata(order.order_id),
            R"({"plan_code":"user_pro","subscription_expires_at":)" +
                std::to_string(*order.subscription_expires_at) + "}");
  // Three devices on a plan that allows one: two tokens are revoked, and they carry the given time
  // as well.
  EXPECT_EQ(
      f.db()
          .query_one("SELECT COUNT(*) AS n FROM tenant_access_tokens WHERE revoked_at = ?1", {at})
          ->integer("n"),
      2);
  // An unknown account gives an empty result and not an error.
  EXPECT_FALSE(f.store().reconcile_subscription("nobody").has_value());
}

TEST(Subscriptions, SeveralEndedSubscriptionsExpireInOrderOfTheirEnd) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  const auto first = driver.pay(driver.create(Kind::subscription, DEVELOPMENT));
  const auto second = driver.pay(driver.create(Kind::subscription, CASHIER));
  // The second subscription ends one month after the first, so at this time both are over and a
  // single call has to expire the two.
  f.store().reconcile_subscription("acct", *second.subscription_expires_at);
  std::vector<std::string> expired;
  // Both events carry the same time, so the order in which they were written is read from rowid.
  for (const auto& row : f.db().query("SELECT order_id FROM billing_order_events WHERE to_status = "
                                      "'expired' ORDER BY rowid")) {
    expired.push_back(row.text("order_id"));
  }
  EXPECT_EQ(expired, (std::vector<std::string>{first.order_id, second.order_id}));
}

// --- Verified payment events ---

TEST(PaymentEvents, IncompleteOrMismatchedEventsAreRefusedAndChangeNothing) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  // Three targets: a pending cashier order for most cases, one already paid, and a pending
  // development order. Paying the second writes a ledger entry, which is why the count to compare
  // with is taken after it.
  const auto order = driver.create(Kind::topup, CASHIER);
  const auto paid = driver.at(Kind::topup, CASHIER, "paid");
  const auto dev = driver.create(Kind::topup, DEVELOPMENT);
  const auto before = f.all_entries();
  struct Case {
    const char* name;
    std::string provider, event_id, event_type, order_id;
    std::int64_t amount;
    std::string currency, reference;
    std::string expected;
  };
  const std::string id = order.order_id;
  // The event id evt-1 comes back in case after case, which works because a refused event is not
  // stored; otherwise later cases would end in an idempotency conflict. A provider of spaces
  // counts as empty. For an unknown order the error text is the id itself. The development
  // provider is not refused as such: its case gets as far as the amount, 20,000,000 against
  // 10,000,000.
  const Case cases[] = {
      {"another event type", "pellacor_cashier", "evt-1", "payment_failed", id, TEN_CNY, "CNY",
       "ref-1", "unsupported payment adapter event type"},
      {"an empty provider", "  ", "evt-1", "payment_succeeded", id, TEN_CNY, "CNY", "ref-1",
       "payment adapter event is incomplete"},
      {"an empty event id", "pellacor_cashier", "", "payment_succeeded", id, TEN_CNY, "CNY",
       "ref-1", "payment adapter event is incomplete"},
      {"an empty reference", "pellacor_cashier", "evt-1", "payment_succeeded", id, TEN_CNY, "CNY",
       "", "payment adapter event is incomplete"},
      {"an unknown order", "pellacor_cashier", "evt-1", "payment_succeeded", "ord_unknown", TEN_CNY,
       "CNY", "ref-1", "ord_unknown"},
      {"another provider", "other_cashier", "evt-1", "payment_succeeded", id, TEN_CNY, "CNY",
       "ref-1", "payment provider does not match billing order"},
      {"the development provider", "development_demo", "evt-1", "payment_succeeded", dev.order_id,
       2 * TEN_CNY, "CNY", "ref-1", "payment amount does not match billing order"},
      {"another amount", "pellacor_cashier", "evt-1", "payment_succeeded", id, TEN_CNY + 1, "CNY",
       "ref-1", "payment amount does not match billing order"},
      {"another currency", "pellacor_cashier", "evt-1", "payment_succeeded", id, TEN_CNY, "USD",
       "ref-1", "payment currency does not match billing order"},
      {"an order already paid", "pellacor_cashier", "evt-1", "payment_succeeded", paid.order_id,
       TEN_CNY, "CNY", "ref-1", "billing order is not pending payment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] {
                s.apply_verified_payment_event(c.provider, c.event_id, c.event_type, c.order_id,
                                               c.amount, c.currency, c.reference, 1);
              }),
              c.expected);
  }
  // No refused event moved money, and the order they were aimed at can still be paid.
  EXPECT_EQ(f.all_entries(), before);
  EXPECT_EQ(s.billing_order("acct", id)->status, "pending");
}

// The event id decides whether a delivery is a repeat. A repeat with the same content answers with
// the stored event; one with other content is refused.
TEST(PaymentEvents, AReplayChangesNothingAndAnAlteredOneIsAConflict) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_tenant("payer");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  const auto order = driver.create(Kind::topup, CASHIER);
  const auto other = driver.create(Kind::topup, CASHIER);
  // Spaces and capitals around the provider's name are deliberate: the name is trimmed and put in
  // lower case before it is compared and stored.
  const auto first =
      s.apply_verified_payment_event(" PELLACOR_CASHIER ", "evt-1", "payment_succeeded",
                                     order.order_id, TEN_CNY, "CNY", "ref-1", 1234);
  EXPECT_FALSE(first.idempotent_replay);
  EXPECT_EQ(first.order.status, "paid");
  EXPECT_EQ(first.event.provider, "pellacor_cashier");
  EXPECT_EQ(first.event.provider_event_id_hash, hash_secret("evt-1"));
  EXPECT_EQ(first.event.provider_reference_hash, hash_secret("ref-1"));
  EXPECT_EQ(first.event.resulting_order_status, "paid");
  // Two different times: occurred_at is what the caller reports, created_at is the store's clock
  // when the event is stored.
  EXPECT_EQ(first.event.occurred_at, 1234);
  EXPECT_EQ(first.event.created_at, f.now());
  // The hash covers the cleaned provider name and the digests of id and reference, not the raw
  // strings. A replay under the plain name pellacor_cashier therefore hashes the same as the first
  // delivery, while a changed amount does not.
  EXPECT_EQ(first.event.payload_hash, event_hash({{"provider", "pellacor_cashier"},
                                                  {"provider_event_id_hash", hash_secret("evt-1")},
                                                  {"event_type", "payment_succeeded"},
                                                  {"order_id", order.order_id},
                                                  {"amount_micros", TEN_CNY},
                                                  {"currency", "CNY"},
                                                  {"provider_reference_hash", hash_secret("ref-1")},
                                                  {"occurred_at", 1234}}));
  EXPECT_EQ(f.db()
                .query_one("SELECT provider_reference_hash FROM billing_orders WHERE order_id = ?1",
                           {order.order_id})
                ->text("provider_reference_hash"),
            hash_secret("ref-1"));
  // The credit went to the order's own account.
  EXPECT_EQ(f.available("acct"), TEN_CNY);
  EXPECT_EQ(f.available("payer"), 0);

  // Moves the clock so that an event stored anew would show a later created_at than the first.
  f.clock().advance_seconds(60);
  const auto replay =
      s.apply_verified_payment_event("pellacor_cashier", "evt-1", "payment_succeeded",
                                     order.order_id, TEN_CNY, "CNY", "ref-1", 1234);
  EXPECT_TRUE(replay.idempotent_replay);
  EXPECT_EQ(replay.event.created_at, first.event.created_at);
  EXPECT_EQ(replay.order.order_id, order.order_id);
  EXPECT_EQ(f.entries("acct", "topup"), 1);
  // Creation and payment; the replay adds no third event.
  EXPECT_EQ(f.order_events(order.order_id), 2);

  // The event id is checked before the order: this amount does not match the order either, yet the
  // answer is the conflict.
  EXPECT_EQ(error_text([&] {
              s.apply_verified_payment_event("pellacor_cashier", "evt-1", "payment_succeeded",
                                             order.order_id, TEN_CNY + 1, "CNY", "ref-1", 1234);
            }),
            "payment adapter event idempotency conflict");
  // A new event id does not help a used reference: one payment at the provider cannot pay two
  // orders.
  EXPECT_EQ(error_text([&] {
              s.apply_verified_payment_event("pellacor_cashier", "evt-2", "payment_succeeded",
                                             other.order_id, TEN_CNY, "CNY", "ref-1", 1234);
            }),
            "payment provider reference already used");
  // Ids and references are kept only as digests.
  for (const auto& row : f.db().query("SELECT * FROM payment_adapter_events")) {
    // Goes through each column of the row, so a text column added later is covered without a
    // change here.
    for (const auto& value : row.values()) {
      if (value.is_text()) {
        EXPECT_EQ(value.text().find("evt-1"), std::string::npos);
        EXPECT_EQ(value.text().find("ref-1"), std::string::npos);
      }
    }
  }
}

// Four identical deliveries must all succeed. One applies the payment and the other three are
// answered as replays, so a provider that sends an event several times sees no error.
TEST(PaymentEvents, FourThreadsDeliveringOneEventCreditOnce) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  const auto order = driver.create(Kind::topup, CASHIER);
  // Atomic because the threads add to the same two counters.
  std::atomic<int> fresh{0}, replays{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      try {
        const auto answer =
            f.store().apply_verified_payment_event("pellacor_cashier", "evt-1", "payment_succeeded",
                                                   order.order_id, TEN_CNY, "CNY", "ref-1", 1);
        // Both operands are variables of one type, so the condition picks the counter itself and
        // the increment reaches it.
        ++(answer.idempotent_replay ? replays : fresh);
      } catch (const std::exception& e) {
        // Caught inside the thread, since an exception leaving it would end the process.
        ADD_FAILURE() << e.what();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(replays.load(), 3);
  EXPECT_EQ(f.entries("acct", "topup"), 1);
  EXPECT_EQ(f.available("acct"), TEN_CNY);
}

TEST(PaymentEvents, ASubscriptionOfAnUnsupportedPlanIsNotPaid) {
  OrderFixture f;
  f.add_tenant("acct");
  // Inserted through SQL because creating a subscription for user_free is refused by the store.
  // Provider, amount and currency fit the event below, so the plan is the one thing left to
  // refuse.
  f.db().execute(
      "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
      "amount_micros, currency, status, provider, created_at, updated_at, plan_code) VALUES "
      "('ord_odd', 'acct', 'acct:odd', 'subscription', 5, 'CNY', 'pending', 'pellacor_cashier', "
      "1, 1, 'user_free')");
  EXPECT_EQ(error_text([&] {
              f.store().apply_verified_payment_event("pellacor_cashier", "evt-1",
                                                     "payment_succeeded", "ord_odd", 5, "CNY",
                                                     "ref-1", 1);
            }),
            "unsupported billing order type");
  // The refused event leaves no row, so the same event can be delivered again later without
  // counting as a replay.
  EXPECT_EQ(f.db().query_one("SELECT COUNT(*) AS n FROM payment_adapter_events")->integer("n"), 0);
}

// --- Verified refunds ---

TEST(VerifiedRefunds, APreparedTopUpRefundHoldsOnceAndReconciles) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  // Two orders prepared in the same way, of which one is completed below, so that both stages can
  // be compared side by side.
  const auto prepared = driver.at(Kind::topup, CASHIER, "refund_pending");
  const auto applied = driver.at(Kind::topup, CASHIER, "refund_pending");
  // Provider and reference come with stray spaces and capitals; the metadata further down holds
  // the digest of the trimmed reference.
  const auto done = s.apply_verified_billing_refund("acct", applied.order_id, " Pellacor_Cashier ",
                                                    "  cashier-refund-7  ");
  EXPECT_EQ(done.status, "refunded");
  EXPECT_EQ(done.refunded_at, f.now());
  // One hold per order and no refund entry: once the hold has taken the amount, completing the
  // refund writes nothing to the ledger. The balance is 10,000,000 twice in and twice out, so 0.
  EXPECT_EQ(f.entries("acct", "refund_hold"), 2);
  EXPECT_EQ(f.entries("acct", "refund"), 0);
  EXPECT_EQ(f.available("acct"), 0);
  EXPECT_EQ(f.last_event_metadata(applied.order_id),
            R"({"order_type":"credit_topup","plan_code":null,"provider_refund_reference_hash":")" +
                hash_secret("cashier-refund-7") + R"(","seat_count":null})");
  // The holds were written in the order of preparation, so the first row belongs to the order that
  // is still refund_pending.
  const auto hold = f.db().query_one(
      "SELECT idempotency_key, description, metadata_json FROM credit_ledger "
      "WHERE entry_type = 'refund_hold' ORDER BY rowid LIMIT 1");
  EXPECT_EQ(hold->text("idempotency_key"), "billing-order-refund-held:" + prepared.order_id);
  EXPECT_EQ(hold->text("description"), "退款处理中 · " + prepared.order_id);
  EXPECT_EQ(hold->text("metadata_json"),
            R"({"order_id":")" + prepared.order_id + R"(","provider":"pellacor_cashier"})");
  // Covers refund_pending and refunded alike: a hold counts as the refund for reconciliation, so
  // an order does not turn into a mismatch while its refund is under way. The one provider event
  // is the payment.
  for (const auto& item : s.admin_billing_orders(std::nullopt)) {
    SCOPED_TRACE(item.status);
    EXPECT_EQ(item.reconciliation_status, "matched");
    EXPECT_EQ(item.reconciliation_detail, "订单与额度流水一致");
    EXPECT_EQ(item.provider_event_count, 1);
  }
}

TEST(VerifiedRefunds, CreditAlreadySpentCannotBeRefunded) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  const auto order = driver.at(Kind::topup, CASHIER, "paid");
  // Leaves 6,000,000 of the 10,000,000 that were paid in, less than the refund needs.
  f.store().apply_admin_credit_action("acct", "deduct", 4'000'000, "CNY", "acct:spent-1",
                                      "spent on calls");
  // The check, the preparation and the direct refund share one rule. One order serves the three
  // steps, because a refusal leaves it paid.
  for (const char* step : {"validate", "prepare", "apply"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(run_operation(f, driver, order, step),
              "spendable credit is insufficient for this refund");
  }
  // No part of the amount is taken: the refund is all or nothing.
  EXPECT_EQ(f.store().billing_order("acct", order.order_id)->status, "paid");
  EXPECT_EQ(f.available("acct"), 6'000'000);
}

TEST(VerifiedRefunds, AnEmptyProviderOrReferenceIsIncomplete) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  const auto order = driver.at(Kind::topup, CASHIER, "refund_pending");
  // Spaces and tabs count as empty, since both values are trimmed before they are checked.
  for (const auto& [provider, reference] : std::vector<std::pair<std::string, std::string>>{
           {"pellacor_cashier", ""}, {"pellacor_cashier", " \t"}, {"", "ref-1"}}) {
    SCOPED_TRACE(provider + "/" + reference);
    EXPECT_EQ(error_text([&] {
                f.store().apply_verified_billing_refund("acct", order.order_id, provider,
                                                        reference);
              }),
              "verified refund provider data is incomplete");
  }
  // The refused calls leave the refund open, so it can still be completed with proper data.
  EXPECT_EQ(f.store().billing_order("acct", order.order_id)->status, "refund_pending");
}

// The time that counts is when the refund was prepared. A provider may finish it after the period
// is over, while a refund not yet begun by then comes too late.
TEST(VerifiedRefunds, ASubscriptionPreparedWhileValidIsRefundedAfterItsEnd) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  // The order matters: this one is already being refunded when the next is paid, and the plan
  // checked below comes from the second alone.
  const auto pending = driver.at(Kind::subscription, CASHIER, "refund_pending");
  const auto paid = driver.at(Kind::subscription, CASHIER, "paid");
  EXPECT_EQ(f.plan_of("acct"), "user_pro");
  // Past the end of both subscriptions, so the two refunds differ in nothing but the preparation.
  f.clock().set_unix_seconds(*paid.subscription_expires_at + 1);
  EXPECT_EQ(error_text([&] {
              s.apply_verified_billing_refund("acct", paid.order_id, CASHIER, "ref-late");
            }),
            "expired subscription cannot be refunded");
  const auto refunded =
      s.apply_verified_billing_refund("acct", pending.order_id, CASHIER, "ref-late");
  EXPECT_EQ(refunded.status, "refunded");
  EXPECT_EQ(refunded.refunded_at, f.now());
  // With one subscription refunded and the other over, nothing valid is left and the account falls
  // to the free plan.
  EXPECT_EQ(f.plan_of("acct"), "user_free");
}

// --- Provider order binding ---

TEST(ProviderBinding, AnIdIsBoundOnceAndMustStayTheSame) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  auto& s = f.store();
  const auto order = driver.create(Kind::topup, CASHIER);
  const std::string invalid = "payment provider order id is invalid";
  // Empty, empty after trimming, and one character above the limit of 128.
  for (const std::string& id : {std::string(""), std::string("   "), std::string(129, 'x')}) {
    SCOPED_TRACE(id.size());
    EXPECT_EQ(error_text([&] { s.bind_billing_order_provider_order("acct", order.order_id, id); }),
              invalid);
  }
  // 128 characters of three bytes each are within the limit.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "订";
  // A separate order, because binding is final and the first one must stay unbound for the steps
  // below.
  const auto other = driver.create(Kind::topup, CASHIER);
  EXPECT_EQ(s.bind_billing_order_provider_order("acct", other.order_id, wide).provider_order_id,
            wide);

  f.clock().advance_seconds(5);
  const auto bound = s.bind_billing_order_provider_order("acct", order.order_id, "  PC-1001 ");
  EXPECT_EQ(bound.provider_order_id, "PC-1001");
  EXPECT_EQ(bound.updated_at, f.now());
  // Moves the clock so that a repeated binding that wrote to the row would show in updated_at.
  f.clock().advance_seconds(5);
  const auto again = s.bind_billing_order_provider_order("acct", order.order_id, "PC-1001");
  EXPECT_EQ(again.updated_at, bound.updated_at);
  // A different id is refused and does not replace the first.
  EXPECT_EQ(
      error_text([&] { s.bind_billing_order_provider_order("acct", order.order_id, "PC-2"); }),
      "payment provider order id conflict");
  EXPECT_EQ(error_text([&] { s.bind_billing_order_provider_order("acct", "ord_none", "PC-3"); }),
            "ord_none");
}

// --- Reconciliation ---

TEST(Reconciliation, APaidCashierTopUpWithoutLedgerEntryIsAMismatch) {
  OrderFixture f;
  f.add_tenant("acct");
  // Written past the store, which credits a top-up when it is paid, so this row is an order whose
  // credit went missing.
  f.db().execute(
      "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
      "amount_micros, currency, status, provider, created_at, updated_at, paid_at) VALUES "
      "('ord_lost', 'acct', 'acct:lost', 'credit_topup', 10000000, 'CNY', 'paid', "
      "'pellacor_cashier', 1, 1, 1)");
  const auto items = f.store().admin_billing_orders();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].account_id, "acct");
  EXPECT_EQ(items[0].reconciliation_status, "mismatch");
  // The detail gives the order's amount, what was credited and what was refunded, in micros. A
  // paid top-up needs a credit equal to its amount, and here it is 0.
  EXPECT_EQ(items[0].reconciliation_detail, "订单 10000000，入账 0，退款 0");
  EXPECT_EQ(items[0].provider_event_count, 0);
}

// One order in each status, across two providers and both types.
struct StatusFixture : OrderFixture {
  // Two accounts keep the subscriptions apart: reaching expired reconciles acct alone, so the paid
  // subscription of beta is not touched. Tests that use this fixture rely on the exact set of
  // seven orders, so another order here changes their counts.
  StatusFixture() {
    add_tenant("acct");
    add_tenant("beta");
    OrderDriver a(*this, "acct");
    OrderDriver b(*this, "beta");
    a.at(Kind::topup, DEVELOPMENT, "pending");
    a.at(Kind::topup, DEVELOPMENT, "paid");
    a.at(Kind::topup, DEVELOPMENT, "refunded");
    b.at(Kind::topup, CASHIER, "refund_pending");
    b.at(Kind::subscription, CASHIER, "paid");
    a.at(Kind::subscription, DEVELOPMENT, "expired");
    // Paid at the provider with no credit: a mismatch.
    db().execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at, paid_at) VALUES "
        "('ord_lost', 'beta', 'beta:lost', 'credit_topup', 10000000, 'CNY', 'paid', "
        "'pellacor_cashier', 1, 1, 1)");
  }
};

TEST(Reconciliation, TheSummaryCountsStatusesAndProvidersByCode) {
  StatusFixture f;
  f.clock().advance_seconds(7);
  const auto summary = f.store().billing_reconciliation_summary();
  EXPECT_EQ(summary.generated_at, f.now());
  // The four status counters checked here add up to 6, not 7: the order being refunded is in the
  // total but in none of them.
  EXPECT_EQ(summary.total_orders, 7);
  EXPECT_EQ(summary.pending_orders, 1);
  // The paid top-up, the paid subscription and ord_lost, which counts as paid although its credit
  // is missing.
  EXPECT_EQ(summary.paid_orders, 3);
  EXPECT_EQ(summary.refunded_orders, 1);
  EXPECT_EQ(summary.expired_orders, 1);
  // Five matched, one mismatch and the pending order, which is neither, make up the seven.
  EXPECT_EQ(summary.matched_orders, 5);
  EXPECT_EQ(summary.mismatch_orders, 1);
  ASSERT_EQ(summary.provider_summaries.size(), 2u);
  const auto& dev = summary.provider_summaries[0];
  EXPECT_EQ(dev.provider, "development_demo");
  // The fourth development order is the expired subscription, which shows in the total alone.
  EXPECT_EQ(
      std::vector<std::int64_t>({dev.total, dev.paid, dev.pending, dev.refunded, dev.mismatch}),
      std::vector<std::int64_t>({4, 1, 1, 1, 0}));
  const auto& cashier = summary.provider_summaries[1];
  EXPECT_EQ(cashier.provider, "pellacor_cashier");
  // Two of the three are paid, the subscription and ord_lost; the order being refunded is seen in
  // the total alone. The mismatch is ord_lost.
  EXPECT_EQ(std::vector<std::int64_t>(
                {cashier.total, cashier.paid, cashier.pending, cashier.refunded, cashier.mismatch}),
            std::vector<std::int64_t>({3, 2, 0, 0, 1}));
}

// Reconciliation can be asked for a whole list or for a single order. Both must give the same
// answer, and this test compares them order by order.
TEST(Reconciliation, ListedOrdersReconcileAsEachOneAlone) {
  StatusFixture f;
  auto& s = f.store();
  const auto all = s.admin_billing_orders(std::nullopt);
  ASSERT_EQ(all.size(), 7u);
  std::set<std::string> statuses;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& item = all[i];
    SCOPED_TRACE(item.order_id + " " + item.status);
    statuses.insert(item.reconciliation_status);
    if (i > 0) {
      // The list runs from newest to oldest, and orders of the same second, as here, are sorted by
      // id in descending order.
      EXPECT_GE(std::pair(all[i - 1].created_at, all[i - 1].order_id),
                std::pair(item.created_at, item.order_id));
    }
    // ORDER_COLUMNS is the column list that goes with order_row, so the row is read here the way
    // the store expects it.
    const auto row = f.db().query_one("SELECT " + std::string(billing_detail::ORDER_COLUMNS) +
                                          " FROM billing_orders WHERE order_id = ?1",
                                      {item.order_id});
    const auto alone = order_reconciliation_db(f.db(), billing_detail::order_row(*row));
    EXPECT_EQ(item.reconciliation_status, alone.status);
    EXPECT_EQ(item.reconciliation_detail, alone.detail);
    EXPECT_EQ(item.provider_event_count, alone.provider_event_count);
    if (item.status == "pending") {
      EXPECT_EQ(item.reconciliation_detail, "等待支付结果");
    }
    // A subscription is judged by its events and not by the ledger, since refunding or expiring
    // one moves no money.
    if (item.order_type == "subscription" && item.status != "pending") {
      EXPECT_EQ(item.reconciliation_detail, "订阅状态与事件一致");
    }
  }
  // Makes sure that the fixture really brings out the three results; a comparison over matched
  // orders alone would prove little.
  EXPECT_EQ(statuses, (std::set<std::string>{"pending", "matched", "mismatch"}));
  EXPECT_EQ(s.admin_billing_order_count(), 7);
}

TEST(Reconciliation, ASubscriptionWithoutAnEventForItsStatusIsAMismatch) {
  OrderFixture f;
  f.add_tenant("acct");
  OrderDriver driver(f, "acct");
  driver.at(Kind::subscription, DEVELOPMENT, "paid");
  // A status no event led to.
  f.db().execute("UPDATE billing_orders SET status = 'refunded'");
  const auto items = f.store().admin_billing_orders();
  ASSERT_EQ(items.size(), 1u);
  // The status was changed without a matching event. Its payment event exists, but that does not
  // vouch for the status refunded.
  EXPECT_EQ(items[0].reconciliation_status, "mismatch");
  EXPECT_EQ(items[0].reconciliation_detail, "缺少对应订阅状态或支付事件");
}

TEST(Reconciliation, TheListIsClampedOrWhole) {
  OrderFixture f;
  f.add_tenant("acct");
  // One transaction around the inserts avoids a commit for each of the 510 rows. It works as long
  // as f.db() gives the same connection on each call.
  f.db().execute("BEGIN");
  // Ten more than the largest limit of 500, so that a capped list and a whole one have different
  // lengths.
  for (int i = 0; i < 510; ++i) {
    f.db().execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at) VALUES "
        "(?1, 'acct', ?1, 'credit_topup', 10000000, 'CNY', 'pending', 'pellacor_cashier', ?2, ?2)",
        {"ord_" + std::to_string(1000 + i), i});
  }
  f.db().execute("COMMIT");
  auto& s = f.store();
  // Without an argument the limit is 100; 0 is raised to 1, 10,000 is cut to 500, and nullopt
  // lifts the limit.
  EXPECT_EQ(s.admin_billing_orders().size(), 100u);
  EXPECT_EQ(s.admin_billing_orders(0).size(), 1u);
  // The newest order: the last pass has i = 509, which gives both the latest created_at and the id
  // ord_1509.
  EXPECT_EQ(s.admin_billing_orders(0)[0].order_id, "ord_1509");
  EXPECT_EQ(s.admin_billing_orders(10'000).size(), 500u);
  EXPECT_EQ(s.admin_billing_orders(std::nullopt).size(), 510u);
  // An account's own list has narrower limits: at least 1, 20 by default and at most 100.
  EXPECT_EQ(s.billing_orders("acct", 0).size(), 1u);
  EXPECT_EQ(s.billing_orders("acct").size(), 20u);
  EXPECT_EQ(s.billing_orders("acct", 1000).size(), 100u);
}

}  // namespace
}  // namespace tessaron::relay::store
