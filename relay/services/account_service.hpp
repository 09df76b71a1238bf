#pragma once

// What an account holder does for themself: register, read the account's
// status and recent requests, change the default model, rotate the access
// token, and the three actions of the encrypted account channel.

#include <cstdint>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "protocol/api/accounts_records.hpp"
#include "protocol/config/relay_settings.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view ACCOUNT_ACTION_BUCKET = "account-action";
inline constexpr std::int64_t ACCOUNT_ACTION_WINDOW_SECONDS = 60;
inline constexpr std::int64_t ACCOUNT_REQUESTS_DEFAULT_LIMIT = 20;

class AccountService {
 public:
  // Everything given must outlive the service.
  AccountService(store::RelayStore& store, const protocol::Settings& settings,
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

 private:
  store::RelayStore& store_;
  const protocol::Settings& settings_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
};

}  // namespace tessaron::relay::services
