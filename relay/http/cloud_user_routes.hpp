#pragma once

// The cloud-user entry: plain OpenAI chat calls made with an account access
// token as the bearer key. For the gateway a user configured the relay
// seals each call on the user's behalf, as the connector would, and opens
// the gateway's sealed answer; a call it answers itself it takes in the
// clear. Either way it replies in plain OpenAI form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/portal/user_gateway_service.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view CLOUD_USER_CHAT_BUCKET = "cloud-user-chat";
inline constexpr std::string_view CLOUD_USER_ACCOUNT_LABEL = "cloud-user";
inline constexpr std::string_view CLOUD_USER_TOKEN_PREFIX = "sat_";

using services::USER_API_KEY_REQUIRED_DETAIL;
// The trimmed bearer token: the Authorization value split at its first
// space, the scheme "bearer" in any case, a rest that is not blank; else 401
// "user api key is required".
std::string user_bearer_token(const platform::Request& request);

// The account behind a cloud-user bearer. Unknown tokens are counted under
// "cloud-user" and answered 401; an inactive account 403.
struct CloudUser {
  store::TenantRow account;
  std::string token;  // the account's access token: never printed
};
CloudUser authenticate_cloud_user(const RelayRuntime& runtime, const platform::Request& request,
                                  std::string_view source);

// Whether the OpenAI-compatible paths hand this request to the cloud-user
// entry: a bearer starting with "sat_" or one that is an account's token.
bool request_uses_cloud_user_entry(const RelayRuntime& runtime, const platform::Request& request);

// One cloud-user call as the relay makes it for its user: the request, the
// key that opens a gateway's sealed answer (on a gateway's road only) and
// the plain payload.
struct CloudCall {
  protocol::SecureChatRequest request;
  std::optional<protocol::X25519PrivateKey> response_private_key;
  protocol::PlainChatPayload payload;
};
// The two forms the relay makes a call in, with the runtime's clock and
// random source. Sealed: to the relay's own key and signed with the
// relay's cloud signing key under its cloud key id, for a gateway that
// takes only sealed calls. Plain: for the road the relay answers itself,
// which neither opens an envelope nor checks a signature, so the request
// carries neither, and its answer is sealed for the record to the relay's
// own key.
enum class CloudCallForm { kSealed, kPlain };
CloudCall build_cloud_chat_request(const RelayRuntime& runtime, CloudCallForm form,
                                   std::string_view account_id, std::string_view user_token,
                                   std::vector<protocol::ChatMessage> messages,
                                   std::string_view model_alias, std::int64_t max_tokens,
                                   double temperature, std::string_view client_tool);

platform::Response cloud_user_models(const RelayRuntime& runtime, const platform::Request& request);
platform::Response cloud_user_chat_completions(const RelayRuntime& runtime,
                                               const platform::Request& request);

void register_cloud_user_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
