/*
 * Sends JSON posts to the relay and turns each outcome into either a JSON object or a
 * platform::HttpError. post_gateway_json builds the call from the runtime's settings, and
 * parse_body reads the answer before its status decides which result the caller gets. Separately,
 * parse_url splits an address into normalized parts, on which both URL checks rest. An address it
 * cannot parse fails both checks. Nothing here keeps state between calls.
 */
#include "connector/portal_gateway.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Scheme and host are lower case, the port is filled in even when the URL has none, and the path
// leaves out query and fragment. An IPv6 host keeps its brackets.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};

// std::stoi would accept a sign, so "+80" has to be refused before the conversion.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// scheme://host[:port][/path][?query][#fragment] with an http or https
// scheme. Anything a browser might read differently from us (a user part,
// a backslash, blanks or control characters) makes it none.
std::optional<UrlParts> parse_url(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = protocol::ascii_lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  auto rest = url.substr(scheme_end + 3);
  auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  parts.host = protocol::ascii_lower(host);
  if (port.empty()) {
    parts.port = parts.scheme == "https" ? 443 : 80;
  } else {
    // At most five digits keep std::stoi within range; the next check then refuses values such as
    // 0 or 65536.
    if (!is_digits(port) || port.size() > 5) return std::nullopt;
    parts.port = std::stoi(std::string(port));
    if (parts.port < 1 || parts.port > 65535) return std::nullopt;
  }
  auto after_authority = rest.substr(authority_end);
  parts.path = std::string(after_authority.substr(
      0, std::min(after_authority.find_first_of("?#"), after_authority.size())));
  return parts;
}

// An answer not labelled as JSON counts as readable and empty, so a successful one yields an empty
// object. Only text labelled JSON that does not parse clears the flag.
ordered_json parse_body(const platform::HttpAnswer& answer, bool* readable) {
  *readable = true;
  auto type = answer.headers.get("Content-Type");
  if (!type || !protocol::ascii_lower(*type).starts_with("application/json"))
    return ordered_json::object();
  auto body = protocol::parse_ordered_json_text(answer.body);
  if (body.is_discarded()) {
    *readable = false;
    return ordered_json::object();
  }
  return body;
}

}  // namespace

ordered_json post_gateway_json(const ConnectorRuntime& runtime, std::string_view base_url,
                               std::string_view path, const ordered_json& payload,
                               const std::optional<std::string>& bearer,
                               std::optional<std::chrono::milliseconds> total_timeout) {
  auto call = runtime.http_call("POST", without_trailing_slashes(base_url) + std::string(path));
  call.headers.push_back({"Accept", "application/json"});
  call.headers.push_back({"Content-Type", "application/json"});
  if (bearer) call.headers.push_back({"Authorization", "Bearer " + *bearer});
  call.body = protocol::compact_json_text(payload);
  // The shorter limit wins: with a 30 s connect time-out and a 5 s total, connecting gets 5 s. A
  // larger total does not lengthen the other two.
  if (total_timeout) {
    call.total_timeout = *total_timeout;
    call.connect_timeout = std::min(call.connect_timeout, *total_timeout);
    call.idle_timeout = std::min(call.idle_timeout, *total_timeout);
  }
  platform::HttpAnswer answer;
  try {
    answer = runtime.transport().send(call);
  } catch (const platform::HttpClientError&) {
    throw platform::HttpError(502, std::string(kGatewayUnreachableDetail));
  }
  bool readable = true;
  auto body = parse_body(answer, &readable);
  // Status comes before readability, so a 500 with a broken body is still reported as 500, not as
  // 502.
  if (answer.status >= 400) {
    if (body.is_object()) {
      auto detail = body.find("detail");
      if (detail != body.end() && protocol::is_truthy(*detail))
        throw platform::HttpError::with_json_detail(answer.status, *detail);
    }
    throw platform::HttpError(
        answer.status, std::string(kGatewayRequestFailedPrefix) + std::to_string(answer.status));
  }
  if (!readable || !body.is_object())
    throw platform::HttpError(502, std::string(kGatewayResponseInvalidDetail));
  return body;
}

bool url_continues_base(std::string_view url, std::string_view base_url) {
  auto base = parse_url(without_trailing_slashes(base_url));
  auto target = parse_url(url);
  if (!base || !target) return false;
  if (base->scheme != target->scheme || base->host != target->host || base->port != target->port)
    return false;
  if (base->path.empty()) return true;
  return target->path == base->path || target->path.starts_with(base->path + "/");
}

bool is_openable_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (url.starts_with("https://")) return true;
  // An explicit port right after the loopback name, so that neither a user
  // part ("http://127.0.0.1:x@elsewhere/") nor a longer host name passes.
  bool loopback_prefix =
      url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:");
  return loopback_prefix && (parts->host == "127.0.0.1" || parts->host == "localhost");
}

}  // namespace tessaron::connector
