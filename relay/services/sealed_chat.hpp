#pragma once

// The road of a sealed chat call once its entry has settled the source
// limit and the channel: the checks that open the envelope (its time, its
// size, the device signature, the response key), the preparation (which
// spends the account's chat window once the account's token holds), and
// the upstream call with its answer sealed to the caller, whole or as a
// stream, and audited. A refusal of the checks comes before the request
// nonce is reserved, so that request can be sent again unchanged; once the
// upstream has been called, the call ends with its record. Refusals are
// kinds of the services' error table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat_service.hpp"
#include "relay/services/sealed_chat_stream.hpp"

namespace tessaron::relay::services {

class UpstreamClient;

// Largest allowed difference between a signed request's timestamp and the
// relay clock.
inline constexpr std::int64_t SIGNATURE_TTL_SECONDS = 300;
inline constexpr std::string_view SECURE_RESPONSE_FORMAT = "secure-response-v1";

// The relay's keys that open sealed requests, and the ids they answer by.
struct SealedChatKeys {
  const protocol::X25519PrivateKey& server_private_key;
  const protocol::P256PrivateKey& browser_private_key;
  std::string server_key_id;
  std::string browser_key_id;
};

// The sealer of a call's answer: P-256 for a P-256 request, X25519 for any
// other envelope name (chat requests of unknown names are opened as X25519
// too), to the response key the call's checks loaded when they did.
protocol::AnswerSealer chat_answer_sealer(const ChatCall& call);

class SealedChat {
 public:
  // Everything given must outlive the service. `unrecorded` hears of a cut
  // stream whose failed record could not be stored either.
  SealedChat(ChatService& chat, UpstreamClient& upstream, SealedChatKeys keys,
             std::int64_t max_ciphertext_bytes, const platform::Clock& clock,
             SealedChatStream::UnrecordedFailure unrecorded);

  // The checks, in that order, and the opened call, received now.
  ChatCall open(protocol::SecureChatRequest request, std::optional<std::string> channel_id,
                std::optional<RuntimeUpstreamCredential> upstream_credential = std::nullopt);

  // The upstream call of a prepared call and its answer sealed in 80-code-
  // point chunks to the caller's response key, with its record stored;
  // `billed`, when given, gets the counts the record bills.
  protocol::SecureChatResponse complete(const ChatCall& call, PreparedChatRequest prepared,
                                        protocol::TokenUsage* billed = nullptr);
  // The same call and record, for an entry that answers its caller in the
  // clear (the cloud-user road built the sealed request itself): the
  // answer is sealed for the record, and its plain text given back.
  struct PlainAnswer {
    std::string text;
    std::string audit_event_hash;
    protocol::TokenUsage billed;
  };
  PlainAnswer complete_plain(const ChatCall& call, PreparedChatRequest prepared);

  // Opens the upstream stream of a prepared call (its nonce is spent). An
  // open failure leaves the failed call; an upstream client's refusal is
  // raised as it was, any other as RecordedCallFailure.
  std::shared_ptr<SealedChatStream> open_stream(ChatCall call, PreparedChatRequest prepared,
                                                SealedStreamFormats formats);

  // The operations of the entries. The checks of an entry's own (its
  // source window, its channel) run first, in the call's write group, and
  // give the call's channel: they commit with the envelope's checks and the
  // preparation before the upstream is asked, in one commit with the checks
  // of calls that arrive meanwhile (so they may run on another thread).
  // Where windows and nonces live in Redis the entry's checks, the envelope's
  // and the account's window run before the group and the nonces after its
  // commit, so that no round trip waits under the write lock.
  using EntryChecks = std::function<std::optional<std::string>()>;
  protocol::SecureChatResponse answer(protocol::SecureChatRequest request,
                                      const EntryChecks& entry_checks);
  std::shared_ptr<SealedChatStream> open_answer_stream(protocol::SecureChatRequest request,
                                                       const EntryChecks& entry_checks,
                                                       SealedStreamFormats formats);
  // A call the relay sealed itself for its caller (the cloud-user road):
  // the entry's own checks, when given (its source window), and the
  // preparation (with the account's window) commit (shared, and placed, as
  // above), then the call is answered in the clear or its stream is opened.
  using PlainEntryChecks = std::function<void()>;
  PlainAnswer answer_plain(ChatCall call, const PlainEntryChecks& entry_checks = {});
  std::shared_ptr<SealedChatStream> open_plain_stream(ChatCall call, SealedStreamFormats formats,
                                                      const PlainEntryChecks& entry_checks = {});

  // The shared entries (a channel's distribution call, a forwarded one),
  // whose own checks may have opened a write group: the checks and the
  // preparation are committed with them before the upstream is asked. The
  // model alias stays as sent.
  protocol::SecureChatResponse answer_shared(
      const protocol::SecureChatRequest& request, std::optional<std::string> channel_id,
      std::optional<RuntimeUpstreamCredential> upstream_credential = std::nullopt,
      protocol::TokenUsage* billed = nullptr);
  std::shared_ptr<SealedChatStream> open_shared_stream(
      const protocol::SecureChatRequest& request, std::optional<std::string> channel_id,
      SealedStreamFormats formats,
      std::optional<RuntimeUpstreamCredential> upstream_credential = std::nullopt);

  ChatService& chat() { return chat_; }

 private:
  struct Sealed {
    protocol::SecureChatResponse response;
    std::string text;
    protocol::TokenUsage billed;
  };
  Sealed complete_sealed(const ChatCall& call, PreparedChatRequest prepared);
  std::pair<ChatCall, PreparedChatRequest> prepared(protocol::SecureChatRequest request,
                                                    const EntryChecks& entry_checks);
  std::pair<ChatCall, PreparedChatRequest> prepared_own(ChatCall call,
                                                        const PlainEntryChecks& entry_checks);
  std::pair<ChatCall, PreparedChatRequest> prepared_shared(
      const protocol::SecureChatRequest& request, std::optional<std::string> channel_id,
      std::optional<RuntimeUpstreamCredential> upstream_credential);

  ChatService& chat_;
  UpstreamClient& upstream_;
  SealedChatKeys keys_;
  std::int64_t max_ciphertext_bytes_;
  const platform::Clock& clock_;
  SealedChatStream::UnrecordedFailure unrecorded_;
};

}  // namespace tessaron::relay::services
