#pragma once

// The product's fixed per-plan and release tables, kept as rows so that a
// changed cell is one edit; product_catalogs.cpp turns them into answers.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaron::relay::plans::tables {

using Codes = std::vector<std::string_view>;

struct MarketPackageRow {
  std::string_view plan;
  std::string_view launch_stage;
  std::string_view pricing_model;
  std::string_view sales_motion;
  std::string_view billing_metric;
  Codes included_handoff_artifacts;
  std::optional<std::string_view> upgrade_path;
};

struct PlanProductRow {
  std::string_view plan;
  std::string_view audience;
  std::string_view positioning;
  Codes user_side_access;
  Codes channel_side_access;
  Codes delivery_checks;
};

struct ToolRow {
  std::string_view tool_id;
  std::string_view tool_name;
  std::string_view provider_type;
  Codes profile_checks;
};

struct ReleaseGateRow {
  std::string_view gate;
  std::string_view title;
  Codes matrix_rows;
  std::optional<std::string_view> optional_until;
  std::string_view status_placeholder;
  Codes yes_no_fields;
  std::string_view reference_field;
  std::string_view reference_placeholder;
};

struct ObjectiveRow {
  std::string_view code;
  std::string_view title;
  Codes local_checks;
  Codes recommended_smoke_checks;
  Codes release_gates;
  Codes external_evidence_required;
};

struct LaneRow {
  std::string_view lane;
  Codes covers;  // empty for the lane that covers the required gates
};

// All in catalogue (plan) or table order.
const std::vector<MarketPackageRow>& market_packages();
const std::vector<PlanProductRow>& plan_products();
const Codes& compatible_tools();
const Codes& distribution_targets();
const Codes& upstream_targets();
const std::vector<ToolRow>& tool_rows();
const Codes& tool_acceptance_evidence_required();
const std::vector<ReleaseGateRow>& release_gates();
const std::vector<ObjectiveRow>& delivery_objectives();
const std::vector<LaneRow>& parallel_execution_lanes();

}  // namespace tessaron::relay::plans::tables
