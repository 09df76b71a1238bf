#pragma once

// The entry of OpenAI-compatible distribution gateways: a sealed request
// carried as the text of one chat message, the calling channel proved by a
// signature, a Tessaron key or its channel key, and the checks that bind
// channel, account and model before the sealed request reaches the shared
// pipelines. The same two paths serve cloud users; the bearer decides.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;
struct DistributionChannelAuth;

inline constexpr std::string_view DISTRIBUTION_CHAT_BUCKET = "distribution-chat";
inline constexpr std::string_view DISTRIBUTION_MODELS_BUCKET = "distribution-models";
// The account label failed channel authentications are counted under.
inline constexpr std::string_view DISTRIBUTION_MODEL_OWNER = "tessaron-distribution";

// The chat path OpenAI clients share with gateways.
inline constexpr std::string_view OPENAI_CHAT_PATH = "/v1/chat/completions";

// The cloud-user entry that answers both paths instead when `applies` says
// the request's bearer belongs to a cloud user. Left empty, every request is
// a distribution channel's.
struct CloudUserEntry {
  std::function<bool(const RelayRuntime&, const platform::Request&)> applies;
  std::function<platform::Response(const RelayRuntime&, platform::Request&)> chat;
  std::function<platform::Response(const RelayRuntime&, platform::Request&)> models;
};

// The calling channel from its signature headers, else its bearer (a tnk_
// Tessaron key or a channel key); failed proofs are counted for `source`.
// The account binding is left to the caller.
DistributionChannelAuth authenticate_distribution_channel_context(const RelayRuntime& runtime,
                                                                  const platform::Request& request,
                                                                  std::string_view source,
                                                                  std::string_view raw_body);
std::string authenticate_distribution_channel(const RelayRuntime& runtime,
                                              const platform::Request& request,
                                              std::string_view source, std::string_view raw_body);

// The sealed request a chat body carries; a 400 when it carries none.
protocol::SecureChatRequest secure_request_from_openai_payload(const nlohmann::json& body);
// The trimmed text of the first message that carries a sealed request.
std::optional<std::string> first_secure_envelope_text(const nlohmann::json& messages);
// Whether a chat body asks for a stream: absent means yes.
bool distribution_stream_requested(const nlohmann::json& body);

// Large enough for a sealed request of the largest allowed ciphertext once
// it is carried as base64url text inside a chat body.
std::size_t distribution_max_body_bytes(const settings::Settings& settings);

void register_distribution_routes(platform::Router& router, RuntimeSlot& slot,
                                  const settings::Settings& settings,
                                  CloudUserEntry cloud_user = {});

}  // namespace tessaron::relay::http
