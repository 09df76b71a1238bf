#pragma once

// What a browser may do with the connector: which Host names it answers
// (against DNS rebinding), which page origins may call it (CORS, with the
// private-network preflight), and the refusal of every other cross-site
// request before routing.

#include <memory>
#include <string_view>

#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view LOCAL_CONNECTOR_CORS_REGEX =
    "^https?://(localhost|127\\.0\\.0\\.1|\\[::1\\])(:[0-9]+)?$";
inline constexpr std::string_view kHostRefusedDetail =
    "host header is not a local connector address";
inline constexpr std::string_view kOriginRefusedDetail = "cross-site request refused";
inline constexpr std::string_view kCorsAllowMethods = "GET, POST, OPTIONS";
// Besides our own, the headers OpenAI's client libraries send from a page:
// the organisation, project, beta and idempotency headers, a User-Agent
// where the browser lets a script set it, and the X-Stainless- family
// (language, package version, platform, retry count, time-out, helper),
// which grows with each release and is admitted as a family; a preflight's
// answer names the members it asked for after this list.
inline constexpr std::string_view kCorsAllowHeaders =
    "Accept, Authorization, Content-Type, X-Tessaron-Client, X-Tessaron-Tool, "
    "OpenAI-Organization, OpenAI-Project, OpenAI-Beta, Idempotency-Key, User-Agent";
inline constexpr std::string_view kCorsAllowedHeaderFamily = "x-stainless-";
// What a page's script may read of an answer: the request id, the wait of a
// refusal and a provider's rate-limit headers, as those clients read them.
inline constexpr std::string_view kCorsExposeHeaders =
    "Content-Type, x-request-id, retry-after, x-ratelimit-limit-requests, "
    "x-ratelimit-limit-tokens, x-ratelimit-remaining-requests, x-ratelimit-remaining-tokens, "
    "x-ratelimit-reset-requests, x-ratelimit-reset-tokens";
inline constexpr std::string_view kCorsMaxAgeSeconds = "600";

// The local origin pattern above: http or https, localhost, 127.0.0.1 or
// [::1], any port or none.
bool is_local_origin(std::string_view origin);

// An IPv4 literal, a bracketed IPv6 literal, "localhost" or exactly the
// configured host, each with or without a port.
bool is_allowed_host(std::string_view host_header, std::string_view configured_host);

// No Origin header, or one equal to "http://" and the request's Host.
bool is_same_origin_request(const platform::Request& request);

// The origin rules: same-origin requests pass, allowed origins get their
// CORS answers (and the private-network preflight), every other cross-site
// request is refused before routing.
void configure_connector_cors(platform::Router& router, const ConnectorSettings& start_settings);

// The Host check; installed last, so it wraps every other layer.
void install_local_host_check(platform::Router& router, const ConnectorSettings& start_settings);

}  // namespace tessaron::connector
