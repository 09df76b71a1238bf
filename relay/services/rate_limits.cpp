#include "relay/services/rate_limits.hpp"

#include "relay/services/account_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

RateLimits::RateLimits(store::RelayStore& store, const protocol::Settings& settings)
    : store_(store), settings_(settings) {}

bool RateLimits::admit_source(std::string_view bucket, std::string_view source) {
  return store_.reserve_rate_limit(bucket, source, settings_.secure_source_limit_per_minute,
                                   RATE_LIMIT_WINDOW_SECONDS);
}

bool RateLimits::admit_account_action(std::string_view account_id) {
  return store_.reserve_rate_limit(ACCOUNT_ACTION_BUCKET, account_id,
                                   settings_.account_action_limit_per_minute,
                                   RATE_LIMIT_WINDOW_SECONDS);
}

bool RateLimits::admit_auth_failure(std::string_view source,
                                    std::optional<std::string_view> account_label) {
  const std::int64_t limit = settings_.auth_failure_limit_per_minute;
  const bool source_admitted = store_.reserve_rate_limit(AUTH_FAILURE_SOURCE_BUCKET, source, limit,
                                                         RATE_LIMIT_WINDOW_SECONDS);
  bool label_admitted = true;
  if (account_label) {
    label_admitted = store_.reserve_rate_limit(AUTH_FAILURE_ACCOUNT_BUCKET, *account_label, limit,
                                               RATE_LIMIT_WINDOW_SECONDS);
  }
  return source_admitted && label_admitted;
}

bool RateLimits::auth_failure_window_full(std::string_view source) {
  return store_.rate_limit_exhausted(AUTH_FAILURE_SOURCE_BUCKET, source,
                                     settings_.auth_failure_limit_per_minute,
                                     RATE_LIMIT_WINDOW_SECONDS);
}

}  // namespace tessaron::relay::services
