#pragma once

// One streamed chat answer from its upstream stream to its audit record,
// for every road that streams: each upstream piece is sealed to the
// caller's response key in order, and the call ends with exactly one
// record, finalized from the stream's own state when the upstream ends or
// stored as failed (with what the stream had reached) when anything breaks
// off on the way. The wire is the caller's: it writes each chunk in its own
// form, says how to notice a reader that left, and turns a failure into its
// own answer.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/answer_sealer.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/upstream/upstream_client.hpp"

namespace tessaron::relay::services {

// The record formats of one road: the finalized answer's, and the failed
// call's (absent where the road records none).
struct SealedStreamFormats {
  std::string answer;
  std::optional<std::string> failure{};
};

// A stream that could not be opened, after its failed call was stored. The
// cause is the open's own error, unchanged, for the caller to answer by.
class StreamOpenFailed : public std::exception {
 public:
  StreamOpenFailed(std::exception_ptr cause, FailureRecord record)
      : cause_(std::move(cause)), record_(std::move(record)) {}
  const char* what() const noexcept override { return "upstream stream could not be opened"; }
  const std::exception_ptr& cause() const { return cause_; }
  const FailureRecord& record() const { return record_; }

 private:
  std::exception_ptr cause_;
  FailureRecord record_;
};

class SealedChatStream {
 public:
  // Told the request id and the error when even the failed record of a
  // broken-off stream could not be stored; nothing else is left to do.
  using UnrecordedFailure = std::function<void(std::string_view request_id, std::exception_ptr)>;
  // The caller's wire, in its own form.
  struct Wire {
    std::function<void()> begin;         // sends the answer's head
    std::function<void()> check_reader;  // raises when the reader has left
    std::function<void(const protocol::EncryptedChunk&)> send;
  };

  // Opens the upstream stream of a prepared call, timed from here. An open
  // that fails leaves the failed call (stage "upstream_request") and raises
  // StreamOpenFailed with it.
  static SealedChatStream open(ChatService& chat, UpstreamClient& upstream, ChatCall call,
                               PreparedChatRequest prepared, protocol::AnswerSealer sealer,
                               SealedStreamFormats formats, UnrecordedFailure unrecorded);

  SealedChatStream(SealedChatStream&&) noexcept = default;
  SealedChatStream& operator=(SealedChatStream&&) = delete;

  // Begins the answer, hands every sealed piece to the wire in order, then
  // stores the finalized record and gives its digest. The reader is checked
  // before each piece is awaited and once more when it has come, so a
  // reader that left while the upstream was silent is noticed before
  // anything more is sealed. Any failure on the way (the head, the
  // upstream, the wire, the reader, the record) is stored as the failed
  // call (see failure()) and raised again as it was.
  std::string run(const Wire& wire);

  // The caller's wire for a stream read by events (start()). Its parts are
  // called from the transport's loop and from the reader's threads, never
  // two at once for one stream.
  struct Outlet {
    std::function<void()> begin;  // sends the answer's head
    // The wire form of one sealed chunk, given with the plain piece it
    // seals (for a caller that answers in the clear); an empty form sends
    // nothing.
    std::function<std::string(const protocol::EncryptedChunk&, std::string_view plain)> form;
    // Writes the forms of one arrival, in order; `taken` gets null once the
    // reader took them, or the error of a reader that never will.
    std::function<void(std::vector<std::string> forms,
                       std::function<void(std::exception_ptr)> taken)>
        write;
    // Registers what to do once the reader has left, told the error that
    // says how (what the failed record stores).
    std::function<void(std::function<void(std::exception_ptr)>)> on_reader_gone;
    // Runs blocking work (the record) off the loop.
    std::function<void(std::function<void()>)> run_blocking;
  };
  // Told once, on run_blocking's thread, when the call has its record: the
  // finalized record's digest, or the error that broke the stream off
  // (failure() then holds its record when it could be stored).
  using Ended =
      std::function<void(std::optional<std::string> audit_event_hash, std::exception_ptr error)>;

  // run() without a thread that waits: begins the answer, then reads the
  // upstream by events. Each arrival's pieces are sealed on the transport's
  // loop as they come (a piece costs about 100 µs, less than handing it to
  // another thread and back, and the loop keeps their order) and written
  // at once; the upstream is read on only once the reader took them, so a
  // slow reader holds the provider back instead of the relay buffering for
  // it. The record is stored as run() stores it, on run_blocking, and then
  // `ended` is told. A reader that leaves ends the call at once.
  static void start(std::shared_ptr<SealedChatStream> stream, Outlet outlet, Ended ended);

  // The failed call's record once run() failed; absent before, and when it
  // could not be stored.
  const std::optional<FailureRecord>& failure() const { return failure_; }

  // What a failed record of this stream says now: the stream stage, the
  // time since open, the chunks sent and the upstream's own mode and token
  // counts.
  FailureContext failure_context() const;

  const ChatCall& call() const { return call_; }

  // The counts the finalized record bills, once run() has given its digest.
  const std::optional<protocol::TokenUsage>& billed_usage() const { return billed_; }

 private:
  class Driver;

  SealedChatStream(ChatService& chat, ChatCall call, PreparedChatRequest prepared,
                   UpstreamStream upstream, protocol::AnswerSealer sealer,
                   SealedStreamFormats formats, UnrecordedFailure unrecorded,
                   std::chrono::steady_clock::time_point started);

  // failure_context() for a caller that left: once answer text reached it,
  // the counts it is billed for.
  FailureContext client_left_context() const;
  // The finalized record of a stream that ended cleanly; its digest.
  std::string finalize();
  // The upstream is let go first, so a provider is never left streaming to
  // nobody; then the call is settled as failed. Never raises.
  void record_failure(const std::exception& error) noexcept;

  ChatService& chat_;
  ChatCall call_;
  PreparedChatRequest prepared_;
  UpstreamStream upstream_;
  protocol::AnswerSealer sealer_;
  SealedStreamFormats formats_;
  UnrecordedFailure unrecorded_;
  std::chrono::steady_clock::time_point started_;
  std::int64_t chunks_sent_ = 0;
  // Code points of the text the reader took.
  std::int64_t delivered_chars_ = 0;
  std::optional<FailureRecord> failure_;
  std::optional<protocol::TokenUsage> billed_;
};

}  // namespace tessaron::relay::services
