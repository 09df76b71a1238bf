#pragma once

// Chooses, for one chat call, the upstream API key and base URL the relay
// uses, and labels the call with its credential and key custody modes (the
// audit record keeps both; the store bills by the first). Stored provider
// keys are secret boxes whose associated data names purpose and owner; the
// broker opens one only for the call that needs it and keeps nothing between
// calls.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/secretbox.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/channels.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::string_view FAKE_UPSTREAM_API_KEY = "stub-vendor-creds";
inline constexpr std::string_view BYOK_MODEL_NOT_CONFIGURED_DETAIL = "BYOK model is not configured";
inline constexpr std::string_view GATEWAY_UPSTREAM_KEY_NOT_CONFIGURED_DETAIL =
    "gateway upstream key is not configured; provide encrypted upstream credentials or configure "
    "RELAY_UPSTREAM_API_KEY";

inline constexpr std::string_view CREDENTIAL_SCOPE_ALL_MODELS = "all_models";
inline constexpr std::string_view CREDENTIAL_SCOPE_BYOK_ONLY = "byok_only";

// Credential mode labels.
inline constexpr std::string_view CREDENTIAL_MODE_CLIENT_BYOK = "browser_encrypted_byok_for_test";
inline constexpr std::string_view CREDENTIAL_MODE_CHANNEL = "channel_gateway_token_broker";
inline constexpr std::string_view CREDENTIAL_MODE_ACCOUNT = "account_gateway_token_broker";
inline constexpr std::string_view CREDENTIAL_MODE_GATEWAY = "gateway_token_broker";
inline constexpr std::string_view CREDENTIAL_MODE_GLOBAL = "global_gateway_token_broker";
inline constexpr std::string_view CREDENTIAL_MODE_UNCONFIGURED =
    "gateway_token_broker_unconfigured";

// Key custody mode labels.
inline constexpr std::string_view KEY_CUSTODY_CLIENT_BYOK = "client_byok";
inline constexpr std::string_view KEY_CUSTODY_PLATFORM_MANAGED = "platform_managed";

// Associated data of the stored key boxes: canonical JSON naming purpose and
// owner. The writers of these boxes use the same functions.
protocol::Bytes upstream_credential_aad(std::string_view account_id);
protocol::Bytes channel_upstream_credential_aad(std::string_view channel_id);
protocol::Bytes channel_model_route_aad(std::string_view route_id);

class TokenBroker {
 public:
  // `settings` and `store` must outlive the broker; the key is copied.
  TokenBroker(const settings::Settings& settings, store::RelayStore& store,
              const protocol::SecretBoxKey& secretbox_key);

  // The key for the call, by the first rule that yields one: the fake
  // upstream's placeholder; the channel route's own box; the account
  // credential that applies; (an own-key model stops here with 409); the
  // channel's active credential; the relay's configured key (503 without
  // one). They are ByokModelNotConfigured and
  // GatewayUpstreamKeyNotConfigured. A box that does not open
  // raises protocol::ValueError, left for the chat road to record.
  std::string resolve_upstream_key(std::string_view account_id, std::string_view model_alias,
                                   std::optional<std::string_view> channel_id);

  // A stored base URL for the call, or absent: the caller then uses the
  // relay's configured URL. Absent whenever no stored key serves the call,
  // whatever URL the channel's route names, as the relay's own key then
  // serves it.
  std::optional<std::string> resolve_upstream_base_url(std::string_view account_id,
                                                       std::optional<std::string_view> model_alias,
                                                       std::optional<std::string_view> channel_id);

  std::string_view credential_mode_for_request(std::string_view account_id,
                                               std::optional<std::string_view> channel_id,
                                               std::optional<std::string_view> model_alias,
                                               bool has_client_upstream);
  std::string key_custody_mode_for_request(std::string_view account_id,
                                           std::optional<std::string_view> channel_id,
                                           std::optional<std::string_view> model_alias,
                                           bool has_client_upstream);

  // The channel's active route for the model, tried under its outer name
  // and, when the given name starts with "secure-", under that name too.
  std::optional<store::ChannelModelRouteRow> resolve_channel_model_route(
      std::string_view channel_id, std::string_view model_alias);

  // The account's stored upstream credential, active or not.
  std::optional<store::UpstreamCredentialRow> account_upstream_credential(
      std::string_view account_id);

  // Whether an active account credential serves the model by its scope:
  // "all_models" every model that is not an own-key one (BYOK- in any
  // case), "byok_only" exactly the own-key ones, any other scope none.
  static bool account_credential_applies(
      const std::optional<store::UpstreamCredentialRow>& credential,
      std::optional<std::string_view> model_alias);

 private:
  // The stored key box that serves a call, by the rules' order: the
  // channel route's own box, the account credential that applies, the
  // channel's active credential.
  struct StoredKey {
    enum class Source { kRoute, kAccount, kChannel };
    Source source;
    std::string ciphertext;
    std::string nonce;
    std::string key_custody_mode;
    protocol::Bytes aad;
  };
  std::optional<StoredKey> stored_key_for(std::string_view account_id,
                                          std::optional<std::string_view> channel_id,
                                          std::optional<std::string_view> model_alias);

  const settings::Settings& settings_;
  store::RelayStore& store_;
  protocol::SecretBoxKey key_;
};

}  // namespace tessaron::relay::services
