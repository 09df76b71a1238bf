// The operator service's billing family: price versions, orders,
// reconciliation and verified payment events.

#include <nlohmann/json.hpp>

#include "protocol/api/billing_records.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/services/admin/admin_internal.hpp"
#include "relay/services/audit/operation_audit.hpp"
#include "relay/services/common/identifiers.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kTargetBillingPrice = "billing_price";
constexpr std::string_view kTargetBillingOrder = "billing_order";

std::string required_text(std::string_view value, std::string_view refusal) {
  std::string out(protocol::ascii_trim(value));
  if (out.empty()) throw AdminValidationError(std::string(refusal));
  return out;
}

}  // namespace

protocol::BillingPriceVersionListResponse AdminService::list_billing_prices() {
  return {store_.list_price_versions()};
}

protocol::BillingPriceVersionItem AdminService::create_billing_price(
    const protocol::AdminBillingPriceCreateRequest& request, const OperationOrigin& origin) {
  const std::string model_alias = required_text(request.model_alias, MODEL_ALIAS_REQUIRED);
  const std::string source = required_text(request.source, PRICE_SOURCE_REQUIRED);
  store::NewPriceVersion version;
  version.price_version_id = generate_billing_price_version_id(random_);
  version.model_alias = model_alias;
  version.currency = request.currency;
  version.input_price_micros_per_million = request.input_price_micros_per_million;
  version.output_price_micros_per_million = request.output_price_micros_per_million;
  version.source = source;
  version.effective_at = clock_.unix_seconds();
  version.status = "approved";
  version.activate_if_unassigned = false;
  auto item = store_.add_price_version(version);
  if (request.activate) item = store_.activate_price_version(item.price_version_id);
  record_operation(request.activate ? "billing.price.create_activate" : "billing.price.create",
                   kTargetBillingPrice, item.price_version_id,
                   nlohmann::ordered_json{
                       {"model_alias", item.model_alias},
                       {"currency", item.currency},
                       {"input_price_micros_per_million", item.input_price_micros_per_million},
                       {"output_price_micros_per_million", item.output_price_micros_per_million},
                       {"price_source", item.source},
                       {"activated", request.activate},
                   },
                   origin);
  return item;
}

protocol::BillingPriceVersionItem AdminService::activate_billing_price(
    std::string_view price_version_id, const OperationOrigin& origin) {
  auto item = store_.activate_price_version(price_version_id);
  record_operation("billing.price.activate", kTargetBillingPrice, item.price_version_id,
                   nlohmann::ordered_json{
                       {"model_alias", item.model_alias},
                       {"price_source", item.source},
                   },
                   origin);
  return item;
}

protocol::AdminBillingPriceDeactivateResponse AdminService::deactivate_billing_price(
    std::string_view model_alias, const OperationOrigin& origin) {
  const std::string alias = required_text(model_alias, MODEL_ALIAS_REQUIRED);
  const bool deactivated = store_.deactivate_model_price(alias);
  if (deactivated) {
    record_operation("billing.price.deactivate", kTargetBillingPrice, alias,
                     nlohmann::ordered_json{{"model_alias", alias}}, origin);
  }
  return {alias, deactivated};
}

protocol::AdminBillingOrderListResponse AdminService::list_billing_orders(
    std::optional<std::int64_t> limit) {
  protocol::AdminBillingOrderListResponse out;
  out.items = store_.admin_billing_orders(limit);
  out.total = store_.admin_billing_order_count();
  return out;
}

protocol::AdminBillingReconciliationResponse AdminService::billing_reconciliation() {
  return store_.billing_reconciliation_summary();
}

protocol::PaymentAdapterEventResponse AdminService::apply_payment_adapter_event(
    std::string_view provider, const protocol::PaymentAdapterEventRequest& request,
    std::string_view source) {
  // The operator event goes in the payment's own transaction: one commit,
  // and never a payment without its event.
  const auto note = [&](const protocol::PaymentAdapterEventResponse& result) {
    return store::OperatorAuditNote{
        .event_type = "billing.payment_adapter.event",
        .actor = "payment-adapter:" + std::string(provider),
        .source = std::string(source),
        .target_type = std::string(kTargetBillingOrder),
        .target_id = result.event.order_id,
        .metadata = sanitize_operation_metadata(nlohmann::ordered_json{
            {"provider", result.event.provider},
            {"event_type", result.event.event_type},
            {"provider_event_id_hash", result.event.provider_event_id_hash},
            {"resulting_order_status", result.event.resulting_order_status},
        }),
    };
  };
  return store_.apply_verified_payment_event(provider, request.provider_event_id,
                                             request.event_type, request.order_id,
                                             request.amount_micros, request.currency,
                                             request.provider_reference, request.occurred_at, note);
}

}  // namespace tessaron::relay::services
