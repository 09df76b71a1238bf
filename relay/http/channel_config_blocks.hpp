#pragma once

// What a channel operator enters in an OpenAI-compatible gateway (NewAPI,
// One API and the like): the upstream provider presets, the distribution key
// modes, the configuration block with the relay's endpoints and the
// "secure-" model names a channel offers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/channel_records.hpp"
#include "protocol/record.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view FALLBACK_SECURE_MODEL = "secure-deepseek-v4-flash";
inline constexpr std::string_view CHANNEL_KEY_HINT = "登录渠道商工作台后轮换渠道 Key 才会再次显示";
inline constexpr std::string_view KEY_MODE_WITH_CREDENTIAL = "channel_gateway_token_broker";
inline constexpr std::string_view KEY_MODE_PENDING_KEY = "channel_gateway_token_broker_pending_key";
inline constexpr std::string_view KEY_MODE_GATEWAY = "gateway_token_broker";

// The five presets in their fixed order.
const std::vector<protocol::ProviderPreset>& provider_presets();
// The preset of that provider code, else the first ("deepseek").
const protocol::ProviderPreset& provider_preset_by_id(std::string_view provider);
// The three distribution key modes in their fixed order, each an object
// {code, label, api_key_prefix, custody}.
std::vector<protocol::JsonObject> channel_distribution_key_modes();

struct ChannelConfigInput {
  // The relay's base URL as the caller saw it, without trailing "/".
  std::string gateway_base_url{};
  // Given only in the answer that made or rotated the key.
  std::optional<std::string> channel_key{};
  std::optional<std::string> model{};
  std::vector<std::string> models{};
  bool upstream_configured = false;
  std::optional<std::string> upstream_key_mode{};
};
// The block, keys in their fixed order; "api_key" with a key, else
// "api_key_hint", never both.
protocol::JsonObject channel_newapi_config(const ChannelConfigInput& input);

// Each non-blank name as its "secure-" alias, first occurrence kept.
std::vector<std::string> normalize_secure_models(const std::vector<std::string>& models);
// The channel's active route models; none (or an unknown channel): the
// fallback's alias alone.
std::vector<std::string> active_channel_models(const RelayRuntime& runtime,
                                               std::string_view channel_id,
                                               std::string_view fallback_model);
// For distribution callers' model list: unknown channel, nothing; the
// active route models; else nothing when routes are required, or the
// relay's default upstream model's alias.
std::vector<std::string> distribution_channel_models(const RelayRuntime& runtime,
                                                     std::string_view channel_id);

// The channel's summary as the operator's list shows it; 404 "linked channel
// not found" when there is none.
protocol::AdminChannelSummary portal_channel_summary(const RelayRuntime& runtime,
                                                     std::string_view channel_id);

}  // namespace tessaron::relay::http
