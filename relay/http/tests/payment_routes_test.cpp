/*
 * Posts payments to the provider-adapter route and the cashier callback and checks each answer
 * beside the order's status and the account's balance, which the tests read straight from the
 * store. The usual path is to create a pending order, send a payment naming it, then look for one
 * of three outcomes: a first application that credits, a replay that answers 200 without crediting
 * again, or a refusal that leaves the order pending. Several tables also fix which check answers
 * first when a request could fail more than one. The last part sends raw bytes, because the size
 * limit has to act before a full request exists.
 */
#include "relay/http/payment_routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/api/billing_records.hpp"
#include "relay/http/tests/billing_fixture.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http::testing::payment_routes_test {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Used by the request of exactly the permitted size. The raw-socket requests spell the path out in
// their own request line, and the signed notices go through the app's callback helper.
constexpr std::string_view kCallback = "/v1/payments/cashier/callback";

// The test clock's start: 2026-01-01.
constexpr std::int64_t kNow = 1767225600;

// Equal arguments give byte-identical bodies, which is what makes a second send a replay. The
// provider reference is built from the event id, so evt-0002 also brings ref-evt-0002 and the two
// events share no identifier except the order.
std::string event_body(const std::string& order_id, std::int64_t micros,
                       const std::string& event_id = "evt-0001", std::int64_t occurred_at = kNow) {
  // This JSON type sorts its keys, so the text does not follow the order written here. That is
  // harmless for a body nobody signs; the cashier notices below use the ordered type instead.
  return Json{{"provider_event_id", event_id},
              {"event_type", "payment_succeeded"},
              {"order_id", order_id},
              {"amount_micros", micros},
              {"currency", "CNY"},
              {"provider_reference", "ref-" + event_id},
              {"occurred_at", occurred_at}}
      .dump();
}

TEST(PaymentProviderCode, TrimmedLowerCasedAndShaped) {
  struct Case {
    std::string path_value;  // after percent-decoding
    std::optional<std::string> code;
  };
  // Lengths from 2 to 32 pass, so a single letter and 33 letters sit just outside. A digit may
  // come first, but an underscore or hyphen may not, although both are accepted later in the code.
  // Text of blanks alone trims to nothing and is refused like any other bad code.
  const Case cases[] = {
      {" Acme-Pay ", "acme-pay"},
      {"ab", "ab"},
      {"9_pay", "9_pay"},
      {std::string(32, 'p'), std::string(32, 'p')},
      {"a", std::nullopt},
      {"a.b", std::nullopt},
      {std::string(33, 'p'), std::nullopt},
      {"_ab", std::nullopt},
      {"-ab", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_value);
    // The comparison is between optionals, so a refusal has to be an absent value; an empty string
    // would fail the row.
    EXPECT_EQ(normalize_payment_provider(c.path_value), c.code);
  }
}

class AdapterRouteTest : public ::testing::Test {
 protected:
  // Must stay declared before ann: members are built in declaration order, and ann is registered
  // through this app.
  BillingApp b{PaymentSetup::kCashier};
  BillingUser ann = b.user("ann");

  // The provider is pasted into the path as given, so a caller wanting blanks has to
  // percent-encode them. Passing no token leaves the Authorization header out entirely, which is a
  // different case from sending a wrong one.
  platform::HttpAnswer send(const std::string& provider_path, const std::string& body,
                            std::optional<std::string> token = std::string(kAdapterToken)) {
    std::vector<platform::Header> headers{json_header()};
    if (token) headers.push_back(bearer(*token));
    return b.app().call("POST", "/v1/internal/payment-adapters/" + provider_path + "/events",
                        std::move(headers), body);
  }
  // Creates the order directly in the store, without a checkout, so a test can choose any
  // provider. The fourth argument joins account id and key, which keeps equal keys of two accounts
  // apart.
  protocol::BillingOrderItem order(std::string_view provider, const std::string& key) {
    return b.store().create_billing_order(ann.account_id, 10'000'000, "CNY",
                                          ann.account_id + ":" + key, provider);
  }
};

TEST_F(AdapterRouteTest, AppliesUnderTheNormalisedProvider) {
  const auto acme = order("acme-pay", "adapter-key-001");
  // The path decodes to " Acme-Pay " and normalises to "acme-pay", the provider the order was
  // created for. Compared without that step, the two would differ and the payment would be refused
  // as another provider's.
  const auto answer = send("%20Acme-Pay%20", event_body(acme.order_id, 10'000'000));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = json_of(answer);
  EXPECT_EQ(body["idempotent_replay"], false);
  EXPECT_EQ(body["event"]["provider"], "acme-pay");
  EXPECT_EQ(body["order"]["status"], "paid");
  EXPECT_EQ(b.available(ann.account_id), 10'000'000);
  // The same event under the plain spelling is recognised as a replay, so events are matched on
  // the normalised code. A second credit would show in the next check as 20'000'000.
  EXPECT_EQ(json_of(send("acme-pay", event_body(acme.order_id, 10'000'000)))["idempotent_replay"],
            true);
  EXPECT_EQ(b.available(ann.account_id), 10'000'000);
}

TEST_F(AdapterRouteTest, RefusalsInTheirOrder) {
  // One pending order serves the whole table. That works because no row may change it: a row that
  // paid it by mistake would also disturb the rows after it.
  const auto cashier_order = order("pellacor_cashier", "adapter-key-002");
  struct Case {
    const char* name;
    std::string provider;
    std::string body;
    std::optional<std::string> token;
    int status;
    std::string detail;  // empty: the schema's list
  };
  // The first row has neither a valid body nor a token, so its 422 shows the schema answering
  // before the token check. Each later row carries a good token and is wrong in one respect. The
  // time rows start one second past the allowed day, 86'401, and end at 2^40 seconds, about 1.1
  // million million, which must be refused in the same way and not wrap around.
  const Case cases[] = {
      {"a body the schema refuses, before the guard", "acme-pay", R"({"order_id":"x"})",
       std::nullopt, 422, ""},
      {"one character", "a", event_body(cashier_order.order_id, 10'000'000),
       std::string(kAdapterToken), 400, "invalid payment provider"},
      {"a dot", "a.b", event_body(cashier_order.order_id, 10'000'000), std::string(kAdapterToken),
       400, "invalid payment provider"},
      {"33 characters", std::string(33, 'p'), event_body(cashier_order.order_id, 10'000'000),
       std::string(kAdapterToken), 400, "invalid payment provider"},
      {"an underscore first", "_ab", event_body(cashier_order.order_id, 10'000'000),
       std::string(kAdapterToken), 400, "invalid payment provider"},
      {"an unknown order", "pellacor_cashier", event_body("ord_missing", 10'000'000),
       std::string(kAdapterToken), 404, "billing order not found"},
      {"another provider's order", "acme-pay", event_body(cashier_order.order_id, 10'000'000),
       std::string(kAdapterToken), 409, "payment provider does not match billing order"},
      {"another amount", "pellacor_cashier", event_body(cashier_order.order_id, 20'000'000),
       std::string(kAdapterToken), 409, "payment amount does not match billing order"},
      {"a payment dated more than a day ahead", "pellacor_cashier",
       event_body(cashier_order.order_id, 10'000'000, "evt-0001", kNow + 86'401),
       std::string(kAdapterToken), 409, "payment adapter event time is in the future"},
      {"a payment dated in the year 36,800", "pellacor_cashier",
       event_body(cashier_order.order_id, 10'000'000, "evt-0001", std::int64_t{1} << 40),
       std::string(kAdapterToken), 409, "payment adapter event time is in the future"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = send(c.provider, c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.detail.empty()) {
      EXPECT_TRUE(json_of(answer)["detail"].is_array()) << answer.body;
    } else {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
  }
  // Read once after the whole table: none of the refusals may have left a trace on the order or
  // the balance.
  EXPECT_EQ(b.store().billing_order(ann.account_id, cashier_order.order_id)->status, "pending");
  EXPECT_EQ(b.available(ann.account_id), 0);
  // A provider's clock a little ahead of ours is no refusal.
  const auto ahead = send("pellacor_cashier", event_body(cashier_order.order_id, 10'000'000,
                                                         "evt-0002", kNow + 86'400));
  // Exactly 86'400 seconds ahead is accepted while 86'401 was refused above, so the limit is
  // inclusive. The order is still payable after the refusals.
  EXPECT_EQ(ahead.status, 200) << ahead.body;
}

TEST_F(AdapterRouteTest, WrongTokensAreCountedUntilRefused) {
  const auto cashier_order = order("pellacor_cashier", "adapter-key-003");
  const std::string body = event_body(cashier_order.order_id, 10'000'000);
  // Body and order are valid, so the token alone decides. Twenty failures are answered 401 and the
  // next one, sent below, gets 429; the assertion stops the loop at the first status that differs.
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const auto answer = send("pellacor_cashier", body, "wrong-token");
    ASSERT_EQ(answer.status, 401);
    EXPECT_EQ(detail_of(answer), "invalid payment adapter token");
  }
  const auto throttled = send("pellacor_cashier", body, "wrong-token");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(b.store().billing_order(ann.account_id, cashier_order.order_id)->status, "pending");
}

TEST(AdapterRouteUnconfigured, AnswersUnavailableAndCountsNothing) {
  RelayTestApp app;
  const std::string body = event_body("ord_missing", 10'000'000);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    // The order id names no order, so a 404 would show that the request had got past the
    // configuration check. The bearer value cannot matter, as there is no configured token to
    // compare it with.
    const auto answer = app.call("POST", "/v1/internal/payment-adapters/acme/events",
                                 {json_header(), bearer("any-token")}, body);
    ASSERT_EQ(answer.status, 503) << "the 21st would be 429 had anything been counted";
    EXPECT_EQ(detail_of(answer), "payment adapter is not configured");
  }
}

// --- The cashier's callback ---

class CallbackTest : public ::testing::Test {
 protected:
  BillingApp b{PaymentSetup::kCashier};
  BillingUser ann = b.user("ann");

  // Goes through the top-up route, so the order also carries the cashier's own order number, which
  // a paid notice has to quote. The status check is an EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  Json checked_out(const std::string& key) {
    const auto answer = b.topup(ann, 10'000'000, key);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }
};

TEST_F(CallbackTest, SignedCallbackTable) {
  const Json order = checked_out("callback-key-01");
  const std::string id = order["order_id"];
  const std::string cashier_no = order["provider_order_id"];
  // An order of the same account but another provider. A correctly signed cashier notice for it
  // must still be refused.
  const auto other = b.store().create_billing_order(
      ann.account_id, 10'000'000, "CNY", ann.account_id + ":callback-key-02", "acme-pay");
  // The amount of 1000 settles an order of 10'000'000 micros, so the notice counts in units of
  // 10'000 micros. The variants below are copies with one field changed, which ties each refusal
  // to that field.
  const OJson paid = BillingApp::paid_notice(id, 1000, cashier_no);
  OJson no_paid_at = paid;
  no_paid_at.erase("paidAt");
  OJson short_reference = paid;
  short_reference["externalTradeNo"] = "abc";
  // Serialised once and reused, so the first delivery and its replay carry exactly the same bytes.
  const std::string text = protocol::compact_json_text(paid);

  struct Case {
    const char* name;
    std::function<platform::HttpAnswer()> call;
    int status;
    std::string detail;  // empty: the record layer's list
  };
  // The rows follow the order of the checks: signature, required fields, order lookup, provider,
  // then the event record. The calls are wrapped in lambdas so that each request is sent inside
  // the loop, where the order and balance can be read right after it.
  const Case refusals[] = {
      {"the wrong secret", [&] { return b.callback(text, 0, "another-secret-0123456789abcdef"); },
       401, "invalid cashier callback signature"},
      {"301 seconds old", [&] { return b.callback(text, -301); }, 401,
       "invalid cashier callback signature"},
      {"no paidAt", [&] { return b.callback(no_paid_at); }, 400, "invalid cashier callback"},
      {"an unknown order",
       [&] { return b.callback(BillingApp::paid_notice("ord_missing", 1000, "PC999999")); }, 404,
       "billing order not found"},
      {"another provider's order",
       [&] { return b.callback(BillingApp::paid_notice(other.order_id, 1000, "PC777777")); }, 409,
       "payment provider does not match billing order"},
      {"a payment reference the event record refuses", [&] { return b.callback(short_reference); },
       409, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto answer = c.call();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.detail.empty()) {
      const Json detail = json_of(answer)["detail"];
      ASSERT_TRUE(detail.is_array()) << answer.body;
      EXPECT_EQ(answer.body.find("abc"), std::string::npos) << "the input is never repeated";
    } else {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
    EXPECT_EQ(b.store().billing_order(ann.account_id, id)->status, "pending");
    EXPECT_EQ(b.available(ann.account_id), 0);
  }

  // The first accepted notice is 299 seconds old, against the refused one of 301, so the two
  // bracket the age limit. It uses the same text as the refused attempts, which shows that those
  // did not use the notice up.
  const auto first = b.callback(text, -299);
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as raw text, so key order and the absence of spaces are part of what the cashier
  // receives.
  EXPECT_EQ(first.body,
            R"({"ok":true,"idempotent_replay":false,"order_id":")" + id + R"(","status":"paid"})");
  EXPECT_EQ(b.available(ann.account_id), 10'000'000);

  // Signed afresh with another age and nonce but the same text: the replay is recognised by the
  // notice and not by when it was signed.
  const auto replay = b.callback(text, 0, kCashierSecret, "cb-nonce-2");
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(json_of(replay)["idempotent_replay"], true);
  // Same order, different trade number. Treating this as a replay would hide a contradiction, so
  // it is a conflict and the balance stays as it was.
  OJson changed = paid;
  changed["externalTradeNo"] = "another-trade-no";
  const auto conflict = b.callback(changed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail_of(conflict), "payment adapter event idempotency conflict");
  EXPECT_EQ(b.available(ann.account_id), 10'000'000);
}

TEST_F(CallbackTest, TwoIdenticalCallbacksAtOnceCreditOnce) {
  const Json order = checked_out("callback-key-03");
  const std::string text = protocol::compact_json_text(
      BillingApp::paid_notice(order["order_id"], 1000, order["provider_order_id"]));
  auto send = [&] { return b.callback(text); };
  // The async policy forces a thread per call. With the default policy the library may defer a
  // call until get(), and the two would then run one after the other.
  auto one = std::async(std::launch::async, send);
  auto two = std::async(std::launch::async, send);
  const auto a = one.get();
  const auto c = two.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(c.status, 200) << c.body;
  // Either thread may win, so the check is only that the two flags differ: one call applied the
  // payment and the other found it applied.
  EXPECT_NE(json_of(a)["idempotent_replay"], json_of(c)["idempotent_replay"]);
  EXPECT_EQ(b.available(ann.account_id), 10'000'000);
  // The balance could be right with a wrong history behind it, so the ledger rows are counted as
  // well.
  EXPECT_EQ(count_rows(b.store(), "SELECT COUNT(*) AS n FROM credit_ledger"), 1);
}

TEST(CallbackUnavailable, EveryCallbackAnswersUnavailableAndStatusSaysWhy) {
  BillingApp b(PaymentSetup::kNone);
  // No such order exists, so a 404 here would mean the lookup ran although no cashier is
  // configured.
  const auto answer = b.callback(BillingApp::paid_notice("ord_x", 1000, "PC000001"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(detail_of(answer), "cashier is unavailable");
  // The status route itself answers 200 while the cashier is down; the state and its reason are in
  // the body.
  const auto status = b.app().call("GET", "/v1/payments/cashier/status");
  ASSERT_EQ(status.status, 200);
  const Json body = json_of(status);
  EXPECT_EQ(body["available"], false);
  EXPECT_EQ(body["reason"], "missing_configuration");
  EXPECT_EQ(body.dump().find("callback_url\":\"http"), std::string::npos);

  BillingApp ready(PaymentSetup::kCashier);
  const Json shown = json_of(ready.app().call("GET", "/v1/payments/cashier/status"));
  EXPECT_EQ(shown["available"], true);
  EXPECT_EQ(shown["callback_url_configured"], true);
  // Status is asked for without a token, so the configured secret must not appear anywhere in its
  // text.
  EXPECT_EQ(shown.dump().find(std::string(kCashierSecret)), std::string::npos);
}

TEST(CallbackSize, RefusedWhileReadingBeforeAnyOtherCheck) {
  const std::string too_large = R"({"detail":"cashier callback is too large"})";
  // Both setups must give 413. Without a cashier the callback would otherwise answer 503, so the
  // second pass shows that size is judged before configuration.
  for (const auto setup : {PaymentSetup::kCashier, PaymentSetup::kNone}) {
    SCOPED_TRACE(setup == PaymentSetup::kCashier ? "cashier configured" : "cashier unconfigured");
    BillingApp b(setup);
    {
      // The head alone: answered before a single body byte is sent.
      tessaron::testing::RawSocket sock(b.app().port());
      // 65537 is one byte over the limit. A server that waited for the announced body would never
      // get it, and the read below would have no answer to return.
      sock.send_all(
          "POST /v1/payments/cashier/callback HTTP/1.1\r\nHost: x\r\n"
          "Content-Length: 65537\r\n\r\n");
      const auto answer = tessaron::testing::parse_answer(sock.recv_until_close());
      EXPECT_EQ(answer.status, 413);
      EXPECT_EQ(answer.body, too_large);
    }
    {
      // A chunk that announces more than the limit and stops one byte past
      // it: the answer comes without the rest of the chunk ever being sent.
      tessaron::testing::RawSocket sock(b.app().port());
      // The chunk size is hexadecimal: 186a0 is 100'000, of which 65'537 bytes are sent. A chunked
      // request declares no total, so the limit has to be applied to what is read.
      sock.send_all(
          "POST /v1/payments/cashier/callback HTTP/1.1\r\nHost: x\r\n"
          "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" +
          std::string(65'537, 'x'));
      const auto answer = tessaron::testing::parse_answer(sock.recv_until_close());
      EXPECT_EQ(answer.status, 413);
      EXPECT_EQ(answer.body, too_large);
    }
  }
  // Exactly the limit reaches the signature check.
  BillingApp b(PaymentSetup::kCashier);
  std::string body = R"({"pad":")";
  // The opening text is 8 bytes and the closing quote and brace are 2, so the padding is 65'536 -
  // 8 - 2 = 65'526 bytes. The size assertion below guards that sum if the wrapper is edited.
  body += std::string(65'536 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 65'536u);
  const auto answer = b.app().call("POST", std::string(kCallback), {json_header()}, body);
  // The request is unsigned, so 401 means the body was read in full and passed on; 413 would mean
  // the limit is one byte too low.
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(detail_of(answer), "invalid cashier callback signature");
}

}  // namespace
}  // namespace tessaron::relay::http::testing::payment_routes_test
