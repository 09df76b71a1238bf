#pragma once

// The connector's one small JSON client for the relay's portal routes, and
// the URL checks that decide what the connector hands to the system browser.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector_runtime.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kGatewayRequestFailedPrefix = "gateway request failed: ";
inline constexpr std::string_view kGatewayResponseInvalidDetail = "gateway response is invalid";
// No HTTP answer at all (refused, unresolvable, timed out).
inline constexpr std::string_view kGatewayUnreachableDetail = "gateway is unreachable";

// POSTs `payload` as JSON to the base URL (trailing slashes removed) and
// `path`, with "Bearer " and the bearer when one is given (a secret: never
// logged), and returns the answer's JSON object. `total_timeout` bounds the
// whole call on top of the settings' time-out. Throws platform::HttpError:
// the relay's status with its `detail` (any JSON type) or "gateway request
// failed: <status>" for status 400 or more; 502 for a body that is not an
// object or for no answer at all.
nlohmann::ordered_json post_gateway_json(
    const ConnectorRuntime& runtime, std::string_view base_url, std::string_view path,
    const nlohmann::ordered_json& payload, const std::optional<std::string>& bearer = std::nullopt,
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// The hand-off URL lies under the base: the same scheme, host and port, and
// a path equal to the base's or continuing it after a "/". No user part,
// blanks, control characters or backslashes in either.
bool url_continues_base(std::string_view url, std::string_view base_url);

// What the system browser may be given: any https URL, or plain http to
// 127.0.0.1 or localhost with an explicit port.
bool is_openable_url(std::string_view url);

}  // namespace tessaron::connector
