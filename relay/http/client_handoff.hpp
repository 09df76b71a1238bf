#pragma once

// The one-time hand-off that carries a signed-in desktop user into the web
// workspace: a short-lived token sealed with the runtime's secret-box key,
// taken once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/store/portal.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view CLIENT_HANDOFF_TOKEN_PREFIX = "tnh_";
inline constexpr std::string_view CLIENT_HANDOFF_DEFAULT_REDIRECT = "/workspace/overview";
inline constexpr std::string_view CLIENT_HANDOFF_NONCE_SCOPE = "portal-client-handoff";
inline constexpr std::size_t CLIENT_HANDOFF_NONCE_BYTES = 18;

inline constexpr std::string_view INVALID_CLIENT_HANDOFF_DETAIL = "invalid client handoff";
inline constexpr std::string_view CLIENT_HANDOFF_EXPIRED_DETAIL = "client handoff expired";
inline constexpr std::string_view CLIENT_HANDOFF_USED_DETAIL = "client handoff already used";
inline constexpr std::string_view CLIENT_HANDOFF_ACCOUNT_UNAVAILABLE_DETAIL =
    "client handoff account is unavailable";

// Trimmed; kept only when it starts with "/workspace", not with "//", and
// holds printable ASCII other than space and backslash (it becomes a
// Location header). Anything else, absent included: "/workspace/overview".
std::string normalize_client_handoff_redirect(std::optional<std::string_view> value);

// "tnh_" + nonce + "." + ciphertext of the sealed {version, account_id,
// redirect_path, nonce, expires_at}, valid for 60 seconds.
std::string issue_client_handoff_token(const RelayRuntime& runtime, std::int64_t portal_account_id,
                                       std::string_view redirect_path);

struct ClientHandoff {
  store::PortalAccountRow account;
  std::string redirect_path;
};
// Opens, checks the expiry, takes the token's nonce, then checks the
// account (active, role "user"); every refusal is a 401 HttpError.
ClientHandoff consume_client_handoff_token(const RelayRuntime& runtime, std::string_view token);

}  // namespace tessaron::relay::http
