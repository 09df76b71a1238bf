/*
 * Puts two layers around a router, one judging the Host header and one the Origin header; each
 * either answers itself or calls the next. The Host check has to be outermost, because the
 * same-origin test compares Origin with the Host and so relies on a Host already accepted. A
 * cross-origin request is put to OriginRules, then gets a preflight answer or goes on to its
 * route, whose answer receives the CORS headers. Both layers hold copies of the start settings, so
 * later changes to the settings do not reach them.
 */
#include "connector/browser_origins.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ascii_text.hpp"

namespace tessaron::connector {
namespace {

// An empty string is no number, which is how a host ending in a bare colon gets refused. The limit
// is on the length, not on the value.
bool all_digits(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// inet_pton needs a terminated string, hence the copy. It takes only the full four-part form, so
// "127.1" is no literal here.
bool is_ipv4_literal(std::string_view text) {
  in_addr out{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  in6_addr out{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

// An OPTIONS request without the announcing header is no preflight and goes on to the routes like
// any other call.
bool is_preflight(const platform::Request& request) {
  return request.method() == "OPTIONS" &&
         request.header("Access-Control-Request-Method").has_value();
}

// The route a request (or the request a preflight announces) reaches.
bool targets_health_read(const platform::Request& request) {
  if (request.path() != "/health") return false;
  // A preflight's own method is OPTIONS, so the announced one is judged instead: OPTIONS on
  // /health announcing GET counts as a health read, announcing POST does not.
  std::string method = request.method();
  if (is_preflight(request))
    method = protocol::ascii_trim(*request.header("Access-Control-Request-Method"));
  return method == "GET" || method == "HEAD";
}

platform::Response refusal(int status, std::string_view detail) {
  nlohmann::ordered_json body = {{"detail", detail}};
  return platform::Response::json(body, status);
}

// The names of kCorsAllowHeaders, lower-cased.
const std::vector<std::string>& allowed_header_names() {
  // Derived from the same constant the preflight answer sends, so the names checked and the names
  // advertised cannot drift apart.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::string_view list = kCorsAllowHeaders;
    while (!list.empty()) {
      auto comma = list.find(',');
      out.push_back(protocol::ascii_lower(protocol::ascii_trim(list.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }();
  return names;
}

// The family members a preflight asks for, in its order, or none when it
// asks for a header outside the list and the family.
std::optional<std::vector<std::string>> requested_family_headers(std::string_view requested) {
  const auto& allowed = allowed_header_names();
  std::vector<std::string> family;
  while (!requested.empty()) {
    auto comma = requested.find(',');
    auto name = protocol::ascii_lower(protocol::ascii_trim(requested.substr(0, comma)));
    // The bare prefix is not a member: it falls through to the list test and is refused there.
    // "Content-Type, X-Stainless-Lang, x-stainless-lang" returns one entry, "x-stainless-lang". An
    // empty result means nothing extra to name, unlike nullopt, which refuses the preflight.
    if (name.starts_with(kCorsAllowedHeaderFamily) &&
        name.size() > kCorsAllowedHeaderFamily.size()) {
      if (std::find(family.begin(), family.end(), name) == family.end()) family.push_back(name);
    } else if (!name.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return family;
}

struct OriginRules {
  std::vector<std::string> extra_origins;
  bool allow_localhost = true;

  // With localhost off and no extra origins, every cross-origin request is refused.
  bool cors_installed() const { return allow_localhost || !extra_origins.empty(); }

  bool allows(std::string_view origin, const platform::Request& request) const {
    if (!cors_installed()) return false;
    if (allow_localhost && is_local_origin(origin)) return true;
    for (const auto& extra : extra_origins) {
      if (extra != origin) continue;
      // "null" is every sandboxed frame and file:// page of any site; only
      // the launcher page's health fallback needs it.
      return origin != "null" || targets_health_read(request);
    }
    return false;
  }
};

// Call only once is_preflight() holds and the origin is allowed: the method header is dereferenced
// without a test.
platform::Response preflight_answer(const OriginRules& rules, const platform::Request& request,
                                    std::string_view origin) {
  auto method = protocol::ascii_trim(*request.header("Access-Control-Request-Method"));
  if (method != "GET" && method != "POST" && method != "OPTIONS") {
    return platform::Response::text("Disallowed CORS method", 400);
  }
  std::string allow_headers(kCorsAllowHeaders);
  if (auto headers = request.header("Access-Control-Request-Headers")) {
    auto family = requested_family_headers(*headers);
    if (!family) return platform::Response::text("Disallowed CORS headers", 400);
    for (const auto& name : *family) allow_headers += ", " + name;
  }
  auto answer = platform::Response::text("OK", 200);
  answer.header("Access-Control-Allow-Origin", std::string(origin));
  // The answer echoes the caller's origin, so a cache must not hand it to a page of another
  // origin.
  answer.header("Vary", "Origin");
  answer.header("Access-Control-Allow-Methods", std::string(kCorsAllowMethods));
  answer.header("Access-Control-Allow-Headers", std::move(allow_headers));
  answer.header("Access-Control-Max-Age", std::string(kCorsMaxAgeSeconds));
  auto private_network = request.header("Access-Control-Request-Private-Network");
  // Granted only while localhost origins are allowed; a setup with extra origins alone leaves the
  // header out.
  if (rules.allow_localhost && private_network &&
      protocol::ascii_lower(*private_network) == "true") {
    answer.header("Access-Control-Allow-Private-Network", "true");
  }
  return answer;
}

}  // namespace

bool is_local_origin(std::string_view origin) {
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
  } else {
    return false;
  }
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!origin.starts_with(host)) continue;
    auto rest = origin.substr(host.size());
    if (rest.empty()) return true;
    return rest.front() == ':' && all_digits(rest.substr(1), rest.size());
  }
  return false;
}

bool is_allowed_host(std::string_view host, std::string_view configured_host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // The colons inside an IPv6 literal would confuse the port split below, so brackets are handled
  // first: "[::1]:8080" is checked as port "8080" and address "::1".
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1), 5))) return false;
    return is_ipv6_literal(host.substr(1, close - 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1), 5)) return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  // Any IPv4 literal will do, since rebinding needs a DNS name to point elsewhere; among names
  // only localhost and the configured one pass.
  return is_ipv4_literal(name) || platform::iequals(name, "localhost") ||
         (!configured_host.empty() && platform::iequals(name, configured_host));
}

bool is_same_origin_request(const platform::Request& request) {
  auto origin = request.header("Origin");
  if (!origin) return true;
  // Host carries its port, so a page on another port of the same machine is cross-origin, and so
  // is an https one.
  auto own = "http://" + std::string(request.host());
  return platform::iequals(*origin, own);
}

void configure_connector_cors(platform::Router& router, const ConnectorSettings& start_settings) {
  OriginRules rules{cors_extra_origins(start_settings), start_settings.cors_allow_localhost};
  router.use([rules](platform::Request& request, const platform::Next& next) -> platform::Response {
    auto origin = request.header("Origin");
    if (!origin || is_same_origin_request(request)) return next(request);
    std::string origin_text(*origin);
    // Comes before the preflight branch, so a refused origin gets no CORS headers and
    // preflight_answer() sees only allowed ones.
    if (!rules.allows(origin_text, request)) return refusal(403, kOriginRefusedDetail);
    if (is_preflight(request)) return preflight_answer(rules, request, origin_text);
    auto answer = next(request);
    answer.headers().set("Access-Control-Allow-Origin", origin_text);
    answer.headers().set("Access-Control-Expose-Headers", std::string(kCorsExposeHeaders));
    // Added rather than set, to leave room for a Vary the route gave itself.
    answer.headers().add("Vary", "Origin");
    return answer;
  });
}

void install_local_host_check(platform::Router& router, const ConnectorSettings& start_settings) {
  // Outermost: a rebound name never reaches the routes or the origin rules.
  std::string configured_host = start_settings.host;
  router.use([configured_host](platform::Request& request,
                               const platform::Next& next) -> platform::Response {
    if (!is_allowed_host(request.host(), configured_host)) return refusal(400, kHostRefusedDetail);
    return next(request);
  });
}

}  // namespace tessaron::connector
