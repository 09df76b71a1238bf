/*
 * Checks how split_url breaks a URL into parts, and which texts it turns down. The first test runs
 * a table of accepted URLs and compares every field of the result with a hand-written UrlParts,
 * with the weight on hosts whose spelling differs from the address they name. The second lists
 * texts that must give no result at all, so a caller can treat an empty optional as a refusal.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::platform {
namespace {

TEST(SplitUrl, GivesEveryPartAsTheTransportWouldSeeIt) {
  struct Case {
    const char* name;
    std::string url;
    UrlParts parts;
  };
  // For port, query and fragment, {} expects nothing, while "" expects a part that is present but
  // empty. So "/p?#" expects query "" and fragment {}, and a port the text leaves out is not
  // filled in from the scheme.
  const Case cases[] = {
      {"all parts",
       "HTTPS://user:pw@API.Example.COM:8443/v1/x?a=1&b#frag",
       {"https", "user", "pw", "api.example.com", "", 8443, "/v1/x", "a=1&b", "frag"}},
      {"no path",
       "https://api.example.com",
       {"https", "", "", "api.example.com", "", {}, "/", {}, {}}},
      // libcurl keeps an empty query but drops an empty fragment.
      {"empty query and fragment",
       "https://h.test/p?#",
       {"https", "", "", "h.test", "", {}, "/p", "", {}}},
      // libcurl reads these numeric spellings as the address they are, and
      // connects there: a judge that saw the text would be fooled.
      {"decimal IPv4", "https://2130706433/", {"https", "", "", "127.0.0.1", "", {}, "/", {}, {}}},
      {"hex IPv4", "https://0x7f.1/", {"https", "", "", "127.0.0.1", "", {}, "/", {}, {}}},
      {"short IPv4", "https://127.1/", {"https", "", "", "127.0.0.1", "", {}, "/", {}, {}}},
      {"zero", "https://0/", {"https", "", "", "0.0.0.0", "", {}, "/", {}, {}}},
      {"IPv6 without brackets", "https://[::1]:9/", {"https", "", "", "::1", "", 9, "/", {}, {}}},
      {"mapped IPv6",
       "https://[::ffff:127.0.0.1]/",
       {"https", "", "", "::ffff:127.0.0.1", "", {}, "/", {}, {}}},
      {"zone apart, host lower-cased",
       "https://[FE80::1%25eth0]/",
       {"https", "", "", "fe80::1", "eth0", {}, "/", {}, {}}},
      {"percent-encoded host decoded",
       "https://%6cocalhost/",
       {"https", "", "", "localhost", "", {}, "/", {}, {}}},
      {"another scheme", "ftp://files.test/a", {"ftp", "", "", "files.test", "", {}, "/a", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_url(c.url);
    // An ASSERT rather than an EXPECT: the lines below dereference the optional, which must hold a
    // value first.
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, c.parts.scheme);
    EXPECT_EQ(parts->user, c.parts.user);
    EXPECT_EQ(parts->password, c.parts.password);
    EXPECT_EQ(parts->host, c.parts.host);
    EXPECT_EQ(parts->zone_id, c.parts.zone_id);
    EXPECT_EQ(parts->port, c.parts.port);
    EXPECT_EQ(parts->path, c.parts.path);
    EXPECT_EQ(parts->query, c.parts.query);
    EXPECT_EQ(parts->fragment, c.parts.fragment);
  }
}

TEST(SplitUrl, RefusesWhatLibcurlCannotCall) {
  const std::string refused[] = {
      "https://:443/",
      "https://exa mple.com/",
      "example.com/v1",
      "https://example.com:99999/",
      " https://example.com/",
      "",
      std::string("https://a.test\0.evil/", 21),
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(split_url(url).has_value());
  }
}

}  // namespace
}  // namespace tessaron::platform
