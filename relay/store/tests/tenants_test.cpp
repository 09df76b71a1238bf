#include <gtest/gtest.h>

#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// Accounts and their tokens live only in tables: one backend.
class TenantTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(); }
  RelayStore& store() { return *store_; }

  std::unique_ptr<RelayStore> store_;
};

TEST_F(TenantTest, BootstrapCreatesWithDefaultsAndRereadsTheRow) {
  const std::int64_t t = clock().unix_seconds();
  EXPECT_FALSE(store().tenant_exists("acct_a"));
  EXPECT_EQ(store().get_tenant("acct_a"), std::nullopt);

  store().bootstrap_tenant("acct_a", "sat_main", "secure-model");
  ASSERT_TRUE(store().tenant_exists("acct_a"));
  EXPECT_FALSE(store().tenant_exists("acct_b"));
  const auto row = store().get_tenant("acct_a");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (TenantRow{.tenant_id = "acct_a",
                             .vendor_token_hash = hash_secret("sat_main"),
                             .upstream_model = "secure-model",
                             .max_tokens_per_request = 8000,
                             .daily_token_budget = 200000,
                             .plan_code = "user_free",
                             .entitlement_overrides_json = std::nullopt,
                             .status = "active",
                             .disabled_reason = std::nullopt,
                             .created_at = t}));
  const auto stored = raw_connection()->query_one(
      "SELECT vendor_token_hash FROM tenants WHERE tenant_id = 'acct_a'");
  EXPECT_EQ(stored->text("vendor_token_hash").find("sat_main"), std::string::npos);
}

TEST_F(TenantTest, BootstrapAgainOverwritesPolicyButKeepsPlanAndCreationTime) {
  const std::int64_t t = clock().unix_seconds();
  store().bootstrap_tenant("acct_a", "sat_one", "model-one", 100, 1000, "disabled", "paused");
  raw_connection()->execute(
      "UPDATE tenants SET plan_code = 'user_pro', entitlement_overrides_json = '{\"x\":1}' "
      "WHERE tenant_id = 'acct_a'");

  clock().advance_seconds(500);
  store().bootstrap_tenant("acct_a", "sat_two", "model-two");
  const auto row = store().get_tenant("acct_a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->vendor_token_hash, hash_secret("sat_two"));
  EXPECT_EQ(row->upstream_model, "model-two");
  EXPECT_EQ(row->max_tokens_per_request, 8000) << "each start resets the per-request limit";
  EXPECT_EQ(row->daily_token_budget, 200000);
  EXPECT_EQ(row->status, "active");
  EXPECT_EQ(row->disabled_reason, std::nullopt) << "the reason is reset with the status";
  EXPECT_EQ(row->plan_code, "user_pro");
  EXPECT_EQ(row->entitlement_overrides_json, "{\"x\":1}");
  EXPECT_EQ(row->created_at, t);

  store().bootstrap_tenant("acct_a", "sat_two", "model-two", 0, 0, "disabled", "");
  const auto zeroed = store().get_tenant("acct_a");
  EXPECT_EQ(zeroed->max_tokens_per_request, 0) << "given values apply, 0 included";
  EXPECT_EQ(zeroed->daily_token_budget, 0);
  EXPECT_EQ(zeroed->disabled_reason, "");
}

}  // namespace
}  // namespace tessaron::relay::store
