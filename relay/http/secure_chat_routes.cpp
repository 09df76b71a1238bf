#include "relay/http/secure_chat_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/errors.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/http/chat_errors.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/secure_chat_pipeline.hpp"
#include "relay/services/channel_auth.hpp"
#include "relay/services/chat_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

constexpr std::size_t kBodyOverheadBytes = 64 * 1024;

std::optional<std::string> header_text(const Request& request, std::string_view name) {
  const auto value = request.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

Response public_key(const RelayRuntime& runtime) {
  nlohmann::ordered_json body;
  body["kty"] = "X25519";
  body["key_id"] = runtime.server_key_id;
  body["public_key"] = runtime.server_public_key;
  body["browser_kty"] = "P-256";
  body["browser_key_id"] = runtime.browser_key_id;
  body["browser_public_key"] = runtime.browser_public_key;
  body["note"] = PUBLIC_KEY_NOTE;
  return Response::json(body);
}

protocol::SecureChatRequest parse_chat_body(const Request& request) {
  try {
    return protocol::parse_record_text<protocol::SecureChatRequest>(request.body());
  } catch (const protocol::ValidationError&) {
  } catch (const protocol::ValueError&) {
  }
  throw platform::HttpError(400, std::string(INVALID_SECURE_CHAT_PAYLOAD_DETAIL));
}

// Steps shared by both chat routes, up to the opened envelope.
struct RouteChat {
  protocol::SecureChatRequest request;
  std::string source;
  std::optional<std::string> channel_id;
  OpenedSealedChat opened;
};

RouteChat open_route_chat(const RelayRuntime& runtime, const Request& http_request) {
  auto request = parse_chat_body(http_request);
  auto source = client_source(http_request, runtime.settings);
  enforce_source_rate_limit(runtime, SECURE_CHAT_BUCKET, source);
  auto channel_id =
      authenticate_channel_for_chat(runtime, http_request, request.tenant_id, http_request.body());
  if (!channel_id)
    channel_id = portal_linked_channel_for_chat(runtime, http_request, request.tenant_id);
  auto opened = check_and_open_sealed_chat(runtime, chat_service(runtime), request, source);
  return {std::move(request), std::move(source), std::move(channel_id), std::move(opened)};
}

Response secure_chat(const RelayRuntime& runtime, const Request& http_request) {
  auto chat = open_route_chat(runtime, http_request);
  // Only this route records the catalogue's name; the streamed and shared
  // pipelines keep the alias as the caller sent it.
  chat.request.model_alias = protocol::catalog_model_alias(chat.request.model_alias);
  const auto call = opened_chat_call(runtime, std::move(chat.request), std::move(chat.opened),
                                     std::move(chat.channel_id));
  return Response::record(complete_sealed_chat(runtime, chat_service(runtime), call, chat.source));
}

Response secure_chat_stream(const RelayRuntime& runtime, const Request& http_request) {
  auto chat = open_route_chat(runtime, http_request);
  auto call = opened_chat_call(runtime, std::move(chat.request), std::move(chat.opened),
                               std::move(chat.channel_id));
  return stream_sealed_chat(runtime, chat_service(runtime), std::move(call), chat.source,
                            SealedStreamForm::json_lines);
}

}  // namespace

std::size_t chat_max_body_bytes(const protocol::Settings& settings) {
  const auto ciphertext =
      static_cast<std::size_t>(std::max<std::int64_t>(settings.max_ciphertext_bytes, 0));
  return std::max(platform::kDefaultMaxBodyBytes, ciphertext / 3 * 4 + 4 + kBodyOverheadBytes);
}

services::ChannelAuthAttempt channel_auth_attempt(const Request& request,
                                                  std::string_view raw_body) {
  return services::ChannelAuthAttempt{
      .channel_id = header_text(request, "x-relay-channel-id"),
      .channel_key = header_text(request, "x-relay-channel-key"),
      .signature = header_text(request, "x-relay-channel-signature"),
      .timestamp = services::parse_channel_timestamp(request.header("x-relay-channel-timestamp")),
      .nonce = header_text(request, "x-relay-channel-nonce"),
      .body_sha256 = header_text(request, "x-relay-body-sha256"),
      .body = std::string(raw_body)};
}

std::optional<std::string> authenticate_channel_for_chat(
    const RelayRuntime& runtime, const Request& request, std::string_view account_id,
    std::string_view raw_body, std::optional<bool> required, bool allow_static_fallback) {
  const auto attempt = channel_auth_attempt(request, raw_body);
  auto& chat = chat_service(runtime);
  try {
    return chat.authenticate_channel(attempt, account_id,
                                     required.value_or(runtime.settings.require_channel_auth),
                                     allow_static_fallback);
  } catch (const services::BusinessError& error) {
    raise_channel_error(error, runtime, client_source(request, runtime.settings), account_id);
  }
}

std::optional<std::string> portal_linked_channel_for_chat(const RelayRuntime& runtime,
                                                          const Request& request,
                                                          std::string_view account_id) {
  const auto session = optional_portal_account(runtime, request);
  if (!session) return std::nullopt;
  const auto& account = session->account;
  if (account.linked_account_id != account_id || !account.linked_channel_id) return std::nullopt;
  const auto channel = runtime.store->get_channel(*account.linked_channel_id);
  if (!channel) return std::nullopt;
  if (channel->status != "active") {
    throw platform::HttpError(403, std::string(CHANNEL_DISABLED_DETAIL));
  }
  runtime.store->record_channel_usage(channel->channel_id);
  return channel->channel_id;
}

void register_secure_chat_routes(platform::Router& router, RuntimeSlot& slot,
                                 const protocol::Settings& settings) {
  router.get("/v1/public-key", [&slot](Request&) { return public_key(*slot.runtime()); });
  router.post(
      "/v1/secure/chat/completions",
      [&slot](Request& request) { return secure_chat(*slot.runtime(), request); },
      platform::RouteOptions{.max_body_bytes = chat_max_body_bytes(settings),
                             .long_running = true});
  router.post(
      "/v1/secure/chat/completions/stream",
      [&slot](Request& request) { return secure_chat_stream(*slot.runtime(), request); },
      platform::RouteOptions{.max_body_bytes = chat_max_body_bytes(settings),
                             .long_running = true});
}

}  // namespace tessaron::relay::http
