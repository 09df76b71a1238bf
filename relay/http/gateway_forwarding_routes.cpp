/*
 * Registers two routes that forward a sealed chat body to a distribution gateway: one takes the
 * gateway's URL and key from the request, the other finds them in the configuration of a signed-in
 * portal user. Both limit the source's rate first, then check the payload as a secure request and
 * demand a "secure-" model before a gateway is called. Portal calls may instead be answered
 * through sealed chat, for own-key models or when no gateway is configured. Checks run on an
 * unordered copy, while the ordered payload is what gets forwarded.
 */
#include "relay/http/gateway_forwarding_routes.hpp"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/request_records.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/json_truth.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/cloud_user_routes.hpp"
#include "relay/http/distribution_routes.hpp"
#include "relay/http/gateway_forwarding.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/secure_chat_pipeline.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Request;
using platform::Response;

constexpr std::string_view kSecureModelPrefix = "secure-";

// Goes through text to reach the type the secure-request check takes. Key order is lost in the
// copy, so it must not be the one forwarded.
json unordered(const ordered_json& value) { return json::parse(value.dump()); }

// The payload's outer model: text starting with "secure-", else 400.
std::string outer_model_of(const ordered_json& payload) {
  const auto model = payload.find("model");
  // The type test has to precede get_ref, which throws on a value that is not a string. Only the
  // prefix is tested here, so "secure-" alone passes.
  if (model == payload.end() || !model->is_string() ||
      !model->get_ref<const std::string&>().starts_with(kSecureModelPrefix)) {
    refuse(Refusal::SecureModelAliasRequired);
  }
  return model->get<std::string>();
}

// The gateway chat URL, or the URL check's status with the guidance.
std::string gateway_chat_url(std::string_view base_url) {
  try {
    return services::normalize_chat_url(base_url);
  } catch (const services::UpstreamCallError& error) {
    // Only the URL policy's own error is translated; other exceptions leave as they are.
    const auto refused = services::business_error_answer(error);
    throw platform::HttpError(refused.status,
                              std::string(distribution_proxy_url_error_detail(refused.detail)));
  }
}

// Rounds to the nearest millisecond, so a product just under 1001 gives 1001 where a cast would
// give 1000. 2.5 s becomes 2500 ms and 0.0004 s becomes 0. The value must be finite, as llround
// has no defined result otherwise.
std::chrono::milliseconds timeout_of(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

Response distributor_relay(const RelayRuntime& runtime, const Request& request,
                           const protocol::DistributionProxyRequest& body) {
  enforce_source_rate_limit(runtime, DISTRIBUTOR_RELAY_BUCKET,
                            client_source(request, runtime.settings));
  const auto& payload = body.payload.get();
  // The result is dropped: the call stands here for the checks made while parsing, ahead of the
  // model and URL checks.
  secure_request_from_openai_payload(unordered(payload));
  const auto model = outer_model_of(payload);
  return relay_distribution_payload(runtime, gateway_chat_url(body.distributor_base_url),
                                    body.distributor_api_key, payload,
                                    timeout_of(body.timeout_seconds), model);
}

// After the session and envelope checks a call takes one of three ways: an own-key model, the
// development channel when the user has no gateway, or the user's gateway.
Response portal_relay(const RelayRuntime& runtime, const Request& request,
                      const protocol::UserDistributionRelayRequest& body) {
  const auto source = client_source(request, runtime.settings);
  // Comes before the session check, so requests without a valid session are limited too.
  enforce_source_rate_limit(runtime, PORTAL_USER_RELAY_BUCKET, source);
  const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  const auto& linked = session.account.linked_account_id;
  if (!linked) refuse(Refusal::UserAccountNotLinked);

  const auto& payload = body.payload.get();
  const auto plain = unordered(payload);
  const auto sealed = secure_request_from_openai_payload(plain);
  // The envelope names its own tenant, which must be the account linked to the session. The
  // mismatch is recorded before refuse, which does not return.
  if (sealed.tenant_id != *linked) {
    record_auth_failure(runtime, source, sealed.tenant_id);
    refuse(Refusal::SecureEnvelopeAccountMismatch);
  }
  const auto model = outer_model_of(payload);

  auto& gateways = user_gateways(runtime);
  // Tested before the gateway lookup, so an own-key model bypasses a gateway the user has
  // configured.
  if (protocol::is_byok_model_alias(model)) {
    const auto canonical = protocol::secure_model_alias(model);
    gateways.require_own_key_model(*linked, canonical);
    // An own-key call runs on the user's own upstream: no channel, streamed.
    return handle_secure_chat_stream_for_distribution(sealed, runtime, std::nullopt, canonical);
  }

  const auto config = gateways.portal_relay_gateway(*linked);
  if (!config) {
    const std::string channel(PORTAL_DEVELOPMENT_CHANNEL);
    const auto stream = payload.find("stream");
    // An absent "stream" means streaming here, while relay_distribution_payload takes it as false.
    // The same body without the field is thus streamed on the development channel but answered
    // whole through a gateway.
    if (stream == payload.end() || protocol::is_truthy(*stream)) {
      return handle_secure_chat_stream_for_distribution(sealed, runtime, channel, model);
    }
    // Filled through the pointer given to answer(), so that call stays a statement of its own,
    // finished before the response reads the usage.
    protocol::TokenUsage billed;
    const auto answer = sealed_chat(runtime).answer(
        [&]() -> services::SealedChat::EntryRequest {
          return {sealed, channel};
        },
        &billed);
    return Response::json_text(protocol::openai_encrypted_response(
        answer.request_id, model, runtime.clock->unix_seconds(), answer.audit_event_hash,
        answer.encrypted_chunks, billed));
  }

  // Checked before the key is decrypted, so a refused URL ends the call without the key ever being
  // in plain form here.
  auto chat_url = gateway_chat_url(config->distributor_base_url);
  const auto key = decrypt_user_distribution_api_key(runtime, *linked, *config);
  return relay_distribution_payload(runtime, std::move(chat_url), key, payload,
                                    timeout_of(body.timeout_seconds), model);
}

}  // namespace

// The handlers keep a reference to slot, which must outlive the router's use of them. They ask it
// for the runtime on each request instead of holding on to one.
void register_gateway_forwarding_routes(platform::Router& router, RuntimeSlot& slot,
                                        const settings::Settings& settings) {
  // The body limit is worked out once, at registration, and shared by both routes.
  const platform::RouteOptions options{.max_body_bytes = distribution_max_body_bytes(settings),
                                       .long_running = true};
  router.post("/v1/distributor/relay-chat/completions",
              admitted_chat_call(
                  slot, platform::with_body<protocol::DistributionProxyRequest>(
                            [&slot](Request& request, protocol::DistributionProxyRequest body) {
                              return distributor_relay(*slot.runtime(), request, body);
                            })),
              options);
  router.post("/v1/portal/user/distribution-relay-chat/completions",
              admitted_chat_call(
                  slot, platform::with_body<protocol::UserDistributionRelayRequest>(
                            [&slot](Request& request, protocol::UserDistributionRelayRequest body) {
                              return portal_relay(*slot.runtime(), request, body);
                            })),
              options);
}

}  // namespace tessaron::relay::http
