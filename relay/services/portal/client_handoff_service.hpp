#pragma once

// The one-time hand-off that carries a signed-in desktop user into the web
// workspace: a short-lived token sealed with the relay's secret-box key,
// naming the portal account and where to land, taken once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "protocol/secretbox.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::string_view CLIENT_HANDOFF_TOKEN_PREFIX = "tnh_";
inline constexpr std::string_view CLIENT_HANDOFF_DEFAULT_REDIRECT = "/workspace/overview";
inline constexpr std::string_view CLIENT_HANDOFF_NONCE_SCOPE = "portal-client-handoff";
inline constexpr std::size_t CLIENT_HANDOFF_NONCE_BYTES = 18;
inline constexpr std::int64_t CLIENT_HANDOFF_TTL_SECONDS = 60;
inline constexpr std::string_view CLIENT_HANDOFF_AAD = "tessaron-client-handoff-v1";
// The only portal role a hand-off signs in.
inline constexpr std::string_view CLIENT_HANDOFF_ROLE = "user";

// Trimmed; kept only when it starts with "/workspace", not with "//", and
// holds printable ASCII other than space and backslash (it becomes a
// Location header). Anything else, absent included: "/workspace/overview".
std::string normalize_client_handoff_redirect(std::optional<std::string_view> value);

struct ClientHandoff {
  store::PortalAccountRow account;
  std::string redirect_path;
};

class ClientHandoffService {
 public:
  // Everything given must outlive the service; the key is copied.
  ClientHandoffService(store::RelayStore& store, const protocol::SecretBoxKey& secretbox_key,
                       const platform::Clock& clock, platform::RandomSource& random);

  // "tnh_" + nonce + "." + ciphertext of the sealed {version, account_id,
  // redirect_path, nonce, expires_at}, valid for 60 seconds.
  std::string issue(std::int64_t portal_account_id, std::string_view redirect_path);
  // Opens, checks the expiry, takes the token's nonce, then checks the
  // account (active, role "user"): ClientHandoffInvalid, ClientHandoffExpired,
  // ClientHandoffUsed and ClientHandoffAccountUnavailable, in that order.
  ClientHandoff consume(std::string_view token);

 private:
  store::RelayStore& store_;
  protocol::SecretBoxKey secretbox_key_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
};

}  // namespace tessaron::relay::services
