#pragma once

// One sealed chat call on the relay, around the upstream call: the channel
// check, the account's policy (token, status, per-request limit, daily and
// team budgets), the device key, the call's credential labels, the credit
// hold when the relay bills the call, the request nonce and request id, and
// afterwards the audit record, stored and sealed whether the call succeeded
// or failed. A call refused before the upstream call leaves no record. The
// service holds no locks and no mutable state: every step that must not
// race is atomic in the store.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "protocol/bytes.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/record.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/audit/audit_upkeep.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/services/chat/chat_audit.hpp"
#include "relay/services/chat/chat_failure.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view ACCOUNT_CHAT_RATE_BUCKET = "account-chat";
// Request ids travel in the clear; this scope makes each one usable once.
inline constexpr std::string_view CHAT_REQUEST_ID_NONCE_SCOPE = "chat-request-id";
inline constexpr std::string_view CREDIT_RELEASE_NONCE_ALREADY_USED = "nonce_already_used";
// A hold that ended its call without a record could not be released.
inline constexpr std::string_view CREDIT_HOLD_RELEASE_FAILED_EVENT = "credit_hold_release_failed";
inline constexpr std::string_view AUDIT_SETTLEMENT_FAILED_EVENT = "audit_settlement_failed";

// One call as the route hands it over, after opening the envelope.
struct ChatCall {
  protocol::SecureChatRequest request;
  protocol::PlainChatPayload payload;
  protocol::Bytes request_ciphertext;  // the envelope's ciphertext bytes
  std::string gateway_key_id{};        // the relay key that opened it
  std::int64_t received_at = 0;        // the route's receipt time, Unix seconds
  std::optional<std::string> channel_id{};
  std::optional<RuntimeUpstreamCredential> tessaron_credential{};
  // The response key the answer is sealed to, as the checks loaded it;
  // absent, the sealer loads (and checks) it itself.
  std::optional<protocol::ResponsePublicKey> response_key{};
};

// What one call holds until its audit record takes it over: its token
// reservation and, when the relay bills it, its credit hold (the store
// settles or releases both with the record). Whatever ends the call before
// that (an error, a client that left, a stream nobody read, a stop) ends
// them too: the last owner to let go releases them as a failed request, so
// no caller has to remember to. A release the store refuses goes to
// `upkeep` (when given), which writes it once it can.
class CallHold {
 public:
  CallHold(store::RelayStore& store, std::string request_id, platform::Logger logger,
           AuditUpkeep* upkeep = nullptr);
  ~CallHold();
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;

  // The call's record is committed; the hold is the store's from now on.
  void recorded() noexcept { ended_ = true; }
  // Ends the hold now, for a call refused after it was taken.
  void release(std::string_view reason);

 private:
  store::RelayStore& store_;
  std::string request_id_;
  platform::Logger logger_;
  AuditUpkeep* upkeep_;
  bool ended_ = false;
};

// The channel a bearer Tessaron key proves, and the credential it carries.
struct TessaronKeyChannel {
  std::string channel_id;
  RuntimeUpstreamCredential credential;
};

struct PreparedChatRequest {
  // The catalogue alias of the sealed model name: what the call is priced,
  // routed, recorded and sent upstream as, whichever entry it came by.
  std::string model_alias{};
  std::string request_ciphertext_hash{};
  std::optional<std::string> client_upstream_hash{};
  std::vector<protocol::ChatMessage> messages;
  protocol::JsonObject pending_audit_event;  // the 26 preparation members
  // Shared by every copy of the call; null only for a call put together
  // without its preparation.
  std::shared_ptr<CallHold> hold{};
};

struct PendingChatAudit {
  std::string request_id{};
  std::string account_id{};
  protocol::JsonObject event;
  std::shared_ptr<CallHold> hold{};
};

struct ChatCompletion {
  std::string text{};
  PendingChatAudit pending_audit;
};

// The token counts a call's record bills, as its answer gives them to
// OpenAI clients.
protocol::TokenUsage billed_usage(const PendingChatAudit& pending);

// The outcome members of a stream's record, from the stream's final state.
AuditOutcome stream_outcome(const UpstreamStreamState& state);

struct AuditFinish {
  std::int64_t encrypted_response_bytes = 0;
  std::optional<std::int64_t> chunk_count{};
  std::optional<std::string> response_format{};
  std::optional<std::int64_t> latency_ms{};
  std::optional<std::int64_t> completed_at{};
  // The answer has reached its caller in full (a stream's): a record the
  // store refuses now is kept, to be written (and billed) later, and the
  // call stands. A whole answer not yet sent is not: its call fails.
  bool delivered = false;
};

struct FailureContext {
  std::string_view default_stage = FAILURE_STAGE_UPSTREAM_REQUEST;
  bool streaming_requested = false;
  std::int64_t latency_ms = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> response_format{};
  std::optional<std::string> streaming_mode{};
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t token_usage_cached = 0;
  bool usage_out_of_range = false;
};

struct FailureRecord {
  std::string event_hash{};
  SanitizedChatFailure failure;
};

class ChatService {
 public:
  // Everything given must outlive the service; the key is copied.
  // `monotonic` times the upstream call; `logger` gets what the server log
  // must know (a settlement that failed), never a secret or an amount.
  // `upkeep`, when given, keeps the failed records and hold releases the
  // store refused, to write them later.
  ChatService(store::RelayStore& store, const settings::Settings& settings,
              UpstreamClient& upstream, const protocol::SecretBoxKey& secretbox_key,
              platform::Clock& clock, platform::Logger logger = platform::Logger(),
              platform::MonotonicClock monotonic = &std::chrono::steady_clock::now,
              AuditUpkeep* upkeep = nullptr);

  // --- Channel authentication ---

  // The authenticated channel id, or absent for a call that names no
  // channel (only a channel id, key or signature counts as naming one).
  // Records one use of the channel.
  std::optional<std::string> authenticate_channel(const ChannelAuthAttempt& attempt,
                                                  std::string_view account_id,
                                                  bool credential_required,
                                                  bool allow_static_fallback = true);
  // The channel row; status and binding are the caller's to check. The
  // signature nonce is spent only after the signature verified.
  store::ChannelRow authenticate_signed_channel(const ChannelAuthAttempt& attempt);
  std::optional<store::ChannelRow> authenticate_static_channel(const ChannelAuthAttempt& attempt);

  // --- The channel of the other entries ---

  // The channel a portal session is linked to, for a call that presented
  // none: absent when it no longer exists, ChannelDisabled when it is not
  // active; else one use is recorded.
  std::optional<std::string> use_linked_channel(std::string_view channel_id);
  // The distribution entry's channel proofs. Each gives the channel's id:
  // InvalidChannelCredential for a channel that does not exist (or a
  // signature that fails), ChannelDisabled for one that is not active.
  // Their refusals that count name DISTRIBUTION_CHANNEL_ACCOUNT.
  std::string active_signed_channel(const ChannelAuthAttempt& attempt);
  // The channel of a bearer Tessaron key, with the upstream credential it
  // carries; InvalidTessaronKey for a key that does not open or has
  // expired.
  TessaronKeyChannel tessaron_key_channel(std::string_view token);
  // Absent for a key no channel has: the entry words that refusal itself.
  std::optional<std::string> active_channel_by_key(std::string_view channel_key);
  // Whether the channel serves the account and the model, then one use of
  // it recorded: InvalidChannelCredential for a channel that is missing or
  // not active, ChannelAccountNotAllowed outside its bindings (where they
  // apply), SecureModelRouteNotConfigured without an active route for the
  // "secure-" name of `outer_model` (where routes apply).
  void check_channel_serves(std::string_view channel_id, std::string_view account_id,
                            std::string_view outer_model);

  // --- The write group of a call's checks ---
  //
  // The checks' commit does not wait for the disk (store::TxSync::
  // with_next): the call's record, whose commit syncs before a whole answer
  // or a stream's end is sent, makes it durable too, so a call costs one
  // sync. A process that dies loses none of it. A power loss between the
  // two commits can lose the checks' writes (the hold, the token
  // reservation, the nonces, the windows, the channel's use, the device
  // key) and nothing else, and it is safe: the record cannot outlive them
  // (the journal keeps commits in order), so what is lost belongs to a call
  // that has no record, was settled with nothing and was never answered as
  // done, as after a crash mid-call; a lost hold or reservation is one
  // that nothing was charged against, a lost nonce lets that request in
  // once more (then recorded and billed once, as its first try never was),
  // and a lost window counts one call fewer. A call refused at a later
  // check has the writes of the checks before it (a window spent, a nonce
  // taken) in the same commit; a power loss can undo those too, so the same
  // request is refused or served once again.

  // A call's checks and their writes (the windows, the channel's use, the
  // device key, the hold, the nonces) in one group: `entry()` runs the
  // entry's own checks and gives the opened call, then the call is prepared
  // (prepare_chat_request). The group is shared with the checks of calls
  // that arrive meanwhile and committed, without waiting for the disk,
  // before this returns, so the upstream call that follows holds no lock;
  // see RelayStore::group_writes_shared. `entry` may run on another call's
  // thread, under the write lock: it must wait on nothing outside the
  // store. Where the windows and nonces are Redis round trips, which under
  // the lock would hold every other writer of the file for their length,
  // `entry` and the account's window run before the group and the nonces
  // after its commit.
  template <class Entry>
  std::pair<ChatCall, PreparedChatRequest> checked_call(Entry&& entry);

  // --- The call ---

  void reserve_account_chat(std::string_view account_id);
  // The account's checks and reservations before the upstream call; the
  // account's chat window is spent right after its token holds. The three
  // steps below, in order.
  PreparedChatRequest prepare_chat_request(const ChatCall& call);
  // A failure of the upstream call is recorded, then raised again as it was.
  ChatCompletion complete_chat(const ChatCall& call);
  // The same for a call already prepared, so a caller can commit the
  // preparation's writes before the upstream call begins.
  ChatCompletion complete_prepared_chat(const ChatCall& call, PreparedChatRequest prepared);
  // `outcome` is marked as a streamed answer; a stream without a mode of
  // its own is "native_upstream_stream".
  PendingChatAudit pending_audit_from_stream(const ChatCall& call,
                                             const PreparedChatRequest& prepared,
                                             AuditOutcome outcome);
  // Stores the record (settling its credit) and seals the pending batch;
  // gives the record's digest. A settlement the store could not complete,
  // or a seal that fails after the record is committed, is logged and does
  // not fail the call. A record the store refuses raises, unless the answer
  // was delivered and an upkeep keeps it (see AuditFinish::delivered).
  std::string finalize_audit(const PendingChatAudit& pending,
                             std::string_view encrypted_response_hash,
                             const AuditFinish& finish = {});
  // Stores the failed record (its hold is released) and seals the batch.
  // A record the store refuses is kept by the upkeep, then the error passes
  // on.
  FailureRecord record_failure_audit(const ChatCall& call, const PreparedChatRequest& prepared,
                                     const std::exception& error, const FailureContext& context);

  void bind_device_key(std::string_view account_id, std::string_view key_id,
                       std::string_view public_key);
  static void ensure_account_active(const store::TenantRow& account);

  // The upstream call of a prepared request, whole or streamed.
  static UpstreamChatRequest upstream_request(const ChatCall& call,
                                              const PreparedChatRequest& prepared);

 private:
  // Whether the windows and nonces are Redis round trips rather than writes
  // of the file.
  bool checks_outside_write_group() const;
  // The caller's credentials and the account's token, then its chat window.
  store::TenantRow admit_chat_account(const ChatCall& call);
  // The account's checks, token and credit holds and the device key.
  PreparedChatRequest prepare_admitted_request(const ChatCall& call,
                                               const store::TenantRow& account);
  // The account's state and request size, then the tokens the call holds
  // against its budgets.
  void reserve_admitted_tokens(const ChatCall& call, const store::TenantRow& account);
  // The record of the call as admitted, with the credential that serves it.
  AuditPreparation describe_admitted_call(const ChatCall& call, const PreparedChatRequest& prepared,
                                          bool has_client_upstream);
  // The credit the call holds when the platform's key serves it, written
  // into its record.
  void hold_call_credit(const ChatCall& call, const PreparedChatRequest& prepared,
                        AuditPreparation& audit, bool has_client_upstream);
  // The request's nonce and request id, spent last so that a call refused
  // before them can be sent again unchanged. A replay releases the hold.
  void reserve_request_nonces(const ChatCall& call, PreparedChatRequest& prepared);

  std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) const;
  void check_channel_serves_account(std::string_view channel_id, std::string_view account_id,
                                    std::string_view outer_model);
  std::string store_and_seal(std::string_view request_id, std::string_view account_id,
                             const protocol::JsonObject& document, CallHold* hold);

  store::RelayStore& store_;
  const settings::Settings& settings_;
  UpstreamClient& upstream_;
  protocol::SecretBoxKey secretbox_key_;
  platform::Clock& clock_;
  platform::Logger logger_;
  platform::MonotonicClock monotonic_;
  AuditUpkeep* upkeep_;
};

template <class Entry>
std::pair<ChatCall, PreparedChatRequest> ChatService::checked_call(Entry&& entry) {
  if (!checks_outside_write_group()) {
    return store_.group_writes_shared([&] {
      auto call = entry();
      auto prepared = prepare_chat_request(call);
      return std::pair(std::move(call), std::move(prepared));
    });
  }
  auto call = entry();
  const auto account = admit_chat_account(call);
  auto prepared =
      store_.group_writes_shared([&] { return prepare_admitted_request(call, account); });
  reserve_request_nonces(call, prepared);
  return std::pair(std::move(call), std::move(prepared));
}

}  // namespace tessaron::relay::services
