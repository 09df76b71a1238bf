#include "relay/http/user_gateway_config.hpp"

#include "platform/http.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::http {

services::UserGatewayService& user_gateways(const RelayRuntime& runtime) {
  return *runtime.user_gateways;
}

protocol::UserDistributionConfigResponse user_distribution_config_response(
    const RelayRuntime& runtime, std::string_view account_id) {
  return user_gateways(runtime).config_view(account_id);
}

std::string decrypt_user_distribution_api_key(const RelayRuntime& runtime,
                                              std::string_view account_id,
                                              const store::UserDistributionConfigRow& row) {
  return user_gateways(runtime).open_gateway_key(account_id, row);
}

protocol::PortalUserByokModelResponse portal_user_byok_model_response(const RelayRuntime& runtime,
                                                                      std::string_view account_id) {
  return user_gateways(runtime).own_key_model(account_id);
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
