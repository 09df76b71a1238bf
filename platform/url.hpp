#pragma once

// URLs as libcurl reads them. Anything that judges a URL's host (the address
// policy, the upstream URL rule, the cashier, the probes) splits it here, so
// the judge and the transport always agree on what host a text names:
// numeric spellings such as 2130706433, 0x7f.1 or 127.1 come out as the
// dotted address libcurl would connect to.

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::platform {

struct UrlParts {
  std::string scheme;    // lower case
  std::string user;      // as written (still percent-encoded)
  std::string password;  // as written
  // Percent-decoded and lower-cased; an IPv6 literal without its brackets
  // and without its zone, which is in `zone_id`.
  std::string host;
  std::string zone_id;
  std::optional<int> port;  // only when the text names one
  std::string path;         // "/" when the text has none
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing for a text libcurl refuses as a URL: no scheme, no host, a bad
// port, spaces or control characters. Schemes other than http and https are
// split too; callers decide which they take.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace tessaron::platform
