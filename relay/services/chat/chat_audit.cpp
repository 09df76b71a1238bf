/*
 * Measures the messages of a chat call and fills in its audit record. chat_size_metrics produces
 * the counts that both the credit bound and the preparation part use. preparation_audit_document
 * starts the record, and the add_ functions extend that same object in place, so a key written
 * twice holds the later value. Account, channel and user key enter only as hashes, and message
 * text only as sizes and role counts.
 */
#include "relay/services/chat/chat_audit.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::relay::services {

namespace {

using nlohmann::ordered_json;

// Equal texts give equal hashes, so records of one account or channel can be matched without
// holding its id.
std::string text_hash(std::string_view text) {
  return protocol::sha256_b64url(
      protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Only an absent value becomes null; an empty string that is present stays an empty string.
template <class T>
ordered_json value_or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Signed overflow is undefined behaviour in C++, so the builtin detects it and the sum is refused
// rather than wrapped.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw protocol::ValueError("request size overflow");
  return out;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw protocol::ValueError("request size overflow");
  return out;
}

// Shared by the success and failure parts so that both write the same names. token_usage and
// token_usage_total both carry the total, which is taken as passed and not summed from the parts.
void write_token_members(ordered_json& doc, std::int64_t total, std::int64_t prompt,
                         std::int64_t completion, std::int64_t cached) {
  doc["token_usage"] = total;
  doc["token_usage_total"] = total;
  doc["token_usage_prompt"] = prompt;
  doc["token_usage_completion"] = completion;
  doc["token_usage_cached"] = cached;
}

}  // namespace

ChatSizeMetrics chat_size_metrics(const std::vector<protocol::ChatMessage>& messages) {
  ChatSizeMetrics m;
  m.message_count = static_cast<std::int64_t>(messages.size());
  for (const auto& message : messages) {
    // Code points and bytes differ outside ASCII: "é" adds 1 to the characters and 2 to the bytes.
    const std::int64_t chars =
        static_cast<std::int64_t>(protocol::utf8_lossy_code_points(message.content));
    m.content_chars = checked_add(m.content_chars, chars);
    m.content_bytes =
        checked_add(m.content_bytes, static_cast<std::int64_t>(message.content.size()));
    m.max_message_chars = std::max(m.max_message_chars, chars);
    // A message whose role is literally "unknown" lands in the same count as one with an empty
    // role.
    ++m.role_counts[message.role.empty() ? std::string("unknown") : message.role];
  }
  // Four characters to a token, rounded up: 4 characters give 7 / 4 = 1, and 5 give 8 / 4 = 2.
  m.estimated_prompt_tokens = m.content_chars > 0 ? checked_add(m.content_chars, 3) / 4 : 0;
  return m;
}

// Starts from the bytes rather than from estimated_prompt_tokens, which is only an average and can
// be too low for a hold. Two messages with 10 bytes in total give 10 + 128 + 1024 = 1162.
std::int64_t credit_input_token_bound(const ChatSizeMetrics& metrics) {
  return checked_add(checked_add(metrics.content_bytes, checked_mul(64, metrics.message_count)),
                     1024);
}

protocol::JsonObject preparation_audit_document(const AuditPreparation& p) {
  ordered_json doc = ordered_json::object();
  doc["request_id"] = p.request_id;
  doc["tenant_hash"] = text_hash(p.account_id);
  // Null means that the call had no channel. Both branches are spelled as ordered_json because the
  // conditional needs one common type.
  doc["channel_hash"] =
      p.channel_id ? ordered_json(text_hash(*p.channel_id)) : ordered_json(nullptr);
  doc["user_key_hash"] = text_hash(p.user_public_key);
  doc["model_alias"] = p.model_alias;
  doc["client_tool"] = p.client_tool;
  doc["request_ciphertext_hash"] = p.request_ciphertext_hash;
  doc["request_ciphertext_bytes"] = p.request_ciphertext_bytes;
  doc["client_upstream_hash"] = value_or_null(p.client_upstream_hash);
  doc["upstream_credential_mode"] = p.credential_mode;
  doc["upstream_key_custody_mode"] = p.key_custody_mode;
  doc["upstream_base_url_hash"] = value_or_null(p.upstream_base_url_hash);
  doc["upstream_api_key_hash"] = value_or_null(p.upstream_api_key_hash);
  doc["credit_preauthorization_status"] = p.credit_status;
  doc["credit_reserved_micros"] = p.credit_reserved_micros;
  doc["credit_price_version_id"] = value_or_null(p.credit_price_version_id);
  doc["policy_version"] = AUDIT_POLICY_VERSION;
  doc["gateway_key_id"] = p.gateway_key_id;
  doc["request_started_at"] = p.received_at;
  // Starts out equal to request_started_at; add_outcome_members writes it again, while a failure
  // leaves it as it is.
  doc["timestamp"] = p.received_at;
  doc["request_message_count"] = p.metrics.message_count;
  doc["request_content_chars"] = p.metrics.content_chars;
  doc["request_content_bytes"] = p.metrics.content_bytes;
  doc["request_max_message_chars"] = p.metrics.max_message_chars;
  doc["request_estimated_prompt_tokens"] = p.metrics.estimated_prompt_tokens;
  ordered_json roles = ordered_json::object();
  // role_counts is a std::map, so the roles come out in sorted order whatever the order of the
  // messages.
  for (const auto& [role, count] : p.metrics.role_counts) roles[role] = count;
  doc["request_role_counts"] = std::move(roles);
  return doc;
}

// Token counts are written as they come, without the clamping to 0 that the failure part does, so
// the caller must pass values already in range.
void add_outcome_members(protocol::JsonObject& document, const AuditOutcome& o,
                         std::int64_t received_at) {
  auto& doc = document.get();
  doc["upstream_receipt_status"] = o.receipt_status;
  doc["upstream_receipt_hash"] = value_or_null(o.receipt_hash);
  doc["upstream_receipt_key_id"] = value_or_null(o.receipt_key_id);
  doc["upstream_receipt_error"] = value_or_null(o.receipt_error);
  write_token_members(doc, o.token_usage, o.token_usage_prompt, o.token_usage_completion,
                      o.token_usage_cached);
  // Present only when true; a reader must take a missing member as false.
  if (o.usage_out_of_range) doc[std::string(AUDIT_USAGE_OUT_OF_RANGE_MEMBER)] = true;
  doc["streaming_requested"] = o.streaming_requested;
  doc["streaming_mode"] = value_or_null(o.streaming_mode);
  doc["timestamp"] = received_at;
}

void add_response_members(protocol::JsonObject& document, const AuditResponse& r) {
  auto& doc = document.get();
  doc["encrypted_response_hash"] = r.encrypted_response_hash;
  doc["encrypted_response_bytes"] = std::max<std::int64_t>(0, r.encrypted_response_bytes);
  doc["response_completed_at"] = r.completed_at;
  doc["latency_ms"] = std::max<std::int64_t>(0, r.latency_ms);
  // Null says that no chunk count was given, which differs from a count of 0; a negative count
  // becomes 0.
  doc["response_chunk_count"] = r.chunk_count
                                    ? ordered_json(std::max<std::int64_t>(0, *r.chunk_count))
                                    : ordered_json(nullptr);
  doc["response_format"] = value_or_null(r.response_format);
  doc["response_stage"] = RESPONSE_STAGE_COMPLETED;
}

// Sets the token and streaming members itself, so it can follow the preparation part directly,
// without add_outcome_members. The receipt status is fixed as incomplete, whatever the call had
// reached.
void add_failure_members(protocol::JsonObject& document, const AuditFailure& f) {
  auto& doc = document.get();
  const auto at_least_0 = [](std::int64_t v) { return std::max<std::int64_t>(0, v); };
  doc["audit_outcome"] = AUDIT_OUTCOME_FAILED;
  doc["failure_code"] = f.failure.code;
  doc["failure_stage"] = f.failure.stage;
  doc["failure_status_code"] = value_or_null(f.failure.status_code);
  doc["failure_message"] = f.failure.message;
  doc["upstream_receipt_status"] = RECEIPT_STATUS_INCOMPLETE;
  write_token_members(doc, at_least_0(f.token_usage), at_least_0(f.token_usage_prompt),
                      at_least_0(f.token_usage_completion), at_least_0(f.token_usage_cached));
  if (f.usage_out_of_range) doc[std::string(AUDIT_USAGE_OUT_OF_RANGE_MEMBER)] = true;
  doc["streaming_requested"] = f.streaming_requested;
  doc["streaming_mode"] = value_or_null(f.streaming_mode);
  // A failed call has no complete response to hash, so the member is kept as null.
  doc["encrypted_response_hash"] = nullptr;
  doc["response_completed_at"] = f.completed_at;
  doc["latency_ms"] = at_least_0(f.latency_ms);
  doc["response_chunk_count"] = at_least_0(f.chunk_count);
  doc["response_format"] = value_or_null(f.response_format);
  // Only the two stream stages count as failing during the stream; any other stage, including one
  // added later, is recorded as failing before the response.
  doc["response_stage"] = f.failure.stage == FAILURE_STAGE_UPSTREAM_STREAM ||
                                  f.failure.stage == FAILURE_STAGE_CLIENT_STREAM
                              ? RESPONSE_STAGE_FAILED_DURING_STREAM
                              : RESPONSE_STAGE_FAILED_BEFORE_RESPONSE;
}

}  // namespace tessaron::relay::services
