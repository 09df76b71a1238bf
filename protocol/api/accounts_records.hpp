/*
 * Plain structs carry the values of each body, and the static descriptor() on each supplies the
 * names and rules that go with them. The structs check nothing themselves, so a value set in code
 * can lie outside the range its descriptor declares. Plain numbers and flags all have
 * initialisers, so a default-built record holds no undefined value. std::optional marks what may
 * be missing and keeps it apart from 0 or empty text. A new member needs a row in the matching
 * descriptor as well as its line here.
 */
#pragma once

// Bodies of the account routes: open registration, account status and recent
// requests, the operator's account and vendor-token tenant views and actions,
// the activation funnel and the operator audit lists. An account and a tenant
// are the same thing; the tenant routes call an account's access token its
// vendor token. Field declarations live in accounts_records.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/api_vocabulary.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/record.hpp"
#include "protocol/tool_identity.hpp"

namespace tessaron::protocol {

// Activation funnel stages, in funnel order.
inline constexpr std::array<std::string_view, 5> ACTIVATION_STAGE_CODES = {
    "registered", "logged_in", "access_ready", "first_call", "proof_viewed"};

struct UserRegisterRequest {
  std::optional<std::string> display_name;
  // The braces matter: the constant is a std::string_view, and std::string converts from that only
  // explicitly, so writing this with an equals sign would not compile.
  std::string default_model{DEFAULT_ACCOUNT_MODEL};
  // A record starts at 8000 tokens per request. The daily budget below has no such starting
  // number, because an empty value must stay distinct from any budget the caller picked.
  std::int64_t max_tokens_per_request = 8000;
  // Absent: the service applies the relay's default daily budget.
  std::optional<std::int64_t> daily_token_budget;
  static const RecordDescriptor& descriptor();
};

struct UserRegisterResponse {
  std::string account_id;
  std::string access_token;  // hidden; shown once
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  // Always a number in the answer, even when the request left the budget empty.
  std::int64_t daily_token_budget = 0;
  static const RecordDescriptor& descriptor();
};

// Member names must match those of AdminAccountSummary, since one template describes both structs.
// Renaming a member in only one of them breaks the build.
struct AccountStatusResponse {
  std::string account_id;
  std::string status;
  std::optional<std::string> disabled_reason;
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::int64_t daily_token_used = 0;
  // Not worked out by the record: whoever fills it sets budget, used and remaining, and has to
  // keep the three consistent.
  std::int64_t daily_token_remaining = 0;
  std::int64_t created_at = 0;
  std::int64_t request_count = 0;
  std::int64_t token_usage_total = 0;
  // Empty is a state of its own, distinct from a time of 0.
  std::optional<std::int64_t> last_request_at;
  std::optional<PlanInfo> plan;
  static const RecordDescriptor& descriptor();
};

struct AccountRotateTokenResponse {
  std::string account_id;
  std::string access_token;  // hidden
  static const RecordDescriptor& descriptor();
};

// One call as its own account sees it. Its size figures carry the same names as in
// AdminAuditEventItem because both go through call_size_fields.
struct AccountRequestItem {
  std::string request_id;
  std::string client_tool{DEFAULT_CLIENT_TOOL};
  std::string model_alias;
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t request_message_count = 0;
  std::int64_t request_content_chars = 0;
  std::int64_t request_max_message_chars = 0;
  std::int64_t request_estimated_prompt_tokens = 0;
  JsonObject request_role_counts;  // role -> count
  // Empty means that no figure is given, which differs from a latency of 0.
  std::optional<std::int64_t> latency_ms;
  std::optional<std::int64_t> response_chunk_count;
  std::optional<std::string> response_format;
  std::optional<std::string> streaming_mode;
  // A plain flag beside the optional streaming_mode, so a call can show that streaming was asked
  // for even when no mode is given.
  bool streaming_requested = false;
  std::optional<std::string> upstream_receipt_status;
  std::int64_t created_at = 0;
  std::optional<std::string> merkle_root;
  bool verified = false;
  static const RecordDescriptor& descriptor();
};

struct AccountRequestsResponse {
  std::string account_id;
  std::vector<AccountRequestItem> items;
  static const RecordDescriptor& descriptor();
};

// The same 13 fields as AccountStatusResponse, as the operator sees them.
struct AdminAccountSummary {
  // Also the base part of AdminAccountDetailResponse, so a member added here appears in that
  // struct too.
  std::string account_id;
  std::string status;
  std::optional<std::string> disabled_reason;
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::int64_t daily_token_used = 0;
  std::int64_t daily_token_remaining = 0;
  std::int64_t created_at = 0;
  std::int64_t request_count = 0;
  std::int64_t token_usage_total = 0;
  std::optional<std::int64_t> last_request_at;
  std::optional<PlanInfo> plan;
  static const RecordDescriptor& descriptor();
};

struct AdminAccountListResponse {
  // Counts the whole list, whereas items holds only the page cut out by limit and offset.
  std::int64_t total = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::vector<AdminAccountSummary> items;
  static const RecordDescriptor& descriptor();
};

struct AdminActivationStageItem {
  std::string code;  // one of ACTIVATION_STAGE_CODES
  std::string label;
  std::int64_t count = 0;
  double conversion_rate = 0.0;
  static const RecordDescriptor& descriptor();
};

// The optional times are empty for stages without a recorded time; registered_at alone is always
// set to a number.
struct AdminActivationUserItem {
  std::string account_id;
  std::string current_stage;  // one of ACTIVATION_STAGE_CODES
  std::int64_t registered_at = 0;
  std::optional<std::int64_t> last_login_at;
  std::optional<std::int64_t> access_ready_at;
  std::optional<std::int64_t> first_success_at;
  std::optional<std::int64_t> proof_viewed_at;
  std::optional<std::int64_t> seconds_to_first_success;
  static const RecordDescriptor& descriptor();
};

struct AdminActivationFunnelResponse {
  // Must stay equal to the one string that the descriptor accepts for this member.
  std::string format = "tessaron-admin-activation-funnel-v1";
  std::int64_t total_users = 0;
  std::vector<AdminActivationStageItem> stages;
  std::optional<std::int64_t> median_seconds_to_first_success;
  // The target for reaching a first success: 600 seconds, or ten minutes.
  std::int64_t target_seconds = 600;
  std::int64_t target_met_users = 0;
  std::int64_t target_eligible_users = 0;
  // Optional, so that no rate can be told apart from a rate of 0.0.
  std::optional<double> target_met_rate;
  std::vector<AdminActivationUserItem> recent_users;
  static const RecordDescriptor& descriptor();
};

// Adds six members to the summary. descriptor() is static and hides the base's version, so calling
// it through AdminAccountSummary gives only the 13 summary rows and drops the six added here.
struct AdminAccountDetailResponse : AdminAccountSummary {
  std::vector<AccountRequestItem> recent_requests;
  JsonObject billing;
  bool upstream_credential_configured = false;
  std::optional<std::string> upstream_credential_status;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  static const RecordDescriptor& descriptor();
};

struct AdminAccountCreateRequest {
  // Optional, so an operator may create an account without choosing its id.
  std::optional<std::string> account_id;
  std::string default_model{DEFAULT_ACCOUNT_MODEL};
  std::int64_t max_tokens_per_request = 8000;
  // A fixed starting figure, unlike the empty budget of UserRegisterRequest. It is 25 times the
  // 8000 allowed for one request.
  std::int64_t daily_token_budget = 200000;
  static const RecordDescriptor& descriptor();
};

struct AdminAccountCreateResponse {
  std::string account_id;
  std::string access_token;  // hidden; shown once
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::string status;
  std::optional<std::string> disabled_reason;
  static const RecordDescriptor& descriptor();
};

struct AdminAccountRotateTokenResponse {
  std::string account_id;
  std::string access_token;  // hidden
  static const RecordDescriptor& descriptor();
};

// One call as the operator sees it. The optional hashes and receipt members stay empty where an
// event has no such evidence.
struct AdminAuditEventItem {
  std::string request_id;
  std::string client_tool{DEFAULT_CLIENT_TOOL};
  std::string account_id;
  std::string event_hash;
  std::string model_alias;
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t request_message_count = 0;
  std::int64_t request_content_chars = 0;
  std::int64_t request_max_message_chars = 0;
  std::int64_t request_estimated_prompt_tokens = 0;
  JsonObject request_role_counts;  // role -> count
  std::int64_t created_at = 0;
  std::optional<std::int64_t> request_started_at;
  std::optional<std::int64_t> response_completed_at;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::int64_t> response_chunk_count;
  std::optional<std::string> response_format;
  std::optional<std::string> response_stage;
  bool streaming_requested = false;
  std::optional<std::string> streaming_mode;
  std::optional<std::string> merkle_root;
  bool verified = false;
  std::optional<std::string> gateway_key_id;
  std::optional<std::string> client_upstream_hash;
  std::optional<std::string> request_ciphertext_hash;
  std::optional<std::string> encrypted_response_hash;
  std::optional<std::string> upstream_receipt_status;
  std::optional<std::string> upstream_receipt_hash;
  std::optional<std::string> upstream_receipt_key_id;
  static const RecordDescriptor& descriptor();
};

struct AdminAuditEventsResponse {
  std::int64_t total = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::vector<AdminAuditEventItem> items;
  static const RecordDescriptor& descriptor();
};

struct AdminOperationAuditItem {
  std::int64_t id = 0;
  std::string event_type;
  std::string actor_hash;
  std::string source_hash;
  std::string target_type;
  std::string target_id_hash;
  // Free-form details of the action, whose keys are not described by the record.
  JsonObject metadata;
  std::string event_hash;
  std::int64_t created_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminOperationAuditListResponse {
  std::int64_t total = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::vector<AdminOperationAuditItem> items;
  static const RecordDescriptor& descriptor();
};

struct TenantUpsertRequest {
  std::string tenant_id;
  // Taken in by this request only; neither tenant answer has a member for it.
  std::string vendor_token;  // hidden
  std::string upstream_model;
  std::int64_t max_tokens_per_request = 8000;
  std::int64_t daily_token_budget = 200000;
  static const RecordDescriptor& descriptor();
};

struct TenantUpsertResponse {
  std::string tenant_id;
  std::string upstream_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::string status;
  std::optional<std::string> disabled_reason;
  static const RecordDescriptor& descriptor();
};

// Every field absent or null leaves that part of the policy unchanged.
struct TenantPolicyUpdateRequest {
  // These members must stay optional with no initialiser. A starting value such as the 8000 of
  // TenantUpsertRequest would turn a field that was not sent into a change of policy.
  std::optional<std::string> upstream_model;
  std::optional<std::int64_t> max_tokens_per_request;
  std::optional<std::int64_t> daily_token_budget;
  std::optional<std::string> status;
  // Null counts as no change, so sending null does not clear a stored reason.
  std::optional<std::string> disabled_reason;
  static const RecordDescriptor& descriptor();
};

struct TenantPolicyResponse {
  std::string tenant_id;
  std::string upstream_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::string status;
  std::optional<std::string> disabled_reason;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
