#pragma once

// A portal user's own gateway (an OpenAI-compatible distributor whose key
// the relay keeps sealed) and own-key model, and the road a call the relay
// makes on that user's behalf takes by them: through the user's gateway, or
// answered by the relay itself on the relay's or the user's own upstream.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/portal_records.hpp"
#include "protocol/bytes.hpp"
#include "protocol/secretbox.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

class TokenBroker;

inline constexpr std::string_view USER_DISTRIBUTION_CONFIG_TYPE = "user_distribution_config";
inline constexpr std::string_view USER_DISTRIBUTION_CONFIG_ACTIVE = "active";

// Canonical {"account_id":…,"type":"user_distribution_config"}: the
// associated data the gateway key is sealed under.
protocol::Bytes user_distribution_config_aad(std::string_view account_id);

// "scheme://host[:port]" of a URL, without user info, path or query; IPv6
// hosts in brackets. Absent for an empty or unreadable URL.
std::optional<std::string> upstream_origin(std::string_view url);

// The road of one cloud-user call.
struct CloudUserRoad {
  std::string outer_model;  // the name the caller sent or is answered with
  std::string inner_model;  // the name sealed into the call
  // Present when the call goes through the user's own gateway.
  std::optional<store::UserDistributionConfigRow> gateway{};
};

class UserGatewayService {
 public:
  // Everything given must outlive the service; the key is copied.
  UserGatewayService(store::RelayStore& store, const settings::Settings& settings,
                     TokenBroker& broker, const protocol::SecretBoxKey& secretbox_key);

  // The account whose access token this is.
  std::optional<store::TenantRow> account_by_token(std::string_view token);

  // The stored configuration's view; without a row every field keeps its
  // default and `configured` is false. Never holds the key.
  protocol::UserDistributionConfigResponse config_view(std::string_view account_id);
  // The configuration when it is active.
  std::optional<store::UserDistributionConfigRow> active_config(std::string_view account_id);
  // The stored gateway key in the clear, for the one call that forwards
  // with it. A box that no longer opens (the relay's key changed, the row
  // was tampered with, or no key was ever stored) is
  // UserGatewayKeyUnreadable: nothing may be sent without the user's key.
  std::string open_gateway_key(std::string_view account_id,
                               const store::UserDistributionConfigRow& row) const;

  // The own-key model view: configured only for a "byok_only" credential
  // that names an upstream model. Never holds the key.
  protocol::PortalUserByokModelResponse own_key_model(std::string_view account_id);
  // OwnKeyModelNotConfigured unless `alias` is the account's own-key model.
  void require_own_key_model(std::string_view account_id, std::string_view alias);

  // A cloud-user call's road. The model is the one the caller named, else
  // the active gateway's, else the account's; an own-key name that is not
  // the account's own-key model is OwnKeyModelNotConfigured when named and
  // the relay's default model otherwise. Own-key calls, and every call
  // without an active gateway, are answered by the relay itself.
  CloudUserRoad cloud_user_road(const store::TenantRow& account,
                                std::optional<std::string_view> named_model);
  // The models a cloud user's listing names: the one a call without a name
  // takes, then the own-key model when there is one and it differs.
  std::vector<std::string> cloud_user_models(const store::TenantRow& account);

  // The gateway a portal user's sealed call is forwarded to. Without an
  // active one: absent (the relay answers on its development channel) in
  // development with the fake upstream, else UserGatewayNotConfigured.
  std::optional<store::UserDistributionConfigRow> portal_relay_gateway(std::string_view account_id);

 private:
  store::RelayStore& store_;
  const settings::Settings& settings_;
  TokenBroker& broker_;
  protocol::SecretBoxKey secretbox_key_;
};

}  // namespace tessaron::relay::services
