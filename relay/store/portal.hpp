#pragma once

// Rows of the web portal's accounts, sessions and activation milestones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/store/operation_defaults.hpp"

namespace tessaron::relay::store {

inline constexpr std::string_view PORTAL_STATUS_ACTIVE = "active";
inline constexpr std::string_view ACTIVATION_TOOL_CONFIG_COPIED = "tool_config_copied";
inline constexpr std::string_view ACTIVATION_PROOF_VIEWED = "proof_viewed";

// Holds the password salt and digest: there is deliberately no printed or
// debug form of it, and tests compare members, never whole rows.
struct PortalAccountRow {
  std::int64_t id = 0;
  std::string role;
  // Trimmed and lower-cased.
  std::string email;
  std::optional<std::string> display_name;
  std::string password_salt;
  std::string password_hash;
  std::optional<std::string> phone;
  std::optional<std::string> linked_account_id;
  std::optional<std::string> linked_channel_id;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login_at;
};

// The tables name a session by its row id; Redis has no rows and names it
// by the token digest, its key.
using PortalSessionId = std::variant<std::int64_t, std::string>;

struct PortalSessionRow {
  PortalSessionId id;
  std::int64_t account_id = 0;
  std::string session_token_hash;
  std::string source_hash;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> revoked_at;
};

// The account behind a live session, with what the session adds.
struct PortalSessionAccount {
  PortalAccountRow account;
  PortalSessionId session_id;
  std::int64_t session_expires_at = 0;
  std::int64_t session_created_at = 0;
};

// How far one user-role account has come: each milestone is the earliest
// time it was reached, or absent.
struct UserActivationRow {
  std::string account_id;
  std::int64_t registered_at = 0;
  std::optional<std::int64_t> last_login_at;
  std::optional<std::int64_t> device_ready_at;
  std::optional<std::int64_t> config_copied_at;
  std::optional<std::int64_t> first_success_at;
  std::optional<std::int64_t> proof_viewed_at;
};

// Surrounding ASCII white space removed and ASCII letters lower-cased; every
// e-mail address stored or looked up goes through it.
std::string normalize_email(std::string_view email);

}  // namespace tessaron::relay::store
