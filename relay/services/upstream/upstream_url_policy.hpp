#pragma once

// Which upstream URLs the relay calls. A URL given by an operator, a channel,
// a caller or a Tessaron key passes normalize_chat_url before it is stored or
// used, and every call to it carries public_address_policy(), which resolves
// the host again at each call (DNS changes) and refuses it when any address
// is not public. Only the relay's own configured URL is called as it stands.

#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view UPSTREAM_URL_NOT_HTTPS_DETAIL = "upstream URL must be HTTPS";
inline constexpr std::string_view UPSTREAM_HOST_NOT_ALLOWED_DETAIL = "upstream host is not allowed";
inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/chat/completions";

// True for a numeric address ("10.0.0.5", "::1", "::ffff:127.0.0.1") the relay
// must not reach. IPv4: this network, private, loopback, link-local, the
// IETF protocol block, the documentation and benchmarking nets, multicast
// and reserved space; the shared 100.64.0.0/10 passes. IPv6: only global
// unicast (2000::/3) passes, less 2001::/23, 2001:db8::/32 and 2002::/16; a
// mapped IPv4 address is judged as that address. Any other text is refused.
bool is_blocked_address(std::string_view address);

// "localhost", "localhost.localdomain" (with or without a final dot) and
// every literal address is_blocked_address refuses, however libcurl lets it
// be spelt. Other host names pass: the address policy judges them at call.
bool is_blocked_host(std::string_view host);

// is_blocked_address with the system resolver, pinned by the transport.
platform::AddressPolicy public_address_policy();

// The chat-completion URL of a base URL: trimmed, trailing "/" removed,
// https with a host written as a plain name or literal, without user-info,
// that is not blocked (else the 400 UpstreamUrlNotHttps or
// UpstreamHostNotAllowed), and
// "/chat/completions" appended unless the path already ends with it. The
// text is returned as given, never re-serialised: its hash is signed.
std::string normalize_chat_url(std::string_view base_url);

}  // namespace tessaron::relay::services
