#pragma once

// The signed-in user's billing: which payment provider takes the user's
// orders in this deployment.

#include <optional>
#include <string_view>

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view DEVELOPMENT_PAYMENT_PROVIDER = "development_demo";
inline constexpr std::string_view PAYMENT_MODE_UNAVAILABLE = "unavailable";

// "development_demo" in development billing, else the cashier's provider
// code when the cashier is available, else none.
std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime);
// The provider, or "unavailable".
std::string_view billing_payment_mode(const RelayRuntime& runtime);

}  // namespace tessaron::relay::http
