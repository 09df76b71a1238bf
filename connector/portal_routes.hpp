#pragma once

// Portal sign-in by phone and SMS code, sign-out, the web workspace
// hand-off, and the two desktop services the pages use (clipboard, system
// browser). What a sign-in returns lives in the runtime's settings only.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "connector/connector_app.hpp"
#include "connector/connector_runtime.hpp"
#include "platform/desktop_services.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kLoginPayloadDetail = "login payload must be an object";
inline constexpr std::string_view kLoginAccountRequiredDetail = "login account is required";
inline constexpr std::string_view kLoginFieldsRequiredDetail =
    "login account and verification code are required";
inline constexpr std::string_view kRoleDetail = "role must be user or channel";
inline constexpr std::string_view kGatewayBaseUrlDetail =
    "gateway base URL must start with http or https";
inline constexpr std::string_view kHandoffInvalidDetail = "cloud workspace handoff is invalid";
inline constexpr std::string_view kWorkspaceUrlNotAllowedDetail =
    "cloud workspace url is not allowed";
inline constexpr std::string_view kBrowserUnavailableDetail = "无法打开系统浏览器";
inline constexpr std::string_view kCopyTextRequiredDetail = "copy text is required";
inline constexpr std::string_view kCopyTextTooLargeDetail = "copy text is too large";
inline constexpr std::string_view kClipboardUnavailableDetail = "系统剪贴板暂不可用";
// Sign-out went through in memory, but the credentials are still in .env.
inline constexpr std::string_view kSignOutEnvDetail =
    "signed out locally, but the session keys could not be removed from .env";

inline constexpr std::string_view kChannelKeyLoginMessage =
    "渠道商身份已登录，分发入口和 sch_ 渠道 Key 已写入本地内存。";
inline constexpr std::string_view kChannelLoginMessage =
    "渠道商身份已登录。已有 sch_ 渠道 Key 不会回显，可在网页工作台轮换后重新粘贴。";
inline constexpr std::string_view kDeviceTokenMessage = "登录成功，当前设备已可以安全调用模型。";
inline constexpr std::string_view kPreservedTokenMessage =
    "用户身份已登录，已保留当前设备的用户访问令牌；重复登录不会自动轮换令牌。";
inline constexpr std::string_view kExplicitUpdateMessage =
    "登录成功，但云端尚未签发设备凭证。请稍后重试或更新 Tessaron Client。";

inline constexpr std::size_t kMaxCopyCharacters = 65536;
inline constexpr std::string_view kWorkspaceRedirectPath = "/workspace/overview";

struct PortalRouteOptions {
  // Null: the programs of the process environment's desktop session.
  std::shared_ptr<const platform::DesktopServices> desktop;
  // How long sign-out waits for the relay's logout.
  std::chrono::milliseconds logout_timeout{2000};
};

// POST /portal/sms/send, /portal/login, /portal/logout, /desktop/clipboard,
// /portal/workspace/open and GET /portal/workspace, all of level control.
ConnectorRouteModule portal_route_module(PortalRouteOptions options);
// The module with the defaults above.
void register_portal_routes(platform::Router& router,
                            const std::shared_ptr<ConnectorRuntime>& runtime);

// The profile reduced to id, role, phone, status, display_name,
// linked_account_id and linked_channel_id, in that order.
nlohmann::ordered_json sanitize_portal_profile(const nlohmann::ordered_json& profile);

// The base URL's /workspace/overview without a session or when the relay
// refuses; otherwise the relay's one-time URL, which must lie under the
// base (else 502).
std::string portal_workspace_handoff_url(const ConnectorRuntime& runtime);

}  // namespace tessaron::connector
