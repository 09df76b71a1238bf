#include "relay/services/chat/chat_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "protocol/encoding.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/account_history.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::services {

namespace {

protocol::ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> given_text(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// The receipt and token members of a whole answer or a stream's state.
template <class Answer>
AuditOutcome outcome_of(const Answer& answer, bool streaming, const std::string& mode) {
  AuditOutcome out;
  out.receipt_status = answer.receipt.status;
  out.receipt_hash = answer.receipt.payload_hash;
  out.receipt_key_id = answer.receipt.key_id;
  out.receipt_error = answer.receipt.error;
  out.token_usage = answer.token_usage;
  out.token_usage_prompt = answer.token_usage_prompt;
  out.token_usage_completion = answer.token_usage_completion;
  out.token_usage_cached = answer.token_usage_cached;
  out.usage_out_of_range = answer.usage_out_of_range;
  out.streaming_requested = streaming;
  out.streaming_mode = mode;
  return out;
}

std::int64_t integer_member(const protocol::JsonObject& document, const char* name) {
  const auto it = document.get().find(name);
  return it != document.get().end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// What an upstream's counts can be for one call: no completion past its
// token limit, no prompt past the bound its credit hold covers. A count
// outside is not taken as given (a provider's 10^15 would lock the
// account's budget, a negative one would bill nothing): it is held at the
// bound, and the record says so. Whatever holds the four counts (an
// outcome, a failure's context) is bounded alike.
template <class Counts>
void bound_usage(Counts& counts, const protocol::JsonObject& preparation, std::int64_t max_tokens) {
  ChatSizeMetrics metrics;
  metrics.content_bytes = integer_member(preparation, "request_content_bytes");
  metrics.message_count = integer_member(preparation, "request_message_count");
  std::int64_t prompt_bound = 0;
  try {
    prompt_bound = credit_input_token_bound(metrics);
  } catch (const protocol::ValueError&) {
    prompt_bound = INT64_MAX / 2;
  }
  const std::int64_t completion_bound = max_tokens > 0 ? max_tokens : INT64_MAX / 2;
  bool out_of_range = false;
  const auto hold_within = [&](std::int64_t& value, std::int64_t bound) {
    if (value >= 0 && value <= bound) return;
    value = std::clamp<std::int64_t>(value, 0, bound);
    out_of_range = true;
  };
  hold_within(counts.token_usage_prompt, prompt_bound);
  hold_within(counts.token_usage_completion, completion_bound);
  hold_within(counts.token_usage_cached, counts.token_usage_prompt);
  hold_within(counts.token_usage, prompt_bound + completion_bound);
  // A total beside counts held at their bounds is theirs.
  const std::int64_t parts = counts.token_usage_prompt + counts.token_usage_completion;
  if (out_of_range && parts > 0) counts.token_usage = parts;
  counts.usage_out_of_range = counts.usage_out_of_range || out_of_range;
}

// The call's start as the document has it: `request_started_at`, else
// `timestamp`, when it is an integer.
std::optional<std::int64_t> start_time(const protocol::JsonObject& event) {
  for (const char* name : {"request_started_at", "timestamp"}) {
    const auto it = event.get().find(name);
    if (it != event.get().end() && it->is_number_integer()) return it->get<std::int64_t>();
  }
  return std::nullopt;
}

nlohmann::json store_document(const protocol::JsonObject& document) {
  return nlohmann::json(document.get());
}

}  // namespace

CallHold::CallHold(store::RelayStore& store, std::string request_id, platform::Logger logger,
                   AuditUpkeep* upkeep)
    : store_(store),
      request_id_(std::move(request_id)),
      logger_(std::move(logger)),
      upkeep_(upkeep) {}

CallHold::~CallHold() {
  if (ended_) return;
  try {
    store_.release_usage_credit(request_id_, CREDIT_RELEASE_REQUEST_FAILED);
  } catch (...) {
    // The store said why only in its own text. Left to the upkeep, else to
    // the expiry sweep.
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel,
                CREDIT_HOLD_RELEASE_FAILED_EVENT,
                {{"request_id", request_id_},
                 {"failure", platform::exception_kind(std::current_exception())}});
    if (upkeep_ != nullptr) {
      try {
        upkeep_->keep_hold_release(request_id_);
      } catch (...) {
        // Out of memory: the expiry sweep is what is left.
      }
    }
  }
}

void CallHold::release(std::string_view reason) {
  ended_ = true;
  store_.release_usage_credit(request_id_, reason);
}

AuditOutcome stream_outcome(const UpstreamStreamState& state) {
  return outcome_of(state, true, state.streaming_mode);
}

ChatService::ChatService(store::RelayStore& store, const settings::Settings& settings,
                         UpstreamClient& upstream, const protocol::SecretBoxKey& secretbox_key,
                         platform::Clock& clock, platform::Logger logger,
                         platform::MonotonicClock monotonic, AuditUpkeep* upkeep)
    : store_(store),
      settings_(settings),
      upstream_(upstream),
      secretbox_key_(secretbox_key),
      clock_(clock),
      logger_(std::move(logger)),
      monotonic_(std::move(monotonic)),
      upkeep_(upkeep) {}

void ChatService::reserve_account_chat(std::string_view account_id) {
  if (!store_.reserve_rate_limit(ACCOUNT_CHAT_RATE_BUCKET, account_id,
                                 settings_.account_chat_limit_per_minute, 60)) {
    throw AccountChatRateLimited(
        std::string(account_id),
        RetryAfter{refused_window_wait(store_, ACCOUNT_CHAT_RATE_BUCKET, account_id,
                                       settings_.account_chat_limit_per_minute, 60)});
  }
}

void ChatService::ensure_account_active(const store::TenantRow& account) {
  if (account.status != store::TENANT_STATUS_ACTIVE) throw AccountDisabled(account.tenant_id);
}

void ChatService::bind_device_key(std::string_view account_id, std::string_view key_id,
                                  std::string_view public_key) {
  // The store binds only a free pair and answers what the pair holds, so
  // two first uses racing with different keys cannot both win and a bound
  // key is never overwritten.
  if (store_.upsert_device_key(account_id, key_id, public_key) != public_key) {
    throw DeviceKeyConflict(std::string(key_id));
  }
}

bool ChatService::checks_outside_write_group() const { return store_.redis() != nullptr; }

PreparedChatRequest ChatService::prepare_chat_request(const ChatCall& call) {
  const auto account = admit_chat_account(call);
  auto prepared = prepare_admitted_request(call, account);
  reserve_request_nonces(call, prepared);
  return prepared;
}

store::TenantRow ChatService::admit_chat_account(const ChatCall& call) {
  const auto& request = call.request;
  const auto& payload = call.payload;
  const std::string& account_id = request.tenant_id;

  if (given_text(payload.upstream_base_url).has_value() !=
      given_text(payload.upstream_api_key).has_value()) {
    throw UpstreamCredentialsMismatch(request.request_id);
  }
  const std::string token = given_text(payload.vendor_token).value_or(request.vendor_token);
  if (token.empty()) throw MissingAccountToken(account_id);
  auto account = store_.validate_vendor_token(account_id, token);
  if (!account) throw InvalidAccountToken(account_id).claiming(std::string(account_id));
  // Only a request that carries the account's own token spends the
  // account's window: account ids are no secret, and a device signature
  // proves only that the sender holds a key it chose, so a window spent
  // earlier would let anyone lock an account out of chat.
  reserve_account_chat(account_id);
  return std::move(*account);
}

PreparedChatRequest ChatService::prepare_admitted_request(const ChatCall& call,
                                                          const store::TenantRow& account) {
  const auto& request = call.request;
  const auto& payload = call.payload;
  const std::string& account_id = request.tenant_id;
  const auto client_url = given_text(payload.upstream_base_url);
  const bool has_client_upstream = client_url.has_value();

  reserve_admitted_tokens(call, account);
  PreparedChatRequest prepared;
  // From here on whatever ends the call ends its reservation (and its
  // credit hold, once it has one).
  prepared.hold = std::make_shared<CallHold>(store_, request.request_id, logger_, upkeep_);
  bind_device_key(account_id, request.key_id, request.user_public_key);

  prepared.model_alias = protocol::catalog_model_alias(request.model_alias);
  prepared.request_ciphertext_hash = protocol::sha256_b64url(call.request_ciphertext);
  // Over the URL exactly as the caller sealed it: the receipt claim and the
  // record must name what the caller chose, not a normalised form.
  if (client_url) prepared.client_upstream_hash = protocol::sha256_b64url(text_bytes(*client_url));

  auto audit = describe_admitted_call(call, prepared, has_client_upstream);
  hold_call_credit(call, prepared, audit, has_client_upstream);

  prepared.messages = payload.messages;
  prepared.pending_audit_event = preparation_audit_document(audit);
  return prepared;
}

void ChatService::reserve_admitted_tokens(const ChatCall& call, const store::TenantRow& account) {
  const auto& request = call.request;
  const std::string& account_id = request.tenant_id;

  ensure_account_active(account);
  if (request.max_tokens > account.max_tokens_per_request) throw MaxTokensExceeded(account_id);
  // The budgets are checked against the calls still running too, and this
  // call's tokens are held in the same write: calls checked together would
  // otherwise each see the same room and pass the budget between them.
  switch (store_.reserve_call_tokens(account_id, request.request_id, request.max_tokens)) {
    case store::TokenReservation::kReserved:
      break;
    case store::TokenReservation::kDailyBudgetExceeded:
      throw DailyTokenBudgetExceeded(account_id);
    case store::TokenReservation::kTeamBudgetExceeded:
      throw TeamTokenBudgetExceeded(account_id);
    case store::TokenReservation::kProjectBudgetExceeded:
      throw TeamProjectTokenBudgetExceeded(account_id);
    case store::TokenReservation::kRequestIdTaken:
      // A call with this request id is running: this is its replay.
      throw NonceAlreadyUsed(request.request_id);
  }
}

AuditPreparation ChatService::describe_admitted_call(const ChatCall& call,
                                                     const PreparedChatRequest& prepared,
                                                     bool has_client_upstream) {
  const auto& request = call.request;
  const auto& payload = call.payload;
  const std::string& account_id = request.tenant_id;
  const std::string& model = prepared.model_alias;

  AuditPreparation audit;
  audit.request_id = request.request_id;
  audit.account_id = account_id;
  audit.channel_id = call.channel_id;
  audit.user_public_key = request.user_public_key;
  audit.model_alias = model;
  audit.client_tool = payload.client_tool;
  audit.request_ciphertext_hash = prepared.request_ciphertext_hash;
  audit.request_ciphertext_bytes = static_cast<std::int64_t>(call.request_ciphertext.size());
  audit.client_upstream_hash = prepared.client_upstream_hash;
  audit.gateway_key_id = call.gateway_key_id;
  audit.received_at = call.received_at;

  if (call.tessaron_credential) {
    audit.credential_mode = call.tessaron_credential->key_custody_mode;
    audit.key_custody_mode = call.tessaron_credential->key_custody_mode;
    audit.upstream_base_url_hash = call.tessaron_credential->upstream_base_url_hash;
    audit.upstream_api_key_hash = call.tessaron_credential->upstream_api_key_hash;
  } else {
    TokenBroker& broker = upstream_.broker();
    audit.credential_mode = std::string(broker.credential_mode_for_request(
        account_id, call.channel_id, model, has_client_upstream));
    audit.key_custody_mode = broker.key_custody_mode_for_request(account_id, call.channel_id, model,
                                                                 has_client_upstream);
  }

  audit.metrics = chat_size_metrics(payload.messages);
  return audit;
}

void ChatService::hold_call_credit(const ChatCall& call, const PreparedChatRequest& prepared,
                                   AuditPreparation& audit, bool has_client_upstream) {
  const auto& request = call.request;
  const std::string& account_id = request.tenant_id;
  const std::string& model = prepared.model_alias;

  // Whoever's key serves the call pays for it: a channel's call is held like
  // a direct one unless the channel supplied the key, which the credential
  // mode says (the store holds only the platform's modes).
  std::optional<store::CreditHoldRow> hold;
  if (!has_client_upstream) {
    try {
      hold = store_.preauthorize_usage_credit(
          account_id, request.request_id, model, audit.credential_mode,
          credit_input_token_bound(audit.metrics), request.max_tokens);
    } catch (const store::InsufficientCreditError&) {
      throw InsufficientCredit(account_id);
    } catch (const store::CreditPreauthorizationConflictError&) {
      throw NonceAlreadyUsed(request.request_id);
    }
    // The relay's own key would serve a call that nobody could be charged
    // for: a model the operator never priced is not offered on it.
    if (!hold && store::is_billable_credential_mode(audit.credential_mode)) {
      throw ModelNotPriced(model);
    }
  }
  if (hold) {
    audit.credit_status = hold->status;
    audit.credit_reserved_micros = hold->reserved_micros;
    audit.credit_price_version_id = hold->price_version_id;
  }
}

void ChatService::reserve_request_nonces(const ChatCall& call, PreparedChatRequest& prepared) {
  const auto& request = call.request;
  const auto refuse_replay = [&] {
    prepared.hold->release(CREDIT_RELEASE_NONCE_ALREADY_USED);
    throw NonceAlreadyUsed(request.request_id);
  };
  if (!store_.reserve_nonce(request.tenant_id, request.nonce, request.request_id)) refuse_replay();
  // Only billed calls meet the hold's unique request id; without this an
  // unbilled call with a reused request id would reach the upstream and
  // then fail to be recorded.
  if (!store_.reserve_nonce(CHAT_REQUEST_ID_NONCE_SCOPE, request.request_id, request.request_id) ||
      store_.get_audit_event(request.request_id)) {
    refuse_replay();
  }
}

UpstreamChatRequest ChatService::upstream_request(const ChatCall& call,
                                                  const PreparedChatRequest& prepared) {
  UpstreamChatRequest up;
  up.account_id = call.request.tenant_id;
  up.channel_id = call.channel_id;
  up.model_alias = prepared.model_alias;
  up.messages = prepared.messages;
  up.max_tokens = call.request.max_tokens;
  up.temperature = call.payload.temperature;
  up.request_id = call.request.request_id;
  up.request_ciphertext_hash = prepared.request_ciphertext_hash;
  up.client_upstream_hash = prepared.client_upstream_hash;
  up.client_upstream_base_url = given_text(call.payload.upstream_base_url);
  up.client_upstream_api_key = given_text(call.payload.upstream_api_key);
  if (call.tessaron_credential) {
    up.tessaron_key_upstream_url = call.tessaron_credential->upstream_base_url;
    up.tessaron_key_upstream_api_key = call.tessaron_credential->upstream_api_key;
  }
  return up;
}

std::int64_t ChatService::elapsed_ms(std::chrono::steady_clock::time_point started) const {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_() - started).count());
}

ChatCompletion ChatService::complete_chat(const ChatCall& call) {
  return complete_prepared_chat(call, prepare_chat_request(call));
}

ChatCompletion ChatService::complete_prepared_chat(const ChatCall& call,
                                                   PreparedChatRequest prepared) {
  const auto started = monotonic_();
  UpstreamResult result;
  try {
    result = upstream_.complete_chat(upstream_request(call, prepared));
  } catch (const std::exception& error) {
    FailureContext context;
    context.default_stage = FAILURE_STAGE_UPSTREAM_REQUEST;
    context.latency_ms = elapsed_ms(started);
    record_failure_audit(call, prepared, error, context);
    throw;
  }

  AuditOutcome outcome = outcome_of(result, false, result.upstream_response_mode);
  bound_usage(outcome, prepared.pending_audit_event, call.request.max_tokens);
  add_outcome_members(prepared.pending_audit_event, outcome, call.received_at);
  return {std::move(result.text),
          {call.request.request_id, call.request.tenant_id, std::move(prepared.pending_audit_event),
           std::move(prepared.hold)}};
}

protocol::TokenUsage billed_usage(const PendingChatAudit& pending) {
  const auto& event = pending.event.get();
  const auto count = [&](const char* key) -> std::int64_t {
    const auto it = event.find(key);
    return it != event.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  return protocol::TokenUsage{.prompt_tokens = count("token_usage_prompt"),
                              .completion_tokens = count("token_usage_completion"),
                              .total_tokens = count("token_usage_total")};
}

PendingChatAudit ChatService::pending_audit_from_stream(const ChatCall& call,
                                                        const PreparedChatRequest& prepared,
                                                        AuditOutcome outcome) {
  outcome.streaming_requested = true;
  if (!outcome.streaming_mode) outcome.streaming_mode = std::string(STREAM_MODE_NATIVE);
  bound_usage(outcome, prepared.pending_audit_event, call.request.max_tokens);
  protocol::JsonObject event = prepared.pending_audit_event;
  add_outcome_members(event, outcome, call.received_at);
  return {call.request.request_id, call.request.tenant_id, std::move(event), prepared.hold};
}

std::string ChatService::store_and_seal(std::string_view request_id, std::string_view account_id,
                                        const protocol::JsonObject& document, CallHold* hold) {
  const store::InsertedAuditEvent inserted =
      store_.insert_and_seal_audit_event(request_id, account_id, store_document(document));
  // The call's outcome is decided here: from now on nothing fails it.
  if (hold != nullptr) hold->recorded();
  if (inserted.settlement_failure) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel,
                AUDIT_SETTLEMENT_FAILED_EVENT,
                {{"request_id", request_id},
                 {"failure", settlement_failure_kind(*inserted.settlement_failure)}});
  }
  const auto after_record = [&](std::string_view failed_event, auto&& step) {
    try {
      step();
    } catch (...) {
      logger_.log(platform::LogLevel::error, platform::kServerLogChannel, failed_event,
                  {{"request_id", request_id},
                   {"failure", platform::exception_kind(std::current_exception())}});
    }
  };
  // A record its commit did not seal is taken by the next seal (or the
  // upkeep's, when no call comes); this one takes only a small share of the
  // oldest, so a backlog is the upkeep's to work off, not the call's. A
  // call recorded without its settlement is billed by the upkeep: retrying
  // it here would put every call in the write lock's queue behind one that
  // may never settle.
  if (!inserted.sealed) {
    after_record(AUDIT_SEAL_FAILED_EVENT,
                 [&] { store_.seal_pending_merkle_batch(store::CALL_SEAL_SHARE); });
  }
  return inserted.event_hash;
}

std::string ChatService::finalize_audit(const PendingChatAudit& pending,
                                        std::string_view encrypted_response_hash,
                                        const AuditFinish& finish) {
  AuditResponse response;
  response.encrypted_response_hash = std::string(encrypted_response_hash);
  response.encrypted_response_bytes = finish.encrypted_response_bytes;
  response.completed_at = finish.completed_at.value_or(clock_.unix_seconds());
  response.chunk_count = finish.chunk_count;
  response.response_format = finish.response_format;
  if (finish.latency_ms) {
    response.latency_ms = *finish.latency_ms;
  } else if (const auto started = start_time(pending.event)) {
    const __int128 ms = (static_cast<__int128>(response.completed_at) - *started) * 1000;
    response.latency_ms = ms <= 0 ? 0 : ms > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ms);
  }
  protocol::JsonObject document = pending.event;
  add_response_members(document, response);
  try {
    return store_and_seal(pending.request_id, pending.account_id, document, pending.hold.get());
  } catch (...) {
    if (!finish.delivered || upkeep_ == nullptr) throw;
  }
  // The caller has its whole answer: the record is written once the store
  // takes writes again, and settles the hold then, which is why the hold
  // stays as it is until that write.
  if (pending.hold) pending.hold->recorded();
  const auto hash = store::audit_event_hash(store_document(document));
  upkeep_->keep_record(pending.request_id, pending.account_id, std::move(document));
  return hash;
}

FailureRecord ChatService::record_failure_audit(const ChatCall& call,
                                                const PreparedChatRequest& prepared,
                                                const std::exception& error,
                                                const FailureContext& context) {
  AuditFailure failure;
  failure.failure = sanitized_chat_failure(error, context.default_stage);
  failure.token_usage = context.token_usage;
  failure.token_usage_prompt = context.token_usage_prompt;
  failure.token_usage_completion = context.token_usage_completion;
  failure.token_usage_cached = context.token_usage_cached;
  failure.usage_out_of_range = context.usage_out_of_range;
  bound_usage(failure, prepared.pending_audit_event, call.request.max_tokens);
  failure.streaming_requested = context.streaming_requested;
  failure.streaming_mode = context.streaming_mode;
  failure.completed_at = clock_.unix_seconds();
  failure.latency_ms = context.latency_ms;
  failure.chunk_count = context.chunk_count;
  failure.response_format = context.response_format;
  protocol::JsonObject document = prepared.pending_audit_event;
  add_failure_members(document, failure);
  std::string hash;
  try {
    hash = store_and_seal(call.request.request_id, call.request.tenant_id, document,
                          prepared.hold.get());
  } catch (...) {
    // The call has happened and must leave its record: written once the
    // store takes writes again, releasing the hold with it.
    if (upkeep_ != nullptr) {
      upkeep_->keep_record(call.request.request_id, call.request.tenant_id, std::move(document));
    }
    throw;
  }
  return {std::move(hash), std::move(failure.failure)};
}

}  // namespace tessaron::relay::services
