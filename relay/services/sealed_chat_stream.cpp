/*
 * Relays one streamed upstream answer to a reader as sealed chunks and audits how the call ended.
 * A stream comes from open(), which connects upstream and throws StreamOpenFailed with its audit
 * record when that fails. run() then pulls pieces, seals and sends them in order, and finalises
 * the audit from the sealer's digest. A std::exception on the way goes through record_failure and
 * is rethrown to the caller.
 */
#include "relay/services/sealed_chat_stream.hpp"

#include <utility>

namespace tessaron::relay::services {
namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

}  // namespace

SealedChatStream SealedChatStream::open(ChatService& chat, UpstreamClient& upstream, ChatCall call,
                                        PreparedChatRequest prepared, protocol::AnswerSealer sealer,
                                        SealedStreamFormats formats, UnrecordedFailure unrecorded) {
  // Taken before the upstream request and handed on to the constructor, so the latencies recorded
  // later include the time spent connecting.
  const auto started = std::chrono::steady_clock::now();
  std::optional<UpstreamStream> opened;
  try {
    // Only the return below moves call and prepared away, so the handler can still audit with
    // both.
    opened.emplace(upstream.open_chat_stream(ChatService::upstream_request(call, prepared)));
  } catch (const std::exception& error) {
    auto record =
        chat.record_failure_audit(call, prepared, error,
                                  FailureContext{.default_stage = FAILURE_STAGE_UPSTREAM_REQUEST,
                                                 .streaming_requested = true,
                                                 .latency_ms = elapsed_ms(started)});
    // Recording comes first because the exception carries the record along with the original
    // upstream error.
    throw StreamOpenFailed(std::current_exception(), std::move(record));
  }
  return SealedChatStream(chat, std::move(call), std::move(prepared), std::move(*opened),
                          std::move(sealer), std::move(formats), std::move(unrecorded), started);
}

SealedChatStream::SealedChatStream(ChatService& chat, ChatCall call, PreparedChatRequest prepared,
                                   UpstreamStream upstream, protocol::AnswerSealer sealer,
                                   SealedStreamFormats formats, UnrecordedFailure unrecorded,
                                   std::chrono::steady_clock::time_point started)
    : chat_(chat),
      call_(std::move(call)),
      prepared_(std::move(prepared)),
      upstream_(std::move(upstream)),
      sealer_(std::move(sealer)),
      formats_(std::move(formats)),
      unrecorded_(std::move(unrecorded)),
      started_(started) {}

std::string SealedChatStream::run(const Wire& wire) {
  try {
    wire.begin();
    while (true) {
      // The result is not used, so check_reader can end the loop only by throwing. It runs again
      // after next(), since the reader's state may have changed while the piece was awaited.
      wire.check_reader();
      const auto piece = upstream_.next();
      if (!piece) break;
      wire.check_reader();
      wire.send(sealer_.seal_next(*piece));
      // Counted only once send() has returned. If the fourth send throws, the failure record says
      // 3 although the sealer has already sealed four pieces.
      ++chunks_sent_;
    }
    const auto digest = sealer_.digest();
    const auto pending =
        chat_.pending_audit_from_stream(call_, prepared_, stream_outcome(upstream_.state()));
    // Set before finalize_audit, so the billed usage is kept even if finalising throws.
    billed_ = services::billed_usage(pending);
    return chat_.finalize_audit(
        pending, digest.encrypted_response_hash,
        AuditFinish{.encrypted_response_bytes = digest.encrypted_response_bytes,
                    .chunk_count = sealer_.chunk_count(),
                    .response_format = formats_.answer,
                    .latency_ms = elapsed_ms(started_)});
  } catch (const std::exception& error) {
    // record_failure is noexcept, so the bare throw below passes on the original error.
    record_failure(error);
    throw;
  }
}

FailureContext SealedChatStream::failure_context() const {
  // Token counts are whatever the upstream state holds at the moment of failure, so they may cover
  // only part of an answer.
  const auto& state = upstream_.state();
  return FailureContext{.default_stage = FAILURE_STAGE_UPSTREAM_STREAM,
                        .streaming_requested = true,
                        .latency_ms = elapsed_ms(started_),
                        .chunk_count = chunks_sent_,
                        .response_format = formats_.failure,
                        .streaming_mode = state.streaming_mode,
                        .token_usage = state.token_usage,
                        .token_usage_prompt = state.token_usage_prompt,
                        .token_usage_completion = state.token_usage_completion,
                        .token_usage_cached = state.token_usage_cached};
}

void SealedChatStream::record_failure(const std::exception& error) noexcept {
  try {
    upstream_.close();
    failure_ = chat_.record_failure_audit(call_, prepared_, error, failure_context());
  } catch (const std::exception&) {
    if (!unrecorded_) return;
    try {
      // Inside this handler the current exception is the one that stopped the recording, not the
      // call's own error, which run() rethrows.
      unrecorded_(call_.request.request_id, std::current_exception());
    } catch (...) {
      // A report that cannot be made is not a second failure of the call.
    }
  }
}

}  // namespace tessaron::relay::services
