#pragma once

// The integration sheet an operator hands to a channel's operator: the
// relay's endpoints for that channel, its authentication schemes, the
// gateway configuration and the acceptance checks. Built by
// AdminService::channel_handoff_package from stored state only; it names
// where each secret comes from and never holds one.

#include <cstdint>
#include <string_view>

namespace tessaron::relay::services {

inline constexpr std::string_view CHANNEL_HANDOFF_FORMAT = "keelwire-relay-channel-handoff-v1";
// The model a channel without an active route is pointed at.
inline constexpr std::string_view HANDOFF_FALLBACK_SECURE_MODEL = "secure-deepseek-v4-flash";
// Stands in for the account in the command hints of a channel without bindings.
inline constexpr std::string_view HANDOFF_ACCOUNT_PLACEHOLDER = "<bound-account-id>";
inline constexpr std::int64_t HANDOFF_DEFAULT_REPLAY_WINDOW_SECONDS = 300;

}  // namespace tessaron::relay::services
