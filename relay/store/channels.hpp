#pragma once

// Rows of upstream credentials, distribution configurations, channels, their
// model routes and account bindings. Sealed key fields are secret-box text
// made by the callers; the store never opens them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::relay::store {

struct UpstreamCredentialRow {
  std::string tenant_id;
  std::string upstream_base_url;
  std::string upstream_base_url_hash;
  std::string provider;
  std::string upstream_model;
  std::string api_key_ciphertext;
  std::string api_key_nonce;
  std::string api_key_hash;
  std::string key_custody_mode;
  std::string credential_scope;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// What an account credential save writes; every field replaces the stored
// one.
struct UpstreamCredentialFields {
  std::string upstream_base_url{};
  std::string upstream_base_url_hash{};
  std::string provider{"compatible"};
  std::string upstream_model{};
  std::string api_key_ciphertext{};
  std::string api_key_nonce{};
  std::string api_key_hash{};
  std::string key_custody_mode{"platform_managed"};
  std::string credential_scope{"all_models"};
  std::string status{"active"};
};

struct UserDistributionConfigRow {
  std::string tenant_id;
  std::string distributor_base_url;
  std::string distributor_base_url_hash;
  std::string api_key_ciphertext;
  std::string api_key_nonce;
  std::string api_key_hash;
  std::string model;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The key parts count as given only when all three are non-empty; otherwise
// a save keeps the stored key.
struct UserDistributionConfigFields {
  std::string distributor_base_url{};
  std::string distributor_base_url_hash{};
  std::optional<std::string> api_key_ciphertext{};
  std::optional<std::string> api_key_nonce{};
  std::optional<std::string> api_key_hash{};
  std::string model{};
  std::string status{"active"};
};

struct ChannelRow {
  std::string channel_id;
  std::string channel_key_hash;
  std::optional<std::string> channel_key_ciphertext;
  std::optional<std::string> channel_key_nonce;
  std::optional<std::string> display_name;
  std::string status;
  std::string plan_code;
  // Absent when none are stored; stored text that is not an object reads
  // as an empty object.
  std::optional<protocol::JsonObject> entitlement_overrides;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::int64_t request_count = 0;
};

// A channel with what the operator's list shows beside it. The three
// credential fields are absent without a channel credential.
struct ChannelListItem : ChannelRow {
  std::int64_t bound_account_count = 0;
  std::optional<std::string> upstream_credential_status;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
  std::int64_t active_model_route_count = 0;
};

struct ChannelUpstreamCredentialRow {
  std::string channel_id;
  std::string upstream_base_url;
  std::string upstream_base_url_hash;
  std::string api_key_ciphertext;
  std::string api_key_nonce;
  std::string api_key_hash;
  std::string key_custody_mode;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ChannelUpstreamCredentialFields {
  std::string upstream_base_url{};
  std::string upstream_base_url_hash{};
  std::string api_key_ciphertext{};
  std::string api_key_nonce{};
  std::string api_key_hash{};
  std::string key_custody_mode{"platform_managed"};
  std::string status{"active"};
};

struct ChannelModelRouteRow {
  std::string route_id;
  std::string channel_id;
  std::string secure_model;
  std::string upstream_model;
  std::string provider;
  std::string upstream_base_url;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> api_key_ciphertext;
  std::optional<std::string> api_key_nonce;
  std::optional<std::string> api_key_hash;
  std::string key_custody_mode;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ChannelModelRouteFields {
  std::string secure_model{};
  std::string upstream_model{};
  std::string provider{};
  std::string upstream_base_url{};
  std::optional<std::string> upstream_base_url_hash{};
  std::optional<std::string> api_key_ciphertext{};
  std::optional<std::string> api_key_nonce{};
  std::optional<std::string> api_key_hash{};
  std::string key_custody_mode{"platform_managed"};
  std::string status{"active"};
};

// A route change: each field given replaces the stored one.
struct ChannelModelRouteChanges {
  std::optional<std::string> secure_model{};
  std::optional<std::string> upstream_model{};
  std::optional<std::string> provider{};
  std::optional<std::string> upstream_base_url{};
  std::optional<std::string> upstream_base_url_hash{};
  std::optional<std::string> api_key_ciphertext{};
  std::optional<std::string> api_key_nonce{};
  std::optional<std::string> api_key_hash{};
  std::optional<std::string> key_custody_mode{};
  std::optional<std::string> status{};
};

struct ChannelBindingRow {
  std::string channel_id;
  std::string tenant_id;
  std::int64_t created_at = 0;
};

}  // namespace tessaron::relay::store
