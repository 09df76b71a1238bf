#pragma once

// The answers of sealed chat calls, whole or streamed, in the forms the
// routes send them; the calls themselves are services::SealedChat's.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/chat/sealed_chat.hpp"
#include "relay/services/chat/sealed_chat_stream.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view SECURE_NDJSON_CHUNK_FORMAT = "secure-ndjson-chunk-v1";
inline constexpr std::string_view NDJSON_MEDIA_TYPE = "application/x-ndjson";
inline constexpr std::string_view EVENT_STREAM_MEDIA_TYPE = "text/event-stream";

// The runtime's one chat service.
services::ChatService& chat_service(const RelayRuntime& runtime);

// The runtime's one sealed chat road.
services::SealedChat& sealed_chat(const RelayRuntime& runtime);

// The outlet of a stream read by events, on `sink`: the head first, each
// chunk in its `form`, and a reader that left (or could not take a write)
// told as services::CallerLeftStream.
services::SealedChatStream::Outlet sealed_stream_outlet(
    const std::shared_ptr<platform::StreamSink>& sink,
    std::function<std::string(const protocol::EncryptedChunk&, std::string_view plain)> form);

// A failed stream's last event, in the form OpenAI's own streams fail:
// every client raises on it. No "[DONE]" follows, which some clients would
// take for a finished answer.
nlohmann::ordered_json stream_error_body(const services::SanitizedChatFailure& failure);
// That event for a call whose failed record was stored, naming the record
// under `secure_relay` (and the cloud-user entry, on its streams).
nlohmann::ordered_json stream_error_body(std::string_view request_id,
                                         const services::FailureRecord& failure,
                                         bool cloud_user_entry = false);

// The streamed answer of an opened stream, read by events so it holds no
// thread; the event form's stop event carries the billed counts. Once the
// answer has begun, a failure of the upstream stream, of the audit or of
// the client is recorded as a failed call. The JSON-lines form is then cut
// without its ending, as its readers expect; the event form ends on the
// error event when the failed record was stored, and is cut when the
// caller left or nothing could be stored.
enum class SealedStreamForm { json_lines, event_stream };
services::SealedStreamFormats sealed_stream_formats(SealedStreamForm form);
platform::Response sealed_stream_answer(const RelayRuntime& runtime,
                                        std::shared_ptr<services::SealedChatStream> stream,
                                        SealedStreamForm form, std::string outer_model = {});

// The server-sent event answer for a caller that has checked the source and
// channel itself; chunk events name `outer_model`.
platform::Response handle_secure_chat_stream_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id, std::string outer_model);

}  // namespace tessaron::relay::http
