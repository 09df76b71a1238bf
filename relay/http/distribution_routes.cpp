/*
 * Answers chat calls and model listings for distribution channels, on the gateway paths and on the
 * bare OpenAI paths alike. A request goes to the cloud-user entry if that claims it; otherwise its
 * source is rate limited and its channel authenticated before the body or the model list is used.
 * Chat then unpacks the sealed request from the message text, matches its alias to the outer
 * model, and passes these checks as a callback to the shared sealed-chat pipeline. Handlers take
 * the runtime from the slot on each request and share one cloud-user entry.
 */
#include "relay/http/distribution_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/record.hpp"
#include "protocol/utf8.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/secure_chat_pipeline.hpp"
#include "relay/http/secure_chat_routes.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using platform::Request;
using platform::Response;
using K = services::BusinessErrorKind;

// Room for the JSON around the sealed text: 65,536 bytes on top of the encoded size in
// distribution_max_body_bytes.
constexpr std::size_t kBodyOverheadBytes = 64 * 1024;
constexpr std::string_view kDistributionPrefix = "/v1/distribution/";

// The bearer that proves no channel, or no bearer at all: refused with
// `invalid`, counted when a credential was presented.
[[noreturn]] void refuse_unproved_channel(const RelayRuntime& runtime, const Request& request,
                                          std::string_view source, K invalid) {
  if (!presents_authorization(request)) refuse(invalid);
  raise_recorded_refusal(runtime, source, services::DISTRIBUTION_CHANNEL_ACCOUNT, invalid);
}

DistributionChannelAuth signed_channel(const RelayRuntime& runtime, const Request& request,
                                       std::string_view raw_body) {
  // Only the signature counts here: a channel key sent beside it is not a
  // fallback on this entry.
  auto attempt = channel_auth_attempt(request, raw_body);
  // Cleared before the service sees the attempt, so a bad signature cannot be rescued by a valid
  // key in the same request.
  attempt.channel_key.reset();
  return {chat_service(runtime).active_signed_channel(attempt), std::nullopt};
}

// The one proof that also yields an upstream credential; the signature and channel-key proofs
// leave that field empty, and the chat checks pass it on to the pipeline.
DistributionChannelAuth tessaron_key_channel(const RelayRuntime& runtime, std::string_view token) {
  auto proved = chat_service(runtime).tessaron_key_channel(token);
  return {std::move(proved.channel_id), std::move(proved.credential)};
}

// `invalid` answers a bearer that is no channel's key (or none).
DistributionChannelAuth authenticate_channel(const RelayRuntime& runtime, const Request& request,
                                             std::string_view source, std::string_view raw_body,
                                             K invalid) {
  // The mere presence of the signature header picks the proof: such a request is never tried as a
  // bearer, even when it carries one. The body has to be the raw bytes, since the signature is
  // checked against them.
  if (request.header("x-relay-channel-signature"))
    return signed_channel(runtime, request, raw_body);
  const auto token = bearer_token(request);
  if (!token) refuse_unproved_channel(runtime, request, source, invalid);
  // Decided by prefix before the channel-key lookup, so a Tessaron key is never looked up, or
  // counted as failed, as a channel key.
  if (token->starts_with(services::TESSARON_KEY_PREFIX))
    return tessaron_key_channel(runtime, *token);
  auto channel_id = chat_service(runtime).active_channel_by_key(*token);
  if (!channel_id) refuse_unproved_channel(runtime, request, source, invalid);
  return {std::move(*channel_id), std::nullopt};
}

// The bare paths are where OpenAI clients land with whatever key they
// hold: their refusal names the keys they take. A gateway's own paths keep
// the channel's refusal.
K unproved_key_refusal(const Request& request) {
  // Tests the registered route template: "/v1/distribution/models" gives InvalidChannelCredential,
  // while "/v1/models" gives ExpectedAccountOrChannelKey.
  return request.route_template().starts_with(kDistributionPrefix) ? K::InvalidChannelCredential
                                                                   : K::ExpectedAccountOrChannelKey;
}

// The sealed alias may be the outer model itself or one of three forms derived from it. The
// derivation runs from the outer name only, so the arguments cannot be swapped.
bool alias_matches(std::string_view sealed_alias, std::string_view outer_model) {
  return sealed_alias == outer_model || sealed_alias == protocol::secure_model_alias(outer_model) ||
         sealed_alias == protocol::catalog_model_alias(outer_model) ||
         sealed_alias == protocol::upstream_model_alias(outer_model);
}

// A body that is no JSON object is refused in its place among the checks.
void require_chat_object(const json& body) {
  if (body.is_discarded() || !body.is_object()) refuse(K::InvalidJsonPayload);
}

// Returns the name with its prefix kept, so "secure-deepseek-v4-flash" comes back whole. A missing
// model, a non-string and a name without the prefix share one refusal; the string test has to come
// before get_ref, which throws on another type.
std::string outer_model_of(const json& body) {
  const auto model = body.find("model");
  if (model == body.end() || !model->is_string() ||
      !model->get_ref<const std::string&>().starts_with("secure-")) {
    refuse(K::SecureModelAliasRequired);
  }
  return model->get<std::string>();
}

Response distribution_chat_completions(const RelayRuntime& runtime, Request& request,
                                       const CloudUserEntry& cloud_user) {
  // The function is tested before it is called because the default entry is empty and calling an
  // empty std::function throws. This branch comes ahead of the distribution rate limit, so cloud
  // users do not draw on that bucket here.
  if (cloud_user.applies && cloud_user.applies(runtime, request)) {
    return cloud_user.chat(runtime, request);
  }
  // Read first for the answer's form; a body that is not an object never
  // reaches the upstream, whatever form it asks for.
  const auto body = protocol::parse_json_text(request.body());
  // The object test is needed because find on any other JSON value returns end(), which
  // distribution_stream_requested reads as "stream wanted". With it, a malformed body takes the
  // whole-answer branch and is refused by the checks there.
  const bool streamed = body.is_object() && distribution_stream_requested(body);
  // Set by the checks, which commit with the call's own before the upstream
  // call.
  std::string outer_model;
  std::string request_id;
  // The order decides which refusal a caller sees: rate limit, channel proof, body shape,
  // envelope, outer model, alias match, then the channel's right to the model. A caller without a
  // valid proof therefore gets the credential refusal even when the body is malformed too.
  const auto checks = [&]() -> services::SealedChat::EntryRequest {
    const auto source = client_source(request, runtime.settings);
    enforce_source_rate_limit(runtime, DISTRIBUTION_CHAT_BUCKET, source);
    auto auth = authenticate_channel(runtime, request, source, request.body(),
                                     unproved_key_refusal(request));
    require_chat_object(body);
    auto sealed = secure_request_from_openai_payload(body);
    outer_model = outer_model_of(body);
    if (!alias_matches(sealed.model_alias, outer_model)) {
      refuse(K::SecureModelMismatch);
    }
    // The channel, account and model checks come before the sealed request
    // is looked at; a missing route is no failed proof.
    chat_service(runtime).check_channel_serves(auth.channel_id, sealed.tenant_id, outer_model);
    // Copied out before sealed is moved into the result on the next statement; the streamed answer
    // needs it for its header.
    request_id = sealed.request_id;
    return {std::move(sealed), std::move(auth.channel_id),
            std::move(auth.runtime_upstream_credential)};
  };

  if (streamed) {
    // The checks must have run by the time this returns, because outer_model and request_id are
    // still empty until then and both are read just below.
    auto stream = sealed_chat(runtime).open_answer_stream(
        checks, sealed_stream_formats(SealedStreamForm::event_stream));
    auto events = sealed_stream_answer(runtime, std::move(stream), SealedStreamForm::event_stream,
                                       std::move(outer_model));
    events.header(platform::kRequestIdHeader, request_id);
    return events;
  }
  // Filled in by the answer call and then reported as the usage in the response, so the two
  // statements cannot be reordered.
  protocol::TokenUsage billed;
  const auto answer = sealed_chat(runtime).answer(checks, &billed);
  auto whole = Response::json_text(protocol::openai_encrypted_response(
      answer.request_id, outer_model, runtime.clock->unix_seconds(), answer.audit_event_hash,
      answer.encrypted_chunks, billed));
  whole.header(platform::kRequestIdHeader, answer.request_id);
  return whole;
}

Response distribution_models(const RelayRuntime& runtime, Request& request,
                             const CloudUserEntry& cloud_user) {
  if (cloud_user.applies && cloud_user.applies(runtime, request)) {
    return cloud_user.models(runtime, request);
  }
  const auto source = client_source(request, runtime.settings);
  enforce_source_rate_limit(runtime, DISTRIBUTION_MODELS_BUCKET, source);
  // A signed listing signs the empty body, whatever a GET happens to carry.
  const auto channel_id =
      authenticate_channel(runtime, request, source, "", unproved_key_refusal(request)).channel_id;
  // Entries use the sorted json type and are written as created, id, object, owned_by. The outer
  // object is ordered_json, so "object" stays ahead of "data". A channel with no models gets an
  // empty array, not null.
  json data = json::array();
  for (const auto& model : distribution_channel_models(runtime, channel_id)) {
    data.push_back(json{{"id", model},
                        {"object", "model"},
                        {"created", 0},
                        {"owned_by", DISTRIBUTION_MODEL_OWNER}});
  }
  nlohmann::ordered_json answer;
  answer["object"] = "list";
  answer["data"] = std::move(data);
  return Response::json(answer);
}

// Builds the full list and picks one entry from it, so a single lookup passes the same cloud-user
// branch, rate limit and authentication as a listing, and draws on the same bucket.
Response distribution_model(const RelayRuntime& runtime, Request& request,
                            const CloudUserEntry& cloud_user) {
  return platform::openai_model_of_list(distribution_models(runtime, request, cloud_user),
                                        request.param("model_id"));
}

}  // namespace

// For callers outside the shared OpenAI paths: an unproved bearer is refused as an invalid channel
// credential whatever the route.
DistributionChannelAuth authenticate_distribution_channel_context(const RelayRuntime& runtime,
                                                                  const Request& request,
                                                                  std::string_view source,
                                                                  std::string_view raw_body) {
  return authenticate_channel(runtime, request, source, raw_body, K::InvalidChannelCredential);
}

// Drops the upstream credential a Tessaron key may bring; a caller that needs it has to use the
// context form.
std::string authenticate_distribution_channel(const RelayRuntime& runtime, const Request& request,
                                              std::string_view source, std::string_view raw_body) {
  return authenticate_distribution_channel_context(runtime, request, source, raw_body).channel_id;
}

// Skips messages that are not objects or have no usable text, and takes the first whose trimmed
// text starts with the envelope prefix or a brace. With contents "hi" and then "  {}", the result
// is "{}". Only the start is looked at: if that text later fails to parse, no further message is
// tried.
std::optional<std::string> first_secure_envelope_text(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end()) continue;
    const auto text = protocol::content_to_text(*content);
    if (!text || text->empty()) continue;
    const auto trimmed = protocol::ascii_trim(*text);
    if (trimmed.starts_with(protocol::kSecureEnvelopePrefix) || trimmed.starts_with("{")) {
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

protocol::SecureChatRequest secure_request_from_openai_payload(const json& body) {
  const auto messages = body.is_object() ? body.find("messages") : body.end();
  if (!body.is_object() || messages == body.end() || !messages->is_array()) {
    refuse(K::MessagesMustContainEnvelope);
  }
  const auto text = first_secure_envelope_text(*messages);
  if (!text) refuse(K::SecureEnvelopeRequired);

  json value;
  if (text->starts_with(protocol::kSecureEnvelopePrefix)) {
    // Cuts after the first colon in the text, leaving just the base64url part to decode.
    const auto encoded = std::string_view(*text).substr(text->find(':') + 1);
    std::string decoded;
    try {
      decoded = protocol::to_string(protocol::b64url_decode(encoded));
    } catch (const protocol::ValueError&) {
      refuse(K::SecureEnvelopeMalformed);
    }
    // Decoded bytes can be anything, so they are checked as UTF-8 before being parsed as JSON.
    if (!protocol::is_valid_utf8(decoded)) refuse(K::SecureEnvelopeMalformed);
    value = protocol::parse_json_text(decoded);
  } else {
    value = protocol::parse_json_text(*text);
  }
  // Both carriers meet here: text that is not JSON is malformed, while JSON that does not fit the
  // record is refused as invalid below.
  if (value.is_discarded()) refuse(K::SecureEnvelopeMalformed);
  // Both handlers are empty on purpose of control flow: either failure falls through to the one
  // refusal at the end, which does not return.
  try {
    return protocol::parse_record<protocol::SecureChatRequest>(value);
  } catch (const protocol::ValidationError&) {
  } catch (const protocol::ValueError&) {
  }
  refuse(K::SecureEnvelopeInvalid);
}

bool distribution_stream_requested(const json& body) {
  const auto stream = body.find("stream");
  return stream == body.end() || protocol::is_truthy(*stream);
}

// Dividing first rounds down, and the extra 4 covers the remainder: 10 bytes give 10 / 3 * 4 + 4 =
// 16, the padded base64 length. A sealed limit of 3,000,000 bytes gives 4,000,000 + 4 + 65,536 =
// 4,065,540. The platform default is the floor, so a small setting cannot lower it.
std::size_t distribution_max_body_bytes(const settings::Settings& settings) {
  return std::max(platform::kDefaultMaxBodyBytes,
                  chat_max_body_bytes(settings) / 3 * 4 + 4 + kBodyOverheadBytes);
}

void register_distribution_routes(platform::Router& router, RuntimeSlot& slot,
                                  const settings::Settings& settings, CloudUserEntry cloud_user) {
  // Shared by the handlers so that each copy refers to the same entry. When applies is set, chat
  // and models must be set too, as they are called without a test. The slot is captured by
  // reference and has to outlive the router.
  auto entry = std::make_shared<const CloudUserEntry>(std::move(cloud_user));
  router.add(
      "POST",
      std::vector<std::string>{"/v1/distribution/chat/completions", std::string(OPENAI_CHAT_PATH)},
      admitted_chat_call(slot,
                         [&slot, entry](Request& request) {
                           // The runtime is read from the slot per call, not at registration. The
                           // body limit below, by contrast, is fixed from the settings given at
                           // registration.
                           return distribution_chat_completions(*slot.runtime(), request, *entry);
                         }),
      platform::RouteOptions{.max_body_bytes = distribution_max_body_bytes(settings),
                             .long_running = true});
  router.add("GET", std::vector<std::string>{"/v1/distribution/models", "/v1/models"},
             [&slot, entry](Request& request) {
               return distribution_models(*slot.runtime(), request, *entry);
             });
  router.add(
      "GET",
      std::vector<std::string>{"/v1/distribution/models/{model_id}", "/v1/models/{model_id}"},
      [&slot, entry](Request& request) {
        return distribution_model(*slot.runtime(), request, *entry);
      });
}

}  // namespace tessaron::relay::http
