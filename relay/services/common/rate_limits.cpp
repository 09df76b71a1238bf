/*
 * Turns the store's window counters into admissions that carry a retry time. The admit calls go
 * through reserve, which takes a place in a window, while the window calls go through full_window,
 * which just looks. Both halves use the same buckets and limits from the settings, so a caller can
 * look before the work and count afterwards. The store and the settings are held by reference and
 * must outlive this object.
 */
#include "relay/services/common/rate_limits.hpp"

#include <algorithm>

#include "relay/services/account/account_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

// The floor of 1 covers a window that gained room between the refusal and this second read, when
// the store may report no wait.
std::int64_t refused_window_wait(store::RelayStore& store, std::string_view bucket,
                                 std::string_view subject, std::int64_t limit,
                                 std::int64_t window_seconds) {
  return std::max<std::int64_t>(
      1, store.rate_limit_wait_seconds(bucket, subject, limit, window_seconds));
}

std::int64_t refused_registration_wait(store::RelayStore& store, std::string_view source,
                                       std::int64_t limit, std::int64_t window_seconds) {
  return std::max<std::int64_t>(1, store.registration_wait_seconds(source, limit, window_seconds));
}

RateLimits::RateLimits(store::RelayStore& store, const settings::Settings& settings)
    : store_(store), settings_(settings) {}

// Reserves first and asks for the wait after a refusal, so an admitted call costs one store call.
Admission RateLimits::reserve(std::string_view bucket, std::string_view subject,
                              std::int64_t limit) {
  if (store_.reserve_rate_limit(bucket, subject, limit, RATE_LIMIT_WINDOW_SECONDS)) return {};
  return {false, refused_window_wait(store_, bucket, subject, limit)};
}

Admission RateLimits::admit_source(std::string_view bucket, std::string_view source) {
  return reserve(bucket, source, settings_.secure_source_limit_per_minute);
}

Admission RateLimits::admit_account_action(std::string_view account_id) {
  return reserve(ACCOUNT_ACTION_BUCKET, account_id, settings_.account_action_limit_per_minute);
}

// Both reservations are made before either result is examined. Without a label, by_label keeps its
// default, which is admitted with no wait.
Admission RateLimits::admit_auth_failure(std::string_view source,
                                         std::optional<std::string_view> account_label) {
  const std::int64_t limit = settings_.auth_failure_limit_per_minute;
  const Admission by_source = reserve(AUTH_FAILURE_SOURCE_BUCKET, source, limit);
  Admission by_label;
  if (account_label) by_label = reserve(AUTH_FAILURE_ACCOUNT_BUCKET, *account_label, limit);
  if (by_source && by_label) return {};
  // An admitted side contributes 0, so the maximum is the refused side's wait; with waits of 30
  // and 12 the client is told 30.
  return {false, std::max(by_source.retry_after_seconds, by_label.retry_after_seconds)};
}

// An admission here holds no place, so a later reserve on the same window can still be refused.
Admission RateLimits::full_window(std::string_view bucket, std::string_view subject,
                                  std::int64_t limit) {
  if (!store_.rate_limit_exhausted(bucket, subject, limit, RATE_LIMIT_WINDOW_SECONDS)) return {};
  return {false, refused_window_wait(store_, bucket, subject, limit)};
}

// Looks at the source bucket that admit_auth_failure fills; a full account label window is not
// seen here.
Admission RateLimits::auth_failure_window(std::string_view source) {
  return full_window(AUTH_FAILURE_SOURCE_BUCKET, source, settings_.auth_failure_limit_per_minute);
}

Admission RateLimits::source_window(std::string_view bucket, std::string_view source) {
  return full_window(bucket, source, settings_.secure_source_limit_per_minute);
}

bool RateLimits::reserves_in_tables() const { return store_.redis() == nullptr; }

}  // namespace tessaron::relay::services
