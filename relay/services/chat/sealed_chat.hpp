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
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/chat/sealed_chat_stream.hpp"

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

// Who a call's sealed answer is for: the caller, who opens every chunk (each
// its own key agreement, as for any envelope a peer receives), or only the
// record of a call the relay answers in the clear (one agreement for the
// whole answer).
enum class AnswerReader { kCaller, kRecordOnly };

// The sealer of a call's answer: P-256 for a P-256 request, X25519 for any
// other envelope name (chat requests of unknown names are opened as X25519
// too), to the response key the call's checks loaded when they did.
protocol::AnswerSealer chat_answer_sealer(const ChatCall& call,
                                          AnswerReader reader = AnswerReader::kCaller);

// What the record of a call the relay takes in the clear (the cloud-user
// road) hashes where a sealed call's record hashes its ciphertext: the
// canonical JSON of {"max_tokens", "messages" (each with "content" and
// "role"), "model_alias", "request_id", "temperature"}, the messages as the
// relay read them and the model alias as the record names it. Whoever made
// the call can rebuild it from what it sent, its answer and the record; the
// account's token is left out of it.
protocol::Bytes plain_request_record_bytes(const protocol::SecureChatRequest& request,
                                           const protocol::PlainChatPayload& payload);

class SealedChat {
 public:
  // Everything given must outlive the service. `unrecorded` hears of a cut
  // stream whose failed record could not be stored either.
  SealedChat(ChatService& chat, UpstreamClient& upstream, SealedChatKeys keys,
             std::int64_t max_ciphertext_bytes, const platform::Clock& clock,
             SealedChatStream::UnrecordedFailure unrecorded);

  // What the checks of an entry that takes a sealed request settle: the
  // request (read from the body by some entries), the channel the call is
  // made on, and the upstream credential a channel's key carries.
  struct EntryRequest {
    protocol::SecureChatRequest request;
    std::optional<std::string> channel_id{};
    std::optional<RuntimeUpstreamCredential> upstream_credential{};
  };

  // The operations of the entries. The checks of an entry's own (its
  // source window, its channel) run first, in the call's write group, then
  // the envelope's checks and the preparation: they commit together before
  // the upstream is asked, in one commit with the checks of calls that
  // arrive meanwhile. So the entry's checks may run on another call's
  // thread, under the write lock, and must wait on nothing outside the
  // store (see ChatService::checked_call). The model alias stays as sent.
  // `billed`, when given, gets the counts the record bills.
  using EntryChecks = std::function<EntryRequest()>;
  protocol::SecureChatResponse answer(const EntryChecks& entry_checks,
                                      protocol::TokenUsage* billed = nullptr);
  // The upstream stream of the call. An open failure leaves the failed
  // call; an upstream client's refusal is raised as it was, any other as
  // RecordedCallFailure.
  std::shared_ptr<SealedChatStream> open_answer_stream(const EntryChecks& entry_checks,
                                                       SealedStreamFormats formats);
  // A call the relay takes in the clear for its caller (the cloud-user
  // road), its request_ciphertext being plain_request_record_bytes: the
  // entry's own checks, when given (its source window), and the
  // preparation (with the account's window) commit as above, then the call
  // is answered in the clear (the answer is sealed for the record, and its
  // plain text given back) or its stream is opened.
  struct PlainAnswer {
    std::string text;
    std::string audit_event_hash;
    protocol::TokenUsage billed;
  };
  using PlainEntryChecks = std::function<void()>;
  PlainAnswer answer_plain(ChatCall call, const PlainEntryChecks& entry_checks = {});
  std::shared_ptr<SealedChatStream> open_plain_stream(ChatCall call, SealedStreamFormats formats,
                                                      const PlainEntryChecks& entry_checks = {});

  ChatService& chat() { return chat_; }

 private:
  // The envelope's checks, in that order, and the opened call, received
  // now.
  ChatCall open(EntryRequest entry);
  // The upstream call of a prepared call and its answer sealed in 80-code-
  // point chunks to the caller's response key, with its record stored.
  struct Sealed {
    protocol::SecureChatResponse response;
    std::string text;
    protocol::TokenUsage billed;
  };
  Sealed complete_sealed(const ChatCall& call, PreparedChatRequest prepared,
                         AnswerReader reader = AnswerReader::kCaller);
  // Opens the upstream stream of a prepared call (its nonce is spent).
  std::shared_ptr<SealedChatStream> open_stream(ChatCall call, PreparedChatRequest prepared,
                                                SealedStreamFormats formats,
                                                AnswerReader reader = AnswerReader::kCaller);
  std::pair<ChatCall, PreparedChatRequest> prepared(const EntryChecks& entry_checks);
  std::pair<ChatCall, PreparedChatRequest> prepared_own(ChatCall call,
                                                        const PlainEntryChecks& entry_checks);

  ChatService& chat_;
  UpstreamClient& upstream_;
  SealedChatKeys keys_;
  std::int64_t max_ciphertext_bytes_;
  const platform::Clock& clock_;
  SealedChatStream::UnrecordedFailure unrecorded_;
};

}  // namespace tessaron::relay::services
