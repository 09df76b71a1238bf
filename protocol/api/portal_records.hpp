/*
 * Defines the value structs that portal routes exchange with the workspace page and the connector.
 * Requests give optional settings an initialiser or make them std::optional; answers start in a
 * cautious state such as not authenticated, not configured or not yet priced, and the services
 * fill in the rest. PortalProfile is shared by the sign-in, session and workspace answers, and
 * call items are gathered in a paged list. The structs do no checking themselves: the limits and
 * allowed values apply only through the rules that descriptor() returns.
 */
#pragma once

// Bodies of the portal: e-mail and phone sign-up and sign-in, role
// switching, session answers and the profile, the user workspace with its
// default model, own-key (BYOK) model and distribution configuration, the
// call history and the activation events the workspace page reports. The
// connector reads PortalSmsSendResponse and PortalAuthResponse when it signs
// a user in. Field declarations live in portal_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/accounts_records.hpp"
#include "protocol/api/api_vocabulary.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/record.hpp"
#include "protocol/tool_identity.hpp"

namespace tessaron::protocol {

// PortalRegisterRequest, PortalPhoneLoginRequest and PortalSwitchRoleRequest
// can each create an account, and share its account and upstream fields.
struct PortalRegisterRequest {
  // Has no starting value, so the choice must come from the client; phone sign-in, by contrast,
  // begins with "user".
  std::string role;  // user or channel
  std::string email;
  std::string password;  // hidden
  std::optional<std::string> display_name;
  std::string default_model{DEFAULT_ACCOUNT_MODEL};
  // Lies within the allowed range of 1 to 128000. The initialiser is repeated in the phone sign-in
  // and role switch requests, so a new default has to be set in all three.
  std::int64_t max_tokens_per_request = 8000;
  // Optional, unlike the limit per request, so the service can tell "not stated" from a chosen
  // number. A stated budget may run from 1 to 100000000; zero is outside the range and can't stand
  // for "no limit".
  std::optional<std::int64_t> daily_token_budget;
  std::string provider = "deepseek";  // one of PROVIDER_PATTERN
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;  // hidden
  std::string secure_model{DEFAULT_SECURE_MODEL};
  static const RecordDescriptor& descriptor();
};

struct PortalLoginRequest {
  std::string email;
  std::string password;  // hidden
  static const RecordDescriptor& descriptor();
};

struct PortalSmsSendRequest {
  std::string phone;
  std::string scene = "login";  // login or register
  std::string role = "user";    // user or channel
  static const RecordDescriptor& descriptor();
};

struct PortalSmsSendResponse {
  // Starts true, unlike the flags in the other answers, so code that reports a failure with this
  // record must clear it.
  bool ok = true;
  std::string scene;
  std::int64_t expires_in_seconds = 0;
  std::string provider;
  std::optional<std::string> dry_run_code;  // hidden; only outside production
  static const RecordDescriptor& descriptor();
};

struct PortalPhoneLoginRequest {
  std::string phone;
  std::string code;
  std::string role = "user";  // user or channel
  // Optional, so a client that has no device id can still sign in.
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::string default_model{DEFAULT_ACCOUNT_MODEL};
  std::int64_t max_tokens_per_request = 8000;
  std::optional<std::int64_t> daily_token_budget;
  std::string provider = "deepseek";
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;  // hidden
  std::string secure_model{DEFAULT_SECURE_MODEL};
  static const RecordDescriptor& descriptor();
};

struct PortalSwitchRoleRequest {
  std::string role;  // user or channel
  std::optional<std::string> display_name;
  std::string default_model{DEFAULT_ACCOUNT_MODEL};
  std::int64_t max_tokens_per_request = 8000;
  std::optional<std::int64_t> daily_token_budget;
  std::string provider = "deepseek";
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;  // hidden
  std::string secure_model{DEFAULT_SECURE_MODEL};
  static const RecordDescriptor& descriptor();
};

// Phone is optional but e-mail is a plain string, so a reader finds text there, possibly empty,
// even for a user known by phone.
struct PortalProfile {
  std::int64_t id = 0;
  std::string role;
  std::string email;
  std::optional<std::string> phone;
  std::optional<std::string> display_name;
  std::string status;
  std::optional<std::string> linked_account_id;
  std::optional<std::string> linked_channel_id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_login_at;
  static const RecordDescriptor& descriptor();
};

// The one-time values appear only in the answer that created them.
struct PortalAuthResponse {
  std::string session_token;  // hidden
  std::int64_t expires_at = 0;
  // Held by value, which is why PortalProfile has to be defined above this struct.
  PortalProfile profile;
  std::optional<std::string> one_time_access_token;  // hidden
  std::optional<std::string> one_time_channel_key;   // hidden
  std::optional<JsonObject> newapi_config;           // hidden: may carry the channel key
  static const RecordDescriptor& descriptor();
};

// A default-built record is already the complete answer for a visitor who isn't signed in.
struct PortalMeResponse {
  bool authenticated = false;
  std::optional<PortalProfile> profile;
  std::optional<std::int64_t> expires_at;
  static const RecordDescriptor& descriptor();
};

struct UserDistributionConfigRequest {
  std::string distributor_base_url;
  std::optional<std::string> distributor_api_key;  // hidden
  std::string model{DEFAULT_SECURE_MODEL};
  std::string status = "active";
  static const RecordDescriptor& descriptor();
};

struct UserDistributionConfigResponse {
  std::string account_id;
  bool configured = false;
  std::optional<std::string> distributor_base_url;
  bool distributor_api_key_configured = false;
  std::string model{DEFAULT_SECURE_MODEL};
  // Starts as "disabled" although the request starts as "active": an account that never saved a
  // configuration must not appear to have a working one.
  std::string status = "disabled";
  std::optional<std::int64_t> updated_at;
  static const RecordDescriptor& descriptor();
};

struct PortalUserWorkspaceResponse {
  PortalProfile profile;
  AccountStatusResponse account;
  std::vector<AccountRequestItem> recent_requests;
  PlanInfo plan;
  JsonObject entitlements;
  PortalUserBillingSummary billing;
  // Absent means the workspace has no configuration to show, as distinct from one that is present
  // but disabled.
  std::optional<UserDistributionConfigResponse> distribution_config;
  static const RecordDescriptor& descriptor();
};

struct PortalUserDefaultModelRequest {
  std::string model;
  static const RecordDescriptor& descriptor();
};

struct PortalUserDefaultModelResponse {
  std::string default_model;
  std::string availability_status;
  // Has no has_default() in its declaration, so the false here serves only as a starting value in
  // C++.
  bool recommended = false;
  static const RecordDescriptor& descriptor();
};

struct PortalUserByokModelRequest {
  std::string provider = "deepseek";
  std::string upstream_base_url;
  std::string upstream_api_key;  // hidden
  std::string upstream_model;
  static const RecordDescriptor& descriptor();
};

struct PortalUserByokModelResponse {
  bool configured = false;
  std::optional<std::string> alias;
  std::optional<std::string> provider;
  std::optional<std::string> upstream_model;
  std::optional<std::string> upstream_origin;
  std::optional<std::string> status;
  std::optional<std::string> key_custody_mode;
  // The only value its field rule allows, so filling code has no reason to set it.
  std::string pricing_status = "not_applicable";
  std::optional<std::int64_t> updated_at;
  static const RecordDescriptor& descriptor();
};

// Declared ahead of PortalUserCallItem because that struct's initialisers use both constants.
// Status and label describe the same state and should change together.
inline constexpr std::string_view PENDING_PRICE_STATUS = "pending_price";
// The label reads "price version awaiting sync". As it is not ASCII, the file has to stay in the
// encoding the compiler expects.
inline constexpr std::string_view PENDING_PRICE_STATUS_LABEL = "价格版本待同步";

struct PortalUserCallItem {
  std::int64_t requested_at = 0;
  std::string request_id;
  std::string client_tool{DEFAULT_CLIENT_TOOL};
  std::string model;
  std::string status;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t request_ciphertext_bytes = 0;
  std::int64_t response_ciphertext_bytes = 0;
  // Claims that the upstream reported the counts, so code that estimates them must overwrite this
  // or the page would show estimates as reported figures.
  std::string token_usage_source = "upstream_reported";
  std::int64_t message_count = 0;
  std::int64_t content_chars = 0;
  std::int64_t max_message_chars = 0;
  std::int64_t estimated_prompt_tokens = 0;
  std::int64_t prompt_token_delta = 0;
  std::string context_risk;
  std::string context_risk_label;
  std::string context_explanation;
  // Optional, so a call without a measured latency isn't shown as taking 0 ms.
  std::optional<std::int64_t> latency_ms;
  bool native_streaming = false;
  bool streaming_requested = false;
  std::optional<std::string> response_format;
  std::optional<std::string> encrypted_response_hash;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_stage;
  std::optional<std::int64_t> failure_status_code;
  std::optional<std::string> failure_message;
  std::string proof_status;
  std::string proof_status_label;
  std::string security_status;
  std::string security_status_label;
  std::string distribution_route_summary;
  // Needs braces: std::string's constructor from a string_view is explicit, so initialising with
  // an equals sign wouldn't compile.
  std::string billing_status{PENDING_PRICE_STATUS};
  std::string billing_status_label{PENDING_PRICE_STATUS_LABEL};
  // Zero doesn't by itself mean a free call, because an unpriced item also starts with 0; read it
  // together with billing_status.
  std::int64_t cost_micros = 0;
  std::optional<std::string> billing_currency;
  std::optional<std::string> price_version_id;
  static const RecordDescriptor& descriptor();
};

// Holds one page of calls. With total 45, limit 20 and offset 40, items would have the last 5, so
// take the number of calls from total and not from the length of items.
struct PortalUserCallsResponse {
  std::int64_t total = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t request_ciphertext_bytes = 0;
  std::int64_t response_ciphertext_bytes = 0;
  std::vector<PortalUserCallItem> items;
  static const RecordDescriptor& descriptor();
};

struct PortalActivationEventRequest {
  std::string event_type;  // only tool_config_copied
  std::string tool;        // one of the four tool names, exact case
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
