#include "relay/plans/plans.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::relay::plans {
namespace {

using nlohmann::ordered_json;

enum class CellKind : std::uint8_t { absent, boolean, integer, null };

struct Cell {
  CellKind kind;
  std::int64_t value = 0;
};

constexpr Cell ABS{CellKind::absent};
constexpr Cell T{CellKind::boolean, 1};
constexpr Cell F{CellKind::boolean, 0};
constexpr Cell NUL{CellKind::null};
constexpr Cell n(std::int64_t value) { return {CellKind::integer, value}; }

struct EntitlementRow {
  std::string_view key;
  std::array<Cell, PLAN_CODES.size()> cells;  // in PLAN_CODES order
};

// Kept as the key-by-plan grid the product defines, so a changed quota is
// one cell; the row order is every object's key order.
constexpr std::array<EntitlementRow, 19> kEntitlementRows = {{
    {"connector_download", {T, T, T, T, T, T, T}},
    {"single_proof_export", {F, T, T, T, T, T, T}},
    {"batch_proof_export", {F, F, F, F, F, T, T}},
    {"acceptance_report", {F, F, F, F, F, T, T}},
    {"multi_tool_config", {T, T, T, ABS, ABS, ABS, ABS}},
    {"unified_credits", {T, T, T, ABS, ABS, ABS, ABS}},
    {"audit_retention_days", {n(7), n(90), n(180), ABS, ABS, ABS, ABS}},
    {"team_workspace", {ABS, ABS, T, ABS, ABS, ABS, ABS}},
    {"team_budget_controls", {ABS, ABS, T, ABS, ABS, ABS, ABS}},
    {"min_team_members", {ABS, ABS, n(5), ABS, ABS, ABS, ABS}},
    {"max_team_members", {ABS, ABS, n(10), ABS, ABS, ABS, ABS}},
    {"max_active_devices", {n(1), n(5), n(10), ABS, ABS, ABS, ABS}},
    {"billing_statement_export", {F, T, T, ABS, ABS, ABS, ABS}},
    {"cost_analysis", {F, T, T, ABS, ABS, ABS, ABS}},
    {"usage_cost_analysis", {F, T, T, ABS, ABS, ABS, ABS}},
    {"external_anchor", {ABS, ABS, ABS, ABS, ABS, ABS, T}},
    {"channel_handoff_package", {ABS, ABS, ABS, T, T, T, T}},
    {"max_active_model_routes", {n(0), n(0), n(0), n(1), n(5), n(50), NUL}},
    {"max_channel_credentials", {n(0), n(0), n(0), n(1), n(1), n(5), NUL}},
}};

std::optional<std::size_t> plan_index(std::string_view code) {
  for (std::size_t i = 0; i < PLAN_CODES.size(); ++i) {
    if (PLAN_CODES[i].code == code) return i;
  }
  return std::nullopt;
}

std::array<protocol::JsonObject, PLAN_CODES.size()> build_default_entitlements() {
  std::array<protocol::JsonObject, PLAN_CODES.size()> out;
  for (std::size_t plan = 0; plan < PLAN_CODES.size(); ++plan) {
    ordered_json object = ordered_json::object();
    for (const EntitlementRow& row : kEntitlementRows) {
      const Cell& cell = row.cells[plan];
      const std::string key(row.key);
      switch (cell.kind) {
        case CellKind::absent:
          break;
        case CellKind::boolean:
          object[key] = cell.value != 0;
          break;
        case CellKind::integer:
          object[key] = cell.value;
          break;
        case CellKind::null:
          object[key] = nullptr;
          break;
      }
    }
    out[plan] = protocol::JsonObject(object);
  }
  return out;
}

const std::array<protocol::JsonObject, PLAN_CODES.size()>& default_entitlement_objects() {
  static const auto objects = build_default_entitlements();
  return objects;
}

[[noreturn]] void invalid_quota(std::string_view message) {
  throw InvalidEntitlementError(std::string(message));
}

std::int64_t whole_number_text(std::string_view text, std::string_view invalid) {
  text = protocol::ascii_trim(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) invalid_quota(invalid);
  for (char c : digits) {
    if (c < '0' || c > '9') invalid_quota(invalid);
  }
  // from_chars takes a minus sign but not a plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) invalid_quota(invalid);
  return value;
}

std::optional<std::int64_t> quota_entitlement(const protocol::PlanInfo& plan, std::string_view key,
                                              std::string_view invalid) {
  const ordered_json& entitlements = plan.entitlements.get();
  if (!entitlements.is_object()) return std::nullopt;
  const auto it = entitlements.find(key);
  if (it == entitlements.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      invalid_quota(invalid);
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double truncated = std::trunc(it->get<double>());
    // 2^63 is exact as a double; anything at or past it (or NaN) has no int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(truncated >= -kLimit && truncated < kLimit)) invalid_quota(invalid);
    return static_cast<std::int64_t>(truncated);
  }
  if (it->is_string()) return whole_number_text(it->get_ref<const std::string&>(), invalid);
  invalid_quota(invalid);
}

}  // namespace

bool is_plan_code(std::string_view code) { return plan_index(code).has_value(); }

std::optional<std::string_view> plan_label(std::string_view code) {
  const auto index = plan_index(code);
  if (!index) return std::nullopt;
  return PLAN_CODES[*index].label;
}

const protocol::JsonObject* DefaultEntitlements::find(std::string_view code) const {
  const auto index = plan_index(code);
  if (!index) return nullptr;
  return &default_entitlement_objects()[*index];
}

const protocol::JsonObject& DefaultEntitlements::at(std::string_view code) const {
  const protocol::JsonObject* object = find(code);
  if (object == nullptr) throw protocol::ValueError("unknown plan code");
  return *object;
}

std::string normalize_plan_code(std::optional<std::string_view> code,
                                std::string_view default_code) {
  const std::string_view chosen = code && !code->empty() ? *code : default_code;
  const std::string_view trimmed = protocol::ascii_trim(chosen);
  if (is_plan_code(trimmed)) return std::string(trimmed);
  return std::string(default_code);
}

protocol::JsonObject parse_entitlement_overrides(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  ordered_json parsed = protocol::parse_ordered_json_text(*text);
  if (!parsed.is_object()) return {};
  return protocol::JsonObject(parsed);
}

std::optional<std::string> entitlement_overrides_text(
    const std::optional<protocol::JsonObject>& overrides) {
  if (!overrides) return std::nullopt;
  const ordered_json& object = overrides->get();
  if (!object.is_object() || object.empty()) return std::nullopt;
  return protocol::canonical_json_text(object);
}

protocol::PlanInfo plan_info(std::optional<std::string_view> code,
                             const std::optional<protocol::JsonObject>& overrides) {
  protocol::PlanInfo info;
  info.code = normalize_plan_code(code, PLAN_USER_FREE);
  info.label = std::string(*plan_label(info.code));
  ordered_json merged = DEFAULT_ENTITLEMENTS.at(info.code).get();
  if (overrides && overrides->get().is_object()) {
    // ordered_json assigns an existing key in place and appends a new one.
    for (const auto& [key, value] : overrides->get().items()) merged[key] = value;
  }
  info.entitlements = protocol::JsonObject(merged);
  return info;
}

std::optional<std::int64_t> max_active_model_routes(const protocol::PlanInfo& plan) {
  return quota_entitlement(plan, "max_active_model_routes", INVALID_MAX_ACTIVE_MODEL_ROUTES);
}

std::optional<std::int64_t> max_active_devices(const protocol::PlanInfo& plan) {
  return quota_entitlement(plan, "max_active_devices", INVALID_MAX_ACTIVE_DEVICES);
}

bool plan_grants(const protocol::PlanInfo& plan, std::string_view entitlement) {
  const auto& values = plan.entitlements.get();
  const auto it = values.find(entitlement);
  return it != values.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tessaron::relay::plans
