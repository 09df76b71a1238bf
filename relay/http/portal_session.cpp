/*
 * Finds the portal session token in a request, resolves it to an account and builds the cookie
 * that carries it. A guarded request passes the cross-origin check first, then the session lookup,
 * then the role check. The same base URL and HTTPS decision serve the origin comparison and the
 * cookie's Secure flag, so a change to how forwarded headers are read affects both.
 */
#include "relay/http/portal_session.hpp"

#include <algorithm>

#include "protocol/ascii_text.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"

namespace tessaron::relay::http {
namespace {

bool is_email_char(char c) { return c != '@' && !protocol::is_ascii_space(c); }

// The empty test is needed because all_of is true for an empty range.
bool all_email_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_email_char);
}

// An address with a colon is taken as IPv6 and bracketed, so that its own colons stay apart from
// the port's: "::1" on port 8080 gives "[::1]:8080".
std::string host_of_local_address(const platform::Request& request) {
  const std::string& address = request.local_address();
  const std::string port = std::to_string(request.local_port());
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

std::optional<std::string> cookie_session_token(const platform::Request& request) {
  // A cookie that is blank after trimming counts as no token, so no lookup is made for it.
  if (const auto cookie = request.cookie(PORTAL_SESSION_COOKIE)) {
    const std::string_view value = protocol::ascii_trim(*cookie);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool changes_state(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

std::optional<std::string> portal_session_token(const platform::Request& request) {
  if (auto token = bearer_token(request)) return token;
  return cookie_session_token(request);
}

void refuse_cross_origin_cookie_use(const platform::Request& request, bool trust_forwarded) {
  // A bearer header has to be added by the caller's code, while browsers attach cookies by
  // themselves; the check therefore concerns state changes that rest on the cookie.
  if (!changes_state(request.method()) || bearer_token(request) || !cookie_session_token(request)) {
    return;
  }
  bool foreign = false;
  if (const auto site = request.header("sec-fetch-site")) {
    const std::string value = protocol::ascii_lower(protocol::ascii_trim(*site));
    // "same-origin" and "none" are not foreign. Without either header the flag stays false.
    foreign = value == "cross-site" || value == "same-site";
  }
  if (const auto origin = request.header("origin")) {
    // Both sides are lower-cased before they are compared as whole strings, scheme and port
    // included. An Origin of "null" matches no base URL and is refused.
    foreign = foreign || protocol::ascii_lower(protocol::ascii_trim(*origin)) !=
                             protocol::ascii_lower(request_base_url(request, trust_forwarded));
  }
  if (foreign) refuse(Refusal::CrossOriginRefused);
}

bool presents_portal_credential(const platform::Request& request) {
  return presents_authorization(request) || portal_session_token(request).has_value();
}

std::optional<store::PortalSessionAccount> optional_portal_account(
    const RelayRuntime& runtime, const platform::Request& request) {
  const auto token = portal_session_token(request);
  if (!token) return std::nullopt;
  return runtime.portal->session_account(*token);
}

store::PortalSessionAccount require_portal_account(const RelayRuntime& runtime,
                                                   const platform::Request& request,
                                                   std::optional<std::string_view> role) {
  // Must stay ahead of the lookup, since a lookup that finds a session also records its use.
  refuse_cross_origin_cookie_use(request, runtime.settings.trust_forwarded_for);
  auto account = optional_portal_account(runtime, request);
  if (!account) {
    // A request that shows no credential is just not logged in, so it gets the refusal without
    // adding to the failure count.
    if (presents_portal_credential(request)) {
      record_auth_failure(runtime, client_source(request, runtime.settings),
                          PORTAL_SESSION_FAILURE_LABEL);
    }
    refuse(Refusal::LoginRequired);
  }
  // The session is valid at this point, so a wrong role is refused without being counted as a
  // failure.
  if (role && account->account.role != *role) {
    refuse(Refusal::RoleNotAllowed);
  }
  return std::move(*account);
}

bool is_request_https(const platform::Request& request, bool trust_forwarded) {
  if (const auto proto = trust_forwarded ? request.header("x-forwarded-proto") : std::nullopt) {
    // Without a comma find gives npos, and substr then takes the whole value. For "https, http"
    // the first entry is "https".
    const std::string_view first = proto->substr(0, proto->find(','));
    if (protocol::ascii_lower(protocol::ascii_trim(first)) == "https") return true;
  }
  // A forwarded value other than "https" does not decide the matter; the connection itself does.
  return request.is_tls();
}

std::string request_base_url(const platform::Request& request, bool trust_forwarded) {
  const std::string_view scheme =
      is_request_https(request, trust_forwarded) ? "https://" : "http://";
  const std::string_view host = request.host();
  return std::string(scheme) + (host.empty() ? host_of_local_address(request) : std::string(host));
}

platform::Cookie portal_session_cookie(const platform::Request& request, bool trust_forwarded,
                                       std::string token, std::int64_t expires_at,
                                       std::int64_t now) {
  return platform::Cookie{.name = std::string(PORTAL_SESSION_COOKIE),
                          .value = std::move(token),
                          .max_age = std::max<std::int64_t>(0, expires_at - now),
                          .path = "/",
                          .http_only = true,
                          .secure = is_request_https(request, trust_forwarded),
                          .same_site = "Strict"};
}

void set_portal_session_cookie(platform::Response& response, const platform::Request& request,
                               bool trust_forwarded, std::string token, std::int64_t expires_at,
                               std::int64_t now) {
  response.set_cookie(
      portal_session_cookie(request, trust_forwarded, std::move(token), expires_at, now));
}

void clear_portal_session_cookie(platform::Response& response, const platform::Request& request,
                                 bool trust_forwarded) {
  // Built by the same function as the cookie that was set, because a browser replaces a cookie
  // only when name, domain and path match.
  response.delete_cookie(portal_session_cookie(request, trust_forwarded, {}, 0, 0));
}

bool is_valid_portal_email(std::string_view email) {
  // Splitting at the first "@" leaves a second one in the domain, where the character check
  // rejects it.
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (!all_email_chars(local) || !all_email_chars(domain)) return false;
  // Some "." with a character on each side within the domain.
  const std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

}  // namespace tessaron::relay::http
