/*
 * Exercises billing from the price of a plan to a finished refund. The first two tests call the
 * pricing, description and month functions directly; the rest send requests through a BillingApp
 * and compare the answers with the store's rows and balances. Development billing carries the
 * session guard, the seat rules and the order list, while CashierBillingTest carries checkout,
 * signed callbacks, refunds and racing retries against the fake cashier. An order goes from
 * pending to paid to refunded, and waits in refund_pending while the cashier is still processing.
 * Tests that send requests build their own app.
 */
#include "relay/http/billing_routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/api/team_records.hpp"
#include "relay/http/tests/billing_fixture.hpp"
#include "test_support/fake_cashier.hpp"

namespace tessaron::relay::http::testing {
namespace {

using Json = nlohmann::json;
using Fault = tessaron::testing::FakeCashier::Fault;

constexpr std::string_view kOrders = "/v1/portal/user/billing/orders";

// For example, order_path("ord_x", "refund") gives /v1/portal/user/billing/orders/ord_x/refund.
std::string order_path(const std::string& order_id, const std::string& action) {
  return std::string(kOrders) + "/" + order_id + "/" + action;
}

TEST(BillingPrices, AmountAndCashierDescriptionPerPlanPeriodAndSeats) {
  struct Case {
    const char* name;
    std::string plan;
    std::string period;
    std::int64_t seats;
    std::int64_t amount;
    std::string description;
  };
  // A year costs ten months, and a team pays 129'000'000 micros per seat and month: five seats for
  // a month are 645'000'000, and eight seats for a year are 129'000'000 * 10 * 8 = 10'320'000'000.
  const Case cases[] = {
      {"pro monthly", "user_pro", "monthly", 1, 59'000'000, "Tessaron AI 专业版月付"},
      {"pro yearly", "user_pro", "yearly", 1, 590'000'000, "Tessaron AI 专业版年付"},
      {"team monthly, five seats", "user_team", "monthly", 5, 645'000'000,
       "Tessaron AI 团队版月付 · 5 席"},
      {"team yearly, eight seats", "user_team", "yearly", 8, 10'320'000'000,
       "Tessaron AI 团队版年付 · 8 席"},
      {"team yearly, ten seats", "user_team", "yearly", 10, 12'900'000'000,
       "Tessaron AI 团队版年付 · 10 席"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t amount = subscription_amount_micros(c.plan, c.period, c.seats);
    EXPECT_EQ(amount, c.amount);
    protocol::BillingOrderItem order;
    order.order_type = "subscription";
    order.amount_micros = amount;
    order.plan_code = c.plan;
    order.billing_period = c.period;
    order.seat_count = c.seats;
    // Only team orders name their seats; the professional cases also carry a seat count of one,
    // yet expect no seat suffix.
    EXPECT_EQ(cashier_order_description(order), c.description);
  }

  protocol::BillingOrderItem topup;
  topup.order_type = "credit_topup";
  // One yuan is 1'000'000 micros, and whole yuan are written without decimals, so 10'000'000 reads
  // as ¥10.
  for (const auto& [micros, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {10'000'000, "Tessaron AI 统一额度充值 ¥10"},
           {100'000'000, "Tessaron AI 统一额度充值 ¥100"}}) {
    topup.amount_micros = micros;
    EXPECT_EQ(cashier_order_description(topup), text);
  }
  // A team order stored without seats reads as one seat.
  protocol::BillingOrderItem seatless;
  seatless.order_type = "subscription";
  seatless.plan_code = "user_team";
  seatless.billing_period = "monthly";
  EXPECT_EQ(cashier_order_description(seatless), "Tessaron AI 团队版月付 · 1 席");
  // A product past int64 is refused, never wrapped.
  EXPECT_THROW(subscription_amount_micros("user_team", "yearly", INT64_MAX / 1000),
               store::ValueError);
}

TEST(BillingMonthWindow, CalendarMonthsInUtc) {
  struct Case {
    std::string month;
    std::int64_t starts_at;  // calendar.timegm of the first day, computed in Python
    std::int64_t ends_at;
  };
  // The end is the first second of the next month: 2026-01 spans 2'678'400 seconds (31 days) and
  // 2024-02 spans 2'505'600 (29 days in a leap year). December has to roll over into the next
  // year.
  const Case valid[] = {
      {"2026-01", 1767225600, 1769904000},
      {"2026-12", 1796083200, 1798761600},
      {"2024-02", 1706745600, 1709251200},
      {"9999-11", 253397030400, 253399622400},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.month);
    // With a month given the clock must not matter, so it is 0; a window taken from the clock
    // would be January 1970.
    const auto window = billing_month_window(c.month, 0);
    EXPECT_EQ(window.month, c.month);
    EXPECT_EQ(window.starts_at, c.starts_at);
    EXPECT_EQ(window.ends_at, c.ends_at);
  }
  // Besides months outside 1 to 12 and the year 0, this refuses 9999-12, whose end would fall in
  // the year 10000.
  for (const std::string month : {"2026-00", "2026-13", "0000-01", "9999-12"}) {
    SCOPED_TRACE(month);
    // Caught by hand rather than with EXPECT_THROW, because the status and detail of the error are
    // checked too.
    try {
      billing_month_window(month, 0);
      ADD_FAILURE() << "accepted";
    } catch (const platform::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      // The detail is compared as JSON text, so the quotes belong to the expected value.
      EXPECT_EQ(e.detail_json(), R"("invalid billing month")");
    }
  }
  // Without a month: the clock's UTC month, also on its first and last second.
  const auto mid_march = billing_month_window(std::nullopt, 1773579600);  // 2026-03-15T13:00Z
  EXPECT_EQ(mid_march.month, "2026-03");
  EXPECT_EQ(mid_march.starts_at, 1772323200);
  EXPECT_EQ(mid_march.ends_at, 1775001600);
  EXPECT_EQ(billing_month_window(std::nullopt, 1772323200).month, "2026-03");
  EXPECT_EQ(billing_month_window(std::nullopt, 1772323199).month, "2026-02");
}

TEST(BillingProvider, DevelopmentThenCashierThenNone) {
  struct Case {
    const char* name;
    PaymentSetup setup;
    std::string mode;
  };
  const Case cases[] = {
      {"development billing", PaymentSetup::kDevelopment, "development_demo"},
      {"cashier available", PaymentSetup::kCashier, "pellacor_cashier"},
      {"neither", PaymentSetup::kNone, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup is fixed when the app is built, so each case needs an app of its own.
    BillingApp b(c.setup);
    // The same string must come back below as the provider of every order created in this mode.
    EXPECT_EQ(billing_payment_mode(b.app().runtime()), c.mode);
    const auto user = b.user("ann");
    const auto topup = b.topup(user, 10'000'000, "key-topup-0001");
    const auto subscription = b.subscribe(user, "user_pro", "monthly", 1, "key-sub-00001");
    if (c.setup == PaymentSetup::kNone) {
      // Both kinds of order have to be refused before anything is stored, as the row count after
      // the loop confirms.
      for (const auto* answer : {&topup, &subscription}) {
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(detail_of(*answer), "payment provider is not configured");
      }
      EXPECT_EQ(b.order_rows(), 0);
      continue;
    }
    ASSERT_EQ(topup.status, 200) << topup.body;
    ASSERT_EQ(subscription.status, 200) << subscription.body;
    for (const auto* answer : {&topup, &subscription}) {
      const Json item = json_of(*answer);
      EXPECT_EQ(item["provider"], c.mode);
      EXPECT_EQ(item["status"], "pending");
      // Only the cashier gives a page to pay on.
      EXPECT_EQ(item["checkout_url"].is_string(), c.setup == PaymentSetup::kCashier);
    }
    EXPECT_EQ(b.order_rows(), 2);
  }
}

TEST(BillingGuard, EveryRouteNeedsALinkedUserSession) {
  BillingApp b(PaymentSetup::kDevelopment);
  const auto linked = b.user("ann");
  // Created without the relay account id that BillingApp::user passes, which is what leaves this
  // user unlinked.
  const auto unlinked_row =
      b.store().create_portal_account("user", "solo@example.com", "password-solo", "Solo");
  b.store().create_portal_session(unlinked_row.id, "tns_test_session_solo", "test", 3600);
  BillingUser unlinked{.account_id = "",
                       .portal_id = unlinked_row.id,
                       .token = "tns_test_session_solo",
                       .phone_digest = ""};
  const auto channel_row =
      b.store().create_portal_account("channel", "chan@example.com", "password-chan", "Chan");
  b.store().create_portal_session(channel_row.id, "tns_test_session_chan", "test", 3600);
  BillingUser channel{.account_id = "",
                      .portal_id = channel_row.id,
                      .token = "tns_test_session_chan",
                      .phone_digest = ""};
  // The token belongs to no session, so this caller stands for an unknown token, not for a missing
  // header.
  BillingUser nobody{.account_id = "", .portal_id = 0, .token = "tns_unknown", .phone_digest = ""};

  struct Route {
    std::string method;
    std::string path;
  };
  // The order ord_x does not exist. The guard must answer before the order is looked up, or these
  // callers would get a 404 in place of their own status.
  const Route routes[] = {
      {"GET", "/v1/portal/user/billing/statement"},
      {"GET", "/v1/portal/user/billing/orders"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/checkout"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/refund"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/development-pay"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/development-refund"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/development-activate-subscription"},
      {"POST", "/v1/portal/user/billing/orders/ord_x/development-refund-subscription"},
  };
  struct Caller {
    const char* name;
    const BillingUser* who;
    int status;
    std::string detail;
  };
  const Caller callers[] = {
      {"no session", &nobody, 401, "login required"},
      {"a channel session", &channel, 403, "role is not allowed"},
      {"a user without a linked account", &unlinked, 409, "user account is not linked"},
  };
  // Eight routes and three callers make 24 requests, and the trace names the pair that failed.
  for (const auto& route : routes) {
    for (const auto& caller : callers) {
      SCOPED_TRACE(route.path + " / " + caller.name);
      const auto answer = b.app().call(route.method, route.path, {bearer(caller.who->token)});
      EXPECT_EQ(answer.status, caller.status) << answer.body;
      EXPECT_EQ(detail_of(answer), caller.detail);
    }
  }
  // The two creation routes read their body first, then guard the same way.
  EXPECT_EQ(b.topup(unlinked, 10'000'000, "key-unlinked-01").status, 409);
  EXPECT_EQ(b.subscribe(unlinked, "user_pro", "monthly", 1, "key-unlinked-02").status, 409);
  // The linked user gets through to the order itself.
  EXPECT_EQ(detail_of(b.post(order_path("ord_x", "development-pay"), linked)),
            "billing order not found");
}

TEST(BillingOrders, TopUpAndSeatRules) {
  BillingApp b(PaymentSetup::kDevelopment);
  const auto owner = b.user("owner");
  auto& store = b.store();
  const auto team = store.create_team_workspace(owner.portal_id, owner.account_id, "Team", 100000);
  BillingUser member;
  // The owner and six joiners make seven members. Each joiner accepts with the same phone digest
  // the invitation was addressed to.
  for (int i = 0; i < 6; ++i) {
    const auto joiner = b.user("member" + std::to_string(i));
    const auto invite = store.create_team_invitation(team.team_id, owner.portal_id,
                                                     joiner.phone_digest, "hint", "member");
    store.accept_team_invitation(invite.invite_id, joiner.portal_id, joiner.account_id,
                                 joiner.phone_digest);
    // The first joiner is kept as the member who may not buy seats for the team.
    if (i == 0) member = joiner;
  }
  // This invitation is never accepted, yet it takes up a seat: seven members and one open
  // invitation need eight seats.
  store.create_team_invitation(team.team_id, owner.portal_id, store::hash_secret("+8613900000000"),
                               "hint", "member");
  // Has no workspace, so only the general minimum of five seats applies.
  const auto solo = b.user("solo");

  struct Case {
    const char* name;
    const BillingUser* who;
    std::function<platform::HttpAnswer()> call;
    int status;
    std::string detail;
  };
  // Each case holds a call, not an answer, so the request is sent inside the loop under its own
  // trace.
  const Case cases[] = {
      {"a top-up amount inside the body limits but not offered", &owner,
       [&] { return b.topup(owner, 20'000'000, "key-amount-0001"); }, 422,
       "unsupported top-up amount"},
      {"professional with two seats", &owner,
       [&] { return b.subscribe(owner, "user_pro", "monthly", 2, "key-pro-seats-1"); }, 409,
       "professional subscription requires one seat"},
      {"seven members and one invitation need eight seats", &owner,
       [&] { return b.subscribe(owner, "user_team", "yearly", 6, "key-team-seat-1"); }, 409,
       "team subscription requires at least 8 seats"},
      {"a member who is not the owner", &member,
       [&] { return b.subscribe(member, "user_team", "monthly", 10, "key-team-memb-1"); }, 409,
       "only the team owner can purchase team seats"},
      {"no workspace still needs five seats", &solo,
       [&] { return b.subscribe(solo, "user_team", "monthly", 4, "key-team-solo-1"); }, 409,
       "team subscription requires at least 5 seats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = c.call();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // Checked before the first accepted order, so a single row here can only come from a refused
  // request.
  EXPECT_EQ(b.order_rows(), 0) << "no refused request stores an order";

  // Exactly the minimum that the refusal at six seats named; yearly, 8 * 10 * 129'000'000 micros.
  const auto eight = b.subscribe(owner, "user_team", "yearly", 8, "key-team-ok-001");
  ASSERT_EQ(eight.status, 200) << eight.body;
  EXPECT_EQ(json_of(eight)["amount_micros"], 10'320'000'000);
  EXPECT_EQ(json_of(eight)["seat_count"], 8);
  const auto five = b.subscribe(solo, "user_team", "monthly", 5, "key-team-solo-2");
  EXPECT_EQ(json_of(five)["amount_micros"], 645'000'000);

  // The client's key is scoped to the account: another user may reuse it.
  const auto first = json_of(b.topup(owner, 10'000'000, "key-shared-0001"));
  const auto again = json_of(b.topup(owner, 10'000'000, "key-shared-0001"));
  const auto other = json_of(b.topup(solo, 10'000'000, "key-shared-0001"));
  // The same account, key and amount find the existing order instead of adding one.
  EXPECT_EQ(again["order_id"], first["order_id"]);
  EXPECT_NE(other["order_id"], first["order_id"]);
  // The store's own refusal of the same key with another amount.
  const auto clash = b.topup(owner, 50'000'000, "key-shared-0001");
  // The wording belongs to the store, so only its presence is checked.
  EXPECT_EQ(clash.status, 409);
  EXPECT_FALSE(detail_of(clash).empty());
}

TEST(BillingOrders, DevelopmentPaymentsAndRefunds) {
  BillingApp b(PaymentSetup::kDevelopment);
  const auto ann = b.user("ann");
  // Balances are compared with this starting value, so the test does not depend on what a new
  // account is given.
  const std::int64_t before = b.available(ann.account_id);
  const std::string topup = json_of(b.topup(ann, 50'000'000, "key-dev-topup-1"))["order_id"];

  const auto paid = b.post(order_path(topup, "development-pay"), ann);
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(json_of(paid)["status"], "paid");
  // A paid top-up credits its full amount, and the refund below takes the same amount back.
  EXPECT_EQ(b.available(ann.account_id), before + 50'000'000);
  const auto refunded = b.post(order_path(topup, "development-refund"), ann);
  ASSERT_EQ(refunded.status, 200) << refunded.body;
  EXPECT_EQ(json_of(refunded)["status"], "refunded");
  EXPECT_EQ(b.available(ann.account_id), before);
  // Refunded already: the order as it is, nothing returned twice.
  const auto twice = b.post(order_path(topup, "development-refund"), ann);
  EXPECT_EQ(json_of(twice)["status"], "refunded");
  EXPECT_EQ(b.available(ann.account_id), before);
  // The store's refusal passes with its text: a refunded top-up is not paid again.
  const auto repaid = b.post(order_path(topup, "development-pay"), ann);
  EXPECT_EQ(repaid.status, 409) << repaid.body;
  EXPECT_FALSE(detail_of(repaid).empty());

  // Gives the subscription a later time than the top-up, so the newest-first check at the end does
  // not rest on how equal times are sorted.
  b.app().clock().advance_seconds(1);

  const std::string sub =
      json_of(b.subscribe(ann, "user_pro", "monthly", 1, "key-dev-sub-001"))["order_id"];
  const auto active = b.post(order_path(sub, "development-activate-subscription"), ann);
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(json_of(active)["status"], "paid");
  // Paying for a subscription also has to move the account onto the plan; the order's status alone
  // would not show that.
  EXPECT_EQ(b.store().get_tenant(ann.account_id)->plan_code, "user_pro");
  const auto ended = b.post(order_path(sub, "development-refund-subscription"), ann);
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(json_of(ended)["status"], "refunded");

  // Another user's order is not found.
  const auto bob = b.user("bob");
  // The order exists but belongs to ann, so bob gets the same answer as for an order that does not
  // exist.
  const auto foreign = b.post(order_path(sub, "development-pay"), bob);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(detail_of(foreign), "billing order not found");

  const auto list = b.get(std::string(kOrders), ann);
  ASSERT_EQ(list.status, 200);
  const Json items = json_of(list)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["order_id"], sub) << "newest first";
}

TEST(BillingOrders, ListShowsTheTwentyNewest) {
  BillingApp b(PaymentSetup::kDevelopment);
  const auto ann = b.user("ann");
  std::vector<std::string> ids;
  // Two orders more than the list shows, so the cut at twenty can be seen.
  for (int i = 0; i < 22; ++i) {
    ids.push_back(
        json_of(b.topup(ann, 10'000'000, "key-list-" + std::to_string(1000 + i)))["order_id"]);
    // Every order gets its own second, which makes the newest-first sequence definite.
    b.app().clock().advance_seconds(1);
  }
  const Json items = json_of(b.get(std::string(kOrders), ann))["items"];
  ASSERT_EQ(items.size(), 20u);
  // Position n holds ids[21 - n]: the list runs from ids[21] down to ids[2], and the two oldest,
  // ids[0] and ids[1], drop out.
  EXPECT_EQ(items[0]["order_id"], ids[21]);
  EXPECT_EQ(items[19]["order_id"], ids[2]);
}

TEST(BillingOrders, DevelopmentRoutesNeedDevelopmentBilling) {
  BillingApp b(PaymentSetup::kCashier);
  const auto ann = b.user("ann");
  struct Case {
    std::string action;
    std::string detail;
  };
  // Paying and activating share one message, and the two refunds share the other.
  const Case cases[] = {
      {"development-pay", "development payment is disabled"},
      {"development-activate-subscription", "development payment is disabled"},
      {"development-refund", "development refund is disabled"},
      {"development-refund-subscription", "development refund is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The order does not exist, so a 503 here rather than a 404 shows that the mode is checked
    // before the lookup.
    const auto answer = b.post(order_path("ord_x", c.action), ann);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(detail_of(answer), c.detail);
  }
}

// --- The hosted cashier ---

class CashierBillingTest : public ::testing::Test {
 protected:
  // Has to stay above `ann`, whose initializer already uses the app. GoogleTest builds a new
  // fixture for each test, so both start fresh.
  BillingApp b{PaymentSetup::kCashier};
  BillingUser ann = b.user("ann");

  Json created_topup(std::int64_t micros, const std::string& key) {
    const auto answer = b.topup(ann, micros, key);
    // ASSERT_* needs a function that returns void, so a wrong status is recorded here and the test
    // goes on.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }
  // The order paid by the cashier's signed callback.
  Json pay_by_callback(const Json& order) {
    const std::string id = order["order_id"];
    // One cent is 10'000 micros, so 10'000'000 micros become 1000 cents.
    const std::int64_t cents = order["amount_micros"].get<std::int64_t>() / 10'000;
    // The order must have been checked out: without a provider_order_id the conversion from JSON
    // null to a string throws.
    const auto answer = b.callback(BillingApp::paid_notice(id, cents, order["provider_order_id"]));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }
};

TEST_F(CashierBillingTest, CreationChecksOutAndARepeatOfAPaidOrderDoesNot) {
  const Json order = created_topup(10'000'000, "key-cashier-001");
  EXPECT_EQ(order["status"], "pending");
  EXPECT_EQ(order["checkout_url"],
            "https://cashier.test/pay/" + order["provider_order_id"].get<std::string>());
  // This single request is the baseline for the later checks that nothing more is sent once the
  // order is paid.
  const auto creates = b.cashier_requests("/api/pay/orders");
  ASSERT_EQ(creates.size(), 1u);
  const Json sent = Json::parse(creates[0].body);
  EXPECT_EQ(sent["description"], "Tessaron AI 统一额度充值 ¥10");
  // The relay keeps micros and the cashier takes cents: 10'000'000 / 10'000 = 1000.
  EXPECT_EQ(sent["amountCent"], 1000);

  const Json callback = pay_by_callback(order);
  EXPECT_EQ(callback["status"], "paid");

  // A double click after payment: the order as it is, no second checkout.
  const Json repeat = created_topup(10'000'000, "key-cashier-001");
  EXPECT_EQ(repeat["order_id"], order["order_id"]);
  EXPECT_EQ(repeat["status"], "paid");
  EXPECT_TRUE(repeat["checkout_url"].is_null());
  // Still only the request from the first creation; a second one would mean a paid order had been
  // offered for payment again.
  EXPECT_EQ(b.cashier_requests("/api/pay/orders").size(), 1u);

  // The retry route answers the paid order the same way.
  const auto retry = b.post(order_path(order["order_id"], "checkout"), ann);
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(json_of(retry)["status"], "paid");
  EXPECT_TRUE(json_of(retry)["checkout_url"].is_null());
  EXPECT_EQ(b.cashier_requests("/api/pay/orders").size(), 1u);
}

TEST_F(CashierBillingTest, FailedCheckoutLeavesThePendingOrderForARetry) {
  // The fault is used up by one request: the repeat below succeeds without clearing it.
  b.cashier().push_fault(Fault::kServerError);
  const auto failed = b.topup(ann, 10'000'000, "key-cashier-002");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(detail_of(failed), "cashier order creation failed");
  // The order is stored before the cashier is called, so it outlives the failed call and the
  // client can try again.
  ASSERT_EQ(b.order_rows(), 1);

  // Repeating the request with the same key picks up the stored order and finishes its checkout,
  // so the row count stays at one.
  const Json again = created_topup(10'000'000, "key-cashier-002");
  EXPECT_EQ(again["status"], "pending");
  EXPECT_TRUE(again["checkout_url"].is_string());
  EXPECT_EQ(b.order_rows(), 1);

  const auto retry = b.post(order_path(again["order_id"], "checkout"), ann);
  ASSERT_EQ(retry.status, 200) << retry.body;
  // The order already has a cashier number from the repeat, and another checkout must keep it
  // rather than replace it.
  EXPECT_EQ(json_of(retry)["provider_order_id"], again["provider_order_id"]);
  const Json sent = Json::parse(b.cashier_requests("/api/pay/orders").back().body);
  EXPECT_EQ(sent["description"], "Tessaron AI 统一额度充值 ¥10");
}

TEST_F(CashierBillingTest, RetryRefusesOrdersOfOtherProvidersAndOfOthers) {
  // Written to the store directly, because in this setup the creation route would make the cashier
  // its provider.
  const auto demo = b.store().create_billing_order(
      ann.account_id, 10'000'000, "CNY", ann.account_id + ":demo-key-0001", "development_demo");
  const auto other = b.post(order_path(demo.order_id, "checkout"), ann);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(detail_of(other), "billing order does not use cashier");
  const auto missing = b.post(order_path("ord_missing", "checkout"), ann);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "billing order not found");
  // Both refusals have to come before the cashier is contacted.
  EXPECT_TRUE(b.cashier_requests("/api/pay/orders").empty());
}

TEST_F(CashierBillingTest, LargestTeamOrderIsPayable) {
  auto& store = b.store();
  store.create_team_workspace(ann.portal_id, ann.account_id, "Team", 100000);
  const auto created = b.subscribe(ann, "user_team", "yearly", 10, "key-team-large1");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json order = json_of(created);
  // Ten seats at 1'290'000'000 micros a year. The amount does not fit in 32 bits, so a narrower
  // integer anywhere on the way would spoil it; the callback carries it as 1'290'000 cents.
  EXPECT_EQ(order["amount_micros"], 12'900'000'000);
  // at(0) throws when no request was recorded, where [0] would be undefined.
  const Json sent = Json::parse(b.cashier_requests("/api/pay/orders").at(0).body);
  EXPECT_EQ(sent["description"], "Tessaron AI 团队版年付 · 10 席");
  EXPECT_EQ(pay_by_callback(order)["status"], "paid");
  // The callback has to do both: mark the order paid and put the account on the team plan.
  EXPECT_EQ(store.get_tenant(ann.account_id)->plan_code, "user_team");
}

TEST_F(CashierBillingTest, RefundRetriesUntilTheCashierReportsSuccess) {
  const Json order = created_topup(50'000'000, "key-refund-0001");
  pay_by_callback(order);
  const std::string id = order["order_id"];
  // Taken after the payment, so it includes the 50'000'000 micros that the refund will take back.
  const std::int64_t paid_balance = b.available(ann.account_id);

  // Makes the cashier answer the next refund request with "processing", so the first attempt ends
  // without a final result.
  b.cashier().push_fault(Fault::kProcessing);
  const auto processing = b.post(order_path(id, "refund"), ann);
  EXPECT_EQ(processing.status, 409);
  EXPECT_EQ(detail_of(processing),
            "cashier refund is processing; retry later to confirm the result");
  // The order stays in refund_pending, from where the next attempt can continue. The credit is
  // already gone from the balance, so it cannot be spent while the refund is open.
  EXPECT_EQ(b.store().billing_order(ann.account_id, id)->status, "refund_pending");
  EXPECT_EQ(b.available(ann.account_id), paid_balance - 50'000'000) << "the amount is held";

  // The same route is called again, this time without a fault, and completes the refund that was
  // left open.
  const auto done = b.post(order_path(id, "refund"), ann);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done)["status"], "refunded");
  const auto refunds = b.cashier_requests(
      "/api/pay/orders/" + order["provider_order_id"].get<std::string>() + "/refunds");
  ASSERT_EQ(refunds.size(), 2u);
  // The refund number is made from the order id, so both attempts name one and the same refund
  // instead of asking for two.
  for (const auto& r : refunds) EXPECT_EQ(Json::parse(r.body)["merchantRefundNo"], "tn_ref_" + id);

  // Refunded already: the item, no cashier call.
  const auto again = b.post(order_path(id, "refund"), ann);
  EXPECT_EQ(json_of(again)["status"], "refunded");
  // One order creation and two refund requests. The payment callback is not counted, since it
  // travels from the cashier to the relay.
  EXPECT_EQ(b.cashier().received().size(), 3u);
}

TEST_F(CashierBillingTest, RefundOfAnUnboundOrderChangesNothing) {
  // Stored without going through checkout, so the order names the cashier as its provider but has
  // no cashier order number.
  const auto order = b.store().create_billing_order(
      ann.account_id, 10'000'000, "CNY", ann.account_id + ":unbound-key-01", "pellacor_cashier");
  // Reports the payment through the adapter route, which takes the adapter token instead of a user
  // session and does not ask for a cashier order number. That is how an order can be paid and
  // still be unbound.
  const auto paid = b.app().call("POST", "/v1/internal/payment-adapters/pellacor_cashier/events",
                                 {bearer(std::string(kAdapterToken)), json_header()},
                                 Json{{"provider_event_id", "evt-unbound-0001"},
                                      {"event_type", "payment_succeeded"},
                                      {"order_id", order.order_id},
                                      {"amount_micros", 10'000'000},
                                      {"currency", "CNY"},
                                      {"provider_reference", "ref-unbound-0001"},
                                      {"occurred_at", b.now()}}
                                     .dump());
  ASSERT_EQ(paid.status, 200) << paid.body;
  const std::int64_t balance = b.available(ann.account_id);

  const auto refund = b.post(order_path(order.order_id, "refund"), ann);
  EXPECT_EQ(refund.status, 409);
  EXPECT_EQ(detail_of(refund), "cashier order is not linked");
  // The missing number is noticed before the refund begins: the order is still paid, not
  // refund_pending, and no credit is held.
  EXPECT_EQ(b.store().billing_order(ann.account_id, order.order_id)->status, "paid");
  EXPECT_EQ(b.available(ann.account_id), balance);
  EXPECT_TRUE(b.cashier().received().empty());
}

TEST_F(CashierBillingTest, ConcurrentCheckoutRetriesBindOnce) {
  // The failed checkout leaves a stored order without a cashier number, so both retries below
  // start from an unbound order.
  b.cashier().push_fault(Fault::kServerError);
  ASSERT_EQ(b.topup(ann, 10'000'000, "key-concurrent1").status, 502);
  // The 502 answer carries only an error, so the order id is read from the list, where it is the
  // only entry.
  const std::string id = json_of(b.get(std::string(kOrders), ann))["items"][0]["order_id"];
  auto retry = [&] { return b.post(order_path(id, "checkout"), ann); };
  // std::launch::async puts each retry on its own thread; with the default policy the calls could
  // be deferred and run one after the other.
  auto first = std::async(std::launch::async, retry);
  auto second = std::async(std::launch::async, retry);
  const auto a = first.get();
  const auto c = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(c.status, 200) << c.body;
  // Whichever retry binds first, both answers and the stored order must end with the same cashier
  // number.
  EXPECT_EQ(json_of(a)["provider_order_id"], json_of(c)["provider_order_id"]);
  EXPECT_EQ(b.store().billing_order(ann.account_id, id)->provider_order_id,
            json_of(a)["provider_order_id"].get<std::string>());
}

}  // namespace
}  // namespace tessaron::relay::http::testing
