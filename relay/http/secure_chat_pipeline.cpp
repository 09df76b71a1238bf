#include "relay/http/secure_chat_pipeline.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/http.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "relay/http/chat_errors.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/upstream_client.hpp"

namespace tessaron::relay::http {
namespace {

using platform::refuse;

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
    refuse(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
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
    refuse(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
  } catch (const protocol::ValidationError&) {
    refuse(400, ENVELOPE_CANNOT_BE_OPENED_DETAIL);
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

OpenedSealedChat check_and_open_sealed_chat(const RelayRuntime& runtime,
                                            services::ChatService& chat,
                                            const protocol::SecureChatRequest& request,
                                            std::string_view source) {
  try {
    chat.reserve_account_chat(request.tenant_id);
  } catch (const services::BusinessError& error) {
    raise_chat_error(error, runtime, source, request.tenant_id);
  }
  const std::int64_t now = runtime.clock->unix_seconds();
  if (std::llabs(now - request.timestamp) > SIGNATURE_TTL_SECONDS) {
    raise_recorded_refusal(runtime, source, request.tenant_id, 401,
                           REQUEST_TIMESTAMP_EXPIRED_DETAIL);
  }
  auto ciphertext = decoded_ciphertext(request);
  if (static_cast<std::int64_t>(ciphertext.size()) > runtime.settings.max_ciphertext_bytes) {
    refuse(413, ENCRYPTED_REQUEST_TOO_LARGE_DETAIL);
  }
  if (!signature_holds(request)) {
    raise_recorded_refusal(runtime, source, request.tenant_id, 401,
                           INVALID_REQUEST_SIGNATURE_DETAIL);
  }
  // Found only when the first piece is sealed, an unfit key would cost an
  // upstream call, the nonce and the credit hold for an answer nobody can
  // open.
  try {
    protocol::check_response_public_key(answer_envelope_alg(request), request.response_public_key);
  } catch (const protocol::ValueError&) {
    refuse(400, INVALID_RESPONSE_PUBLIC_KEY_DETAIL);
  }
  return open_envelope(runtime, request, std::move(ciphertext));
}

protocol::SecureChatResponse complete_sealed_chat(const RelayRuntime& runtime,
                                                  services::ChatService& chat,
                                                  const services::ChatCall& call,
                                                  std::string_view source) {
  const auto started = std::chrono::steady_clock::now();
  services::ChatCompletion completion;
  try {
    completion = chat.complete_chat(call);
  } catch (const services::BusinessError& error) {
    raise_chat_error(error, runtime, source, call.request.tenant_id);
  }
  auto sealer = chat_answer_sealer(call.request);
  protocol::SecureChatResponse response;
  response.request_id = call.request.request_id;
  response.encrypted_chunks = sealer.seal_text(completion.text);
  const auto digest = sealer.digest();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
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

protocol::SecureChatResponse handle_secure_chat_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::string_view source, std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  auto& chat = chat_service(runtime);
  auto opened = check_and_open_sealed_chat(runtime, chat, request, source);
  const auto call = opened_chat_call(runtime, request, std::move(opened), std::move(channel_id),
                                     std::move(upstream_credential));
  return complete_sealed_chat(runtime, chat, call, source);
}

namespace {

// The failed call of a cut stream could not be stored either.
constexpr std::string_view STREAM_FAILURE_AUDIT_FAILED_EVENT = "stream_failure_audit_failed";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

// One streamed answer, owned by its producer: the prepared call, the open
// upstream stream and the sealer whose digest the audit record takes.
class SealedStream {
 public:
  SealedStream(const RelayRuntime& runtime, services::ChatService& chat, services::ChatCall call,
               services::PreparedChatRequest prepared, services::UpstreamStream upstream,
               std::chrono::steady_clock::time_point started, SealedStreamForm form,
               std::string outer_model)
      : runtime_(runtime),
        chat_(chat),
        call_(std::move(call)),
        prepared_(std::move(prepared)),
        upstream_(std::move(upstream)),
        sealer_(chat_answer_sealer(call_.request)),
        started_(started),
        form_(form),
        outer_model_(std::move(outer_model)) {}

  void produce(platform::StreamWriter& writer) {
    std::string audit_event_hash;
    try {
      // The head goes out first, so every failure below is a cut stream
      // and the access log sees this answer once.
      writer.start();
      while (const auto piece = next_piece(writer)) {
        const auto chunk = sealer_.seal_next(*piece);
        writer.write(chunk_bytes(chunk));
        ++chunks_written_;
      }
      const auto digest = sealer_.digest();
      const auto pending = chat_.pending_audit_from_stream(
          call_, prepared_, services::stream_outcome(upstream_.state()));
      audit_event_hash = chat_.finalize_audit(
          pending, digest.encrypted_response_hash,
          services::AuditFinish{.encrypted_response_bytes = digest.encrypted_response_bytes,
                                .chunk_count = sealer_.chunk_count(),
                                .response_format = std::string(response_format()),
                                .latency_ms = elapsed_ms(started_)});
    } catch (const std::exception& error) {
      record_failure(error);
      throw;
    }
    if (form_ == SealedStreamForm::event_stream) {
      writer.write(protocol::sse_event(
          protocol::stream_stop_event(call_.request.request_id, outer_model_,
                                      runtime_.clock->unix_seconds(), audit_event_hash)));
      writer.write(protocol::kSseDone);
    }
  }

 private:
  // A client that left while the upstream was silent is noticed before the
  // next piece is sealed, not only when a write fails.
  std::optional<std::string> next_piece(const platform::StreamWriter& writer) {
    if (writer.closed()) throw platform::StreamClosed();
    auto piece = upstream_.next();
    if (piece && writer.closed()) throw platform::StreamClosed();
    return piece;
  }

  std::string chunk_bytes(const protocol::EncryptedChunk& chunk) const {
    if (form_ == SealedStreamForm::json_lines) return protocol::ndjson_chunk_line(chunk);
    return protocol::sse_event(protocol::stream_chunk_event(
        call_.request.request_id, outer_model_, runtime_.clock->unix_seconds(),
        protocol::secure_chunk_content(call_.request.request_id, chunk)));
  }

  std::string_view response_format() const {
    return form_ == SealedStreamForm::json_lines ? SECURE_NDJSON_CHUNK_FORMAT : SECURE_CHUNK_FORMAT;
  }

  // The upstream is let go first, so a provider is never left streaming to
  // nobody; then the call is settled as failed.
  void record_failure(const std::exception& error) noexcept {
    try {
      upstream_.close();
      const auto& state = upstream_.state();
      chat_.record_failure_audit(
          call_, prepared_, error,
          services::FailureContext{.default_stage = services::FAILURE_STAGE_UPSTREAM_STREAM,
                                   .streaming_requested = true,
                                   .latency_ms = elapsed_ms(started_),
                                   .chunk_count = chunks_written_,
                                   .response_format = std::string(response_format()),
                                   .streaming_mode = state.streaming_mode,
                                   .token_usage = state.token_usage,
                                   .token_usage_prompt = state.token_usage_prompt,
                                   .token_usage_completion = state.token_usage_completion,
                                   .token_usage_cached = state.token_usage_cached});
    } catch (const std::exception&) {
      runtime_.log.server_logger().log(
          platform::LogLevel::error, platform::kServerLogChannel, STREAM_FAILURE_AUDIT_FAILED_EVENT,
          {{"request_id", call_.request.request_id},
           {"failure", platform::exception_kind(std::current_exception())}});
    }
  }

  const RelayRuntime& runtime_;
  services::ChatService& chat_;
  services::ChatCall call_;
  services::PreparedChatRequest prepared_;
  services::UpstreamStream upstream_;
  protocol::AnswerSealer sealer_;
  std::chrono::steady_clock::time_point started_;
  SealedStreamForm form_;
  std::string outer_model_;
  std::int64_t chunks_written_ = 0;
};

}  // namespace

services::UpstreamStream open_upstream_stream(const RelayRuntime& runtime,
                                              services::ChatService& chat,
                                              const services::ChatCall& call,
                                              const services::PreparedChatRequest& prepared,
                                              std::chrono::steady_clock::time_point started) {
  try {
    return runtime.upstream->open_chat_stream(
        services::ChatService::upstream_request(call, prepared));
  } catch (const std::exception& error) {
    const auto record = chat.record_failure_audit(
        call, prepared, error,
        services::FailureContext{.default_stage = services::FAILURE_STAGE_UPSTREAM_REQUEST,
                                 .streaming_requested = true,
                                 .latency_ms = elapsed_ms(started)});
    if (dynamic_cast<const platform::HttpError*>(&error)) throw;
    throw platform::HttpError(record.failure.status_code.value_or(502), record.failure.message);
  }
}

platform::Response stream_sealed_chat(const RelayRuntime& runtime, services::ChatService& chat,
                                      services::ChatCall call, std::string_view source,
                                      SealedStreamForm form, std::string outer_model) {
  services::PreparedChatRequest prepared;
  try {
    prepared = chat.prepare_chat_request(call);
  } catch (const services::BusinessError& error) {
    raise_chat_error(error, runtime, source, call.request.tenant_id);
  }
  const auto started = std::chrono::steady_clock::now();
  auto upstream = open_upstream_stream(runtime, chat, call, prepared, started);
  const bool event_stream = form == SealedStreamForm::event_stream;
  auto stream =
      std::make_shared<SealedStream>(runtime, chat, std::move(call), std::move(prepared),
                                     std::move(upstream), started, form, std::move(outer_model));
  auto response = platform::Response::stream(
      std::string(event_stream ? EVENT_STREAM_MEDIA_TYPE : NDJSON_MEDIA_TYPE),
      [stream](platform::StreamWriter& writer) { stream->produce(writer); });
  if (event_stream) {
    response.header("Cache-Control", "no-cache");
    response.header("X-Accel-Buffering", "no");
  }
  return response;
}

platform::Response handle_secure_chat_stream_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::string_view source, std::optional<std::string> channel_id, std::string outer_model,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  auto& chat = chat_service(runtime);
  auto opened = check_and_open_sealed_chat(runtime, chat, request, source);
  return stream_sealed_chat(runtime, chat,
                            opened_chat_call(runtime, request, std::move(opened),
                                             std::move(channel_id), std::move(upstream_credential)),
                            source, SealedStreamForm::event_stream, std::move(outer_model));
}

}  // namespace tessaron::relay::http
