#pragma once

// The text rules HTTP shares between the server, the client and the code
// that signs or builds outgoing calls: header lists, header and token
// checks, percent escapes. Nothing here serves a request, so services that
// only call out need not see the server's vocabulary.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

// The detail of a 503: services answer with it too when the relay cannot
// take a call now.
inline constexpr std::string_view kServiceUnavailableDetail = "Service Unavailable";

bool iequals(std::string_view a, std::string_view b);

// Decodes %XX escapes once; malformed escapes stay as written. `plus_is_space`
// is for query strings.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
std::string percent_encode(std::string_view text);

// A header value that may be written: no CR, LF or NUL.
bool is_safe_header_value(std::string_view value);
// A header or cookie name: an RFC 9110 token.
bool is_token(std::string_view name);

struct Header {
  std::string name;
  std::string value;
};

// Header list in arrival (or insertion) order with case-insensitive lookup.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;  // the first one
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string_view name, std::string value);          // replaces every one of that name
  void set_default(std::string_view name, std::string value);  // only when missing
  std::size_t remove(std::string_view name);
  const std::vector<Header>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

}  // namespace tessaron::platform
