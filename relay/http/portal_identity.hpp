#pragma once

// The identities a phone number stands for: one portal account per phone,
// which takes the user or the channel role and gets the relay account or
// the channel behind that role the first time it takes it. Also the channel
// set-up that registration shares with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/portal_records.hpp"
#include "protocol/record.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view PHONE_EMAIL_DOMAIN = "phone.tessaron.invalid";
inline constexpr std::string_view PHONE_DISPLAY_NAME_PREFIX = "用户 ";
inline constexpr std::size_t PHONE_PASSWORD_BYTES = 24;

inline constexpr std::string_view CHANNEL_REGISTRATION_DISABLED_DETAIL =
    "channel registration is disabled";
inline constexpr std::string_view CHANNEL_REGISTRATION_RATE_LIMIT_DETAIL =
    "channel registration rate limit exceeded";
inline constexpr std::string_view LINKED_ACCOUNT_NOT_FOUND_DETAIL = "linked account not found";
inline constexpr std::string_view LINKED_ACCOUNT_DISABLED_DETAIL = "linked account is disabled";
inline constexpr std::string_view UPSTREAM_PAIR_DETAIL =
    "upstream URL and API key must be provided together";

// What a phone sign-in or a role switch asks of the identity.
struct PhoneIdentityRequest {
  std::string role;
  // Phone sign-in only: a device access token is issued for it.
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::optional<std::int64_t> daily_token_budget;
  std::string provider;
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;
  std::string secure_model;
};
PhoneIdentityRequest phone_identity_request(const protocol::PortalPhoneLoginRequest& request);
PhoneIdentityRequest phone_identity_request(const protocol::PortalSwitchRoleRequest& request);

// The one-time values belong in the answer of this call only.
struct PhoneIdentity {
  store::PortalAccountRow account;
  std::optional<std::string> one_time_access_token;
  std::optional<std::string> one_time_channel_key;
  std::optional<protocol::JsonObject> newapi_config;
};
PhoneIdentity ensure_phone_portal_identity(const RelayRuntime& runtime,
                                           const PhoneIdentityRequest& request,
                                           std::string_view phone, std::string_view source,
                                           std::string_view gateway_base_url);

// "{phone}@phone.tessaron.invalid".
std::string phone_portal_email(std::string_view phone);

// 404 while channels may not register themselves.
void require_channel_self_registration(const RelayRuntime& runtime);
// One registration under `key` in the hour, at the channel limit; 429 past it.
void reserve_channel_registration(const RelayRuntime& runtime, std::string_view key);

// An upstream URL and key checked as a pair and the URL against the
// outgoing policy, before any channel exists: a refusal leaves nothing
// behind. Both absent: no upstream.
struct ChannelUpstream {
  std::string base_url;
  std::string api_key;
};
std::optional<ChannelUpstream> checked_channel_upstream(std::optional<std::string> base_url,
                                                        std::optional<std::string> api_key);
// As checked_channel_upstream, with the provider preset's base URL standing
// in when only a key is given.
std::optional<ChannelUpstream> checked_preset_upstream(std::string_view provider,
                                                       std::optional<std::string> base_url,
                                                       std::optional<std::string> api_key);
// The secure alias of the requested model, else of the preset's.
std::string preset_secure_model(std::string_view provider, std::string_view requested);
// The upstream stored as the channel's credential and as a route for
// `secure_model`; a plan limit or an existing route for it is no error.
// Gives the stored credential's URL and key hashes.
struct StoredUpstream {
  std::optional<std::string> base_url_hash;
  std::optional<std::string> api_key_hash;
};
StoredUpstream store_channel_upstream(const RelayRuntime& runtime, std::string_view channel_id,
                                      const ChannelUpstream& upstream, std::string_view provider,
                                      std::string_view secure_model, std::string_view actor,
                                      std::string_view source);

}  // namespace tessaron::relay::http
