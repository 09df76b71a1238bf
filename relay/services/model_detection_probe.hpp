#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::services {

inline constexpr std::size_t kMaxModelIdentifierLength = 200;

// 1 to 200 ASCII characters: a letter or digit, then letters, digits or any
// of . _ : / + -
bool is_valid_model_identifier(std::string_view model);

struct DetectionTargetUrls {
  std::string models_url;
  std::string chat_url;
};

// The two endpoints of an OpenAI-compatible base URL, or nothing when the
// URL is not a plain http or https address: user names, passwords, queries
// and fragments are refused so a key can never be sent somewhere the
// operator did not write down. Private and loopback hosts are allowed.
std::optional<DetectionTargetUrls> detection_target_urls(std::string_view base_url);

}  // namespace tessaron::relay::services
