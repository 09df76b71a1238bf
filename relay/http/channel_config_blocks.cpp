/*
 * Builds the settings a channel operator copies into an OpenAI-compatible gateway, together with
 * the model names that go into them. Model names from routes, requests or settings are turned into
 * secure aliases and deduplicated, with fallbacks when none remain. channel_newapi_config then
 * combines the names with endpoints derived from the relay's base URL and with either the channel
 * key or a hint. Presets and key modes are fixed tables, while route and channel data come from
 * the admin service.
 */
#include "relay/http/channel_config_blocks.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin/admin_service.hpp"

namespace tessaron::relay::http {
namespace {

// These paths start with a slash and are appended directly to the base URL, which is why that URL
// must not end in one.
constexpr std::string_view kDistributionPath = "/v1/distribution";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
constexpr std::string_view kApiKeyRule =
    "Use sch_ for platform-managed upstream keys, or tnk_ for sealed runtime upstream keys.";

struct KeyMode {
  std::string_view code;
  std::string_view label;
  std::string_view api_key_prefix;
  std::string_view custody;
};

constexpr KeyMode kKeyModes[] = {
    {"platform_managed", "Platform managed Key", "sch_",
     "Tessaron stores the encrypted upstream provider key and NewAPI / One API stores only the "
     "sch_ distribution key."},
    {"tessaron_key", "Tessaron Key", "tnk_",
     "Tessaron does not store the upstream provider key in the database; NewAPI / One API sends "
     "tnk_ and Tessaron decrypts it only at runtime."},
    {"tee_kms_managed", "TEE / KMS managed", "enterprise_attested",
     "Enterprise custody mode for KMS/HSM/TEE integration with remote attestation and audit "
     "evidence."},
};

// The secure aliases of the channel's active routes; absent for an unknown
// channel.
std::optional<std::vector<std::string>> active_route_models(const RelayRuntime& runtime,
                                                            std::string_view channel_id) {
  // Two kinds of "no models" are kept apart: an absent result means the channel is unknown, an
  // empty list means it exists but has no active route. distribution_channel_models depends on the
  // difference.
  auto names = runtime.admin->active_route_models(channel_id);
  if (!names) return std::nullopt;
  return normalize_secure_models(*names);
}

}  // namespace

// The order matters beyond display, since provider_preset_by_id falls back to the first entry. The
// table is built once and lives until the program ends, so references into it stay valid.
const std::vector<protocol::ProviderPreset>& provider_presets() {
  static const std::vector<protocol::ProviderPreset> presets{
      {"deepseek", "DeepSeek", "https://api.deepseek.com", "deepseek-v4-flash",
       "secure-deepseek-v4-flash", "填入渠道商专用 DeepSeek API Key"},
      {"openai", "OpenAI", "https://api.openai.com/v1", "gpt-4o-mini", "secure-gpt-4o-mini",
       "填入渠道商专用 OpenAI API Key"},
      {"newapi", "NewAPI", "https://newapi.example.com/v1", "deepseek-v4-flash",
       "secure-deepseek-v4-flash", "填入托管在可信 NewAPI 上游中的渠道商专用 API Key"},
      {"oneapi", "One API", "https://oneapi.example.com/v1", "deepseek-v4-flash",
       "secure-deepseek-v4-flash", "填入托管在可信 One API 上游中的渠道商专用 API Key"},
      {"compatible", "OpenAI-compatible", "https://llm.example.com/v1", "provider-model",
       "secure-provider-model", "填入兼容 OpenAI 协议的上游 API Key"},
  };
  return presets;
}

// Matches the code exactly, including case: "openai" finds its preset, but "OpenAI" gets the
// deepseek one. The caller gets no sign that the fallback was used.
const protocol::ProviderPreset& provider_preset_by_id(std::string_view provider) {
  const auto& presets = provider_presets();
  const auto found = std::find_if(presets.begin(), presets.end(),
                                  [&](const auto& preset) { return preset.provider == provider; });
  return found == presets.end() ? presets.front() : *found;
}

std::vector<protocol::JsonObject> channel_distribution_key_modes() {
  std::vector<protocol::JsonObject> out;
  for (const auto& mode : kKeyModes) {
    out.emplace_back(nlohmann::ordered_json{{"code", mode.code},
                                            {"label", mode.label},
                                            {"api_key_prefix", mode.api_key_prefix},
                                            {"custody", mode.custody}});
  }
  return out;
}

protocol::JsonObject channel_newapi_config(const ChannelConfigInput& input) {
  const std::string& base = input.gateway_base_url;
  // Two sets of endpoints follow from one base. With base B, the models are at B/v1/models and
  // also at B/v1/distribution/models, and the chat completions addresses are formed the same way.
  const std::string distribution = base + std::string(kDistributionPath);
  std::vector<std::string> models = normalize_secure_models(input.models);
  // The fallbacks run from the list to the single model to the constant. The last test is still
  // needed because a model given as blanks is dropped by the normalisation, which would leave the
  // list empty.
  if (models.empty()) {
    models = normalize_secure_models({input.model.value_or(std::string(FALLBACK_SECURE_MODEL))});
  }
  if (models.empty()) models = {std::string(FALLBACK_SECURE_MODEL)};
  // An explicit mode wins. Otherwise the flag decides: "channel_gateway_token_broker" with an
  // upstream credential, or the same name with "_pending_key" without one.
  const std::string key_mode = input.upstream_key_mode.value_or(
      std::string(input.upstream_configured ? KEY_MODE_WITH_CREDENTIAL : KEY_MODE_PENDING_KEY));
  nlohmann::ordered_json key_modes = nlohmann::ordered_json::array();
  for (const auto& mode : channel_distribution_key_modes()) key_modes.push_back(mode.get());

  // The ordered JSON type keeps the keys as listed here, so moving a line changes the order the
  // operator sees.
  nlohmann::ordered_json block{
      {"type", "openai-compatible"},
      {"base_url", base},
      {"distribution_base_url", distribution},
      {"openai_compatible_base_url", distribution},
      {"models", models},
      {"models_path", kModelsPath},
      {"models_endpoint", base + std::string(kModelsPath)},
      {"distribution_models_endpoint", distribution + "/models"},
      {"chat_completions_path", kChatCompletionsPath},
      {"chat_completions_endpoint", base + std::string(kChatCompletionsPath)},
      {"distribution_chat_completions_endpoint", distribution + "/chat/completions"},
      {"visibility", "ciphertext_only_request_and_response"},
      {"upstream_key_mode", key_mode},
      {"key_modes", std::move(key_modes)},
      {"api_key_rule", kApiKeyRule},
  };
  // The key appears in the block only if the caller supplied it, so a plain view of the workspace
  // shows the hint.
  if (input.channel_key) {
    block["api_key"] = *input.channel_key;
  } else {
    block["api_key_hint"] = CHANNEL_KEY_HINT;
  }
  return block;
}

// Duplicates are judged by alias and not by input name, so two spellings that lead to one alias
// give one entry. Lists that already hold aliases pass through here again on their way into the
// configuration block, so secure_model_alias has to leave an alias unchanged.
std::vector<std::string> normalize_secure_models(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& model : models) {
    if (protocol::ascii_trim(model).empty()) continue;
    std::string alias = protocol::secure_model_alias(model);
    if (std::find(out.begin(), out.end(), alias) == out.end()) out.push_back(std::move(alias));
  }
  return out;
}

std::vector<std::string> active_channel_models(const RelayRuntime& runtime,
                                               std::string_view channel_id,
                                               std::string_view fallback_model) {
  // An unknown channel and one without active routes are treated alike here, and the result always
  // has at least one name.
  auto models = active_route_models(runtime, channel_id);
  if (models && !models->empty()) return std::move(*models);
  return {protocol::secure_model_alias(fallback_model)};
}

// Stricter than active_channel_models: an unknown channel gets an empty list and not a fallback.
// For a known channel without active routes, require_channel_model_route decides between an empty
// list and the single default alias.
std::vector<std::string> distribution_channel_models(const RelayRuntime& runtime,
                                                     std::string_view channel_id) {
  auto models = active_route_models(runtime, channel_id);
  if (!models) return {};
  if (!models->empty()) return std::move(*models);
  if (runtime.settings.require_channel_model_route) return {};
  return {protocol::secure_model_alias(runtime.settings.upstream_default_model)};
}

// Searches the full channel list, so the portal shows the same summary as the operator's list at
// the cost of loading all channels. Nothing is returned after the loop because refuse() does not
// come back.
protocol::AdminChannelSummary portal_channel_summary(const RelayRuntime& runtime,
                                                     std::string_view channel_id) {
  auto channels = runtime.admin->list_channels();
  for (auto& item : channels.items) {
    if (item.channel_id == channel_id) return std::move(item);
  }
  refuse(Refusal::LinkedChannelNotFound);
}

}  // namespace tessaron::relay::http
