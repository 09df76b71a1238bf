/*
 * Gives the channel routes plain value structs to fill and read. A body is an aggregate whose
 * static descriptor() supplies the field declarations, while member initialisers set what a
 * default-built record starts with. No member function here checks, adds up or hashes anything, so
 * totals, flags and hashes are whatever the filling code puts there. Small records go into larger
 * ones by value, as route items and a channel summary do in the portal workspace and the sections
 * do in the handoff response, so a nested record must be defined above its holder. Optional
 * members keep an unset value apart from empty text or zero.
 */
#pragma once

// Bodies of the channel routes: the channel authentication test, upstream
// credentials of accounts and channels and their tests, Tessaron keys,
// channel self-registration, channel model routes, provider presets, the
// portal's channel workspace and the operator's channel management with the
// handoff package given to a channel's operator. Upstream base URLs and API
// keys leave the relay only as hashes; a channel key or Tessaron key only in
// the answer that created or rotated it. Field declarations live in
// channel_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/api/api_vocabulary.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/record.hpp"

namespace tessaron::protocol {

struct ChannelAuthTestRequest {
  std::string account_id;
  std::optional<std::string> probe_id;
  static const RecordDescriptor& descriptor();
};

struct ChannelAuthTestResponse {
  // Starts false, as nonce_accepted does, so an answer that is returned only partly filled reports
  // a failed test and not a passed one.
  bool ok = false;
  std::string channel_id;
  std::string account_id;
  // Optional as in the request, so a test sent without a probe id can be answered without one.
  std::optional<std::string> probe_id;
  std::int64_t authenticated_at = 0;
  std::string signature_scheme;
  bool nonce_accepted = false;
  std::string channel_visibility;
  static const RecordDescriptor& descriptor();
};

struct AdminUpstreamCredentialRequest {
  // The starting provider differs between requests: "compatible" here, "deepseek" for a Tessaron
  // key and for a model route. Code that builds these records and relies on the initialiser gets a
  // different provider from each.
  std::string provider = "compatible";  // one of PROVIDER_PATTERN
  std::string upstream_base_url;
  std::string upstream_api_key;  // hidden
  std::string upstream_model;
  std::string status = "active";
  std::string key_custody_mode = "platform_managed";  // one of KEY_CUSTODY_MODE_PATTERN
  std::string credential_scope = "all_models";        // all_models or byok_only
  static const RecordDescriptor& descriptor();
};

// A default-built answer already describes an account without a credential: configured is false
// and the details are absent. When a credential exists, the filling code has to set the flag as
// well as the details, since nothing derives one from the other.
struct AdminUpstreamCredentialResponse {
  std::string account_id;
  bool configured = false;
  std::optional<std::string> status;
  std::optional<std::string> key_custody_mode;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::optional<std::int64_t> updated_at;
  static const RecordDescriptor& descriptor();
};

struct TessaronKeyCreateRequest {
  std::string upstream_base_url;
  std::string upstream_api_key;  // hidden
  std::string provider = "deepseek";
  // A duration, 7 x 86400 = 604800, whereas the answer states two points in time, issued_at and
  // expires_at. The service has to turn the one into the other.
  std::int64_t expires_in_seconds = 604800;  // seven days
  static const RecordDescriptor& descriptor();
};

struct TessaronKeyResponse {
  std::string channel_id;
  std::string tessaron_key;  // hidden; shown once
  std::string key_custody_mode = "tessaron_key";
  std::string provider;
  std::string upstream_base_url_hash;
  std::string upstream_api_key_hash;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminUpstreamTestRequest {
  std::string model{DEFAULT_ACCOUNT_MODEL};
  // A floating-point number, so a fraction of a second such as 2.5 can be asked for.
  double timeout_seconds = 15.0;
  static const RecordDescriptor& descriptor();
};

// One answer serves tests of an account's credential and of a channel's, which is why both ids are
// optional. Hashes are optional too, so a test that finds nothing stored can still be answered.
struct AdminUpstreamTestResponse {
  bool ok = false;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::string provider;
  std::string model;
  std::string status;
  // This and plaintext_probe_sent start out describing a probe that sends no plaintext. A test of
  // another kind has to set both, or the answer would misstate what was sent.
  std::string probe_type = "metadata_only";
  bool plaintext_probe_sent = false;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::int64_t latency_ms = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> note;
  std::int64_t tested_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelCreateRequest {
  std::optional<std::string> channel_id;
  std::optional<std::string> display_name;
  std::string status = "active";
  static const RecordDescriptor& descriptor();
};

// A base URL without a key passes here; the route enforces the pairing.
struct ChannelRegisterRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;  // hidden
  std::string model{DEFAULT_SECURE_MODEL};
  static const RecordDescriptor& descriptor();
};

// The channel id and key are plain members but the upstream hashes are optional: a channel can be
// registered without an upstream and still get its key, with upstream_configured left false.
struct ChannelRegisterResponse {
  std::string channel_id;
  std::string channel_key;  // hidden; shown once
  std::string gateway_base_url;
  std::string distribution_base_url;
  std::string chat_completions_url;
  std::string model;
  bool upstream_configured = false;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  // The key appears here a second time besides channel_key, so both members have to stay hidden.
  // Hiding one alone would still expose the key through the other.
  JsonObject newapi_config;  // hidden: carries the channel key
  static const RecordDescriptor& descriptor();
};

struct ChannelModelRouteCreateRequest {
  std::string secure_model{DEFAULT_SECURE_MODEL};
  std::string upstream_model{DEFAULT_ACCOUNT_MODEL};
  std::string provider = "deepseek";
  std::string upstream_base_url;
  // Optional although the base URL is not, so a request can describe a route without giving a key
  // and the receiver can tell that from a key given as empty text.
  std::optional<std::string> upstream_api_key;  // hidden
  std::string key_custody_mode = "platform_managed";
  std::string status = "active";
  static const RecordDescriptor& descriptor();
};

// Every field absent or null leaves that part of the route unchanged.
struct ChannelModelRouteUpdateRequest {
  // No member has a starting value, unlike in the create request. If provider began as "deepseek"
  // here, a body that only sets status to "disabled" would also move the route to that provider.
  std::optional<std::string> secure_model;
  std::optional<std::string> upstream_model;
  std::optional<std::string> provider;
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;  // hidden
  std::optional<std::string> key_custody_mode;
  std::optional<std::string> status;
  static const RecordDescriptor& descriptor();
};

struct ChannelModelRouteItem {
  std::string route_id;
  std::string channel_id;
  std::string secure_model;
  std::string upstream_model;
  std::string provider;
  std::string status;
  // The route's upstream is shown only through this flag and the two hashes. An edit that adds the
  // URL or key itself would also put it into the route list and the portal workspace, which both
  // embed this item.
  bool upstream_configured = false;
  std::string key_custody_mode = "platform_managed";
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static const RecordDescriptor& descriptor();
};

struct ChannelModelRouteListResponse {
  std::int64_t total = 0;
  // Neither count is computed from items. With five routes of which two are active, the filling
  // code must itself write total 5 and active_count 2.
  std::int64_t active_count = 0;
  // Optional so that "no limit stated" stays distinct from a limit of 0.
  std::optional<std::int64_t> limit;
  std::vector<ChannelModelRouteItem> items;
  static const RecordDescriptor& descriptor();
};

struct ProviderPreset {
  std::string provider;
  std::string label;
  std::string base_url;
  std::string default_model;
  std::string secure_model;
  // Text that helps the reader supply a key; a preset has no member for a key itself.
  std::string key_hint;
  static const RecordDescriptor& descriptor();
};

struct ProviderPresetListResponse {
  std::vector<ProviderPreset> items;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelSummary {
  std::string channel_id;
  std::optional<std::string> display_name;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Absent until a first use is recorded, which a zero could not show without looking like a real
  // time.
  std::optional<std::int64_t> last_used_at;
  std::int64_t request_count = 0;
  std::int64_t bound_account_count = 0;
  bool upstream_credential_configured = false;
  std::optional<std::string> upstream_credential_status;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::int64_t active_model_route_count = 0;
  // Optional in the summary but required in the portal workspace, which holds a plan of its own
  // next to this one. Nothing links the two, so whoever fills both has to keep them consistent.
  std::optional<PlanInfo> plan;
  static const RecordDescriptor& descriptor();
};

// Embeds the same summary type the operator's list uses, so a field added there for the operator
// also becomes visible to the channel's own user.
struct PortalChannelWorkspaceResponse {
  PortalProfile profile;
  AdminChannelSummary channel;
  std::string distribution_base_url;
  std::string recommended_base_url;
  JsonObject newapi_config;  // hidden
  PlanInfo plan;
  JsonObject entitlements;
  std::vector<ChannelModelRouteItem> model_routes;
  static const RecordDescriptor& descriptor();
};

struct PortalChannelKeyResponse {
  std::string channel_id;
  std::string channel_key;  // hidden; shown once
  std::int64_t updated_at = 0;
  JsonObject newapi_config;  // hidden: carries the channel key
  static const RecordDescriptor& descriptor();
};

// Holds the key and basic facts but none of the summary's counters, so the list type can be
// returned repeatedly without ever having a place for the key.
struct AdminChannelCreateResponse {
  std::string channel_id;
  std::string channel_key;  // hidden; shown once
  std::optional<std::string> display_name;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelListResponse {
  std::int64_t total = 0;
  std::vector<AdminChannelSummary> items;
  static const RecordDescriptor& descriptor();
};

// The handoff package holds endpoint metadata and placeholders, never a key.
struct AdminChannelHandoffAuthentication {
  std::string scheme;
  std::string key_handling;
  std::vector<std::string> required_headers;
  JsonObject canonical_payload;  // text values only
  std::string signature;
  std::int64_t replay_window_seconds = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffSecurityContract {
  std::string channel_visibility;
  std::string plaintext_boundary;
  std::string upstream_credential_mode;
  std::vector<std::string> forbidden_in_logs;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffAudit {
  std::string proof_endpoint_template;
  std::string verify_endpoint;
  std::vector<std::string> proof_contains;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffOperations {
  std::string key_rotation;
  std::string disable_channel;
  std::string account_binding;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffAccessPath {
  std::string code;
  std::string title;
  std::string audience;
  std::string auth_mode;
  // The endpoint members are optional because the ways of access differ: a path fills those that
  // apply to it and leaves the others absent.
  std::optional<std::string> endpoint;
  std::optional<std::string> base_url;
  std::optional<std::string> models_endpoint;
  std::optional<std::string> chat_completions_endpoint;
  std::vector<std::string> setup;
  std::string secret_handling;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffNewapiOneapiConfig {
  std::string type;
  std::vector<std::string> supported_gateways;
  std::string base_url;
  // Paths and full endpoints are stored side by side and no code here joins them to base_url. A
  // change to the base or to a path must be carried into the matching endpoint by the filling
  // code.
  std::string models_path;
  std::string models_endpoint;
  std::string chat_completions_path;
  std::string chat_completions_endpoint;
  std::string api_key;  // a placeholder naming where the key comes from
  std::vector<std::string> models;
  std::vector<JsonObject> key_modes;
  std::string upstream_key_rule;
  JsonObject compatibility_aliases;  // text values only
  std::vector<std::string> notes;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffAcceptanceCheck {
  std::string code;
  std::string title;
  std::string expected;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelHandoffResponse {
  std::string format;
  // Text, whereas the other times in these records are integers, so it can't be compared with
  // created_at or updated_at without conversion.
  std::string generated_at;
  std::string gateway_base_url;
  std::string channel_id;
  std::optional<std::string> display_name;
  std::string status;
  std::vector<std::string> bound_accounts;
  std::string endpoint;
  std::string auth_test_endpoint;
  std::string distribution_base_url;
  std::string distribution_models_endpoint;
  std::string distribution_chat_completions_endpoint;
  std::string openai_compatible_base_url;
  std::string openai_compatible_models_endpoint;
  std::string openai_compatible_chat_completions_endpoint;
  std::string cli_auth_test_hint;
  std::string cli_business_test_hint;
  std::string method;
  std::string request_content_type;
  // The sections from here on are held by value or in vectors of records defined above, so moving
  // one of those definitions below this struct breaks the build.
  std::vector<AdminChannelHandoffAccessPath> channel_side_access;
  AdminChannelHandoffNewapiOneapiConfig newapi_oneapi_config;
  AdminChannelHandoffAuthentication authentication;
  AdminChannelHandoffSecurityContract security_contract;
  AdminChannelHandoffAudit audit;
  AdminChannelHandoffOperations operations;
  std::vector<AdminChannelHandoffAcceptanceCheck> acceptance_checks;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelUpdateRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> status;
  static const RecordDescriptor& descriptor();
};

// Carries the new key alone, without the ready-made newapi_config that the portal's key answer
// adds.
struct AdminChannelRotateKeyResponse {
  std::string channel_id;
  std::string channel_key;  // hidden; shown once
  std::int64_t updated_at = 0;
  static const RecordDescriptor& descriptor();
};

// Has the same members as AdminUpstreamCredentialResponse except that channel_id replaces
// account_id. The two are separate types, so a field added to one doesn't appear in the other.
struct AdminChannelUpstreamCredentialResponse {
  std::string channel_id;
  bool configured = false;
  std::optional<std::string> status;
  std::optional<std::string> key_custody_mode;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::optional<std::int64_t> updated_at;
  static const RecordDescriptor& descriptor();
};

// Names only the account; the channel to bind has to be identified outside the body.
struct AdminChannelBindingRequest {
  std::string account_id;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelBindingItem {
  std::string channel_id;
  std::string account_id;
  std::int64_t created_at = 0;
  static const RecordDescriptor& descriptor();
};

struct AdminChannelBindingListResponse {
  std::int64_t total = 0;
  std::vector<AdminChannelBindingItem> items;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
