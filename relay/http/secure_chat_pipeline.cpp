/*
 * Carries a sealed chat stream out as an HTTP answer, either as server-sent events or as one JSON
 * line per chunk. The stream is opened first; the response then receives a sink, and an outlet
 * ties the two together, turning the sink's signals into the exceptions the stream understands. A
 * completion callback decides how the answer ends: closing events, an error event, or a cut
 * connection. The runtime is held by reference throughout, so it must outlive every answer made
 * here.
 */
#include "relay/http/secure_chat_pipeline.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/http.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/secure_chat.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/chat/chat_failure.hpp"
#include "relay/services/chat/sealed_chat_stream.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

namespace {

constexpr std::string_view kStreamErrorType = "upstream_stream_error";

// Rethrowing is the way to learn the type behind an exception_ptr; the catch-all keeps every other
// error from escaping. The pointer must not be null, which the caller checks first.
bool caller_left(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const services::CallerLeftStream&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

nlohmann::ordered_json stream_error_body(const services::SanitizedChatFailure& failure) {
  return protocol::openai_error_event(failure.message, kStreamErrorType, failure.code);
}

// Unlike the shorter form, this one adds the failure's record, so the caller can match the broken
// answer to its audit event. A missing status code stays missing instead of turning into 0.
nlohmann::ordered_json stream_error_body(std::string_view request_id,
                                         const services::FailureRecord& failure,
                                         bool cloud_user_entry) {
  const auto& failed = failure.failure;
  return protocol::openai_error_event(
      failed.message, kStreamErrorType, failed.code,
      protocol::StreamFailureRecord{
          .request_id = request_id,
          .audit_event_hash = failure.event_hash,
          .failure_stage = failed.stage,
          .failure_status_code =
              failed.status_code ? std::optional<std::int64_t>(*failed.status_code) : std::nullopt,
          .cloud_user_entry = cloud_user_entry});
}

// The runtime is const but its pointers lead to mutable services, hence the plain reference. It is
// valid only while the runtime lives.
services::ChatService& chat_service(const RelayRuntime& runtime) { return *runtime.chat; }

services::SealedChat& sealed_chat(const RelayRuntime& runtime) { return *runtime.sealed_chat; }

// Each callback holds its own share of the sink, so the sink lives as long as any of them. The
// form decides the text of each chunk; everything else is the same for both answer forms.
services::SealedChatStream::Outlet sealed_stream_outlet(
    const std::shared_ptr<platform::StreamSink>& sink,
    std::function<std::string(const protocol::EncryptedChunk&, std::string_view plain)> form) {
  const auto closed = [] { return std::make_exception_ptr(services::CallerLeftStream()); };
  // The head goes out first, so every failure after it is a cut stream
  // and the access log sees the answer once.
  return services::SealedChatStream::Outlet{
      .begin = [sink] { sink->start(); },
      .form = std::move(form),
      .write =
          [sink, closed](std::vector<std::string> forms,
                         std::function<void(std::exception_ptr)> taken) {
            // The sink reports a bool, the stream expects an exception pointer: true becomes null,
            // meaning go on, and false becomes CallerLeftStream, which the completion callback
            // later recognises.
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

// The form given here must be the one later given to sealed_stream_answer, or the chunks would be
// sealed under one format name and framed as the other.
services::SealedStreamFormats sealed_stream_formats(SealedStreamForm form) {
  const std::string format(form == SealedStreamForm::event_stream ? protocol::kSecureChunkFormat
                                                                  : SECURE_NDJSON_CHUNK_FORMAT);
  return services::SealedStreamFormats{format, format};
}

platform::Response sealed_stream_answer(const RelayRuntime& runtime,
                                        std::shared_ptr<services::SealedChatStream> stream,
                                        SealedStreamForm form, std::string outer_model) {
  const bool event_stream = form == SealedStreamForm::event_stream;
  auto response = platform::Response::evented_stream(
      std::string(event_stream ? EVENT_STREAM_MEDIA_TYPE : NDJSON_MEDIA_TYPE),
      [&runtime, stream, event_stream,
       outer_model = std::move(outer_model)](std::shared_ptr<platform::StreamSink> sink) {
        const std::string request_id = stream->call().request.request_id;
        // The plain text passed alongside each chunk is ignored, so only the encrypted chunk
        // reaches the wire. The JSON line form sends it bare; the event form wraps it as the
        // content of a chat chunk event, stamped with the time it is formed.
        auto chunk_form = [&runtime, event_stream, outer_model, request_id](
                              const protocol::EncryptedChunk& chunk, std::string_view) {
          if (!event_stream) return protocol::ndjson_chunk_line(chunk);
          return protocol::sse_event(
              protocol::stream_chunk_event(request_id, outer_model, runtime.clock->unix_seconds(),
                                           protocol::secure_chunk_content(request_id, chunk)));
        };
        services::SealedChatStream::start(
            stream, sealed_stream_outlet(sink, std::move(chunk_form)),
            [&runtime, sink, stream, event_stream, outer_model, request_id](
                std::optional<std::string> audit_event_hash, std::exception_ptr error) {
              // With an event stream, a caller still there and a failure record, the error event
              // is sent and the answer finishes normally, without the done marker. In the other
              // cases the sink is aborted, so a JSON line reader learns of a failure only from the
              // cut.
              if (error) {
                // The caller that left reads nothing more, and without its
                // record there is no event to end on.
                if (!event_stream || caller_left(error) || !stream->failure()) {
                  return sink->abort();
                }
                sink->write(
                    {protocol::sse_event(stream_error_body(request_id, *stream->failure()))});
                return sink->finish();
              }
              if (event_stream) {
                // The audit hash is read unchecked, so an end without an error must bring one when
                // events are sent. The stop event and the done marker go in one write, in that
                // order. The JSON line form gets no closing line.
                sink->write({protocol::sse_event(protocol::stream_stop_event(
                                 request_id, outer_model, runtime.clock->unix_seconds(),
                                 *audit_event_hash, stream->billed_usage())),
                             std::string(protocol::kSseDone)});
              }
              sink->finish();
            });
      });
  if (event_stream) {
    response.unbuffered();
  }
  return response;
}

platform::Response handle_secure_chat_stream_for_distribution(
    const protocol::SecureChatRequest& request, const RelayRuntime& runtime,
    std::optional<std::string> channel_id, std::string outer_model) {
  // Opening happens before any response exists, so an exception thrown here leaves as an ordinary
  // error and not as a broken stream.
  auto stream = sealed_chat(runtime).open_answer_stream(
      [&]() -> services::SealedChat::EntryRequest {
        // The channel id is moved out and the locals are captured by reference, so this may run
        // only once and only during the open call.
        return {request, std::move(channel_id)};
      },
      sealed_stream_formats(SealedStreamForm::event_stream));
  return sealed_stream_answer(runtime, std::move(stream), SealedStreamForm::event_stream,
                              std::move(outer_model));
}

}  // namespace tessaron::relay::http
