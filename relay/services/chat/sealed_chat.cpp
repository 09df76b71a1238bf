/*
 * Opens sealed chat requests, runs them against the upstream and returns an answer that is sealed
 * and audited. A sealed call goes through open inside ChatService::checked_call, which gives back
 * the opened call with its preparation. That pair then goes either to complete_sealed for a whole
 * answer or to open_stream for a stream. Calls taken in the clear join the same road after
 * prepared_own, skip the envelope checks and seal their answer for the record only. The order
 * matters: checks and preparation come before the upstream call, and a whole answer is returned
 * only once its audit record has been stored.
 */
#include "relay/services/chat/sealed_chat.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_client.hpp"

namespace tessaron::relay::services {
namespace {

// A signature or key text that does not decode is a bad signature, not a
// malformed request: it is counted like any other forgery.
bool signature_holds(const protocol::SecureChatRequest& request) {
  try {
    return protocol::verify_request_signature(request);
  } catch (const protocol::ValueError&) {
    return false;
  }
}

// Runs before the signature check, because the size limit is measured on the decoded bytes. Text
// that does not decode gets the same refusal as an envelope that fails to decrypt.
protocol::Bytes decoded_ciphertext(const protocol::SecureChatRequest& request) {
  try {
    return protocol::b64url_decode(request.envelope.ciphertext);
  } catch (const protocol::ValueError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  }
}

// The view returned is of one of the two protocol constants and not of the request's own text, so
// an unknown envelope name is never copied into the answer.
std::string_view answer_envelope_alg(const protocol::SecureChatRequest& request) {
  return request.envelope_alg == protocol::kP256EnvelopeAlg ? protocol::kP256EnvelopeAlg
                                                            : protocol::kX25519EnvelopeAlg;
}

// The steady clock keeps a change of the system time out of the latency. The cast cuts toward
// zero, so 1999 microseconds count as 1 ms.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

// The failed record of a whole answer the upstream gave that is not sent.
FailureRecord record_unanswered(ChatService& chat, const ChatCall& call,
                                const ChatCompletion& completion, const std::exception& error,
                                std::chrono::steady_clock::time_point started) {
  // The call's own PreparedChatRequest was moved into complete_prepared_chat, so a fresh one
  // carries the pending audit event and the hold from the completion. Its other members keep their
  // defaults.
  PreparedChatRequest prepared;
  prepared.pending_audit_event = completion.pending_audit.event;
  prepared.hold = completion.pending_audit.hold;
  return chat.record_failure_audit(call, prepared, error,
                                   FailureContext{.default_stage = FAILURE_STAGE_UPSTREAM_RESPONSE,
                                                  .latency_ms = elapsed_ms(started)});
}

// An answer that could not be sealed is a failed call: recorded, then
// answered by the record.
[[noreturn]] void raise_unsealed_answer(ChatService& chat, const ChatCall& call,
                                        const ChatCompletion& completion,
                                        const std::exception& error,
                                        std::chrono::steady_clock::time_point started) {
  // If storing the failed record throws, that exception leaves from here and RecordedCallFailure
  // is not raised.
  const auto record = record_unanswered(chat, call, completion, error, started);
  throw RecordedCallFailure(record.failure.status_code, record.failure.message);
}

// An open failure that the upstream client named (an UpstreamCallError)
// keeps its status and words; any other is answered by its record.
[[noreturn]] void raise_open_failure(const StreamOpenFailed& failed) {
  // The stored cause is rethrown only to sort it by type. The empty catch below lets any other
  // kind fall through to the record's status and message.
  try {
    std::rethrow_exception(failed.cause());
  } catch (const UpstreamCallError&) {
    throw;
  } catch (...) {
  }
  const auto& failure = failed.record().failure;
  throw RecordedCallFailure(failure.status_code, failure.message);
}

}  // namespace

protocol::Bytes plain_request_record_bytes(const protocol::SecureChatRequest& request,
                                           const protocol::PlainChatPayload& payload) {
  // Made an array from the start, so a payload without messages is hashed as [] and not as null,
  // which a default json value would be.
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& message : payload.messages) {
    // Each inner pair starts with a string, so the library builds an object with two members here
    // and not an array of arrays.
    messages.push_back({{"content", message.content}, {"role", message.role}});
  }
  // An absent temperature is written as null and not left out. Whoever rebuilds these bytes must
  // do the same, or the hash will differ.
  const nlohmann::json plain = {
      {"max_tokens", request.max_tokens},
      {"messages", std::move(messages)},
      {"model_alias", protocol::catalog_model_alias(request.model_alias)},
      {"request_id", request.request_id},
      {"temperature",
       payload.temperature ? nlohmann::json(*payload.temperature) : nlohmann::json(nullptr)}};
  return protocol::canonical_json_bytes(plain);
}

protocol::AnswerSealer chat_answer_sealer(const ChatCall& call, AnswerReader reader) {
  // Only these members decide how the answer is sealed; the rest (the
  // ciphertext above all) is not copied.
  const auto& request = call.request;
  protocol::SecureChatRequest target;
  target.request_id = request.request_id;
  target.tenant_id = request.tenant_id;
  target.envelope_alg = std::string(answer_envelope_alg(request));
  // For the record only, the key loaded by open is used when there is one. A call that did not
  // come through open may lack it, and its key text is then loaded here under the normalised
  // algorithm name.
  if (reader == AnswerReader::kRecordOnly) {
    return protocol::AnswerSealer::for_record(
        target, call.response_key ? *call.response_key
                                  : protocol::load_response_public_key(
                                        target.envelope_alg, request.response_public_key));
  }
  if (call.response_key) return protocol::AnswerSealer(target, *call.response_key);
  // The key text is needed only on this path, where the sealer is given no loaded key.
  target.response_public_key = request.response_public_key;
  return protocol::AnswerSealer(target);
}

SealedChat::SealedChat(ChatService& chat, UpstreamClient& upstream, SealedChatKeys keys,
                       std::int64_t max_ciphertext_bytes, const platform::Clock& clock,
                       SealedChatStream::UnrecordedFailure unrecorded)
    : chat_(chat),
      upstream_(upstream),
      keys_(std::move(keys)),
      max_ciphertext_bytes_(max_ciphertext_bytes),
      clock_(clock),
      unrecorded_(std::move(unrecorded)) {}

ChatCall SealedChat::open(EntryRequest entry) {
  auto& request = entry.request;
  // The limit is 300 seconds, so a request signed 400 seconds ago is refused. The signature has
  // not been verified at this point, so the tenant passed to claiming is only what the request
  // says.
  if (!platform::within_seconds(clock_.unix_seconds(), request.timestamp, SIGNATURE_TTL_SECONDS)) {
    throw RequestTimestampExpired(request.request_id).claiming(request.tenant_id);
  }
  auto ciphertext = decoded_ciphertext(request);
  // The limit counts decoded bytes, not base64url text: 1000 bytes arrive as 1334 characters. A
  // ciphertext of exactly the limit passes.
  if (static_cast<std::int64_t>(ciphertext.size()) > max_ciphertext_bytes_) {
    throw EncryptedRequestTooLarge(request.request_id);
  }
  // Checked before the private keys are used, so a request with a bad signature never reaches
  // decryption.
  if (!signature_holds(request)) {
    throw InvalidRequestSignature(request.request_id).claiming(request.tenant_id);
  }
  // Found only when the first piece is sealed, an unfit key would cost an
  // upstream call, the nonce and the credit hold for an answer nobody can
  // open. The answer is sealed to the key loaded here.
  std::optional<protocol::ResponsePublicKey> response_key;
  try {
    response_key = protocol::load_response_public_key(answer_envelope_alg(request),
                                                      request.response_public_key);
  } catch (const protocol::ValueError&) {
    throw InvalidResponsePublicKey(request.request_id);
  }
  // Decryption succeeds only if these bytes equal the ones the sender bound to the ciphertext,
  // hence the canonical form.
  const auto aad = protocol::canonical_json_bytes(protocol::request_aad(request));
  const bool p256 = request.envelope_alg == protocol::kP256EnvelopeAlg;
  protocol::PlainChatPayload payload;
  // Converting the envelope, decrypting it and parsing the plaintext share one refusal, so the
  // caller is not told which step failed.
  try {
    const auto envelope = protocol::to_envelope(request.envelope);
    const auto plaintext =
        p256 ? protocol::decrypt_from_p256_envelope(keys_.browser_private_key, envelope, aad)
             : protocol::decrypt_from_envelope(keys_.server_private_key, envelope, aad);
    payload = protocol::parse_record_text<protocol::PlainChatPayload>(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  } catch (const protocol::ValueError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  } catch (const protocol::ValidationError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  }
  // Members are initialised in order and the first one moves the request away, so later ones must
  // not read it; p256 was taken beforehand for that reason. The clock is read again, so
  // received_at can be later than the time the timestamp was compared with.
  return ChatCall{.request = std::move(request),
                  .payload = std::move(payload),
                  .request_ciphertext = std::move(ciphertext),
                  .gateway_key_id = p256 ? keys_.browser_key_id : keys_.server_key_id,
                  .received_at = clock_.unix_seconds(),
                  .channel_id = std::move(entry.channel_id),
                  .tessaron_credential = std::move(entry.upstream_credential),
                  .response_key = std::move(response_key)};
}

SealedChat::Sealed SealedChat::complete_sealed(const ChatCall& call, PreparedChatRequest prepared,
                                               AnswerReader reader) {
  // Taken before the upstream call, so the recorded latency covers the upstream's answer and the
  // sealing.
  const auto started = std::chrono::steady_clock::now();
  auto completion = chat_.complete_prepared_chat(call, std::move(prepared));
  auto sealer = chat_answer_sealer(call, reader);
  protocol::SecureChatResponse response;
  response.request_id = call.request.request_id;
  try {
    response.encrypted_chunks = sealer.seal_text(completion.text);
  } catch (const std::exception& error) {
    // The upstream has answered: the call ends with its record, never as a
    // bare 500, and its hold goes with the record.
    raise_unsealed_answer(chat_, call, completion, error, started);
  }
  // Read after seal_text, so that the hash and byte count in the audit record cover the whole
  // sealed answer.
  const auto digest = sealer.digest();
  try {
    response.audit_event_hash = chat_.finalize_audit(
        completion.pending_audit, digest.encrypted_response_hash,
        AuditFinish{.encrypted_response_bytes = digest.encrypted_response_bytes,
                    .chunk_count = sealer.chunk_count(),
                    .response_format = std::string(SECURE_RESPONSE_FORMAT),
                    .latency_ms = elapsed_ms(started)});
  } catch (const std::exception& error) {
    // The answer is not sent without its record: the call failed, and its
    // failed record is kept if the store refuses that too. The caller is
    // told the store's trouble, not the upstream's.
    try {
      // A failure to store this record is swallowed, so that the error from finalize_audit is the
      // one that reaches the caller.
      record_unanswered(chat_, call, completion, error, started);
    } catch (...) {
    }
    throw;
  }
  // Both forms of the answer are returned: answer uses the sealed response, answer_plain the text
  // and the audit hash.
  return Sealed{std::move(response), std::move(completion.text),
                billed_usage(completion.pending_audit)};
}

std::shared_ptr<SealedChatStream> SealedChat::open_stream(ChatCall call,
                                                          PreparedChatRequest prepared,
                                                          SealedStreamFormats formats,
                                                          AnswerReader reader) {
  // Built before the call is moved into SealedChatStream::open, since the sealer is made from the
  // call's request and response key.
  auto sealer = chat_answer_sealer(call, reader);
  try {
    return std::make_shared<SealedChatStream>(
        SealedChatStream::open(chat_, upstream_, std::move(call), std::move(prepared),
                               std::move(sealer), std::move(formats), unrecorded_));
  } catch (const StreamOpenFailed& failed) {
    raise_open_failure(failed);
  }
}

std::pair<ChatCall, PreparedChatRequest> SealedChat::prepared(const EntryChecks& entry_checks) {
  // The entry's checks run first because their result is the argument of open. An exception from
  // either one means that no call is handed on to be prepared.
  return chat_.checked_call([&] { return open(entry_checks()); });
}

protocol::SecureChatResponse SealedChat::answer(const EntryChecks& entry_checks,
                                                protocol::TokenUsage* billed) {
  // The this-> is needed: the binding named prepared hides the member function of the same name.
  auto [call, prepared] = this->prepared(entry_checks);
  auto sealed = complete_sealed(call, std::move(prepared));
  // Written only after the answer was sealed and recorded; when the call throws, the caller's
  // value stays as it was.
  if (billed) *billed = sealed.billed;
  return std::move(sealed.response);
}

std::shared_ptr<SealedChatStream> SealedChat::open_answer_stream(const EntryChecks& entry_checks,
                                                                 SealedStreamFormats formats) {
  auto [call, prepared] = this->prepared(entry_checks);
  return open_stream(std::move(call), std::move(prepared), std::move(formats));
}

std::pair<ChatCall, PreparedChatRequest> SealedChat::prepared_own(
    ChatCall call, const PlainEntryChecks& entry_checks) {
  return chat_.checked_call([&] {
    // The checks are optional, and calling an empty std::function would throw
    // std::bad_function_call.
    if (entry_checks) entry_checks();
    // The call is moved out of the captured parameter, so this lambda can deliver it only once.
    return std::move(call);
  });
}

SealedChat::PlainAnswer SealedChat::answer_plain(ChatCall call,
                                                 const PlainEntryChecks& entry_checks) {
  auto [own, prepared] = prepared_own(std::move(call), entry_checks);
  // The sealed chunks serve only the audit record here and are dropped with the response; the
  // caller gets the plain text and the hash of that record.
  auto sealed = complete_sealed(own, std::move(prepared), AnswerReader::kRecordOnly);
  return PlainAnswer{std::move(sealed.text), std::move(sealed.response.audit_event_hash),
                     sealed.billed};
}

std::shared_ptr<SealedChatStream> SealedChat::open_plain_stream(
    ChatCall call, SealedStreamFormats formats, const PlainEntryChecks& entry_checks) {
  auto [own, prepared] = prepared_own(std::move(call), entry_checks);
  return open_stream(std::move(own), std::move(prepared), std::move(formats),
                     AnswerReader::kRecordOnly);
}

}  // namespace tessaron::relay::services
