#include "relay/http/secure_chat_pipeline.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "protocol/answer_sealer.hpp"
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

[[noreturn]] void refuse(int status, std::string_view detail) {
  throw platform::HttpError(status, std::string(detail));
}

[[noreturn]] void refuse_recorded(const RelayRuntime& runtime, std::string_view source,
                                  std::string_view account_id, int status,
                                  std::string_view detail) {
  record_auth_failure(runtime, source, account_id);
  refuse(status, detail);
}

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

}  // namespace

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
    refuse_recorded(runtime, source, request.tenant_id, 401, REQUEST_TIMESTAMP_EXPIRED_DETAIL);
  }
  auto ciphertext = decoded_ciphertext(request);
  if (static_cast<std::int64_t>(ciphertext.size()) > runtime.settings.max_ciphertext_bytes) {
    refuse(413, ENCRYPTED_REQUEST_TOO_LARGE_DETAIL);
  }
  if (!signature_holds(request)) {
    refuse_recorded(runtime, source, request.tenant_id, 401, INVALID_REQUEST_SIGNATURE_DETAIL);
  }
  // Found only when the first piece is sealed, an unfit key would cost an
  // upstream call, the nonce and the credit hold for an answer nobody can
  // open.
  try {
    protocol::check_response_public_key(request.envelope_alg, request.response_public_key);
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
  protocol::AnswerSealer sealer(call.request);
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

protocol::SecureChatResponse handle_secure_chat_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::string_view source, std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential) {
  auto& chat = chat_service(runtime);
  auto opened = check_and_open_sealed_chat(runtime, chat, request, source);
  services::ChatCall call{.request = request,
                          .payload = std::move(opened.payload),
                          .request_ciphertext = std::move(opened.ciphertext),
                          .gateway_key_id = std::move(opened.gateway_key_id),
                          .received_at = runtime.clock->unix_seconds(),
                          .channel_id = std::move(channel_id),
                          .tessaron_credential = std::move(upstream_credential)};
  return complete_sealed_chat(runtime, chat, call, source);
}

}  // namespace tessaron::relay::http
