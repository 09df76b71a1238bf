/*
 * Exercises the relay's guards: bearer tokens for operators and payment adapters, the windows that
 * count failed authentication, rate limits per source and account, and the readers of sources,
 * tokens and integer headers. Some tests go through an app with small fixture routes and compare
 * status and body as one string; others call a guard directly and turn its HttpError into the same
 * form. The app's store holds the counts, and its clock is moved by hand, so the order of calls
 * and clock steps within a test decides what each window contains. Each test builds its own state.
 */
#include "relay/http/guards.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/api/channel_records.hpp"
#include "relay/http/cloud_user_routes.hpp"
#include "relay/http/distribution_routes.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::http::guards_test {
namespace {

using testing::RelayTestApp;
using testing::RelayTestAppOptions;

// The two tokens differ in both letter and length, so one can't pass for the other.
const std::string kAdminToken(32, 'a');
const std::string kPaymentToken = std::string(40, 'p');

// "200 admin-api", or the refusal's status and detail as sent.
std::string outcome(const platform::HttpAnswer& answer) {
  return std::to_string(answer.status) + " " + answer.body;
}
// Builds the JSON body by hand in the compact form the relay sends. Nothing is escaped, so the
// detail must not contain quotes or backslashes.
std::string refused(int status, std::string_view detail) {
  return std::to_string(status) + " {\"detail\":\"" + std::string(detail) + "\"}";
}

// Guarded fixture routes; the caller's source comes from X-Forwarded-For.
RelayTestAppOptions guarded(std::map<std::string, std::optional<std::string>> env) {
  // Set after the caller's entries, so it holds for each app built here; without it the
  // X-Forwarded-For values would be ignored and the test's callers would share one source.
  env["RELAY_TRUST_FORWARDED_FOR"] = "true";
  return {.env = std::move(env), .routes = [](platform::Router& router, RuntimeSlot& slot) {
            // The guard returns the name of the actor it admitted, which becomes the body. That is
            // how "200 admin-api" shows both that the call passed and as whom.
            router.get("/fixture/admin", [&slot](platform::Request& request) {
              return platform::Response::text(require_admin(*slot.runtime(), request));
            });
            router.get("/fixture/payment", [&slot](platform::Request& request) {
              return platform::Response::text(require_payment_adapter(*slot.runtime(), request));
            });
          }};
}

// Keeps a reference to the app, which must therefore outlive the Caller.
struct Caller {
  const RelayTestApp& app;
  std::string path;
  std::string answer(std::string_view source, std::optional<std::string> authorization) const {
    std::vector<platform::Header> headers{{"X-Forwarded-For", std::string(source)}};
    // Without a value the header is left out altogether, which differs from sending it blank.
    if (authorization) headers.push_back({"Authorization", *authorization});
    return outcome(app.call("GET", path, headers));
  }
};

bool window_holds_any(const RelayTestApp& app, std::string_view bucket, std::string_view subject) {
  // Asking with a limit of one turns the exhaustion check into a presence check: it is true once a
  // single event lies in the window.
  return app.store().rate_limit_exhausted(bucket, subject, 1, RATE_LIMIT_WINDOW_SECONDS);
}

TEST(BearerGuards, WithoutATokenNothingIsCounted) {
  RelayTestApp app(guarded({}));
  const Caller admin{app, "/fixture/admin"};
  const Caller payment{app, "/fixture/payment"};
  // Twenty-five rounds go past the default lockout of twenty, so counted failures would turn these
  // refusals into 429 before the loop ends.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(admin.answer("198.51.100.1", "Bearer x"), refused(404, "admin API is disabled"));
    EXPECT_EQ(payment.answer("198.51.100.1", "Bearer x"),
              refused(503, "payment adapter is not configured"));
  }
  EXPECT_FALSE(window_holds_any(app, AUTH_FAILURE_SOURCE_BUCKET, "198.51.100.1"));
  // With no admin token configured, a request without a header must not be taken as a match of
  // nothing with nothing.
  EXPECT_FALSE(has_admin_access(app.runtime(), platform::Request({})));
}

TEST(BearerGuards, TheWholeHeaderMustMatchAndEveryMismatchCounts) {
  RelayTestApp app(guarded(
      {{"RELAY_ADMIN_TOKEN", kAdminToken}, {"RELAY_PAYMENT_ADAPTER_TOKEN", kPaymentToken}}));
  struct Guard {
    std::string path;
    std::string token;
    std::string actor;
    std::string_view invalid;
  };
  const std::vector<Guard> guards = {
      {"/fixture/admin", kAdminToken, "admin-api", INVALID_ADMIN_TOKEN_DETAIL},
      {"/fixture/payment", kPaymentToken, "payment-adapter", INVALID_PAYMENT_ADAPTER_TOKEN_DETAIL},
  };
  for (const auto& g : guards) {
    SCOPED_TRACE(g.path);
    // The path's length serves as the last number of the address: 14 for the admin path and 16 for
    // the payment path. Each guard so has its own source window.
    const std::string source = "203.0.113." + std::to_string(g.path.size());
    const Caller caller{app, g.path};
    struct Case {
      const char* name;
      std::optional<std::string> authorization;
    };
    // Four near misses, each of which adds one failure to the source's window and one to the
    // actor's. The counts checked below depend on this number.
    const std::vector<Case> wrong = {
        {"two spaces", "Bearer  " + g.token},
        {"a character more", "Bearer " + g.token + "x"},
        {"the token alone", g.token},
        {"one character short", "Bearer " + g.token.substr(1)},
    };
    for (const auto& c : wrong) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(caller.answer(source, c.authorization), refused(401, g.invalid));
    }
    // The scheme's name is matched in any case, as HTTP defines it.
    for (const std::string scheme : {"Bearer ", "bearer ", "BEARER "}) {
      // Accepted after four failures and three times in a row: the window is not yet full, and a
      // match adds nothing to it.
      EXPECT_EQ(caller.answer(source, scheme + g.token), "200 " + g.actor) << scheme;
    }
    // The label bucket counted each mismatch too.
    EXPECT_TRUE(app.store().rate_limit_exhausted(AUTH_FAILURE_ACCOUNT_BUCKET, g.actor, 4, 60));
    // Exhausted at four but not at five means the bucket holds exactly four. The successful calls
    // in between were not counted.
    EXPECT_FALSE(app.store().rate_limit_exhausted(AUTH_FAILURE_ACCOUNT_BUCKET, g.actor, 5, 60));
    EXPECT_TRUE(app.store().rate_limit_exhausted(AUTH_FAILURE_SOURCE_BUCKET, source, 4, 60));
    // A request with no header, or a blank one, presents nothing to count.
    EXPECT_EQ(caller.answer(source, std::nullopt), refused(401, g.invalid));
    // Gets the same 401 as a wrong token, but the source's count must stay at four, which the next
    // check confirms.
    EXPECT_EQ(caller.answer(source, "  "), refused(401, g.invalid));
    EXPECT_FALSE(app.store().rate_limit_exhausted(AUTH_FAILURE_SOURCE_BUCKET, source, 5, 60));
  }
}

TEST(BearerGuards, TheTwentyFirstFailureIsThrottledUntilTheWindowMoves) {
  RelayTestApp app(guarded({{"RELAY_ADMIN_TOKEN", kAdminToken}}));
  const Caller admin{app, "/fixture/admin"};
  // Failures one to twenty still get the plain 401. ASSERT stops at the first deviation, because
  // the check after the loop needs exactly twenty on record.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(admin.answer("192.0.2.1", "Bearer wrong"), refused(401, INVALID_ADMIN_TOKEN_DETAIL))
        << i;
  }
  EXPECT_EQ(admin.answer("192.0.2.1", "Bearer wrong"),
            refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
  // The window is 60 seconds counted in whole seconds, so the failures are surely outside it after
  // 61.
  app.clock().advance_seconds(61);
  EXPECT_EQ(admin.answer("192.0.2.1", "Bearer wrong"), refused(401, INVALID_ADMIN_TOKEN_DETAIL));
}

TEST(BearerGuards, AThrottledSourceIsRefusedEvenWithTheRightToken) {
  RelayTestApp app(guarded({{"RELAY_ADMIN_TOKEN", kAdminToken}}));
  const Caller admin{app, "/fixture/admin"};
  // Nineteen of twenty through the admin label, the last one elsewhere: the
  // source's own window decides, whatever label filled it.
  for (int i = 0; i < 19; ++i) admin.answer("192.0.2.1", "Bearer guess-" + std::to_string(i));
  // This is the twentieth failure for the source but the first under this label. It reaches the
  // limit without passing it, so the call itself doesn't throw.
  record_auth_failure(app.runtime(), "192.0.2.1", "portal-login");
  const std::string right = "Bearer " + kAdminToken;
  EXPECT_EQ(admin.answer("192.0.2.1", right), refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
  // The same token from another address is admitted: the lockout belongs to the source, and the
  // admin label stands at nineteen, one below its limit.
  EXPECT_EQ(admin.answer("192.0.2.2", right), "200 admin-api");
  app.clock().advance_seconds(61);
  EXPECT_EQ(admin.answer("192.0.2.1", right), "200 admin-api");
}

// Behind a proxy with forwarded headers off every caller shares one source,
// so signed-out requests must not lock the operator and the users out.
TEST(AuthFailureWindows, OnlyAPresentedCredentialThatFailsCounts) {
  // Public audit access is switched off so that the proof route asks for a session and can answer
  // 401 to a signed-out caller.
  RelayTestApp app(
      guarded({{"RELAY_ADMIN_TOKEN", kAdminToken}, {"RELAY_PUBLIC_AUDIT_ACCESS", "false"}}));
  const std::string source = "192.0.2.77";
  // Takes the headers by value and appends the one shared source to them, so each request in this
  // test falls into the same failure window.
  const auto call = [&](const std::string& method, const std::string& path,
                        std::vector<platform::Header> headers, std::string body = {}) {
    headers.push_back({"X-Forwarded-For", source});
    headers.push_back({"Content-Type", "application/json"});
    return app.call(method, path, headers, std::move(body));
  };
  struct SignedOut {
    const char* name;
    const char* method;
    const char* path;
    std::vector<platform::Header> headers;
  };
  const std::vector<SignedOut> signed_out = {
      {"portal user", "GET", "/v1/portal/user", {}},
      {"portal user, blank cookie", "GET", "/v1/portal/user", {{"Cookie", "tn_session= "}}},
      {"operator route", "GET", "/v1/admin/accounts", {}},
      {"proof without a session", "GET", "/v1/audit/proof/req-1", {}},
      {"channel models without a key", "GET", "/v1/distribution/models", {}},
  };
  // One hundred requests go round the five entries, twenty for each. Together that is five times
  // the lockout, so counting even one kind of them would fill the window.
  for (int i = 0; i < 100; ++i) {
    const auto& c = signed_out[static_cast<std::size_t>(i) % signed_out.size()];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call(c.method, c.path, c.headers).status, 401) << i;
  }
  EXPECT_FALSE(window_holds_any(app, AUTH_FAILURE_SOURCE_BUCKET, source));

  const std::string right = "Bearer " + kAdminToken;
  const Caller admin{app, "/fixture/admin"};
  // The operator and a phone login both come from the source that just sent the signed-out
  // requests, and both must still get in.
  EXPECT_EQ(admin.answer(source, right), "200 admin-api");
  const auto sms = call("POST", "/v1/auth/sms/send", {}, R"({"phone":"13800138077"})");
  ASSERT_EQ(sms.status, 200) << sms.body;
  // The code is read from the answer itself, under dry_run_code, so the login can be completed
  // without a message being delivered.
  const auto code = nlohmann::json::parse(sms.body).at("dry_run_code").get<std::string>();
  const auto login = call("POST", "/v1/auth/login/phone", {},
                          R"({"phone":"13800138077","code":")" + code + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;

  // Twenty presented credentials that fail still lock the source.
  for (int i = 0; i < 20; ++i) {
    // Unlike the signed-out calls, these carry a token that matches no session, so each one
    // counts.
    const auto wrong = call("GET", "/v1/portal/user", {{"Authorization", "Bearer wrong-session"}});
    ASSERT_EQ(wrong.status, 401) << i;
  }
  // The failures came through the portal route, yet the admin guard refuses the right token: the
  // source's window is shared between them.
  EXPECT_EQ(admin.answer(source, right), refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
}

// Runs a guard and gives its HttpError in the form refused() builds, or "admitted" if it returns.
// detail_json() is already JSON, so no quotes are added around it. Exceptions of other types pass
// through and fail the test.
template <class F>
std::string refusal_of(F&& call) {
  try {
    call();
  } catch (const platform::HttpError& e) {
    return std::to_string(e.status()) + " {\"detail\":" + e.detail_json() + "}";
  }
  return "admitted";
}

TEST(AuthFailureWindows, ALabelIsThrottledAcrossSourcesAndBothBucketsCount) {
  RelayTestApp app;
  const auto& runtime = app.runtime();
  // Twenty failures under one label, each from a different source: the label's window is full
  // while each source has just one.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(refusal_of([&] {
                record_auth_failure(runtime, "src-" + std::to_string(i), "portal-login");
              }),
              "admitted");
  }
  EXPECT_EQ(refusal_of([&] { record_auth_failure(runtime, "src-new", "portal-login"); }),
            refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
  // The new source was counted although the label refused.
  EXPECT_TRUE(window_holds_any(app, AUTH_FAILURE_SOURCE_BUCKET, "src-new"));

  // A full source still counts against a fresh label.
  for (int i = 0; i < 20; ++i) record_auth_failure(runtime, "src-busy");
  EXPECT_EQ(refusal_of([&] { record_auth_failure(runtime, "src-busy", "audit-proof"); }),
            refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
  // The same rule the other way round: the source was full, and the label still got its entry.
  EXPECT_TRUE(window_holds_any(app, AUTH_FAILURE_ACCOUNT_BUCKET, "audit-proof"));
  // Reading the window counts nothing.
  for (int i = 0; i < 30; ++i) check_auth_failure_window(runtime, "src-reader");
  // Thirty checks would have filled a window of twenty if checking counted.
  EXPECT_FALSE(window_holds_any(app, AUTH_FAILURE_SOURCE_BUCKET, "src-reader"));
  EXPECT_EQ(refusal_of([&] { check_auth_failure_window(runtime, "src-busy"); }),
            refused(429, AUTH_FAILURE_RATE_LIMIT_DETAIL));
}

TEST(RateLimitGuards, SourceAndAccountAllowancesPerBucket) {
  RelayTestApp app({.env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "2"},
                            {"RELAY_ACCOUNT_ACTION_LIMIT_PER_MINUTE", "1"}}});
  const auto& runtime = app.runtime();
  // The same source "s" is used in both rounds. The second round is admitted twice again, so each
  // bucket keeps its own count.
  for (const char* bucket : {"secure-chat", "distribution-chat"}) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(refusal_of([&] { enforce_source_rate_limit(runtime, bucket, "s"); }), "admitted");
    EXPECT_EQ(refusal_of([&] { enforce_source_rate_limit(runtime, bucket, "s"); }), "admitted");
    EXPECT_EQ(refusal_of([&] { enforce_source_rate_limit(runtime, bucket, "s"); }),
              refused(429, "source rate limit exceeded"));
  }
  EXPECT_EQ(refusal_of([&] { enforce_account_action_rate_limit(runtime, "acct_1"); }), "admitted");
  EXPECT_EQ(refusal_of([&] { enforce_account_action_rate_limit(runtime, "acct_1"); }),
            refused(429, "account action rate limit exceeded"));
  // A different account still has its full allowance after acct_1 has used up its own.
  EXPECT_EQ(refusal_of([&] { enforce_account_action_rate_limit(runtime, "acct_2"); }), "admitted");
}

// The Retry-After a guard's refusal carries; "none" when it has none, and
// "admitted" when nothing was refused.
template <class F>
std::string retry_after_of(F&& call) {
  try {
    call();
  } catch (const platform::HttpError& e) {
    // Keeps a refusal without the header apart from no refusal at all, so a forgotten Retry-After
    // shows up as "none" in the failure message.
    return std::string(e.headers().get("Retry-After").value_or("none"));
  }
  return "admitted";
}

// Every window of one: the second action, 15 s after the first, is told to
// come back when the first leaves the window (61 s after it, as the tables
// count whole seconds).
TEST(RateLimitGuards, EachRefusalSaysWhenTheWindowFrees) {
  RelayTestApp app({.env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "1"},
                            {"RELAY_ACCOUNT_ACTION_LIMIT_PER_MINUTE", "1"},
                            {"RELAY_AUTH_FAILURE_LIMIT_PER_MINUTE", "1"}}});
  const auto& runtime = app.runtime();
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  // The cases share one runtime and one clock but use different buckets, sources or labels, so an
  // earlier case leaves nothing in a later one's window.
  const std::vector<Case> cases = {
      {"source limit", [&] { enforce_source_rate_limit(runtime, "secure-chat", "s1"); }},
      {"account action limit", [&] { enforce_account_action_rate_limit(runtime, "acct_1"); }},
      {"a failure past the lockout", [&] { record_auth_failure(runtime, "s2", "portal-login"); }},
      {"a failure past the label's lockout",
       [&] {
         // The clock moves between tries, so its milliseconds give a new source each time. Each
         // source window then has one entry, and just the label's can refuse.
         record_auth_failure(runtime, "s-" + std::to_string(app.clock().unix_millis()),
                             "audit-proof");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(retry_after_of(c.act), "admitted");
    app.clock().advance_seconds(15);
    // 15 seconds have passed since the first action, and 61 - 15 = 46.
    EXPECT_EQ(retry_after_of(c.act), "46");
    app.clock().advance_seconds(45);
    // Now 60 seconds after the first action, one second is left. The entry is still inside the
    // window at exactly 60.
    EXPECT_EQ(retry_after_of(c.act), "1");
    app.clock().advance_seconds(1);
    // Admitted at 61 seconds, which also shows that the two refused tries did not extend the
    // window. Had they counted, the one at 15 seconds would still fill it.
    EXPECT_EQ(retry_after_of(c.act), "admitted");
  }
  record_auth_failure(runtime, "s3");
  app.clock().advance_seconds(30);
  // Checking without recording gives the waiting time as well: 61 - 30 = 31.
  EXPECT_EQ(retry_after_of([&] { check_auth_failure_window(runtime, "s3"); }), "31");
}

// The same through the application: a guard's refusal, a service's refusal
// mapped by the routes, and one mapped by the chat road.
TEST(RateLimitGuards, EveryTooManyRequestsAnswerCarriesRetryAfter) {
  // The limits are set to one so that a single call fills a window; the SMS limit isn't among them
  // and takes eight calls.
  RelayTestApp app(guarded({{"RELAY_ADMIN_TOKEN", kAdminToken},
                            {"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "1"},
                            {"RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", "1"},
                            {"RELAY_AUTH_FAILURE_LIMIT_PER_MINUTE", "1"}}));
  const std::string token = "sat_retry_after_user_0001";
  app.store().create_tenant("retry-acct", token, "deepseek-v4-flash", 8000, 1000000);
  ensure_development_billing(app.runtime(), "retry-acct");
  const auto from = [](const char* source) { return platform::Header{"X-Forwarded-For", source}; };
  struct Case {
    const char* name;
    std::function<platform::HttpAnswer()> call;
    // Must equal the limit that applies to the case: one less and the later call would pass, one
    // more and the filling loop would already meet a 429.
    int repeats;  // calls that fill the window
    std::string detail;
    std::string retry_after;
  };
  const std::vector<Case> cases = {
      {"distribution model list, source limit",
       [&] { return app.call("GET", "/v1/distribution/models", {from("198.51.100.21")}); }, 1,
       "source rate limit exceeded", "46"},
      {"operator bearer, failure lockout",
       [&] {
         return app.call("GET", "/fixture/admin",
                         {from("198.51.100.22"), {"Authorization", "Bearer wrong"}});
       },
       1, "authentication failure rate limit exceeded", "46"},
      // From a new source each time, so only the account's window fills.
      {"cloud-user chat, account chat limit",
       [&, calls = 0]() mutable {
         const std::string source = "198.51.100." + std::to_string(100 + calls++);
         return app.call(
             "POST", "/v1/user/chat/completions",
             {{"X-Forwarded-For", source}, testing::json_header(), testing::bearer(token)},
             R"({"messages":[{"role":"user","content":"hi"}]})");
       },
       1, "account chat rate limit exceeded", "46"},
      {"SMS codes, eight an hour per phone",
       [&] {
         // The window here is an hour, so the wait is 3601 - 15 = 3586 seconds, by the same
         // whole-second count as the 46 of the minute windows.
         return app.call("POST", "/v1/auth/sms/send",
                         {from("198.51.100.24"), testing::json_header()},
                         R"({"phone":"13800138024"})");
       },
       8, "sms rate limit exceeded", "3586"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filling calls may end in some other error; what matters is that the limit hasn't refused
    // them yet.
    for (int i = 0; i < c.repeats; ++i) ASSERT_NE(c.call().status, 429) << i;
    app.clock().advance_seconds(15);
    // Called once and kept, because status, detail and header must come from the same refusal, and
    // another call could change the counts.
    const auto refused_answer = c.call();
    EXPECT_EQ(refused_answer.status, 429);
    EXPECT_EQ(testing::detail_of(refused_answer), c.detail);
    EXPECT_EQ(refused_answer.headers.get("Retry-After").value_or("none"), c.retry_after);
  }
}

TEST(RateLimitGuards, ALimitOfZeroTurnsTheSourceLimitOff) {
  RelayTestApp app({.env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "0"}}});
  // Zero means no limit, not an allowance of none: a guard that compared the count with zero would
  // refuse the very first call.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(refusal_of([&] { enforce_source_rate_limit(app.runtime(), "secure-chat", "s"); }),
              "admitted");
  }
}

TEST(AccountGuard, OnlyAnActiveAccountPasses) {
  // The guard is given a bare row with nothing but its status set, so no store or app is needed.
  store::TenantRow row;
  row.status = "active";
  EXPECT_EQ(refusal_of([&] { ensure_account_active(row); }), "admitted");
  row.status = "disabled";
  EXPECT_EQ(refusal_of([&] { ensure_account_active(row); }), refused(403, "account is disabled"));
}

// Builds a request without a server, for code that reads just headers and the peer address. The
// default peer doubles as the source where forwarded headers aren't trusted.
platform::Request request_with(std::vector<platform::Header> headers,
                               std::string peer = "198.51.100.7") {
  platform::RequestInit init;
  init.method = "GET";
  init.target = "/";
  // Headers are added one by one in the order given, so a name may occur twice; the case with two
  // X-Forwarded-For headers needs that.
  for (auto& h : headers) init.headers.add(h.name, h.value);
  init.peer_address = std::move(peer);
  return platform::Request(std::move(init));
}

TEST(ClientSource, TheProxysOwnEntryOnlyWhenTheProxyIsTrusted) {
  struct Case {
    const char* name;
    bool trusted;
    std::vector<platform::Header> headers;
    std::string peer;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"off: forwarded headers are ignored",
       false,
       {{"X-Forwarded-For", "203.0.113.1"}, {"X-Real-IP", "203.0.113.2"}},
       "198.51.100.7",
       "198.51.100.7"},
      {"the last entry",
       true,
       {{"X-Forwarded-For", "10.9.9.9, 203.0.113.1"}},
       "198.51.100.7",
       "203.0.113.1"},
      {"the last header's last entry",
       true,
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
        {"X-Forwarded-For", " 10.0.0.3 ,  203.0.113.4  "}},
       "198.51.100.7",
       "203.0.113.4"},
      {"forwarded-for wins over real-ip",
       true,
       {{"X-Real-IP", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.1"}},
       "198.51.100.7",
       "203.0.113.1"},
      {"only real-ip", true, {{"X-Real-IP", " 203.0.113.9 "}}, "198.51.100.7", "203.0.113.9"},
      {"an empty last entry is no source",
       true,
       {{"X-Forwarded-For", "203.0.113.1, "}},
       "198.51.100.7",
       "198.51.100.7"},
      {"neither", true, {}, "198.51.100.7", "198.51.100.7"},
      {"no peer", true, {}, "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings settings;
    // Trust is set directly on the settings, with no environment or app involved.
    settings.trust_forwarded_for = c.trusted;
    EXPECT_EQ(client_source(request_with(c.headers, c.peer), settings), c.source);
  }
}

TEST(AdminAccess, AnAnswerThatCountsNothing) {
  RelayTestApp app({.env = {{"RELAY_ADMIN_TOKEN", kAdminToken}}});
  EXPECT_TRUE(
      has_admin_access(app.runtime(), request_with({{"Authorization", "Bearer " + kAdminToken}})));
  EXPECT_TRUE(
      has_admin_access(app.runtime(), request_with({{"Authorization", "bearer " + kAdminToken}})));
  // Twenty-five wrong tokens, more than the default lockout of twenty. This function merely
  // answers yes or no, so it must neither throw nor leave a trace.
  for (int i = 0; i < 25; ++i) {
    EXPECT_FALSE(has_admin_access(app.runtime(),
                                  request_with({{"Authorization", "Bearer x" + kAdminToken}})));
  }
  // The address is request_with's default peer, which is the source these requests would have been
  // counted under.
  EXPECT_FALSE(window_holds_any(app, AUTH_FAILURE_SOURCE_BUCKET, "198.51.100.7"));
}

// What each reader of an Authorization header takes from it. The token
// entries (a cloud user's key, a channel's key, a portal session) take the
// rest after the scheme and its space, trimmed and not blank; the operator
// guards compare that rest as sent. "%" stands for each reader's own token.
TEST(BearerReaders, TokenEntriesTrimTheRestAndOperatorGuardsTakeItAsSent) {
  RelayTestApp app({.env = {{"RELAY_ADMIN_TOKEN", kAdminToken}}});
  protocol::AdminChannelCreateRequest create;
  create.status = "active";
  // The channel has to exist in the store, since its reader looks the key up; the cloud user and
  // session tokens are made up because their readers just return the text.
  const auto channel = app.runtime().admin->create_channel(create);
  const std::string cloud_token = "sat_cloud-user";
  const std::string session_token = "tns_session";

  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> token_read;  // none: the token entries find no token
    // Separate from token_read because the two kinds of reader differ: for "Bearer  %" the token
    // entries trim the second space, while the operator guard compares it and refuses.
    bool operator_admitted;
  };
  // The scheme must stand at the very start and be followed by a space, in any letter case. A tab
  // in that place, a leading space or a longer word such as "Bearers" means no token at all.
  const std::vector<Case> cases = {
      {"the plain form", "Bearer %", "%", true},
      {"the scheme in lower case", "bearer %", "%", true},
      {"the scheme in mixed case", "bEaReR %", "%", true},
      {"two spaces", "Bearer  %", "%", false},
      {"a tab after the space", "Bearer \t%", "%", false},
      {"blanks after the token", "Bearer %  ", "%", false},
      {"a word after the token", "Bearer % more", "% more", false},
      {"the scheme alone", "Bearer", std::nullopt, false},
      {"the scheme and its space", "Bearer ", std::nullopt, false},
      {"a blank rest", "Bearer  \t ", std::nullopt, false},
      {"a tab for the space", "Bearer\t%", std::nullopt, false},
      {"a space before the scheme", " Bearer %", std::nullopt, false},
      {"another scheme", "Basic %", std::nullopt, false},
      {"a longer scheme", "Bearers %", std::nullopt, false},
      {"the token alone", "%", std::nullopt, false},
      {"no header", std::nullopt, std::nullopt, false},
  };
  // Puts a token in place of the first "%" and returns other text unchanged. "% more" with
  // tns_session gives "tns_session more"; an absent value stays absent, which stands for no header
  // or no token.
  const auto with = [](const std::optional<std::string>& text, const std::string& token) {
    std::optional<std::string> out = text;
    if (out) {
      if (const auto at = out->find('%'); at != std::string::npos) out->replace(at, 1, token);
    }
    return out;
  };
  const auto request = [&](const Case& c, const std::string& token) {
    std::vector<platform::Header> headers;
    if (const auto header = with(c.header, token)) headers.push_back({"Authorization", *header});
    return request_with(headers);
  };
  // "took <what the reader returned>", or its refusal's status and detail.
  const auto read = [](auto&& reader) -> std::string {
    try {
      return "took " + reader();
    } catch (const platform::HttpError& e) {
      return std::to_string(e.status()) + " {\"detail\":" + e.detail_json() + "}";
    }
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row from a source of its own, so no window fills across rows.
    const std::string source = "198.51.100." + std::to_string(++row);

    const auto cloud = with(c.token_read, cloud_token);
    // This reader doesn't check the token, so "Bearer % more" is expected to give the whole rest,
    // "sat_cloud-user more".
    EXPECT_EQ(read([&] { return user_bearer_token(request(c, cloud_token)); }),
              cloud ? "took " + *cloud : refused(401, USER_API_KEY_REQUIRED_DETAIL))
        << "cloud user";

    // True when the text taken from the header is exactly the channel's key. "% more" does yield a
    // token, but not this one, so the answer is the same 401 as for no token.
    const bool channel_key_read = with(c.token_read, channel.channel_key) == channel.channel_key;
    EXPECT_EQ(read([&] {
                return authenticate_distribution_channel(
                    app.runtime(), request(c, channel.channel_key), source, "");
              }),
              channel_key_read ? "took " + channel.channel_id
                               : refused(401, "invalid channel credential"))
        << "channel";

    // Returns an optional and doesn't throw: a header without a usable token gives an empty value
    // here, where the other two token readers refuse with 401.
    EXPECT_EQ(portal_session_token(request(c, session_token)), with(c.token_read, session_token))
        << "portal session";

    EXPECT_EQ(has_admin_access(app.runtime(), request(c, kAdminToken)), c.operator_admitted)
        << "operator";
  }
}

TEST(IntHeaders, DecimalIntegersWithSpaceAroundThem) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::int64_t> value;
  };
  // Space, tab and newline around the number are accepted, and so is a sign, but the rest must be
  // digits to the end: "12a" gives nothing, not 12. The last four rows sit on both edges of the
  // 64-bit range, where a value one step outside must give nothing and not wrap round or stop at
  // the limit.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"1767225600", 1767225600},
      {"  42 ", 42},
      {"\t-7\n", -7},
      {"+7", 7},
      {"0", 0},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent header and an empty one both give no value, so the trace names the absent one to
    // tell the two rows apart.
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(absent)");
    EXPECT_EQ(parse_int_header(c.text), c.value);
  }
}

}  // namespace
}  // namespace tessaron::relay::http::guards_test
