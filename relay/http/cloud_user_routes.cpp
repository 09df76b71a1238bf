/*
 * Serves the OpenAI-style model list and chat completions to callers who present a user token. A
 * chat call is first settled into a CloudChat: the account, the road, the body's settings and the
 * built CloudCall. If the road has a gateway, the call goes out as a sealed envelope and the
 * sealed answer is opened here; otherwise the relay's own sealed chat service answers it in plain
 * text. Each road has a whole and a streamed form. The caller's source allowance is spent before
 * the gateway is called, through a callback on the direct road, or when the call is refused.
 */
#include "relay/http/cloud_user_routes.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_client.hpp"
#include "protocol/tool_identity.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/distribution_routes.hpp"
#include "relay/http/gateway_forwarding.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/secure_chat_pipeline.hpp"
#include "relay/http/secure_chat_routes.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/chat/chat_failure.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/gateway_client.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Request;
using platform::Response;

constexpr std::string_view kStreamMediaType = "text/event-stream";
// These two values tell the caller, in `distribution_response`, which road gave the answer. The
// streamed form of the distributor road sends neither.
constexpr std::string_view kDirectResponse = "direct_gateway";
constexpr std::string_view kDecryptedResponse = "decrypted";
constexpr std::string_view kOwnedByByok = "user-byok";
constexpr std::string_view kOwnedByCloud = "tessaron-cloud-user";

// The cloud-user entry converts what it can of a chat body's numbers (a
// boolean, a fraction); the connector reads the same members strictly.
constexpr protocol::OpenAiChatReading kChatReading{
    .max_tokens = {protocol::OpenAiNumberReading::kLax, 1024, 1, 128000},
    .temperature = {protocol::OpenAiNumberReading::kLax, 0.2, 0.0, 2.0}};

// What one cloud-user chat call settled before it takes a road.
struct CloudChat {
  std::string source;
  CloudUser user;
  // A set `gateway` means the distributor road, an empty one the direct road. `outer_model` is the
  // name the caller and the gateway see, `inner_model` the one put into the built call.
  services::CloudUserRoad road;
  bool stream = false;
  std::int64_t max_tokens = kChatReading.max_tokens.fallback;
  // The body's member it was read from, which its refusal names.
  std::string_view max_tokens_member = protocol::kMaxTokensMember;
  double temperature = kChatReading.temperature.fallback;
  // Applied to the opened text: the sealed call does not carry them.
  std::vector<std::string> stops;
  bool include_usage = false;
  // Stream callbacks keep copies of CloudChat after the handler has returned; sharing the call
  // lets each copy reach the same request, payload and key.
  std::shared_ptr<const CloudCall> call;
};

// The stream's first event (`opens_stream`) also names the assistant role.
ordered_json plain_chunk_event(const CloudChat& chat, std::int64_t created, std::string_view text,
                               std::optional<std::string_view> finish_reason,
                               bool opens_stream = false) {
  return protocol::openai_chunk(chat.call->request.request_id, chat.road.outer_model, created, text,
                                finish_reason, opens_stream);
}

// Events go out in canonical form (keys sorted).
std::string sse(const ordered_json& event) { return protocol::sse_event(event); }

// Whole answers of both roads end here. Stop sequences are applied to the finished text while
// `usage` is passed on as received, so tokens produced past the cut stay in the counts.
Response whole_answer(const CloudChat& chat, std::string_view text,
                      const std::optional<protocol::TokenUsage>& usage, ordered_json secure_relay) {
  return Response::json(protocol::openai_completion(
      chat.call->request.request_id, chat.road.outer_model, chat.call->request.timestamp,
      protocol::cut_at_stop(text, chat.stops), usage, std::move(secure_relay)));
}

// A stream's end: the usage chunk when the caller asked for one and the
// counts are known, then "[DONE]".
std::vector<std::string> stream_end(const CloudChat& chat, std::int64_t created,
                                    const std::optional<protocol::TokenUsage>& usage) {
  std::vector<std::string> events;
  if (chat.include_usage && usage) {
    events.push_back(sse(protocol::openai_usage_chunk(chat.call->request.request_id,
                                                      chat.road.outer_model, created, *usage)));
  }
  events.emplace_back(protocol::kSseDone);
  return events;
}

// An evented stream is what admitted_chat_call hands back unwrapped, so answers made here free
// their admission place once they have begun.
Response event_stream(platform::StreamStart start) {
  auto response = Response::evented_stream(std::string(kStreamMediaType), std::move(start));
  response.unbuffered();
  return response;
}

// A plain call brings no response key of its own, so the server's seal key and key id are used,
// and the request bytes for the record are formed from the plain request and payload. No channel
// takes part in a cloud-user call.
services::ChatCall direct_call(const RelayRuntime& runtime, const CloudCall& call) {
  return services::ChatCall{
      .request = call.request,
      .payload = call.payload,
      .request_ciphertext = services::plain_request_record_bytes(call.request, call.payload),
      .gateway_key_id = runtime.server_key_id,
      .received_at = runtime.clock->unix_seconds(),
      .channel_id = std::nullopt,
      .response_key = runtime.server_seal_key};
}

// The allowance is handed over as a callback instead of being spent here, so that the service can
// spend it together with its own checks of the call.
Response complete_direct(const RelayRuntime& runtime, const CloudChat& chat,
                         SourceAllowance& allowance) {
  const auto answer = sealed_chat(runtime).answer_plain(direct_call(runtime, *chat.call),
                                                        [&allowance] { allowance.spend(); });
  const auto& text = answer.text;
  ordered_json relay;
  relay["request_id"] = chat.call->request.request_id;
  // Only the direct road can name an audit event, since its answer comes with the hash; the
  // distributor road's whole answer has no such member.
  relay["audit_event_hash"] = answer.audit_event_hash;
  relay["cloud_user_entry"] = true;
  relay["distribution_response"] = kDirectResponse;
  return whole_answer(chat, text, answer.billed, std::move(relay));
}

// The stream error event of a call whose failed record was stored.
std::string stream_error_event(const CloudChat& chat, const services::FailureRecord& failure) {
  return sse(stream_error_body(chat.call->request.request_id, failure, true));
}

Response stream_direct(const RelayRuntime& runtime, const CloudChat& given,
                       SourceAllowance& allowance) {
  // Opening happens before any stream is returned, so a refusal thrown here still becomes an
  // ordinary error answer with its own status. The callback borrows `allowance` from the caller's
  // frame and therefore must run before this call returns, never from a later stream event.
  auto stream = sealed_chat(runtime).open_plain_stream(
      direct_call(runtime, *given.call),
      services::SealedStreamFormats{.answer = std::string(protocol::kSecureChunkFormat)},
      [&allowance] { allowance.spend(); });

  // Copied to shared storage because `given` belongs to the handler's frame, while the callbacks
  // below run after the handler is done.
  auto chat = std::make_shared<const CloudChat>(given);
  return event_stream([&runtime, chat, stream](std::shared_ptr<platform::StreamSink> sink) {
    // Read once, so every event of one stream carries the same time.
    const std::int64_t created = runtime.clock->unix_seconds();
    // Set on the loop by the pieces, read by the end once they are all out.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    // Past a stop sequence the caller's answer is over; the upstream's is
    // still sealed and recorded to its end, as billed.
    auto cut = std::make_shared<protocol::StopSequenceCut>(chat->stops);
    // Empty text makes no event and leaves `opened` unset, so the role is not used up by it.
    // Pieces "", "Hi" and "!" give nothing, then an event with the assistant role, then one
    // without it.
    auto text_event = [chat, created, opened](const std::string& text) {
      if (text.empty()) return std::string();
      auto event = sse(plain_chunk_event(*chat, created, text, std::nullopt, !opened->load()));
      opened->store(true);
      return event;
    };
    // The relay sealed the piece itself (for the record): it answers the
    // plain piece rather than opening what it sealed.
    auto plain = [cut, text_event](const protocol::EncryptedChunk&, std::string_view text) {
      // The cut may hold text back, so a piece can yield nothing now and its text appear with a
      // later piece or from finish() at the end.
      return text_event(cut->feed(text));
    };
    services::SealedChatStream::start(
        stream, sealed_stream_outlet(sink, std::move(plain)),
        [chat, created, opened, cut, text_event, stream, sink](
            std::optional<std::string> audit_hash, std::exception_ptr error) {
          if (error) {
            // Rethrown only to tell a caller who left from every other failure. The catch-all
            // stays empty because what is reported comes from the stored failure, not from the
            // exception.
            try {
              std::rethrow_exception(error);
            } catch (const services::CallerLeftStream&) {
              // The caller left: the call still counts, as a failed one.
              return sink->abort();
            } catch (...) {
            }
            // Without its record there is no event to end on: the stream is cut.
            if (!stream->failure()) return sink->abort();
            // The error event is the last one: no stop event and no "[DONE]" follow, so the client
            // can tell a failed answer from a finished one.
            sink->write({stream_error_event(*chat, *stream->failure())});
            return sink->finish();
          }
          std::vector<std::string> events;
          // Text still held by the cut must go out before the stop event. It may also be the first
          // text of the answer, which sets `opened` and so decides the role check below.
          if (auto rest = text_event(cut->finish()); !rest.empty()) events.push_back(rest);
          const auto& request = chat->call->request;
          // The hash is read without a check, so the ending callback must be given one whenever it
          // is given no error.
          auto stop = protocol::stream_stop_event(request.request_id, chat->road.outer_model,
                                                  created, *audit_hash);
          stop["secure_relay"]["cloud_user_entry"] = true;
          stop["secure_relay"]["distribution_response"] = kDirectResponse;
          // An answer without any text has not named the role yet, so its stop event does.
          if (!opened->load()) stop["choices"][0]["delta"]["role"] = "assistant";
          events.push_back(protocol::sse_event(stop));
          for (auto& end : stream_end(*chat, created, stream->billed_usage()))
            events.push_back(std::move(end));
          sink->write(std::move(events));
          sink->finish();
        });
  });
}

// Only for a sealed call: the private key is dereferenced, and a plain call has none. settle_chat
// builds the sealed form exactly when the road has a gateway.
services::SealedCallKeys keys_of(const CloudChat& chat) {
  return {chat.call->request, *chat.call->response_private_key};
}

// The gateway gets one user message whose content is the sealed envelope. Stop sequences and the
// wish for usage are not sent; they are applied here to the opened answer. The limit goes out as
// `max_tokens` even if the caller wrote it under another member.
ordered_json gateway_body(const CloudChat& chat) {
  ordered_json message;
  message["role"] = "user";
  message["content"] = protocol::secure_envelope_content(chat.call->request);
  ordered_json body;
  body["model"] = chat.road.outer_model;
  body["messages"] = ordered_json::array({std::move(message)});
  body["max_tokens"] = chat.max_tokens;
  body["temperature"] = chat.temperature;
  body["stream"] = chat.stream;
  return body;
}

struct GatewayRoad {
  platform::HttpCall call;
};

// Needs a chat whose road has a gateway. The account's distributor key is decrypted anew for each
// call and handed to the gateway client with the request.
GatewayRoad gateway_road(const RelayRuntime& runtime, const CloudChat& chat) {
  const auto& config = *chat.road.gateway;
  const auto key = decrypt_user_distribution_api_key(runtime, chat.user.account.tenant_id, config);
  auto chat_url = services::normalize_chat_url(config.distributor_base_url);
  return GatewayRoad{runtime.gateway->call(std::move(chat_url), key,
                                           protocol::compact_json_text(gateway_body(chat)),
                                           runtime.cloud_gateway_timeout, chat.stream)};
}

Response complete_from_distributor(const RelayRuntime& runtime, const CloudChat& chat) {
  const auto road = gateway_road(runtime, chat);
  auto stream = open_gateway_call(runtime, road.call, services::UPSTREAM_HOST_NOT_ALLOWED_DETAIL);
  if (stream->status() >= 400) refuse_as_gateway(*stream);
  const auto raw = read_gateway_body(*stream, services::UPSTREAM_HOST_NOT_ALLOWED_DETAIL);
  services::OpenedGatewayAnswer opened;
  try {
    opened = services::open_whole_gateway_answer(raw, keys_of(chat));
  } catch (const services::GatewayAnswerFault& fault) {
    // An answer that this call's keys cannot open is the gateway's fault and not the caller's,
    // hence 502. Other exceptions pass through unchanged.
    throw platform::HttpError(502, fault.what());
  }
  ordered_json relay;
  relay["request_id"] = chat.call->request.request_id;
  relay["cloud_user_entry"] = true;
  relay["distribution_response"] = kDecryptedResponse;
  return whole_answer(chat, opened.text, opened.usage, std::move(relay));
}

// The plain events of a gateway's sealed stream, block by block: its
// chunks must come in order and open, or the answer is cut (its status was
// already sent).
class DistributorEvents {
 public:
  DistributorEvents(CloudChat chat, std::int64_t created)
      : chat_(std::move(chat)), created_(created), sealed_(keys_of(chat_)), cut_(chat_.stops) {}

  // Turns one block into any number of events, none included. If a block holds three chunks and
  // the third fails, the events of the first two wait in `unsent_` and last() sends them before
  // its error event.
  std::vector<std::string> form(std::string_view block) {
    std::vector<std::string> events;
    try {
      sealed_.feed(block, [&](const std::string& text) { send(cut_.feed(text), events); });
    } catch (...) {
      // The text the block held before what failed still goes out, ahead
      // of the error event.
      unsent_ = std::move(events);
      throw;
    }
    return events;
  }

  // Past the gateway's own end, a gateway that breaks off takes nothing
  // away. A failed answer ends on the error event, after the text already
  // sent.
  std::vector<std::string> last(std::exception_ptr failure) {
    std::vector<std::string> events = std::exchange(unsent_, {});
    if (!failure) {
      try {
        sealed_.finish([&](const std::string& text) { send(cut_.feed(text), events); });
      } catch (...) {
        // A failure found only while finishing is treated from here on like one that was passed
        // in.
        failure = std::current_exception();
      }
    } else if (sealed_.ended() && platform::is_http_client_error(failure)) {
      // Both conditions are needed. A broken connection before the gateway's end means a partial
      // answer, and a chunk that fails to open is no transport error; either one still ends on the
      // error event.
      failure = nullptr;
    }
    if (failure) {
      events.push_back(sse(stream_error_body(stream_failure(failure))));
      // Returning here leaves out the stop chunk, the usage and "[DONE]", so a partial answer does
      // not look complete.
      return events;
    }
    // Sent ahead of the stop chunk because it may be the first text: it then sets `opened_`, which
    // the stop chunk reads to decide whether it must name the role.
    send(cut_.finish(), events);
    events.push_back(sse(plain_chunk_event(chat_, created_, "", "stop", !opened_)));
    for (auto& end : stream_end(chat_, created_, sealed_.usage())) events.push_back(std::move(end));
    return events;
  }

 private:
  static services::SanitizedChatFailure stream_failure(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return services::sanitized_chat_failure(error, services::FAILURE_STAGE_UPSTREAM_STREAM);
    } catch (...) {
    }
    // Something thrown that is not a std::exception has no message to work from, so a fixed error
    // takes its place and the caller still gets an event of the same form.
    return services::sanitized_chat_failure(std::runtime_error("gateway stream failed"),
                                            services::FAILURE_STAGE_UPSTREAM_STREAM);
  }

  // `opened_` changes only when text really goes out, so the role travels with the first non-empty
  // text.
  void send(const std::string& text, std::vector<std::string>& events) {
    if (text.empty()) return;
    events.push_back(sse(plain_chunk_event(chat_, created_, text, std::nullopt, !opened_)));
    opened_ = true;
  }

  // Declared before `sealed_` and `cut_` because both are initialised from it, and members are
  // initialised in the order they are declared.
  CloudChat chat_;
  std::int64_t created_;
  services::GatewaySealedStream sealed_;
  protocol::StopSequenceCut cut_;
  bool opened_ = false;
  std::vector<std::string> unsent_;
};

Response stream_from_distributor(const RelayRuntime& runtime, const CloudChat& chat) {
  const auto road = gateway_road(runtime, chat);
  auto stream = open_gateway_call(runtime, road.call, services::UPSTREAM_HOST_NOT_ALLOWED_DETAIL);
  // This is the last point at which the gateway's error can become the caller's status; once the
  // stream is returned, a failure can only be told inside it.
  if (stream->status() >= 400) refuse_as_gateway(*stream);
  return event_stream(gateway_stream_start(std::move(stream), [&runtime, chat] {
    // One object serves both callbacks, because last() continues from what form() left: the sealed
    // stream's state, the held text, the role flag and the unsent events.
    auto events = std::make_shared<DistributorEvents>(chat, runtime.clock->unix_seconds());
    return GatewayPipe{
        .form = [events](std::string_view block) { return events->form(block); },
        .last = [events](std::exception_ptr failure) { return events->last(std::move(failure)); }};
  }));
}

// The order of steps decides which refusal a request with several faults gets. The token is
// checked before the body is parsed, so an unknown token with a broken body is refused for the
// token.
CloudChat settle_chat(const RelayRuntime& runtime, const Request& request, std::string source) {
  CloudChat chat;
  chat.source = std::move(source);
  chat.user = authenticate_cloud_user(runtime, request, chat.source);
  const auto& account_id = chat.user.account.tenant_id;

  const auto body = protocol::parse_json_text(request.body());
  // Valid JSON that is not an object, such as `[]` or `5`, is refused here, before any member is
  // looked up.
  if (!body.is_object()) refuse(Refusal::InvalidJsonPayload);

  // The road is chosen before the rest is read: a model the account cannot
  // use is refused ahead of the body's other faults.
  const auto named = protocol::openai_named_model(body);
  // A body that names no model is passed on as nullopt, leaving that case to the road's choice.
  // The view points into `named`, which must live until the call returns.
  chat.road = user_gateways(runtime).cloud_user_road(
      chat.user.account, named ? std::optional<std::string_view>(*named) : std::nullopt);

  auto asked = protocol::read_openai_chat_body(body, kChatReading);
  chat.stops = std::move(asked.stops);
  chat.include_usage = asked.include_usage;
  chat.max_tokens = asked.max_tokens;
  chat.max_tokens_member = asked.max_tokens_member;
  chat.temperature = asked.temperature;
  chat.stream = asked.stream;
  const auto client_tool = protocol::normalize_client_tool(
      {request.header("x-tessaron-client"), request.header("user-agent")});

  // The form has to follow the road, since the distributor functions rely on the private key that
  // only a sealed call holds. The messages are moved out of `asked` here.
  chat.call = std::make_shared<const CloudCall>(build_cloud_chat_request(
      runtime, chat.road.gateway ? CloudCallForm::kSealed : CloudCallForm::kPlain, account_id,
      chat.user.token, std::move(asked.messages), chat.road.inner_model, chat.max_tokens,
      chat.temperature, client_tool));
  return chat;
}

}  // namespace

std::string user_bearer_token(const Request& request) {
  auto token = bearer_token(request);
  // A missing token is refused without being recorded; only a token that matches no account counts
  // as a failed authentication.
  if (!token) refuse(Refusal::UserApiKeyRequired);
  return std::move(*token);
}

CloudUser authenticate_cloud_user(const RelayRuntime& runtime, const Request& request,
                                  std::string_view source) {
  auto token = user_bearer_token(request);
  auto account = user_gateways(runtime).account_by_token(token);
  if (!account) {
    // An unknown token leads to no account, so the failure is recorded under a fixed label beside
    // the source. The record comes first because it may throw an answer of its own.
    record_auth_failure(runtime, source, CLOUD_USER_ACCOUNT_LABEL);
    refuse(Refusal::InvalidUserApiKey);
  }
  // Checked after the lookup has succeeded, so an account that is not active is not recorded here
  // as a failed authentication.
  ensure_account_active(*account);
  return CloudUser{std::move(*account), std::move(token)};
}

// Chooses the entry and authenticates nothing. A token with the cloud-user prefix belongs here
// even when no account has it, so authenticate_cloud_user can refuse and record it; any other
// token belongs here only if an account is found for it.
bool request_uses_cloud_user_entry(const RelayRuntime& runtime, const Request& request) {
  const auto token = bearer_token(request);
  if (!token) return false;
  if (token->starts_with(CLOUD_USER_TOKEN_PREFIX)) return true;
  return user_gateways(runtime).account_by_token(*token).has_value();
}

CloudCall build_cloud_chat_request(const RelayRuntime& runtime, CloudCallForm form,
                                   std::string_view account_id, std::string_view user_token,
                                   std::vector<protocol::ChatMessage> messages,
                                   std::string_view model_alias, std::int64_t max_tokens,
                                   double temperature, std::string_view client_tool) {
  protocol::SecureChatRequestOptions options;
  options.tenant_id = std::string(account_id);
  options.vendor_token = std::string(user_token);
  options.messages = std::move(messages);
  options.model_alias = std::string(model_alias);
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  options.request_id = new_request_id(runtime);
  options.nonce = runtime.random->hex(16);
  // These options feed both builds of a sealed call, so its request id, nonce and timestamp are
  // drawn once and must not change between them.
  options.timestamp = runtime.clock->unix_seconds();
  options.client_tool = std::string(client_tool);
  options.now = [clock = runtime.clock] { return clock->unix_seconds(); };

  if (form == CloudCallForm::kPlain) {
    auto plain =
        protocol::plain_chat_call(options, runtime.cloud_identity, runtime.server_public_key);
    // Nothing is sealed in this form, so there is no response key pair to keep; the server's
    // public key was given in its place.
    return CloudCall{std::move(plain.request), std::nullopt, std::move(plain.payload)};
  }
  auto bundle =
      protocol::build_secure_chat_request(options, runtime.cloud_identity, runtime.server_seal_key);
  // The sealed request carries the payload inside its envelope only; the
  // relay keeps the plain one for the record and the answer's checks.
  auto plain = protocol::plain_chat_call(options, runtime.cloud_identity,
                                         bundle.request.response_public_key);
  // Only the payload of the second build is kept. Its request is dropped, because the one that
  // goes out is the sealed one from the bundle.
  return CloudCall{std::move(bundle.request), std::move(bundle.response_private_key),
                   std::move(plain.payload)};
}

// Authenticates like a chat call but spends no source allowance.
Response cloud_user_models(const RelayRuntime& runtime, const Request& request) {
  const auto source = client_source(request, runtime.settings);
  const auto user = authenticate_cloud_user(runtime, request, source);
  const auto models = user_gateways(runtime).cloud_user_models(user.account);

  ordered_json data = ordered_json::array();
  for (const auto& id : models) {
    ordered_json item;
    item["id"] = id;
    item["object"] = "model";
    // The list has no creation time for each model, so all entries carry the account's.
    item["created"] = user.account.created_at;
    item["owned_by"] = protocol::is_byok_model_alias(id) ? kOwnedByByok : kOwnedByCloud;
    data.push_back(std::move(item));
  }
  ordered_json body;
  body["object"] = "list";
  body["data"] = std::move(data);
  return Response::json(body);
}

Response cloud_user_chat_completions(const RelayRuntime& runtime, const Request& request) {
  // Spent before anything else of the request is looked at, but on the
  // direct road with the call's checks, in their commit.
  SourceAllowance allowance(runtime, CLOUD_USER_CHAT_BUCKET,
                            client_source(request, runtime.settings));
  try {
    // Settled outside with_request_id because the request id is only made during this step.
    const auto chat = settle_chat(runtime, request, allowance.source());
    return platform::with_request_id(chat.call->request.request_id, [&] {
      if (chat.road.gateway) {
        // Spent once the request has proved well formed and before the gateway is contacted. The
        // direct road does not spend here but through the callback it passes to the service.
        allowance.spend();
        return chat.stream ? stream_from_distributor(runtime, chat)
                           : complete_from_distributor(runtime, chat);
      }
      try {
        return chat.stream ? stream_direct(runtime, chat, allowance)
                           : complete_direct(runtime, chat, allowance);
      } catch (const services::MaxTokensExceeded&) {
        // The refusal should name the member the caller wrote. A limit read from
        // `max_completion_tokens` gets its own refusal, while one from `max_tokens` keeps the
        // original error.
        if (chat.max_tokens_member != protocol::kMaxCompletionTokensMember) throw;
        refuse(Refusal::MaxCompletionTokensExceeded);
      }
    });
  } catch (...) {
    // Reached for instance when settle_chat refuses a bad token or body before either road has
    // spent the allowance, so refused requests use it up too. Failures after a stream was returned
    // do not pass through here.
    allowance.spend_on_refusal();
    throw;
  }
}

void register_cloud_user_routes(platform::Router& router, RuntimeSlot& slot) {
  // The handlers keep the slot and ask it for the runtime on each request, so they use whichever
  // runtime the slot holds at that time.
  router.get("/v1/user/models",
             [&slot](Request& request) { return cloud_user_models(*slot.runtime(), request); });
  // Looks the model up in the account's own full list, so authentication and the choice of visible
  // models are the same as for the list route.
  router.get("/v1/user/models/{model_id}", [&slot](Request& request) {
    return platform::openai_model_of_list(cloud_user_models(*slot.runtime(), request),
                                          request.param("model_id"));
  });
  // Of these routes only chat passes through admission and runs on the long-running lane; the
  // model lists do neither.
  router.post("/v1/user/chat/completions",
              admitted_chat_call(slot,
                                 [&slot](Request& request) {
                                   return cloud_user_chat_completions(*slot.runtime(), request);
                                 }),
              platform::RouteOptions{.long_running = true});
}

}  // namespace tessaron::relay::http
