/*
 * Drives the operator routes under /v1/admin/ through a served relay and compares answers with
 * their exact status and text. The guard tests take the route list from the router itself and send
 * each route a body it accepts, because body and query checks run ahead of the guard. The other
 * tests share a fixture that holds a fresh app with the admin token set. They make their own
 * accounts and channels through the routes, then read the effect back through other routes, the
 * operation audit list or the store. Tests that depend on time move the app's clock instead of
 * waiting.
 */
#include "relay/http/admin_routes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/guards.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/channels.hpp"

namespace tessaron::relay::http::admin_routes_test {
namespace {

using testing::RelayTestApp;
using testing::RelayTestAppOptions;

const std::string kAdminToken(32, 'k');
// Must follow kAdminToken, as strings at namespace scope are initialised in the order written
// within a file.
const std::string kBearer = "Bearer " + kAdminToken;

// Joins status and body into one string so that a single comparison checks both and a failure
// prints both. Its form must match refused(): a 404 for an unknown account reads 404
// {"detail":"account not found"}.
std::string outcome(const platform::HttpAnswer& answer) {
  return std::to_string(answer.status) + " " + answer.body;
}
// Builds the body byte for byte with no space after the colon and no escaping, so a detail that
// contains a quote or backslash would need escaping by the caller.
std::string refused(int status, std::string_view detail) {
  return std::to_string(status) + " {\"detail\":\"" + std::string(detail) + "\"}";
}

// With no token the variable is left unset, which is the state in which the operator routes are
// disabled. Trusting the forwarded address lets a test choose the source that failures are counted
// against, through the header that from() adds.
RelayTestAppOptions with_admin(std::optional<std::string> token) {
  RelayTestAppOptions options;
  options.env["RELAY_TRUST_FORWARDED_FOR"] = "true";
  if (token) options.env["RELAY_ADMIN_TOKEN"] = *token;
  return options;
}

// A body each guarded route accepts, so the guard is what answers.
const std::map<std::string, std::string>& minimal_bodies() {
  // Keys are the method, one space and the path template with its braces, exactly as
  // admin_routes() looks them up. A key that differs in a parameter name is simply not found, and
  // the route is then called with an empty body.
  static const std::map<std::string, std::string> bodies{
      {"PUT /v1/admin/tenants/{tenant_id}",
       R"({"tenant_id":"t-1","vendor_token":"vendor-token-1","upstream_model":"deepseek-v4-flash",)"
       R"("max_tokens_per_request":100,"daily_token_budget":1000})"},
      {"PATCH /v1/admin/tenants/{tenant_id}/policy",
       R"({"max_tokens_per_request":100,"daily_token_budget":1000})"},
      {"POST /v1/admin/accounts", R"({"account_id":"a-1","access_token":"access-token-long-1"})"},
      {"PATCH /v1/admin/accounts/{account_id}/plan", R"({"plan_code":"user_free"})"},
      {"POST /v1/admin/accounts/{account_id}/credit/actions",
       R"({"action":"grant","amount_micros":1,"idempotency_key":"idem-key-0001","reason":"ok"})"},
      {"PUT /v1/admin/accounts/{account_id}/upstream-credential",
       R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":"sk-123456789"})"},
      {"POST /v1/admin/accounts/{account_id}/upstream-credential/test", "{}"},
      {"POST /v1/admin/billing/prices",
       R"({"model_alias":"m","input_price_micros_per_million":1,"output_price_micros_per_million":1,)"
       R"("source":"list"})"},
      {"POST /v1/admin/channels", "{}"},
      {"PATCH /v1/admin/channels/{channel_id}", "{}"},
      {"PATCH /v1/admin/channels/{channel_id}/plan", R"({"plan_code":"user_free"})"},
      {"POST /v1/admin/channels/{channel_id}/accounts", R"({"account_id":"a-1"})"},
      {"PUT /v1/admin/channels/{channel_id}/upstream-credential",
       R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":"sk-123456789"})"},
      {"POST /v1/admin/channels/{channel_id}/upstream-credential/test", "{}"},
      {"POST /v1/admin/channels/{channel_id}/tessaron-key",
       R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":"sk-123456789"})"},
      {"POST /v1/admin/channels/{channel_id}/model-routes",
       R"({"upstream_base_url":"https://api.example.com/v1"})"},
      {"PATCH /v1/admin/channels/{channel_id}/model-routes/{route_id}", "{}"},
      {"POST /v1/admin/marketplace/models/{catalog_model_code}/detect",
       R"({"base_url":"https://api.example.com/v1","api_key":"sk-123456789","model":"m"})"},
      {"PUT /v1/admin/marketplace/models/{catalog_model_code}/detection-schedule",
       R"({"base_url":"https://api.example.com/v1","model":"m"})"},
  };
  // Returns the one static map by reference, which the caller relies on when it compares an
  // iterator from one call with end() from another.
  return bodies;
}

// One request ready to send: the path has its parameters replaced and the body may be empty.
struct AdminRoute {
  std::string method;
  std::string path;
  std::string body;
};

// Every registered operator route, with its parameters filled in; taken from
// the router, so a route added later is covered without naming it here.
std::vector<AdminRoute> admin_routes(RelayTestApp& app) {
  std::vector<AdminRoute> out;
  for (const auto& route : app.app().router->routes()) {
    // The router also holds routes that the operator guard does not cover, so only this prefix is
    // taken.
    if (!route.path_template.starts_with("/v1/admin/")) continue;
    std::string path;
    for (std::size_t i = 0; i < route.path_template.size(); ++i) {
      if (route.path_template[i] == '{') {
        // Jumps to the closing brace, and the loop's own increment then steps past it. So
        // /v1/admin/accounts/{account_id}/plan becomes /v1/admin/accounts/x-1/plan. Each opening
        // brace must have a closing one after it.
        i = route.path_template.find('}', i);
        path += "x-1";
      } else {
        path += route.path_template[i];
      }
    }
    // Looked up by template, not by the filled path. A new route that requires a body needs an
    // entry in minimal_bodies(); otherwise its body check answers 422 and the guard tests fail on
    // it.
    const auto body = minimal_bodies().find(route.method + " " + route.path_template);
    out.push_back({route.method, path, body == minimal_bodies().end() ? "" : body->second});
  }
  return out;
}

// The source stands in for the client's address. An empty auth leaves the Authorization header out
// altogether, which is a different case from sending a wrong one.
std::vector<platform::Header> from(std::string_view source, std::optional<std::string> auth) {
  std::vector<platform::Header> headers{{"X-Forwarded-For", std::string(source)},
                                        {"Content-Type", "application/json"}};
  if (auth) headers.push_back({"Authorization", *auth});
  return headers;
}

// With no token configured, a caller with a bearer gets the same 404 as one without, so no value
// can open the routes. The closing check asks the store with a limit of 1, so a single counted
// failure from this source would already make it fail.
TEST(AdminGuard, EveryOperatorRouteIsClosedWithoutTheToken) {
  RelayTestApp app(with_admin(std::nullopt));
  const auto routes = admin_routes(app);
  // Guards against an empty pass: if the prefix or the router's list changed and few routes were
  // found, the loop below would have little or nothing to refuse.
  ASSERT_GE(routes.size(), 35u);
  for (const auto& route : routes) {
    for (const auto& auth : {std::optional<std::string>{}, std::optional<std::string>{kBearer}}) {
      EXPECT_EQ(outcome(app.call(route.method, route.path, from("192.0.2.9", auth), route.body)),
                refused(404, ADMIN_DISABLED_DETAIL))
          << route.method << " " << route.path;
    }
  }
  // Nothing was counted: the source still has its whole failure window.
  EXPECT_FALSE(app.store().rate_limit_exhausted(AUTH_FAILURE_SOURCE_BUCKET, "192.0.2.9", 1,
                                                RATE_LIMIT_WINDOW_SECONDS));
}

TEST(AdminGuard, EveryOperatorRouteRefusesAWrongBearer) {
  RelayTestApp app(with_admin(kAdminToken));
  const auto routes = admin_routes(app);
  // One source per route, and a fresh window every ten routes, keep both
  // the source's and the "admin-api" label's failures under their limit.
  int n = 0;
  for (const auto& route : routes) {
    // The test is made before n is raised, so the clock moves ahead of routes 1, 11, 21 and so on.
    // The first jump is harmless, as nothing has been counted yet.
    if (n % 10 == 0) app.clock().advance_seconds(61);
    const std::string source = "198.51.100." + std::to_string(++n);
    // The bearer ends with the right token but has one extra character in front, so a comparison
    // that only looked for the token inside the header would be caught here.
    EXPECT_EQ(outcome(app.call(route.method, route.path, from(source, "Bearer x" + kAdminToken),
                               route.body)),
              refused(401, INVALID_ADMIN_TOKEN_DETAIL))
        << route.method << " " << route.path;
  }
}

// Pins the limit from both sides: twenty wrong bearers from one source are each answered 401, and
// the twenty-first gets 429.
TEST(AdminGuard, FailuresAreLimitedPerSourceWithinTheWindow) {
  RelayTestApp app(with_admin(kAdminToken));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(outcome(app.call("GET", "/v1/admin/accounts", from("203.0.113.5", "Bearer wrong"))),
              refused(401, INVALID_ADMIN_TOKEN_DETAIL))
        << i;
  }
  EXPECT_EQ(outcome(app.call("GET", "/v1/admin/accounts", from("203.0.113.5", "Bearer wrong"))),
            refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
  // Steps past the failure window on the app's clock. The same source with the same wrong bearer
  // is then back to 401, so the block is not permanent.
  app.clock().advance_seconds(61);
  EXPECT_EQ(outcome(app.call("GET", "/v1/admin/accounts", from("203.0.113.5", "Bearer wrong"))),
            refused(401, INVALID_ADMIN_TOKEN_DETAIL));
}

// The token is unset, so a request that reached the guard would get 404. Getting 422 for a numeric
// account_id, and for a limit one above 500, shows that body and query are checked first.
TEST(AdminGuard, AMalformedBodyIsRefusedBeforeTheGuard) {
  RelayTestApp app(with_admin(std::nullopt));
  const auto answer = app.call("POST", "/v1/admin/accounts", from("192.0.2.9", std::nullopt),
                               R"({"account_id":7})");
  EXPECT_EQ(answer.status, 422);
  const auto query =
      app.call("GET", "/v1/admin/accounts?limit=501", from("192.0.2.9", std::nullopt));
  EXPECT_EQ(query.status, 422);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own app and store.
// Tests rely on this when they expect exact counts, such as a single listed channel.
class AdminRoutes : public ::testing::Test {
 protected:
  RelayTestApp app{with_admin(kAdminToken)};

  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            std::string body = {}) {
    // Sends the right token from one fixed source. Tests that need another header, such as Host,
    // or no token go to app.call directly.
    return app.call(method, path, from("192.0.2.50", kBearer), std::move(body));
  }
  nlohmann::json json_of(const platform::HttpAnswer& answer) {
    // Throws when the body is not JSON, which fails the test at that point.
    return nlohmann::json::parse(answer.body);
  }
};

TEST_F(AdminRoutes, AnAccountMadeIsListedAndRead) {
  const auto created = call("POST", "/v1/admin/accounts",
                            R"({"account_id":"acct-one","access_token":"tok-one-xxxxxxxx"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json_of(created)["account_id"], "acct-one");

  const auto listed = call("GET", "/v1/admin/accounts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto list = json_of(listed);
  std::set<std::string> ids;
  // Collected into a set so the check does not depend on the account's place in the list.
  for (const auto& item : list["items"]) ids.insert(item["account_id"].get<std::string>());
  EXPECT_TRUE(ids.contains("acct-one")) << listed.body;

  const auto detail = call("GET", "/v1/admin/accounts/acct-one");
  ASSERT_EQ(detail.status, 200) << detail.body;
  // The detail must not give back the access token the account was made with.
  EXPECT_EQ(detail.body.find("tok-one-xxxxxxxx"), std::string::npos);

  // The change left one operator event, listed under the account.
  const auto events =
      call("GET", "/v1/admin/operation-audit/events?target_type=account&target_id=acct-one");
  ASSERT_EQ(events.status, 200) << events.body;
  const auto items = json_of(events)["items"];
  // Exactly one event: the creation wrote it, and the list and detail reads in between wrote none.
  ASSERT_EQ(items.size(), 1u) << events.body;
  EXPECT_EQ(items[0]["target_type"], "account");
}

TEST_F(AdminRoutes, ListQueriesOutsideTheirBoundsAreRefused) {
  // Values just outside the range (501, 0, -1, 101) and names outside the accepted sets are
  // refused as 422 and not clamped to the nearest allowed value.
  for (const auto* path : {"/v1/admin/accounts?limit=501", "/v1/admin/accounts?limit=0",
                           "/v1/admin/accounts?offset=-1", "/v1/admin/accounts?status=paused",
                           "/v1/admin/billing/orders?limit=501", "/v1/admin/audit/events?limit=501",
                           "/v1/admin/operation-audit/events?target_type=marketplace_model",
                           "/v1/admin/activation-funnel?recent_limit=0",
                           "/v1/admin/activation-funnel?recent_limit=101"}) {
    EXPECT_EQ(call("GET", path).status, 422) << path;
  }
  // The other side of the same edges: 500 and 100 are still accepted, as is a known status or
  // target type.
  for (const auto* path : {"/v1/admin/accounts?limit=500&status=disabled",
                           "/v1/admin/operation-audit/events?target_type=report_signing_key",
                           "/v1/admin/activation-funnel?recent_limit=100"}) {
    EXPECT_EQ(call("GET", path).status, 200) << path;
  }
  // A list asked without bounds gets the first hundred.
  for (const auto* path :
       {"/v1/admin/accounts", "/v1/admin/audit/events", "/v1/admin/operation-audit/events"}) {
    const auto page = json_of(call("GET", path));
    // The page repeats the bounds it was made with, so the defaults can be read from the answer
    // without filling a list.
    EXPECT_EQ(page["limit"], 100) << path;
    EXPECT_EQ(page["offset"], 0) << path;
  }
}

struct ErrorCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  // The whole text that outcome() should give, status included, normally built with refused().
  std::string expected;
};

TEST_F(AdminRoutes, DomainRefusalsAnswerWithTheOperatorTexts) {
  // The cases below lean on this setup: acct-two and chn-one exist, but they are not bound to each
  // other, have no provider credential, and the account has been given no credit.
  ASSERT_EQ(call("POST", "/v1/admin/accounts",
                 R"({"account_id":"acct-two","access_token":"tok-two-xxxxxxxx"})")
                .status,
            200);
  const auto channel = call("POST", "/v1/admin/channels", R"({"channel_id":"chn-one"})");
  ASSERT_EQ(channel.status, 200) << channel.body;

  // Each case is arranged so that one rule answers. The duplicates repeat ids from the setup,
  // %20%20 in a path decodes to two spaces and so counts as blank, and taking 5 micros from an
  // account with no credit exceeds what it can spend.
  const std::vector<ErrorCase> cases{
      {"unknown account", "GET", "/v1/admin/accounts/nobody", "",
       refused(404, "account not found")},
      {"duplicate account", "POST", "/v1/admin/accounts",
       R"({"account_id":"acct-two","access_token":"tok-two-xxxxxxxx"})",
       refused(409, "account already exists")},
      {"blank account", "POST", "/v1/admin/accounts",
       R"({"account_id":"   ","access_token":"tok-three-xxxxxx"})",
       refused(400, "account_id is required")},
      {"blank channel", "POST", "/v1/admin/channels", R"({"channel_id":"   "})",
       refused(400, "account_id is required")},
      {"duplicate channel", "POST", "/v1/admin/channels", R"({"channel_id":"chn-one"})",
       refused(409, "channel already exists")},
      {"unknown channel", "GET", "/v1/admin/channels/nothing/accounts", "",
       refused(404, "channel not found")},
      {"bind unknown account", "POST", "/v1/admin/channels/chn-one/accounts",
       R"({"account_id":"nobody"})", refused(404, "account not found")},
      {"unbind unbound", "DELETE", "/v1/admin/channels/chn-one/accounts/acct-two", "",
       refused(404, "channel binding not found")},
      {"unknown route", "DELETE", "/v1/admin/channels/chn-one/model-routes/no-route", "",
       refused(404, "model route not found")},
      {"credential not configured", "POST", "/v1/admin/channels/chn-one/upstream-credential/test",
       "{}", refused(409, "channel upstream credential is not configured")},
      {"account credential not configured", "POST",
       "/v1/admin/accounts/acct-two/upstream-credential/test", "{}",
       refused(409, "account upstream credential is not configured")},
      {"unknown price version", "POST", "/v1/admin/billing/prices/no-such/activate", "",
       refused(404, "price version not found")},
      {"blank price source", "POST", "/v1/admin/billing/prices",
       R"({"model_alias":"m","input_price_micros_per_million":1,"output_price_micros_per_million":1,)"
       R"("source":"   "})",
       refused(400, "price source is required")},
      {"blank price model", "POST", "/v1/admin/billing/models/%20%20/deactivate", "",
       refused(400, "model_alias is required")},
      {"credential of unknown account", "PUT", "/v1/admin/accounts/nobody/upstream-credential",
       R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":"sk-123456789"})",
       refused(404, "account not found")},
      {"plan of unknown channel", "PATCH", "/v1/admin/channels/nothing/plan",
       R"({"plan_code":"channel_pilot"})", refused(404, "channel not found")},
      {"deduct above spendable", "POST", "/v1/admin/accounts/acct-two/credit/actions",
       R"({"action":"deduct","amount_micros":5,"idempotency_key":"idem-key-0002","reason":"test"})",
       refused(409, "spendable credit is insufficient")},
  };
  // All cases run against the same app in this order. None is meant to change anything, so a new
  // case that succeeds could alter the answers of those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(c.method, c.path, c.body)), c.expected) << c.name;
  }
}

TEST_F(AdminRoutes, ATenantBodyForAnotherPathStoresNothing) {
  const std::string body =
      R"({"tenant_id":"t-other","vendor_token":"vendor-token-1","upstream_model":"deepseek-v4-flash",)"
      R"("max_tokens_per_request":100,"daily_token_budget":1000})";
  // The path says t-path and the body t-other. The request is refused outright and neither id
  // wins, which the two 404 reads confirm.
  EXPECT_EQ(outcome(call("PUT", "/v1/admin/tenants/t-path", body)),
            refused(400, TENANT_ID_MISMATCH_DETAIL));
  EXPECT_EQ(call("GET", "/v1/admin/accounts/t-path").status, 404);
  EXPECT_EQ(call("GET", "/v1/admin/accounts/t-other").status, 404);
  // The same body under its own path is accepted, so the mismatch alone caused the refusal.
  // Reading it back through the accounts route works because a stored tenant appears there as an
  // account.
  EXPECT_EQ(call("PUT", "/v1/admin/tenants/t-other", body).status, 200);
  EXPECT_EQ(call("GET", "/v1/admin/accounts/t-other").status, 200);
}

TEST_F(AdminRoutes, TheSameCreditKeyTwiceGrantsOnce) {
  ASSERT_EQ(call("POST", "/v1/admin/accounts",
                 R"({"account_id":"acct-c","access_token":"tok-c-xxxxxxxxxx"})")
                .status,
            200);
  // Both requests are byte for byte the same, key included, as a client would send when repeating
  // a call whose answer it lost.
  const std::string grant =
      R"({"action":"grant","amount_micros":5000,"idempotency_key":"idem-grant-0001","reason":"welcome"})";
  const auto first = call("POST", "/v1/admin/accounts/acct-c/credit/actions", grant);
  const auto second = call("POST", "/v1/admin/accounts/acct-c/credit/actions", grant);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // The repeat is answered 200 with the first call's ledger entry, not with an error or a second
  // entry of another 5000 micros.
  EXPECT_EQ(json_of(first)["ledger_entry"], json_of(second)["ledger_entry"]);
  const auto events = json_of(call("GET", "/v1/admin/operation-audit/events?target_id=acct-c"));
  int grants = 0;
  // Adds 1 for each matching event. The repeat must leave no second grant in the audit list
  // either.
  for (const auto& event : events["items"]) grants += event["event_type"] == "account.credit.grant";
  EXPECT_EQ(grants, 1) << events.dump();
}

TEST_F(AdminRoutes, AChannelMadeIsListedBoundAndUnbound) {
  // With no channel_id in the body the relay makes an id itself, and the chn_ prefix is what the
  // test can know of it in advance.
  const auto created = call("POST", "/v1/admin/channels", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string channel_id = json_of(created)["channel_id"];
  EXPECT_TRUE(channel_id.starts_with("chn_")) << channel_id;

  const auto listed = json_of(call("GET", "/v1/admin/channels"));
  // Exactly one channel in a new app, so the relay starts with none of its own.
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0]["channel_id"], channel_id);
  // The key is shown once, by the answer that made it.
  EXPECT_EQ(listed.dump().find(json_of(created)["channel_key"].get<std::string>()),
            std::string::npos);

  ASSERT_EQ(call("POST", "/v1/admin/accounts",
                 R"({"account_id":"acct-b","access_token":"tok-b-xxxxxxxxxx"})")
                .status,
            200);
  const std::string base = "/v1/admin/channels/" + channel_id + "/accounts";
  ASSERT_EQ(call("POST", base, R"({"account_id":"acct-b"})").status, 200);
  const auto bindings = json_of(call("GET", base));
  ASSERT_EQ(bindings["items"].size(), 1u) << bindings.dump();
  EXPECT_EQ(bindings["items"][0]["account_id"], "acct-b");
  EXPECT_EQ(call("DELETE", base + "/acct-b").status, 200);
  // The second removal finds nothing, which proves that the first one really took the binding
  // away.
  EXPECT_EQ(outcome(call("DELETE", base + "/acct-b")), refused(404, "channel binding not found"));
}

// The channel exists and the key is acceptable, so the URL is the reason for each refusal. The
// first URL fails on its scheme. The second uses https but names the loopback address, so it is
// refused for its host.
TEST_F(AdminRoutes, UpstreamUrlRefusalsPassThrough) {
  ASSERT_EQ(call("POST", "/v1/admin/channels", R"({"channel_id":"chn-url"})").status, 200);
  EXPECT_EQ(
      outcome(call(
          "PUT", "/v1/admin/channels/chn-url/upstream-credential",
          R"({"upstream_base_url":"http://api.example.com/v1","upstream_api_key":"sk-123456789"})")),
      refused(400, "upstream URL must be HTTPS"));
  EXPECT_EQ(
      outcome(call(
          "PUT", "/v1/admin/channels/chn-url/upstream-credential",
          R"({"upstream_base_url":"https://127.0.0.1/v1","upstream_api_key":"sk-123456789"})")),
      refused(400, "upstream host is not allowed"));
}

TEST_F(AdminRoutes, ModelRoutesNeedACredentialAndAreNotMadeTwice) {
  ASSERT_EQ(call("POST", "/v1/admin/channels", R"({"channel_id":"chn-mr"})").status, 200);
  const std::string routes = "/v1/admin/channels/chn-mr/model-routes";
  const std::string route =
      R"({"secure_model":"secure-m1","upstream_base_url":"https://api.example.com/v1"})";
  // The channel has no credential yet, so the route is refused even though its body is complete.
  // The same body succeeds once the credential is stored.
  EXPECT_EQ(outcome(call("POST", routes, route)),
            refused(409, "channel upstream credential is not configured"));
  const auto credential = call(
      "PUT", "/v1/admin/channels/chn-mr/upstream-credential",
      R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":"sk-123456789"})");
  ASSERT_EQ(credential.status, 200) << credential.body;
  const auto made = call("POST", routes, route);
  ASSERT_EQ(made.status, 200) << made.body;
  // The starting plan holds one route; a larger one lets the duplicate
  // check answer, and a second route blocks the way back down.
  const std::string second =
      R"({"secure_model":"secure-m2","upstream_base_url":"https://api.example.com/v1"})";
  EXPECT_EQ(outcome(call("POST", routes, second)), refused(403, "plan_limit_exceeded"));
  ASSERT_EQ(call("PATCH", "/v1/admin/channels/chn-mr/plan",
                 R"({"plan_code":"channel_growth_enterprise"})")
                .status,
            200);
  EXPECT_EQ(outcome(call("POST", routes, route)), refused(409, "model route already exists"));
  ASSERT_EQ(call("POST", routes, second).status, 200);
  // Two routes are now active and the smaller plan holds one, so the change is refused and no
  // route is dropped to make it fit.
  EXPECT_EQ(
      outcome(call("PATCH", "/v1/admin/channels/chn-mr/plan", R"({"plan_code":"channel_pilot"})")),
      refused(409, "plan downgrade exceeds active routes"));
  const std::string route_id = json_of(made)["route_id"];
  // Deleting a route only disables it. It stays in the list with its new status, which is why two
  // items are still expected at the end.
  const auto disabled = call("DELETE", routes + "/" + route_id);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(json_of(disabled)["status"], "disabled");
  EXPECT_EQ(json_of(call("GET", routes))["items"].size(), 2u);
}

// Registration order matters: the key registered last is the active one, so key-new cannot be
// revoked and key-old can.
TEST_F(AdminRoutes, ReportKeyRevocationRefusesTheActiveKeyAndRecordsEachRequest) {
  app.store().register_report_signing_key("key-old", "public-old");
  app.store().register_report_signing_key("key-new", "public-new");
  // Reads the total from the audit route, so a refused request can be shown to have written
  // nothing: it stays 0 after the 409 and the 404.
  auto revocations = [&] {
    return json_of(call("GET",
                        "/v1/admin/operation-audit/events?target_type=report_signing_key"))["total"]
        .get<std::int64_t>();
  };
  EXPECT_EQ(outcome(call("POST", "/v1/admin/report-signing-keys/key-new/revoke")),
            refused(409, "active report signing key cannot be revoked"));
  EXPECT_EQ(revocations(), 0);
  EXPECT_EQ(outcome(call("POST", "/v1/admin/report-signing-keys/key-none/revoke")),
            refused(404, REPORT_KEY_NOT_FOUND_DETAIL));
  EXPECT_EQ(revocations(), 0);

  // The second round revokes a key that is already revoked. It still answers 200 with the same
  // state and adds an event of its own, so the total goes from 1 to 2.
  for (std::int64_t round = 1; round <= 2; ++round) {
    const auto answer = call("POST", "/v1/admin/report-signing-keys/key-old/revoke");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = json_of(answer);
    EXPECT_EQ(body["ok"], true);
    // A lower bound, since only the first and last entries are pinned: the active key leads the
    // list and the revoked one closes it.
    ASSERT_GE(body["keys"].size(), 2u);
    EXPECT_EQ(body["keys"][0]["key_id"], "key-new");
    EXPECT_EQ(body["keys"][0]["status"], "active");
    EXPECT_TRUE(body["keys"][0]["revoked_at"].is_null());
    const auto& last = body["keys"][body["keys"].size() - 1];
    EXPECT_EQ(last["key_id"], "key-old");
    EXPECT_EQ(last["status"], "revoked");
    EXPECT_TRUE(last["revoked_at"].is_number_integer());
    EXPECT_EQ(revocations(), round);
  }
}

TEST_F(AdminRoutes, TheIntegrationSheetFollowsTheRequestHost) {
  ASSERT_EQ(call("POST", "/v1/admin/channels", R"({"channel_id":"chn-sheet"})").status, 200);
  // Called on the app directly because the sheet's URLs are built from the Host header, port
  // included, and the fixture's call sends no Host of its own choosing.
  const auto answer = app.call("GET", "/v1/admin/channels/chn-sheet/handoff",
                               {{"Authorization", kBearer}, {"Host", "relay.example:9000"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto sheet = json_of(answer);
  EXPECT_EQ(sheet["gateway_base_url"], "http://relay.example:9000");
  // The window is read from the app's settings, so the sheet must follow the configured value and
  // not a copy of it.
  EXPECT_EQ(sheet["authentication"]["replay_window_seconds"],
            app.settings().channel_signature_ttl_seconds);

  // Every URL in the sheet lies under the request's base, with no "//"
  // after the scheme.
  std::vector<std::string> urls;
  // A std::function and not auto, because the lambda calls itself for nested values. Walking an
  // object visits its values, so text in keys is not looked at.
  std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& value) {
    if (value.is_string()) {
      const std::string text = value;
      for (auto at = text.find("http"); at != std::string::npos; at = text.find("http", at + 1)) {
        urls.push_back(text.substr(at, text.find(' ', at) - at));
      }
    }
    if (value.is_structured()) {
      for (const auto& item : value) collect(item);
    }
  };
  collect(sheet);
  // Without this, a sheet with few or no URLs would pass the loop below unnoticed.
  ASSERT_GE(urls.size(), 20u);
  for (const auto& url : urls) {
    EXPECT_TRUE(url.starts_with("http://relay.example:9000")) << url;
    EXPECT_EQ(url.find("//", 7), std::string::npos) << url;
  }

  EXPECT_EQ(
      outcome(app.call("GET", "/v1/admin/channels/chn-none/handoff", {{"Authorization", kBearer}})),
      refused(404, "channel not found"));
}

TEST_F(AdminRoutes, ABlankProviderKeyIsRefusedLikeAMissingOne) {
  ASSERT_EQ(call("POST", "/v1/admin/accounts",
                 R"({"account_id":"acct-blank","access_token":"tok-blank-xxxxxx"})")
                .status,
            200);
  ASSERT_EQ(call("POST", "/v1/admin/channels", R"({"channel_id":"chn-blank"})").status, 200);
  // Taken after the setup, as raw text, so that any event written by the refused requests would
  // make the last comparison fail.
  const auto events_before = call("GET", "/v1/admin/operation-audit/events").body;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
  };
  const std::vector<Case> cases{
      {"account credential", "PUT", "/v1/admin/accounts/acct-blank/upstream-credential"},
      {"channel credential", "PUT", "/v1/admin/channels/chn-blank/upstream-credential"},
      {"tessaron key", "POST", "/v1/admin/channels/chn-blank/tessaron-key"},
  };
  for (const auto& c : cases) {
    // The answer to a request without the key is the measure: a blank key must get the same
    // status.
    const auto missing =
        call(c.method, c.path, R"({"upstream_base_url":"https://api.example.com/v1"})");
    // Both keys are eight characters long once decoded, so neither is refused for being empty. The
    // doubled backslashes send JSON escapes such as \t; raw control characters would make the body
    // invalid JSON and test something else.
    for (const char* key : {"        ", "\\t\\t\\t\\t\\n\\n\\r\\r"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + key);
      const auto answer =
          call(c.method, c.path,
               R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":")" +
                   std::string(key) + R"("})");
      EXPECT_EQ(answer.status, 422) << answer.body;
      EXPECT_EQ(answer.status, missing.status);
      // The refusal must name the field at fault, and must not read like the answer for a
      // credential that was never configured.
      EXPECT_NE(answer.body.find("upstream_api_key"), std::string::npos) << answer.body;
      EXPECT_EQ(answer.body.find("configured"), std::string::npos) << answer.body;
    }
  }
  // Asked of the store directly, so a credential that was saved despite the refusal could not stay
  // hidden behind a route.
  EXPECT_FALSE(app.store().get_upstream_credential("acct-blank"));
  EXPECT_FALSE(app.store().get_channel_upstream_credential("chn-blank"));
  EXPECT_EQ(call("GET", "/v1/admin/operation-audit/events").body, events_before);
}

TEST_F(AdminRoutes, TheIntegrationSheetHoldsNoSecretMadeForTheChannel) {
  const std::string upstream_key = "sk-upstream-secret-4f1c9a";
  const auto created = call("POST", "/v1/admin/channels", R"({"channel_id":"chn-secrets"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto account = call("POST", "/v1/admin/accounts",
                            R"({"account_id":"acct-s","access_token":"tok-s-secret-xxxxx"})");
  ASSERT_EQ(account.status, 200) << account.body;
  ASSERT_EQ(
      call("POST", "/v1/admin/channels/chn-secrets/accounts", R"({"account_id":"acct-s"})").status,
      200);
  const std::string credential =
      R"({"upstream_base_url":"https://api.example.com/v1","upstream_api_key":")" + upstream_key +
      R"("})";
  ASSERT_EQ(call("PUT", "/v1/admin/channels/chn-secrets/upstream-credential", credential).status,
            200);
  // Made with the same provider key as the stored credential, so the sheet has two chances to leak
  // that key as well as the new tessaron_key.
  const auto tessaron = call("POST", "/v1/admin/channels/chn-secrets/tessaron-key", credential);
  ASSERT_EQ(tessaron.status, 200) << tessaron.body;
  const auto route =
      call("POST", "/v1/admin/channels/chn-secrets/model-routes",
           R"({"secure_model":"secure-kimi","upstream_base_url":"https://api.example.com/v1"})");
  ASSERT_EQ(route.status, 200) << route.body;
  // Rotated after creation so that the channel has had two keys. Both are searched for below, the
  // replaced one too.
  const auto rotated = call("POST", "/v1/admin/channels/chn-secrets/rotate-key");
  ASSERT_EQ(rotated.status, 200) << rotated.body;

  const std::vector<std::string> secrets{
      json_of(created)["channel_key"], json_of(rotated)["channel_key"],
      json_of(tessaron)["tessaron_key"], upstream_key, "tok-s-secret-xxxxx"};
  const auto answer = call("GET", "/v1/admin/channels/chn-secrets/handoff");
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (const auto& secret : secrets) {
    // Shows that each field really held a key. An empty string would be found in any text, and a
    // very short one could match by chance.
    ASSERT_GE(secret.size(), 16u);
    // On failure only the first four characters are printed, enough to tell which secret it was
    // without writing it to the test log.
    EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret.substr(0, 4);
  }
  const auto sheet = json_of(answer);
  // The sheet does carry this channel's model and account, so the search above did not pass merely
  // because the sheet was empty.
  EXPECT_EQ(sheet["newapi_oneapi_config"]["models"], nlohmann::json::array({"secure-kimi"}));
  EXPECT_EQ(sheet["bound_accounts"], nlohmann::json::array({"acct-s"}));
}

TEST_F(AdminRoutes, TheActivationFunnelCountsPortalUsersAndKeepsTheRecentOnes) {
  // Signs a user in as the portal would, with the code taken from the send answer's dry_run_code.
  // An ASSERT in here leaves only the lambda, not the test, so a failed sign-in would also show up
  // as a wrong total below.
  const auto sign_in = [&](const std::string& phone) {
    const auto sms = app.call("POST", "/v1/auth/sms/send", from("192.0.2.60", std::nullopt),
                              nlohmann::json{{"phone", phone}}.dump());
    ASSERT_EQ(sms.status, 200) << sms.body;
    const auto login =
        app.call("POST", "/v1/auth/login/phone", from("192.0.2.60", std::nullopt),
                 nlohmann::json{{"phone", phone}, {"code", json_of(sms)["dry_run_code"]}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
  };
  const auto empty = call("GET", "/v1/admin/activation-funnel");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Checked before anyone signs in, so the later total of 3 comes from the portal logins alone and
  // the operator's own calls add no user.
  EXPECT_EQ(json_of(empty)["total_users"], 0);
  EXPECT_EQ(json_of(empty)["format"], "tessaron-admin-activation-funnel-v1");

  for (const auto* phone : {"13800138001", "13800138002", "13800138003"}) {
    sign_in(phone);
    // Spaces the registrations ten seconds apart so that their order is certain. When the loop
    // ends they are 30, 20 and 10 seconds old.
    app.clock().advance_seconds(10);
  }
  struct Case {
    std::string query;
    std::size_t recent;
  };
  // The limit shortens only the recent list; the total stays 3 in every case.
  for (const auto& c : std::vector<Case>{{"", 3}, {"?recent_limit=2", 2}, {"?recent_limit=1", 1}}) {
    SCOPED_TRACE(c.query);
    const auto answer = call("GET", "/v1/admin/activation-funnel" + c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto funnel = json_of(answer);
    EXPECT_EQ(funnel["total_users"], 3);
    ASSERT_EQ(funnel["recent_users"].size(), c.recent);
    // Newest registration first.
    EXPECT_EQ(funnel["recent_users"][0]["registered_at"].get<std::int64_t>(),
              app.clock().unix_seconds() - 10);
  }
}

}  // namespace
}  // namespace tessaron::relay::http::admin_routes_test
