#pragma once

// How far the portal's users have come, from registration to the first
// successful call and the first look at its proof, for the operator. Pure:
// the store's rows in, the funnel out.

#include <cstdint>
#include <vector>

#include "protocol/api/accounts_records.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::services {

inline constexpr std::int64_t DEFAULT_ACTIVATION_RECENT_LIMIT = 20;
inline constexpr std::int64_t DEFAULT_ACTIVATION_TARGET_SECONDS = 600;

// Rows newest registration first; recent_users keeps that order.
protocol::AdminActivationFunnelResponse build_admin_activation_funnel(
    const std::vector<store::UserActivationRow>& rows,
    std::int64_t recent_limit = DEFAULT_ACTIVATION_RECENT_LIMIT,
    std::int64_t target_seconds = DEFAULT_ACTIVATION_TARGET_SECONDS);

// The median of non-negative values, the mean of the middle two rounded to
// the nearest whole number with halves to the even one; exact in integers.
std::int64_t median_halves_to_even(std::vector<std::int64_t> values);

}  // namespace tessaron::relay::services
