#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "relay/services/model_detection/model_detection_records.hpp"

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
// URL is not a plain https address that the upstream URL rule takes
// (normalize_chat_url): user names, passwords, queries and fragments are
// refused so a key can never be sent somewhere the operator did not write
// down, and loopback, private and otherwise local hosts are refused like
// every other URL the relay is told to call.
std::optional<DetectionTargetUrls> detection_target_urls(std::string_view base_url);

// A probe stopped through its stop token: never a result, since nothing was
// judged.
class ModelDetectionCancelled : public std::runtime_error {
 public:
  ModelDetectionCancelled() : std::runtime_error("model detection was cancelled") {}
};

// Lists the target's models, then makes one small streaming chat call, and
// judges connectivity, model identity, true streaming and usage reporting.
// Every outcome of the target or of a bad configuration is a result; the
// result never holds the key, the URL, the prompt or the answer text.
ModelDetectionResult detect_openai_compatible_model(
    std::string_view base_url, std::string_view api_key, std::string_view model,
    std::chrono::milliseconds timeout, platform::HttpTransport& transport,
    const platform::AddressPolicy& policy, const platform::Clock& clock,
    platform::MonotonicClock monotonic, std::stop_token stop = {});

}  // namespace tessaron::relay::services
