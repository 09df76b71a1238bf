#include "relay/services/upstream/upstream_url_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {
namespace {

struct Net4 {
  std::uint32_t prefix;
  int bits;
};

// Not globally reachable (or not unicast) by the IANA special-purpose
// registry, less 100.64.0.0/10, which carrier-grade NAT puts real peers in.
constexpr std::array kBlocked4{
    Net4{0x00000000, 8},  Net4{0x0A000000, 8},  Net4{0x7F000000, 8},  Net4{0xA9FE0000, 16},
    Net4{0xAC100000, 12}, Net4{0xC0000000, 24}, Net4{0xC0000200, 24}, Net4{0xC0A80000, 16},
    Net4{0xC6120000, 15}, Net4{0xC6336400, 24}, Net4{0xCB007100, 24}, Net4{0xE0000000, 4},
    Net4{0xF0000000, 4},
};

bool blocked4(const std::uint8_t* b) {
  const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  for (const auto& net : kBlocked4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - net.bits);
    if ((a & mask) == net.prefix) return true;
  }
  return false;
}

bool blocked6(const std::array<std::uint8_t, 16>& b) {
  constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) return blocked4(&b[12]);
  if ((b[0] & 0xE0) != 0x20) return true;                               // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0) return true;  // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return true;                                  // 2002::/16
  return false;
}

bool is_local_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host == "localhost.localdomain";
}

bool is_numeric(const std::string& text) {
  std::array<std::uint8_t, 16> buf{};
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

// Python's reading of a URL's scheme and network location, which the
// rule's first check is defined over: "https:///x" has no network location
// although libcurl would take "x" for its host.
bool https_with_network_location(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  if (protocol::ascii_lower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return !rest.substr(0, rest.find_first_of("/?#")).empty();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host written as a plain name (ASCII labels, none empty, no final dot),
// a dotted IPv4 address or a bracketed IPv6 literal, with no user-info
// before it. libcurl would read much more (percent escapes, full-width
// digits, ideographic full stops, 127.1) and connect to what it made of it;
// a stored URL must say in plain text where it goes.
bool plain_authority(std::string_view url) {
  std::string_view authority = url.substr(url.find("//") + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(authority.substr(1, close - 1));
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET6, literal.c_str(), buf.data()) != 1) return false;
    const std::string_view rest = authority.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && all_digits(rest.substr(1)));
  }
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  std::string_view last_label;
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_name_char)) {
      return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A name that ends in a number is read as an address: only the dotted
  // form of four parts is one.
  if (!all_digits(last_label)) return true;
  std::array<std::uint8_t, 4> buf{};
  return inet_pton(AF_INET, std::string(host).c_str(), buf.data()) == 1;
}

}  // namespace

bool is_blocked_address(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return blocked4(b.data());
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return blocked6(b);
  return true;
}

bool is_blocked_host(std::string_view host) {
  std::string name = protocol::ascii_lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (is_local_name(name)) return true;
  // A zone names an interface, not another address.
  if (const auto zone = name.find('%');
      zone != std::string::npos && name.find(':') != std::string::npos) {
    name.resize(zone);
  }
  if (is_numeric(name)) return is_blocked_address(name);
  // Only an IPv6 literal holds a colon; one that does not read is refused.
  if (name.find(':') != std::string::npos) return true;
  // Read the way libcurl reads it, so 2130706433, 0x7f.1 or a
  // percent-encoded name is judged as what the transport would reach.
  const auto parts = platform::split_url("https://" + name + "/");
  if (!parts) return false;
  if (is_local_name(parts->host)) return true;
  return is_numeric(parts->host) && is_blocked_address(parts->host);
}

platform::AddressPolicy public_address_policy() {
  return platform::AddressPolicy{
      .is_blocked = [](std::string_view address) { return is_blocked_address(address); },
      .resolve = {},
  };
}

std::string normalize_chat_url(std::string_view base_url) {
  std::string url(protocol::ascii_trim(base_url));
  while (url.ends_with('/')) url.pop_back();
  if (!https_with_network_location(url)) {
    throw UpstreamUrlNotHttps();
  }
  const auto parts = platform::split_url(url);
  if (!parts || parts->scheme != "https" || !plain_authority(url) || is_blocked_host(parts->host)) {
    throw UpstreamHostNotAllowed();
  }
  if (parts->path.ends_with(CHAT_COMPLETIONS_PATH)) return url;
  return url + std::string(CHAT_COMPLETIONS_PATH);
}

}  // namespace tessaron::relay::services
