#pragma once

// Field rules that recur across the route families' declarations; included
// by the records' .cpp files only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/api_vocabulary.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/record.hpp"

namespace tessaron::protocol::api_rules {

// An account's token policy, wherever a body sets it.
inline constexpr std::int64_t kMaxTokensPerRequestCeiling = 128000;
inline constexpr std::int64_t kDailyTokenBudgetCeiling = 100000000;
// Stored upstream base URLs and API keys, wherever a body carries them.
inline constexpr std::size_t kUpstreamBaseUrlMax = 500;
inline constexpr std::size_t kUpstreamApiKeyMin = 8;
inline constexpr std::size_t kUpstreamApiKeyMax = 4096;

template <std::size_t N>
std::vector<std::string> values(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

inline std::vector<std::string> active_or_disabled() { return {"active", "disabled"}; }

template <typename R>
Field status_field() {
  return field<&R::status>("status").pattern_one_of(active_or_disabled());
}

template <typename R>
Field provider_field() {
  return field<&R::provider>("provider").pattern_one_of(values(PROVIDER_PATTERN));
}

template <typename R>
Field upstream_base_url_field() {
  return field<&R::upstream_base_url>("upstream_base_url").max_length(kUpstreamBaseUrlMax);
}

template <typename R>
Field upstream_api_key_field() {
  // The length counts blanks, and the services trim before sealing: a key of
  // blanks alone would be stored as the empty key and reported configured.
  return field<&R::upstream_api_key>("upstream_api_key")
      .length(kUpstreamApiKeyMin, kUpstreamApiKeyMax)
      .pattern("\\S", [](std::string_view s) { return !ascii_trim(s).empty(); })
      .hidden();
}

inline std::vector<Field> joined(std::vector<Field> head, const std::vector<Field>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The token policy a body may give a new account; an absent daily budget
// leaves the choice to the service where the member is optional.
template <typename R>
std::vector<Field> account_policy_fields() {
  return {
      field<&R::default_model>("default_model").max_length(120).has_default(),
      field<&R::max_tokens_per_request>("max_tokens_per_request")
          .range(1, kMaxTokensPerRequestCeiling)
          .has_default(),
      field<&R::daily_token_budget>("daily_token_budget")
          .range(1, kDailyTokenBudgetCeiling)
          .has_default(),
  };
}

}  // namespace tessaron::protocol::api_rules
