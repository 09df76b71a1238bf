#pragma once

// Values that several route families' bodies share: the default models of a
// new account, the accepted provider names and key custody modes.

#include <array>
#include <string_view>

namespace tessaron::protocol {

inline constexpr std::string_view DEFAULT_ACCOUNT_MODEL = "deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_SECURE_MODEL = "secure-deepseek-v4-flash";

inline constexpr std::array<std::string_view, 7> PROVIDER_PATTERN = {
    "deepseek", "openai", "anthropic", "google", "newapi", "oneapi", "compatible"};
inline constexpr std::array<std::string_view, 3> KEY_CUSTODY_MODE_PATTERN = {
    "platform_managed", "tessaron_key", "tee_kms_managed"};

}  // namespace tessaron::protocol
