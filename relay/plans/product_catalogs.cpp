/*
 * Turns the constant product tables into the public catalogue answers, copying each row's values
 * into the response records. The edition list walks PLAN_CODES and reads the product and market
 * package tables at the same index, so those tables have to stay in catalogue order. The readiness
 * answer takes its gates from release_gate_evidence_rows and parses them into typed records, so
 * both public views of a gate come from one source. The caller supplies just the runtime version,
 * and no state is kept between calls.
 */
#include "relay/plans/product_catalogs.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "relay/plans/plan_tables.hpp"

namespace tessaron::relay::plans {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kProduct = "Tessaron AI";
// Shared by both catalogues, so they cannot report different API versions.
constexpr std::string_view kApiVersion = "2026-07";
constexpr std::string_view kManifestUrl = "/download/client/manifest";
constexpr std::string_view kEvidenceTemplateUrl = "/download/client/evidence-template";
constexpr std::string_view kToolConfigsUrl = "/download/client/tool-configs";
constexpr std::string_view kExampleRelayBaseUrl = "https://relay.example.com";

// Copies the codes, in table order, into strings the response owns. The braces select the vector's
// iterator-pair constructor, so an empty list gives an empty vector.
std::vector<std::string> texts(const tables::Codes& codes) { return {codes.begin(), codes.end()}; }

// The order of the assignments is the key order of the result, because ordered_json keeps
// insertion order.
ordered_json market_package(const tables::MarketPackageRow& row) {
  ordered_json out = ordered_json::object();
  out["launch_stage"] = row.launch_stage;
  out["pricing_model"] = row.pricing_model;
  out["sales_motion"] = row.sales_motion;
  out["billing_metric"] = row.billing_metric;
  out["included_handoff_artifacts"] = texts(row.included_handoff_artifacts);
  // A package without an upgrade path still gets the key, set to null, unlike optional_until on a
  // gate, which is left out. Both branches are wrapped in ordered_json because the conditional
  // needs one common type.
  out["upgrade_path"] =
      row.upgrade_path ? ordered_json(std::string(*row.upgrade_path)) : ordered_json(nullptr);
  out["approval_gate"] = "market_packaging_approval";
  return out;
}

// Builds the blank form for a gate's evidence: a status, the yes/no fields in row order, then the
// reference. A field name used twice in a row would overwrite the earlier value, not add a second
// key.
ordered_json evidence_template(const tables::ReleaseGateRow& row) {
  ordered_json out = ordered_json::object();
  out["status"] = row.status_placeholder;
  // The placeholder is text, not a JSON bool, so an unfilled field can be told from a real true or
  // false.
  for (std::string_view field : row.yes_no_fields) out[std::string(field)] = "<true|false>";
  out[std::string(row.reference_field)] = row.reference_placeholder;
  return out;
}

// A gate counts as required when its row has no optional_until; the codes come out in gate table
// order.
std::vector<std::string> required_gate_codes() {
  std::vector<std::string> out;
  for (const auto& row : tables::release_gates()) {
    if (!row.optional_until) out.emplace_back(row.gate);
  }
  return out;
}

}  // namespace

protocol::ProductVersionCatalogResponse product_version_catalog(std::string_view runtime_version) {
  protocol::ProductVersionCatalogResponse out;
  out.format = "tessaron-product-version-catalog-v1";
  out.product = kProduct;
  out.runtime_version = runtime_version;
  out.api_version = kApiVersion;
  out.compatible_tools = texts(tables::compatible_tools());
  out.distribution_targets = texts(tables::distribution_targets());
  out.upstream_targets = texts(tables::upstream_targets());
  const auto& products = tables::plan_products();
  const auto& packages = tables::market_packages();
  // Rows are matched by position alone. A plan inserted in one table must go at the same place in
  // the others, or an edition would show its neighbour's audience and package under its own label.
  for (std::size_t i = 0; i < PLAN_CODES.size(); ++i) {
    protocol::ProductEditionInfo edition;
    edition.code = PLAN_CODES[i].code;
    edition.label = PLAN_CODES[i].label;
    edition.audience = products[i].audience;
    edition.positioning = products[i].positioning;
    edition.market_package = market_package(packages[i]);
    edition.user_side_access = texts(products[i].user_side_access);
    edition.channel_side_access = texts(products[i].channel_side_access);
    edition.delivery_checks = texts(products[i].delivery_checks);
    // The defaults, never a subscriber's overrides: this is the public list.
    edition.entitlements = DEFAULT_ENTITLEMENTS.at(edition.code);
    out.editions.push_back(std::move(edition));
  }
  return out;
}

std::vector<protocol::JsonObject> release_gate_evidence_rows() {
  std::vector<protocol::JsonObject> out;
  for (const auto& row : tables::release_gates()) {
    ordered_json object = ordered_json::object();
    object["gate"] = row.gate;
    object["title"] = row.title;
    object["matrix_rows"] = texts(row.matrix_rows);
    object["evidence"] = evidence_template(row);
    if (row.optional_until) object["optional_until"] = *row.optional_until;
    out.emplace_back(object);
  }
  return out;
}

protocol::ProductDeliveryReadinessResponse product_delivery_readiness_catalog(
    std::string_view runtime_version) {
  protocol::ProductDeliveryReadinessResponse out;
  out.format = "tessaron-product-delivery-readiness-v1";
  out.product = kProduct;
  out.runtime_version = runtime_version;
  out.api_version = kApiVersion;
  out.compatible_tools = texts(tables::compatible_tools());
  for (const auto& row : tables::tool_rows()) {
    protocol::ToolCompatibilityInfo tool;
    tool.tool_id = row.tool_id;
    tool.tool_name = row.tool_name;
    tool.provider_type = row.provider_type;
    // The contract and release states are the same for each tool; just the identity, provider type
    // and profile checks come from the row.
    tool.local_contract_status = "verified";
    tool.non_streaming_contract_verified = true;
    tool.sse_contract_verified = true;
    tool.upstream_native_streaming_status = "pending";
    tool.formal_release_status = "pending";
    tool.profile_checks = texts(row.profile_checks);
    tool.acceptance_evidence_status = "pending_external";
    tool.acceptance_evidence_status_label = "正式验收证据待补";
    tool.acceptance_evidence_required = texts(tables::tool_acceptance_evidence_required());
    out.tool_compatibility.push_back(std::move(tool));
  }
  out.release_evidence.status = "pending";
  out.release_evidence.status_label = "本地预览，未正式发布";
  out.release_evidence.client_version = runtime_version;
  out.release_evidence.manifest_url = kManifestUrl;
  out.release_evidence.evidence_template_url = kEvidenceTemplateUrl;
  out.distribution_targets = texts(tables::distribution_targets());
  out.upstream_targets = texts(tables::upstream_targets());
  out.evidence_template_url = kEvidenceTemplateUrl;
  out.tool_configs_url = kToolConfigsUrl;
  out.manifest_url = kManifestUrl;
  // An argument list with one element per argument, so an option and its value are separate
  // entries and need no shell quoting.
  out.external_plan_command = {"keelwire-delivery-check",         "--base-url",
                               std::string(kExampleRelayBaseUrl), "--emit-external-plan",
                               "--external-plan-format",          "markdown"};
  for (const auto& lane : tables::parallel_execution_lanes()) {
    ordered_json object = ordered_json::object();
    object["lane"] = lane.lane;
    // An empty covers list stands for the required gates, so a new gate without optional_until
    // joins such a lane with no edit to the lane table.
    object["covers"] = lane.covers.empty() ? required_gate_codes() : texts(lane.covers);
    out.parallel_execution_lanes.emplace_back(object);
  }
  std::int64_t item = 0;
  for (const auto& row : tables::delivery_objectives()) {
    protocol::ProductDeliveryObjectiveInfo objective;
    // Numbering starts at 1 and follows table order: the first row gets 1, the second 2. Inserting
    // a row in the middle renumbers those after it.
    objective.objective_item = ++item;
    objective.code = row.code;
    objective.title = row.title;
    objective.local_checks = texts(row.local_checks);
    objective.recommended_smoke_checks = texts(row.recommended_smoke_checks);
    objective.external_evidence_required = texts(row.external_evidence_required);
    objective.release_gates = texts(row.release_gates);
    out.objectives.push_back(std::move(objective));
  }
  for (const protocol::JsonObject& row : release_gate_evidence_rows()) {
    out.release_gates.push_back(
        protocol::parse_record<protocol::ProductReleaseGateInfo>(row.get()));
  }
  return out;
}

}  // namespace tessaron::relay::plans
