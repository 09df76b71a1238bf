#pragma once

// The road of a sealed chat call once its caller (a chat route, or an
// entry that builds the sealed request itself) has settled the source limit
// and the channel: the checks that open the envelope, the preparation that
// takes the nonces and the credit hold, and the upstream call with its
// answer sealed, whole or streamed, and audited. A refusal of the checks
// comes before the request nonce is reserved, so that request can be sent
// again unchanged; once the upstream has been called, the call ends with
// its record.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/bytes.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat_service.hpp"
#include "relay/services/sealed_chat_stream.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view ENCRYPTED_REQUEST_TOO_LARGE_DETAIL =
    "encrypted request is too large";
inline constexpr std::string_view INVALID_RESPONSE_PUBLIC_KEY_DETAIL =
    "invalid response public key";
inline constexpr std::string_view ENVELOPE_CANNOT_BE_OPENED_DETAIL =
    "secure envelope cannot be opened";
inline constexpr std::string_view INVALID_SECURE_CHAT_PAYLOAD_DETAIL =
    "invalid secure chat payload";
inline constexpr std::string_view SECURE_RESPONSE_FORMAT = "secure-response-v1";
inline constexpr std::string_view SECURE_NDJSON_CHUNK_FORMAT = "secure-ndjson-chunk-v1";
inline constexpr std::string_view NDJSON_MEDIA_TYPE = "application/x-ndjson";
inline constexpr std::string_view EVENT_STREAM_MEDIA_TYPE = "text/event-stream";

// The runtime's one chat service.
services::ChatService& chat_service(const RelayRuntime& runtime);

struct OpenedSealedChat {
  protocol::PlainChatPayload payload;
  protocol::Bytes ciphertext;  // the envelope's decoded ciphertext
  std::string gateway_key_id;  // the relay key that opened it
};

// The timestamp window, the ciphertext size, the device signature, the
// response key, the account chat limit and the envelope, in that order.
OpenedSealedChat check_and_open_sealed_chat(const RelayRuntime& runtime,
                                            services::ChatService& chat,
                                            const protocol::SecureChatRequest& request);

// The sealer of a chat answer: P-256 for a P-256 request, X25519 for any
// other envelope name (chat requests of unknown names are opened as X25519
// too).
protocol::AnswerSealer chat_answer_sealer(const protocol::SecureChatRequest& request);

// The call of an opened request, received now.
services::ChatCall opened_chat_call(
    const RelayRuntime& runtime, protocol::SecureChatRequest request, OpenedSealedChat opened,
    std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential = std::nullopt);

// The upstream call of a prepared request and its answer sealed in 80-code-
// point chunks to the caller's response key, with the audit record stored;
// `billed`, when given, gets the counts the record bills.
protocol::SecureChatResponse complete_sealed_chat(services::ChatService& chat,
                                                  const services::ChatCall& call,
                                                  services::PreparedChatRequest prepared,
                                                  protocol::TokenUsage* billed = nullptr);

// The whole answer for a caller that has checked the source and channel
// itself; the model alias stays as sent. A caller may run its checks in a
// write group: it is committed with the preparation, before the upstream
// call (the streamed form below does the same).
protocol::SecureChatResponse handle_secure_chat_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential = std::nullopt,
    protocol::TokenUsage* billed = nullptr);

// Opens the upstream stream of a prepared call (its nonce is spent), so an
// open failure is still an ordinary JSON error:
// an open failure leaves the failed call, and an HTTP error from the
// upstream client keeps its status and words while any other is answered
// by the failure's own status (502 without one) and safe text.
std::shared_ptr<services::SealedChatStream> open_sealed_chat_stream(
    const RelayRuntime& runtime, services::ChatService& chat, services::ChatCall call,
    services::PreparedChatRequest prepared, services::SealedStreamFormats formats);

// The outlet of a stream read by events, on `sink`: the head first, each
// chunk in its `form`, and a reader that left (or could not take a write)
// told as platform::StreamClosed.
services::SealedChatStream::Outlet sealed_stream_outlet(
    const std::shared_ptr<platform::StreamSink>& sink,
    std::function<std::string(const protocol::EncryptedChunk&)> form);

// The streamed answer of a prepared request (nonce spent): the upstream
// stream is opened before this returns, so an open failure is still an
// ordinary JSON error. The event form's stop event carries the billed
// counts. The rest is read by events and holds no thread. Once the answer
// has begun, a failure of the upstream stream, of the audit or of the client
// is recorded as a failed call and the answer is cut without its ending.
enum class SealedStreamForm { json_lines, event_stream };
platform::Response stream_sealed_chat(const RelayRuntime& runtime, services::ChatService& chat,
                                      services::ChatCall call,
                                      services::PreparedChatRequest prepared, SealedStreamForm form,
                                      std::string outer_model = {});

// The server-sent event answer for a caller that has checked the source and
// channel itself; chunk events name `outer_model`.
platform::Response handle_secure_chat_stream_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id, std::string outer_model,
    std::optional<services::RuntimeUpstreamCredential> upstream_credential = std::nullopt);

}  // namespace tessaron::relay::http
