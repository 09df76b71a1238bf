#include "relay/http/secure_chat_pipeline.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/errors.hpp"
#include "relay/services/sealed_chat_stream.hpp"
#include "relay/services/upstream_client.hpp"

namespace tessaron::relay::http {
namespace {

using platform::raise_http_error;

// A signature or key text that does not decode is a bad signature, not a
// malformed request: it is counted like any other forgery.
bool signature_holds(const protocol::SecureChatRequest& request) {
  try {
    return protocol::verify_request_signature(request);
  } catch (const protocol::ValueError&) {
    return false;
  }
}

protocol::Bytes decoded_ciphertext(const protocol::SecureChatRequest& request) {
  try {
    return protocol::b64url_decode(request.envelope.ciphertext);
  } catch (const protocol::ValueError&) {
    raise_http_error(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
  }
}

OpenedSealedChat open_envelope(const RelayRuntime& runtime,
                               const protocol::SecureChatRequest& request,
                               protocol::Bytes ciphertext) {
  const auto aad = protocol::canonical_json_bytes(protocol::request_aad(request));
  const bool p256 = request.envelope_alg == protocol::kP256EnvelopeAlg;
  try {
    const auto envelope = protocol::to_envelope(request.envelope);
    const auto plaintext =
        p256 ? protocol::decrypt_from_p256_envelope(runtime.browser_private_key, envelope, aad)
             : protocol::decrypt_from_envelope(runtime.server_private_key, envelope, aad);
    auto payload = protocol::parse_record_text<protocol::PlainChatPayload>(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    return OpenedSealedChat{std::move(payload), std::move(ciphertext),
                            p256 ? runtime.browser_key_id : runtime.server_key_id};
  } catch (const protocol::ValueError&) {
    raise_http_error(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
  } catch (const protocol::ValidationError&) {
    raise_http_error(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
  }
}

std::string_view answer_envelope_alg(const protocol::SecureChatRequest& request) {
  return request.envelope_alg == protocol::kP256EnvelopeAlg ? protocol::kP256EnvelopeAlg
                                                            : protocol::kX25519EnvelopeAlg;
}

}  // namespace

protocol::AnswerSealer chat_answer_sealer(const protocol::SecureChatRequest& request) {
  // Only these members decide how the answer is sealed; the rest (the
  // ciphertext above all) is not copied.
  protocol::SecureChatRequest target;
  target.request_id = request.request_id;
  target.tenant_id = request.tenant_id;
  target.envelope_alg = std::string(answer_envelope_alg(request));
  target.response_public_key = request.response_public_key;
  return protocol::AnswerSealer(target);
}

services::ChatService& chat_service(const RelayRuntime& runtime) { return *runtime.chat; }

namespace {

// An answer that could not be sealed is a failed call: recorded, then
// answered by the record's status (502 without one) and its safe text.
[[noreturn]] void raise_unsealed_answer(services::ChatService& chat, const services::ChatCall& call,
                                        const services::ChatCompletion& completion,
                                        const std::exception& error,
                                        std::chrono::steady_clock::time_point started) {
  services::PreparedChatRequest prepared;
  prepared.pending_audit_event = completion.pending_audit.event;
  prepared.hold = completion.pending_audit.hold;
  const auto record = chat.record_failure_audit(
      call, prepared, error,
      services::FailureContext{.default_stage = services::FAILURE_STAGE_UPSTREAM_RESPONSE,
                               .latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()});
  throw platform::HttpError(record.failure.status_code.value_or(502), record.failure.message);
}

}  // namespace

OpenedSealedChat check_and_open_sealed_chat(const RelayRuntime& runtime,
                                            services::ChatService& chat,
                                            const protocol::SecureChatRequest& request) {
  if (!platform::within_seconds(runtime.clock->unix_seconds(), request.timestamp,
                                SIGNATURE_TTL_SECONDS)) {
    throw services::RequestTimestampExpired(request.request_id).claiming(request.tenant_id);
  }
  auto ciphertext = decoded_ciphertext(request);
  if (static_cast<std::int64_t>(ciphertext.size()) > runtime.settings.max_ciphertext_bytes) {
    raise_http_error(413, ENCRYPTED_REQUEST_TOO_LARGE_DETAIL);
  }
  if (!signature_holds(request)) {
    throw services::InvalidRequestSignature(request.request_id).claiming(request.tenant_id);
  }
  // Found only when the first piece is sealed, an unfit key would cost an
  // upstream call, the nonce and the credit hold for an answer nobody can
  // open.
  try {
    protocol::check_response_public_key(answer_envelope_alg(request), request.response_public_key);
  } catch (const protocol::ValueError&) {
    raise_http_error(400, INVALID_RESPONSE_PUBLIC_KEY_DETAIL);
  }
  // Only a request that proves who sent it spends the account's budget:
  // account ids are no secret, so a budget spent earlier would let anyone
  // lock an account out of chat with forged or stale requests.
  chat.reserve_account_chat(request.tenant_id);
  return open_envelope(runtime, request, std::move(ciphertext));
}

protocol::SecureChatResponse complete_sealed_chat(services::ChatService& chat,
                                                  const services::ChatCall& call,
                                                  services::PreparedChatRequest prepared,
                                                  protocol::TokenUsage* billed) {
  const auto started = std::chrono::steady_clock::now();
  auto completion = chat.complete_prepared_chat(call, std::move(prepared));
  auto sealer = chat_answer_sealer(call.request);
  protocol::SecureChatResponse response;
  response.request_id = call.request.request_id;
  try {
    response.encrypted_chunks = sealer.seal_text(completion.text);
  } catch (const std::exception& error) {
    // The upstream has answered: the call ends with its record, never as a
    // bare 500, and its hold goes with the record.
    raise_unsealed_answer(chat, call, completion, error, started);
  }
  const auto digest = sealer.digest();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (billed) *billed = services::billed_usage(completion.pending_audit);
  response.audit_event_hash = chat.finalize_audit(
      completion.pending_audit, digest.encrypted_response_hash,
      services::AuditFinish{.encrypted_response_bytes = digest.encrypted_response_bytes,
                            .chunk_count = sealer.chunk_count(),
                            .response_format = std::string(SECURE_RESPONSE_FORMAT),
                            .latency_ms = latency});
  return response;
}

services::ChatCall opened_chat_call(
    const RelayRuntime& runtime, protocol::SecureChatRequest request, OpenedSealedChat opened,
    std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  return services::ChatCall{.request = std::move(request),
                            .payload = std::move(opened.payload),
                            .request_ciphertext = std::move(opened.ciphertext),
                            .gateway_key_id = std::move(opened.gateway_key_id),
                            .received_at = runtime.clock->unix_seconds(),
                            .channel_id = std::move(channel_id),
                            .tessaron_credential = std::move(upstream_credential)};
}

namespace {

// A shared entry's checks and preparation, committed together (with the
// entry's own checks when it grouped them) before the upstream call.
std::pair<services::ChatCall, services::PreparedChatRequest> prepared_distribution_call(
    const RelayRuntime& runtime, services::ChatService& chat,
    const protocol::SecureChatRequest& request, std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  auto prepared = chat.group_call_writes([&] {
    auto opened = check_and_open_sealed_chat(runtime, chat, request);
    auto call = opened_chat_call(runtime, request, std::move(opened), std::move(channel_id),
                                 std::move(upstream_credential));
    auto prepared = chat.prepare_chat_request(call);
    return std::pair(std::move(call), std::move(prepared));
  });
  // The entry's own checks may have opened the group; the upstream call
  // must not hold it.
  chat.commit_call_writes();
  return prepared;
}

}  // namespace

protocol::SecureChatResponse handle_secure_chat_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential,
    protocol::TokenUsage* billed) {
  auto& chat = chat_service(runtime);
  auto [call, prepared] = prepared_distribution_call(runtime, chat, request, std::move(channel_id),
                                                     std::move(upstream_credential));
  return complete_sealed_chat(chat, call, std::move(prepared), billed);
}

namespace {

// The failed call of a cut stream could not be stored either.
constexpr std::string_view STREAM_FAILURE_AUDIT_FAILED_EVENT = "stream_failure_audit_failed";

// An open failure that the upstream client named (an UpstreamCallError) keeps
// its status and words; any other is answered by the failure's own status
// (502 without one) and safe text.
[[noreturn]] void raise_open_failure(const services::StreamOpenFailed& failed) {
  try {
    std::rethrow_exception(failed.cause());
  } catch (const services::UpstreamCallError&) {
    throw;
  } catch (...) {
  }
  const auto& failure = failed.record().failure;
  throw platform::HttpError(failure.status_code.value_or(502), failure.message);
}

}  // namespace

std::shared_ptr<services::SealedChatStream> open_sealed_chat_stream(
    const RelayRuntime& runtime, services::ChatService& chat, services::ChatCall call,
    services::PreparedChatRequest prepared, services::SealedStreamFormats formats) {
  auto sealer = chat_answer_sealer(call.request);
  const auto unrecorded = [&runtime](std::string_view request_id, std::exception_ptr error) {
    runtime.log.server_logger().log(
        platform::LogLevel::error, platform::kServerLogChannel, STREAM_FAILURE_AUDIT_FAILED_EVENT,
        {{"request_id", std::string(request_id)}, {"failure", platform::exception_kind(error)}});
  };
  try {
    return std::make_shared<services::SealedChatStream>(services::SealedChatStream::open(
        chat, *runtime.upstream, std::move(call), std::move(prepared), std::move(sealer),
        std::move(formats), unrecorded));
  } catch (const services::StreamOpenFailed& failed) {
    raise_open_failure(failed);
  }
}

services::SealedChatStream::Outlet sealed_stream_outlet(
    const std::shared_ptr<platform::StreamSink>& sink,
    std::function<std::string(const protocol::EncryptedChunk&)> form) {
  const auto closed = [] { return std::make_exception_ptr(platform::StreamClosed()); };
  // The head goes out first, so every failure after it is a cut stream
  // and the access log sees the answer once.
  return services::SealedChatStream::Outlet{
      .begin = [sink] { sink->start(); },
      .form = std::move(form),
      .write =
          [sink, closed](std::vector<std::string> forms,
                         std::function<void(std::exception_ptr)> taken) {
            sink->write(std::move(forms), [taken = std::move(taken), closed](bool written) {
              taken(written ? nullptr : closed());
            });
          },
      .on_reader_gone =
          [sink, closed](std::function<void(std::exception_ptr)> gone) {
            sink->on_closed([gone = std::move(gone), closed] { gone(closed()); });
          },
      .run_blocking = [sink](std::function<void()> task) { sink->run_blocking(std::move(task)); },
  };
}

platform::Response stream_sealed_chat(const RelayRuntime& runtime, services::ChatService& chat,
                                      services::ChatCall call,
                                      services::PreparedChatRequest prepared, SealedStreamForm form,
                                      std::string outer_model) {
  const bool event_stream = form == SealedStreamForm::event_stream;
  const std::string format(event_stream ? protocol::kSecureChunkFormat
                                        : SECURE_NDJSON_CHUNK_FORMAT);
  auto stream = open_sealed_chat_stream(runtime, chat, std::move(call), std::move(prepared),
                                        services::SealedStreamFormats{format, format});
  auto response = platform::Response::evented_stream(
      std::string(event_stream ? EVENT_STREAM_MEDIA_TYPE : NDJSON_MEDIA_TYPE),
      [&runtime, stream, event_stream,
       outer_model = std::move(outer_model)](std::shared_ptr<platform::StreamSink> sink) {
        const std::string request_id = stream->call().request.request_id;
        auto chunk_form = [&runtime, event_stream, outer_model,
                           request_id](const protocol::EncryptedChunk& chunk) {
          if (!event_stream) return protocol::ndjson_chunk_line(chunk);
          return protocol::sse_event(
              protocol::stream_chunk_event(request_id, outer_model, runtime.clock->unix_seconds(),
                                           protocol::secure_chunk_content(request_id, chunk)));
        };
        services::SealedChatStream::start(
            stream, sealed_stream_outlet(sink, std::move(chunk_form)),
            [&runtime, sink, stream, event_stream, outer_model, request_id](
                std::optional<std::string> audit_event_hash, std::exception_ptr error) {
              if (error) return sink->abort();
              if (event_stream) {
                sink->write({protocol::sse_event(protocol::stream_stop_event(
                                 request_id, outer_model, runtime.clock->unix_seconds(),
                                 *audit_event_hash, stream->billed_usage())),
                             std::string(protocol::kSseDone)});
              }
              sink->finish();
            });
      });
  if (event_stream) {
    response.header("Cache-Control", "no-cache");
    response.header("X-Accel-Buffering", "no");
  }
  return response;
}

platform::Response handle_secure_chat_stream_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id, std::string outer_model,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  auto& chat = chat_service(runtime);
  auto [call, prepared] = prepared_distribution_call(runtime, chat, request, std::move(channel_id),
                                                     std::move(upstream_credential));
  return stream_sealed_chat(runtime, chat, std::move(call), std::move(prepared),
                            SealedStreamForm::event_stream, std::move(outer_model));
}

}  // namespace tessaron::relay::http
