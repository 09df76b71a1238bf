// Local authentication, the admin cookie, the Host check against DNS
// rebinding, the origin rules (CORS and private-network preflights) and the
// refusal of other cross-site requests.

#include <gtest/gtest.h>

#include "connector/browser_origins.hpp"
#include "connector/tests/app_fixture.hpp"
#include "protocol/json_text.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::connector {
namespace {

using testing::AppBuild;
using testing::call;
using testing::detail_of;
using testing::make_app;

// Set as the connector's local key and also sent by the tests as the bearer value, so the two
// match unless a case changes one on purpose.
constexpr const char* kLocalKey = "slc_0123456789abcdef0123456789abcdef0123";

// Each test gets its own fake relay, to which the apps point as their gateway, so a model list can
// be answered on this machine. The relay is a member and the apps are locals of the test body, so
// it outlives them.
struct LocalAccess : ::testing::Test {
  tessaron::testing::FakeRelay relay;

  // Without with_key the local key stays unset, which leaves tool routes open. The admin token is
  // a parameter so that a test can build two apps whose cookies differ; its default is 43 equal
  // characters.
  ConnectorApp app_with_key(bool with_key, std::string admin_token = std::string(43, 'T')) {
    ConnectorSettings s;
    s.gateway_base_url = relay.base_url();
    if (with_key) s.local_api_key = kLocalKey;
    return make_app({.settings = s, .admin_token = std::move(admin_token)});
  }
};

// Runs over the key, the cookie and the kind of route. Tool routes are open until a local key is
// set, and control routes always ask for a credential: the cookie, or the key if one is set. The
// cookie stands in for the key on a tool route, but it loses its force when the Origin is a
// foreign one.
TEST_F(LocalAccess, AuthenticationMatrix) {
  struct Case {
    const char* name;
    bool local_key;
    std::string method;
    std::string target;
    std::vector<platform::Header> headers;
    bool use_cookie;
    int expected;
  };
  // The key's cases compare exactly: a lower-case scheme or one blank after the key is already a
  // wrong credential.
  const std::string bearer = std::string("Bearer ") + kLocalKey;
  const Case cases[] = {
      {"no key: a tool route is open", false, "GET", "/v1/models", {}, false, 200},
      {"no key: a control route needs the cookie", false, "POST", "/config", {}, false, 401},
      {"no key: the cookie opens a control route", false, "POST", "/config", {}, true, 200},
      {"no key: a debug view needs the cookie", false, "GET", "/debug/exchanges", {}, false, 401},
      {"no key: any bearer is no substitute for the cookie",
       false,
       "POST",
       "/config",
       {{"Authorization", bearer}},
       false,
       401},
      {"key set: a tool route without it", true, "GET", "/v1/models", {}, false, 401},
      {"key set: a tool route with it",
       true,
       "GET",
       "/v1/models",
       {{"Authorization", bearer}},
       false,
       200},
      {"key set: wrong key",
       true,
       "GET",
       "/v1/models",
       {{"Authorization", "Bearer slc_wrong"}},
       false,
       401},
      {"key set: lower-case scheme",
       true,
       "GET",
       "/v1/models",
       {{"Authorization", std::string("bearer ") + kLocalKey}},
       false,
       401},
      {"key set: key with a trailing blank",
       true,
       "GET",
       "/v1/models",
       {{"Authorization", bearer + " "}},
       false,
       401},
      {"key set: the cookie opens a tool route", true, "GET", "/v1/models", {}, true, 200},
      {"key set: the key opens a control route",
       true,
       "POST",
       "/config",
       {{"Authorization", bearer}},
       false,
       200},
      {"key set: the cookie opens a control route", true, "POST", "/config", {}, true, 200},
      {"the cookie from the own origin",
       false,
       "POST",
       "/config",
       {{"Origin", "http://127.0.0.1:18997"}},
       true,
       200},
      {"the cookie on a cross-origin request counts for nothing",
       false,
       "POST",
       "/config",
       {{"Origin", "http://localhost:3000"}},
       true,
       401},
      {"open routes need nothing", true, "GET", "/config", {}, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case keeps a POST to /config that passes from changing the settings the
    // next case sees.
    auto app = app_with_key(c.local_key);
    auto headers = c.headers;
    // The admin cookie is put behind another one, so the check has to find it by name among
    // several and cannot compare the whole header.
    if (c.use_cookie) headers.push_back({"Cookie", "theme=dark; " + testing::admin_cookie(app)});
    auto r = call(*app.router,
                  {.method = c.method, .target = c.target, .headers = headers, .body = "{}"});
    EXPECT_EQ(r.status(), c.expected) << r.body();
    // A missing cookie, a wrong key and a foreign origin share one detail text, so a caller cannot
    // tell from it which check failed.
    if (c.expected == 401) {
      EXPECT_EQ(detail_of(r), kInvalidLocalKeyDetail);
    }
  }
}

TEST_F(LocalAccess, ARestartInvalidatesTheOldCookie) {
  // Two apps with different tokens stand for the program before and after a restart. The cookie
  // made for the first must mean nothing to the second.
  auto first = app_with_key(false, std::string(43, 'A'));
  auto cookie = testing::admin_cookie(first);
  auto second = app_with_key(false, std::string(43, 'B'));
  auto r =
      call(*second.router,
           {.method = "POST", .target = "/config", .headers = {{"Cookie", cookie}}, .body = "{}"});
  EXPECT_EQ(r.status(), 401);
  // A cookie of the right length that differs in its last character only.
  auto near = std::string(LOCAL_ADMIN_COOKIE_NAME) + "=" + std::string(42, 'B') + "C";
  // The 42 letters B and one C make 43 characters, as long as the real token. A check of the
  // length or of a shorter prefix would let this cookie through.
  EXPECT_EQ(
      call(*second.router,
           {.method = "POST", .target = "/config", .headers = {{"Cookie", near}}, .body = "{}"})
          .status(),
      401);
}

// While the workspace is locked, the two main addresses lead to the login page. The cookie is set
// on the redirects as well as on the page itself, so the browser holds it whichever address was
// opened first.
TEST_F(LocalAccess, PagesSetTheAdminCookie) {
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {{"/", 303, "/login"}, {"/ui", 303, "/login"}, {"/login", 200, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto app = app_with_key(false);
    auto r = call(*app.router, {.target = c.target});
    EXPECT_EQ(r.status(), c.status);
    // An absent Location reads as empty text here, which is what the row for the login page
    // expects.
    EXPECT_EQ(r.headers().get("Location").value_or(""), c.location);
    auto cookie = std::string(r.headers().get("Set-Cookie").value_or(""));
    // The semicolon after the value matters: without it, a longer token that begins with the right
    // one would pass.
    EXPECT_TRUE(cookie.starts_with(testing::admin_cookie(app) + ";")) << cookie;
    // The lifetime of 43200 seconds is 12 hours. HttpOnly keeps page scripts from reading the
    // cookie, and SameSite=Strict keeps the browser from sending it with requests that another
    // site starts.
    for (const char* attribute : {"Max-Age=43200", "Path=/", "HttpOnly", "SameSite=Strict"}) {
      EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;
    }
  }
}

TEST_F(LocalAccess, TheMainPageOpensOnceTheWorkspaceIsUnlocked) {
  auto app = app_with_key(false);
  // This switch is the one difference from the locked app above, where the same address answered
  // 303.
  app.runtime->set_portal_authenticated(true);
  auto r = call(*app.router, {.target = "/"});
  EXPECT_EQ(r.status(), 200);
  EXPECT_NE(r.body().find("<title>Tessaron Client</title>"), std::string::npos);
  // Opening the main page directly must hand out the cookie too, since the login page may not have
  // been visited in this browser.
  EXPECT_TRUE(r.headers().get("Set-Cookie").has_value());
}

// With DNS rebinding a foreign name resolves to this machine, and the browser still sends that
// name as Host. The check therefore judges the text of the header and does not look at where the
// name leads.
TEST(HostCheck, OnlyLocalAddressesAndTheConfiguredNamePass) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:18997", true},
      {"127.0.0.1", true},
      {"localhost:18997", true},
      {"LOCALHOST:18997", true},
      {"[::1]:18997", true},
      {"[::1]", true},
      {"192.168.1.20:18997", true},
      {"connector.lan:18997", true},
      {"connector.lan", true},
      {"localhost.evil.com", false},
      {"localhost.evil.com:18997", false},
      {"evil.com:18997", false},
      {"127.0.0.1.nip.io", false},
      {"2130706433:18997", false},
      {"[::1", false},
      {"[evil.com]:18997", false},
      {"::1", false},
      {"localhost:", false},
      {"localhost:abc", false},
      {"", false},
      {"127.0.0.1:123456", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_allowed_host(c.host, "connector.lan"), c.allowed);
  }
}

TEST(HostCheck, ARefusedHostGets400BeforeRouting) {
  auto app = make_app();
  // An empty Host is treated like a foreign one and not as "nothing to check".
  for (std::string host : {"localhost.evil.com:18997", ""}) {
    SCOPED_TRACE(host);
    auto r = call(*app.router, {.target = "/health", .host = host});
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(detail_of(r), kHostRefusedDetail);
  }
  // The route does not exist, yet the answer is 400 and not 404, which shows that the Host check
  // comes before the route lookup.
  EXPECT_EQ(call(*app.router, {.target = "/no-such-route", .host = "evil.test"}).status(), 400);
  EXPECT_EQ(call(*app.router, {.target = "/health", .host = "[::1]:18997"}).status(), 200);
}

TEST(LocalOrigin, MatchesThePatternAndNothingLonger) {
  struct Case {
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"https://localhost:3000", true},
      {"http://127.0.0.1:18997", true},
      {"http://[::1]:8080", true},
      {"https://[::1]", true},
      {"http://localhost.evil.com", false},
      {"http://localhostx", false},
      {"http://localhost:", false},
      {"http://localhost:80/", false},
      {"ftp://localhost", false},
      {"http://127.0.0.2", false},
      {"null", false},
      {"http://localhost:3000abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_local_origin(c.origin), c.local);
  }
}

// An Origin passes if it is the connector's own, if it is local while the localhost rule is on, or
// if it is listed. A request without one passes too, since tools outside a browser send none.
// "null" is narrower: even when listed it is good for GET /health and refused on /config.
TEST(OriginRules, CrossSiteRequestsTable) {
  struct Case {
    const char* name;
    std::string cors_allowed_origins;
    bool cors_allow_localhost;
    std::string method;
    std::string target;
    std::vector<platform::Header> headers;
    int status;
    // The own origin passes with this header absent, because a browser does not ask for it on a
    // same-origin request.
    const char* allow_origin;  // nullptr: the header must be absent
  };
  const Case cases[] = {
      {"no Origin (a tool)", "null", true, "GET", "/config", {}, 200, nullptr},
      {"own origin",
       "null",
       true,
       "GET",
       "/config",
       {{"Origin", "http://127.0.0.1:18997"}},
       200,
       nullptr},
      {"own origin even without CORS",
       "",
       false,
       "GET",
       "/config",
       {{"Origin", "http://127.0.0.1:18997"}},
       200,
       nullptr},
      {"a local page",
       "null",
       true,
       "GET",
       "/config",
       {{"Origin", "http://localhost:5173"}},
       200,
       "http://localhost:5173"},
      {"a local page without the localhost rule",
       "null",
       false,
       "GET",
       "/config",
       {{"Origin", "http://localhost:5173"}},
       403,
       nullptr},
      {"a name that merely begins with localhost",
       "null",
       true,
       "POST",
       "/config",
       {{"Origin", "http://localhost.evil.com"}},
       403,
       nullptr},
      {"a public site",
       "null",
       true,
       "POST",
       "/config",
       {{"Origin", "https://evil.example"}},
       403,
       nullptr},
      {"a listed extra origin",
       "null,app://tool",
       true,
       "GET",
       "/v1/models",
       {{"Origin", "app://tool"}},
       200,
       "app://tool"},
      {"null on GET /health", "null", true, "GET", "/health", {{"Origin", "null"}}, 200, "null"},
      {"null elsewhere", "null", true, "GET", "/config", {{"Origin", "null"}}, 403, nullptr},
      {"null posting", "null", true, "POST", "/config", {{"Origin", "null"}}, 403, nullptr},
      {"null when not listed",
       "app://tool",
       true,
       "GET",
       "/health",
       {{"Origin", "null"}},
       403,
       nullptr},
  };
  // One relay serves all the cases. It is declared outside the loop so that it outlives each app.
  tessaron::testing::FakeRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    s.gateway_base_url = relay.base_url();
    s.cors_allowed_origins = c.cors_allowed_origins;
    s.cors_allow_localhost = c.cors_allow_localhost;
    auto app = make_app({.settings = s});
    auto r = call(*app.router,
                  {.method = c.method, .target = c.target, .headers = c.headers, .body = "{}"});
    // The POSTs here carry no credentials, so a passing one ends at 401.
    if (c.status == 403) {
      // Status and detail are both checked, so a 403 given for some other reason would not count
      // as the origin check at work.
      EXPECT_EQ(r.status(), 403);
      EXPECT_EQ(detail_of(r), kOriginRefusedDetail);
    } else {
      EXPECT_NE(r.status(), 403);
      EXPECT_EQ(r.status(), c.method == "POST" ? 401 : c.status);
    }
    auto allow = r.headers().get("Access-Control-Allow-Origin");
    if (c.allow_origin) {
      // The answer repeats the caller's own origin and not a wildcard. The replacement text makes
      // a missing header readable in the failure message.
      EXPECT_EQ(allow.value_or("<absent>"), c.allow_origin);
      // What OpenAI's clients read of an answer: its id, a refusal's wait
      // and the provider's limits.
      EXPECT_EQ(r.headers().get("Access-Control-Expose-Headers").value_or(""),
                "Content-Type, x-request-id, retry-after, x-ratelimit-limit-requests, "
                "x-ratelimit-limit-tokens, x-ratelimit-remaining-requests, "
                "x-ratelimit-remaining-tokens, x-ratelimit-reset-requests, "
                "x-ratelimit-reset-tokens");
    } else {
      EXPECT_FALSE(allow.has_value());
    }
    // Without this header a browser hides the answer from a foreign page that sent its request
    // with cookies, so the admin cookie is of no use to such a page.
    EXPECT_FALSE(r.headers().contains("Access-Control-Allow-Credentials"));
  }
}

TEST(OriginRules, PreflightsTable) {
  // The fixed part of the answer, the same for each accepted preflight whatever it asked for.
  // Names of the x-stainless- family are not in it; they are added behind it when a request names
  // them.
  const std::string listed =
      "Accept, Authorization, Content-Type, X-Tessaron-Client, X-Tessaron-Tool, "
      "OpenAI-Organization, OpenAI-Project, OpenAI-Beta, Idempotency-Key, User-Agent";
  struct Case {
    const char* name;
    bool cors_allow_localhost;
    std::vector<platform::Header> headers;
    std::string target;
    int status;
    bool private_network_granted;
    // Left empty, it stands for the fixed list alone, so only the rows that expect added names
    // spell them out.
    std::string allow_headers = "";
  };
  // The refusals come in two kinds: 403 if the origin is not allowed, 400 if the origin is fine
  // but the method or a header is outside the list. Header names match in any letter case.
  // "X-Stainless-Helper-Method" is added once in lower case, while "user-agent" is already covered
  // by the fixed list and adds nothing.
  const Case cases[] = {
      {"a local page's preflight",
       true,
       {{"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, authorization, x-tessaron-client"}},
       "/v1/chat/completions",
       200,
       false},
      // What the npm openai client asks for from a page (Chromium's list).
      {"an OpenAI client's preflight",
       true,
       {{"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers",
         "authorization,content-type,x-stainless-arch,x-stainless-lang,x-stainless-os,"
         "x-stainless-package-version,x-stainless-retry-count,x-stainless-runtime,"
         "x-stainless-runtime-version,x-stainless-timeout"}},
       "/v1/chat/completions",
       200,
       false,
       listed +
           ", x-stainless-arch, x-stainless-lang, x-stainless-os, x-stainless-package-version, "
           "x-stainless-retry-count, x-stainless-runtime, x-stainless-runtime-version, "
           "x-stainless-timeout"},
      {"the organisation, project and helper headers in any case",
       true,
       {{"Origin", "http://127.0.0.1:3000"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers",
         "OpenAI-Organization, openai-project, OpenAI-Beta, X-Stainless-Helper-Method, "
         "idempotency-key, user-agent"}},
       "/v1/chat/completions",
       200,
       false,
       listed + ", x-stainless-helper-method"},
      {"the family's bare prefix is no member",
       true,
       {{"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-stainless-"}},
       "/v1/chat/completions",
       400,
       false},
      {"a private-network preflight",
       true,
       {{"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       "/v1/models",
       200,
       true},
      {"a private-network preflight from an extra origin without the localhost rule",
       false,
       {{"Origin", "app://tool"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       "/v1/models",
       200,
       false},
      {"a method outside the list",
       true,
       {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "DELETE"}},
       "/config",
       400,
       false},
      {"a header outside the list",
       true,
       {{"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-api-key"}},
       "/config",
       400,
       false},
      {"a public site's preflight",
       true,
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       "/config",
       403,
       false},
      {"null's preflight for the health read",
       true,
       {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}},
       "/health",
       200,
       false},
      {"null's preflight for a post",
       true,
       {{"Origin", "null"}, {"Access-Control-Request-Method", "POST"}},
       "/config",
       403,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    // Both extra origins are listed in every case, so a refusal of "null" below is due to the
    // method and route it asks for, not to a missing entry.
    s.cors_allowed_origins = "null,app://tool";
    s.cors_allow_localhost = c.cors_allow_localhost;
    auto app = make_app({.settings = s});
    // The request itself is an OPTIONS call. The rule for "null" looks at the method named in
    // Access-Control-Request-Method, hence 200 for a GET of /health and 403 for a POST.
    auto r = call(*app.router, {.method = "OPTIONS", .target = c.target, .headers = c.headers});
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status == 200) {
      EXPECT_EQ(r.headers().get("Access-Control-Allow-Methods").value_or(""), "GET, POST, OPTIONS");
      EXPECT_EQ(r.headers().get("Access-Control-Allow-Headers").value_or(""),
                c.allow_headers.empty() ? listed : c.allow_headers);
      // Lets the browser keep the permission for ten minutes before it asks again.
      EXPECT_EQ(r.headers().get("Access-Control-Max-Age").value_or(""), "600");
      EXPECT_FALSE(r.headers().contains("Access-Control-Allow-Credentials"));
    }
    // Checked for the refused cases as well, so that a 400 or 403 cannot carry the grant along.
    EXPECT_EQ(r.headers().get("Access-Control-Allow-Private-Network").has_value(),
              c.private_network_granted);
  }
}

TEST(OriginRules, WithoutAnyRuleOnlyTheOwnOriginPasses) {
  ConnectorSettings s;
  // Blanks around a comma make no entries. The list counts as empty, and "null" is not allowed
  // even for the health read.
  s.cors_allowed_origins = " , ";
  s.cors_allow_localhost = false;
  auto app = make_app({.settings = s});
  auto preflight = call(
      *app.router, {.method = "OPTIONS",
                    .target = "/health",
                    .headers = {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}}});
  EXPECT_EQ(preflight.status(), 403);
  // The port makes no difference: with the localhost rule off, a local page is as foreign as any
  // other site.
  EXPECT_EQ(call(*app.router, {.target = "/health", .headers = {{"Origin", "http://localhost:1"}}})
                .status(),
            403);
  // The same route without an Origin still answers, so the two refusals above come from the origin
  // rules and not from the route.
  EXPECT_EQ(call(*app.router, {.target = "/health"}).status(), 200);
}

}  // namespace
}  // namespace tessaron::connector

namespace tessaron::connector {
namespace {

// OpenAI clients show only `error.message` and branch on its type and code:
// every answer under /v1 adds the error object after the detail, typed by
// the status, also for a path no route serves; every other route keeps its
// body as it was.
TEST_F(LocalAccess, RefusalsOfTheOpenAiRoutesAlsoCarryAnErrorObject) {
  auto app = app_with_key(true);
  // The JSON text of the detail brings its own quotes and escapes, so it is joined into the
  // expected bodies below without quotes around it.
  const std::string key_detail =
      protocol::compact_json_text(nlohmann::json(kInvalidLocalKeyDetail));
  const std::string host_detail = protocol::compact_json_text(nlohmann::json(kHostRefusedDetail));
  // The whole body is spelled out because it is compared as text. That fixes the order of the
  // fields too: detail first, then the error with message, type and code.
  const std::string key_refused = R"({"detail":)" + key_detail + R"(,"error":{"message":)" +
                                  key_detail +
                                  R"(,"type":"authentication_error","code":"invalid_api_key"}})";
  // The code is a JSON null and not left out, so a client can read the field in every error
  // object.
  const std::string not_found =
      R"({"detail":"Not Found","error":{"message":"Not Found","type":"not_found_error",)"
      R"("code":null}})";
  struct Case {
    const char* name;
    testing::Call call;
    int status;
    std::string body;
  };
  // The rows show which type goes with which status: 401 gives authentication_error, 400 gives
  // invalid_request_error and 404 gives not_found_error. The last two rows lie outside /v1 and
  // expect the detail alone.
  const std::vector<Case> cases = {
      {"the model list without the key", {.target = "/v1/models"}, 401, key_refused},
      {"one model without the key", {.target = "/v1/models/x"}, 401, key_refused},
      {"a chat call without the key",
       {.method = "POST", .target = "/v1/chat/completions", .body = "{}"},
       401,
       key_refused},
      {"a chat call refused by the Host check",
       {.method = "POST", .target = "/v1/chat/completions", .host = "evil.test"},
       400,
       R"({"detail":)" + host_detail + R"(,"error":{"message":)" + host_detail +
           R"(,"type":"invalid_request_error","code":null}})"},
      {"an OpenAI API the connector does not serve",
       {.method = "POST", .target = "/v1/embeddings", .body = "{}"},
       404,
       not_found},
      {"another one", {.method = "POST", .target = "/v1/responses", .body = "{}"}, 404, not_found},
      {"a control route keeps its body",
       {.method = "POST", .target = "/config"},
       401,
       R"({"detail":)" + key_detail + "}"},
      {"a path outside /v1 keeps its body",
       {.target = "/nowhere"},
       404,
       R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One app serves all the cases here, since each of them is refused and changes no setting.
    auto r = call(*app.router, c.call);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
  }
}

// OpenAI's clients name every answer, a refusal above all, by its
// x-request-id: each answer under /v1 that no call named gets an id of its
// own, the connector's own refusals before any call included; routes
// outside /v1 are not the tools' API and stay as they were.
TEST(OpenAiAnswers, EveryAnswerUnderV1NamesARequest) {
  tessaron::testing::FakeRelay relay;
  // A signed-in connector, with channel key, account id and token. The variants below are built to
  // differ from it in one respect each, and that difference decides how their calls end.
  ConnectorSettings managed;
  managed.gateway_base_url = relay.base_url();
  managed.distributor_api_key = "sch_channel_key";
  managed.account_id = "acct_test";
  managed.account_access_token = "sat_token";
  // Has a gateway but no account, so a chat call is refused with 503 before sign-in.
  ConnectorSettings signed_out;
  signed_out.gateway_base_url = relay.base_url();
  ConnectorSettings keyed = managed;
  keyed.local_api_key = kLocalKey;
  // Selects the user's own provider without setting one up. The account details are still there,
  // yet the chat call must end in 503 and not fall back on them.
  ConnectorSettings own_provider = managed;
  own_provider.access_mode = "local_byok";
  const std::string chat_body = R"({"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* name;
    ConnectorSettings settings;
    testing::Call call;
    int status;
    // True for the paths under /v1, whatever the status, and false for the others. The refused
    // control route shows that it is the path and not the refusal that decides.
    bool named;
  };
  const std::vector<Case> cases = {
      {"the model list", managed, {.target = "/v1/models"}, 200, true},
      {"one model of the list",
       managed,
       {.target = "/v1/models/secure-deepseek-v4-flash"},
       200,
       true},
      {"a chat body that is no object",
       managed,
       {.method = "POST", .target = "/v1/chat/completions", .body = "[]"},
       400,
       true},
      {"a chat call before sign-in",
       signed_out,
       {.method = "POST", .target = "/v1/chat/completions", .body = chat_body},
       503,
       true},
      {"an own-provider call before its provider is set",
       own_provider,
       {.method = "POST", .target = "/v1/chat/completions", .body = chat_body},
       503,
       true},
      {"a wrong local key",
       keyed,
       {.target = "/v1/models", .headers = {{"Authorization", "Bearer slc_wrong"}}},
       401,
       true},
      {"a refused Host", managed, {.target = "/v1/models", .host = "evil.test"}, 400, true},
      {"an API the connector does not serve",
       managed,
       {.method = "POST", .target = "/v1/embeddings", .body = "{}"},
       404,
       true},
      {"health", managed, {.target = "/health"}, 200, false},
      {"a control route's refusal", keyed, {.method = "POST", .target = "/config"}, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again at zero for each case, so the first id made is always number 1. It is declared
    // before the app because the app's id maker refers to it and must not outlive it.
    int made = 0;
    auto app = make_app({.settings = c.settings, .make_local_request_id = [&made] {
                           return "req_local_answer_" + std::to_string(++made);
                         }});
    auto r = call(*app.router, c.call);
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.named) {
      // The number shows that the id came from the maker passed in above, and that the answer
      // carries the first one it made.
      EXPECT_EQ(r.headers().get("x-request-id"), "req_local_answer_1");
    } else {
      // The header must be missing altogether here, not present with an empty value.
      EXPECT_FALSE(r.headers().get("x-request-id"));
    }
  }
}

}  // namespace
}  // namespace tessaron::connector
