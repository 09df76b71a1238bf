/*
 * Exercises the store's credit accounting from end to end: pricing usage, choosing a price
 * version, reserving credit before a request, and writing ledger entries that move an account's
 * balance. The tests share one fixture with two tenants and a clock they set by hand, so every age
 * and effective time is exact. A typical test adds a price, grants credit, takes holds against it,
 * then reads the rows back through a second raw connection or the fixture's helpers. Refusals are
 * checked twice, by their message and by the absence of any trace in the tables. The last tests
 * run the same operations from several threads.
 */
#include "relay/store/credit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/billing_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// Largest signed 64-bit value. Costs saturate at it, while a ledger entry that would push a
// balance beyond it is refused.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The cost is N / 1,000,000 rounded up, where N = input × input price + output × output price,
// then raised to at least 1 and capped at INT64_MAX. First case: 1,000 × 1,000,000 + 500 ×
// 2,000,000 = 2,000,000,000, which gives 2,000 micros.
TEST(UsageCost, RoundsUpToWholeMicrosWithAMinimumOfOne) {
  struct Case {
    const char* name;
    std::int64_t input, output, input_price, output_price, cost;
  };
  // The rows cluster around the edges. N of 1,000,000 costs 1 but 1,000,001 costs 2. Negative
  // inputs are replaced by zero before multiplying, so -1,000 in and 1,000 out at 3,000,000 costs
  // 3,000 rather than something smaller. The 2^40 row has an N far beyond 64 bits although its
  // cost fits, so N needs a wider type or an overflow-aware calculation.
  const Case cases[] = {
      {"1,000 in and 500 out at 1 and 2 CNY per million", 1000, 500, 1'000'000, 2'000'000, 2000},
      {"one token at one micro per million", 1, 0, 1, 0, 1},
      {"any usage at a price of zero", 5000, 7000, 0, 0, 1},
      {"no usage at all", 0, 0, 1'000'000, 1'000'000, 1},
      {"negative counts count zero", -1000, 1000, 1'000'000, 3'000'000, 3000},
      {"both negative", -5, -7, 1'000'000, 1'000'000, 1},
      {"negative prices count zero", 1000, 1000, -5'000'000, 2'000'000, 2000},
      {"N of 999,999", 999'999, 0, 1, 0, 1},
      {"N of exactly one million", 1'000'000, 0, 1, 0, 1},
      {"N of 1,000,001", 1'000'001, 0, 1, 0, 2},
      {"N of 2,000,001", 1, 2'000'000, 1, 1, 3},
      {"2^40 each way at 10^12 per million: N past 64 bits, cost within", 1LL << 40, 1LL << 40,
       1'000'000'000'000, 1'000'000'000'000, 2'199'023'255'552'000'000},
      {"cost of exactly INT64_MAX", kMax, 0, 1'000'000, 0, kMax},
      {"cost just past INT64_MAX saturates", kMax, 0, 1'000'001, 0, kMax},
      {"every factor at INT64_MAX saturates", kMax, kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage_cost_micros(c.input, c.output, c.input_price, c.output_price), c.cost);
  }
}

// The mode is compared exactly: an empty string, a capital letter or a trailing space makes it
// non-billable, and then no hold is taken.
TEST(CreditModes, OnlyTheTwoBrokerModesAreBilled) {
  EXPECT_TRUE(is_billable_credential_mode("gateway_token_broker"));
  EXPECT_TRUE(is_billable_credential_mode("global_gateway_token_broker"));
  for (std::string_view mode :
       {"", "client_key", "Gateway_token_broker", "gateway_token_broker "}) {
    EXPECT_FALSE(is_billable_credential_mode(mode)) << mode;
  }
}

// Members are public because the sweep test calls hold_for and store() through a plain CreditTest
// reference from inside a derived test class, which protected access would not allow.
class CreditTest : public ::testing::Test, public BillingFixture {
 public:
  // Adding a tenant does not create its credit account. That row appears with the first ledger
  // entry, which lets later tests check that a refusal left no account behind.
  void SetUp() override {
    add_tenant("acct_a");
    add_tenant("acct_b");
  }

  // Takes a hold under the fixture's alias and a billable mode. At the default price of
  // add_price() an input token costs 1 micro and an output token 2, so the input count can be read
  // as the amount reserved. An empty result means no hold applied; too little credit or a used
  // request id throws instead.
  std::optional<CreditHoldRow> hold_for(std::string_view request_id, std::int64_t input,
                                        std::int64_t output = 0,
                                        std::string_view tenant = "acct_a") {
    return store().preauthorize_usage_credit(tenant, request_id, kAlias, kBrokerMode, input,
                                             output);
  }

  // The hold must exist, because the lookup result is dereferenced without a check.
  std::string status_of(std::string_view request_id) { return hold(request_id)->text("status"); }
};

// --- Price versions ---

TEST_F(CreditTest, AddingAVersionStoresItOnceAndAssignsAnUnassignedAlias) {
  NewPriceVersion v;
  v.price_version_id = "price_a1";
  v.model_alias = "alias-a";
  v.input_price_micros_per_million = -5;
  v.output_price_micros_per_million = 2'000'000;
  v.source = "operator";
  v.effective_at = 100;
  // The alias has no assignment yet, so this call both stores the version and makes it the active
  // one.
  const auto first = store().add_price_version(v);
  EXPECT_EQ(first.input_price_micros_per_million, 0) << "a negative price is stored as 0";
  EXPECT_EQ(first.output_price_micros_per_million, 2'000'000);
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.created_at, clock().unix_seconds());
  EXPECT_TRUE(first.is_active);
  EXPECT_EQ(first.activated_at, 100) << "activated from the version's effective time";

  // The same id again with other content: the stored version is answered
  // unchanged, and a second version leaves the assignment where it is.
  clock().advance_seconds(10);
  v.output_price_micros_per_million = 9;
  v.source = "changed";
  const auto again = store().add_price_version(v);
  EXPECT_EQ(again.output_price_micros_per_million, 2'000'000);
  EXPECT_EQ(again.source, "operator");
  // The clock moved 10 seconds between the two calls, so an equal created_at shows that the stored
  // row was not rewritten.
  EXPECT_EQ(again.created_at, first.created_at);
  v.price_version_id = "price_a2";
  // A new version for an alias that already has an assignment is stored but stays inactive;
  // switching to it takes an explicit activation.
  const auto second = store().add_price_version(v);
  EXPECT_FALSE(second.is_active);
  EXPECT_EQ(second.activated_at, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM billing_price_assignments"), 1);
}

// When the id already exists, the alias passed in is ignored for the assignment too. Using it
// would bill claimed-alias at a version stored for stored-alias.
TEST_F(CreditTest, AnExistingIdIsAssignedUnderItsStoredAlias) {
  NewPriceVersion v;
  v.price_version_id = "price_x";
  v.model_alias = "stored-alias";
  v.source = "operator";
  // Stores the version without an assignment, so that the second call finds an existing id whose
  // alias is still unassigned.
  v.activate_if_unassigned = false;
  store().add_price_version(v);
  EXPECT_EQ(count("SELECT COUNT(*) FROM billing_price_assignments"), 0);

  v.model_alias = "claimed-alias";
  v.activate_if_unassigned = true;
  const auto item = store().add_price_version(v);
  EXPECT_EQ(item.model_alias, "stored-alias");
  EXPECT_TRUE(item.is_active);
  const auto assignment = raw_connection()->query_one(
      "SELECT model_alias, active_price_version_id FROM billing_price_assignments");
  EXPECT_EQ(assignment->text("model_alias"), "stored-alias");
  EXPECT_EQ(assignment->text("active_price_version_id"), "price_x");
}

TEST_F(CreditTest, ActivationRepointsTheAliasAndRecordsTheLastAuditRow) {
  add_price("price_old");
  // Two audit rows in a fresh database get rowids 1 and 2, which is where the 2 expected in
  // activation_audit_rowid comes from.
  store().insert_audit_event("req-1", "acct_a", {{"n", 1}});
  store().insert_audit_event("req-2", "acct_a", {{"n", 2}});
  NewPriceVersion v;
  v.price_version_id = "price_new";
  v.model_alias = kAlias;
  v.source = "operator";
  v.status = "approved";
  v.effective_at = clock().unix_seconds();
  v.activate_if_unassigned = false;
  store().add_price_version(v);

  // The explicit time ends up as both the activation time and the assignment's updated_at, in
  // place of the clock's current time.
  const auto item = store().activate_price_version("price_new", 5000);
  EXPECT_TRUE(item.is_active);
  EXPECT_EQ(item.activated_at, 5000);
  const auto a = raw_connection()->query_one("SELECT * FROM billing_price_assignments");
  EXPECT_EQ(a->text("active_price_version_id"), "price_new");
  EXPECT_EQ(a->integer("activation_audit_rowid"), 2);
  EXPECT_EQ(a->integer("updated_at"), 5000);

  // An earlier version can be activated again; the alias's assignment simply points back to it.
  const auto now_item = store().activate_price_version("price_old");
  EXPECT_EQ(now_item.activated_at, clock().unix_seconds()) << "default time is now";

  try {
    store().activate_price_version("price_missing");
    FAIL() << "an unknown version activated";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.key(), "price_missing");
  }

  // The result tells whether there was an assignment to remove, so a second call for the same
  // alias answers false.
  EXPECT_TRUE(store().deactivate_model_price(kAlias));
  EXPECT_FALSE(store().deactivate_model_price(kAlias));
  EXPECT_EQ(count("SELECT COUNT(*) FROM billing_price_versions"), 2) << "versions stay";
}

// Aliases sort ascending and, within one alias, later creation times come first. price_a3 and
// price_a2 share the time 300 and price_a3 is added first, so breaking the tie by latest insertion
// would wrongly put price_a2 ahead.
TEST_F(CreditTest, ListingOrdersByAliasThenNewestAndFilters) {
  const auto add = [&](std::string id, std::string alias, std::int64_t at) {
    clock().set_unix_seconds(at);
    NewPriceVersion v;
    v.price_version_id = id;
    v.model_alias = alias;
    v.source = "operator";
    store().add_price_version(v);
  };
  add("price_b1", "beta", 100);
  add("price_a1", "alpha", 100);
  add("price_a3", "alpha", 300);
  add("price_a2", "alpha", 300);
  add("price_b2", "beta", 200);
  std::vector<std::string> ids;
  for (const auto& item : store().list_price_versions()) ids.push_back(item.price_version_id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"price_a3", "price_a2", "price_a1", "price_b2", "price_b1"}));
  ids.clear();
  for (const auto& item : store().list_price_versions("beta")) {
    ids.push_back(item.price_version_id);
    // price_b1 was the first version for beta and took the assignment. price_b2 is newer and
    // listed first, yet it is not active.
    EXPECT_EQ(item.is_active, item.price_version_id == "price_b1");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"price_b2", "price_b1"}));
  EXPECT_TRUE(store().list_price_versions("gamma").empty());
}

// --- Holds ---

TEST_F(CreditTest, NoHoldWithoutABillableModeOrACurrentPrice) {
  grant("acct_a", 10'000);
  {
    // A non-billable call does no database work at all: with the write lock
    // taken elsewhere it still answers at once.
    auto blocker = raw_connection();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
    blocker->execute("BEGIN IMMEDIATE");
    EXPECT_EQ(store().preauthorize_usage_credit("acct_a", "req-own", kAlias, "client_key", 10, 10),
              std::nullopt);
    // The lock has to go before the test continues, since the price versions added below are
    // written through the store's own connection.
    blocker->execute("ROLLBACK");
  }
  EXPECT_EQ(hold_for("req-no-price", 10), std::nullopt) << "no assignment";

  const std::int64_t now = clock().unix_seconds();
  NewPriceVersion later;
  later.price_version_id = "price_later";
  later.model_alias = kAlias;
  later.input_price_micros_per_million = 1'000'000;
  later.source = "operator";
  later.effective_at = now + 60;
  // This version is assigned at once, because the alias had none, but its effective time lies 60
  // seconds ahead. Being assigned is therefore not enough for a hold.
  store().add_price_version(later);
  EXPECT_EQ(hold_for("req-not-effective", 10), std::nullopt) << "version effective later";

  NewPriceVersion current = later;
  current.price_version_id = "price_current";
  current.effective_at = 0;
  current.activate_if_unassigned = false;
  store().add_price_version(current);
  // Now the other condition fails by itself: the version has been effective since 0, but its
  // assignment starts in 60 seconds.
  store().activate_price_version("price_current", now + 60);
  EXPECT_EQ(hold_for("req-not-activated", 10), std::nullopt) << "assignment activated later";

  // The clock lands exactly on the activation time, so the hold below shows that the start is
  // inclusive.
  clock().advance_seconds(60);
  const auto h = hold_for("req-held", 10);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->price_version_id, "price_current");
  // The earlier calls that returned no hold left no row either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_preauthorizations"), 1);
}

TEST_F(CreditTest, AHoldReservesUpToTheSpendableCreditAndNotAMicroMore) {
  add_price();
  grant("acct_a", 10'000);
  const std::int64_t t0 = clock().unix_seconds();
  ASSERT_TRUE(hold_for("req-old", 3'000));
  // One second past the lifetime, which makes req-old due for expiry in the next sweep.
  clock().set_unix_seconds(t0 + CREDIT_PREAUTHORIZATION_TTL_SECONDS + 1);

  // The old hold would expire in the sweep, but a refused hold keeps
  // nothing, its sweep included.
  try {
    // 10,001 exceeds the whole balance, so it is refused even with the 3,000 of req-old freed. The
    // sweep and the hold share one transaction, and the exception rolls both back.
    hold_for("req-over", 10'001);
    FAIL() << "a hold past the balance was taken";
  } catch (const InsufficientCreditError& e) {
    EXPECT_STREQ(e.what(), "insufficient unified credit");
  }
  EXPECT_EQ(status_of("req-old"), "active");
  EXPECT_FALSE(hold("req-over"));

  // Costs 9,000 × 1 + 500 × 2 = 10,000, the full balance. It fits because the sweep in this same
  // call expires req-old first; with its 3,000 still reserved, just 7,000 would be spendable.
  const auto h = hold_for("req-exact", 9'000, 500);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->reserved_micros, 10'000);
  EXPECT_EQ(h->status, "active");
  EXPECT_EQ(h->currency, "CNY");
  EXPECT_EQ(h->price_version_id, kPriceId);
  EXPECT_EQ(h->actual_micros, std::nullopt);
  EXPECT_EQ(h->created_at, clock().unix_seconds());
  EXPECT_EQ(h->updated_at, clock().unix_seconds());
  EXPECT_EQ(status_of("req-old"), "expired");
  EXPECT_THROW(hold_for("req-one-more", 1), InsufficientCreditError);

  // An account the store never saw gets no row from a refused hold.
  EXPECT_THROW(hold_for("req-new", 1, 0, "acct_b"), InsufficientCreditError);
  EXPECT_FALSE(account("acct_b"));
}

// Request ids are unique across all tenants and all hold states. A released or expired hold no
// longer reserves credit, but its id stays taken, so a request cannot be held a second time under
// it.
TEST_F(CreditTest, ARequestIdIsHeldOnceWhateverBecameOfTheFirstHold) {
  add_price();
  grant("acct_a", 100'000);
  grant("acct_b", 100'000);
  ASSERT_TRUE(hold_for("req-active", 10));
  ASSERT_TRUE(hold_for("req-released", 10));
  store().release_usage_credit("req-released", "nonce_already_used");
  ASSERT_TRUE(hold_for("req-expired", 10));
  // The status is set directly because moving the clock past the lifetime would also make
  // req-active due for expiry.
  raw_connection()->execute(
      "UPDATE credit_preauthorizations SET status = 'expired' WHERE request_id = 'req-expired'");
  ASSERT_TRUE(hold_for("req-settled", 10));
  // Inserting a billed audit event under the same request id is what settles the hold.
  store().insert_audit_event("req-settled", "acct_a", billed_event(10, 0));
  ASSERT_EQ(status_of("req-settled"), "settled");

  for (const char* id : {"req-active", "req-released", "req-expired", "req-settled"}) {
    for (const char* tenant : {"acct_a", "acct_b"}) {
      SCOPED_TRACE(std::string(id) + " for " + tenant);
      try {
        hold_for(id, 10, 0, tenant);
        FAIL() << "held twice";
      } catch (const CreditPreauthorizationConflictError& e) {
        EXPECT_STREQ(e.what(), "credit preauthorization request already exists");
      }
    }
  }
  // Four ids tried for two tenants make eight refused attempts, none of which added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_preauthorizations"), 4);
}

// Freezing moves 6,000 out of the available balance, leaving 4,000: a hold of 4,001 is refused and
// one of 4,000 is taken.
TEST_F(CreditTest, FrozenCreditIsNotSpendable) {
  add_price();
  grant("acct_a", 10'000);
  store().apply_admin_credit_action("acct_a", "freeze", 6'000, "CNY", "acct_a:freeze-1",
                                    "hold back");
  EXPECT_THROW(hold_for("req-1", 4'001), InsufficientCreditError);
  EXPECT_TRUE(hold_for("req-2", 4'000));
}

// Release is a one-way step from active. A repeated call answers false and keeps the first reason,
// and an unknown id answers false rather than throwing.
TEST_F(CreditTest, ReleasingChangesOnlyAnActiveHold) {
  add_price();
  grant("acct_a", 10'000);
  ASSERT_TRUE(hold_for("req-1", 100));
  clock().advance_seconds(5);
  EXPECT_TRUE(store().release_usage_credit("req-1", "nonce_already_used"));
  const auto h = hold("req-1");
  EXPECT_EQ(h->text("status"), "released");
  EXPECT_EQ(h->text("release_reason"), "nonce_already_used");
  EXPECT_EQ(h->integer("updated_at"), clock().unix_seconds());
  EXPECT_FALSE(store().release_usage_credit("req-1", "again"));
  EXPECT_EQ(hold("req-1")->text("release_reason"), "nonce_already_used");
  EXPECT_FALSE(store().release_usage_credit("req-unknown", "x"));
}

// The sweep covers every tenant's holds: here acct_b's operations expire a hold of acct_a. A hold
// expires when it is strictly older than 7,200 seconds, so it survives at 7,200 and is gone at
// 7,201.
TEST_F(CreditTest, TheSweepExpiresHoldsPastTwoHoursWhoeverRunsIt) {
  add_price();
  grant("acct_a", 100'000);
  grant("acct_b", 100'000);
  struct Case {
    const char* name;
    std::function<void(CreditTest&, int)> run_sweep;
  };
  const Case cases[] = {
      {"a hold", [](CreditTest& t,
                    int n) { t.hold_for("req-sweeper-" + std::to_string(n), 1, 0, "acct_b"); }},
      {"a credit action",
       [](CreditTest& t, int n) {
         t.store().apply_admin_credit_action("acct_b", "grant", 1, "CNY",
                                             "acct_b:sweep-" + std::to_string(n), "sweep");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-swept-" + std::to_string(++n);
    // Read afresh on each pass, since the previous pass left the clock 7,201 seconds further on.
    const std::int64_t t0 = clock().unix_seconds();
    ASSERT_TRUE(hold_for(id, 100));
    // Spelled as a number rather than through CREDIT_PREAUTHORIZATION_TTL_SECONDS, so a change to
    // that constant shows up here.
    clock().set_unix_seconds(t0 + 7200);
    // The pair 2n and 2n + 1 gives 2 and 3 in the first pass and 4 and 5 in the second. Every
    // sweeper thus has a fresh request id or idempotency key and is not rejected or answered as a
    // repeat.
    c.run_sweep(*this, 2 * n);
    EXPECT_EQ(status_of(id), "active") << "7,200 s old";
    clock().set_unix_seconds(t0 + 7201);
    c.run_sweep(*this, 2 * n + 1);
    const auto h = hold(id);
    EXPECT_EQ(h->text("status"), "expired") << "7,201 s old";
    EXPECT_EQ(h->text("release_reason"), "reservation_expired");
    EXPECT_EQ(h->integer("updated_at"), t0 + 7201);
    // An expired hold records no actual cost, as nothing was charged for it.
    EXPECT_TRUE(h->is_null("actual_micros"));
  }
}

// --- Ledger append ---

TEST_F(CreditTest, AppendingWritesOneEntryAndMovesTheBalanceWithIt) {
  const std::int64_t now = clock().unix_seconds();
  NewCreditEntry e;
  e.tenant_id = "acct_a";
  e.idempotency_key = "topup:1";
  e.entry_type = "topup";
  e.delta_available_micros = 5'000;
  e.input_tokens = -4;
  e.description = "充值";
  // The keys are given out of order on purpose: the stored text has them sorted, without spaces
  // and with non-ASCII characters unescaped.
  e.metadata = nlohmann::json{{"zeta", 1}, {"alpha", "两"}};
  e.created_at = now - 1000;
  // The append works on the caller's connection, so the caller supplies the transaction that keeps
  // the entry and the balance change together.
  const auto row = store().transaction(TxBegin::immediate, [&](Connection& db) {
    return append_credit_entry_db(db, store().random(), now, e);
  });
  EXPECT_EQ(row.entry_id.size(), 4u + 24u);
  EXPECT_EQ(row.entry_id.substr(0, 4), "led_");
  EXPECT_EQ(row.entry_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(row.balance_after_micros, 5'000);
  EXPECT_EQ(row.frozen_after_micros, 0);
  EXPECT_EQ(row.input_tokens, 0) << "token counts are clamped";
  EXPECT_EQ(row.created_at, now - 1000) << "the entry keeps its business time";
  EXPECT_EQ(row.currency, "CNY");
  EXPECT_EQ(
      raw_connection()
          ->query_one("SELECT metadata_json FROM credit_ledger WHERE entry_id = ?1", {row.entry_id})
          ->text("metadata_json"),
      "{\"alpha\":\"两\",\"zeta\":1}");
  const auto a = account("acct_a");
  EXPECT_EQ(a->available_micros, 5'000);
  EXPECT_EQ(a->updated_at, now) << "the account's update is wall time";
  EXPECT_EQ(a->currency, "CNY");

  const auto item = ledger_item(row);
  EXPECT_EQ(item.entry_id, row.entry_id);
  EXPECT_EQ(item.entry_type, "topup");
  EXPECT_EQ(item.delta_available_micros, 5'000);
  EXPECT_EQ(item.balance_after_micros, 5'000);
  EXPECT_EQ(item.description, "充值");
}

// Idempotency keys are shared by all accounts at this level. A known key returns the stored entry
// without comparing tenant, type, amount or currency; the operator actions add that comparison
// themselves.
TEST_F(CreditTest, AnExistingKeyAnswersItsEntryEvenForAnotherAccount) {
  grant("acct_a", 1'000);
  NewCreditEntry first;
  first.tenant_id = "acct_a";
  first.idempotency_key = "shared-key";
  first.entry_type = "topup";
  first.delta_available_micros = 700;
  first.description = "a";
  const auto append = [&](const NewCreditEntry& e) {
    return store().transaction(TxBegin::immediate, [&](Connection& db) {
      return append_credit_entry_db(db, store().random(), clock().unix_seconds(), e);
    });
  };
  const auto original = append(first);
  NewCreditEntry other = first;
  other.tenant_id = "acct_b";
  other.entry_type = "refund";
  other.delta_available_micros = -300;
  other.currency = "USD";
  const auto replay = append(other);
  EXPECT_EQ(replay.entry_id, original.entry_id);
  EXPECT_EQ(replay.tenant_id, "acct_a");
  EXPECT_EQ(replay.delta_available_micros, 700);
  // 1,000 granted plus 700 from the first append. The replay's -300 is not applied.
  EXPECT_EQ(available("acct_a"), 1'700);
  EXPECT_FALSE(account("acct_b")) << "nothing else happens";
}

TEST_F(CreditTest, AppendRefusalsWriteNothing) {
  grant("acct_a", 1'000);
  grant("acct_b", 1'000, "USD");
  struct Case {
    const char* name;
    std::string tenant;
    std::string currency;
    std::int64_t delta_available;
    std::int64_t delta_frozen;
    const char* error;
  };
  // The order of the checks matters where several would fail. With -5,000 on both sides, available
  // would be -4,000 and frozen -5,000, and the frozen error is the one reported. The overflow row
  // adds INT64_MAX to a balance of 1,000.
  const Case cases[] = {
      {"entry currency differs from the account's", "acct_b", "CNY", 10, 0,
       "credit account currency mismatch"},
      {"frozen below zero is reported before available below zero", "acct_a", "CNY", -5'000, -5'000,
       "frozen credit cannot be negative"},
      {"an unfreeze above both frozen and available", "acct_a", "CNY", 2'000, -2'000,
       "frozen credit cannot be negative"},
      {"available below zero", "acct_a", "CNY", -1'001, 0, "available credit cannot be negative"},
      {"a balance past int64", "acct_a", "CNY", kMax, 0, "credit balance overflow"},
  };
  const auto before = count("SELECT COUNT(*) FROM credit_ledger");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewCreditEntry e;
    e.tenant_id = c.tenant;
    // Each case needs its own key; a key already in the ledger would be answered with its entry
    // before any of these checks could refuse it.
    e.idempotency_key = std::string("refused:") + c.name;
    e.entry_type = "adjust";
    e.currency = c.currency;
    e.delta_available_micros = c.delta_available;
    e.delta_frozen_micros = c.delta_frozen;
    e.description = "x";
    try {
      store().transaction(TxBegin::immediate, [&](Connection& db) {
        return append_credit_entry_db(db, store().random(), clock().unix_seconds(), e);
      });
      FAIL() << "appended";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger"), before);
  EXPECT_EQ(available("acct_a"), 1'000);
  EXPECT_EQ(available("acct_b"), 1'000);
}

TEST_F(CreditTest, GrantsArePositiveAndNeverOverflowTheBalance) {
  try {
    store().grant_credit("acct_a", 0, "CNY", "g-0", "zero");
    FAIL() << "granted nothing";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "credit grant must be positive");
  }
  const auto row =
      store().grant_credit("acct_a", 10'000, "CNY", "development-welcome:acct_a", "开发体验额度");
  EXPECT_EQ(row.entry_type, "grant");
  EXPECT_EQ(row.idempotency_key, "development-welcome:acct_a");
  EXPECT_EQ(row.metadata.get(), nlohmann::ordered_json::object());
  EXPECT_EQ(row.balance_after_micros, 10'000);
  const auto before = count("SELECT COUNT(*) FROM credit_ledger");
  try {
    // 10,000 + (INT64_MAX - 9,999) is one more than the type can hold. The later grant of
    // INT64_MAX - 10,000 lands exactly on the limit and is accepted.
    store().grant_credit("acct_a", kMax - 9'999, "CNY", "g-overflow", "too much", "topup");
    FAIL() << "the balance wrapped";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "credit balance overflow");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger"), before);
  EXPECT_EQ(available("acct_a"), 10'000);
  EXPECT_EQ(
      store().grant_credit("acct_a", kMax - 10'000, "CNY", "g-to-max", "max").balance_after_micros,
      kMax)
      << "the largest balance itself is fine";
  expect_ledger_matches_balance("acct_a");
}

// --- Operator credit actions ---

TEST_F(CreditTest, FreezeMovesOnlySpendableCreditAndUnfreezeOnlyFrozen) {
  add_price();
  grant("acct_a", 10'000);
  // The hold leaves 10,000 - 6,000 = 4,000 spendable, so freezing 5,000 must fail even though the
  // available balance is still 10,000.
  ASSERT_TRUE(hold_for("req-big", 6'000));
  try {
    store().apply_admin_credit_action("acct_a", "freeze", 5'000, "CNY", "acct_a:f1", "review");
    FAIL() << "froze held credit";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "spendable credit is insufficient");
  }
  store().release_usage_credit("req-big", "test");
  ASSERT_TRUE(hold_for("req-small", 1'000));

  const auto frozen =
      store().apply_admin_credit_action("acct_a", "freeze", 5'000, "CNY", "acct_a:f2", "review");
  EXPECT_EQ(frozen.account_id, "acct_a");
  EXPECT_EQ(frozen.action, "freeze");
  EXPECT_EQ(frozen.currency, "CNY");
  // 10,000 - 5,000. The 1,000 held by req-small is not subtracted, because a hold reduces what can
  // be spent but not the account's available balance.
  EXPECT_EQ(frozen.available_micros, 5'000);
  EXPECT_EQ(frozen.frozen_micros, 5'000);
  EXPECT_FALSE(frozen.idempotent_replay);
  EXPECT_EQ(frozen.ledger_entry.entry_type, "freeze");
  EXPECT_EQ(frozen.ledger_entry.delta_available_micros, -5'000);
  EXPECT_EQ(frozen.ledger_entry.description, "额度冻结 · review");
  const auto entry = raw_connection()->query_one(
      "SELECT * FROM credit_ledger WHERE idempotency_key = 'acct_a:f2'");
  EXPECT_EQ(entry->integer("delta_frozen_micros"), 5'000);
  EXPECT_EQ(entry->integer("frozen_after_micros"), 5'000);
  EXPECT_EQ(entry->text("metadata_json"),
            "{\"action\":\"freeze\",\"amount_micros\":5000,\"reason\":\"review\"}");

  try {
    // Just 5,000 is frozen. The message differs from the ledger's own "frozen credit cannot be
    // negative", which shows that the action checks this before appending.
    store().apply_admin_credit_action("acct_a", "unfreeze", 6'000, "CNY", "acct_a:u1", "review");
    FAIL() << "unfroze more than frozen";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "frozen credit is insufficient");
  }
  const auto unfrozen =
      store().apply_admin_credit_action("acct_a", "unfreeze", 5'000, "CNY", "acct_a:u2", "done");
  EXPECT_EQ(unfrozen.available_micros, 10'000);
  EXPECT_EQ(unfrozen.frozen_micros, 0);
  EXPECT_EQ(unfrozen.ledger_entry.description, "额度解冻 · done");
  expect_ledger_matches_balance("acct_a");
}

TEST_F(CreditTest, GrantAndDeductActionsWriteTheirEntries) {
  // acct_a has no account row at this point; the first grant creates it.
  const auto granted =
      store().apply_admin_credit_action("acct_a", "grant", 3'000, "CNY", "acct_a:g1", "outage");
  EXPECT_EQ(granted.available_micros, 3'000);
  EXPECT_EQ(granted.ledger_entry.entry_type, "manual_grant");
  EXPECT_EQ(granted.ledger_entry.description, "人工补偿 · outage");
  try {
    store().apply_admin_credit_action("acct_a", "deduct", 3'001, "CNY", "acct_a:d1", "fix");
    FAIL() << "deducted past the balance";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "spendable credit is insufficient");
  }
  const auto deducted =
      store().apply_admin_credit_action("acct_a", "deduct", 1'000, "CNY", "acct_a:d2", "fix");
  EXPECT_EQ(deducted.available_micros, 2'000);
  EXPECT_EQ(deducted.ledger_entry.entry_type, "manual_deduct");
  EXPECT_EQ(deducted.ledger_entry.delta_available_micros, -1'000);
  EXPECT_EQ(deducted.ledger_entry.description, "人工扣减 · fix");
  expect_ledger_matches_balance("acct_a");
}

TEST_F(CreditTest, CreditActionRefusals) {
  grant("acct_b", 100, "USD");
  struct Case {
    const char* name;
    std::string tenant;
    std::string action;
    std::int64_t amount;
    std::string currency;
    const char* error;
  };
  const Case cases[] = {
      {"unknown action", "acct_a", "refund", 10, "CNY", "unsupported credit action"},
      {"zero amount", "acct_a", "grant", 0, "CNY", "credit action amount must be positive"},
      {"negative amount", "acct_a", "deduct", -5, "CNY", "credit action amount must be positive"},
      {"account in another currency", "acct_b", "grant", 10, "CNY",
       "credit account currency mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The three acct_a cases can share one key because a refused action stores no entry that a
      // later case could replay.
      store().apply_admin_credit_action(c.tenant, c.action, c.amount, c.currency,
                                        c.tenant + ":refused", "reason");
      FAIL() << "applied";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger WHERE idempotency_key LIKE '%:refused'"), 0);
}

TEST_F(CreditTest, ReplayingAnActionAnswersItsFirstEntry) {
  const auto first =
      store().apply_admin_credit_action("acct_a", "grant", 500, "CNY", "acct_a:once", "bonus");
  const auto replay =
      store().apply_admin_credit_action("acct_a", "grant", 500, "CNY", "acct_a:once", "bonus");
  EXPECT_TRUE(replay.idempotent_replay);
  EXPECT_EQ(replay.ledger_entry.entry_id, first.ledger_entry.entry_id);
  EXPECT_EQ(replay.available_micros, 500);
  EXPECT_EQ(available("acct_a"), 500);

  struct Case {
    const char* name;
    std::string tenant;
    std::string action;
    std::int64_t amount;
    std::string reason;
  };
  // Each row changes one field of the first action. A replay is accepted when account, action,
  // amount and reason all match; otherwise the key is reported as a conflict.
  const Case conflicts[] = {
      {"another reason", "acct_a", "grant", 500, "other"},
      {"another amount", "acct_a", "grant", 501, "bonus"},
      {"another action", "acct_a", "deduct", 500, "bonus"},
      {"another account", "acct_b", "grant", 500, "bonus"},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    try {
      // The key stays acct_a:once even for acct_b, so that the call meets the existing entry.
      store().apply_admin_credit_action(c.tenant, c.action, c.amount, "CNY", "acct_a:once",
                                        c.reason);
      FAIL() << "replayed";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "credit action idempotency conflict");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger"), 1);
}

// --- Concurrency ---

TEST_F(CreditTest, ConcurrentHoldsNeverTogetherExceedTheBalance) {
  add_price();
  grant("acct_a", 10'000);
  std::atomic<int> refused{0};
  // 8 × 50 = 400 attempts at 100 micros each against 10,000: exactly 100 can succeed and 300 must
  // be refused. A balance check made outside the write transaction could let two threads spend the
  // same credit.
  const int held = count_successes(8, 50, [&](int thread) {
    // Being static, the counter is shared by all threads and calls, which keeps every request id
    // unique. A repeated id would be refused as a conflict and say nothing about the balance.
    static std::atomic<int> serial{0};
    const std::string id = "req-" + std::to_string(thread) + "-" + std::to_string(++serial);
    try {
      return hold_for(id, 100).has_value();
    } catch (const InsufficientCreditError&) {
      ++refused;
      return false;
    }
  });
  EXPECT_EQ(held, 100);
  EXPECT_EQ(refused.load(), 300);
  EXPECT_EQ(count("SELECT SUM(reserved_micros) FROM credit_preauthorizations "
                  "WHERE status = 'active'"),
            10'000);
}

TEST_F(CreditTest, ConcurrentGrantsUnderOneKeyWriteOneEntry) {
  // All 4 × 5 = 20 calls use one key. One of them writes the entry and the rest read it back, so
  // each sees a balance of 2,500 after the grant and the account is credited once.
  const int granted = count_successes(4, 5, [&](int) {
    return store()
               .grant_credit("acct_a", 2'500, "CNY", "personal-welcome:acct_a", "欢迎额度")
               .balance_after_micros == 2'500;
  });
  EXPECT_EQ(granted, 20) << "every caller sees the one entry";
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger"), 1);
  EXPECT_EQ(available("acct_a"), 2'500);
  expect_ledger_matches_balance("acct_a");
}

}  // namespace
}  // namespace tessaron::relay::store
