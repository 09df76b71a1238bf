/*
 * Tables of cases hold down the rules for an upstream chat URL: what text it is normalised to, and
 * which hosts and addresses it may name. The URL tests go through normalize_chat_url, which either
 * returns the text or throws an UpstreamCallError. The address and host tests go straight to the
 * predicates, so a wrong verdict can be told apart from a fault in reading the URL. The last test
 * ties the same address rule to the policy object that outgoing calls carry.
 */
#include "relay/services/upstream/upstream_url_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {
namespace {

constexpr const char* kNotHttps = "upstream URL must be HTTPS";
constexpr const char* kNotAllowed = "upstream host is not allowed";

TEST(NormalizeChatUrlTest, KeepsTheTextAndAppendsTheChatPath) {
  struct Case {
    const char* name;
    std::string url;
    std::string normalized;
  };
  const Case cases[] = {
      {"public host with /v1", "https://api.example.com/v1",
       "https://api.example.com/v1/chat/completions"},
      {"bare host", "https://api.example.com", "https://api.example.com/chat/completions"},
      {"already the chat path, trailing slash dropped",
       "https://api.example.com/v1/chat/completions/",
       "https://api.example.com/v1/chat/completions"},
      // Trimmed and cut, never re-serialised: the upper case stays.
      {"spaces, upper case and slashes", " HTTPS://API.x.com/v1// ",
       "HTTPS://API.x.com/v1/chat/completions"},
      {"shared address space passes", "https://100.64.1.1/", "https://100.64.1.1/chat/completions"},
      {"public IPv6 literal", "https://[2606:4700::1111]/v1",
       "https://[2606:4700::1111]/v1/chat/completions"},
      {"a query gets the path after it, as written", "https://api.example.com/v1?x=1",
       "https://api.example.com/v1?x=1/chat/completions"},
      {"the chat path before a query is kept", "https://api.example.com/chat/completions?x=1",
       "https://api.example.com/chat/completions?x=1"},
      {"a hyphen and an underscore in a name", "https://my-api_1.example.com/v1",
       "https://my-api_1.example.com/v1/chat/completions"},
      {"a port is kept", "https://api.example.com:8443",
       "https://api.example.com:8443/chat/completions"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row; the trace
  // names the row. A throw from normalize_chat_url ends the test at that row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_chat_url(c.url), c.normalized);
  }
}

TEST(NormalizeChatUrlTest, RefusesWhatIsNotHttpsOrNotPublic) {
  struct Case {
    const char* name;
    std::string url;
    const char* detail;
  };
  // Numeric hosts are refused in their odd spellings too. 2130706433 is 127 * 2^24 + 1, and in
  // "0x7f.1" and "127.1" the last part fills the remaining three bytes, so all three mean
  // 127.0.0.1. "8.8.8" is refused for its form alone, since the same reading would give the public
  // address 8.8.0.8.
  const Case cases[] = {
      {"http", "http://api.example.com/v1", kNotHttps},
      {"no scheme", "api.example.com/v1", kNotHttps},
      {"empty", "   ", kNotHttps},
      {"no network location", "https:///v1", kNotHttps},
      {"ftp", "ftp://api.example.com", kNotHttps},
      {"literal private address", "https://10.0.0.5/v1", kNotAllowed},
      {"IPv6 loopback", "https://[::1]/v1", kNotAllowed},
      {"decimal loopback", "https://2130706433/", kNotAllowed},
      {"hex loopback", "https://0x7f.1/", kNotAllowed},
      {"short loopback", "https://127.1/", kNotAllowed},
      {"mapped loopback", "https://[::ffff:127.0.0.1]/", kNotAllowed},
      {"link-local with a zone", "https://[fe80::1%25eth0]/", kNotAllowed},
      {"metadata address", "https://169.254.169.254/", kNotAllowed},
      {"empty host", "https://:443/", kNotAllowed},
      {"localhost", "https://LocalHost:8443/v1", kNotAllowed},
      {"localhost with a final dot", "https://localhost./v1", kNotAllowed},
      {"localhost.localdomain", "https://localhost.localdomain/", kNotAllowed},
      {"percent-encoded localhost", "https://%6cocalhost/", kNotAllowed},
      {"unspecified", "https://0.0.0.0/", kNotAllowed},
      {"not a URL libcurl takes", "https://exa mple.com/", kNotAllowed},
      // The host must be a plain name or a literal as written: the stored
      // text is what every later reader sees, whatever the transport makes
      // of it.
      {"user-info", "https://user@api.example.com/v1", kNotAllowed},
      {"user-info with a password", "https://user:pw@api.example.com/v1", kNotAllowed},
      {"an empty user-info", "https://@api.example.com/v1", kNotAllowed},
      {"ideographic full stops", "https://127\u30020\u30020\u30021/v1", kNotAllowed},
      {"full-width digits", "https://\uff11\uff12\uff17.0.0.1/", kNotAllowed},
      {"a name in other letters", "https://b\u00fccher.example/v1", kNotAllowed},
      {"a final dot", "https://api.example.com./v1", kNotAllowed},
      {"an empty label", "https://api..example.com/", kNotAllowed},
      {"a percent-encoded name", "https://api%2eexample.com/", kNotAllowed},
      {"a label that starts with a hyphen", "https://-api.example.com/", kNotAllowed},
      {"a number that is no dotted address", "https://8.8.8/", kNotAllowed},
      {"a dotted address with a final dot", "https://8.8.8.8./", kNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      normalize_chat_url(c.url);
      // Without this line a URL that is wrongly accepted would pass unnoticed, because the checks
      // sit in the handler. It records a failure without throwing, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const UpstreamCallError& e) {
      // The error is checked through business_error_answer, so the row holds the status and text
      // that function makes of the exception, not just its type.
      EXPECT_EQ(business_error_answer(e).status, 400);
      EXPECT_EQ(business_error_answer(e).detail, c.detail);
    }
  }
}

TEST(BlockedAddressTest, OnlyPublicUnicastPasses) {
  struct Case {
    const char* address;
    bool blocked;
  };
  const Case cases[] = {
      // IPv4: each blocked net at its edges, and the neighbours that pass.
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"10.0.0.7", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.254.169.254", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.1", true},
      {"192.0.1.1", false},
      {"192.0.2.1", true},
      {"192.0.3.0", false},
      {"192.168.1.1", true},
      {"192.169.0.0", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.9", true},
      {"198.51.101.0", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      // IPv6.
      {"2606:4700::1111", false},
      {"2a00:1450::1", false},
      {"3fff:ffff::1", false},
      {"2001::1", true},
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2002::1", true},
      {"2003::1", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"4000::1", true},
      {"1fff::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:10.1.1.1", true},
      {"::127.0.0.1", true},
      {"64:ff9b::808:808", true},
      // Not a numeric address at all.
      {"example.com", true},
      {"", true},
      {"fe80::1%eth0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked_address(c.address), c.blocked);
  }
}

// Names compare whole and without regard to case, which is why "localhost.example" passes. An
// ordinary name passes here but is blocked by is_blocked_address, so the two predicates cannot
// stand in for each other. An IPv6 literal gets the same verdict with or without its brackets.
TEST(BlockedHostTest, JudgesNamesOnlyByTheTwoLocalNames) {
  struct Case {
    const char* host;
    bool blocked;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.localdomain", true},
      {"api.example.com", false},
      {"localhost.example", false},
      {"10.0.0.5", true},
      {"[::1]", true},
      {"::1", true},
      {"2130706433", true},
      {"0x7f.1", true},
      {"8.8.8.8", false},
      {"fe80::1%eth0", true},
      {"[2606:4700::1111]", false},
      {"::ffff:127.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_blocked_host(c.host), c.blocked);
  }
}

TEST(PublicAddressPolicyTest, JudgesWithTheBlockedAddressRuleAndTheSystemResolver) {
  const auto policy = public_address_policy();
  // An ASSERT, not an EXPECT: the calls below need a callable, so the test must stop here when
  // none is set.
  ASSERT_TRUE(policy.is_blocked);
  EXPECT_FALSE(policy.resolve);
  EXPECT_TRUE(policy.is_blocked("127.0.0.1"));
  EXPECT_TRUE(policy.is_blocked("10.0.0.7"));
  EXPECT_FALSE(policy.is_blocked("100.64.1.1"));
}

}  // namespace
}  // namespace tessaron::relay::services
