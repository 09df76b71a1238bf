#include "relay/store/account_history.hpp"

#include <algorithm>

#include "relay/store/relay_store.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {

std::int64_t utc_day_start(std::int64_t unix_seconds) {
  std::int64_t into_day = unix_seconds % UTC_DAY_SECONDS;
  if (into_day < 0) into_day += UTC_DAY_SECONDS;
  return unix_seconds - into_day;
}

namespace {

std::int64_t daily_usage_db(Connection& db, std::string_view account_id, std::int64_t at) {
  const std::int64_t start = utc_day_start(at);
  return account_token_usage(db, account_id, start, start + UTC_DAY_SECONDS - 1);
}

}  // namespace

std::int64_t RelayStore::daily_token_usage(std::string_view account_id,
                                           std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  return daily_usage_db(*lease, account_id, unix_seconds.value_or(clock().unix_seconds()));
}

bool RelayStore::has_daily_token_budget(std::string_view account_id, std::int64_t requested_tokens,
                                        std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  const auto tenant = lease->query_one(
      "SELECT daily_token_budget FROM tenants WHERE tenant_id = ?1", {account_id});
  if (!tenant) return false;
  const std::int64_t used =
      daily_usage_db(*lease, account_id, unix_seconds.value_or(clock().unix_seconds()));
  // A negative request must not buy room past the budget.
  return saturating_add(used, std::max<std::int64_t>(0, requested_tokens)) <=
         tenant->integer("daily_token_budget");
}

}  // namespace tessaron::relay::store
