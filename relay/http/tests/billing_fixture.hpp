/*
 * Runs a relay for billing tests and gives them both ends of a payment. payment_env turns the
 * chosen setup into environment settings, and BillingApp starts the relay with them and maps the
 * cashier's host name to the local port of the fake. Requests then go in as a user, through the
 * session token that user() returns, or as the cashier, through a signed callback. The fake is
 * built with the relay's clock and callbacks are stamped from it, so moving that clock moves both
 * sides. The balance and row helpers read the store directly, which shows what a request left
 * behind whatever it answered.
 */
#pragma once

// A relay on loopback set up to take payments one way (development billing,
// the hosted cashier, or neither), the cashier fake it reaches as
// https://cashier.test, signed-in users whose relay accounts are made in
// the store, and callbacks signed the way the cashier signs them.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tenants.hpp"
#include "test_support/fake_cashier.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http::testing {

// Name and secret go to both the relay's environment and the fake, so the two sides agree on
// signatures.
inline constexpr std::string_view kCashierAppName = "tessaron_test";
inline constexpr std::string_view kCashierSecret = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kAdapterToken = "payment-adapter-token-0123456789abcdef";

enum class PaymentSetup { kDevelopment, kCashier, kNone };

// Each setup adds to the one before it: development stops after the adapter token and leaves the
// rest to the test app, kNone also turns the fake upstream off, and kCashier goes on to the
// cashier settings.
inline std::map<std::string, std::optional<std::string>> payment_env(PaymentSetup setup) {
  std::map<std::string, std::optional<std::string>> env{
      {"RELAY_PAYMENT_ADAPTER_TOKEN", std::string(kAdapterToken)}};
  if (setup == PaymentSetup::kDevelopment) return env;
  env["RELAY_FAKE_UPSTREAM"] = "false";
  if (setup == PaymentSetup::kNone) return env;
  // The host has to be the one BillingApp maps on its transport, or the relay's calls miss the
  // fake.
  env["RELAY_CASHIER_API_BASE_URL"] = "https://cashier.test/api";
  env["RELAY_CASHIER_APP_NAME"] = std::string(kCashierAppName);
  env["RELAY_CASHIER_APP_SECRET"] = std::string(kCashierSecret);
  env["RELAY_CASHIER_CALLBACK_URL"] = "https://relay.test/v1/payments/cashier/callback";
  env["RELAY_CASHIER_RETURN_URL"] = "https://portal.test/billing";
  return env;
}

struct BillingUser {
  std::string account_id;
  std::int64_t portal_id = 0;
  std::string token;
  std::string phone_digest;
};

class BillingApp {
 public:
  explicit BillingApp(PaymentSetup setup)
      : transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(RelayTestAppOptions{.env = payment_env(setup), .transport = transport_}),
        cashier_(std::string(kCashierAppName), std::string(kCashierSecret), app_.clock()) {
    // The port is known only once the fake exists, so the mapping is added here; the relay holds
    // the same transport object and sees it.
    transport_->map("cashier.test", cashier_.port());
  }

  RelayTestApp& app() { return app_; }
  store::RelayStore& store() { return app_.store(); }
  tessaron::testing::FakeCashier& cashier() { return cashier_; }
  std::int64_t now() { return app_.clock().unix_seconds(); }

  // A relay account on `plan`, a user portal account linked to it, and a
  // live session.
  BillingUser user(const std::string& name, std::string_view plan = "user_free") {
    BillingUser out;
    // Account id, tokens, email and password all derive from `name`, so each user of one app needs
    // a different name.
    out.account_id = "acct-" + name;
    store().bootstrap_tenant(out.account_id, "token-" + name, "deepseek-v4-flash");
    store().update_tenant_plan(out.account_id, plan, std::nullopt);
    // Starting from 10'000'000 keeps the last part at eight digits: the first user gets
    // +8613810000001.
    const std::string phone = "+86138" + std::to_string(10'000'000 + ++people_);
    const auto account = store().create_portal_account(
        "user", name + "@example.com", "password-" + name, name, phone, out.account_id);
    out.portal_id = account.id;
    out.phone_digest = store::hash_secret(phone);
    out.token = "tns_test_session_" + name;
    store().create_portal_session(account.id, out.token, "test", 3600);
    return out;
  }

  platform::HttpAnswer post(const std::string& path, const BillingUser& who,
                            const nlohmann::json& body = nullptr) {
    std::vector<platform::Header> headers{bearer(who.token)};
    // A null body means no body at all: neither the JSON header nor the text "null" is sent.
    if (body.is_null()) return app_.call("POST", path, std::move(headers));
    headers.push_back(json_header());
    return app_.call("POST", path, std::move(headers), body.dump());
  }
  platform::HttpAnswer get(const std::string& path, const BillingUser& who) {
    return app_.call("GET", path, {bearer(who.token)});
  }

  platform::HttpAnswer topup(const BillingUser& who, std::int64_t micros, const std::string& key) {
    return post("/v1/portal/user/billing/orders", who,
                {{"amount_micros", micros}, {"currency", "CNY"}, {"idempotency_key", key}});
  }
  platform::HttpAnswer subscribe(const BillingUser& who, const std::string& plan,
                                 const std::string& period, std::int64_t seats,
                                 const std::string& key) {
    return post("/v1/portal/user/billing/subscriptions", who,
                {{"plan_code", plan},
                 {"billing_period", period},
                 {"seat_count", seats},
                 {"idempotency_key", key}});
  }

  // The cashier's payment notice for an order, as it would send it.
  static nlohmann::ordered_json paid_notice(const std::string& order_id, std::int64_t cents,
                                            const std::string& cashier_order_no) {
    // `cents` are hundredths of a yuan, so an order of 10'000'000 micros is 1000 here.
    return {{"appName", kCashierAppName},
            {"eventType", "PAYMENT_SUCCESS"},
            {"orderNo", cashier_order_no},
            {"merchantOrderNo", order_id},
            {"channel", "ALIPAY"},
            {"orderStatus", "PAID"},
            {"amountCent", cents},
            {"currency", "CNY"},
            {"externalTradeNo", "trade-" + order_id},
            {"paidAt", "2026-01-01T08:00:00+08:00"}};
  }
  // `body` signed with `secret` at the clock's time plus `skew_seconds`.
  platform::HttpAnswer callback(const std::string& body, std::int64_t skew_seconds = 0,
                                std::string_view secret = kCashierSecret,
                                const std::string& nonce = "cb-nonce") {
    // The signature covers exactly the text that is sent below, so the body must not be serialised
    // again in between.
    auto headers = tessaron::testing::FakeCashier::signed_callback(
        body, kCashierAppName, secret, std::to_string(now() + skew_seconds), nonce);
    headers.push_back(json_header());
    return app_.call("POST", "/v1/payments/cashier/callback", std::move(headers), body);
  }
  platform::HttpAnswer callback(const nlohmann::ordered_json& body) {
    return callback(protocol::compact_json_text(body));
  }

  std::int64_t available(const std::string& account_id) {
    return store().transaction(store::TxBegin::lazy, [&](store::Connection& db) -> std::int64_t {
      const auto row = db.query_one(
          "SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {account_id});
      // An account without a credit row reads as 0, the same as one with nothing left.
      return row ? row->integer("available_micros") : 0;
    });
  }
  std::int64_t order_rows() {
    return count_rows(store(), "SELECT COUNT(*) AS n FROM billing_orders");
  }
  std::vector<tessaron::testing::FakeCashier::Received> cashier_requests(std::string_view target) {
    std::vector<tessaron::testing::FakeCashier::Received> out;
    for (auto& r : cashier_.received()) {
      // The whole target has to match, so "/api/pay/orders" does not count refunds, whose target
      // is longer.
      if (r.target == target) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // The order of these members matters: the relay's options take the transport, and the fake takes
  // the relay's clock.
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
  tessaron::testing::FakeCashier cashier_;
  int people_ = 0;
};

}  // namespace tessaron::relay::http::testing
