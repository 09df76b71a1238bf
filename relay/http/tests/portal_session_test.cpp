/*
 * Checks the helpers behind a portal sign-in: which session token a request carries, what address
 * the relay has for the caller, the text of the session cookie, the shape of an email and where a
 * handoff may redirect. No server runs; requests and responses are built in memory and results are
 * compared exactly. The HTTPS decision links two parts, since it sets both the scheme of the base
 * URL and the Secure attribute of the cookie.
 */
#include "relay/http/portal_session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/http/client_handoff.hpp"

namespace tessaron::relay::http::portal_session_test {
namespace {

platform::Request request_with(std::vector<platform::Header> headers, bool tls = false,
                               std::string local_address = "127.0.0.1",
                               std::uint16_t local_port = 8097) {
  platform::RequestInit init;
  init.method = "GET";
  init.target = "/v1/auth/me";
  for (auto& header : headers) init.headers.add(header.name, header.value);
  init.local_address = std::move(local_address);
  init.local_port = local_port;
  init.tls = tls;
  return platform::Request(std::move(init));
}

TEST(PortalSessionToken, BearerWinsThenTheCookie) {
  struct Case {
    const char* name;
    std::vector<platform::Header> headers;
    std::optional<std::string> expected;
  };
  // A bearer counts only if something is left after the scheme word and trimming; otherwise the
  // cookie is read. A client sending an empty or Basic Authorization header therefore stays signed
  // in through its cookie. A blank cookie value counts as no token, not as an empty one.
  const std::vector<Case> cases = {
      {"bearer only", {{"Authorization", "Bearer tns_a"}}, "tns_a"},
      {"scheme in any case, rest trimmed", {{"Authorization", "bEaReR   tns_a  "}}, "tns_a"},
      {"bearer beats cookie",
       {{"Authorization", "Bearer tns_a"}, {"Cookie", "tn_session=tns_b"}},
       "tns_a"},
      {"scheme word alone falls back",
       {{"Authorization", "Bearer"}, {"Cookie", "tn_session=tns_b"}},
       "tns_b"},
      {"blank rest falls back",
       {{"Authorization", "Bearer   "}, {"Cookie", "tn_session=tns_b"}},
       "tns_b"},
      {"other scheme falls back",
       {{"Authorization", "Basic tns_a"}, {"Cookie", "tn_session=tns_b"}},
       "tns_b"},
      {"cookie among others", {{"Cookie", "a=1; tn_session=tns_b; c=2"}}, "tns_b"},
      {"nothing", {}, std::nullopt},
      {"blank cookie", {{"Cookie", "tn_session= "}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portal_session_token(request_with(c.headers)), c.expected);
  }
}

TEST(RequestBaseUrl, FollowsHostAndTheForwardedScheme) {
  struct Case {
    const char* name;
    std::vector<platform::Header> headers;
    bool tls;
    std::string local_address;
    bool trust_forwarded;
    bool https;
    std::string expected;
  };
  // X-Forwarded-Proto is read only when forwarded headers are trusted, and then its first entry
  // decides after trimming and lower-casing: " HTTPS , http" gives https and "http, https" gives
  // http. A TLS connection is https either way. X-Forwarded-Host is ignored even when trusted, so
  // it cannot steer generated links. An IPv6 address needs brackets, or its colons would run into
  // the port.
  const std::vector<Case> cases = {
      {"host header",
       {{"Host", "relay.example:8097"}},
       false,
       "127.0.0.1",
       true,
       false,
       "http://relay.example:8097"},
      {"forwarded https upper case first",
       {{"Host", "r.example"}, {"X-Forwarded-Proto", " HTTPS , http"}},
       false,
       "127.0.0.1",
       true,
       true,
       "https://r.example"},
      {"forwarded https while forwarded headers are not trusted",
       {{"Host", "r.example"}, {"X-Forwarded-Proto", "https"}},
       false,
       "127.0.0.1",
       false,
       false,
       "http://r.example"},
      {"forwarded http first",
       {{"Host", "r.example"}, {"X-Forwarded-Proto", "http, https"}},
       false,
       "127.0.0.1",
       true,
       false,
       "http://r.example"},
      {"TLS connection",
       {{"Host", "r.example"}},
       true,
       "127.0.0.1",
       false,
       true,
       "https://r.example"},
      {"forwarded host ignored",
       {{"Host", "r.example"}, {"X-Forwarded-Host", "evil.example"}},
       false,
       "127.0.0.1",
       true,
       false,
       "http://r.example"},
      {"no host: local address", {}, false, "127.0.0.1", true, false, "http://127.0.0.1:8097"},
      {"no host: IPv6 in brackets", {}, false, "::1", true, false, "http://[::1]:8097"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = request_with(c.headers, c.tls, c.local_address);
    // Both helpers get the same trust flag, because the scheme in the URL and the HTTPS answer
    // must agree.
    EXPECT_EQ(is_request_https(request, c.trust_forwarded), c.https);
    EXPECT_EQ(request_base_url(request, c.trust_forwarded), c.expected);
  }
}

TEST(PortalSessionCookie, CarriesTheRemainingLifetimeAndClearsWithTheSameAttributes) {
  const auto plain = request_with({});
  const auto secure = request_with({{"X-Forwarded-Proto", "https"}});
  platform::Response response;
  // The last two arguments are the expiry and the current time: 1000 - 400 leaves 600 seconds,
  // while 1000 - 1400 is negative and becomes Max-Age=0. The third argument is the trust flag, so
  // the same forwarded request yields Secure in the second call and not in the third.
  set_portal_session_cookie(response, plain, true, "tns_x", 1000, 400);
  set_portal_session_cookie(response, secure, true, "tns_x", 1000, 1400);
  set_portal_session_cookie(response, secure, false, "tns_x", 1000, 400);
  clear_portal_session_cookie(response, secure, true);
  // Each call adds its own Set-Cookie header, in call order. The clearing one repeats the path
  // because a browser replaces a cookie only when name, domain and path match.
  EXPECT_EQ(
      response.headers().get_all("set-cookie"),
      (std::vector<std::string_view>{
          "tn_session=tns_x; Max-Age=600; Path=/; HttpOnly; SameSite=Strict",
          "tn_session=tns_x; Max-Age=0; Path=/; HttpOnly; SameSite=Strict; Secure",
          "tn_session=tns_x; Max-Age=600; Path=/; HttpOnly; SameSite=Strict",
          "tn_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict; Secure; Expires=Thu, 01 "
          "Jan 1970 00:00:00 GMT"}));
}

TEST(PortalEmail, NormalisesAndChecksTheShape) {
  EXPECT_EQ(normalize_portal_email(" A@B.co "), "a@b.co");
  struct Case {
    const char* email;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a@b.co", true},    {"a.b@c.d.e", true}, {"a@b.c.", true}, {"a@b", false},
      {"@b.co", false},    {"a@.co", false},    {"a@b.", false},  {"a@@b.co", false},
      {"a b@c.co", false}, {"a@b\t.co", false}, {"", false},      {"a@b.co@c.de", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(is_valid_portal_email(c.email), c.valid);
  }
}

TEST(ClientHandoffRedirect, KeepsOnlyPlainWorkspacePaths) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string expected;
  };
  // Anything doubtful becomes the overview page and is not repaired. Browsers read a leading "//"
  // as another host and may treat a backslash as a slash, and a line break could start a new
  // header. A query string is kept, and trimming comes before the check.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "/workspace/overview"},
      {"empty", "", "/workspace/overview"},
      {"two slashes", "//evil.example", "/workspace/overview"},
      {"outside the workspace", "/admin", "/workspace/overview"},
      {"header injection", "/workspace\r\nSet-Cookie: x", "/workspace/overview"},
      {"backslash", "/workspace\\x", "/workspace/overview"},
      {"non-ASCII", "/workspace/\xC3\xA9", "/workspace/overview"},
      {"space inside", "/workspace/a b", "/workspace/overview"},
      {"kept", "/workspace/calls", "/workspace/calls"},
      {"kept after trimming", "  /workspace/calls?x=1 ", "/workspace/calls?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_client_handoff_redirect(c.given), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::relay::http::portal_session_test
