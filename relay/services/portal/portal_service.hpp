#pragma once

// The web portal's own accounts: registration by e-mail, password and SMS
// sign-in, the sessions they open, and the identity a phone number stands
// for (one portal account per phone, which takes the user or the channel
// role and keeps the relay account or channel behind the role it took).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/concurrency_gate.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/random_source.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/record.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

class AccountService;

inline constexpr std::string_view PORTAL_ROLE_USER = "user";
inline constexpr std::string_view PORTAL_ROLE_CHANNEL = "channel";
inline constexpr std::string_view PORTAL_SESSION_TOKEN_PREFIX = "tns_";
// A signed-in user whose portal account has no relay account linked.
inline constexpr std::string_view USER_ACCOUNT_NOT_LINKED_DETAIL = "user account is not linked";
inline constexpr std::size_t PORTAL_SESSION_TOKEN_BYTES = 32;
inline constexpr std::int64_t PORTAL_SESSION_TTL_SECONDS = 604800;

inline constexpr std::string_view PHONE_EMAIL_DOMAIN = "phone.tessaron.invalid";
inline constexpr std::string_view PHONE_DISPLAY_NAME_PREFIX = "用户 ";
inline constexpr std::size_t PHONE_PASSWORD_BYTES = 24;

inline constexpr std::int64_t SMS_SEND_LIMIT_PER_HOUR = 8;
inline constexpr std::int64_t REGISTRATION_WINDOW_SECONDS = 3600;

// Surrounding white space removed and ASCII letters lower-cased, as every
// portal address is stored.
std::string normalize_portal_email(std::string_view email);
// "{phone}@phone.tessaron.invalid".
std::string phone_portal_email(std::string_view phone);
protocol::PortalProfile portal_profile_from_row(const store::PortalAccountRow& row);

// What a phone sign-in or a role switch asks of the identity.
struct PhoneIdentityRequest {
  std::string role;
  // Phone sign-in only: a device access token is issued for it.
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::optional<std::int64_t> daily_token_budget;
  std::string provider;
  std::optional<std::string> upstream_base_url;
  std::optional<std::string> upstream_api_key;
  std::string secure_model;
};

// The one-time values belong in the answer of this call only.
struct PhoneIdentity {
  store::PortalAccountRow account;
  std::optional<std::string> one_time_access_token;
  std::optional<std::string> one_time_channel_key;
  std::optional<protocol::JsonObject> newapi_config;
};

class PortalService {
 public:
  // Everything given must outlive the service. Every password derivation
  // takes a turn at `password_hashing`; none free and the queue full:
  // PasswordHashingBusy, before any work.
  PortalService(store::RelayStore& store, const settings::Settings& settings,
                const platform::Clock& clock, platform::RandomSource& random,
                const platform::Environment& environment, platform::HttpTransport& transport,
                platform::ConcurrencyGate& password_hashing, AccountService& accounts,
                AdminService& admin);

  // The account behind a live session of an active account; records the use.
  std::optional<store::PortalSessionAccount> session_account(std::string_view token);
  // A user with a linked account gets its billing looked at first; then a
  // new session of the full lifetime, recorded with `source`.
  protocol::PortalAuthResponse issue_session(const store::PortalAccountRow& row,
                                             std::string_view source);
  // The sign-in stamped and the row read again (the old one kept when it
  // vanished meanwhile), then a new session.
  protocol::PortalAuthResponse sign_in(const store::PortalAccountRow& row, std::string_view source);
  void sign_out(std::string_view token);

  // AccountAlreadyExists when the normalised address is taken.
  void require_free_email(std::string_view email);
  // Whatever the database refuses (the address or phone taken meanwhile)
  // reads as AccountAlreadyExists.
  store::PortalAccountRow create_account(std::string_view role, std::string_view email,
                                         std::string_view password, std::string_view display_name,
                                         std::optional<std::string_view> account_id,
                                         std::optional<std::string_view> channel_id);
  // The account of a right password; nothing for a wrong one or an unknown
  // address, which costs no derivation and needs no turn. A right password
  // of a disabled account: AccountDisabled.
  std::optional<store::PortalAccountRow> check_password(std::string_view email,
                                                        std::string_view password);

  // A new code for the normalised phone and scene, sent (or answered back
  // outside production), at most SMS_SEND_LIMIT_PER_HOUR per source and
  // phone: SmsSendRateLimited past it.
  protocol::PortalSmsSendResponse send_sms_code(std::string_view source, std::string_view phone,
                                                std::string_view scene);
  // True for a right login or register code. A right code of a phone whose
  // account is disabled: AccountDisabled.
  bool check_phone_code(std::string_view phone, std::string_view code);

  // One registration under `key` in the hour, at the channel limit;
  // ChannelRegistrationRateLimited past it.
  void reserve_channel_registration(std::string_view key);

  // The phone's portal account, made with `role` on its first sign-in.
  store::PortalAccountRow phone_account(std::string_view phone, std::string_view role,
                                        const std::optional<std::string>& display_name);
  // The user role taken: the relay account registered on first taking it
  // (its access token given once), else the linked one checked (missing:
  // AccountNotFound, disabled: LinkedAccountDisabled); a device token
  // issued when a device is named; the welcome credit granted.
  PhoneIdentity take_user_role(const store::PortalAccountRow& account,
                               const PhoneIdentityRequest& request, const std::string& display_name,
                               const OperationOrigin& origin, std::string_view registration_source);
  store::PortalAccountRow take_channel_role(const store::PortalAccountRow& account,
                                            const std::string& display_name,
                                            std::string_view channel_id);

 private:
  platform::ConcurrencyGate::Pass enter_password_hashing();

  store::RelayStore& store_;
  const settings::Settings& settings_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
  const platform::Environment& environment_;
  platform::HttpTransport& transport_;
  platform::ConcurrencyGate& password_hashing_;
  AccountService& accounts_;
  AdminService& admin_;
};

}  // namespace tessaron::relay::services
