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
#include "relay/services/portal/portal_service.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

using services::PHONE_EMAIL_DOMAIN;

using services::PhoneIdentity;
using services::PhoneIdentityRequest;
PhoneIdentityRequest phone_identity_request(const protocol::PortalPhoneLoginRequest& request);
PhoneIdentityRequest phone_identity_request(const protocol::PortalSwitchRoleRequest& request);

// The phone's portal account, then the role asked for taken; the channel
// role's set-up answers the gateway's configuration for `gateway_base_url`.
PhoneIdentity ensure_phone_portal_identity(const RelayRuntime& runtime,
                                           const PhoneIdentityRequest& request,
                                           std::string_view phone, std::string_view source,
                                           std::string_view gateway_base_url);

// 404 while channels may not register themselves.
void require_channel_self_registration(const RelayRuntime& runtime);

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
