#pragma once

// The routes that take sealed requests directly: the public keys clients
// seal to, the sealed account channel of browser pages, the channel
// authentication test, and the sealed chat routes answering whole or as
// JSON lines; and the channel a chat
// call comes through, from its credential headers or the caller's portal
// session.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view SECURE_CHAT_BUCKET = "secure-chat";
inline constexpr std::string_view SECURE_ACCOUNT_BUCKET = "secure-account";
inline constexpr std::string_view CHANNEL_AUTH_TEST_BUCKET = "channel-auth-test";
inline constexpr std::string_view CHANNEL_VISIBILITY = "ciphertext_only_request_and_response";
inline constexpr std::string_view PUBLIC_KEY_NOTE =
    "MVP key. Production should bind this key to TEE attestation.";

// Large enough that a request carrying the largest allowed ciphertext (as
// base64url, with its other fields) reaches the route's own 413.
std::size_t chat_max_body_bytes(const settings::Settings& settings);

// The channel credential headers of a request, with its raw body.
services::ChannelAuthAttempt channel_auth_attempt(const platform::Request& request,
                                                  std::string_view raw_body);

// The channel of a chat call from its credential headers and raw body, or
// absent when none was presented and none is required. `required` absent:
// the relay's setting.
std::optional<std::string> authenticate_channel_for_chat(
    const RelayRuntime& runtime, const platform::Request& request, std::string_view account_id,
    std::string_view raw_body, std::optional<bool> required = std::nullopt,
    bool allow_static_fallback = true);

// The channel linked to the caller's portal session when that session is
// linked to `account_id`; 403 when that channel is disabled.
std::optional<std::string> portal_linked_channel_for_chat(const RelayRuntime& runtime,
                                                          const platform::Request& request,
                                                          std::string_view account_id);

void register_secure_chat_routes(platform::Router& router, RuntimeSlot& slot,
                                 const settings::Settings& settings);

}  // namespace tessaron::relay::http
