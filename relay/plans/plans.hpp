#pragma once

// The relay's plan vocabulary: the seven plan codes and their labels, each
// plan's default entitlements, and the reading and merging of a subject's
// stored overrides into the PlanInfo every answer embeds. Stateless: constant
// tables and pure functions, so the store may read it while it starts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/audit_plan_records.hpp"
#include "protocol/errors.hpp"
#include "protocol/record.hpp"

namespace tessaron::relay::plans {

inline constexpr std::string_view PLAN_USER_FREE = "user_free";
inline constexpr std::string_view PLAN_USER_PRO = "user_pro";
inline constexpr std::string_view PLAN_USER_TEAM = "user_team";
inline constexpr std::string_view PLAN_CHANNEL_PILOT = "channel_pilot";
inline constexpr std::string_view PLAN_CHANNEL_STANDARD = "channel_standard";
inline constexpr std::string_view PLAN_CHANNEL_GROWTH_ENTERPRISE = "channel_growth_enterprise";
inline constexpr std::string_view PLAN_PRIVATE_DEPLOYMENT = "private_deployment";

struct PlanCode {
  std::string_view code;
  std::string_view label;
};

// Catalogue order; every listing of plans uses it.
inline constexpr std::array<PlanCode, 7> PLAN_CODES = {{
    {PLAN_USER_FREE, "个人免费版"},
    {PLAN_USER_PRO, "专业版"},
    {PLAN_USER_TEAM, "团队版"},
    {PLAN_CHANNEL_PILOT, "渠道试点版"},
    {PLAN_CHANNEL_STANDARD, "渠道标准版"},
    {PLAN_CHANNEL_GROWTH_ENTERPRISE, "渠道增长版 / 企业安全版"},
    {PLAN_PRIVATE_DEPLOYMENT, "私有化部署"},
}};

// What a subscription to a paid user plan costs, in CNY micros; a team
// subscription's price is per seat.
struct SubscriptionPrices {
  std::int64_t monthly;
  std::int64_t yearly;
};
inline constexpr SubscriptionPrices PRO_SUBSCRIPTION_PRICE_MICROS{59000000, 590000000};
inline constexpr SubscriptionPrices TEAM_SUBSCRIPTION_PRICE_MICROS{129000000, 1290000000};

bool is_plan_code(std::string_view code);
// The Chinese label of a known code; nothing for any other text.
std::optional<std::string_view> plan_label(std::string_view code);

// Each plan's own entitlement object, keys in a fixed order. A key a plan
// lacks is absent, not false: readers apply their own default to it. Null
// quotas mean unlimited.
class DefaultEntitlements {
 public:
  // nullptr for an unknown code.
  const protocol::JsonObject* find(std::string_view code) const;
  // protocol::ValueError for an unknown code.
  const protocol::JsonObject& at(std::string_view code) const;
};
inline constexpr DefaultEntitlements DEFAULT_ENTITLEMENTS{};

// `code` (trimmed), or `default_code` when `code` is absent or empty; a
// result that is not a known code becomes `default_code`, returned as given.
std::string normalize_plan_code(std::optional<std::string_view> code,
                                std::string_view default_code);

// The stored overrides text as an object in the text's key order. Absent or
// empty text, text that is not JSON and JSON that is not an object all read
// as no overrides: a corrupt stored value must not break the subject's reads.
protocol::JsonObject parse_entitlement_overrides(std::optional<std::string_view> text);

// The stored form: canonical JSON of a non-empty object; nothing (NULL) for an
// absent, empty or non-object value.
std::optional<std::string> entitlement_overrides_text(
    const std::optional<protocol::JsonObject>& overrides);

// The subject's effective plan. The code is normalised with default
// user_free, so an unknown code (also a channel's) yields the free user plan
// and its overrides apply to it. Each override replaces a default value whole;
// defaults keep their order and added keys follow in the overrides' order.
protocol::PlanInfo plan_info(std::optional<std::string_view> code,
                             const std::optional<protocol::JsonObject>& overrides = std::nullopt);

// Whether the plan's entitlement is set to true; any other value, and a
// missing key, grants nothing.
bool plan_grants(const protocol::PlanInfo& plan, std::string_view entitlement);

inline constexpr std::string_view INVALID_MAX_ACTIVE_MODEL_ROUTES =
    "invalid max_active_model_routes entitlement";
inline constexpr std::string_view INVALID_MAX_ACTIVE_DEVICES =
    "invalid max_active_devices entitlement";

// An entitlement value that its reader cannot use; the message is one of the
// constants above.
class InvalidEntitlementError : public protocol::ValueError {
 public:
  using protocol::ValueError::ValueError;
};

// The route quota: nothing (unlimited) when the key is absent or null; a
// number truncated towards zero, or the text of a whole number (ASCII blanks
// around it and one sign allowed). Any other value, a bool included, and a
// value beyond int64 raise InvalidEntitlementError.
std::optional<std::int64_t> max_active_model_routes(const protocol::PlanInfo& plan);
// The device quota, read by the same rule; nothing means no device limit.
std::optional<std::int64_t> max_active_devices(const protocol::PlanInfo& plan);

}  // namespace tessaron::relay::plans
