/*
 * Takes payment events in over two routes that end in the same admin call,
 * apply_payment_adapter_event. The adapter route checks its caller and takes the provider code
 * from the path. The cashier route has the signature verified over the raw body, turns the
 * callback into the same event record and uses a fixed provider code. A third route reports the
 * cashier's status. Handlers ask the slot for the runtime per request, so the slot must outlive
 * the router.
 */
#include "relay/http/payment_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/record.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/billing/cashier.hpp"
#include "relay/services/billing/cashier_flows.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

constexpr std::size_t kProviderMinChars = 2;
constexpr std::size_t kProviderMaxChars = 32;

bool is_code_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Response adapter_event(const RelayRuntime& runtime, const Request& request,
                       const protocol::PaymentAdapterEventRequest& body) {
  // The caller is checked before the provider code is judged, so a refused caller learns nothing
  // about which codes are well formed.
  require_payment_adapter(runtime, request);
  const auto provider = normalize_payment_provider(request.param("provider"));
  if (!provider) refuse(Refusal::InvalidPaymentProvider);
  return Response::record(runtime.admin->apply_payment_adapter_event(
      *provider, body, client_source(request, runtime.settings)));
}

// The signature is checked over the bytes exactly as they came, so nothing
// reads the body as a record before it.
Response cashier_callback(const RelayRuntime& runtime, const Request& request) {
  // Checked again here although the route sets the same limit, so the bound holds before
  // verification however the handler is reached.
  if (request.body().size() > CASHIER_CALLBACK_MAX_BYTES) {
    refuse(Refusal::CashierCallbackTooLarge);
  }
  protocol::PaymentAdapterEventRequest event;
  // The three failures get separate refusals, so the sender can tell an unavailable cashier from a
  // bad signature or a bad callback.
  try {
    event = runtime.cashier->verify_callback(request.body(), request.headers())
                .to_payment_adapter_event();
  } catch (const services::CashierUnavailableError&) {
    refuse(Refusal::CashierUnavailable);
  } catch (const services::CashierSignatureError&) {
    refuse(Refusal::InvalidCashierSignature);
  } catch (const services::CashierValidationError&) {
    refuse(Refusal::InvalidCashierCallback);
  }
  // This event was built from the callback, not read by the body parser, so its field rules have
  // to be applied here before it reaches the admin service.
  try {
    protocol::validate_record(event);
  } catch (const protocol::ValidationError& error) {
    // The list names fields and rules only, never the values.
    return Response::error_json(409, error.detail_json());
  }
  const auto result = runtime.admin->apply_payment_adapter_event(
      services::CASHIER_PROVIDER, event, client_source(request, runtime.settings));
  return Response::json(nlohmann::ordered_json{{"ok", true},
                                               {"idempotent_replay", result.idempotent_replay},
                                               {"order_id", result.order.order_id},
                                               {"status", result.order.status}});
}

}  // namespace

std::optional<std::string> normalize_payment_provider(std::string_view path_value) {
  // Trimming comes first, so the length counts the cleaned code: " Pay-1 " becomes "pay-1", 5
  // characters, and passes, while "_pay" fails on its first character.
  std::string code = protocol::ascii_lower(protocol::ascii_trim(path_value));
  if (code.size() < kProviderMinChars || code.size() > kProviderMaxChars) return std::nullopt;
  // The length check above guarantees that front() has a character to read.
  if (!is_code_start(code.front())) return std::nullopt;
  for (const char c : code) {
    if (!is_code_start(c) && c != '_' && c != '-') return std::nullopt;
  }
  return code;
}

void register_payment_routes(platform::Router& router, RuntimeSlot& slot) {
  // A missing order reads as every money route words it.
  const auto order_answers =
      answers_as(services::AnswerContext::kOperator, services::BILLING_ORDER_NOT_FOUND_DETAIL);
  router.post("/v1/internal/payment-adapters/{provider}/events",
              platform::with_body<protocol::PaymentAdapterEventRequest>(
                  [&slot](Request& request, protocol::PaymentAdapterEventRequest body) {
                    return adapter_event(*slot.runtime(), request, body);
                  }),
              order_answers);
  router.get("/v1/payments/cashier/status", [&slot](Request&) {
    return Response::record(slot.runtime()->cashier->safe_status());
  });
  // The size limit is also given to the route, with the wording for a body that exceeds it.
  router.post(
      "/v1/payments/cashier/callback",
      [&slot](Request& request) { return cashier_callback(*slot.runtime(), request); },
      answers_as(services::AnswerContext::kOperator, services::BILLING_ORDER_NOT_FOUND_DETAIL,
                 {.max_body_bytes = CASHIER_CALLBACK_MAX_BYTES,
                  .body_too_large_detail = std::string(CASHIER_CALLBACK_TOO_LARGE_DETAIL)}));
}

}  // namespace tessaron::relay::http
