/*
 * Checks model identifiers and turns an operator's base URL into the two endpoint URLs, rebuilding
 * the address from its parsed parts rather than appending to the given text.
 */
#include "relay/services/model_detection_probe.hpp"

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"

namespace tessaron::relay::services {
namespace {

// Explicit ranges keep the answer independent of the locale and make non-ASCII bytes fail.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_model_identifier(std::string_view model) {
  if (model.empty() || model.size() > kMaxModelIdentifierLength || !is_ascii_alnum(model[0])) {
    return false;
  }
  for (char c : model.substr(1)) {
    if (!is_ascii_alnum(c) && std::string_view("._:/+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<DetectionTargetUrls> detection_target_urls(std::string_view base_url) {
  auto parts = platform::split_url(protocol::ascii_trim(base_url));
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
      !parts->user.empty() || !parts->password.empty() || parts->query || parts->fragment ||
      (parts->port && (*parts->port < 0 || *parts->port > 65535))) {
    return std::nullopt;
  }
  std::string origin = parts->scheme + "://";
  // An IPv6 host contains colons, so without brackets its last group would read as the port.
  if (parts->host.find(':') != std::string::npos) {
    origin += "[" + parts->host + "]";
  } else {
    origin += parts->host;
  }
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  // Dropping all trailing slashes avoids doubled ones: the path /v1// gives /v1/models, and a bare
  // / gives /models.
  std::string_view path = parts->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  origin += path;
  return DetectionTargetUrls{origin + "/models", origin + "/chat/completions"};
}

}  // namespace tessaron::relay::services
