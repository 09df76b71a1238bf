#pragma once

// A portal user's own gateway and own-key model as the routes that read
// them see them: the associated data the gateway key is sealed under, the
// opening of that key, the two views (never holding a key) and the guidance
// a refused gateway URL is answered with.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/portal_records.hpp"
#include "protocol/bytes.hpp"

namespace tessaron::relay::store {
struct UserDistributionConfigRow;
}

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view USER_DISTRIBUTION_CONFIG_TYPE = "user_distribution_config";
inline constexpr std::string_view USER_DISTRIBUTION_CONFIG_ACTIVE = "active";
inline constexpr std::string_view USER_DISTRIBUTION_CONFIG_RESAVE_DETAIL =
    "user distribution config must be saved again";

inline constexpr std::string_view DISTRIBUTION_URL_HTTPS_GUIDANCE =
    "分发渠道地址必须使用 HTTPS。HTTP 会暴露 NewAPI/渠道 API Key，请给 NewAPI 配置 HTTPS "
    "域名后再填写。";
inline constexpr std::string_view DISTRIBUTION_URL_HOST_GUIDANCE =
    "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。";
inline constexpr std::string_view DISTRIBUTION_URL_GENERAL_GUIDANCE =
    "分发渠道地址无效，请填写 OpenAI-compatible 的 HTTPS Base URL。";

// Canonical {"account_id":…,"type":"user_distribution_config"}.
protocol::Bytes user_distribution_config_aad(std::string_view account_id);

// The stored configuration's view; without a row every field keeps its
// default and `configured` is false.
protocol::UserDistributionConfigResponse user_distribution_config_response(
    const RelayRuntime& runtime, std::string_view account_id);

// The stored gateway key in the clear, for the one call that forwards with
// it. A box that no longer opens (the relay's key changed, the row was
// tampered with, or no key was ever stored) is 409 "user distribution
// config must be saved again": nothing may be sent without the user's key.
std::string decrypt_user_distribution_api_key(const RelayRuntime& runtime,
                                              std::string_view account_id,
                                              const store::UserDistributionConfigRow& row);

// The own-key model view: configured only for a "byok_only" credential that
// names an upstream model.
protocol::PortalUserByokModelResponse portal_user_byok_model_response(const RelayRuntime& runtime,
                                                                      std::string_view account_id);

// "scheme://host[:port]" of a URL, without user info, path or query; IPv6
// hosts in brackets. Absent for an empty or unreadable URL.
std::optional<std::string> upstream_origin(std::string_view url);

// The guidance answered in place of the URL check's own detail.
std::string_view distribution_proxy_url_error_detail(std::string_view detail);

}  // namespace tessaron::relay::http
