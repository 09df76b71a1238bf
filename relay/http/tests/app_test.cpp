/*
 * Drives a relay app over HTTP and checks what its layers do around the route handlers: response
 * headers, access and server logs, the mapping of thrown errors to status and body, static files
 * and background tasks. A test builds a RelayTestApp with its own environment, routes or tasks,
 * sends requests, then compares the answer and the captured log records with exact expected
 * values. Small routes registered by the tests throw chosen exceptions, so a table of cases can
 * follow each one outward. State shared between handlers or tasks and the test thread is atomic
 * and is declared before the app that uses it.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/request_records.hpp"
#include "protocol/encoding.hpp"
#include "protocol/record.hpp"
#include "relay/http/background_task.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/team_reports.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/sms/sms.hpp"
#include "relay/store/errors.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http {
namespace {

using testing::RelayTestApp;
using testing::RelayTestAppOptions;

// Compared as a whole string, so spacing and directive order count. The adjacent literals join
// into one line, and the space that ends the first one is what separates connect-src from its
// 'self'.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src "
    "'self' http://127.0.0.1:* http://localhost:*; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

struct Greeting {
  std::string name;
  static const protocol::RecordDescriptor& descriptor();
};

// The descriptor is a function-local static: built on the first call, once even if several threads
// arrive together, and the returned reference stays valid for later calls.
const protocol::RecordDescriptor& Greeting::descriptor() {
  using R = Greeting;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "Greeting", {protocol::field<&R::name>("name").max_length(8)});
  return d;
}

// Recursion puts several stack frames between the throw and the handler, so the refusal has to
// unwind through them before a layer answers it. With depth 5 the function is entered six times
// and throws when it reaches 0. A negative depth would never meet that test.
[[noreturn]] void deep_credit_refusal(int depth) {
  if (depth == 0) throw services::InsufficientCredit("acct_1");
  deep_credit_refusal(depth - 1);
}

// Routes that show what the layers do with each kind of answer.
struct Fixture {
  // Written by handlers while the test thread polls or reads them, hence atomic.
  std::atomic<int> greeted{0};
  std::atomic<bool> gone_seen{false};
  std::atomic<bool> gone_done{false};

  // The returned lambda and some of the handlers keep this pointer, so the Fixture must outlive
  // the app. The tests declare the fixture first, which means it is destroyed last.
  std::function<void(platform::Router&, RuntimeSlot&)> routes() {
    return [this](platform::Router& router, RuntimeSlot&) {
      router.get("/fixture/ok",
                 [](platform::Request&) { return platform::Response::json_text("{\"ok\":true}"); });
      // Sets a header that the security layer also sets, to show that the route's value stays and
      // is not doubled.
      router.get("/fixture/framed", [](platform::Request&) {
        return platform::Response::text("framed").header("X-Frame-Options", "SAMEORIGIN");
      });
      router.get("/fixture/proof/{request_id}",
                 [](platform::Request&) { return platform::Response::json_text("{}"); });
      router.get("/fixture/credit",
                 [](platform::Request&) -> platform::Response { deep_credit_refusal(5); });
      router.get("/fixture/boom", [](platform::Request&) -> platform::Response {
        throw std::runtime_error("unmapped");
      });
      // The counter tells whether the handler ran at all. A body that breaks the Greeting record
      // must be refused before this lambda, leaving the count at 0.
      router.post("/fixture/greet",
                  platform::with_body<Greeting>([this](platform::Request&, Greeting g) {
                    ++greeted;
                    return platform::Response::text("hello " + g.name);
                  }));
      router.get("/fixture/stream", [](platform::Request&) {
        return platform::Response::stream("text/event-stream",
                                          [](platform::StreamWriter& w) { w.write_event("one"); });
      });
      router.get("/fixture/wait-for-gone",
                 [this](platform::Request& request) -> platform::Response {
                   // Polls the server's flag, bounded, until the client has left.
                   for (int i = 0; i < 1000 && !request.client_disconnected(); ++i) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                   }
                   // The result is stored before gone_done is set, because the test waits for
                   // gone_done and then reads gone_seen. In the other order it could read the old
                   // value.
                   gone_seen = request.client_disconnected();
                   gone_done = true;
                   throw std::runtime_error("upstream wait abandoned");
                 });
    };
  }
};

// Understands string and 64-bit integer values only. A field holding another type reads as
// "(absent)", just like a key that isn't there, so a changed field type shows up as a failed
// comparison.
std::string field_text(const platform::LogRecord& record, std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key == key) {
      if (auto* s = std::get_if<std::string>(&f.value)) return *s;
      if (auto* i = std::get_if<std::int64_t>(&f.value)) return std::to_string(*i);
    }
  }
  return "(absent)";
}

std::vector<std::string> lines_of(const std::vector<platform::LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(platform::format_log_line(r));
  return out;
}

// A missing header reads as an empty string and fails its comparison instead of throwing. The
// frame argument exists for routes that set their own X-Frame-Options.
void expect_security_headers(const platform::Headers& headers, std::string_view frame = "DENY") {
  EXPECT_EQ(headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(headers.get("X-Frame-Options").value_or(""), frame);
  EXPECT_EQ(headers.get("Referrer-Policy").value_or(""), "no-referrer");
  EXPECT_EQ(headers.get("Permissions-Policy").value_or(""),
            "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(headers.get("Content-Security-Policy").value_or(""), kCsp);
  // get returns one value and would not reveal a second header of the same name, so the count is
  // checked as well.
  EXPECT_EQ(headers.get_all("X-Frame-Options").size(), 1u);
}

TEST(RelayMiddleware, EveryAnswerCarriesTheSecurityHeadersAndOneAccessRecord) {
  Fixture fixture;
  RelayTestApp app({.routes = fixture.routes()});
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string logged_path;
    std::string_view frame = "DENY";
  };
  // The first case sends a query string and expects it gone from the log: "/nowhere?x=1" is
  // recorded as "/nowhere". In the 422 case the name "far too long" has 12 characters, above the
  // limit of 8 set in Greeting's descriptor.
  const std::vector<Case> cases = {
      {"no route matches", "GET", "/nowhere?x=1", "", 404, "/nowhere"},
      {"a plain answer", "GET", "/fixture/ok", "", 200, "/fixture/ok"},
      {"a route's own frame option stays", "GET", "/fixture/framed", "", 200, "/fixture/framed",
       "SAMEORIGIN"},
      {"credit refused deep inside", "GET", "/fixture/credit", "", 402, "/fixture/credit"},
      {"a failure nothing maps", "GET", "/fixture/boom", "", 500, "/fixture/boom"},
      {"a body that breaks its record", "POST", "/fixture/greet", "{\"name\":\"far too long\"}",
       422, "/fixture/greet"},
      {"a stream's head", "GET", "/fixture/stream", "", 200, "/fixture/stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One app serves all the cases and its records pile up, so each case measures growth from here
    // rather than a fixed total.
    const auto before = app.access_records().size();
    const auto answer = app.call(c.method, c.path, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(answer.status, c.status);
    expect_security_headers(answer.headers, c.frame);
    const auto records = app.access_records();
    // Stops the test if no record was added. Otherwise back() would return the previous case's
    // record, or be called on an empty vector in the first case.
    ASSERT_EQ(records.size(), before + 1);
    const auto& r = records.back();
    EXPECT_EQ(r.channel, "keelwire_relay.access");
    EXPECT_EQ(r.event, "http_request");
    EXPECT_EQ(field_text(r, "method"), c.method);
    EXPECT_EQ(field_text(r, "path"), c.logged_path);
    EXPECT_EQ(field_text(r, "status_code"), std::to_string(c.status));
    // The test client connects over loopback, so the hash of that address is expected, not the
    // address itself.
    EXPECT_EQ(field_text(r, "source_hash"), protocol::short_hash("127.0.0.1"));
  }
  EXPECT_EQ(fixture.greeted, 0) << "a body that fails its record never reaches the handler";

  const auto credit = app.call("GET", "/fixture/credit");
  EXPECT_EQ(credit.body, R"({"detail":"insufficient unified credit"})");
}

// OpenAI clients show only `error.message` and branch on its type and code:
// the entries they call add the error object after the detail, typed by
// the status as OpenAI's own answers are, and so does any path below /v1
// that no route serves (where an SDK's base URL points). Every other route
// keeps its body as it was.
TEST(RelayMiddleware, RefusalsOnTheOpenAiCompatiblePathsAlsoCarryAnErrorObject) {
  // These two routes sit below /v1/user so that the exceptions pass through the layer that adds
  // the error object. The same exceptions under /fixture get the plain body.
  RelayTestApp app({.routes = [](platform::Router& router, RuntimeSlot&) {
    router.get("/v1/user/fixture-credit",
               [](platform::Request&) -> platform::Response { deep_credit_refusal(1); });
    router.get("/v1/user/fixture-boom", [](platform::Request&) -> platform::Response {
      throw std::runtime_error("unmapped");
    });
  }});
  // Builds the expected body as text because bodies are compared character by character, key order
  // included. An empty code becomes a bare null: with_error("Not Found", "not_found_error") gives
  // {"detail":"Not Found","error":{"message":"Not Found","type":"not_found_error","code":null}}.
  // Nothing is escaped, so the arguments must not contain quotes or backslashes.
  const auto with_error = [](std::string detail, std::string_view type,
                             std::string_view code = {}) {
    return R"({"detail":")" + detail + R"(","error":{"message":")" + detail + R"(","type":")" +
           std::string(type) + R"(","code":)" +
           (code.empty() ? std::string("null") : "\"" + std::string(code) + "\"") + "}}";
  };
  const std::string expected_key =
      "invalid channel credential: expected an account key or a channel key";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // No case sends a credential, which is why the served entries answer 401. The two last rows mark
  // the limits of the rule: a portal route lies below /v1 but is served, so it keeps the plain
  // body, and an unserved path outside /v1 keeps it too.
  const std::vector<Case> cases = {
      {"the user model list without a key", "GET", "/v1/user/models", 401,
       with_error("user api key is required", "authentication_error", "invalid_api_key")},
      {"a user chat without a key", "POST", "/v1/user/chat/completions", 401,
       with_error("user api key is required", "authentication_error", "invalid_api_key")},
      {"the model list without any key names the keys it takes", "GET", "/v1/models", 401,
       with_error(expected_key, "authentication_error", "invalid_api_key")},
      {"one model without any key names them too", "GET", "/v1/models/secure-deepseek-v4-flash",
       401, with_error(expected_key, "authentication_error", "invalid_api_key")},
      {"a chat without any key names the keys it takes", "POST", "/v1/chat/completions", 401,
       with_error(expected_key, "authentication_error", "invalid_api_key")},
      {"the distribution path", "POST", "/v1/distribution/chat/completions", 401,
       with_error("invalid channel credential", "authentication_error", "invalid_api_key")},
      {"no route below the user entry", "GET", "/v1/user/nowhere", 404,
       with_error("Not Found", "not_found_error")},
      {"an OpenAI API the relay does not serve", "POST", "/v1/embeddings", 404,
       with_error("Not Found", "not_found_error")},
      {"another one", "POST", "/v1/responses", 404, with_error("Not Found", "not_found_error")},
      {"a path that only starts like the user entry", "GET", "/v1/users", 404,
       with_error("Not Found", "not_found_error")},
      {"credit refused on the user entry", "GET", "/v1/user/fixture-credit", 402,
       with_error("insufficient unified credit", "insufficient_quota", "insufficient_quota")},
      {"a failure nothing maps on the user entry", "GET", "/v1/user/fixture-boom", 500,
       with_error("Internal Server Error", "server_error")},
      {"a portal route keeps its body", "GET", "/v1/portal/user", 401,
       R"({"detail":"login required"})"},
      {"a path outside /v1 keeps its body", "GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app.call(c.method, c.path, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    expect_security_headers(answer.headers);
  }
}

// Turns the last path segment into an exception. A kind not listed falls through to the
// runtime_error, which is how the "boom" case gets its unmapped failure, but a mistyped kind would
// end there as well.
[[noreturn]] void raise_kind(std::string_view kind) {
  if (kind == "export") throw ExportRefused(PROOF_EXPORT_REFUSED);
  if (kind == "team-project") throw TeamProjectNotFound();
  if (kind == "account") throw services::AccountNotFound("acct_1");
  if (kind == "proof") throw services::ProofAccessDenied("req_1");
  if (kind == "sms") {
    // Carries both a provider code and a readable text. The table expects only the text in the
    // answer, together with status 502.
    throw services::SmsError(services::BusinessErrorKind::SmsSendFailed,
                             "isv.BUSINESS_LIMIT_CONTROL", "触发小时级流控Permits:5");
  }
  if (kind == "admin") throw services::AdminValidationError("plan is unknown");
  if (kind == "permission") throw store::PermissionError("only the owner may do that");
  if (kind == "value") throw store::ValueError("budget is below usage");
  // This is the store's credit error, answered with 409 like a ValueError. It differs from
  // services::InsufficientCredit, which the fixtures throw and which is answered with 402.
  if (kind == "store-credit") throw store::InsufficientCreditError("not enough credit");
  if (kind == "missing") throw store::NotFoundError("team:tm_1");
  throw std::runtime_error("unmapped");
}

// Every route answers a kind the same way; only a route's own options change
// the wording of a vanished account and the text of a missing record. A
// missing record on a route that names no text is a fault of ours: 500.
TEST(RelayErrorMapping, EachKindHasOneAnswerAndARouteOnlyChoosesItsWording) {
  // Both routes share one handler and differ only in the answers_as options, so a difference
  // between their answers can come only from those options.
  RelayTestApp app({.routes = [](platform::Router& router, RuntimeSlot&) {
    const auto raise = [](platform::Request& request) -> platform::Response {
      raise_kind(request.param("kind"));
    };
    router.get("/fixture/raise/{kind}", raise);
    router.get("/fixture/portal/raise/{kind}", raise,
               answers_as(services::AnswerContext::kPortalUser, "widget not found"));
  }});
  struct Case {
    const char* name;
    const char* kind;
    int status;
    const char* detail;  // on the plain route
    int portal_status;
    const char* portal_detail;  // on the route with options
  };
  // Just two rows differ between the routes. "account" changes its wording and keeps 404, while
  // "missing" goes from 500 to 404 because the second route supplies the text "widget not found".
  const Case cases[] = {
      {"an export's own refusal before the proof kind", "export", 403,
       "proof package contains sensitive values", 403, "proof package contains sensitive values"},
      {"a missing team project", "team-project", 404, "team project not found", 404,
       "team project not found"},
      {"a vanished account, as each route words it", "account", 404, "account not found", 404,
       "linked account not found"},
      {"a domain refusal without a variant", "proof", 403, "proof access denied", 403,
       "proof access denied"},
      {"an SMS refusal keeps its status and text", "sms", 502, "触发小时级流控Permits:5", 502,
       "触发小时级流控Permits:5"},
      {"an operator validation error", "admin", 400, "plan is unknown", 400, "plan is unknown"},
      {"the store's permission text", "permission", 403, "only the owner may do that", 403,
       "only the owner may do that"},
      {"the store's value text", "value", 409, "budget is below usage", 409,
       "budget is below usage"},
      {"a store credit error is a value error", "store-credit", 409, "not enough credit", 409,
       "not enough credit"},
      {"a missing record", "missing", 500, "Internal Server Error", 404, "widget not found"},
      {"a failure nothing maps", "boom", 500, "Internal Server Error", 500,
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = app.call("GET", std::string("/fixture/raise/") + c.kind);
    EXPECT_EQ(plain.status, c.status);
    // dump() writes compact JSON and leaves non-ASCII text as UTF-8, so the SMS case also requires
    // the relay to send those characters unescaped.
    EXPECT_EQ(plain.body, nlohmann::json({{"detail", c.detail}}).dump());
    const auto worded = app.call("GET", std::string("/fixture/portal/raise/") + c.kind);
    EXPECT_EQ(worded.status, c.portal_status);
    EXPECT_EQ(worded.body, nlohmann::json({{"detail", c.portal_detail}}).dump());
  }
}

// A route that refuses on its own names the kind; the store raises its
// refusals as kinds too. Either is answered as its table words it, on
// every route, whatever wording the route chose for the services' kinds.
TEST(RelayErrorMapping, RouteAndStoreKindsAnswerAsTheirTablesWordThem) {
  // A call to refuse must leave the handler by exception. If it returned, control would run on to
  // the runtime_error and the case would see 500 instead of its own status.
  RelayTestApp app({.routes = [](platform::Router& router, RuntimeSlot&) {
    const auto raise = [](platform::Request& request) -> platform::Response {
      const auto kind = request.param("kind");
      if (kind == "login") refuse(Refusal::LoginRequired);
      if (kind == "sealed") refuse(Refusal::GatewaySealedPayloadInvalid);
      if (kind == "channel") refuse(Refusal::LinkedChannelNotFound);
      if (kind == "members") throw store::ValueError(store::StoreRefusal::TeamMemberLimitReached);
      if (kind == "role") throw store::PermissionError(store::StoreRefusal::TeamAdminRoleRequired);
      throw std::runtime_error("unmapped");
    };
    router.get("/fixture/refuse/{kind}", raise);
    // The options offer a competing text on purpose. The "channel" case must still answer "linked
    // channel not found", not "widget not found".
    router.get("/fixture/channel/refuse/{kind}", raise,
               answers_as(services::AnswerContext::kPortalChannel, "widget not found"));
  }});
  struct Case {
    const char* kind;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"login", 401, "login required"},
      {"sealed", 502, "encrypted distribution payload is invalid"},
      {"channel", 404, "linked channel not found"},
      {"members", 409, "team member limit reached"},
      {"role", 403, "team admin role is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The same expectation holds on both routes, and the route prefix is added to the failure
    // message because the trace names only the kind.
    for (const char* route : {"/fixture/refuse/", "/fixture/channel/refuse/"}) {
      const auto answer = app.call("GET", std::string(route) + c.kind);
      EXPECT_EQ(answer.status, c.status) << route;
      EXPECT_EQ(answer.body, nlohmann::json({{"detail", c.detail}}).dump()) << route;
    }
  }
}

TEST(RelayMiddleware, TheServerLogGetsTheFormattedLine) {
  Fixture fixture;
  RelayTestApp app({.routes = fixture.routes()});
  app.call("GET", "/fixture/boom");
  const auto server = app.server_records();
  std::vector<std::string> messages;
  // The server log also holds records of other events, such as startup warnings, so only the
  // request lines are collected before counting.
  for (const auto& r : server) {
    if (r.event == "http_request") messages.push_back(field_text(r, "message"));
  }
  ASSERT_EQ(messages.size(), 1u);
  const auto access = app.access_records().back();
  // The duration can't be known in advance, so it is taken from the access record of the same
  // request. This also ties the two logs together: both must report the same number.
  EXPECT_EQ(messages[0], "http_request method=GET path=/fixture/boom status_code=500 duration_ms=" +
                             field_text(access, "duration_ms") +
                             " source_hash=" + protocol::short_hash("127.0.0.1"));
}

TEST(RelayMiddleware, IdentifiersInsideAMatchedPathAreNeverLogged) {
  Fixture fixture;
  RelayTestApp app({.routes = fixture.routes()});
  // Puts one identifier in the path and one in the query, since they are kept out of the log in
  // different ways: the path is recorded as its route pattern and the query is dropped.
  app.call("GET", "/fixture/proof/req_0123456789abcdef?token=sat_secret");
  const auto access = app.access_records();
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(field_text(access[0], "path"), "/fixture/proof/{request_id}");
  // Whole formatted lines are searched, not just the path field, so an identifier that slipped
  // into another field or into the message would be found too.
  for (const auto& line : lines_of(app.server_records())) {
    EXPECT_EQ(line.find("req_0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("sat_secret"), std::string::npos) << line;
  }
  for (const auto& line : lines_of(access)) {
    EXPECT_EQ(line.find("req_0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << "the raw address: " << line;
  }
}

// Each block builds its own app, because the switches are passed as environment when the app is
// constructed. Each of the first two also checks that the other layer still works, so turning one
// off must not disable both.
TEST(RelayMiddleware, EachLayerCanBeTurnedOff) {
  Fixture fixture;
  {
    RelayTestApp app(
        {.env = {{"RELAY_ENABLE_SECURITY_HEADERS", "false"}}, .routes = fixture.routes()});
    const auto answer = app.call("GET", "/fixture/ok");
    for (const auto& h : SECURITY_HEADERS) EXPECT_FALSE(answer.headers.contains(h.name)) << h.name;
    EXPECT_EQ(app.access_records().size(), 1u);
  }
  {
    RelayTestApp app({.env = {{"RELAY_ENABLE_ACCESS_LOG", "false"}}, .routes = fixture.routes()});
    const auto answer = app.call("GET", "/fixture/ok");
    expect_security_headers(answer.headers);
    EXPECT_TRUE(app.access_records().empty());
  }
  {
    // Warnings still reach the server log; information records do not.
    RelayTestApp app({.env = {{"RELAY_LOG_LEVEL", "WARNING"}}, .routes = fixture.routes()});
    app.call("GET", "/fixture/ok");
    EXPECT_TRUE(app.access_records().empty());
    // Without this flag an empty server log would pass the loop. The warning it relies on is
    // raised at startup, not by the request.
    bool warned = false;
    for (const auto& r : app.server_records()) {
      EXPECT_NE(r.level, platform::LogLevel::info) << r.event;
      warned = warned || r.level == platform::LogLevel::warning;
    }
    EXPECT_TRUE(warned);
  }
}

TEST(RelayMiddleware, AFailureAfterTheClientLeftIsAnsweredAsDisconnected) {
  // Through the router, with the server's flag already set.
  Fixture fixture;
  RelayTestApp app({.routes = fixture.routes()});
  platform::RequestInit init;
  init.method = "GET";
  init.target = "/fixture/boom";
  init.peer_address = "192.0.2.9";
  // Presetting the flag makes the outcome certain: the client counts as gone before the handler
  // throws, with no socket or timing involved.
  init.client_gone = std::make_shared<std::atomic<bool>>(true);
  platform::Request gone(std::move(init));
  // The router is called directly, yet the answer must still have the security headers and the
  // 499, so those layers have to wrap the router itself rather than the socket server.
  const auto answer = app.app().router->handle(gone);
  EXPECT_EQ(answer.status(), 499);
  EXPECT_EQ(answer.body(), R"({"detail":"client disconnected"})");
  expect_security_headers(answer.headers());

  // On the wire: the client leaves while the handler waits on a slow peer.
  {
    // The inner block limits the socket's lifetime. Leaving it closes the connection without
    // reading an answer, and that is the disconnect the handler is polling for.
    tessaron::testing::RawSocket socket(app.port());
    socket.send_all("GET /fixture/wait-for-gone HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Up to 2000 waits of 5 ms, about ten seconds, roughly the handler's own limit.
  for (int i = 0; i < 2000 && !fixture.gone_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fixture.gone_done);
  EXPECT_TRUE(fixture.gone_seen);
  // Taken as the client's leaving, not as a fault of the relay.
  for (int i = 0; i < 200 && app.access_records().size() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& r : app.server_records()) EXPECT_NE(r.event, "http_unhandled_error");
  // The same failure with the client still there goes on outward as a 500.
  EXPECT_EQ(app.call("GET", "/fixture/boom").status, 500);
  bool reported = false;
  for (const auto& r : app.server_records())
    reported = reported || r.event == "http_unhandled_error";
  EXPECT_TRUE(reported);
}

TEST(RelayMiddleware, StaticFilesOnlyFromADirectoryPresentAtStart) {
  testing::TempDir dir;
  const auto present = dir.path() / "present";
  std::filesystem::create_directories(present);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the app can be asked for it.
  std::ofstream(present / "app.css") << "body{}";
  {
    RelayTestApp app({.static_dir = present});
    const auto answer = app.call("GET", "/static/app.css");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "body{}");
    expect_security_headers(answer.headers);
  }
  const auto later = dir.path() / "later";
  // The order is the point: the app is built while the directory does not exist, and the directory
  // and file appear only afterwards. Creating them first would repeat the case above and give 200.
  RelayTestApp app({.static_dir = later});
  std::filesystem::create_directories(later);
  std::ofstream(later / "app.css") << "body{}";
  EXPECT_EQ(app.call("GET", "/static/app.css").status, 404);
}

TEST(RelayMiddleware, ATrustedProxyIsIdentifiedByTheEntryItWrote) {
  RelayTestApp app({.env = {{"RELAY_TRUST_FORWARDED_FOR", "true"}}});
  app.call("GET", "/x", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.5"}});
  app.call("GET", "/x", {{"X-Forwarded-For", "10.0.0.2, 203.0.113.5"}});
  app.call("GET", "/x", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.6"}});
  const auto records = app.access_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(field_text(records[0], "source_hash"), protocol::short_hash("203.0.113.5"));
  EXPECT_EQ(field_text(records[1], "source_hash"), field_text(records[0], "source_hash"))
      << "a first entry the client wrote changes nothing";
  EXPECT_EQ(field_text(records[2], "source_hash"), protocol::short_hash("203.0.113.6"));
}

// Returns the messages of warning level in log order. Callers compare the complete list, so an
// extra warning or a different order fails as surely as an absent one.
std::vector<std::string> startup_warnings(const RelayTestApp& app) {
  std::vector<std::string> out;
  for (const auto& r : app.server_records()) {
    if (r.level == platform::LogLevel::warning) out.push_back(field_text(r, "message"));
  }
  return out;
}

TEST(RelayStartWarnings, DevelopmentNamesWhatDoesNotLastAndProductionStaysQuiet) {
  {
    // nullopt leaves the key unset, so the app generates one and warns about it. The default app
    // in the next block does not give that warning, which shows the override is what causes it.
    RelayTestApp app({.env = {{"RELAY_SERVER_X25519_PRIVATE_KEY", std::nullopt}}});
    EXPECT_EQ(startup_warnings(app),
              (std::vector<std::string>{std::string(GENERATED_X25519_KEY_WARNING),
                                        std::string(SMS_DRY_RUN_WARNING)}));
  }
  {
    RelayTestApp app;
    EXPECT_EQ(startup_warnings(app), (std::vector<std::string>{std::string(SMS_DRY_RUN_WARNING)}));
  }
  RelayTestApp production({.env = {{"RELAY_ENVIRONMENT", "production"},
                                   {"RELAY_FAKE_UPSTREAM", "false"},
                                   {"RELAY_BOOTSTRAP_TENANT_ID", "acme"}}});
  EXPECT_TRUE(startup_warnings(production).empty());
}

// The task captures these locals by reference, so they are declared before the app and outlive it.
// The test first waits until the task is really running, because stopping earlier would not show
// that a wait gets interrupted.
TEST(RelayLifespan, TheStartHookStartsTasksAndTheStopHookEndsThemAtOnce) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> stopped_early{false};
  std::atomic<bool> saw_runtime{false};
  // The scheduler is switched off so that the list of task names holds exactly the one task given
  // here.
  RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}},
                    .tasks = {{"long-wait", [&](BackgroundTask& task, const RelayRuntime& runtime) {
                                 // Stored before waiting is set, so the value is already in place
                                 // once the test sees the task running.
                                 saw_runtime = runtime.settings.is_development();
                                 waiting = true;
                                 // wait_for returns false when a stop cuts the wait short, so the
                                 // negation records an early end. A full 30 second wait would
                                 // leave the flag false.
                                 stopped_early = !task.wait_for(std::chrono::seconds(30));
                               }}}});
  EXPECT_EQ(app.app().tasks->names(), std::vector<std::string>{"long-wait"});
  for (int i = 0; i < 2000 && !waiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(waiting);
  const auto before = std::chrono::steady_clock::now();
  app.server().stop();
  // Five seconds is generous for a slow machine yet far below the task's 30, so a stop that merely
  // sat out the wait would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(stopped_early);
  EXPECT_TRUE(saw_runtime);
  EXPECT_TRUE(app.app().tasks->names().empty());
}

TEST(RelayLabels, UpstreamReadinessTakesTheFirstMatch) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> change;
    bool managed;
    std::string_view label;
  };
  // The cases go from highest to lowest precedence: fake, managed credential, base URL with key,
  // client upstreams allowed, nothing. They lean on the defaults of Settings, so a changed default
  // can break them: the third sets only the key and the fourth sets nothing at all.
  const std::vector<Case> cases = {
      {"fake wins over a configured server upstream",
       [](settings::Settings& s) {
         s.fake_upstream = true;
         s.upstream_api_key = "k";
       },
       true, "fake"},
      {"a managed credential", [](settings::Settings&) {}, true, "gateway-managed"},
      {"base URL and key", [](settings::Settings& s) { s.upstream_api_key = "k"; }, false,
       "server-configured"},
      {"a base URL without key, client upstreams allowed", [](settings::Settings&) {}, false,
       "client-configured"},
      {"nothing", [](settings::Settings& s) { s.allow_client_upstream = false; }, false, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so one case's changes don't carry over into the next.
    settings::Settings s;
    c.change(s);
    EXPECT_EQ(upstream_readiness_label(s, c.managed), c.label);
  }
  settings::Settings s;
  EXPECT_EQ(production_config_label(s), "not-production");
  // The capital letter is deliberate: the environment name must be recognised whatever its case
  // here, giving "checked" for "Production".
  s.environment = "Production";
  EXPECT_EQ(production_config_label(s), "checked");
}

}  // namespace
}  // namespace tessaron::relay::http
