/*
 * Holds the product catalogue documents to stored golden files, then checks rules that a golden
 * mismatch would not explain: the order of the editions, which release gates may wait, and that
 * evidence rows are built anew for a caller. The tests fetch what they need themselves, so no
 * state passes between them and their order is free. Positions matter: several checks index
 * editions, gates and rows directly, so an entry inserted in the middle means new expected numbers
 * here as well as new goldens.
 */
#include "relay/plans/product_catalogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test_support/golden_file.hpp"

namespace tessaron::relay::plans {
namespace {

using nlohmann::ordered_json;

const std::filesystem::path kGoldens = TESSARON_PLANS_GOLDEN_DIR;

TEST(ProductCatalogsTest, DocumentsMatchTheirReviewedGoldens) {
  // A fixed version text goes in, so the golden does not change with the release number.
  EXPECT_TRUE(
      test_support::matches_golden(kGoldens / "product_version_catalog.json",
                                   protocol::to_json(product_version_catalog("0.0.0-test"))));
  EXPECT_TRUE(test_support::matches_golden(
      kGoldens / "product_delivery_readiness.json",
      protocol::to_json(product_delivery_readiness_catalog("0.0.0-test"))));
}

TEST(ProductCatalogsTest, EditionsFollowThePlanOrderWithUnmergedDefaults) {
  const auto catalog = product_version_catalog("9.9.9");
  EXPECT_EQ(catalog.runtime_version, "9.9.9");
  // ASSERT ends the test on a wrong count; the loop below indexes editions by the expected list
  // and would read past a shorter one.
  ASSERT_EQ(catalog.editions.size(), 7u);
  const std::vector<std::string> expected = {"user_free",         "user_pro",
                                             "user_team",         "channel_pilot",
                                             "channel_standard",  "channel_growth_enterprise",
                                             "private_deployment"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(catalog.editions[i].code, expected[i]);
    EXPECT_EQ(catalog.editions[i].entitlements, DEFAULT_ENTITLEMENTS.at(expected[i]));
    EXPECT_EQ(catalog.editions[i].market_package.get().at("approval_gate"),
              "market_packaging_approval");
  }
  // An override a subscriber might hold never reaches the public list.
  EXPECT_FALSE(catalog.editions[6].entitlements.get().contains("max_active_devices"));
}

TEST(ProductCatalogsTest, OnlyTheOptionalGatesCarryAMilestone) {
  const auto rows = release_gate_evidence_rows();
  ASSERT_EQ(rows.size(), 10u);
  std::vector<std::string> required;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ordered_json& row = rows[i].get();
    SCOPED_TRACE(row.at("gate").get<std::string>());
    // Rows 0 to 6 are required and 7 to 9 optional, so a required gate appended at the end fails
    // here.
    EXPECT_EQ(row.contains("optional_until"), i >= 7);
    if (!row.contains("optional_until")) required.push_back(row.at("gate"));
  }

  const auto readiness = product_delivery_readiness_catalog("0.0.0-test");
  ASSERT_EQ(readiness.parallel_execution_lanes.size(), 4u);
  const ordered_json& lane = readiness.parallel_execution_lanes[3].get();
  EXPECT_EQ(lane.at("lane"), "release_gate_evidence");
  // Vectors compare in order, so the lane must name the required gates in the sequence of the
  // evidence rows.
  EXPECT_EQ(lane.at("covers").get<std::vector<std::string>>(), required);
  EXPECT_EQ(required.size(), 7u);

  ASSERT_EQ(readiness.release_gates.size(), 10u);
  for (std::size_t i = 0; i < readiness.release_gates.size(); ++i) {
    SCOPED_TRACE(readiness.release_gates[i].gate);
    EXPECT_EQ(readiness.release_gates[i].optional_until.has_value(), i >= 7);
    // Written as null on the required gates, as every nullable field is.
    const ordered_json written = protocol::to_json(readiness.release_gates[i]);
    // contains looks at the key, not the value: a null passes, a dropped key fails.
    EXPECT_TRUE(written.contains("optional_until"));
  }
}

TEST(ProductCatalogsTest, EachCallHandsOutItsOwnEvidenceTemplates) {
  auto first = release_gate_evidence_rows();
  // Were the templates shared between calls, these edits would show up in the second result.
  first[0].get()["evidence"]["status"] = "passed";
  first[0].get()["evidence"]["report_id"] = "r-1";
  const auto second = release_gate_evidence_rows();
  EXPECT_EQ(second[0].get().at("evidence").at("status"), "<passed|failed|not-run>");
  EXPECT_EQ(second[0].get().at("evidence").at("report_id"), "<config-check-report-id>");
  EXPECT_EQ(second[5].get().at("evidence").at("status"), "<approved|failed|not-run>");
}

TEST(ProductCatalogsTest, SalesMetadataCoversTheUserPlansOnly) {
  // The set ignores the order of the plans, but the seat checks below still depend on index 2.
  std::set<std::string> plans;
  for (const auto& sales : PLAN_SALES_METADATA) plans.emplace(sales.plan_code);
  EXPECT_EQ(plans, (std::set<std::string>{"user_free", "user_pro", "user_team"}));
  EXPECT_EQ(PLAN_SALES_METADATA[2].min_seats, 5);
  EXPECT_EQ(PLAN_SALES_METADATA[2].max_seats, 10);
}

}  // namespace
}  // namespace tessaron::relay::plans
