/*
 * Drives the password, session, SMS and client hand-off routes through the whole app and checks
 * status, body and cookies. Most tests make an account in the store, sign in for a token, then
 * present that token as a cookie or bearer header. Expiry is tested by advancing app_.clock()
 * rather than sleeping, so limits are checked to the second. The hashing queue test is the
 * exception: it fills the runtime's own gate with real threads and has to release them in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "relay/http/portal_session.hpp"
#include "relay/http/tests/auth_fixture.hpp"

namespace tessaron::relay::http {
namespace {

using testing::AuthRoutesTest;
using testing::bearer;
using testing::detail_of;
using testing::json_of;
using testing::session_cookie;
using testing::session_cookie_line;

// In seconds: 7 * 24 * 3600 = 604800, the same figure the session cookie carries as Max-Age.
constexpr std::int64_t kWeek = 604800;

platform::Header from_source(const std::string& source) { return {"X-Forwarded-For", source}; }

// Trusting the forwarded header lets one test pose as several sources through from_source, though
// its requests all come from the same client.
class PasswordSignIn : public AuthRoutesTest {
 protected:
  PasswordSignIn() : AuthRoutesTest({.env = {{"RELAY_TRUST_FORWARDED_FOR", "true"}}}) {}
};

TEST_F(PasswordSignIn, AnswersASessionWithItsCookie) {
  const auto account = make_password_account("a@b.co");
  const auto answer = post_json("/v1/auth/login", {{"email", " A@B.co "}, {"password", kPassword}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  const std::string token = body["session_token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("tns_[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(body["expires_at"], app_.clock().unix_seconds() + kWeek);
  EXPECT_EQ(body["profile"]["id"], account.id);
  EXPECT_EQ(body["profile"]["email"], "a@b.co");
  EXPECT_EQ(body["profile"]["last_login_at"], app_.clock().unix_seconds());
  EXPECT_TRUE(body["one_time_access_token"].is_null());
  EXPECT_EQ(session_cookie_line(answer),
            "tn_session=" + token + "; Max-Age=604800; Path=/; HttpOnly; SameSite=Strict");

  // An upper-case HTTPS ahead of http in the forwarded list is enough to add Secure. The first
  // sign-in had no such header, and its exact cookie line has no Secure.
  const auto secure = post_json("/v1/auth/login", {{"email", "a@b.co"}, {"password", kPassword}},
                                {{"X-Forwarded-Proto", "HTTPS, http"}});
  EXPECT_TRUE(session_cookie_line(secure).ends_with("; SameSite=Strict; Secure"));
}

TEST_F(PasswordSignIn, LocksOutASourceBeforeItsPasswordIsChecked) {
  make_password_account("a@b.co");
  const nlohmann::json wrong{{"email", "a@b.co"}, {"password", "not-the-password"}};
  // Twenty failures fill the window of one source. Attempts 0 to 19 still get 401; the request
  // after them gets 429 although its password is right, which shows that the window is looked at
  // before the password.
  for (int i = 0; i < 20; ++i) {
    const auto answer = post_json("/v1/auth/login", wrong, {from_source("203.0.113.7")});
    ASSERT_EQ(answer.status, 401) << i;
    EXPECT_EQ(detail_of(answer), "invalid email or password");
  }
  const nlohmann::json right{{"email", "a@b.co"}, {"password", kPassword}};
  const auto locked = post_json("/v1/auth/login", right, {from_source("203.0.113.7")});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(detail_of(locked), "authentication failure rate limit exceeded");
  EXPECT_EQ(post_json("/v1/auth/login", right, {from_source("203.0.113.8")}).status, 200);
  // An unknown address is counted like a wrong password, under the same
  // label, whose window the first source has filled.
  EXPECT_EQ(post_json("/v1/auth/login", {{"email", "x@y.co"}, {"password", "p"}},
                      {from_source("203.0.113.8")})
                .status,
            429);
}

TEST_F(PasswordSignIn, ADisabledAccountIsRefusedWithoutCountingAFailure) {
  const auto account = make_password_account("a@b.co");
  testing::set_portal_status(app_.store(), account.id, "disabled");
  const nlohmann::json right{{"email", "a@b.co"}, {"password", kPassword}};
  // 25 is past the 20 failures that lock a source, so if these refusals were counted the loop
  // would meet a 429 before its end.
  for (int i = 0; i < 25; ++i) {
    const auto answer = post_json("/v1/auth/login", right);
    ASSERT_EQ(answer.status, 403);
    EXPECT_EQ(detail_of(answer), "account is disabled");
  }
  // A wrong password on the disabled account gets the ordinary 401, so the disabled state is told
  // only to a caller who knows the password. That it is not 429 also shows the window is still
  // open.
  EXPECT_EQ(post_json("/v1/auth/login", {{"email", "a@b.co"}, {"password", "wrong-one"}}).status,
            401);
}

// Password derivations run two at a time and a bounded number wait; one
// past that is answered 503 at once, before its password is looked at, and
// counts as no failure.
TEST_F(PasswordSignIn, PastTheHashingQueueASignInIsAnswered503) {
  make_password_account("a@b.co");
  // The same gate the routes pass through, so the test can fill it from outside without running a
  // single derivation.
  platform::ConcurrencyGate& gate = *app_.runtime().password_hashing;
  // A pass holds its slot for as long as it lives; keeping both here leaves no slot free until
  // running is cleared.
  std::vector<platform::ConcurrencyGate::Pass> running;
  for (int i = 0; i < 2; ++i) {
    auto pass = gate.enter();
    ASSERT_TRUE(pass);
    running.push_back(std::move(*pass));
  }
  std::vector<std::future<bool>> queued;
  // Adds waiters one at a time until 32 are queued. The limit of 64 threads ends the loop even if
  // the gate stops taking waiters.
  while (gate.waiting() < 32 && queued.size() < 64) {
    const std::size_t before = gate.waiting();
    // launch::async is needed: a deferred call would not run until get(), so it would not be
    // waiting now. The pass is a temporary that is dropped when the lambda returns, which hands
    // the slot to the next waiter.
    queued.push_back(std::async(std::launch::async, [&] { return gate.enter().has_value(); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A new thread may not have reached enter() yet. Waiting for the count to rise, for two
    // seconds at most, keeps the loop from starting more threads than it needs.
    while (gate.waiting() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ASSERT_EQ(gate.waiting(), 32u) << "the queue is full";

  const nlohmann::json right{{"email", "a@b.co"}, {"password", kPassword}};
  struct Case {
    const char* path;
    nlohmann::json body;
  };
  // Sign-in and registration both need a derivation, so both must be refused. The second body is
  // sent again at the end, once there is room.
  const Case cases[] = {
      {"/v1/auth/login", right},
      {"/v1/auth/register", {{"role", "user"}, {"email", "n@b.co"}, {"password", kPassword}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refused = post_json(c.path, c.body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"detail\":\"Service Unavailable\"}");
    EXPECT_EQ(refused.headers.get("Retry-After").value_or(""), "1");
  }
  // Had the refused registration left a row behind, repeating it below would meet an address
  // already taken.
  EXPECT_FALSE(app_.store().get_portal_account_by_email("n@b.co")) << "nothing was written";

  // The two held passes must go first: the queued threads cannot finish while the slots are taken,
  // and get() would block. Collecting their results then empties the queue, so the last two
  // requests find room.
  running.clear();
  for (auto& q : queued) EXPECT_TRUE(q.get());
  EXPECT_EQ(post_json("/v1/auth/login", right).status, 200);
  EXPECT_EQ(post_json("/v1/auth/register", cases[1].body).status, 200);
}

class PortalSessions : public AuthRoutesTest {};

TEST_F(PortalSessions, LiveForAWeekFromIssueAndNeverCountedByMe) {
  const auto account = make_password_account("a@b.co");
  const std::string token = sign_in("a@b.co");
  const std::int64_t issued = app_.clock().unix_seconds();

  // The last live second. The limit is exclusive: at issued + 604799 the session holds, and one
  // second later, at issued + 604800, it is gone.
  app_.clock().advance_seconds(kWeek - 1);
  auto me = json_of(app_.call("GET", "/v1/auth/me", {session_cookie(token)}));
  EXPECT_EQ(me["authenticated"], true);
  EXPECT_EQ(me["profile"]["id"], account.id);
  // Still counted from the sign-in, almost a week later: using a session does not extend it.
  EXPECT_EQ(me["expires_at"], issued + kWeek);

  app_.clock().advance_seconds(1);
  me = json_of(app_.call("GET", "/v1/auth/me", {session_cookie(token)}));
  EXPECT_EQ(me,
            nlohmann::json::parse(R"({"authenticated":false,"profile":null,"expires_at":null})"));

  // Signed-out polling never reaches the failure window.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(app_.call("GET", "/v1/auth/me", {session_cookie("tns_unknown")}).status, 200) << i;
  }
}

TEST_F(PortalSessions, BearerBeatsTheCookieAndTheSchemeAloneFallsBack) {
  make_password_account("a@b.co");
  make_password_account("c@d.co");
  const std::string first = sign_in("a@b.co");
  const std::string second = sign_in("c@d.co");
  // Needs a live session: signed out, the profile is null, and value() throws on anything but an
  // object.
  auto email_of = [&](std::vector<platform::Header> headers) {
    return json_of(app_.call("GET", "/v1/auth/me", std::move(headers)))["profile"].value("email",
                                                                                         "");
  };
  // The two sessions belong to different accounts, so the email that comes back tells which
  // credential was used.
  EXPECT_EQ(email_of({bearer(first), session_cookie(second)}), "a@b.co");
  // A scheme with no token after it does not count as a credential, so the cookie decides. The
  // next line shows that the scheme's case does not matter.
  EXPECT_EQ(email_of({{"Authorization", "Bearer"}, session_cookie(second)}), "c@d.co");
  EXPECT_EQ(email_of({{"Authorization", "bearer " + second}}), "c@d.co");
}

TEST_F(PortalSessions, LogoutRevokesAndClearsTheCookie) {
  make_password_account("a@b.co");
  const std::string token = sign_in("a@b.co");
  const auto out = app_.call("POST", "/v1/auth/logout", {session_cookie(token)});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json_of(out), nlohmann::json::parse(R"({"ok":true})"));
  // A browser replaces a cookie only when name and path match, so the clearing line repeats the
  // Path it was set with.
  EXPECT_EQ(session_cookie_line(out),
            "tn_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict; Expires=Thu, 01 Jan 1970 "
            "00:00:00 GMT");
  // Presents the old token itself, so the result depends on the relay having revoked it, not on a
  // browser having dropped the cookie.
  EXPECT_EQ(json_of(app_.call("GET", "/v1/auth/me", {bearer(token)}))["authenticated"], false);
  // Without a session, and with an unknown one, it still answers.
  EXPECT_EQ(app_.call("POST", "/v1/auth/logout").status, 200);
  EXPECT_EQ(app_.call("POST", "/v1/auth/logout", {bearer("tns_unknown")}).status, 200);
}

class SmsSend : public AuthRoutesTest {};

TEST_F(SmsSend, AnswersTheDryRunCodeAndStoresIt) {
  const auto answer = post_json("/v1/auth/sms/send", {{"phone", "+86 138-0013-8000"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  const std::string code = body["dry_run_code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  // Compares the raw text rather than parsed JSON, which also pins the order of the keys and the
  // default scene, "login".
  EXPECT_EQ(
      answer.body,
      R"({"ok":true,"scene":"login","expires_in_seconds":300,"provider":"dry-run","dry_run_code":")" +
          code + R"("})");
  // The number was sent with a country code and dashes but is looked up as eleven plain digits, so
  // it must be normalised before the code is stored.
  EXPECT_TRUE(app_.store().verify_portal_sms_code("13800138000", "login", code));

  const auto registering =
      post_json("/v1/auth/sms/send", {{"phone", "13800138001"}, {"scene", "register"}});
  EXPECT_EQ(json_of(registering)["scene"], "register");
}

TEST_F(SmsSend, RefusesABadNumberAndTheNinthSendInAnHour) {
  const auto bad = post_json("/v1/auth/sms/send", {{"phone", "12345678"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail_of(bad), "手机号格式不正确");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(post_json("/v1/auth/sms/send", {{"phone", "13800138000"}}).status, 200) << i;
  }
  // The same phone written with spaces. It must be normalised before counting, or this spelling
  // would start an allowance of its own.
  const auto ninth = post_json("/v1/auth/sms/send", {{"phone", "138 0013 8000"}});
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(detail_of(ninth), "sms rate limit exceeded");
  // Another phone from the same source has its own allowance.
  EXPECT_EQ(post_json("/v1/auth/sms/send", {{"phone", "13800138001"}}).status, 200);
  // One second past an hour. The clock stood still through the eight sends, so they leave the
  // window together.
  app_.clock().advance_seconds(3601);
  EXPECT_EQ(post_json("/v1/auth/sms/send", {{"phone", "13800138000"}}).status, 200);
}

class ClientHandoffRoutes : public AuthRoutesTest {
 protected:
  // Takes the body as raw text, not as a JSON value like post_json, so that tests can send
  // malformed JSON.
  platform::HttpAnswer issue(const std::string& session, const std::string& body = "{}",
                             std::vector<platform::Header> headers = {}) {
    headers.push_back(bearer(session));
    headers.push_back(testing::json_header());
    return app_.call("POST", "/v1/auth/client-handoff", std::move(headers), body);
  }
  // The path and query of the hand-off URL.
  static std::string target_of(const platform::HttpAnswer& answer) {
    const std::string url = json_of(answer)["url"];
    // Drops scheme and host, since app_.call takes a path. If the URL lacks this path, find gives
    // npos and substr throws, which fails the test.
    return url.substr(url.find("/auth/client?token="));
  }
};

TEST_F(ClientHandoffRoutes, OpensOnceWithANewSession) {
  const auto account = make_password_account("a@b.co");
  const std::string session = sign_in("a@b.co");
  // The Host sent here must come back, port included, in the URL matched below.
  const auto issued =
      issue(session, R"({"redirect_path":"/workspace/calls"})", {{"Host", "relay.example:8097"}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const auto body = json_of(issued);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["expires_in_seconds"], 60);
  const std::string url = body["url"];
  EXPECT_TRUE(std::regex_match(
      url,
      std::regex(
          R"(http://relay\.example:8097/auth/client\?token=tnh_[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)")))
      << url;

  const auto opened = app_.call("GET", target_of(issued));
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.headers.get("location").value_or(""), "/workspace/calls");
  const std::string line = session_cookie_line(opened);
  ASSERT_TRUE(line.starts_with("tn_session=tns_")) << line;
  // "tn_session=" is 11 characters long, so the token runs from index 11 to the first semicolon.
  // In "tn_session=tns_ab; Path=/" that is at 17, and 17 - 11 = 6 characters give "tns_ab".
  const std::string fresh = line.substr(11, line.find(';') - 11);
  // Opening the link makes a second session for the same account instead of passing on the one
  // that asked for it.
  EXPECT_NE(fresh, session);
  EXPECT_EQ(json_of(app_.call("GET", "/v1/auth/me", {bearer(fresh)}))["profile"]["id"], account.id);

  // The clock has not moved since the link was issued, so this refusal comes from the earlier use
  // and not from age.
  const auto again = app_.call("GET", target_of(issued));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(detail_of(again), "client handoff already used");
}

TEST_F(ClientHandoffRoutes, RefusesExpiredForgedAndUnavailable) {
  const auto account = make_password_account("a@b.co");
  const std::string session = sign_in("a@b.co");

  // Two links from the same second, because a link opens once: one tests the limit, the other the
  // second after it. At 60 seconds a link still opens and at 61 it has expired, so this limit is
  // inclusive, unlike that of a session.
  const auto in_time = issue(session);
  const auto late = issue(session);
  app_.clock().advance_seconds(60);
  EXPECT_EQ(app_.call("GET", target_of(in_time)).status, 303);
  app_.clock().advance_seconds(1);
  const auto expired = app_.call("GET", target_of(late));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(detail_of(expired), "client handoff expired");

  std::string forged = target_of(issue(session));
  // Picks a letter that differs from the one already there, so the text of the token is sure to
  // change.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string target;
  };
  // The tokens are broken in different ways yet must get the same detail, so the answer does not
  // say which check failed. %21 is an encoded "!", which is outside the base64 alphabet.
  const std::vector<Case> forgeries = {
      {"changed byte", forged},
      {"no prefix", "/auth/client?token=abc.def"},
      {"no dot", "/auth/client?token=tnh_abcdef"},
      {"not base64", "/auth/client?token=tnh_%21%21.%21%21"},
  };
  for (const auto& c : forgeries) {
    SCOPED_TRACE(c.name);
    const auto answer = app_.call("GET", c.target);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(detail_of(answer), "invalid client handoff");
  }
  // A missing token is a malformed request, hence 422 and not the 401 of a bad one.
  EXPECT_EQ(app_.call("GET", "/auth/client").status, 422);

  // Issued while the account was still active, and opened in time and for the first time, so the
  // refusal shows that the account's status is checked again on opening.
  const auto before_disable = issue(session);
  testing::set_portal_status(app_.store(), account.id, "disabled");
  const auto unavailable = app_.call("GET", target_of(before_disable));
  EXPECT_EQ(unavailable.status, 401);
  EXPECT_EQ(detail_of(unavailable), "client handoff account is unavailable");
}

TEST_F(ClientHandoffRoutes, NeedsAUserSessionAndAJsonObject) {
  make_password_account("a@b.co");
  make_password_account("chan@b.co", "channel");
  const std::string user = sign_in("a@b.co");
  const std::string channel = sign_in("chan@b.co");
  // A valid session with the wrong role gets 403; the call below with no session at all gets 401.
  EXPECT_EQ(issue(channel).status, 403);
  EXPECT_EQ(detail_of(issue(channel)), "role is not allowed");
  EXPECT_EQ(app_.call("POST", "/v1/auth/client-handoff").status, 401);
  // An array, a string, an empty body and cut-off JSON: the first two parse but are not objects,
  // the others do not parse.
  for (const char* body : {"[]", "\"x\"", "", "{"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(issue(user, body).status, 422);
  }
  struct Case {
    const char* name;
    std::string body;
    std::string location;
  };
  // An unusable redirect_path does not refuse the hand-off; it falls back to the overview page. In
  // the injection case the raw literal keeps \r\n as JSON escapes, which the parser turns into a
  // real line break. That path begins with /workspace, so a check of the prefix alone would let it
  // into the Location header.
  const std::vector<Case> cases = {
      {"not text", R"({"redirect_path":5})", "/workspace/overview"},
      {"absent", R"({})", "/workspace/overview"},
      {"outside", R"({"redirect_path":"/admin"})", "/workspace/overview"},
      {"injection", R"({"redirect_path":"/workspace\r\nSet-Cookie: x"})", "/workspace/overview"},
      {"kept", R"({"redirect_path":"/workspace/calls"})", "/workspace/calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link opens once, so each case has one issued for itself.
    const auto opened = app_.call("GET", target_of(issue(user, c.body)));
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(opened.headers.get("location").value_or(""), c.location);
  }
}

}  // namespace
}  // namespace tessaron::relay::http
