#pragma once

// The relay's per-minute allowances: a network source's calls in a bucket,
// an account's actions, and failed authentications counted per source and
// per account label. The limits come from the settings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/config/relay_settings.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

inline constexpr std::int64_t RATE_LIMIT_WINDOW_SECONDS = 60;

// Rate-limit buckets and the account labels of "auth-failure-account".
inline constexpr std::string_view AUTH_FAILURE_SOURCE_BUCKET = "auth-failure-source";
inline constexpr std::string_view AUTH_FAILURE_ACCOUNT_BUCKET = "auth-failure-account";

class RateLimits {
 public:
  RateLimits(store::RelayStore& store, const protocol::Settings& settings);

  // Takes one of the source's allowance in `bucket`; false once it is used.
  bool admit_source(std::string_view bucket, std::string_view source);
  bool admit_account_action(std::string_view account_id);
  // Counts one failed authentication for the source and, when given, the
  // account label, each in its own bucket (the label even when the source is
  // already refused); false when either is refused.
  bool admit_auth_failure(std::string_view source, std::optional<std::string_view> account_label);
  // Whether the source's failure window is already full. Only reads.
  bool auth_failure_window_full(std::string_view source);

 private:
  store::RelayStore& store_;
  const protocol::Settings& settings_;
};

}  // namespace tessaron::relay::services
