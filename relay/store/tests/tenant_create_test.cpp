/*
 * Checks that creating a tenant twice under one id fails and leaves the first row, with its model,
 * status and token, as it was.
 */
#include <gtest/gtest.h>

#include "relay/store/tenants.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

class CreateTenantTest : public ::testing::Test, public StoreFixture {};

TEST_F(CreateTenantTest, ATakenIdIsRefusedAndKeepsItsToken) {
  auto store = open_store();
  store->create_tenant("acct_once", "sat_first", "m", 100, 1000);
  // The second call brings another token and model, so an overwrite would show in the checks
  // below.
  EXPECT_THROW(store->create_tenant("acct_once", "sat_second", "other", 1, 1), ConstraintError);
  const auto row = store->get_tenant("acct_once");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->upstream_model, "m");
  EXPECT_EQ(row->status, "active");
  EXPECT_EQ(row->disabled_reason, std::nullopt);
  EXPECT_TRUE(store->validate_vendor_token("acct_once", "sat_first").has_value());
  EXPECT_FALSE(store->validate_vendor_token("acct_once", "sat_second").has_value());
}

}  // namespace
}  // namespace tessaron::relay::store
