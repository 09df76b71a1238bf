#include "relay/http/user_gateway_config.hpp"

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/secretbox.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/token_broker.hpp"
#include "relay/services/upstream_url_policy.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {

namespace {

constexpr std::string_view DEFAULT_BYOK_PROVIDER = "compatible";
constexpr std::string_view DEFAULT_BYOK_STATUS = "disabled";
constexpr std::string_view DEFAULT_KEY_CUSTODY_MODE = "platform_managed";

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

protocol::Bytes user_distribution_config_aad(std::string_view account_id) {
  return protocol::canonical_json_bytes(
      nlohmann::json{{"account_id", account_id}, {"type", USER_DISTRIBUTION_CONFIG_TYPE}});
}

protocol::UserDistributionConfigResponse user_distribution_config_response(
    const RelayRuntime& runtime, std::string_view account_id) {
  protocol::UserDistributionConfigResponse view;
  view.account_id = std::string(account_id);
  const auto row = runtime.store->get_user_distribution_config(account_id);
  if (!row) {
    return view;
  }
  view.configured = row->status == USER_DISTRIBUTION_CONFIG_ACTIVE;
  view.distributor_base_url = row->distributor_base_url;
  view.distributor_api_key_configured = !row->api_key_ciphertext.empty();
  view.model = or_default(row->model, protocol::DEFAULT_SECURE_MODEL);
  view.status = row->status;
  view.updated_at = row->updated_at;
  return view;
}

std::string decrypt_user_distribution_api_key(const RelayRuntime& runtime,
                                              std::string_view account_id,
                                              const store::UserDistributionConfigRow& row) {
  if (row.api_key_ciphertext.empty() || row.api_key_nonce.empty()) {
    throw platform::HttpError(409, std::string(USER_DISTRIBUTION_CONFIG_RESAVE_DETAIL));
  }
  try {
    return protocol::decrypt_secretbox(
        runtime.secretbox_key, protocol::SecretBox{row.api_key_nonce, row.api_key_ciphertext},
        user_distribution_config_aad(account_id));
  } catch (const protocol::ValueError&) {
    throw platform::HttpError(409, std::string(USER_DISTRIBUTION_CONFIG_RESAVE_DETAIL));
  }
}

protocol::PortalUserByokModelResponse portal_user_byok_model_response(const RelayRuntime& runtime,
                                                                      std::string_view account_id) {
  protocol::PortalUserByokModelResponse view;
  const auto credential = runtime.store->get_upstream_credential(account_id);
  if (!credential || credential->credential_scope != services::CREDENTIAL_SCOPE_BYOK_ONLY ||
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

std::optional<std::string> upstream_origin(std::string_view url) {
  if (url.empty()) {
    return std::nullopt;
  }
  const auto parts = platform::split_url(url);
  if (!parts || parts->host.empty()) {
    return std::nullopt;
  }
  std::string origin = parts->scheme + "://";
  if (parts->host.find(':') != std::string::npos) {
    origin += "[" + parts->host + "]";
  } else {
    origin += parts->host;
  }
  if (parts->port) {
    origin += ":" + std::to_string(*parts->port);
  }
  return origin;
}

std::string_view distribution_proxy_url_error_detail(std::string_view detail) {
  if (detail == services::UPSTREAM_URL_NOT_HTTPS_DETAIL) {
    return DISTRIBUTION_URL_HTTPS_GUIDANCE;
  }
  if (detail == services::UPSTREAM_HOST_NOT_ALLOWED_DETAIL) {
    return DISTRIBUTION_URL_HOST_GUIDANCE;
  }
  return DISTRIBUTION_URL_GENERAL_GUIDANCE;
}

}  // namespace tessaron::relay::http
