#pragma once

// The portal session every portal route family shares: where a request
// carries its token, the account behind it, the session cookie, the relay's
// own base URL as the caller saw it, and the e-mail rules of portal
// accounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/portal_records.hpp"
#include "relay/services/portal/portal_service.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view PORTAL_SESSION_COOKIE = "tn_session";
inline constexpr std::string_view PORTAL_SESSION_FAILURE_LABEL = "portal-session";
using services::PORTAL_ROLE_CHANNEL;
using services::PORTAL_ROLE_USER;

// A user-role profile whose relay account link is missing.
using services::USER_ACCOUNT_NOT_LINKED_DETAIL;

// A bearer header ("bearer" in any case, then a non-blank rest) wins; else
// the cookie; both trimmed. A header holding the scheme word alone falls
// back to the cookie.
std::optional<std::string> portal_session_token(const platform::Request& request);
// A session token or an Authorization header of any form: what a failed
// session check may count toward the failure window.
bool presents_portal_credential(const platform::Request& request);

// SameSite=Strict keeps other sites' pages from sending the session cookie,
// not other origins of the same site (sibling subdomains, other local
// ports). A request that changes state on the cookie's session (no bearer
// header) and comes from an origin other than the relay's own, by its
// Origin header or a Sec-Fetch-Site of "cross-site" or "same-site", is
// refused 403, before the session is looked up and without counting.
// Forwarded headers count only when `trust_forwarded` (RELAY_TRUST_FORWARDED_FOR).
void refuse_cross_origin_cookie_use(const platform::Request& request, bool trust_forwarded);

// The account behind a live session of an active account; records the use.

std::optional<store::PortalSessionAccount> optional_portal_account(
    const RelayRuntime& runtime, const platform::Request& request);
// No live session: one failure counted under "portal-session", then 401; a
// role given and not held: 403.
store::PortalSessionAccount require_portal_account(
    const RelayRuntime& runtime, const platform::Request& request,
    std::optional<std::string_view> role = std::nullopt);

// The connection itself is TLS, or, with forwarded headers trusted
// (RELAY_TRUST_FORWARDED_FOR), the first x-forwarded-proto entry is "https"
// (any case). An untrusted header would let any client choose the cookie's
// Secure flag, the origin the cross-origin check compares with and the base
// URLs the relay hands out.
bool is_request_https(const platform::Request& request, bool trust_forwarded);
// "http(s)://" and the Host header, else the local address and port (IPv6
// in brackets); no path and no trailing "/". X-Forwarded-Host is not read.
std::string request_base_url(const platform::Request& request, bool trust_forwarded);

// The session cookie with Max-Age = max(0, expires_at - now).
platform::Cookie portal_session_cookie(const platform::Request& request, bool trust_forwarded,
                                       std::string token, std::int64_t expires_at,
                                       std::int64_t now);
void set_portal_session_cookie(platform::Response& response, const platform::Request& request,
                               bool trust_forwarded, std::string token, std::int64_t expires_at,
                               std::int64_t now);
// Deletes the cookie with the attributes it was set with.
void clear_portal_session_cookie(platform::Response& response, const platform::Request& request,
                                 bool trust_forwarded);

using services::normalize_portal_email;
using services::portal_profile_from_row;
// One or more characters that are neither "@" nor white space, "@", one or
// more, ".", one or more; the last "." after the "@" need not be the only one.
bool is_valid_portal_email(std::string_view email);

}  // namespace tessaron::relay::http
