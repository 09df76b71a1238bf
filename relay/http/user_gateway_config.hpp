#pragma once

// A portal user's own gateway and own-key model as the routes that read
// them see them (the rules live in services::UserGatewayService), and the
// guidance a refused gateway URL is answered with.

#include <string>
#include <string_view>

#include "protocol/api/portal_records.hpp"
#include "relay/services/portal/user_gateway_service.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

using services::upstream_origin;
using services::user_distribution_config_aad;
using services::USER_DISTRIBUTION_CONFIG_ACTIVE;

inline constexpr std::string_view DISTRIBUTION_URL_HTTPS_GUIDANCE =
    "分发渠道地址必须使用 HTTPS。HTTP 会暴露 NewAPI/渠道 API Key，请给 NewAPI 配置 HTTPS "
    "域名后再填写。";
inline constexpr std::string_view DISTRIBUTION_URL_HOST_GUIDANCE =
    "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。";
inline constexpr std::string_view DISTRIBUTION_URL_GENERAL_GUIDANCE =
    "分发渠道地址无效，请填写 OpenAI-compatible 的 HTTPS Base URL。";

// The runtime's one service of users' own gateways.
services::UserGatewayService& user_gateways(const RelayRuntime& runtime);

// UserGatewayService::config_view.
protocol::UserDistributionConfigResponse user_distribution_config_response(
    const RelayRuntime& runtime, std::string_view account_id);

// UserGatewayService::open_gateway_key; its refusal is raised as the 409
// "user distribution config must be saved again" HttpError.
std::string decrypt_user_distribution_api_key(const RelayRuntime& runtime,
                                              std::string_view account_id,
                                              const store::UserDistributionConfigRow& row);

// UserGatewayService::own_key_model.
protocol::PortalUserByokModelResponse portal_user_byok_model_response(const RelayRuntime& runtime,
                                                                      std::string_view account_id);

// The guidance answered in place of the URL check's own detail.
std::string_view distribution_proxy_url_error_detail(std::string_view detail);

}  // namespace tessaron::relay::http
