#include "relay/services/admin/activation.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "protocol/ascii_text.hpp"

namespace tessaron::relay::services {
namespace {

using Time = std::optional<std::int64_t>;

enum Stage : std::size_t { kRegistered, kLoggedIn, kAccessReady, kFirstCall, kProofViewed };

constexpr std::array<std::string_view, 5> kStageLabels = {"注册用户", "完成登录", "接入已准备",
                                                          "首次成功调用", "查看 Proof"};
static_assert(kStageLabels.size() == protocol::ACTIVATION_STAGE_CODES.size());

constexpr std::int64_t kMaxRecentUsers = 100;

// Negative times are damaged values, not moments, and never count.
Time earliest(std::initializer_list<Time> values) {
  Time best;
  for (const auto& value : values) {
    if (value && *value >= 0 && (!best || *value < *best)) best = value;
  }
  return best;
}

}  // namespace

std::int64_t median_halves_to_even(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const std::int64_t low = values[n / 2 - 1];
  const std::int64_t high = values[n / 2];
  // low + (high - low) / 2 cannot overflow for non-negative values, where
  // low + high could.
  const std::int64_t gap = high - low;
  const std::int64_t floor_mean = low + gap / 2;
  if (gap % 2 == 0) return floor_mean;
  return floor_mean % 2 == 0 ? floor_mean : floor_mean + 1;
}

protocol::AdminActivationFunnelResponse build_admin_activation_funnel(
    const std::vector<store::UserActivationRow>& rows, std::int64_t recent_limit,
    std::int64_t target_seconds) {
  std::array<std::int64_t, kStageLabels.size()> counts{};
  std::vector<std::int64_t> completions;
  protocol::AdminActivationFunnelResponse out;
  out.target_seconds = target_seconds;
  const auto recent_cap =
      static_cast<std::size_t>(std::min(kMaxRecentUsers, std::max<std::int64_t>(1, recent_limit)));

  for (const auto& row : rows) {
    if (protocol::ascii_trim(row.account_id).empty() || row.registered_at <= 0) continue;
    const Time first_success = earliest({row.first_success_at});
    const Time access_ready =
        earliest({row.device_ready_at, row.config_copied_at, row.first_success_at});
    const Time proof_viewed = first_success ? earliest({row.proof_viewed_at}) : Time{};
    const bool logged_in =
        row.last_login_at.has_value() || access_ready || first_success || proof_viewed;

    Stage current = kRegistered;
    ++counts[kRegistered];
    if (logged_in) ++counts[current = kLoggedIn];
    if (access_ready) ++counts[current = kAccessReady];
    if (first_success) ++counts[current = kFirstCall];
    if (proof_viewed) ++counts[current = kProofViewed];

    Time seconds;
    if (first_success) {
      seconds = std::max<std::int64_t>(0, *first_success - row.registered_at);
      completions.push_back(*seconds);
    }
    if (out.recent_users.size() < recent_cap) {
      protocol::AdminActivationUserItem item;
      item.account_id = row.account_id;
      item.current_stage = std::string(protocol::ACTIVATION_STAGE_CODES[current]);
      item.registered_at = row.registered_at;
      item.last_login_at = earliest({row.last_login_at});
      item.access_ready_at = access_ready;
      item.first_success_at = first_success;
      item.proof_viewed_at = proof_viewed;
      item.seconds_to_first_success = seconds;
      out.recent_users.push_back(std::move(item));
    }
  }

  out.total_users = counts[kRegistered];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    protocol::AdminActivationStageItem stage;
    stage.code = std::string(protocol::ACTIVATION_STAGE_CODES[i]);
    stage.label = std::string(kStageLabels[i]);
    stage.count = counts[i];
    stage.conversion_rate = out.total_users == 0 ? 0.0
                                                 : static_cast<double>(counts[i]) /
                                                       static_cast<double>(out.total_users);
    out.stages.push_back(std::move(stage));
  }
  out.target_eligible_users = static_cast<std::int64_t>(completions.size());
  out.target_met_users = std::count_if(completions.begin(), completions.end(),
                                       [&](std::int64_t s) { return s <= target_seconds; });
  if (!completions.empty()) {
    out.target_met_rate =
        static_cast<double>(out.target_met_users) / static_cast<double>(out.target_eligible_users);
    out.median_seconds_to_first_success = median_halves_to_even(std::move(completions));
  }
  return out;
}

}  // namespace tessaron::relay::services
