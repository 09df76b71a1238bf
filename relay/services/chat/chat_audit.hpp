#pragma once

// The audit document of one chat call, built in three parts: what
// preparation knows, the upstream outcome, then the response (or, for a
// failed call, the failure). Each part writes every member of its fixed
// list, a member without a value as null, so a stored record always has the
// same members and the proof tools can count on them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat/chat_failure.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view AUDIT_POLICY_VERSION = "keelwire-ai-relay-v1";
inline constexpr std::string_view CREDIT_STATUS_NOT_REQUIRED = "not_required";
inline constexpr std::string_view RECEIPT_STATUS_INCOMPLETE = "incomplete";
inline constexpr std::string_view RESPONSE_STAGE_COMPLETED = "completed_encrypted_response";
inline constexpr std::string_view RESPONSE_STAGE_FAILED_DURING_STREAM =
    "failed_during_encrypted_stream";
inline constexpr std::string_view RESPONSE_STAGE_FAILED_BEFORE_RESPONSE =
    "failed_before_encrypted_response";
inline constexpr std::string_view AUDIT_OUTCOME_FAILED = "failed";
// Written (true) only on a record whose upstream counts were held at the
// call's bounds, beside the members every record has.
inline constexpr std::string_view AUDIT_USAGE_OUT_OF_RANGE_MEMBER = "upstream_usage_out_of_range";

inline constexpr std::array<std::string_view, 26> AUDIT_PREPARATION_MEMBERS = {
    "request_id",
    "tenant_hash",
    "channel_hash",
    "user_key_hash",
    "model_alias",
    "client_tool",
    "request_ciphertext_hash",
    "request_ciphertext_bytes",
    "client_upstream_hash",
    "upstream_credential_mode",
    "upstream_key_custody_mode",
    "upstream_base_url_hash",
    "upstream_api_key_hash",
    "credit_preauthorization_status",
    "credit_reserved_micros",
    "credit_price_version_id",
    "policy_version",
    "gateway_key_id",
    "request_started_at",
    "timestamp",
    "request_message_count",
    "request_content_chars",
    "request_content_bytes",
    "request_max_message_chars",
    "request_estimated_prompt_tokens",
    "request_role_counts",
};

// Besides these, a success writes `timestamp` again.
inline constexpr std::array<std::string_view, 11> AUDIT_OUTCOME_MEMBERS = {
    "upstream_receipt_status",
    "upstream_receipt_hash",
    "upstream_receipt_key_id",
    "upstream_receipt_error",
    "token_usage",
    "token_usage_total",
    "token_usage_prompt",
    "token_usage_completion",
    "token_usage_cached",
    "streaming_requested",
    "streaming_mode",
};

inline constexpr std::array<std::string_view, 7> AUDIT_RESPONSE_MEMBERS = {
    "encrypted_response_hash", "encrypted_response_bytes", "response_completed_at", "latency_ms",
    "response_chunk_count",    "response_format",          "response_stage",
};

inline constexpr std::array<std::string_view, 19> AUDIT_FAILURE_MEMBERS = {
    "audit_outcome",         "failure_code",
    "failure_stage",         "failure_status_code",
    "failure_message",       "upstream_receipt_status",
    "token_usage",           "token_usage_total",
    "token_usage_prompt",    "token_usage_completion",
    "token_usage_cached",    "streaming_requested",
    "streaming_mode",        "encrypted_response_hash",
    "response_completed_at", "latency_ms",
    "response_chunk_count",  "response_format",
    "response_stage",
};

// Sizes of the payload messages. Characters are code points; bytes are
// UTF-8 bytes.
struct ChatSizeMetrics {
  std::int64_t message_count = 0;
  std::int64_t content_chars = 0;
  std::int64_t content_bytes = 0;
  std::int64_t max_message_chars = 0;
  std::int64_t estimated_prompt_tokens = 0;
  std::map<std::string, std::int64_t> role_counts{};  // an empty role as "unknown"
};

ChatSizeMetrics chat_size_metrics(const std::vector<protocol::ChatMessage>& messages);

// The input tokens a credit hold may cover: content bytes + 64 per message
// + 1024. An overflow is a protocol::ValueError.
std::int64_t credit_input_token_bound(const ChatSizeMetrics& metrics);

struct AuditPreparation {
  std::string request_id{};
  std::string account_id{};
  std::optional<std::string> channel_id{};
  std::string user_public_key{};
  std::string model_alias{};
  std::string client_tool{};
  std::string request_ciphertext_hash{};
  std::int64_t request_ciphertext_bytes = 0;
  std::optional<std::string> client_upstream_hash{};
  std::string credential_mode{};
  std::string key_custody_mode{};
  std::optional<std::string> upstream_base_url_hash{};
  std::optional<std::string> upstream_api_key_hash{};
  std::string credit_status{CREDIT_STATUS_NOT_REQUIRED};
  std::int64_t credit_reserved_micros = 0;
  std::optional<std::string> credit_price_version_id{};
  std::string gateway_key_id{};
  std::int64_t received_at = 0;
  ChatSizeMetrics metrics{};
};

struct AuditOutcome {
  std::string receipt_status{};
  std::optional<std::string> receipt_hash{};
  std::optional<std::string> receipt_key_id{};
  std::optional<std::string> receipt_error{};
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t token_usage_cached = 0;
  // The upstream's counts were out of what the call could produce and are
  // held at its bounds; the record says so.
  bool usage_out_of_range = false;
  bool streaming_requested = false;
  std::optional<std::string> streaming_mode{};
};

struct AuditResponse {
  std::string encrypted_response_hash{};
  std::int64_t encrypted_response_bytes = 0;
  std::int64_t completed_at = 0;
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> chunk_count{};
  std::optional<std::string> response_format{};
};

struct AuditFailure {
  SanitizedChatFailure failure{};
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t token_usage_cached = 0;
  bool usage_out_of_range = false;
  bool streaming_requested = false;
  std::optional<std::string> streaming_mode{};
  std::int64_t completed_at = 0;
  std::int64_t latency_ms = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> response_format{};
};

protocol::JsonObject preparation_audit_document(const AuditPreparation& preparation);
// `timestamp` is written again with `received_at`, the call's receipt time.
void add_outcome_members(protocol::JsonObject& document, const AuditOutcome& outcome,
                         std::int64_t received_at);
// Negative sizes and counts are written as 0.
void add_response_members(protocol::JsonObject& document, const AuditResponse& response);
void add_failure_members(protocol::JsonObject& document, const AuditFailure& failure);

}  // namespace tessaron::relay::services
