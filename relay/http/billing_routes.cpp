#include "relay/http/billing_routes.hpp"

#include "relay/http/relay_runtime.hpp"
#include "relay/services/cashier.hpp"

namespace tessaron::relay::http {

std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime) {
  if (development_billing_enabled(runtime.settings)) return DEVELOPMENT_PAYMENT_PROVIDER;
  if (runtime.cashier && runtime.cashier->available()) return services::CASHIER_PROVIDER;
  return std::nullopt;
}

std::string_view billing_payment_mode(const RelayRuntime& runtime) {
  return billing_payment_provider(runtime).value_or(PAYMENT_MODE_UNAVAILABLE);
}

}  // namespace tessaron::relay::http
