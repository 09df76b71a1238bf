#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/billing_fixture.hpp"

namespace tessaron::relay::store {
namespace {

class UsageSettlementTest : public ::testing::Test, public BillingFixture {
 protected:
  void SetUp() override {
    add_tenant("acct");
    add_tenant("other");
  }

  std::optional<CreditHoldRow> take_hold(std::string_view request_id, std::int64_t input,
                                         std::int64_t output = 0) {
    return store().preauthorize_usage_credit("acct", request_id, kAlias, kBrokerMode, input,
                                             output);
  }

  // Documents carry their request id, so two calls never share a digest.
  InsertedAuditEvent audit(std::string_view request_id, nlohmann::json event,
                           std::string_view tenant = "acct") {
    event["request_id"] = request_id;
    return store().insert_audit_event(request_id, tenant, event);
  }

  nlohmann::json debit_metadata(std::string_view request_id) {
    return protocol::parse_json_text(usage_debit(request_id)->text("metadata_json"));
  }
};

TEST_F(UsageSettlementTest, CallsTheRelayDoesNotPayForReleaseTheirHold) {
  add_price();
  grant("acct", 100'000);
  struct Case {
    const char* name;
    nlohmann::json patch;
    std::vector<std::string> erase;
    const char* reason;
  };
  const Case cases[] = {
      {"failed call", {{"audit_outcome", "failed"}}, {}, "request_failed"},
      {"failed call through a channel",
       {{"audit_outcome", "failed"}, {"channel_hash", "ch_1"}},
       {},
       "request_failed"},
      {"distribution channel with its own key",
       {{"channel_hash", "ch_1"}, {"upstream_credential_mode", "channel_gateway_token_broker"}},
       {},
       "external_billing"},
      {"the user's own upstream", {{"client_upstream_hash", "up_1"}}, {}, "external_billing"},
      {"credential mode absent", {}, {"upstream_credential_mode"}, "external_billing"},
      {"credential mode not billed",
       {{"upstream_credential_mode", "client_key"}},
       {},
       "external_billing"},
      {"zero tokens",
       {{"token_usage_prompt", 0}, {"token_usage_completion", 0}},
       {},
       "no_billable_usage"},
      {"unreadable tokens",
       {{"token_usage_prompt", "many"}, {"token_usage_completion", {{"n", 1}}}},
       {},
       "no_billable_usage"},
      {"negative tokens",
       {{"token_usage_prompt", -5}, {"token_usage_completion", -9}},
       {},
       "no_billable_usage"},
      {"token members absent",
       {},
       {"token_usage_prompt", "token_usage_completion"},
       "no_billable_usage"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-" + std::to_string(++n);
    ASSERT_TRUE(take_hold(id, 1'000));
    clock().advance_seconds(3);
    auto event = billed_event(1'000, 500);
    if (c.patch.is_object()) event.update(c.patch);
    for (const auto& key : c.erase) event.erase(key);
    const auto inserted = audit(id, event);
    EXPECT_EQ(inserted.settlement_failure, std::nullopt);
    const auto h = hold(id);
    EXPECT_EQ(h->text("status"), "released");
    EXPECT_EQ(h->text("release_reason"), c.reason);
    EXPECT_EQ(h->integer("actual_micros"), 0);
    EXPECT_EQ(h->integer("updated_at"), clock().unix_seconds());
    EXPECT_FALSE(usage_debit(id));
  }
  EXPECT_EQ(available("acct"), 100'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), n);
}

// A channel that brought no key of its own sends its calls on the platform's
// key; they settle like direct calls.
TEST_F(UsageSettlementTest, AChannelsCallOnThePlatformsKeyIsCharged) {
  add_price();
  grant("acct", 100'000);
  for (const char* mode : {"gateway_token_broker", "global_gateway_token_broker"}) {
    SCOPED_TRACE(mode);
    const std::string id = std::string("req-") + mode;
    ASSERT_TRUE(store().preauthorize_usage_credit("acct", id, kAlias, mode, 2'000, 1'000));
    auto event = billed_event(1'000, 500);
    event["channel_hash"] = "ch_1";
    event["upstream_credential_mode"] = mode;
    EXPECT_EQ(audit(id, event).settlement_failure, std::nullopt);
    const auto debit = usage_debit(id);
    ASSERT_TRUE(debit);
    EXPECT_EQ(debit->integer("delta_available_micros"), -2'000);
    EXPECT_EQ(hold(id)->text("status"), "settled");
  }
  EXPECT_EQ(available("acct"), 96'000);
  expect_ledger_matches_balance("acct");
}

TEST_F(UsageSettlementTest, AHeldCallIsBilledAtItsHoldsVersionWhateverTheAssignmentSays) {
  add_price();
  NewPriceVersion cheap;
  cheap.price_version_id = "price_cheap";
  cheap.model_alias = kAlias;
  cheap.input_price_micros_per_million = 1;
  cheap.output_price_micros_per_million = 1;
  cheap.source = "operator";
  cheap.activate_if_unassigned = false;
  store().add_price_version(cheap);
  grant("acct", 100'000);
  struct Case {
    const char* name;
    std::function<void(RelayStore&)> after_hold;
  };
  const Case cases[] = {
      {"assignment unchanged", [](RelayStore&) {}},
      {"alias re-pointed", [](RelayStore& s) { s.activate_price_version("price_cheap"); }},
      {"alias deactivated", [](RelayStore& s) { s.deactivate_model_price(kAlias); }},
  };
  int n = 0;
  std::int64_t balance = 100'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().activate_price_version(kPriceId, 0);
    const std::string id = "req-" + std::to_string(++n);
    ASSERT_TRUE(take_hold(id, 2'000, 1'000));
    c.after_hold(store());
    clock().advance_seconds(7);
    const std::int64_t event_time = clock().unix_seconds();
    EXPECT_EQ(audit(id, billed_event(1'000, 500)).settlement_failure, std::nullopt);
    balance -= 2'000;
    const auto debit = usage_debit(id);
    ASSERT_TRUE(debit);
    EXPECT_EQ(debit->integer("delta_available_micros"), -2'000);
    EXPECT_EQ(debit->integer("balance_after_micros"), balance);
    EXPECT_EQ(debit->text("price_version_id"), kPriceId);
    EXPECT_EQ(debit->text("currency"), "CNY");
    EXPECT_EQ(debit->text("idempotency_key"), "usage:acct:" + id);
    EXPECT_EQ(debit->integer("input_tokens"), 1'000);
    EXPECT_EQ(debit->integer("output_tokens"), 500);
    EXPECT_EQ(debit->text("description"), "deepseek-v4-flash 模型调用");
    EXPECT_EQ(debit->text("metadata_json"), "{\"model_alias\":\"deepseek-v4-flash\"}");
    EXPECT_EQ(debit->integer("created_at"), event_time);
    const auto h = hold(id);
    EXPECT_EQ(h->text("status"), "settled");
    EXPECT_EQ(h->integer("actual_micros"), 2'000);
    EXPECT_TRUE(h->is_null("release_reason"));
  }
  EXPECT_EQ(available("acct"), balance);
  expect_ledger_matches_balance("acct");
}

TEST_F(UsageSettlementTest, AnUnheldCallIsPricedOnlyByWhatWasInForceAtItsTime) {
  grant("acct", 100'000);
  const std::int64_t now = clock().unix_seconds();
  NewPriceVersion v;
  v.price_version_id = kPriceId;
  v.model_alias = kAlias;
  v.input_price_micros_per_million = 1'000'000;
  v.output_price_micros_per_million = 2'000'000;
  v.source = "operator";
  v.activate_if_unassigned = false;
  NewPriceVersion later = v;
  later.price_version_id = "price_later";
  later.effective_at = now + 10;
  store().add_price_version(v);
  store().add_price_version(later);
  struct Case {
    const char* name;
    std::function<void(RelayStore&)> setup;
    bool billed;
  };
  const Case cases[] = {
      {"no assignment", [](RelayStore& s) { s.deactivate_model_price(kAlias); }, false},
      {"assignment activated after the call's time",
       [&](RelayStore& s) { s.activate_price_version(kPriceId, now + 10); }, false},
      {"version effective after the call's time",
       [&](RelayStore& s) { s.activate_price_version("price_later", now - 10); }, false},
      {"assignment and version in force",
       [&](RelayStore& s) { s.activate_price_version(kPriceId, now); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(store());
    const std::string id = "req-" + std::to_string(++n);
    EXPECT_EQ(audit(id, billed_event(1'000, 500)).settlement_failure, std::nullopt);
    const auto debit = usage_debit(id);
    EXPECT_EQ(debit.has_value(), c.billed);
    if (debit) {
      EXPECT_EQ(debit->integer("delta_available_micros"), -2'000);
    }
  }
}

TEST_F(UsageSettlementTest, BackBillingNeverReachesCallsStoredBeforeTheActivation) {
  grant("acct", 100'000);
  const std::int64_t t = clock().unix_seconds();
  audit("req-before-1", billed_event(1'000, 0));
  audit("req-before-2", billed_event(1'000, 0));
  EXPECT_FALSE(usage_debit("req-before-1")) << "no price yet";
  add_price();
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT activation_audit_rowid FROM billing_price_assignments")
                ->integer("activation_audit_rowid"),
            2);
  // Events stored after the activation but never settled (as after a
  // settlement that failed), out of time order.
  auto db = raw_connection();
  for (const auto& [id, at, tenant] :
       {std::tuple{"req-after-late", t + 5, "acct"}, std::tuple{"req-after-early", t + 1, "acct"},
        std::tuple{"req-after-other", t + 2, "other"}}) {
    const auto event = billed_event(3'000, 0);
    db->execute(
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, tenant, std::string(64, 'a' + static_cast<char>(at - t)),
         protocol::canonical_json_text(event), kAlias, at});
  }
  EXPECT_EQ(store().bill_unbilled_usage("acct"), 2);
  EXPECT_FALSE(usage_debit("req-before-1"));
  EXPECT_FALSE(usage_debit("req-before-2"));
  EXPECT_FALSE(usage_debit("req-after-other"));
  const auto early = usage_debit("req-after-early");
  const auto late = usage_debit("req-after-late");
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->integer("balance_after_micros"), 97'000) << "billed first, in time order";
  EXPECT_EQ(late->integer("balance_after_micros"), 94'000);
  EXPECT_EQ(early->integer("created_at"), t + 1);
  EXPECT_EQ(store().bill_unbilled_usage("acct"), 0) << "nothing is billed twice";
  expect_ledger_matches_balance("acct");
}

TEST_F(UsageSettlementTest, FinishedHoldsAreLeftAsTheyAre) {
  add_price();
  grant("acct", 100'000);
  ASSERT_TRUE(take_hold("req-released", 1'000, 500));
  store().release_usage_credit("req-released", "nonce_already_used");
  clock().advance_seconds(5);
  audit("req-released", billed_event(1'000, 500));
  auto h = hold("req-released");
  EXPECT_EQ(h->text("status"), "released");
  EXPECT_EQ(h->text("release_reason"), "nonce_already_used");
  EXPECT_TRUE(h->is_null("actual_micros"));
  ASSERT_TRUE(usage_debit("req-released")) << "the call is still billed at its hold's price";
  EXPECT_EQ(usage_debit("req-released")->integer("delta_available_micros"), -2'000);

  // A second settlement of a settled call finds its debit and its hold
  // final: nothing moves.
  ASSERT_TRUE(take_hold("req-settled", 1'000, 500));
  audit("req-settled", billed_event(1'000, 500));
  const auto first = usage_debit("req-settled");
  const std::int64_t settled_at = hold("req-settled")->integer("updated_at");
  clock().advance_seconds(5);
  const auto again = store().transaction(TxBegin::immediate, [&](Connection& db) {
    return record_usage_billing_db(db, store().random(), clock().unix_seconds(), "req-settled",
                                   "acct", billed_event(9'000, 9'000), clock().unix_seconds(), 99);
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entry_id, first->text("entry_id"));
  h = hold("req-settled");
  EXPECT_EQ(h->integer("actual_micros"), 2'000);
  EXPECT_EQ(h->integer("updated_at"), settled_at);
  EXPECT_EQ(available("acct"), 96'000);
  expect_ledger_matches_balance("acct");
}

TEST_F(UsageSettlementTest, AnExpiredHoldIsStillSettledAtItsPrice) {
  add_price();
  grant("acct", 100'000);
  ASSERT_TRUE(take_hold("req-long", 1'000, 500));
  clock().advance_seconds(CREDIT_PREAUTHORIZATION_TTL_SECONDS + 1);
  ASSERT_TRUE(take_hold("req-sweeper", 1));
  ASSERT_EQ(hold("req-long")->text("status"), "expired");
  audit("req-long", billed_event(1'000, 500));
  const auto h = hold("req-long");
  EXPECT_EQ(h->text("status"), "settled");
  EXPECT_EQ(h->integer("actual_micros"), 2'000);
  EXPECT_TRUE(h->is_null("release_reason"));
  EXPECT_EQ(usage_debit("req-long")->integer("delta_available_micros"), -2'000);
}

// The upstream call has happened by the time its audit document arrives:
// the document is always kept, and the debit is capped rather than refused.
TEST_F(UsageSettlementTest, ACostAboveTheHoldIsChargedUpToTheHold) {
  add_price();
  grant("acct", 10'000);
  ASSERT_TRUE(take_hold("req-1", 2'000));
  const auto inserted = audit("req-1", billed_event(3'000, 0));
  EXPECT_EQ(inserted.settlement_failure, std::nullopt);
  EXPECT_TRUE(store().get_audit_event("req-1"));
  const auto debit = usage_debit("req-1");
  ASSERT_TRUE(debit);
  EXPECT_EQ(debit->integer("delta_available_micros"), -2'000);
  EXPECT_EQ(debit_metadata("req-1"),
            (nlohmann::json{{"model_alias", kAlias}, {"uncollected_micros", 1'000}}));
  EXPECT_EQ(hold("req-1")->text("status"), "settled");
  EXPECT_EQ(hold("req-1")->integer("actual_micros"), 2'000);
  EXPECT_EQ(available("acct"), 8'000);
  expect_ledger_matches_balance("acct");
}

TEST_F(UsageSettlementTest, AnExpiredHoldNoLongerProtectsTheBalance) {
  add_price();
  grant("acct", 2'000);
  ASSERT_TRUE(take_hold("req-slow", 2'000));
  clock().advance_seconds(CREDIT_PREAUTHORIZATION_TTL_SECONDS + 1);
  ASSERT_TRUE(take_hold("req-fast", 2'000)) << "the expired hold reserves nothing";
  audit("req-fast", billed_event(2'000, 0));
  ASSERT_EQ(available("acct"), 0);

  const auto inserted = audit("req-slow", billed_event(2'000, 0));
  EXPECT_EQ(inserted.settlement_failure, std::nullopt);
  const auto debit = usage_debit("req-slow");
  ASSERT_TRUE(debit) << "the debit is written even when nothing can be collected";
  EXPECT_EQ(debit->integer("delta_available_micros"), 0);
  EXPECT_EQ(debit_metadata("req-slow")["uncollected_micros"], 2'000);
  EXPECT_EQ(hold("req-slow")->text("status"), "settled");
  EXPECT_EQ(hold("req-slow")->integer("actual_micros"), 0);
  expect_ledger_matches_balance("acct");
}

// Two calls of one account each hold 17,093 micros (1,093 tokens in, 8,000
// out) and cost 16,100 (100 in, 8,000 out). The first call's hold may expire
// before the second is held: the credit it stood on is then the second
// call's, and the first call's late debit takes only what the second call's
// hold leaves.
TEST_F(UsageSettlementTest, ALateSettlementLeavesTheRunningCallsHoldsCovered) {
  add_price();
  struct Case {
    const char* name;
    std::int64_t balance;
    bool first_hold_expires;
    bool second_settles_first;
    std::int64_t first_collected;
    std::int64_t second_collected;
  };
  const Case cases[] = {
      {"expired hold settling while the other call runs", 20'000, true, false, 2'907, 16'100},
      {"expired hold settling after the other call", 20'000, true, true, 3'900, 16'100},
      {"expired hold with credit for both", 50'000, true, false, 16'100, 16'100},
      {"active hold beside the other call", 40'000, false, false, 16'100, 16'100},
  };
  constexpr std::int64_t kCost = 16'100;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tenant = "acct-late-" + std::to_string(++n);
    const std::string first = tenant + "-first";
    const std::string second = tenant + "-second";
    add_tenant(tenant);
    grant(tenant, c.balance);
    const auto hold_for = [&](const std::string& request_id) {
      return store().preauthorize_usage_credit(tenant, request_id, kAlias, kBrokerMode, 1'093,
                                               8'000);
    };
    ASSERT_TRUE(hold_for(first));
    ASSERT_EQ(hold(first)->integer("reserved_micros"), 17'093);
    clock().advance_seconds(c.first_hold_expires ? CREDIT_PREAUTHORIZATION_TTL_SECONDS + 1 : 1);
    ASSERT_TRUE(hold_for(second));
    ASSERT_EQ(hold(first)->text("status"), c.first_hold_expires ? "expired" : "active");

    const auto settle = [&](const std::string& request_id) {
      EXPECT_EQ(audit(request_id, billed_event(100, 8'000), tenant).settlement_failure,
                std::nullopt);
      const auto held = raw_connection()->query_one(
          "SELECT COALESCE(SUM(reserved_micros), 0) AS held FROM credit_preauthorizations "
          "WHERE tenant_id = ?1 AND status = 'active'",
          {tenant});
      EXPECT_GE(available(tenant), held->integer("held"))
          << "after settling " << request_id << " the running calls' holds are uncovered";
    };
    for (const auto& request_id :
         c.second_settles_first ? std::vector{second, first} : std::vector{first, second}) {
      settle(request_id);
    }

    for (const auto& [request_id, collected] :
         {std::pair{first, c.first_collected}, std::pair{second, c.second_collected}}) {
      SCOPED_TRACE(request_id);
      const auto debit = usage_debit(request_id);
      ASSERT_TRUE(debit);
      EXPECT_EQ(debit->integer("delta_available_micros"), -collected);
      const auto metadata = debit_metadata(request_id);
      if (collected < kCost) {
        EXPECT_EQ(metadata["uncollected_micros"], kCost - collected);
      } else {
        EXPECT_FALSE(metadata.contains("uncollected_micros"));
      }
      EXPECT_EQ(hold(request_id)->text("status"), "settled");
      EXPECT_EQ(hold(request_id)->integer("actual_micros"), collected);
    }
    EXPECT_EQ(available(tenant), c.balance - c.first_collected - c.second_collected);
    expect_ledger_matches_balance(tenant);
  }
}

TEST_F(UsageSettlementTest, AnUnheldCallIsChargedUpToItsSpendableCredit) {
  grant("acct", 1'100);
  grant("other", 500);
  add_price();
  ASSERT_TRUE(take_hold("req-held", 600));
  struct Case {
    const char* name;
    std::string tenant;
    std::int64_t spendable;
    std::int64_t cost;
  };
  const Case cases[] = {
      {"500 spendable, cost 800", "other", 500, 800},
      {"1,100 available with 600 held, cost 800", "acct", 500, 800},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-unheld-" + std::to_string(++n);
    audit(id, billed_event(c.cost, 0), c.tenant);
    const auto debit = usage_debit(id);
    ASSERT_TRUE(debit);
    EXPECT_EQ(debit->integer("delta_available_micros"), -c.spendable);
    EXPECT_EQ(debit_metadata(id)["uncollected_micros"], c.cost - c.spendable);
    expect_ledger_matches_balance(c.tenant);
  }
  EXPECT_EQ(available("acct"), 600) << "the other call's hold is still covered";
  EXPECT_EQ(hold("req-held")->text("status"), "active");
}

TEST_F(UsageSettlementTest, AFailedSettlementKeepsTheEventAndMovesNoMoney) {
  add_price();
  grant("acct", 10'000, "USD");
  const auto h = take_hold("req-usd", 1'000);
  ASSERT_TRUE(h) << "holds take no currency check of their own";
  EXPECT_EQ(h->currency, "CNY");
  const auto inserted = audit("req-usd", billed_event(1'000, 0));
  EXPECT_EQ(inserted.settlement_failure, "credit account currency mismatch");
  EXPECT_TRUE(store().get_audit_event("req-usd"));
  EXPECT_FALSE(usage_debit("req-usd"));
  EXPECT_EQ(hold("req-usd")->text("status"), "active");
  EXPECT_TRUE(hold("req-usd")->is_null("actual_micros"));
  EXPECT_EQ(available("acct"), 10'000);
  expect_ledger_matches_balance("acct");

  // An account the credit tables cannot hold yet: the event stays, and
  // back-billing settles it once the account exists.
  const auto orphan = audit("req-orphan", billed_event(1'000, 0), "acct_new");
  ASSERT_TRUE(orphan.settlement_failure);
  EXPECT_NE(orphan.settlement_failure->find("FOREIGN KEY"), std::string::npos)
      << *orphan.settlement_failure;
  EXPECT_TRUE(store().get_audit_event("req-orphan"));
  add_tenant("acct_new");
  grant("acct_new", 5'000);
  EXPECT_EQ(store().bill_unbilled_usage("acct_new"), 1);
  EXPECT_EQ(available("acct_new"), 4'000);
}

TEST_F(UsageSettlementTest, TokenCountsPastAnyPriceSettleCapped) {
  add_price("price_huge", kAlias, 1'000'000'000'000, 1'000'000'000'000);
  grant("acct", 10'000);
  constexpr std::int64_t kTokens = 1LL << 40;
  constexpr std::int64_t kCost = 2'199'023'255'552'000'000;
  EXPECT_EQ(audit("req-unheld", billed_event(kTokens, kTokens)).settlement_failure, std::nullopt);
  ASSERT_TRUE(usage_debit("req-unheld"));
  EXPECT_EQ(usage_debit("req-unheld")->integer("delta_available_micros"), -10'000);
  EXPECT_EQ(debit_metadata("req-unheld")["uncollected_micros"], kCost - 10'000);

  grant("acct", 10'000);
  ASSERT_TRUE(take_hold("req-held", 0)) << "a hold of one micro";
  EXPECT_EQ(audit("req-held", billed_event(kTokens, kTokens)).settlement_failure, std::nullopt);
  ASSERT_TRUE(usage_debit("req-held"));
  EXPECT_EQ(usage_debit("req-held")->integer("delta_available_micros"), -1);
  EXPECT_EQ(debit_metadata("req-held")["uncollected_micros"], kCost - 1);
  EXPECT_THROW(take_hold("req-refused", kTokens, kTokens), InsufficientCreditError);
  EXPECT_EQ(available("acct"), 9'999);
  expect_ledger_matches_balance("acct");
}

// The store's connections get a page budget of their own: max_page_count
// is a setting of one connection. A single-threaded caller reuses the
// pooled connection it gave back last, and a write group writes on the
// writers' connection, which a group's reads are served from.
void set_page_cap(RelayStore& store, std::optional<std::int64_t> extra_pages) {
  const auto cap = [&](Connection& db) {
    const std::int64_t pages = db.query_one("PRAGMA page_count")->values().front().integer();
    db.query("PRAGMA max_page_count = " +
             std::to_string(extra_pages ? pages + *extra_pages : 4294967294));
  };
  cap(*store.connect());
  store.group_writes([&] { cap(*store.connect()); });
}

void cap_new_pages(RelayStore& store, std::int64_t extra_pages) {
  set_page_cap(store, extra_pages);
}

void lift_page_cap(RelayStore& store) { set_page_cap(store, std::nullopt); }

// A full disk inside the settlement (or the seal recorded with it) makes
// SQLite roll back the whole transaction, the event with it. Whatever page
// budget the file has left, a digest that comes back names a stored event,
// and a stored event that could not be settled keeps its hold for
// back-billing.
class FullDiskRecordingTest : public UsageSettlementTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(FullDiskRecordingTest, AFullDiskNeverGivesTheDigestOfAMissingEvent) {
  const bool sealed = GetParam();
  // A long alias makes the settlement's debit need pages of its own:
  // its description and metadata both name the alias.
  const std::string alias = "model-" + std::string(3'000, 'a');
  add_price("price_long", alias);
  grant("acct", 1'000'000);
  int failed = 0;
  int billed = 0;
  std::vector<std::string> unbilled;
  for (std::int64_t extra = 0; extra <= 24; ++extra) {
    SCOPED_TRACE("new pages allowed: " + std::to_string(extra));
    const std::string id = "req-full-" + std::to_string(extra);
    ASSERT_TRUE(store().preauthorize_usage_credit("acct", id, alias, kBrokerMode, 1'000, 500));
    auto event = billed_event(1'000, 500, alias);
    event["request_id"] = id;
    cap_new_pages(store(), extra);
    std::optional<InsertedAuditEvent> inserted;
    try {
      inserted = sealed ? store().insert_and_seal_audit_event(id, "acct", event)
                        : store().insert_audit_event(id, "acct", event);
    } catch (const DatabaseError&) {
    }
    lift_page_cap(store());
    const auto stored = store().get_audit_event(id);
    if (!inserted) {
      ++failed;
      EXPECT_FALSE(stored) << "a failed insert stores nothing";
      EXPECT_EQ(hold(id)->text("status"), "active");
      continue;
    }
    ASSERT_TRUE(stored) << "the digest names an event that is not stored";
    EXPECT_EQ(stored->event_hash, inserted->event_hash);
    if (usage_debit(id)) {
      ++billed;
      EXPECT_EQ(inserted->settlement_failure, std::nullopt);
      EXPECT_EQ(hold(id)->text("status"), "settled");
    } else {
      unbilled.push_back(id);
      EXPECT_TRUE(inserted->settlement_failure);
      EXPECT_EQ(hold(id)->text("status"), "active") << "kept for back-billing";
    }
  }
  EXPECT_GT(failed, 0) << "no budget was small enough to fail the event itself";
  EXPECT_FALSE(unbilled.empty()) << "no budget failed only the settlement";
  EXPECT_GT(billed, 0) << "no budget was large enough for the whole call";

  EXPECT_EQ(store().bill_unbilled_usage("acct"), static_cast<std::int64_t>(unbilled.size()));
  for (const auto& id : unbilled) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(usage_debit(id));
    EXPECT_EQ(usage_debit(id)->integer("delta_available_micros"), -2'000);
    EXPECT_EQ(hold(id)->text("status"), "settled");
  }
  expect_ledger_matches_balance("acct");
}

INSTANTIATE_TEST_SUITE_P(Recordings, FullDiskRecordingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("with_its_seal") : std::string("alone");
                         });

// The hold of a recorded call whose settlement failed is no running
// call's: the expiry sweep leaves it to back-billing, which settles it at
// its price once the store lets it, and only once.
TEST_F(UsageSettlementTest, BackBillingSettlesRecordedCallsTheSweepLeavesActive) {
  add_price();
  grant("acct", 100'000);
  ASSERT_TRUE(take_hold("req-recorded", 1'000, 500));
  ASSERT_TRUE(take_hold("req-running", 1'000, 500));
  store().connect()->execute(
      "CREATE TRIGGER fail_debits BEFORE INSERT ON credit_ledger "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_TRUE(audit("req-recorded", billed_event(1'000, 500)).settlement_failure);
  EXPECT_TRUE(store().has_unsettled_calls());
  const auto failing = store().bill_unsettled_calls();
  EXPECT_EQ(failing.billed, 0) << "a failing pass bills nothing";
  ASSERT_EQ(failing.failures.size(), 1u) << "and names each call it could not bill";
  EXPECT_EQ(failing.failures[0].request_id, "req-recorded");
  EXPECT_EQ(failing.failures[0].reason, "disk I/O error");
  store().connect()->execute("DROP TRIGGER fail_debits");

  clock().advance_seconds(CREDIT_PREAUTHORIZATION_TTL_SECONDS + 1);
  ASSERT_TRUE(take_hold("req-sweeper", 1'000));
  EXPECT_EQ(hold("req-running")->text("status"), "expired");
  EXPECT_EQ(hold("req-recorded")->text("status"), "active");

  EXPECT_EQ(store().bill_unsettled_calls().billed, 1);
  EXPECT_FALSE(store().has_unsettled_calls()) << "the running call's hold is no recorded call";
  EXPECT_EQ(store().bill_unsettled_calls().billed, 0);
  ASSERT_TRUE(usage_debit("req-recorded"));
  EXPECT_EQ(usage_debit("req-recorded")->integer("delta_available_micros"), -2'000);
  EXPECT_EQ(hold("req-recorded")->text("status"), "settled");
  EXPECT_EQ(hold("req-sweeper")->text("status"), "active") << "a running call is not billed";
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger WHERE entry_type = 'usage_debit'"), 1);
  expect_ledger_matches_balance("acct");
}

// Back-billing writes after it reads, so it must hold the write lock from
// its first read: beside other connections that keep committing (another
// relay process on the same file, say), a pass that read first would have
// its writes refused, row after row, without waiting its turn.
TEST_F(UsageSettlementTest, BackBillingSettlesBesideOtherCommittingWriters) {
  constexpr int kRecorded = 40;
  constexpr int kWriters = 6;
  add_price();
  grant("acct", 1'000'000);
  store().connect()->execute(
      "CREATE TRIGGER fail_debits BEFORE INSERT ON credit_ledger "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  for (int i = 0; i < kRecorded; ++i) {
    const std::string id = "req-recorded-" + std::to_string(i);
    ASSERT_TRUE(take_hold(id, 1'000, 500));
    ASSERT_TRUE(audit(id, billed_event(1'000, 500)).settlement_failure);
  }
  store().connect()->execute("DROP TRIGGER fail_debits");
  raw_connection()->execute("CREATE TABLE other_writes (n INTEGER NOT NULL)");

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      auto db = raw_connection();
      while (!stop.load()) {
        db->execute("BEGIN IMMEDIATE");
        db->execute("INSERT INTO other_writes (n) VALUES (1)");
        db->execute("COMMIT");
        ++commits;
      }
    });
  }
  while (commits.load() < 5 * kWriters) std::this_thread::yield();
  const auto billed = store().bill_unsettled_calls();
  stop = true;
  for (auto& w : writers) w.join();

  EXPECT_EQ(billed.billed, kRecorded);
  EXPECT_TRUE(billed.failures.empty());
  EXPECT_FALSE(store().has_unsettled_calls());
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_preauthorizations WHERE status = 'active'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger WHERE entry_type = 'usage_debit'"),
            kRecorded);
  expect_ledger_matches_balance("acct");
}

}  // namespace
}  // namespace tessaron::relay::store
