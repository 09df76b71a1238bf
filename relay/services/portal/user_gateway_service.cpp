#include "relay/services/portal/user_gateway_service.hpp"

#include <nlohmann/json.hpp>

#include "platform/url.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kDevelopmentEnvironment = "development";
constexpr std::string_view DEFAULT_BYOK_PROVIDER = "compatible";
constexpr std::string_view DEFAULT_BYOK_STATUS = "disabled";
constexpr std::string_view DEFAULT_KEY_CUSTODY_MODE = "platform_managed";

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

bool is_active(const std::optional<store::UserDistributionConfigRow>& config) {
  return config && config->status == USER_DISTRIBUTION_CONFIG_ACTIVE;
}

}  // namespace

protocol::Bytes user_distribution_config_aad(std::string_view account_id) {
  return protocol::canonical_json_bytes(
      nlohmann::json{{"account_id", account_id}, {"type", USER_DISTRIBUTION_CONFIG_TYPE}});
}

std::optional<std::string> upstream_origin(std::string_view url) {
  if (url.empty()) return std::nullopt;
  const auto parts = platform::split_url(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string origin = parts->scheme + "://";
  if (parts->host.find(':') != std::string::npos) {
    origin += "[" + parts->host + "]";
  } else {
    origin += parts->host;
  }
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

UserGatewayService::UserGatewayService(store::RelayStore& store, const settings::Settings& settings,
                                       TokenBroker& broker,
                                       const protocol::SecretBoxKey& secretbox_key)
    : store_(store), settings_(settings), broker_(broker), secretbox_key_(secretbox_key) {}

std::optional<store::TenantRow> UserGatewayService::account_by_token(std::string_view token) {
  return store_.get_tenant_by_vendor_token(token);
}

protocol::UserDistributionConfigResponse UserGatewayService::config_view(
    std::string_view account_id) {
  protocol::UserDistributionConfigResponse view;
  view.account_id = std::string(account_id);
  const auto row = store_.get_user_distribution_config(account_id);
  if (!row) return view;
  view.configured = row->status == USER_DISTRIBUTION_CONFIG_ACTIVE;
  view.distributor_base_url = row->distributor_base_url;
  view.distributor_api_key_configured = !row->api_key_ciphertext.empty();
  view.model = or_default(row->model, protocol::DEFAULT_SECURE_MODEL);
  view.status = row->status;
  view.updated_at = row->updated_at;
  return view;
}

std::optional<store::UserDistributionConfigRow> UserGatewayService::active_config(
    std::string_view account_id) {
  auto config = store_.get_user_distribution_config(account_id);
  if (!is_active(config)) return std::nullopt;
  return config;
}

std::string UserGatewayService::open_gateway_key(
    std::string_view account_id, const store::UserDistributionConfigRow& row) const {
  if (row.api_key_ciphertext.empty() || row.api_key_nonce.empty()) {
    throw UserGatewayKeyUnreadable(std::string(account_id));
  }
  try {
    return protocol::decrypt_secretbox(
        secretbox_key_, protocol::SecretBox{row.api_key_nonce, row.api_key_ciphertext},
        user_distribution_config_aad(account_id));
  } catch (const protocol::ValueError&) {
    throw UserGatewayKeyUnreadable(std::string(account_id));
  }
}

protocol::PortalUserByokModelResponse UserGatewayService::own_key_model(
    std::string_view account_id) {
  protocol::PortalUserByokModelResponse view;
  const auto credential = broker_.account_upstream_credential(account_id);
  if (!credential || credential->credential_scope != CREDENTIAL_SCOPE_BYOK_ONLY ||
      credential->upstream_model.empty()) {
    return view;
  }
  view.configured = true;
  view.alias = protocol::byok_secure_model_alias(credential->upstream_model);
  view.provider = or_default(credential->provider, DEFAULT_BYOK_PROVIDER);
  view.upstream_model = credential->upstream_model;
  view.upstream_origin = upstream_origin(credential->upstream_base_url);
  view.status = or_default(credential->status, DEFAULT_BYOK_STATUS);
  view.key_custody_mode = or_default(credential->key_custody_mode, DEFAULT_KEY_CUSTODY_MODE);
  view.updated_at = credential->updated_at;
  return view;
}

void UserGatewayService::require_own_key_model(std::string_view account_id,
                                               std::string_view alias) {
  const auto own = own_key_model(account_id);
  if (!own.configured || own.alias != alias) {
    throw OwnKeyModelNotConfigured(std::string(account_id));
  }
}

CloudUserRoad UserGatewayService::cloud_user_road(const store::TenantRow& account,
                                                  std::optional<std::string_view> named_model) {
  const auto& account_id = account.tenant_id;
  auto config = active_config(account_id);
  const std::string requested = named_model ? std::string(*named_model)
                                : config    ? config->model
                                            : account.upstream_model;
  CloudUserRoad road;
  road.outer_model = protocol::secure_model_alias(requested);
  if (protocol::is_byok_model_alias(road.outer_model)) {
    const auto own = own_key_model(account_id);
    if (!own.configured || own.alias != road.outer_model) {
      if (named_model) throw OwnKeyModelNotConfigured(account_id);
      road.outer_model = std::string(protocol::DEFAULT_SECURE_MODEL);
    }
  }
  const bool own_key = protocol::is_byok_model_alias(road.outer_model);
  road.inner_model = own_key ? protocol::catalog_model_alias(road.outer_model)
                             : protocol::upstream_model_alias(road.outer_model);
  if (!own_key) road.gateway = std::move(config);
  return road;
}

std::vector<std::string> UserGatewayService::cloud_user_models(const store::TenantRow& account) {
  const auto& account_id = account.tenant_id;
  const auto config = active_config(account_id);
  std::string first = config ? config->model : protocol::secure_model_alias(account.upstream_model);
  const auto own = own_key_model(account_id);
  if (protocol::is_byok_model_alias(first) && !own.configured) {
    first = std::string(protocol::DEFAULT_SECURE_MODEL);
  }
  std::vector<std::string> models{first};
  if (own.configured && own.alias && *own.alias != first) models.push_back(*own.alias);
  return models;
}

std::optional<store::UserDistributionConfigRow> UserGatewayService::portal_relay_gateway(
    std::string_view account_id) {
  auto config = active_config(account_id);
  if (config) return config;
  if (settings_.environment != kDevelopmentEnvironment || !settings_.fake_upstream) {
    throw UserGatewayNotConfigured(std::string(account_id));
  }
  return std::nullopt;
}

}  // namespace tessaron::relay::services
