/*
 * Registers the relay's sealed endpoints on the router and turns each request into a call on a
 * service held by the current runtime. Chat handlers parse the body first, then give the sealed
 * chat service a callback that runs the source limit and the channel checks when the service asks
 * for them, so the parsed request must stay alive until that callback has run. A call's channel
 * comes from its credential headers, and from the portal session's link only when the headers gave
 * none. Body limits are worked out once, at registration, while the runtime is fetched from the
 * slot for each call.
 */
#include "relay/http/secure_chat_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/request_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/secure_chat_pipeline.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/account/sealed_account.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

// Room for the JSON around the ciphertext, 65,536 bytes, added to the base64 size in
// chat_max_body_bytes.
constexpr std::size_t kBodyOverheadBytes = 64 * 1024;

// Copies the value, so the caller owns its text instead of viewing the request. An absent header
// stays nullopt rather than becoming an empty string.
std::optional<std::string> header_text(const Request& request, std::string_view name) {
  const auto value = request.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Reads only fields of the runtime and calls no service, which is what lets the route be
// registered as non-blocking. Slow work added here would run without a worker.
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

// Both kinds of parse failure end in the same refusal, so the client is not told which check
// failed. The catch blocks are empty because control falls through them to `refuse`, which must
// not return: the function has no value to give after it.
protocol::SecureChatRequest parse_chat_body(const Request& request) {
  try {
    return protocol::parse_record_text<protocol::SecureChatRequest>(request.body());
  } catch (const protocol::ValidationError&) {
  } catch (const protocol::ValueError&) {
  }
  refuse(Refusal::InvalidSecureChatPayload);
}

// The source is counted before the sealed request is answered, so a refused source costs no work
// in the account service. The limit returns nothing that is looked at here; it can stop the call
// only by throwing.
Response secure_account(const RelayRuntime& runtime, const Request& http_request,
                        const protocol::SecureAccountRequest& request) {
  const auto source = client_source(http_request, runtime.settings);
  enforce_source_rate_limit(runtime, SECURE_ACCOUNT_BUCKET, source);
  return Response::record(runtime.sealed_account->answer(request));
}

Response channel_auth_test(const RelayRuntime& runtime, const Request& http_request) {
  const auto source = client_source(http_request, runtime.settings);
  enforce_source_rate_limit(runtime, CHANNEL_AUTH_TEST_BUCKET, source);
  protocol::ChannelAuthTestRequest body;
  try {
    body = protocol::parse_record_text<protocol::ChannelAuthTestRequest>(http_request.body());
  } catch (const protocol::ValidationError&) {
    refuse(Refusal::InvalidAuthTestPayload);
  } catch (const protocol::ValueError&) {
    refuse(Refusal::InvalidAuthTestPayload);
  }
  // A static key proves nothing about who made this request: only a
  // signature passes the test.
  if (!http_request.header("x-relay-channel-signature")) {
    throw services::InvalidChannelCredential("no channel signature").claiming(body.account_id);
  }
  // `required` is true whatever the relay's setting says, and the static key fallback is off, so
  // the call cannot pass as an anonymous one. The raw body goes along, not the parsed record, so a
  // check against the body sees the bytes as they were sent.
  const auto channel_id = authenticate_channel_for_chat(runtime, http_request, body.account_id,
                                                        http_request.body(), true, false);
  protocol::ChannelAuthTestResponse answer;
  // `ok` and `nonce_accepted` are set as constants: this point is reached only when the
  // authentication above returned instead of throwing.
  answer.ok = true;
  answer.channel_id = channel_id.value_or("");
  answer.account_id = body.account_id;
  answer.probe_id = body.probe_id;
  answer.authenticated_at = runtime.clock->unix_seconds();
  answer.signature_scheme = std::string(services::CHANNEL_SIGNATURE_ALG);
  answer.nonce_accepted = true;
  answer.channel_visibility = std::string(CHANNEL_VISIBILITY);
  return Response::record(answer);
}

// The entry's own checks of both chat routes: the source window, then the
// channel the call names or the portal session's linked one. They take
// `request` for the call.
services::SealedChat::EntryChecks route_checks(const RelayRuntime& runtime,
                                               const Request& http_request,
                                               protocol::SecureChatRequest& request) {
  // All three captures are references, so the callback must run while the handler's locals are
  // still alive. It must also run at most once, since it moves the request out.
  return [&runtime, &http_request, &request]() -> services::SealedChat::EntryRequest {
    enforce_source_rate_limit(runtime, SECURE_CHAT_BUCKET,
                              client_source(http_request, runtime.settings));
    // A view into `request`, valid only until the move in the return statement; both channel
    // lookups have to come before it.
    const std::string_view account_id = request.tenant_id;
    auto channel_id =
        authenticate_channel_for_chat(runtime, http_request, account_id, http_request.body());
    // Credential headers win: the session is looked at only when they named no channel, and a
    // failed credential throws before reaching this line.
    if (!channel_id) channel_id = portal_linked_channel_for_chat(runtime, http_request, account_id);
    return {std::move(request), std::move(channel_id)};
  };
}

Response secure_chat(const RelayRuntime& runtime, const Request& http_request) {
  auto request = parse_chat_body(http_request);
  return Response::record(
      sealed_chat(runtime).answer(route_checks(runtime, http_request, request)));
}

// The form is named twice, once for the formats the stream is opened with and once for the answer
// that sends it, and the two must agree. The checks refer to the local `request`, so they have to
// run inside open_answer_stream, before this function returns.
Response secure_chat_stream(const RelayRuntime& runtime, const Request& http_request) {
  auto request = parse_chat_body(http_request);
  auto stream =
      sealed_chat(runtime).open_answer_stream(route_checks(runtime, http_request, request),
                                              sealed_stream_formats(SealedStreamForm::json_lines));
  return sealed_stream_answer(runtime, std::move(stream), SealedStreamForm::json_lines);
}

}  // namespace

// Base64 turns 3 bytes into 4 characters, and the extra 4 covers the remainder that the division
// drops. With a limit of 1,000,000 bytes: 333,333 * 4 + 4 = 1,333,336, plus 65,536 makes
// 1,398,872. The platform's default is the floor, so a small ciphertext limit never lowers it.
std::size_t chat_max_body_bytes(const settings::Settings& settings) {
  // A negative setting counts as 0; cast directly to an unsigned type it would become an enormous
  // limit.
  const auto ciphertext =
      static_cast<std::size_t>(std::max<std::int64_t>(settings.max_ciphertext_bytes, 0));
  return std::max(platform::kDefaultMaxBodyBytes, ciphertext / 3 * 4 + 4 + kBodyOverheadBytes);
}

// The texts are copied, the body included, so the attempt does not depend on the request's
// lifetime. The timestamp is the one header that is parsed here; the others are passed on as they
// came.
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

// The chat routes leave both defaults in place, so the relay's setting decides whether a channel
// is needed and a static key is accepted; the authentication test overrides both. The attempt is
// built even when no credential header was sent, and the service judges it.
std::optional<std::string> authenticate_channel_for_chat(
    const RelayRuntime& runtime, const Request& request, std::string_view account_id,
    std::string_view raw_body, std::optional<bool> required, bool allow_static_fallback) {
  const auto attempt = channel_auth_attempt(request, raw_body);
  return chat_service(runtime).authenticate_channel(
      attempt, account_id, required.value_or(runtime.settings.require_channel_auth),
      allow_static_fallback);
}

// Having no session, a session linked to another account, or no linked channel is not an error:
// the call goes on without a channel. Comparing the accounts keeps a session from lending its
// channel to a call that names a different account.
std::optional<std::string> portal_linked_channel_for_chat(const RelayRuntime& runtime,
                                                          const Request& request,
                                                          std::string_view account_id) {
  const auto session = optional_portal_account(runtime, request);
  if (!session) return std::nullopt;
  const auto& account = session->account;
  if (account.linked_account_id != account_id || !account.linked_channel_id) return std::nullopt;
  return chat_service(runtime).use_linked_channel(*account.linked_channel_id);
}

// The handlers capture `slot` by reference, so it must outlive the router. `settings` is read only
// here, so a body limit stays as registered even if the slot later holds another runtime.
void register_secure_chat_routes(platform::Router& router, RuntimeSlot& slot,
                                 const settings::Settings& settings) {
  // Only the keys loaded at start: answered without a worker.
  router.get("/v1/public-key", [&slot](Request&) { return public_key(*slot.runtime()); },
             {.non_blocking = true});
  router.post("/v1/secure/account",
              platform::with_body<protocol::SecureAccountRequest>(
                  [&slot](Request& request, const protocol::SecureAccountRequest& body) {
                    return secure_account(*slot.runtime(), request, body);
                  }),
              platform::RouteOptions{.max_body_bytes = chat_max_body_bytes(settings)});
  router.post("/v1/channel/auth-test",
              [&slot](Request& request) { return channel_auth_test(*slot.runtime(), request); });
  router.post(
      "/v1/secure/chat/completions",
      admitted_chat_call(
          slot, [&slot](Request& request) { return secure_chat(*slot.runtime(), request); }),
      platform::RouteOptions{.max_body_bytes = chat_max_body_bytes(settings),
                             .long_running = true});
  router.post(
      "/v1/secure/chat/completions/stream",
      admitted_chat_call(
          slot, [&slot](Request& request) { return secure_chat_stream(*slot.runtime(), request); }),
      platform::RouteOptions{.max_body_bytes = chat_max_body_bytes(settings),
                             .long_running = true});
}

}  // namespace tessaron::relay::http
