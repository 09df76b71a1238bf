/*
 * Derives a model list URL from a stored chat URL, sends one GET there with the key and turns the
 * result into a status with an optional error code. An answer is judged by its HTTP status; a
 * transport error is caught and mapped to a failed outcome instead. The provider label and the
 * note are separate lookups that send nothing, and the note is chosen from a probe's status and
 * code.
 */
#include "relay/services/upstream/upstream_probe.hpp"

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::services {
namespace {

// An error body is never shown; a small cap keeps a chatty one cheap.
constexpr std::size_t kProbeBodyCap = 64 * 1024;

// 404 and 405 are taken out before the rejections because they speak about the path or method, not
// about the key. Other statuses from 400 up are rejections: 401 gives auth_failed, 503 gives
// upstream_server_error, and 422 keeps the default request_rejected.
UpstreamProbeResult outcome_for_status(int status) {
  if (status < 400) return {std::string(PROBE_STATUS_REACHABLE), std::nullopt};
  if (status == 404 || status == 405) {
    return {std::string(PROBE_STATUS_NOT_VERIFIED), std::string(PROBE_ERROR_METADATA_UNAVAILABLE)};
  }
  std::string code = "request_rejected";
  if (status == 401 || status == 403) {
    code = "auth_failed";
  } else if (status == 408) {
    code = "timeout";
  } else if (status == 429) {
    code = "rate_limited";
  } else if (status >= 500 && status <= 599) {
    code = "upstream_server_error";
  }
  return {std::string(PROBE_STATUS_REJECTED), std::move(code)};
}

}  // namespace

std::string upstream_metadata_probe_url(std::string_view chat_url) {
  const std::string_view url = protocol::ascii_trim(chat_url);
  std::string scheme;
  std::string_view rest = url;
  // Only a colon followed by two slashes ends a scheme. In "host:8443/v1" the colon belongs to the
  // port, so the scheme stays empty and the text is kept whole.
  if (const auto colon = url.find(':');
      colon != std::string_view::npos && url.substr(colon + 1).starts_with("//")) {
    scheme = protocol::ascii_lower(url.substr(0, colon));
    rest = url.substr(colon + 3);
  }
  const auto netloc_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, netloc_end);
  std::string_view path =
      netloc_end == std::string_view::npos ? std::string_view{} : rest.substr(netloc_end);
  path = path.substr(0, path.find_first_of("?#"));
  // Parameters belong to the last segment only.
  const auto last_slash = path.rfind('/');
  // Searching from the last slash leaves earlier segments alone: "/a;b/c;d" becomes "/a;b/c".
  if (const auto params = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
      params != std::string_view::npos) {
    path = path.substr(0, params);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  // The suffix matches only once trailing slashes are gone, and removing it can expose more:
  // "/v1//chat/completions/" is cut to "/v1/" here and to "/v1" by the second loop.
  if (path.ends_with(CHAT_COMPLETIONS_PATH)) path.remove_suffix(CHAT_COMPLETIONS_PATH.size());
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out = scheme.empty() ? std::string{} : scheme + "://";
  out += netloc;
  out += path;
  out += "/models";
  return out;
}

std::string upstream_provider_label(std::string_view url) {
  const auto parts = platform::split_url(protocol::ascii_trim(url));
  const std::string host = parts ? parts->host : std::string{};
  if (host.find("newapi") != std::string::npos) return "newapi";
  if (host.find("deepseek") != std::string::npos) return "deepseek";
  return "openai-compatible";
}

std::string_view upstream_probe_note(std::string_view status,
                                     const std::optional<std::string>& error_code) {
  if (status == PROBE_STATUS_REACHABLE) return PROBE_NOTE_REACHABLE;
  if (error_code == PROBE_ERROR_METADATA_UNAVAILABLE) return PROBE_NOTE_METADATA_UNAVAILABLE;
  return PROBE_NOTE_OTHER;
}

UpstreamProbeResult probe_upstream(platform::HttpTransport& transport,
                                   const platform::AddressPolicy& policy, std::string_view chat_url,
                                   std::string_view api_key, std::chrono::milliseconds timeout) {
  platform::HttpCall call;
  call.method = "GET";
  call.url = upstream_metadata_probe_url(chat_url);
  call.headers = {{"Authorization", "Bearer " + std::string(api_key)},
                  {"Accept", "application/json"},
                  {std::string(PROBE_HEADER_NAME), std::string(PROBE_HEADER_VALUE)}};
  call.connect_timeout = timeout;
  call.idle_timeout = timeout;
  call.total_timeout = timeout;
  call.protocols = platform::AllowedProtocols::kHttpsOnly;
  call.max_body_bytes = kProbeBodyCap;
  call.address_policy = policy;
  try {
    auto stream = transport.open(call);
    const int status = stream->status();
    stream->close();
    return outcome_for_status(status);
  } catch (const platform::HttpClientError& e) {
    // A time-out in the transport shares its code with an upstream's 408, but the status differs:
    // failed here, rejected there.
    if (e.kind() == platform::HttpClientError::Kind::kTimeout) {
      return {std::string(PROBE_STATUS_FAILED), "timeout"};
    }
    return {std::string(PROBE_STATUS_FAILED), "network_error"};
  }
}

}  // namespace tessaron::relay::services
