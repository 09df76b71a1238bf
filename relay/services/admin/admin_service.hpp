#pragma once

// Every change operators (and, through the portal, account and channel
// holders) make to accounts, channels, upstream credentials, model routes,
// prices and credit, and the metadata-only upstream probes. Each success
// leaves exactly one operator event, sanitised; a refusal or an idempotent
// replay leaves none. A secret made here (access token, channel key,
// Tessaron key) is in the answer that made it and nowhere else: the store
// keeps hashes and secret boxes.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/random_source.hpp"
#include "protocol/api/accounts_records.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/admin/channel_handoff.hpp"
#include "relay/services/audit/operation_audit.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::string_view MODEL_ALIAS_REQUIRED = "model_alias is required";
inline constexpr std::string_view PRICE_SOURCE_REQUIRED = "price source is required";

inline constexpr std::int64_t DEFAULT_DEVICE_LIMIT = 8;

// A request the operator service refuses on its own (an empty price name);
// the routes answer it with 400 and the text.
class AdminValidationError : public std::invalid_argument, public RelayError {
 public:
  using std::invalid_argument::invalid_argument;
  std::string_view type_name() const noexcept override { return "AdminValidationError"; }
};

// The operator's who and where, kept by the store only as digests.
struct OperationOrigin {
  std::string actor{DEFAULT_OPERATION_ACTOR};
  std::string source{DEFAULT_OPERATION_SOURCE};
};

// base64url SHA-256 of an account or channel id, or of a normalised URL.
std::string id_hash(std::string_view id);
// Lower-case hex SHA-256 of a trimmed provider key or a device id.
std::string hex_digest(std::string_view text);

// A credential test's event members; `owner_hash_name` is
// "account_id_hash" or "channel_id_hash".
nlohmann::ordered_json probe_metadata(std::string_view owner_hash_name, std::string_view owner_hash,
                                      const protocol::AdminUpstreamTestResponse& answer);

protocol::AdminChannelSummary channel_summary(const store::ChannelListItem& row);
protocol::ChannelModelRouteItem channel_model_route_item(const store::ChannelModelRouteRow& row);
protocol::AdminChannelBindingItem channel_binding_item(const store::ChannelBindingRow& row);

class AdminService {
 public:
  // Everything given must outlive the service; the key is copied.
  AdminService(store::RelayStore& store, const protocol::SecretBoxKey& secretbox_key,
               platform::HttpTransport& transport, platform::AddressPolicy address_policy,
               const platform::Clock& clock, platform::RandomSource& random);

  PlanService& plans() { return plans_; }

  // --- Accounts ---
  protocol::TenantUpsertResponse upsert_tenant(const protocol::TenantUpsertRequest& request,
                                               const OperationOrigin& origin = {});
  protocol::AdminAccountCreateResponse create_account(
      const protocol::AdminAccountCreateRequest& request, const OperationOrigin& origin = {});
  protocol::TenantPolicyResponse update_policy(std::string_view account_id,
                                               const protocol::TenantPolicyUpdateRequest& request,
                                               const OperationOrigin& origin = {});
  protocol::AdminAccountListResponse list_accounts(std::int64_t limit, std::int64_t offset,
                                                   std::optional<std::string_view> status);
  protocol::AdminAccountDetailResponse get_account(std::string_view account_id);
  protocol::PlanUpdateResponse update_account_plan(std::string_view account_id,
                                                   const protocol::PlanUpdateRequest& request,
                                                   const OperationOrigin& origin = {});
  protocol::AdminCreditActionResponse apply_credit_action(
      std::string_view account_id, const protocol::AdminCreditActionRequest& request,
      const OperationOrigin& origin = {});
  protocol::AdminAccountRotateTokenResponse rotate_account_token(
      std::string_view account_id, const OperationOrigin& origin = {});
  protocol::AdminAccountRotateTokenResponse issue_account_device_token(
      std::string_view account_id, std::string_view device_id, const OperationOrigin& origin = {});
  protocol::AdminAccountRotateTokenResponse issue_account_portal_test_token(
      std::string_view account_id, const OperationOrigin& origin = {});
  protocol::AdminUpstreamCredentialResponse upsert_upstream_credential(
      std::string_view account_id, const protocol::AdminUpstreamCredentialRequest& request,
      const OperationOrigin& origin = {});
  protocol::AdminUpstreamCredentialResponse delete_upstream_credential(
      std::string_view account_id, const OperationOrigin& origin = {});
  // `timeout` is the request's (the records bound it to 3 to 60 s).
  protocol::AdminUpstreamTestResponse test_account_upstream_credential(
      std::string_view account_id, std::string_view model, std::chrono::milliseconds timeout,
      const OperationOrigin& origin = {});

  // --- Channels ---
  protocol::AdminChannelCreateResponse create_channel(
      const protocol::AdminChannelCreateRequest& request, const OperationOrigin& origin = {});
  protocol::AdminChannelListResponse list_channels();
  protocol::AdminChannelSummary update_channel(std::string_view channel_id,
                                               const protocol::AdminChannelUpdateRequest& request,
                                               const OperationOrigin& origin = {});
  protocol::PlanUpdateResponse update_channel_plan(std::string_view channel_id,
                                                   const protocol::PlanUpdateRequest& request,
                                                   const OperationOrigin& origin = {});
  protocol::AdminChannelBindingItem bind_channel_account(
      std::string_view channel_id, const protocol::AdminChannelBindingRequest& request,
      const OperationOrigin& origin = {});
  protocol::AdminChannelBindingItem unbind_channel_account(std::string_view channel_id,
                                                           std::string_view account_id,
                                                           const OperationOrigin& origin = {});
  protocol::AdminChannelBindingListResponse list_channel_bindings(std::string_view channel_id);
  protocol::AdminChannelRotateKeyResponse rotate_channel_key(std::string_view channel_id,
                                                             const OperationOrigin& origin = {});
  // A channel's own rotation from its workspace: ChannelDisabled unless it
  // is active, as a disabled channel's other actions are refused.
  protocol::AdminChannelRotateKeyResponse rotate_own_channel_key(std::string_view channel_id,
                                                                 const OperationOrigin& origin);
  protocol::AdminChannelUpstreamCredentialResponse upsert_channel_upstream_credential(
      std::string_view channel_id, const protocol::AdminUpstreamCredentialRequest& request,
      const OperationOrigin& origin = {});
  protocol::AdminChannelUpstreamCredentialResponse delete_channel_upstream_credential(
      std::string_view channel_id, const OperationOrigin& origin = {});
  protocol::TessaronKeyResponse create_tessaron_key(
      std::string_view channel_id, const protocol::TessaronKeyCreateRequest& request,
      const OperationOrigin& origin = {});
  protocol::AdminUpstreamTestResponse test_channel_upstream_credential(
      std::string_view channel_id, std::string_view model, std::chrono::milliseconds timeout,
      const OperationOrigin& origin = {});
  // The channel's integration sheet for a relay reached at `gateway_base_url`;
  // reads only, writes no event. ChannelNotFound for an unknown channel.
  protocol::AdminChannelHandoffResponse channel_handoff_package(
      std::string_view channel_id, std::string_view gateway_base_url,
      std::int64_t replay_window_seconds = HANDOFF_DEFAULT_REPLAY_WINDOW_SECONDS);

  // --- Model routes ---
  protocol::ChannelModelRouteListResponse list_channel_model_routes(std::string_view channel_id);
  // The model names of the channel's active routes, in the store's order;
  // absent for an unknown channel.
  std::optional<std::vector<std::string>> active_route_models(std::string_view channel_id);
  protocol::ChannelModelRouteItem create_channel_model_route(
      std::string_view channel_id, const protocol::ChannelModelRouteCreateRequest& request,
      const OperationOrigin& origin = {});
  protocol::ChannelModelRouteItem update_channel_model_route(
      std::string_view channel_id, std::string_view route_id,
      const protocol::ChannelModelRouteUpdateRequest& request, const OperationOrigin& origin = {});
  protocol::ChannelModelRouteItem disable_channel_model_route(std::string_view channel_id,
                                                              std::string_view route_id,
                                                              const OperationOrigin& origin = {});

  // --- Prices, orders and payments ---
  protocol::BillingPriceVersionListResponse list_billing_prices();
  protocol::BillingPriceVersionItem create_billing_price(
      const protocol::AdminBillingPriceCreateRequest& request, const OperationOrigin& origin = {});
  protocol::BillingPriceVersionItem activate_billing_price(std::string_view price_version_id,
                                                           const OperationOrigin& origin = {});
  protocol::AdminBillingPriceDeactivateResponse deactivate_billing_price(
      std::string_view model_alias, const OperationOrigin& origin = {});
  protocol::AdminBillingOrderListResponse list_billing_orders(std::optional<std::int64_t> limit);
  protocol::AdminBillingReconciliationResponse billing_reconciliation();
  // Recorded with actor "payment-adapter:" + provider.
  protocol::PaymentAdapterEventResponse apply_payment_adapter_event(
      std::string_view provider, const protocol::PaymentAdapterEventRequest& request,
      std::string_view source = DEFAULT_OPERATION_SOURCE);

  // --- Audit lists and recording ---
  protocol::AdminAuditEventsResponse list_audit_events(std::optional<std::string_view> account_id,
                                                       std::int64_t limit, std::int64_t offset);
  protocol::AdminOperationAuditListResponse list_operation_audit_events(
      std::optional<std::string_view> target_type, std::optional<std::string_view> target_id,
      std::int64_t limit, std::int64_t offset);
  // A retired key becomes revoked, a revoked one stays so; either way the
  // operator's request is on record. The active key is refused
  // (store::ValueError) and an unknown one is store::NotFoundError, both
  // before any event is written. Every key, afterwards.
  std::vector<store::ReportSigningKeyRow> revoke_report_signing_key(
      std::string_view key_id, const OperationOrigin& origin = {});
  // The sign-up funnel over every user's activation events, with the most
  // recent `recent_limit` users.
  protocol::AdminActivationFunnelResponse activation_funnel(std::int64_t recent_limit);
  store::OperatorAuditEventRow record_operation(std::string_view event_type,
                                                std::string_view target_type,
                                                std::string_view target_id,
                                                const protocol::JsonObject& metadata,
                                                const OperationOrigin& origin = {});

 private:
  // Opens the stored key and probes; the answer carries the stored hashes
  // and no owner id.
  protocol::AdminUpstreamTestResponse probe_credential(
      std::string_view chat_url, const protocol::SecretBox& box, const protocol::Bytes& aad,
      std::string_view url_hash, std::string_view key_hash, std::string_view model,
      std::chrono::milliseconds timeout);
  void require_account(std::string_view account_id);
  store::ChannelRow require_channel(std::string_view channel_id);

  store::RelayStore& store_;
  protocol::SecretBoxKey key_;
  platform::HttpTransport& transport_;
  platform::AddressPolicy address_policy_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
  PlanService plans_;
};

}  // namespace tessaron::relay::services
