#pragma once

// The two public product catalogues (editions with their market packages,
// and delivery readiness with its release gates) and the sales metadata the
// public plan price list reads. Built afresh on every call from constant
// tables; nothing here depends on stored data.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/api/audit_plan_records.hpp"
#include "protocol/record.hpp"
#include "relay/plans/plans.hpp"

namespace tessaron::relay::plans {

struct PlanSalesMetadata {
  std::string_view plan_code;
  std::string_view sales_status;
  std::array<std::string_view, 3> model_access_modes;
  std::int64_t min_seats;
  std::int64_t max_seats;
};

// Only the three user plans are sold through the public price list.
inline constexpr std::array<PlanSalesMetadata, 3> PLAN_SALES_METADATA = {{
    {PLAN_USER_FREE, "available", {"platform_credits", "hosted_byok", "local_client"}, 1, 1},
    {PLAN_USER_PRO, "available", {"platform_credits", "hosted_byok", "local_client"}, 1, 1},
    {PLAN_USER_TEAM, "available", {"platform_credits", "hosted_byok", "local_client"}, 5, 10},
}};

protocol::ProductVersionCatalogResponse product_version_catalog(std::string_view runtime_version);

// The ten gate rows in gate order, as objects `gate`, `title`,
// `matrix_rows`, `evidence` and, on the optional gates only,
// `optional_until`. Each call returns fresh objects, so a caller may fill in
// `evidence` without touching the next caller's template.
std::vector<protocol::JsonObject> release_gate_evidence_rows();

protocol::ProductDeliveryReadinessResponse product_delivery_readiness_catalog(
    std::string_view runtime_version);

}  // namespace tessaron::relay::plans
