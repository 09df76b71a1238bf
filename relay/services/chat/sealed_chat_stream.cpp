/*
 * Carries a streamed chat answer from the opened upstream to its audit record, in one of two ways.
 * run() blocks its thread in a loop of pull, seal and send; start() hands the same steps to a
 * Driver that callbacks push along, one arrival at a time. Both use the same sealer and delivery
 * counters, and both settle through finalize() on a clean end or record_failure() otherwise. The
 * counters rise only after the wire has accepted a piece, because a caller that left may be billed
 * from them.
 */
#include "relay/services/chat/sealed_chat_stream.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "protocol/utf8.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {
namespace {

// Steady time, so a change of the system clock cannot bend a latency. The cast drops the fraction:
// 1999 µs gives 1.
std::int64_t stream_elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

// Characters, not bytes: "手机" takes 6 bytes in UTF-8 and counts as 2.
std::int64_t code_points(std::string_view text) {
  return static_cast<std::int64_t>(protocol::utf8_code_points(text));
}

}  // namespace

SealedChatStream SealedChatStream::open(ChatService& chat, UpstreamClient& upstream, ChatCall call,
                                        PreparedChatRequest prepared, protocol::AnswerSealer sealer,
                                        SealedStreamFormats formats, UnrecordedFailure unrecorded) {
  // Taken before the open, so each latency recorded for this call includes the wait for the
  // upstream to accept it.
  const auto started = std::chrono::steady_clock::now();
  std::optional<UpstreamStream> opened;
  try {
    opened.emplace(upstream.open_chat_stream(ChatService::upstream_request(call, prepared)));
  } catch (const std::exception& error) {
    // call and prepared are moved only after a successful open, so they are still whole for this
    // record.
    auto record =
        chat.record_failure_audit(call, prepared, error,
                                  FailureContext{.default_stage = FAILURE_STAGE_UPSTREAM_REQUEST,
                                                 .streaming_requested = true,
                                                 .latency_ms = stream_elapsed_ms(started)});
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
      wire.check_reader();
      const auto piece = upstream_.next();
      if (!piece) break;
      wire.check_reader();
      wire.send(sealer_.seal_next(*piece));
      // Counted after send() has returned: if the third send raises, chunks_sent_ stays at 2 and
      // the third piece adds nothing to delivered_chars_.
      ++chunks_sent_;
      delivered_chars_ += code_points(*piece);
    }
    // Inside the try, so an error while finalizing is also settled as a failed call.
    return finalize();
  } catch (const std::exception& error) {
    record_failure(error);
    throw;
  }
}

std::string SealedChatStream::finalize() {
  const auto digest = sealer_.digest();
  const auto pending =
      chat_.pending_audit_from_stream(call_, prepared_, stream_outcome(upstream_.state()));
  // Set before the record is stored, so a value here does not prove that finalize_audit()
  // succeeded.
  billed_ = services::billed_usage(pending);
  return chat_.finalize_audit(
      pending, digest.encrypted_response_hash,
      AuditFinish{.encrypted_response_bytes = digest.encrypted_response_bytes,
                  .chunk_count = sealer_.chunk_count(),
                  .response_format = formats_.answer,
                  .latency_ms = stream_elapsed_ms(started_),
                  .delivered = true});
}

// One stream read by events: what the loop, the reader's threads and the
// blocking runner share, guarded by mu_. The call's end is decided once
// (over_); whatever comes after that is let go.
class SealedChatStream::Driver final : public UpstreamPieces,
                                       public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<SealedChatStream> stream, Outlet outlet, Ended ended)
      : stream_(std::move(stream)), outlet_(std::move(outlet)), ended_(std::move(ended)) {}

  void begin() {
    try {
      outlet_.begin();
    } catch (...) {
      return fail(std::current_exception());
    }
    // The callbacks share ownership through this pointer; start() keeps no reference of its own,
    // so they hold the driver alive.
    auto self = shared_from_this();
    // Registered before reading starts, so a reader that leaves during the first arrival already
    // ends the call.
    outlet_.on_reader_gone([self](std::exception_ptr error) { self->fail(std::move(error)); });
    stream_->upstream_.read_by_events(self);
  }

  bool on_pieces(std::vector<std::string> pieces) override {
    std::vector<std::string> forms;
    std::exception_ptr failure;
    std::int64_t chars = 0;
    {
      // Sealing needs the lock and over_ still false. finalize() runs only after over_ is set, so
      // the digest it reads can no longer change.
      std::lock_guard lock(mu_);
      if (over_) return true;
      try {
        forms.reserve(pieces.size());
        for (const auto& piece : pieces) {
          forms.push_back(outlet_.form(stream_->sealer_.seal_next(piece), piece));
          chars += code_points(piece);
        }
        // Set under the same lock as the sealing, so an on_end() that comes before the write is
        // done sees it and waits.
        writing_ = true;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Called with the lock released, since fail() takes mu_ itself and std::mutex is not
    // recursive.
    if (failure) {
      fail(std::move(failure));
      return true;
    }
    outlet_.write(
        std::move(forms),
        [self = shared_from_this(), count = static_cast<std::int64_t>(pieces.size()),
         chars](std::exception_ptr error) { self->taken(count, chars, std::move(error)); });
    // The upstream stays paused until taken() calls resume().
    return false;
  }

  void on_end(std::exception_ptr failure) override {
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      // The last pieces are still on their way: the end waits for them.
      if (writing_) {
        pending_end_ = std::move(failure);
        return;
      }
    }
    end(std::move(failure));
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      // The first end to set this wins; a write error that follows a departed reader finds it set
      // and stores no second record.
      over_ = true;
    }
    stream_->upstream_.close();
    outlet_.run_blocking([self = shared_from_this(), error = std::move(error)] {
      try {
        // Rethrown to get back the error's real type, by which record_failure() recognises
        // CallerLeftStream. tell() still passes on the original pointer.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        self->stream_->record_failure(e);
      } catch (...) {
        self->stream_->record_failure(std::runtime_error("stream failed"));
      }
      self->tell(std::nullopt, error);
    });
  }

 private:
  void taken(std::int64_t count, std::int64_t chars, std::exception_ptr error) {
    std::optional<std::exception_ptr> ended;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (over_) return;
      if (!error) {
        stream_->chunks_sent_ += count;
        stream_->delivered_chars_ += chars;
        // An end that came during the write is taken out here and acted on below, in place of
        // resuming.
        ended = std::exchange(pending_end_, std::nullopt);
      }
    }
    if (error) return fail(std::move(error));
    if (ended) return end(std::move(*ended));
    stream_->upstream_.resume();
  }

  void end(std::exception_ptr failure) {
    if (failure) return fail(std::move(failure));
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      over_ = true;
    }
    outlet_.run_blocking([self = shared_from_this()] {
      std::string digest;
      try {
        digest = self->stream_->finalize();
      } catch (const std::exception& error) {
        // Not through fail(): over_ is already set, so fail() would return without a record and
        // without telling the caller.
        self->stream_->record_failure(error);
        return self->tell(std::nullopt, std::current_exception());
      }
      self->tell(std::move(digest), nullptr);
    });
  }

  // The end goes to the caller once.
  void tell(std::optional<std::string> digest, std::exception_ptr error) {
    auto ended = std::move(ended_);
    // A moved-from std::function has an unspecified state, so it is emptied by hand; a second
    // tell() then does nothing.
    ended_ = nullptr;
    if (ended) ended(std::move(digest), std::move(error));
  }

  std::shared_ptr<SealedChatStream> stream_;
  Outlet outlet_;
  Ended ended_;

  std::mutex mu_;
  bool over_ = false;
  bool writing_ = false;
  // Three states: empty while no end has come, a null pointer for a clean end, a set pointer for a
  // failure, each held until the running write is done.
  std::optional<std::exception_ptr> pending_end_;
};

void SealedChatStream::start(std::shared_ptr<SealedChatStream> stream, Outlet outlet, Ended ended) {
  std::make_shared<Driver>(std::move(stream), std::move(outlet), std::move(ended))->begin();
}

FailureContext SealedChatStream::failure_context() const {
  const auto& state = upstream_.state();
  return FailureContext{.default_stage = FAILURE_STAGE_UPSTREAM_STREAM,
                        .streaming_requested = true,
                        .latency_ms = stream_elapsed_ms(started_),
                        .chunk_count = chunks_sent_,
                        .response_format = formats_.failure,
                        .streaming_mode = state.streaming_mode,
                        .token_usage = state.token_usage,
                        .token_usage_prompt = state.token_usage_prompt,
                        .token_usage_completion = state.token_usage_completion,
                        .token_usage_cached = state.token_usage_cached,
                        .usage_out_of_range = state.usage_out_of_range};
}

FailureContext SealedChatStream::client_left_context() const {
  auto context = failure_context();
  if (chunks_sent_ == 0) return context;
  // Answer text has reached the caller, who pays for it: by the upstream's
  // own count when it gave one, else by the relay's estimate of what was
  // delivered (the rest of the upstream's text never reached anybody).
  const auto& state = upstream_.state();
  // The upstream's own count stands if it is no estimate and at least one side is above zero; with
  // prompt 12 and completion 0 it is kept.
  if (!state.usage_estimated && (state.token_usage_prompt > 0 || state.token_usage_completion > 0))
    return context;
  context.token_usage_prompt = estimate_token_usage_from_text(state.prompt_char_count);
  context.token_usage_completion = estimate_token_usage_from_text(delivered_chars_);
  context.token_usage = context.token_usage_prompt + context.token_usage_completion;
  return context;
}

void SealedChatStream::record_failure(const std::exception& error) noexcept {
  try {
    upstream_.close();
    // A reader that left is billed for what reached it; other failures record the upstream's
    // counts as they stand.
    const bool client_left = dynamic_cast<const CallerLeftStream*>(&error) != nullptr;
    failure_ = chat_.record_failure_audit(call_, prepared_, error,
                                          client_left ? client_left_context() : failure_context());
  } catch (const std::exception&) {
    if (!unrecorded_) return;
    try {
      // Reports the error that kept the record from being stored, not the one that broke the
      // stream.
      unrecorded_(call_.request.request_id, std::current_exception());
    } catch (...) {
      // A report that cannot be made is not a second failure of the call.
    }
  }
}

}  // namespace tessaron::relay::services
