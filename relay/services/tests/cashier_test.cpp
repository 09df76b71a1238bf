/*
 * Checks the cashier adapter without a network: which configurations make it available, what its
 * signed requests look like, and how payment callbacks are judged. CashierTest fixes the clock and
 * the nonce, so request signatures can be compared with known answers. For callbacks, a Callback
 * supplies the body through text() and matching signed headers through headers(), and
 * verify_callback() either returns the values, which can become a payment event, or raises a
 * signature or validation error. Bodies meant to fail on their content are still signed correctly,
 * since a signature error would otherwise hide the rule under test.
 */
#include "relay/services/billing/cashier.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/settings/relay_settings.hpp"
#include "test_support/fake_cashier.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::services::cashier_test {
namespace {

using Json = nlohmann::ordered_json;

// 32 characters. The availability table refuses a secret of 31, so this one sits right at the
// accepted length.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAppName = "tessaron_test";
constexpr std::string_view kCallbackUrl = "https://relay.test/v1/payments/cashier/callback";
constexpr std::string_view kReturnUrl = "https://portal.test/billing?done=1";
constexpr std::string_view kOrderId = "ord_0123456789abcdef01234567";
constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// The base URL ends in a slash on purpose: the request tests expect ".../api/pay/orders", with no
// doubled slash. Tests take a fresh copy and spoil single fields of it.
CashierConfig good_config() {
  return {.api_base_url = "https://cashier.test/api/",
          .app_name = std::string(kAppName),
          .app_secret = std::string(kSecret),
          .callback_url = std::string(kCallbackUrl),
          .return_url = std::string(kReturnUrl),
          .expire_minutes = 15};
}

struct CashierTest : ::testing::Test {
  testing::ManualClock clock{kNow};
  std::string nonce = "nonce-0001";

  // The generator returns the fixture's `nonce` at the time of the call, so a test can change the
  // nonce after building the adapter. The adapter refers back to the fixture and must not outlive
  // it.
  CashierAdapter adapter(CashierConfig config = good_config()) {
    return CashierAdapter(std::move(config), clock, [this] { return nonce; });
  }
};

// Compares names exactly, case included, and gives the first match. The marker text makes a
// missing header fail as a readable difference.
std::string header_value(const CashierSignedRequest& r, std::string_view name) {
  for (const auto& h : r.headers()) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// The call must raise exactly E with this text.
template <typename E, typename F>
void expect_refused(F&& call, const std::string& text) {
  // An exception that is not an E passes through and fails the test by itself; a call that returns
  // is reported by ADD_FAILURE.
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Gives the keys in document order, because Json is ordered_json in this namespace. With plain
// nlohmann::json they would come back sorted, and the order checks would prove nothing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(CashierTest, AvailabilityFollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(CashierConfig&);
    // No value means that the adapter must be available.
    std::optional<std::string> reason;
    // Filled only for missing_configuration; the other reasons expect an empty list.
    std::vector<std::string> missing = {};
  };
  const Case cases[] = {
      {"all present", [](CashierConfig&) {}, std::nullopt},
      {"secret and both URLs missing",
       [](CashierConfig& c) {
         c.app_secret.reset();
         c.callback_url.reset();
         c.return_url.reset();
       },
       "missing_configuration",
       {"app_secret", "callback_url", "return_url"}},
      {"missing wins over every later rule",
       [](CashierConfig& c) {
         // Three faults at once: no return URL, a one-character name and a short secret. Only the
         // missing field is reported, so completeness is judged before the values are.
         c.return_url.reset();
         c.app_name = "x";
         c.app_secret = "short";
       },
       "missing_configuration",
       {"return_url"}},
      {"one-character app name", [](CashierConfig& c) { c.app_name = "x"; }, "invalid_app_name"},
      {"app name with a space", [](CashierConfig& c) { c.app_name = "tessaron prod"; },
       "invalid_app_name"},
      {"app name with CR LF", [](CashierConfig& c) { c.app_name = "a\r\nb"; }, "invalid_app_name"},
      {"app name of 129", [](CashierConfig& c) { c.app_name = std::string(129, 'a'); },
       "invalid_app_name"},
      {"app name of 128 with - and _",
       [](CashierConfig& c) { c.app_name = "a-_" + std::string(125, 'Z'); }, std::nullopt},
      {"31-character secret", [](CashierConfig& c) { c.app_secret = std::string(31, 's'); },
       "weak_app_secret"},
      {"weak secret before a bad base URL",
       [](CashierConfig& c) {
         // Both values are bad, and the reason names the secret, which is therefore judged before
         // the base URL.
         c.app_secret = std::string(31, 's');
         c.api_base_url = "http://cashier.test/api";
       },
       "weak_app_secret"},
      {"plain-HTTP base URL", [](CashierConfig& c) { c.api_base_url = "http://cashier.test/api"; },
       "invalid_api_base_url"},
      {"base URL with a query",
       [](CashierConfig& c) { c.api_base_url = "https://cashier.test/api?x=1"; },
       "invalid_api_base_url"},
      {"base URL with a user",
       [](CashierConfig& c) { c.api_base_url = "https://u:p@cashier.test/api"; },
       "invalid_api_base_url"},
      {"base URL with a fragment",
       [](CashierConfig& c) { c.api_base_url = "https://cashier.test/api#x"; },
       "invalid_api_base_url"},
      {"base URL not a URL", [](CashierConfig& c) { c.api_base_url = "cashier.test"; },
       "invalid_api_base_url"},
      {"http callback on localhost",
       [](CashierConfig& c) { c.callback_url = "http://localhost/cb"; }, std::nullopt},
      {"http callback on [::1] with a port",
       [](CashierConfig& c) { c.callback_url = "http://[::1]:8080/cb"; }, std::nullopt},
      {"http callback on 127.0.0.1",
       [](CashierConfig& c) { c.callback_url = "http://127.0.0.1:8097/cb"; }, std::nullopt},
      {"http callback on 127.0.0.2",
       [](CashierConfig& c) { c.callback_url = "http://127.0.0.2/cb"; }, "invalid_callback_url"},
      {"http callback on a public host",
       [](CashierConfig& c) { c.callback_url = "http://example.com/cb"; }, "invalid_callback_url"},
      {"callback with a query",
       [](CashierConfig& c) { c.callback_url = "https://relay.test/cb?a=1"; }, std::nullopt},
      {"callback with a fragment",
       [](CashierConfig& c) { c.callback_url = "https://relay.test/cb#a"; },
       "invalid_callback_url"},
      {"callback with a user", [](CashierConfig& c) { c.callback_url = "https://u@relay.test/cb"; },
       "invalid_callback_url"},
      {"ftp callback", [](CashierConfig& c) { c.callback_url = "ftp://relay.test/cb"; },
       "invalid_callback_url"},
      {"http return URL on a public host",
       [](CashierConfig& c) { c.return_url = "http://example.com/done"; }, "invalid_return_url"},
      {"expiry 0", [](CashierConfig& c) { c.expire_minutes = 0; }, "invalid_expire_minutes"},
      {"expiry 1441", [](CashierConfig& c) { c.expire_minutes = 1441; }, "invalid_expire_minutes"},
      {"expiry 1", [](CashierConfig& c) { c.expire_minutes = 1; }, std::nullopt},
      {"expiry 1440", [](CashierConfig& c) { c.expire_minutes = 1440; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good configuration, so changes do not add up from one case to the
    // next.
    CashierConfig config = good_config();
    c.change(config);
    const CashierAdapter a = adapter(config);
    const CashierAvailability& v = a.availability();
    // The flag, the status text and the reason have to agree: a reason is present exactly when the
    // adapter is unavailable.
    EXPECT_EQ(v.available, !c.reason.has_value());
    EXPECT_EQ(a.available(), v.available);
    EXPECT_EQ(v.status, c.reason ? "unavailable" : "available");
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.missing_fields, c.missing);
  }
}

TEST_F(CashierTest, UnavailableAdapterRefusesEveryBuilderAndTheCallback) {
  CashierConfig config = good_config();
  config.app_secret.reset();
  config.callback_url.reset();
  config.return_url.reset();
  const CashierAdapter none = adapter(config);
  // The message names the reason and then the missing fields, in the same order as missing_fields
  // lists them.
  const std::string missing =
      "Unified cashier is unavailable (missing_configuration); missing: app_secret, callback_url, "
      "return_url";
  auto expect_unavailable = [](auto&& call, const std::string& text) {
    expect_refused<CashierUnavailableError>(call, text);
  };
  expect_unavailable([&] { (void)none.create_order_request(kOrderId, 100); }, missing);
  expect_unavailable([&] { (void)none.create_order_query_request("PC1"); }, missing);
  expect_unavailable([&] { (void)none.create_refund_request("PC1", "tn_ref_x", 100); }, missing);
  // The headers are empty, which would be a signature error on a working adapter. Availability is
  // therefore checked before the callback is looked at.
  expect_unavailable([&] { (void)none.verify_callback("{}", platform::Headers{}); }, missing);

  config = good_config();
  // Nothing is missing here, only out of range, so the message ends after the reason and has no
  // "missing:" part.
  config.expire_minutes = 0;
  const CashierAdapter bad_expiry = adapter(config);
  expect_unavailable([&] { (void)bad_expiry.create_order_request(kOrderId, 100); },
                     "Unified cashier is unavailable (invalid_expire_minutes)");
}

TEST_F(CashierTest, SafeStatusHasTwelveKeysInOrderAndNoSecretOrUrl) {
  const CashierAdapter a = adapter();
  const std::string text = protocol::record_json_text(a.safe_status());
  // Parsed into an ordered document, so that the key order of the text survives for the comparison
  // below.
  const Json status = Json::parse(text);
  EXPECT_EQ(
      keys_of(status),
      (std::vector<std::string>{"provider", "display_name", "available", "status", "reason",
                                "missing_fields", "api_host", "app_name", "callback_url_configured",
                                "return_url_configured", "expire_minutes", "supported_channels"}));
  EXPECT_EQ(status["provider"], "pellacor_cashier");
  EXPECT_EQ(status["display_name"], "Tessaron AI");
  EXPECT_EQ(status["available"], true);
  // The reason is written as null when there is none; leaving it out would change the fixed set of
  // keys.
  EXPECT_EQ(status["reason"], nullptr);
  EXPECT_EQ(status["api_host"], "cashier.test");
  EXPECT_EQ(status["callback_url_configured"], true);
  EXPECT_EQ(status["expire_minutes"], 15);
  EXPECT_EQ(status["supported_channels"], Json::array({"ALIPAY", "WECHAT"}));
  // The searches run over the whole text and not over single members, so a secret or URL host
  // would be found under whatever key it appeared.
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find("relay.test"), std::string::npos);
  EXPECT_EQ(text.find("portal.test"), std::string::npos);

  // An unavailable adapter can still report its status; unlike the builders, safe_status() does
  // not refuse.
  CashierConfig config = good_config();
  config.return_url.reset();
  const Json missing = Json::parse(protocol::record_json_text(adapter(config).safe_status()));
  EXPECT_EQ(missing["status"], "unavailable");
  EXPECT_EQ(missing["reason"], "missing_configuration");
  EXPECT_EQ(missing["missing_fields"], Json::array({"return_url"}));
  EXPECT_EQ(missing["return_url_configured"], false);
}

TEST_F(CashierTest, ConfigFromSettingsTrimsAndTreatsBlankAsMissing) {
  settings::Settings settings;
  settings.cashier_api_base_url = " https://cashier.test/api ";
  settings.cashier_app_name = " tessaron_test ";
  // A line feed left at the end would become part of the signing key and change each signature, so
  // it has to be trimmed off.
  settings.cashier_app_secret = std::string(kSecret) + "\n";
  // Blank after trimming, so it counts as missing and is the one field named below.
  settings.cashier_callback_url = "   ";
  settings.cashier_return_url = std::string(kReturnUrl);
  settings.cashier_expire_minutes = 30;
  const CashierAdapter a = CashierAdapter::from_settings(settings, clock, [] { return "n"; });
  EXPECT_EQ(a.config().api_base_url, "https://cashier.test/api");
  EXPECT_EQ(a.config().app_name, "tessaron_test");
  EXPECT_EQ(a.config().app_secret, std::string(kSecret));
  EXPECT_EQ(a.config().expire_minutes, 30);
  EXPECT_EQ(a.availability().missing_fields, std::vector<std::string>{"callback_url"});
}

// Signatures below were computed with Python's hmac and hashlib over the
// message app name + "\n" + timestamp + "\n" + nonce + "\n" + signed line,
// which has exactly three line feeds and nothing after the line.
TEST_F(CashierTest, CreateOrderRequestMatchesKnownAnswer) {
  // The fixture's clock and nonce are fixed, which makes the signature below reproducible.
  const CashierAdapter a = adapter();
  const CashierSignedRequest r =
      a.create_order_request(kOrderId, 1000, "alipay", "Tessaron top-up",
                             protocol::JsonObject(Json{{"source", "tessaron"},
                                                       {"orderType", "credit_topup"},
                                                       {"planCode", nullptr},
                                                       {"accountHash", "182d1cfdc61992b7"}}));
  EXPECT_EQ(r.method(), "POST");
  EXPECT_EQ(r.url(), "https://cashier.test/api/pay/orders");
  // The names are compared as a list, so both the set of headers and their order are fixed.
  std::vector<std::string> names;
  for (const auto& h : r.headers()) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "X-Pay-App-Name",
                                             "X-Pay-Timestamp", "X-Pay-Nonce", "X-Pay-Signature"}));
  EXPECT_EQ(header_value(r, "Accept"), "application/json");
  EXPECT_EQ(header_value(r, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(r, "X-Pay-App-Name"), "tessaron_test");
  // The clock's 1'767'225'600 seconds are sent as milliseconds, hence thirteen digits.
  EXPECT_EQ(header_value(r, "X-Pay-Timestamp"), "1767225600000");
  EXPECT_EQ(header_value(r, "X-Pay-Nonce"), "nonce-0001");
  EXPECT_EQ(header_value(r, "X-Pay-Signature"),
            "91e48a573b6a27b608d10145d481d70648a1817d682e07f5538b9419988ee97f");

  ASSERT_TRUE(r.has_body());
  const Json body = Json::parse(r.body());
  // The order of the members is checked as well as their presence.
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"merchantOrderNo", "amountCent", "currency", "channel",
                                      "subject", "description", "callbackUrl", "returnUrl",
                                      "expireMinutes", "metadata"}));
  // The type needs a check of its own: nlohmann::json compares 1000 and 1000.0 as equal, so the
  // value check alone would let a float through.
  EXPECT_TRUE(body["amountCent"].is_number_integer());
  EXPECT_EQ(body["amountCent"], 1000);
  EXPECT_TRUE(body["expireMinutes"].is_number_integer());
  // Passed in as "alipay"; the builder sends channels in upper case.
  EXPECT_EQ(body["channel"], "ALIPAY");
  EXPECT_EQ(body["currency"], "CNY");
  EXPECT_EQ(body["subject"], "Tessaron AI");
  EXPECT_EQ(body["callbackUrl"], kCallbackUrl);
  EXPECT_EQ(body["returnUrl"], kReturnUrl);
  EXPECT_EQ(keys_of(body["metadata"]),
            (std::vector<std::string>{"source", "orderType", "planCode", "accountHash"}));

  const CashierRequestSummary summary = r.safe_summary();
  EXPECT_EQ(summary.provider, "pellacor_cashier");
  EXPECT_EQ(summary.method, "POST");
  EXPECT_EQ(summary.api_host, "cashier.test");
  // The path includes the "/api" of the base URL.
  EXPECT_EQ(summary.api_path, "/api/pay/orders");
  EXPECT_TRUE(summary.is_signed);

  // Optional fields left out by the caller stay in the body: channel and description as null,
  // metadata as an empty object.
  const Json bare = Json::parse(a.create_order_request(kOrderId, 1000).body());
  EXPECT_EQ(bare["channel"], nullptr);
  EXPECT_EQ(bare["description"], nullptr);
  EXPECT_EQ(bare["metadata"], Json::object());
}

TEST_F(CashierTest, QueryAndRefundRequestsMatchKnownAnswers) {
  const CashierAdapter a = adapter();
  // The number holds characters that would change the meaning of a URL. The blank becomes %20, the
  // slash %2F and the plus %2B, while the tilde stays. With its slash escaped, the number remains
  // a single path segment.
  const CashierSignedRequest query = a.create_order_query_request("CO 2026/01+x~y");
  EXPECT_EQ(query.method(), "GET");
  EXPECT_EQ(query.url(), "https://cashier.test/api/pay/orders/CO%202026%2F01%2Bx~y");
  // A GET carries no body, and body() then gives an empty text.
  EXPECT_FALSE(query.has_body());
  EXPECT_EQ(query.body(), "");
  EXPECT_EQ(header_value(query, "X-Pay-Signature"),
            "76e2bf245b4d2bab93286a7fa02fe57a8e92441bacca7df1e4c4704a77f6fd6c");
  EXPECT_EQ(query.safe_summary().api_path, "/api/pay/orders/CO%202026%2F01%2Bx~y");

  const CashierSignedRequest refund =
      a.create_refund_request("PC000001", "tn_ref_" + std::string(kOrderId), 1000, "用户申请退款");
  EXPECT_EQ(refund.method(), "POST");
  EXPECT_EQ(refund.url(), "https://cashier.test/api/pay/orders/PC000001/refunds");
  EXPECT_EQ(header_value(refund, "X-Pay-Signature"),
            "b0c35c76777cdb1c7517d4a2b08ebe8c2883491d48ab0c9366c0ef45784bea1e");
  EXPECT_EQ(refund.body(), R"({"merchantRefundNo":"tn_ref_)" + std::string(kOrderId) +
                               R"(","amountCent":1000,"reason":"用户申请退款"})");
  EXPECT_EQ(Json::parse(a.create_refund_request("PC1", "R1", 5).body())["reason"], nullptr);
}

TEST_F(CashierTest, SignatureMatchesKnownAnswerAndIsLowerHex) {
  const std::string body = R"({"a":1})";
  const std::string s = cashier_signature(kSecret, kAppName, "1767225600", "cb-nonce", body);
  // The fake computes signatures with a function of its own. The two have to agree, or the fake
  // would reject what the adapter signs.
  EXPECT_EQ(s, testing::FakeCashier::signature(kSecret, kAppName, "1767225600", "cb-nonce", body));
  // 64 hex digits are 32 bytes.
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Nothing follows the body: one more line feed is another message.
  EXPECT_NE(s, cashier_signature(kSecret, kAppName, "1767225600", "cb-nonce", body + "\n"));
}

TEST_F(CashierTest, BuildersRefuseInvalidFields) {
  struct Case {
    const char* name;
    // Takes the adapter as a parameter because the table is written before the adapter exists.
    std::function<void(const CashierAdapter&)> call;
    std::string text;
  };
  // Exactly at the limit for a merchant order number; it is used below as the accepted counterpart
  // of the 129-character case.
  const std::string long_128(128, 'x');
  // The lambdas only name the faulty call; the loop below runs it and compares the error text.
  // Where a field has a limit, the case is one past it: 129, 1001 and 501 characters.
  const Case cases[] = {
      {"blank merchant order", [](auto& a) { (void)a.create_order_request("  ", 100); },
       "merchant_order_no is required"},
      {"129-character merchant order",
       [](auto& a) { (void)a.create_order_request(std::string(129, 'm'), 100); },
       "merchant_order_no exceeds 128 characters"},
      {"zero cents", [](auto& a) { (void)a.create_order_request(kOrderId, 0); },
       "amount_cent must be a positive integer"},
      {"negative cents", [](auto& a) { (void)a.create_order_request(kOrderId, -5); },
       "amount_cent must be a positive integer"},
      {"cents whose micros overflow",
       [](auto& a) { (void)a.create_order_request(kOrderId, 922'337'203'685'478); },
       "amount_cent must be a positive integer"},
      {"unknown channel", [](auto& a) { (void)a.create_order_request(kOrderId, 1, "paypal"); },
       "channel must be ALIPAY or WECHAT"},
      {"1001-character description",
       [](auto& a) {
         (void)a.create_order_request(kOrderId, 1, std::nullopt, std::string(1001, 'd'));
       },
       "description exceeds 1000 characters"},
      {"metadata an array",
       [](auto& a) {
         (void)a.create_order_request(kOrderId, 1, std::nullopt, std::nullopt,
                                      protocol::JsonObject(Json::array({1})));
       },
       "metadata must be an object"},
      {"metadata not serialisable",
       [](auto& a) {
         (void)a.create_order_request(kOrderId, 1, std::nullopt, std::nullopt,
                                      protocol::JsonObject(Json{{"x", std::nan("")}}));
       },
       "metadata must be JSON serializable"},
      {"blank query order", [](auto& a) { (void)a.create_order_query_request(""); },
       "order_no is required"},
      {"blank refund number", [](auto& a) { (void)a.create_refund_request("PC1", " ", 1); },
       "merchant_refund_no is required"},
      {"501-character reason",
       [](auto& a) { (void)a.create_refund_request("PC1", "R1", 1, std::string(501, 'r')); },
       "reason exceeds 500 characters"},
  };
  const CashierAdapter a = adapter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused<CashierValidationError>([&] { c.call(a); }, c.text);
  }
  // Limits count characters, not bytes; a limit's own length passes.
  std::string chinese;
  // Appended in a loop because the character takes three bytes, and std::string(count, char)
  // repeats only single bytes.
  for (int i = 0; i < 1000; ++i) chinese += "退";
  // The description is 1000 characters but 3000 bytes, and it passes. The amount is the largest
  // that fits: 922'337'203'685'477 cents times 10'000 stays just below the int64 maximum of
  // 9'223'372'036'854'775'807, while one cent more, as in the table, goes past it.
  EXPECT_NO_THROW((void)a.create_order_request(long_128, 922'337'203'685'477, " wechat ", chinese));
  EXPECT_EQ(Json::parse(a.create_order_request(kOrderId, 1, " wechat ").body())["channel"],
            "WECHAT");
}

TEST_F(CashierTest, NonceIsCheckedBeforeAnythingIsSigned) {
  struct Case {
    std::string nonce;
    std::string text;
  };
  // A carriage return or line feed in the value would end the header line, and a tab is refused as
  // a control character too. A nonce of blanks is empty once trimmed, so it counts as absent.
  const Case cases[] = {
      {"a\r\nb", "X-Pay-Nonce contains a control character"},
      {"a\tb", "X-Pay-Nonce contains a control character"},
      {"   ", "nonce is required"},
      {std::string(129, 'n'), "nonce exceeds 128 characters"},
  };
  const CashierAdapter a = adapter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The adapter reads this member when it builds a request, so one adapter serves all the cases.
    nonce = c.nonce;
    expect_refused<CashierValidationError>([&] { (void)a.create_order_request(kOrderId, 100); },
                                           c.text);
  }
  // The blanks around it are trimmed off, not refused, and the header carries the trimmed value.
  nonce = "  padded  ";
  EXPECT_EQ(header_value(a.create_order_query_request("PC1"), "X-Pay-Nonce"), "padded");
}

// --- Callbacks ---

struct Callback {
  // A paid order that verifies as it stands, so a case has to state only what it changes. Json
  // keeps the members in this order, and CallbackKnownAnswerVerifies compares the resulting text
  // byte for byte.
  Json body = {{"appName", kAppName},
               {"eventType", "PAYMENT_SUCCESS"},
               {"orderNo", "PC000001"},
               {"merchantOrderNo", kOrderId},
               {"channel", "ALIPAY"},
               {"orderStatus", "PAID"},
               {"amountCent", 1000},
               {"currency", "CNY"},
               {"externalTradeNo", "2026010122001"},
               {"paidAt", "2026-01-01T08:00:00+08:00"}};
  // Equal to the fixture's clock, in seconds. It is a text because cases also send milliseconds
  // and ISO forms. All of them are measured against a window of 300 s either way: "1767225900" is
  // exactly 300 s ahead and passes, and "1767225900001", read as milliseconds, is 300.001 s ahead
  // and does not, so fractions are not cut off before the comparison.
  std::string timestamp = "1767225600";
  std::string nonce = "cb-nonce";
  // Goes into the header; the body has its own appName, so a test can make either of them wrong
  // alone.
  std::string app_name{kAppName};
  std::optional<std::string> raw_body = std::nullopt;     // instead of `body`
  std::optional<std::string> signed_text = std::nullopt;  // signed instead of what is sent
  // Applied to the signed headers before they are sent.
  std::function<void(std::vector<platform::Header>&)> edit_headers = {};

  // raw_body wins when set. It is the way to send text that a Json value could not hold, such as
  // broken syntax, repeated members or invalid UTF-8.
  std::string text() const { return raw_body ? *raw_body : protocol::compact_json_text(body); }
  platform::Headers headers() const {
    // Signs what text() would send unless signed_text is set. Setting signed_text makes the
    // signature and the body disagree.
    auto list = testing::FakeCashier::signed_callback(signed_text.value_or(text()), app_name,
                                                      kSecret, timestamp, nonce);
    // Runs after signing, so a header changed here verifies only if the adapter normalises that
    // change away.
    if (edit_headers) edit_headers(list);
    platform::Headers out;
    for (auto& h : list) out.add(h.name, h.value);
    return out;
  }
};

TEST_F(CashierTest, CallbackKnownAnswerVerifies) {
  const Callback cb;
  // The body the known answer was computed over, byte for byte.
  ASSERT_EQ(cb.text(),
            R"({"appName":"tessaron_test","eventType":"PAYMENT_SUCCESS","orderNo":"PC000001",)"
            R"("merchantOrderNo":"ord_0123456789abcdef01234567","channel":"ALIPAY",)"
            R"("orderStatus":"PAID","amountCent":1000,"currency":"CNY",)"
            R"("externalTradeNo":"2026010122001","paidAt":"2026-01-01T08:00:00+08:00"})");
  // Written out by hand and not taken from cb.headers(), so the fake's signing code has no part in
  // this result.
  platform::Headers headers;
  headers.add("X-Pay-App-Name", "tessaron_test");
  headers.add("X-Pay-Timestamp", "1767225600");
  headers.add("X-Pay-Nonce", "cb-nonce");
  headers.add("X-Pay-Signature",
              "b419581c92d94b47636a728b38e39cb926f09c9debe9bcdb21e0dd5a35370418");
  const VerifiedCashierCallback v = adapter().verify_callback(cb.text(), headers);
  EXPECT_EQ(v.event_type, "PAYMENT_SUCCESS");
  EXPECT_EQ(v.app_name, "tessaron_test");
  EXPECT_EQ(v.order_no, "PC000001");
  EXPECT_EQ(v.merchant_order_no, kOrderId);
  EXPECT_EQ(v.channel, "ALIPAY");
  EXPECT_EQ(v.order_status, "PAID");
  EXPECT_EQ(v.amount_cent, 1000);
  EXPECT_EQ(v.currency, "CNY");
  EXPECT_EQ(v.external_trade_no, "2026010122001");
  EXPECT_EQ(v.paid_at, "2026-01-01T08:00:00+08:00");

  const protocol::PaymentAdapterEventRequest event = v.to_payment_adapter_event();
  // Built from the event type and the cashier order number, so a repeated callback for the same
  // payment gives the same id.
  EXPECT_EQ(event.provider_event_id, "PAYMENT_SUCCESS:PC000001");
  EXPECT_EQ(event.event_type, "payment_succeeded");
  EXPECT_EQ(event.order_id, kOrderId);
  // 1000 cents times 10'000 micros.
  EXPECT_EQ(event.amount_micros, 10'000'000);
  EXPECT_EQ(event.currency, "CNY");
  EXPECT_EQ(event.provider_reference, "2026010122001");
  // 08:00 at +08:00 is midnight UTC, the time the fixture's clock shows.
  EXPECT_EQ(event.occurred_at, kNow);
}

TEST_F(CashierTest, CallbackTable) {
  // Tells the two refusals apart: kSignature for headers, timestamp, signature or an empty body,
  // kValidation for a signed body whose content is not acceptable.
  enum class Outcome { kAccepted, kSignature, kValidation };
  struct Case {
    const char* name;
    std::function<void(Callback&)> change;
    Outcome outcome;
    // Compared only when the callback is refused; accepted cases leave it empty.
    std::string text = "";
  };
  // Returns a change that sets one body member before signing, so the signature still fits and the
  // outcome depends on the value alone. The key is kept as a pointer and therefore has to be a
  // string literal.
  auto set = [](const char* key, Json value) {
    return [key, value](Callback& c) { c.body[key] = value; };
  };
  // Renaming takes the header away under its own name while its value is still sent.
  auto rename_header = [](std::string from, std::string to) {
    return [from, to](Callback& c) {
      c.edit_headers = [from, to](std::vector<platform::Header>& list) {
        for (auto& h : list) {
          if (h.name == from) h.name = to;
        }
      };
    };
  };
  // Edits a header value after signing, so the signature itself is still the one made for the
  // unedited values.
  auto header_value_to = [](std::string name, std::function<std::string(std::string)> edit) {
    return [name, edit](Callback& c) {
      c.edit_headers = [name, edit](std::vector<platform::Header>& list) {
        for (auto& h : list) {
          if (h.name == name) h.value = edit(h.value);
        }
      };
    };
  };
  using O = Outcome;
  // ISO timestamps are held to the same 300 s window. The one without a zone is read as UTC and
  // equals the clock; 08:04:59 at +08:00 is 00:04:59 UTC, 299 s ahead. An amount may be an integer
  // or the text of one, but not a float or a boolean, even where the number would be right.
  // 1'000'000'000'000'000 cents fit an int64, but times 10'000 they do not, so that amount is
  // refused.
  const Case cases[] = {
      {"as sent", [](Callback&) {}, O::kAccepted},
      {"mixed-case header names",
       [](Callback& c) {
         c.edit_headers = [](std::vector<platform::Header>& list) {
           // The indexes rely on the order in which signed_callback() lists the headers: app name,
           // timestamp, nonce, signature.
           list[0].name = "x-PAY-app-NAME";
           list[1].name = "X-PAY-TIMESTAMP";
           list[2].name = "x-pay-nonce";
           list[3].name = "X-Pay-SIGNATURE";
         };
       },
       O::kAccepted},
      {"upper-case signature",
       header_value_to("X-Pay-Signature",
                       [](std::string v) {
                         // Hex digits mean the same in either case, so the comparison must not
                         // depend on it.
                         for (char& ch : v) ch = static_cast<char>(std::toupper(ch));
                         return v;
                       }),
       O::kAccepted},
      {"missing signature header", rename_header("X-Pay-Signature", "X-Other"), O::kSignature,
       "Cashier callback header x-pay-signature is missing"},
      {"missing app name header", rename_header("X-Pay-App-Name", "X-Other"), O::kSignature,
       "Cashier callback header x-pay-app-name is missing"},
      {"blank nonce header", header_value_to("X-Pay-Nonce", [](std::string) { return "  "; }),
       O::kSignature, "Cashier callback header x-pay-nonce is missing"},
      {"values with blanks around them, the trimmed timestamp signed",
       [](Callback& c) {
         c.edit_headers = [](std::vector<platform::Header>& list) {
           // Added after signing, so the adapter has to trim the values before it rebuilds the
           // signed message.
           for (auto& h : list) h.value = " " + h.value + "\t";
         };
       },
       O::kAccepted},
      {"another app name in the header", [](Callback& c) { c.app_name = "someone_else"; },
       O::kSignature, "Cashier callback appName does not match"},
      {"13-digit milliseconds", [](Callback& c) { c.timestamp = "1767225600000"; }, O::kAccepted},
      {"zone-less ISO timestamp", [](Callback& c) { c.timestamp = "2026-01-01T00:00:00"; },
       O::kAccepted},
      {"ISO timestamp with a zone", [](Callback& c) { c.timestamp = "2026-01-01 08:04:59+08:00"; },
       O::kAccepted},
      {"timestamp not a time", [](Callback& c) { c.timestamp = "soon"; }, O::kSignature,
       "Cashier callback timestamp is invalid"},
      {"300 s ahead", [](Callback& c) { c.timestamp = "1767225900"; }, O::kAccepted},
      {"300 s behind", [](Callback& c) { c.timestamp = "1767225300"; }, O::kAccepted},
      {"301 s ahead", [](Callback& c) { c.timestamp = "1767225901"; }, O::kSignature,
       "Cashier callback signature has expired"},
      {"301 s behind", [](Callback& c) { c.timestamp = "1767225299"; }, O::kSignature,
       "Cashier callback signature has expired"},
      {"300.001 s ahead in milliseconds", [](Callback& c) { c.timestamp = "1767225900001"; },
       O::kSignature, "Cashier callback signature has expired"},
      {"a 30-digit number", [](Callback& c) { c.timestamp = std::string(30, '9'); }, O::kSignature,
       "Cashier callback signature has expired"},
      {"ten digits with a minus sign are seconds", [](Callback& c) { c.timestamp = "-1767225600"; },
       O::kSignature, "Cashier callback signature has expired"},
      {"body changed after signing", [](Callback& c) { c.signed_text = c.text() + " "; },
       O::kSignature, "Cashier callback signature is invalid"},
      {"empty body", [](Callback& c) { c.raw_body = ""; }, O::kSignature,
       "Cashier callback body is empty"},
      {"signed text that is no JSON", [](Callback& c) { c.raw_body = "paid=1"; }, O::kValidation,
       "Cashier callback body is invalid JSON"},
      {"signed JSON with bytes that are no UTF-8",
       [](Callback& c) { c.raw_body = "{\"appName\":\"\xff\"}"; }, O::kValidation,
       "Cashier callback body is invalid JSON"},
      {"signed JSON with an overlong slash",
       [](Callback& c) { c.raw_body = "{\"appName\":\"\xc0\xaf\"}"; }, O::kValidation,
       "Cashier callback body is invalid JSON"},
      {"signed JSON with a surrogate",
       [](Callback& c) { c.raw_body = "{\"appName\":\"\xed\xa0\x80\"}"; }, O::kValidation,
       "Cashier callback body is invalid JSON"},
      {"signed JSON with a byte outside any string",
       [](Callback& c) { c.raw_body = "{\"appName\":1\xe4\xb8\xad}"; }, O::kValidation,
       "Cashier callback body is invalid JSON"},
      {"signed JSON array", [](Callback& c) { c.raw_body = "[1]"; }, O::kValidation,
       "Cashier callback body must be an object"},
      {"another app name in the body", set("appName", "other_app"), O::kValidation,
       "Cashier callback body appName does not match"},
      {"FULFILLING", set("orderStatus", "FULFILLING"), O::kAccepted},
      {"FULFILLED", set("orderStatus", "FULFILLED"), O::kAccepted},
      {"PENDING", set("orderStatus", "PENDING"), O::kValidation,
       "Cashier callback is not a successful payment event"},
      {"refund event", set("eventType", "REFUND_SUCCESS"), O::kValidation,
       "Cashier callback is not a successful payment event"},
      {"no event type", [](Callback& c) { c.body.erase("eventType"); }, O::kValidation,
       "eventType is required"},
      {"33-character status", set("orderStatus", std::string(33, 'P')), O::kValidation,
       "orderStatus exceeds 32 characters"},
      {"lower-case currency", set("currency", "cny"), O::kAccepted},
      {"dollars", set("currency", "USD"), O::kValidation,
       "Cashier callback currency is not supported"},
      {"no order number", set("orderNo", " "), O::kValidation, "orderNo is required"},
      {"129-character merchant order", set("merchantOrderNo", std::string(129, 'o')),
       O::kValidation, "merchantOrderNo exceeds 128 characters"},
      {"lower-case channel", set("channel", "wechat"), O::kAccepted},
      {"no channel", [](Callback& c) { c.body.erase("channel"); }, O::kAccepted},
      {"unknown channel", set("channel", "UNIONPAY"), O::kValidation,
       "channel must be ALIPAY or WECHAT"},
      {"amount as text", set("amountCent", "100"), O::kAccepted},
      {"amount as text with blanks", set("amountCent", " 100 "), O::kAccepted},
      {"amount with a leading zero", set("amountCent", "0100"), O::kValidation,
       "amountCent must be a positive integer"},
      {"amount with a plus sign", set("amountCent", "+100"), O::kValidation,
       "amountCent must be a positive integer"},
      {"amount as a float", set("amountCent", 100.0), O::kValidation,
       "amountCent must be a positive integer"},
      {"amount as a boolean", set("amountCent", true), O::kValidation,
       "amountCent must be a positive integer"},
      {"zero amount", set("amountCent", 0), O::kValidation,
       "amountCent must be a positive integer"},
      {"negative amount", set("amountCent", -5), O::kValidation,
       "amountCent must be a positive integer"},
      {"amount whose micros overflow", set("amountCent", 1'000'000'000'000'000), O::kValidation,
       "amountCent must be a positive integer"},
      {"amount beyond int64", set("amountCent", std::numeric_limits<std::uint64_t>::max()),
       O::kValidation, "amountCent must be a positive integer"},
      {"amount missing", [](Callback& c) { c.body.erase("amountCent"); }, O::kValidation,
       "amountCent must be a positive integer"},
      {"no trade number", [](Callback& c) { c.body.erase("externalTradeNo"); }, O::kAccepted},
      {"65-character paidAt", set("paidAt", std::string(65, '1')), O::kValidation,
       "paidAt exceeds 64 characters"},
  };
  const CashierAdapter a = adapter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Callback for each case, so an edit cannot carry over into the next one.
    Callback cb;
    c.change(cb);
    // The two error types are caught separately to show which kind of refusal came; an exception
    // of another type fails the test.
    try {
      const VerifiedCashierCallback v = a.verify_callback(cb.text(), cb.headers());
      // Reached when nothing was thrown, so a case that expected a refusal fails here.
      EXPECT_EQ(c.outcome, O::kAccepted) << "accepted";
      // Holds for the lower-case "cny" case too: the returned currency is normalised.
      EXPECT_EQ(v.currency, "CNY");
    } catch (const CashierSignatureError& e) {
      EXPECT_EQ(c.outcome, O::kSignature);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const CashierValidationError& e) {
      EXPECT_EQ(c.outcome, O::kValidation);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// Each raw body is verified: accepted with the case's order and amount, or
// refused by an `Error` with the case's text.
template <typename Error, typename Cases>
void expect_callback_outcomes(const CashierAdapter& a, const Cases& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callback cb;
    // headers() signs the raw text as it is, so the signature fits even when the body is broken.
    cb.raw_body = c.raw;
    try {
      const auto v = a.verify_callback(cb.text(), cb.headers());
      // Fails when the case expected an error but the body was accepted.
      EXPECT_FALSE(c.error) << "accepted";
      EXPECT_EQ(v.amount_cent, c.amount);
      EXPECT_EQ(v.order_no, c.order_no);
    } catch (const Error& e) {
      // ASSERT, because the next line dereferences the expected text. It leaves the function, so
      // the cases after a wrongly refused one do not run.
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(std::string(e.what()), *c.error);
    }
  }
}

// The members are read from the text as a whole document would give them:
// the last of a repeated member, only top-level members, containers as their
// compact text, and the text judged whole.
TEST_F(CashierTest, CallbackMembersReadAsTheWholeDocumentGivesThem) {
  const std::string base = protocol::compact_json_text(Callback{}.body);
  // Cases append members to this and close the object themselves. To put a member in front, they
  // use base.substr(1), which drops the opening brace instead.
  const std::string open = base.substr(0, base.size() - 1);  // without the closing brace
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> error;  // nothing: accepted
    // The defaults are the values of an unchanged Callback, so a case names only what it expects
    // to differ.
    std::int64_t amount = 1000;
    std::string order_no = "PC000001";
  };
  // In the first case amountCent appears as 1000 and then as 250, and 250 is returned. In the
  // second, the 5 sits inside "attach" and leaves the top-level 1000 alone. The object given as
  // orderNo comes back without its blanks, as {"b":[1,2]}.
  const Case cases[] = {
      {"a repeated member: the last wins", open + ",\"amountCent\":250}", std::nullopt, 250},
      {"a member deeper down is not the callback's",
       R"({"attach":{"amountCent":5},)" + base.substr(1), std::nullopt},
      {"an object where a text belongs reads as its compact text",
       open + R"(,"orderNo":{"b": [1, 2]}})", std::nullopt, 1000, R"({"b":[1,2]})"},
      {"an array body", "[" + base + "]", "Cashier callback body must be an object"},
      {"a text body", "\"PAID\"", "Cashier callback body must be an object"},
      {"text after the document", base + " {}", "Cashier callback body is invalid JSON"},
      {"a broken attachment", open + R"(,"attach":[1,})", "Cashier callback body is invalid JSON"},
      {"invalid UTF-8 in an attachment", open + ",\"attach\":\"\xC0\xAF\"}",
       "Cashier callback body is invalid JSON"},
  };
  expect_callback_outcomes<CashierValidationError>(adapter(), cases);
}

TEST_F(CashierTest, CallbackValuesAndPaymentEventReadings) {
  const CashierAdapter a = adapter();
  // Applies one change to a good callback, signs it and returns the verified values. A refusal is
  // not caught here and would fail the test.
  auto verify = [&](const std::function<void(Callback&)>& change) {
    Callback cb;
    change(cb);
    return a.verify_callback(cb.text(), cb.headers());
  };
  // An amount given as text and a channel with blanks in lower case come back as the number 100
  // and "WECHAT". 100 cents are 1'000'000 micros.
  const auto text_amount = verify([](Callback& c) {
    c.body["amountCent"] = "100";
    c.body["channel"] = " wechat ";
    c.body["currency"] = "cny";
  });
  EXPECT_EQ(text_amount.amount_cent, 100);
  EXPECT_EQ(text_amount.channel, "WECHAT");
  EXPECT_EQ(text_amount.to_payment_adapter_event().amount_micros, 1'000'000);

  const auto plain = verify([](Callback& c) {
    c.body["amountCent"] = 100;
    c.body.erase("externalTradeNo");
    c.body.erase("channel");
    // The fraction is cut off and not rounded: the event time below is kNow, not kNow + 1.
    c.body["paidAt"] = "2026-01-01T08:00:00.999+08:00";
  });
  EXPECT_EQ(plain.channel, std::nullopt);
  const auto event = plain.to_payment_adapter_event();
  EXPECT_EQ(event.amount_micros, 1'000'000);
  // Without an external trade number, the reference falls back to the cashier's order number.
  EXPECT_EQ(event.provider_reference, "PC000001");
  EXPECT_EQ(event.occurred_at, kNow);

  // A time without a zone is read as UTC, so this is five seconds after midnight UTC.
  const auto zone_less = verify([](Callback& c) { c.body["paidAt"] = "2026-01-01 00:00:05"; });
  EXPECT_EQ(zone_less.to_payment_adapter_event().occurred_at, kNow + 5);

  // These callbacks verify. It is turning them into a payment event that needs a readable paidAt,
  // so a caller has to expect a refusal at that later step as well.
  struct Case {
    std::optional<std::string> paid_at;
    std::string text;
  };
  // Absent and blank both count as missing. A date without a time of day is invalid, since it does
  // not say when the payment was made.
  for (const Case& c : {Case{std::nullopt, "Cashier callback paidAt is missing"},
                        Case{"  ", "Cashier callback paidAt is missing"},
                        Case{"yesterday", "Cashier callback paidAt is invalid"},
                        Case{"2026-01-01", "Cashier callback paidAt is invalid"}}) {
    SCOPED_TRACE(c.text);
    // Verified outside expect_refused, so an error raised by the verification cannot pass for the
    // one expected from the event.
    const auto v = verify([&](Callback& cb) {
      if (c.paid_at) {
        cb.body["paidAt"] = *c.paid_at;
      } else {
        cb.body.erase("paidAt");
      }
    });
    expect_refused<CashierValidationError>([&] { (void)v.to_payment_adapter_event(); }, c.text);
  }
}

// Bodies judged as the whole-document reading judged them; every outcome
// here was taken from that reading before the members were read from the
// text directly. The text is judged whole (a fault in a member the callback
// does not read refuses it), the reader's own leniencies stand (a byte order
// mark before the text, a NUL byte ending it), and a member of another type
// reads as the document gave it.
TEST_F(CashierTest, CallbackBodiesJudgedAsTheWholeDocumentJudgedThem) {
  const std::string base = protocol::compact_json_text(Callback{}.body);
  const std::string open = base.substr(0, base.size() - 1);
  // Puts the member after the default ones. As the last of a repeated member wins, with() also
  // overrides a default such as orderNo or amountCent.
  const auto with = [&](std::string_view member) { return open + "," + std::string(member) + "}"; };
  // nested(2) gives "[[]]". The callback object is itself one level, so nested(511) makes 512
  // levels, which are accepted, and nested(512) makes 513, which are refused.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // One zero here and a million more from the loop make 1'000'001 elements, past the limit before
  // the callback's own members are counted.
  std::string million = "[0";
  for (int i = 0; i < 1'000'000; ++i) million += ",0";
  million += "]";
  // Expected for a syntax fault anywhere, also in "attach", which the callback does not read:
  // finding the members it needs is no reason to stop checking the text.
  const std::string invalid = "Cashier callback body is invalid JSON";
  // For text that is valid JSON of another kind, such as null or 123. The broken array "[1,]"
  // gives the invalid text instead, so syntax is judged before the kind of document.
  const std::string not_object = "Cashier callback body must be an object";
  // Shared by amounts of several kinds: one below the int64 minimum, one above the uint64 maximum,
  // an exponent, minus zero and null. The int64 maximum itself is a valid integer but is refused
  // too, as its micros would overflow.
  const std::string not_amount = "amountCent must be a positive integer";
  struct Case {
    const char* name;
    // A std::string, because some bodies hold a NUL byte. Those pieces are built with an explicit
    // length, as std::string("\0}", 2), since a bare literal would end at the NUL.
    std::string raw;
    std::optional<std::string> error;  // nothing: accepted
    // A member of another type is read as its JSON text: 1.5E2 gives "150.0", -0 gives "0" and
    // false gives "false". Null counts as absent, which refuses an order number but leaves the
    // optional channel empty. The shared helper reads the fields by name, so their order here may
    // differ from the other table.
    std::string order_no = "PC000001";
    std::int64_t amount = 1000;
  };
  const Case cases[] = {
      // Syntax anywhere in the text.
      {"a trailing comma", open + ",}", invalid},
      {"a member without its colon", with(R"("attach" "x")"), invalid},
      {"a key without quotes", with(R"(attach:"x")"), invalid},
      {"a text in single quotes", with(R"("attach":'x')"), invalid},
      {"a comment", with(R"("attach":/* x */1)"), invalid},
      {"the closing brace missing", open, invalid},
      {"an array left open", with(R"("attach":[[1])"), invalid},
      {"a misspelt literal", with(R"("attach":tru)"), invalid},
      {"a literal in capitals", with(R"("attach":True)"), invalid},
      {"a literal run on", with(R"("attach":nullx)"), invalid},
      {"an empty text", "", "Cashier callback body is empty"},
      {"blanks only", " \n ", invalid},
      {"blanks of the four kinds around the document", " \t\r\n" + base + "\n\t ", std::nullopt},
      {"a form feed before the document", "\f" + base, invalid},
      {"a second document", base + base, invalid},
      // Numbers.
      {"a leading zero", with(R"("attach":01)"), invalid},
      {"a lone minus", with(R"("attach":-)"), invalid},
      {"a point without digits after it", with(R"("attach":1.)"), invalid},
      {"a point without digits before it", with(R"("attach":.5)"), invalid},
      {"an exponent without digits", with(R"("attach":1e+)"), invalid},
      {"a plus sign", with(R"("attach":+1)"), invalid},
      {"a number too large for a double", with(R"("attach":1e400)"), invalid},
      {"an integer too large for a double", with(R"("attach":)" + std::string(400, '9')), invalid},
      {"a number too small for a double reads as zero", with(R"("attach":1e-400)"), std::nullopt},
      {"an integer beyond 64 bits reads as a double", with(R"("attach":)" + std::string(30, '9')),
       std::nullopt},
      // Strings.
      {"a raw tab in a text", with("\"attach\":\"a\tb\""), invalid},
      {"a raw NUL in a text", with(std::string("\"attach\":\"a\0b\"", 14)), invalid},
      {"a raw DEL in a text", with("\"attach\":\"a\x7f\""), std::nullopt},
      {"an unknown escape", with(R"("attach":"\x41")"), invalid},
      {"a short unicode escape", with(R"("attach":"\u041")"), invalid},
      {"a lone high surrogate", with(R"("attach":"\ud800")"), invalid},
      {"a lone low surrogate", with(R"("attach":"\udc00")"), invalid},
      {"a high surrogate before a letter", with(R"("attach":"\ud800\u0041")"), invalid},
      {"a surrogate pair", with(R"("attach":"\ud83d\ude00")"), std::nullopt},
      {"a four-byte character", with("\"attach\":\"\xf0\x9f\x98\x80\""), std::nullopt},
      {"a character past U+10FFFF", with("\"attach\":\"\xf4\x90\x80\x80\""), invalid},
      {"a cut sequence", with("\"attach\":\"\xe4\xb8\""), invalid},
      {"a stray continuation byte", with("\"attach\":\"\x80\""), invalid},
      {"invalid UTF-8 in a key", with("\"\xff\":1"), invalid},
      {"escapes read in a member", with(R"("orderNo":"PC\u0030\/\"1")"), std::nullopt, "PC0/\"1"},
      {"an escaped key is the same member", with(R"("app\u004eame":"other_app")"),
       "Cashier callback body appName does not match"},
      // Nesting and size.
      {"512 levels", with(R"("attach":)" + nested(511)), std::nullopt},
      {"513 levels", with(R"("attach":)" + nested(512)), invalid},
      {"a million values and more", with(R"("attach":)" + million), invalid},
      // The reader's leniencies.
      {"a byte order mark before the text", "\xef\xbb\xbf" + base, std::nullopt},
      {"half a byte order mark", "\xef\xbb" + base, invalid},
      {"a NUL byte ends the text", base + std::string("\0 not JSON", 10), std::nullopt},
      {"a NUL byte before the end of the document", open + std::string("\0}", 2), invalid},
      {"deep nesting after a NUL byte", base + std::string(1, '\0') + std::string(600, '['),
       invalid},
      // Documents that are no object, and members of other types.
      {"null", "null", not_object},
      {"a number", "123", not_object},
      {"a broken array", "[1,]", invalid},
      {"an empty object", "{}", "Cashier callback body appName does not match"},
      {"appName as a literal", with(R"("appName":true)"),
       "Cashier callback body appName does not match"},
      {"eventType as a number", with(R"("eventType":5)"),
       "Cashier callback is not a successful payment event"},
      {"orderNo as an integer", with(R"("orderNo":12345)"), std::nullopt, "12345"},
      {"orderNo as minus zero", with(R"("orderNo":-0)"), std::nullopt, "0"},
      {"orderNo as a negative integer", with(R"("orderNo":-42)"), std::nullopt, "-42"},
      {"orderNo as a double", with(R"("orderNo":1.5E2)"), std::nullopt, "150.0"},
      {"orderNo as a literal", with(R"("orderNo":false)"), std::nullopt, "false"},
      {"orderNo as null", with(R"("orderNo":null)"), "orderNo is required"},
      {"orderNo as an object with a repeated key", with(R"("orderNo":{"b":1,"a":[],"b":"\u00e9"})"),
       std::nullopt, "{\"a\":[],\"b\":\"\xc3\xa9\"}"},
      {"channel as a number", with(R"("channel":5)"), "channel must be ALIPAY or WECHAT"},
      {"channel as null", with(R"("channel":null)"), std::nullopt},
      {"currency as an array", with(R"("currency":["CNY"])"),
       "Cashier callback currency is not supported"},
      {"amount as minus zero", with(R"("amountCent":-0)"), not_amount},
      {"amount below int64", with(R"("amountCent":-9223372036854775809)"), not_amount},
      {"amount beyond uint64", with(R"("amountCent":18446744073709551616)"), not_amount},
      {"amount as an exponent", with(R"("amountCent":1e3)"), not_amount},
      {"amount as null", with(R"("amountCent":null)"), not_amount},
      {"amount as int64 max", with(R"("amountCent":9223372036854775807)"), not_amount},
      {"amount as text of an integer", with(R"("amountCent":"\u0032")"), std::nullopt, "PC000001",
       2},
      {"a repeated member: a bad one first", R"({"eventType":"NOPE",)" + base.substr(1),
       std::nullopt},
      {"a repeated member: a bad one last", with(R"("eventType":"NOPE")"),
       "Cashier callback is not a successful payment event"},
  };
  // Uses the common error type, because the empty body is refused with a signature error while the
  // other refusals are validation errors.
  expect_callback_outcomes<CashierError>(adapter(), cases);
}

}  // namespace
}  // namespace tessaron::relay::services::cashier_test
