/*
 * Checks the account views a store builds from its audit events: operator summaries and details,
 * and a user's own call items and usage sums. Each test adds tenants through the billing fixture,
 * moves a settable clock to give events distinct times, records events, and compares the views
 * with sums worked out by hand. Sealing between two inserts makes one event verified and leaves
 * the next pending, so both states appear in a single answer.
 */
#include "relay/store/account_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/api/accounts_records.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/tenants.hpp"
#include "relay/store/tests/billing_fixture.hpp"

namespace tessaron::relay::store {
namespace {

class AccountHistoryTest : public ::testing::Test, public BillingFixture {
 protected:
  // The first number is 86,400 times 20,513, a UTC midnight, and the hour puts the clock at 01:00.
  // The few seconds a test adds stay within that day, so all its requests count towards the daily
  // use.
  void SetUp() override { clock().set_unix_seconds(1'772'323'200 + 3'600); }
  void audit(std::string_view tenant, const std::string& id, nlohmann::json event) {
    // The id goes into the document as well. Events are unique by digest, so two calls with equal
    // fields would otherwise be refused as the same document.
    event["request_id"] = id;
    store().insert_audit_event(id, tenant, event);
  }
  // Billable, with tokens, but the alias has no price.
  static nlohmann::json with_mode() {
    return {{"upstream_credential_mode", "gateway_token_broker"},
            {"model_alias", "unpriced"},
            {"token_usage_prompt", 20}};
  }
};

TEST_F(AccountHistoryTest, SummariesCountAndOrder) {
  for (const auto* id : {"acct-a", "acct-b", "acct-c"}) {
    add_tenant(id);
    // One second apart, so that newest first has a single right answer.
    clock().advance_seconds(1);
  }
  store().update_tenant_policy(
      "acct-b", TenantPolicyUpdate{.status = "disabled", .disabled_reason = "abuse"});
  audit("acct-a", "req-1", {{"token_usage", 300}});
  clock().advance_seconds(5);
  // A count given as text is still added: 300 + 200 = 500. The total of 900 must not show up in
  // any sum.
  audit("acct-a", "req-2", {{"token_usage", "200"}, {"token_usage_total", 900}});

  const auto all = store().admin_account_summaries();
  EXPECT_EQ(all.total, 3);
  std::vector<std::string> ids;
  for (const auto& s : all.items) ids.push_back(s.account_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"acct-c", "acct-b", "acct-a"}));
  const auto& a = all.items[2];
  EXPECT_EQ(a.request_count, 2);
  EXPECT_EQ(a.token_usage_total, 500);  // budgets read `token_usage` only
  EXPECT_EQ(a.daily_token_used, 500);
  EXPECT_EQ(a.daily_token_remaining, DEFAULT_DAILY_TOKEN_BUDGET - 500);
  EXPECT_EQ(a.last_request_at, clock().unix_seconds());
  EXPECT_EQ(a.default_model, "deepseek-v4-flash");
  EXPECT_EQ(all.items[0].last_request_at, std::nullopt);

  const auto disabled = store().admin_account_summaries(100, 0, "disabled");
  EXPECT_EQ(disabled.total, 1);
  ASSERT_EQ(disabled.items.size(), 1u);
  EXPECT_EQ(disabled.items[0].disabled_reason, "abuse");
  // One item after skipping one: the middle account of three. The total still counts the full
  // list, so a pager can tell how many pages there are.
  const auto paged = store().admin_account_summaries(1, 1);
  EXPECT_EQ(paged.total, 3);
  ASSERT_EQ(paged.items.size(), 1u);
  EXPECT_EQ(paged.items[0].account_id, "acct-b");

  EXPECT_EQ(store().account_status("acct-missing"), std::nullopt);
  EXPECT_EQ(store().account_status("acct-a")->request_count, 2);
  EXPECT_EQ(store().admin_account_detail("acct-missing"), std::nullopt);
}

TEST_F(AccountHistoryTest, DetailAndRequestItems) {
  add_tenant("acct");
  // Odd values on purpose: a total of 0 gives way to the older count of 120, the text "true" is
  // not taken as true, and the role count that is no number is dropped.
  audit("acct", "req-1",
        {{"token_usage_total", 0},
         {"token_usage", 120},
         {"client_tool", "claude_code"},
         {"streaming_requested", "true"},
         {"request_role_counts", {{"user", 2}, {"bad", "x"}}}});
  // Runs between the two inserts, so req-1 has a proof and req-2 has none. That is the difference
  // the `verified` checks below look for.
  store().seal_pending_merkle_batch();
  clock().advance_seconds(1);
  audit("acct", "req-2", {{"token_usage_total", 40}, {"streaming_requested", true}});
  auto detail = store().admin_account_detail("acct");
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->upstream_credential_configured);
  EXPECT_EQ(detail->upstream_api_key_hash, std::nullopt);
  ASSERT_EQ(detail->recent_requests.size(), 2u);
  const auto& newest = detail->recent_requests[0];
  const auto& oldest = detail->recent_requests[1];
  EXPECT_EQ(newest.request_id, "req-2");
  EXPECT_TRUE(newest.streaming_requested);
  EXPECT_FALSE(newest.verified);
  EXPECT_EQ(oldest.token_usage, 120);
  EXPECT_FALSE(oldest.streaming_requested);
  EXPECT_TRUE(oldest.verified);
  EXPECT_EQ(oldest.request_role_counts.get().dump(), "{\"user\":2}");

  store().upsert_upstream_credential(
      "acct", UpstreamCredentialFields{.upstream_base_url = "https://up.example/v1",
                                       .upstream_base_url_hash = "uh",
                                       .api_key_ciphertext = "c",
                                       .api_key_nonce = "n",
                                       .api_key_hash = "kh",
                                       .status = "active"});
  // Read again, because `detail` is a copy made before the credential was stored.
  detail = store().admin_account_detail("acct");
  EXPECT_TRUE(detail->upstream_credential_configured);
  EXPECT_EQ(detail->upstream_credential_status, "active");
  EXPECT_EQ(detail->upstream_base_url_hash, "uh");
  EXPECT_EQ(detail->upstream_api_key_hash, "kh");
  EXPECT_EQ(store().account_request_items("acct", 1).size(), 1u);
}

// Three calls ten seconds apart: one billed and sealed, one on a channel, one that counts as
// billable but has no price. Only the first gets a debit.
TEST_F(AccountHistoryTest, CallItemsFromStoredRowsDebitsAndBatches) {
  add_tenant("acct");
  add_price();
  grant("acct", 100'000);
  const std::int64_t start = clock().unix_seconds();
  audit("acct", "req-billed", billed_event(1'000, 500));
  store().seal_pending_merkle_batch();
  clock().advance_seconds(10);
  audit("acct", "req-channel",
        {{"channel_hash", "ch"},
         {"token_usage", 5},
         {"token_usage_prompt", 3},
         {"request_ciphertext_bytes", 70},
         {"encrypted_response_bytes", -4}});
  clock().advance_seconds(10);
  audit("acct", "req-pending", with_mode());

  const auto page = store().portal_user_call_items("acct");
  EXPECT_EQ(page.total, 3);
  ASSERT_EQ(page.items.size(), 3u);
  // What each row shows the user is the call history's to say; here, that
  // each row carries what it is built from.
  EXPECT_EQ(page.items[0].request_id, "req-pending");
  EXPECT_FALSE(page.items[0].debit.has_value());
  EXPECT_EQ(page.items[1].request_id, "req-channel");
  EXPECT_FALSE(page.items[1].debit.has_value());
  EXPECT_EQ(nlohmann::json::parse(page.items[1].event_json).at("channel_hash"), "ch");
  const auto& billed = page.items[2];
  ASSERT_TRUE(billed.debit.has_value());
  EXPECT_EQ(billed.debit->delta_available_micros, -2'000);
  EXPECT_EQ(billed.debit->currency, "CNY");
  EXPECT_EQ(billed.debit->price_version_id, std::string(kPriceId));
  EXPECT_TRUE(
      verified_merkle_event(billed.event_hash, billed.merkle_root, billed.merkle_proof_json));
  EXPECT_EQ(billed.model_alias_column, std::string(kAlias));

  // The lower bound includes its own second: the channel call at start + 10 and the pending one at
  // start + 20 match, so the total is 2, while the limit of 1 returns only the newer.
  const auto since = store().portal_user_call_items("acct", 1, 0, start + 10);
  EXPECT_EQ(since.total, 2);
  ASSERT_EQ(since.items.size(), 1u);
  EXPECT_EQ(since.items[0].request_id, "req-pending");
  EXPECT_EQ(store().portal_user_call_items("acct", 50, 2).items.at(0).request_id, "req-billed");

  const auto sums = store().portal_user_call_usage_summary("acct");
  // The prompt counts of all three calls add up to 1,023, unpriced and channel calls included. The
  // response size of -4 adds nothing to the sum below, and a start of start + 11 leaves only the
  // last call's 20.
  EXPECT_EQ(sums.input_tokens, 1'000 + 3 + 20);
  EXPECT_EQ(sums.output_tokens, 500);
  EXPECT_EQ(sums.request_ciphertext_bytes, 70);
  EXPECT_EQ(sums.response_ciphertext_bytes, 0);
  EXPECT_EQ(store().portal_user_call_usage_summary("acct", start + 11).input_tokens, 20);
}

}  // namespace
}  // namespace tessaron::relay::store
