#pragma once

// The relay's per-minute allowances: a network source's calls in a bucket,
// an account's actions, and failed authentications counted per source and
// per account label. The limits come from the settings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::store {
class RelayStore;
}

namespace tessaron::relay::services {

inline constexpr std::int64_t RATE_LIMIT_WINDOW_SECONDS = 60;

// Rate-limit buckets and the account labels of "auth-failure-account".
inline constexpr std::string_view AUTH_FAILURE_SOURCE_BUCKET = "auth-failure-source";
inline constexpr std::string_view AUTH_FAILURE_ACCOUNT_BUCKET = "auth-failure-account";

// What a window decided. A refusal says how long the window stays full:
// the seconds a Retry-After tells the client, never less than 1.
struct Admission {
  bool admitted = true;
  std::int64_t retry_after_seconds = 0;
  explicit operator bool() const { return admitted; }
};

class RateLimits {
 public:
  RateLimits(store::RelayStore& store, const settings::Settings& settings);

  // Takes one of the source's allowance in `bucket`; refused once it is used.
  Admission admit_source(std::string_view bucket, std::string_view source);
  Admission admit_account_action(std::string_view account_id);
  // Counts one failed authentication for the source and, when given, the
  // account label, each in its own bucket (the label even when the source is
  // already refused); refused when either is, until both have room.
  Admission admit_auth_failure(std::string_view source,
                               std::optional<std::string_view> account_label);
  // Refused while the source's failure window is already full. Only reads.
  Admission auth_failure_window(std::string_view source);
  // Refused while the source's window in `bucket` is already full. Only
  // reads.
  Admission source_window(std::string_view bucket, std::string_view source);
  // Whether a reservation is a write of the database file, which can share
  // the commit of the call's other checks, rather than a Redis round trip.
  bool reserves_in_tables() const;

 private:
  // Reserves one in the window; a refusal reads how long it stays full.
  Admission reserve(std::string_view bucket, std::string_view subject, std::int64_t limit);
  // Refused while the window is full, without reserving.
  Admission full_window(std::string_view bucket, std::string_view subject, std::int64_t limit);

  store::RelayStore& store_;
  const settings::Settings& settings_;
};

// How long a refused window of `limit` in `window_seconds` stays full for
// `subject`, at least 1 second (the window may have moved since the refusal).
std::int64_t refused_window_wait(store::RelayStore& store, std::string_view bucket,
                                 std::string_view subject, std::int64_t limit,
                                 std::int64_t window_seconds = RATE_LIMIT_WINDOW_SECONDS);
// The same for a registration window (reserve_registration's).
std::int64_t refused_registration_wait(store::RelayStore& store, std::string_view source,
                                       std::int64_t limit, std::int64_t window_seconds);

}  // namespace tessaron::relay::services
