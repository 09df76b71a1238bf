#pragma once

// What an account holder does for themself: register, read the account's
// status and recent requests, change the default model, rotate the access
// token, and the three actions of the encrypted account channel. Also the
// credit an account is given (the personal welcome credit and the
// development grant) and the signed-in user's workspace data: call history
// within the plan's retention, the own-key scope, activation milestones and
// the user's distribution gateway.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "protocol/api/accounts_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/bytes.hpp"
#include "protocol/record.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::string_view ACCOUNT_ACTION_BUCKET = "account-action";
inline constexpr std::int64_t ACCOUNT_ACTION_WINDOW_SECONDS = 60;
inline constexpr std::int64_t ACCOUNT_REQUESTS_DEFAULT_LIMIT = 20;

// The development billing seed and the credit grants.
inline constexpr std::string_view DEV_PRICE_VERSION_ID = "price_dev_deepseek_v1";
inline constexpr std::string_view DEV_PRICE_MODEL_ALIAS = "deepseek-v4-flash";
// The versions of the catalogue's other models: prefix, code, suffix.
inline constexpr std::string_view DEV_PRICE_VERSION_PREFIX = "price_dev_";
inline constexpr std::string_view DEV_PRICE_VERSION_SUFFIX = "_v1";
inline constexpr std::string_view CREDIT_CURRENCY = "CNY";
inline constexpr std::int64_t DEV_PRICE_INPUT_MICROS_PER_MILLION = 1000000;
inline constexpr std::int64_t DEV_PRICE_OUTPUT_MICROS_PER_MILLION = 2000000;
inline constexpr std::string_view DEV_PRICE_SOURCE = "development_demo";
inline constexpr std::int64_t DEV_PRICE_EFFECTIVE_AT = 0;
inline constexpr std::int64_t DEV_GRANT_MICROS = 10000000;
inline constexpr std::string_view DEV_GRANT_KEY_PREFIX = "development-welcome:";
inline constexpr std::string_view DEV_GRANT_DESCRIPTION = "开发环境演示赠送额度";
inline constexpr std::int64_t PERSONAL_WELCOME_MICROS = 1000000;
inline constexpr std::string_view PERSONAL_WELCOME_KEY_PREFIX = "personal-welcome:";
inline constexpr std::string_view PERSONAL_WELCOME_DESCRIPTION = "个人免费版首次模型体验额度";

inline constexpr std::int64_t DEFAULT_CALL_RETENTION_DAYS = 7;
inline constexpr std::int64_t SECONDS_PER_DAY = 86'400;
inline constexpr std::int64_t TOOL_EVIDENCE_CALLS = 100;

// Development billing: the development environment with the fake upstream.
bool development_billing_enabled(const settings::Settings& settings);

class AccountService {
 public:
  // Everything given must outlive the service.
  AccountService(store::RelayStore& store, const settings::Settings& settings,
                 const platform::Clock& clock, platform::RandomSource& random);

  // RegistrationRateLimited past the hourly limit for the source.
  protocol::UserRegisterResponse register_user(const protocol::UserRegisterRequest& request,
                                               std::string_view source);
  protocol::AccountStatusResponse status(std::string_view account_id);
  protocol::AccountRequestsResponse request_items(
      std::string_view account_id, std::int64_t limit = ACCOUNT_REQUESTS_DEFAULT_LIMIT);
  // The name is stored as given.
  protocol::AccountStatusResponse update_default_model(std::string_view account_id,
                                                       std::string_view model);
  // The old token stops working at once; device and test tokens stay.
  protocol::AccountRotateTokenResponse rotate_token(std::string_view account_id);

  // Checks in this order: the per-minute limit, the token, the account's
  // status, the nonce, then the device key; a refusal spends nothing
  // after it. The nonce is spent before the key is bound, unlike a chat
  // call: an action replayed with a new key still finds its nonce taken.
  protocol::JsonObject handle_secure_action(const protocol::PlainAccountPayload& payload,
                                            std::string_view device_key_id,
                                            std::string_view device_public_key,
                                            std::string_view nonce, std::string_view request_id);

  // The first key seen for the id is bound; a different one later is
  // DeviceKeyConflict.
  void bind_device_key(std::string_view account_id, std::string_view key_id,
                       std::string_view public_key);

  // With development billing: the development price version (kept when it
  // exists), the account's one development grant, then its unbilled usage
  // billed. Otherwise nothing. Each grant is keyed by the account, so a
  // second call grants nothing.
  void ensure_development_billing(std::string_view account_id);
  // On a phone sign-in: development billing when it is on, else the
  // account's one personal welcome grant.
  void ensure_personal_welcome_credit(std::string_view account_id);
  // Development billing applied first.
  protocol::PortalUserBillingSummary billing_summary(std::string_view account_id);

  // Now less the plan's call retention: its audit_retention_days, 7 when
  // absent, null, zero, unreadable or the account unknown, at least 1.
  std::int64_t call_retention_cutoff(std::string_view account_id);
  // A page of the calls within the retention, with the usage they add up
  // to. AccountNotFound for an unknown account.
  protocol::PortalUserCallsResponse call_history(std::string_view account_id, std::int64_t limit,
                                                 std::int64_t offset);
  // The evidence document of the newest calls within the retention, in
  // field order.
  nlohmann::ordered_json tool_evidence(std::string_view account_id, std::string_view app_version);

  // An account-wide credential is the operator's; the user may neither
  // replace nor remove it: AccountCredentialManagedByAdmin.
  void require_own_key_scope(std::string_view account_id);
  // The upstream model of the user's own stored key;
  // AccountUpstreamCredentialNotConfigured when there is none.
  std::string own_key_model(std::string_view account_id);

  // True when the milestone was new; AccountNotFound when the account is
  // gone, whenever it went.
  bool record_activation_event(std::string_view account_id, std::string_view event_type,
                               std::string_view source, std::string_view tool);

  // The gateway stored with its URL as given (trimmed, no trailing "/"),
  // the digest of `chat_url`, and a key given sealed with `key` under
  // `aad`. DistributorKeyRequired for a first save without a key, or an
  // account gone.
  void save_distribution_config(std::string_view account_id,
                                const protocol::UserDistributionConfigRequest& request,
                                std::string_view chat_url, const protocol::SecretBoxKey& key,
                                const protocol::Bytes& aad);
  void delete_distribution_config(std::string_view account_id);

 private:
  store::RelayStore& store_;
  const settings::Settings& settings_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
};

}  // namespace tessaron::relay::services
