/*
 * Splits a URL with libcurl's own parser and copies the pieces into a UrlParts. split_url parses
 * the text once into a handle, reads each component through part, then normalises what callers
 * compare: scheme and host in lower case, brackets off, port as a number. A text that libcurl
 * refuses, or that leaves scheme or host empty, gives nothing.
 */
#include "platform/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "platform/http_client.hpp"

namespace tessaron::platform {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the component out and frees libcurl's buffer. A missing component and a failed read both
// come back as nothing, so each caller picks its own default.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  init_http_client();
  // libcurl reads a C string: an embedded NUL would cut the text short and
  // let the judged URL differ from the one given.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // A string_view need not end in a NUL, and curl_url_set needs a C string.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  CURLU* h = handle.get();
  UrlParts parts;
  parts.scheme = lower(part(h, CURLUPART_SCHEME).value_or(""));
  parts.user = part(h, CURLUPART_USER).value_or("");
  parts.password = part(h, CURLUPART_PASSWORD).value_or("");
  std::string host = part(h, CURLUPART_HOST, CURLU_URLDECODE).value_or("");
  // For example, "[::1]" has five characters and becomes the three of "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  parts.host = lower(std::move(host));
  parts.zone_id = part(h, CURLUPART_ZONEID).value_or("");
  // No default-port flag is passed, so a URL without a port leaves the field empty even when its
  // scheme has a usual one.
  if (auto port = part(h, CURLUPART_PORT)) {
    int value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // from_chars stops quietly at the first non-digit, so the end pointer is checked too.
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    parts.port = value;
  }
  parts.path = part(h, CURLUPART_PATH).value_or("/");
  parts.query = part(h, CURLUPART_QUERY);
  parts.fragment = part(h, CURLUPART_FRAGMENT);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace tessaron::platform
