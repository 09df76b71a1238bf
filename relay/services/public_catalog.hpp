#pragma once

#include <array>
#include <string_view>

namespace tessaron::relay::services {

// The only model codes the relay shows, probes or lets users select, in the
// order the catalogue lists them.
inline constexpr std::array<std::string_view, 7> kPublicModelCodes = {
    "deepseek-v4-flash", "byok-deepseek-v4-flash", "deepseek-v4-pro", "gpt-5.5",
    "gpt-5.6-sol",       "gpt-image-2",            "seedance-2.0"};

constexpr const std::array<std::string_view, 7>& public_model_codes() { return kPublicModelCodes; }

}  // namespace tessaron::relay::services
