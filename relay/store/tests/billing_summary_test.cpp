// The workspace's billing summary and the monthly statement data: balances,
// pricing and pending calls; period edges, balances at the edges, the line
// limits, and how each listed call is billed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/api/billing_records.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/call_time.hpp"
#include "relay/store/tests/order_fixture.hpp"

namespace tessaron::relay::store {
namespace {

using nlohmann::json;

// A successful call the relay pays for upstream.
json billable_call(std::int64_t input = 100, std::int64_t output = 50) {
  // Holds what the billing rules look at: a succeeded outcome, a credential mode and a token_usage
  // that is the sum of both counts, 150 by default. It sets no channel_hash, client_upstream_hash
  // or failure_code, so a test can add or change one field and see what that field alone does.
  return {{"audit_outcome", "succeeded"},    {"model_alias", "secure-deepseek-v4-flash"},
          {"client_tool", "codex"},          {"upstream_credential_mode", "gateway_token_broker"},
          {"token_usage", input + output},   {"token_usage_prompt", input},
          {"token_usage_completion", output}};
}

// The event comes in by value, so the caller's JSON stays as it was and calls can be nested. A
// null value has two meanings, told apart by the key: "-token_usage" removes token_usage, while
// "failure_code" stores a JSON null. With a null value the key must not be empty, because front()
// is then read.
json with(json event, const std::string& key, json value) {
  if (value.is_null() && key.front() == '-') {
    event.erase(key.substr(1));
  } else {
    event[key] = std::move(value);
  }
  return event;
}

// --- Summary ---

TEST(BillingSummary, AnAccountWithoutCreditGetsAZeroCnyAccount) {
  // The tenant has no credit account row yet, and asking for the summary creates it. The row is
  // read back from the table at the end to show that the zero balance was stored and not just
  // filled in for the answer.
  OrderFixture f;
  f.add_tenant("acct");
  const auto summary = f.store().billing_summary("acct");
  EXPECT_EQ(summary.currency, "CNY");
  EXPECT_EQ(summary.available_micros, 0);
  EXPECT_EQ(summary.spendable_micros, 0);
  EXPECT_EQ(summary.pricing_mode, "pending");
  EXPECT_FALSE(summary.preauthorization_enabled);
  EXPECT_FALSE(summary.zero_balance_blocked);
  EXPECT_EQ(summary.payment_mode, "unavailable");
  EXPECT_FALSE(summary.active_price_version_id.has_value());
  EXPECT_FALSE(summary.input_price_micros_per_million.has_value());
  EXPECT_TRUE(summary.recent_entries.empty());
  const auto row = f.db().query_one(
      "SELECT currency, available_micros, frozen_micros FROM credit_accounts WHERE tenant_id = "
      "'acct'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text("currency"), "CNY");
  EXPECT_EQ(row->integer("available_micros"), 0);
  EXPECT_EQ(row->integer("frozen_micros"), 0);
}

// The price of the tenant's default model sets the mode: none gives "pending", the source
// "development_demo" gives that same name, and the operator's source gives "active".
// Preauthorization follows the presence of a price. The block appears with an operator's price and
// nothing spendable, and a single micro of credit lifts it.
TEST(BillingSummary, PricingOfTheDefaultModelDecidesModeAndBlocking) {
  struct Case {
    const char* name;
    const char* source;  // nullptr: no price for the default model
    std::int64_t balance;
    const char* mode;
    bool enabled;
    bool blocked;
  };
  const Case cases[] = {
      {"the demonstration price", "development_demo", TEN_CNY, "development_demo", true, false},
      {"an operator's price with credit", "operator sheet", 1, "active", true, false},
      {"an operator's price with nothing spendable", "operator sheet", 0, "active", true, true},
      {"no price at a zero balance", nullptr, 0, "pending", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFixture f;
    f.add_tenant("acct", "user_free", "deepseek-v4-flash");
    if (c.source) f.add_price("price_1", "deepseek-v4-flash", c.source);
    // A price of another model never prices this account.
    f.add_price("price_other", "other-model", "operator sheet");
    if (c.balance) f.append_entry("acct", "grant", c.balance, f.now());
    const auto summary = f.store().billing_summary("acct");
    EXPECT_EQ(summary.pricing_mode, c.mode);
    EXPECT_EQ(summary.preauthorization_enabled, c.enabled);
    EXPECT_EQ(summary.zero_balance_blocked, c.blocked);
    if (c.source) {
      EXPECT_EQ(summary.active_price_version_id, "price_1");
      EXPECT_EQ(summary.pricing_source, c.source);
      EXPECT_EQ(summary.input_price_micros_per_million, 1'000'000);
      EXPECT_EQ(summary.output_price_micros_per_million, 2'000'000);
    }
  }
}

// A hold expires once it is more than 7200 seconds old: the one aged 7201 goes, the one aged
// exactly 7200 stays. Spendable credit is then 5000 - 2000 = 3000; counting both holds would leave
// 1000.
TEST(BillingSummary, ExpiredHoldsNoLongerReduceSpendableCredit) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_price("price_1", "deepseek-v4-flash", "operator sheet");
  f.append_entry("acct", "grant", 5000, f.now());
  for (const auto& [request, age] :
       std::vector<std::pair<std::string, std::int64_t>>{{"req-old", 7201}, {"req-young", 7200}}) {
    f.db().execute(
        "INSERT INTO credit_preauthorizations (request_id, tenant_id, model_alias, "
        "price_version_id, reserved_micros, currency, status, created_at, updated_at) "
        "VALUES (?1, 'acct', 'deepseek-v4-flash', 'price_1', 2000, 'CNY', 'active', ?2, ?2)",
        {request, f.now() - age});
  }
  const auto summary = f.store().billing_summary("acct");
  EXPECT_EQ(summary.reserved_micros, 2000);
  EXPECT_EQ(summary.spendable_micros, 3000);
  // The summary does not just skip the old hold in its sum, it also writes the new status to the
  // row. Calling it is therefore not a pure read.
  EXPECT_EQ(f.db()
                .query_one("SELECT status FROM credit_preauthorizations "
                           "WHERE request_id = 'req-old'")
                ->text("status"),
            "expired");
}

// The limit is held between 1 and 50 and is 8 when not given. Sixty entries exceed the upper
// bound, so the cut at 50 comes from the limit and not from running out of rows.
TEST(BillingSummary, RecentEntriesAreNewestFirstAndTheLimitIsClamped) {
  OrderFixture f;
  f.add_tenant("acct");
  // Integer division gives two entries to each second: i = 58 and i = 59 both land on now + 29.
  // The fixture numbers its descriptions from 1, so the last is "entry 60", and with grants of one
  // micro the balance after it is 60.
  for (int i = 0; i < 60; ++i) f.append_entry("acct", "grant", 1, f.now() + i / 2);
  auto& s = f.store();
  const auto one = s.billing_summary("acct", 0).recent_entries;
  ASSERT_EQ(one.size(), 1u);
  // Two entries share the newest second: the later inserted comes first.
  EXPECT_EQ(one[0].description, "entry 60");
  EXPECT_EQ(one[0].balance_after_micros, 60);
  EXPECT_EQ(s.billing_summary("acct", 99).recent_entries.size(), 50u);
  const auto eight = s.billing_summary("acct").recent_entries;
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[1].description, "entry 59");
  EXPECT_EQ(eight[7].description, "entry 53");
}

TEST(BillingSummary, SpendingPendingCallsSubscriptionAndOrdersAreReported) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_price("price_1", "secure-deepseek-v4-flash", "operator sheet");
  f.append_entry("acct", "grant", TEN_CNY, f.now());
  // Spending adds up the usage debits, 700 + 300 = 1000, and leaves out the manual deduction of
  // 5000. The debit for req-billed also settles the audit row of that name added below, so that
  // call is not pending.
  f.append_entry("acct", "usage_debit", -700, f.now(), "req-billed", "price_1");
  f.append_entry("acct", "usage_debit", -300, f.now(), "req-billed-2", "price_1");
  f.append_entry("acct", "manual_deduct", -5000, f.now());
  struct Call {
    const char* request_id;
    json event;
    bool pending;
  };
  // A call is pending when it succeeded, recorded a positive token_usage, has no debit and ran on
  // the platform's credential. channel_hash alone does not decide the last point: a channel's call
  // counts under gateway_token_broker but not under channel_gateway_token_broker. req-no-usage
  // still carries 100 and 50 in its two token fields, so those are no substitute for token_usage.
  // Five rows are marked true.
  const Call calls[] = {
      {"req-pending", billable_call(), true},
      {"req-text-usage", with(billable_call(), "token_usage", " 12 "), true},
      {"req-global-broker",
       with(billable_call(), "upstream_credential_mode", "global_gateway_token_broker"), true},
      {"req-billed", billable_call(), false},
      {"req-failed", with(billable_call(), "audit_outcome", "failed"), false},
      {"req-zero", with(billable_call(0, 0), "token_usage", 0), false},
      {"req-no-usage", with(billable_call(), "-token_usage", nullptr), false},
      {"req-channel-own-key",
       with(with(billable_call(), "channel_hash", "abc"), "upstream_credential_mode",
            "channel_gateway_token_broker"),
       false},
      // A channel's call on the platform's key is the account's to pay.
      {"req-channel-platform-key", with(billable_call(), "channel_hash", "abc"), true},
      {"req-own-upstream", with(billable_call(), "client_upstream_hash", "abc"), false},
      {"req-empty-channel", with(billable_call(), "channel_hash", ""), true},
      {"req-own-key", with(billable_call(), "upstream_credential_mode", "client_key"), false},
      {"req-no-mode", with(billable_call(), "-upstream_credential_mode", nullptr), false},
  };
  int expected_pending = 0;
  for (const auto& c : calls) {
    f.add_audit_row("acct", c.request_id, c.event, f.now());
    expected_pending += c.pending;
  }
  f.add_tenant("other");
  f.add_audit_row("other", "req-other", billable_call(), f.now());

  auto& s = f.store();
  // Creating and activating this order adds a ledger entry of its own, the welcome credit checked
  // at the end. The nine top-up orders made later are created but not paid, and leave the ledger
  // as it is.
  const auto sub = s.create_subscription_order("acct", "user_pro", "monthly", 1, 59'000'000, "CNY",
                                               "acct:pro", DEVELOPMENT);
  s.activate_development_subscription_order("acct", sub.order_id);
  std::string newest;
  // Nine top-ups and the subscription make ten orders, two more than the summary lists. The clock
  // moves before each top-up, so the creation times differ and the last id is plainly the newest.
  for (int i = 0; i < 9; ++i) {
    f.clock().advance_seconds(1);
    newest =
        s.create_billing_order("acct", TEN_CNY, "CNY", "acct:t" + std::to_string(i), DEVELOPMENT)
            .order_id;
  }

  const auto summary = s.billing_summary("acct");
  EXPECT_EQ(summary.total_spent_micros, 1000);
  EXPECT_EQ(summary.pending_request_count, expected_pending);
  ASSERT_TRUE(summary.active_subscription.has_value());
  EXPECT_EQ(summary.active_subscription->order_id, sub.order_id);
  ASSERT_EQ(summary.recent_orders.size(), 8u);
  EXPECT_EQ(summary.recent_orders[0].order_id, newest);
  // The welcome credit of the subscription is the newest entry.
  EXPECT_EQ(summary.recent_entries[0].description, "首次订阅模型体验额度");
}

// --- Statement ---

constexpr std::int64_t START = 1'000'000;
constexpr std::int64_t END = 2'000'000;

// A period covers START up to but not including END. The opening balance is the one after the last
// entry before START, 100 + 50 - 20 = 130; the closing balance is the one after the last entry
// before END, 130 + 500 - 30 + 7 = 607. The grant of 1000 at END belongs to the next period.
TEST(BillingStatement, ThePeriodIsHalfOpenAndBalancesComeFromTheLastEntryBeforeEachEdge) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_price("price_1", "secure-deepseek-v4-flash", "operator sheet");
  f.append_entry("acct", "grant", 100, START - 100);
  f.append_entry("acct", "grant", 50, START - 1);
  // Taking the other entry of this second as the last one would give an opening balance of 150.
  f.append_entry("acct", "manual_deduct", -20, START - 1);  // same second, inserted later
  f.append_entry("acct", "grant", 500, START);
  f.append_entry("acct", "usage_debit", -30, END - 1, "req-in", "price_1");
  f.append_entry("acct", "grant", 7, END - 1);
  f.append_entry("acct", "grant", 1000, END);
  // One call on each side of both edges. Two are inside, which gives 2 x 100 input and 2 x 50
  // output tokens.
  for (const auto& [request, at] :
       std::vector<std::pair<std::string, std::int64_t>>{{"req-before", START - 1},
                                                         {"req-first", START},
                                                         {"req-in", END - 1},
                                                         {"req-end", END}}) {
    f.add_audit_row("acct", request, billable_call(), at);
  }

  const auto st = f.store().billing_statement("acct", START, END);
  EXPECT_EQ(st.currency, "CNY");
  EXPECT_EQ(st.opening_balance_micros, 130);
  EXPECT_EQ(st.closing_balance_micros, 607);
  EXPECT_EQ(st.credit_micros, 507);
  EXPECT_EQ(st.debit_micros, 30);
  EXPECT_EQ(st.usage_charge_micros, 30);
  EXPECT_EQ(st.ledger_entry_count, 3);
  ASSERT_EQ(st.ledger_entries.size(), 3u);
  EXPECT_EQ(st.ledger_entries[0].delta_available_micros, 500);
  EXPECT_EQ(st.ledger_entries[1].entry_type, "usage_debit");
  EXPECT_EQ(st.ledger_entries[1].request_id, "req-in");
  EXPECT_EQ(st.ledger_entries[1].price_version_id, "price_1");
  EXPECT_EQ(st.ledger_entries[2].delta_available_micros, 7);
  EXPECT_FALSE(st.ledger_entries_truncated);
  EXPECT_EQ(st.request_count, 2);
  ASSERT_EQ(st.calls.size(), 2u);
  EXPECT_EQ(st.calls[0].request_id, "req-first");
  EXPECT_EQ(st.calls[1].request_id, "req-in");
  EXPECT_EQ(st.input_tokens, 200);
  EXPECT_EQ(st.output_tokens, 100);
  EXPECT_FALSE(st.calls_truncated);

  // Nothing before the period, and no credit account at all.
  f.add_tenant("fresh");
  const auto fresh = f.store().billing_statement("fresh", START, END);
  EXPECT_EQ(fresh.currency, "CNY");
  EXPECT_EQ(fresh.opening_balance_micros, 0);
  EXPECT_EQ(fresh.closing_balance_micros, 0);
  EXPECT_EQ(fresh.request_count, 0);
  EXPECT_TRUE(fresh.calls.empty());
  // Unlike the summary, the statement creates no credit account for a tenant that lacks one; it
  // answers with CNY and zeros and leaves the table as it was.
  EXPECT_EQ(f.db()
                .query_one("SELECT COUNT(*) AS n FROM credit_accounts WHERE tenant_id = 'fresh'")
                ->integer("n"),
            0);
}

TEST(BillingStatement, ListsStopAtTheClampedLineLimitWhileTotalsCoverThePeriod) {
  OrderFixture f;
  f.add_tenant("acct");
  f.db().execute("BEGIN");
  for (int i = 0; i < 12'000; ++i) {
    // Three calls share each second, so the order within the list also depends on insertion. The
    // last one falls on START + 3999, well inside the period.
    f.add_audit_row("acct", "req-" + std::to_string(i), billable_call(2, 1), START + i / 3);
  }
  for (int i = 0; i < 1'005; ++i) {
    f.db().execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at) VALUES "
        "(?1, 'acct', ?1, 'credit_topup', 10000000, 'CNY', 'pending', 'pellacor_cashier', ?2, ?2)",
        {"ord_" + std::to_string(i), START + i});
  }
  f.db().execute("COMMIT");
  for (int i = 0; i < 3; ++i) f.append_entry("acct", "grant", 1, START);

  struct Case {
    std::int64_t line_limit;
    std::size_t calls;
    std::size_t entries;
    std::size_t orders;
  };
  // The limit is held between 1 and 10,000, and the default lists 5,000 calls. Orders have a
  // further cap of 1,000, so even the two large limits do not list all 1,005 of them. The three
  // ledger entries are cut by the limits 0 and 2.
  const Case cases[] = {
      {STATEMENT_DEFAULT_LINE_LIMIT, 5'000, 3, 1'000},
      {0, 1, 1, 1},
      {2, 2, 2, 2},
      {20'000, 10'000, 3, 1'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_limit);
    const auto st = f.store().billing_statement("acct", START, END, c.line_limit);
    // The totals do not follow the limit: 12,000 calls of 2 input tokens and 1 output token give
    // the same sums even when a single call is listed.
    EXPECT_EQ(st.request_count, 12'000);
    EXPECT_EQ(st.input_tokens, 24'000);
    EXPECT_EQ(st.output_tokens, 12'000);
    EXPECT_EQ(st.calls.size(), c.calls);
    EXPECT_EQ(st.calls_included, static_cast<std::int64_t>(c.calls));
    EXPECT_TRUE(st.calls_truncated);
    EXPECT_EQ(st.ledger_entries.size(), c.entries);
    EXPECT_EQ(st.ledger_entries_included, static_cast<std::int64_t>(c.entries));
    EXPECT_EQ(st.ledger_entries_truncated, c.entries < 3);
    EXPECT_EQ(st.orders.size(), c.orders);
    // Time order, then insertion order within one second.
    EXPECT_EQ(st.calls.front().request_id, "req-0");
    EXPECT_EQ(st.calls.back().request_id, "req-" + std::to_string(c.calls - 1));
    EXPECT_EQ(st.orders.front().order_id, "ord_0");
  }
}

// Shows which rule wins. A debit makes a call billed, even a failed one; a failed call without a
// debit is not_billed; a succeeded call that did not run on the platform's credential is
// external_billing; the other succeeded calls wait as pending_price.
TEST(BillingStatement, EachCallIsBilledAsItsDebitAndDocumentSay) {
  OrderFixture f;
  f.add_tenant("acct");
  f.add_price("price_1", "secure-deepseek-v4-flash", "operator sheet");
  f.append_entry("acct", "grant", TEN_CNY, START);
  struct Case {
    const char* request_id;
    json event;
    bool debit;
    const char* status;
    const char* billing_status;
  };
  // A non-empty failure_code makes the status failed although audit_outcome still says succeeded,
  // and it need not be a known code. An empty string or a JSON null counts as no code. The two
  // channel rows differ in credential mode alone, and that moves the call from external_billing to
  // pending_price.
  const Case cases[] = {
      {"req-billed", billable_call(), true, "succeeded", "billed"},
      {"req-billed-failed", with(billable_call(), "audit_outcome", "failed"), true, "failed",
       "billed"},
      {"req-failed", with(billable_call(), "audit_outcome", "failed"), false, "failed",
       "not_billed"},
      {"req-failure-code", with(billable_call(), "failure_code", "upstream_timeout"), false,
       "failed", "not_billed"},
      {"req-unknown-failure-code", with(billable_call(), "failure_code", "anything"), false,
       "failed", "not_billed"},
      {"req-empty-failure-code", with(billable_call(), "failure_code", ""), false, "succeeded",
       "pending_price"},
      {"req-null-failure-code", with(billable_call(), "failure_code", nullptr), false, "succeeded",
       "pending_price"},
      {"req-channel",
       with(with(billable_call(), "channel_hash", "chan"), "upstream_credential_mode",
            "channel_gateway_token_broker"),
       false, "succeeded", "external_billing"},
      {"req-channel-platform-key", with(billable_call(), "channel_hash", "chan"), false,
       "succeeded", "pending_price"},
      {"req-own-upstream", with(billable_call(), "client_upstream_hash", "up"), false, "succeeded",
       "external_billing"},
      {"req-own-key", with(billable_call(), "upstream_credential_mode", "client_key"), false,
       "succeeded", "external_billing"},
      {"req-no-mode", with(billable_call(), "-upstream_credential_mode", nullptr), false,
       "succeeded", "external_billing"},
      {"req-no-price", billable_call(), false, "succeeded", "pending_price"},
      // Listed as waiting for a price, though the summary, which reads the
      // recorded usage, does not count it as pending.
      {"req-zero-tokens", with(billable_call(0, 0), "token_usage", 0), false, "succeeded",
       "pending_price"},
  };
  std::int64_t expected_failed = 0;
  for (const auto& c : cases) {
    // These calls share the second START + 1, so the statement lists them in insertion order and
    // index i of the table matches index i of st.calls.
    f.add_audit_row("acct", c.request_id, c.event, START + 1);
    if (c.debit) f.append_entry("acct", "usage_debit", -1234, START + 1, c.request_id, "price_1");
    expected_failed += std::string_view(c.status) == "failed";
  }
  // And one call settled by the audit insert itself: 100 input and 50
  // output tokens at 1 and 2 CNY per million tokens cost 200 micros.
  f.clock().set_unix_seconds(START + 2);
  // No debit is appended by hand for this call: the insert finds price_1 and books it. Its time is
  // one second after the table's calls, which puts it last in the list.
  f.store().insert_audit_event("req-settled", "acct", billable_call(100, 50));
  const auto st = f.store().billing_statement("acct", START, END);
  ASSERT_EQ(st.calls.size(), std::size(cases) + 1);
  EXPECT_EQ(st.failed_request_count, expected_failed);
  const auto& settled = st.calls.back();
  EXPECT_EQ(settled.request_id, "req-settled");
  EXPECT_EQ(settled.billing_status, "billed");
  EXPECT_EQ(settled.cost_micros, 200);
  EXPECT_EQ(settled.price_version_id, "price_1");
  EXPECT_EQ(st.usage_charge_micros, 200 + 1234 * 2);
  // The six pending calls the summary reports below are the four rows with a failure_code field,
  // req-channel-platform-key and req-no-price. req-zero-tokens drops out there for its zero
  // token_usage.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& call = st.calls[i];
    SCOPED_TRACE(c.request_id);
    EXPECT_EQ(call.request_id, c.request_id);
    EXPECT_EQ(call.status, c.status);
    EXPECT_EQ(call.billing_status, c.billing_status);
    EXPECT_EQ(call.cost_micros, c.debit ? 1234 : 0);
    EXPECT_EQ(call.currency, c.debit ? std::optional<std::string>("CNY") : std::nullopt);
    EXPECT_EQ(call.price_version_id,
              c.debit ? std::optional<std::string>("price_1") : std::nullopt);
  }
  // The summary reads only the outcome, so the two calls that carry a
  // failure code under another outcome still count as pending there, as
  // does the channel's call on the platform's key.
  EXPECT_EQ(f.store().billing_summary("acct").pending_request_count, 6);
}

// The total is the larger of input plus output and the recorded total, with token_usage standing
// in when token_usage_total is zero or absent. Input plus output is 50 + 40 = 90 here, so a
// recorded 30 yields 90, a recorded 200 yields 200, and a usage of 95 without a total yields 95.
TEST(BillingStatement, TokensModelToolAndTimeOfEachCall) {
  OrderFixture f;
  f.add_tenant("acct");
  struct Case {
    const char* name;
    json event;
    std::int64_t total;
    const char* model;
    const char* tool;
  };
  const json base = {{"token_usage_prompt", 50}, {"token_usage_completion", 40}};
  // The tool name is matched without regard to case or outer spaces, and an event with no
  // client_tool is shown as OpenAI-compatible. An event without a model gives an empty string.
  const Case cases[] = {
      {"a zero total falls back to the usage",
       with(with(base, "token_usage_total", 0), "token_usage", 120), 120, "", "OpenAI-compatible"},
      {"input and output above the recorded total", with(base, "token_usage_total", 30), 90, "",
       "OpenAI-compatible"},
      {"a recorded total above input and output",
       with(with(base, "token_usage_total", 200), "token_usage", 10), 200, "", "OpenAI-compatible"},
      {"only the usage recorded", with(base, "token_usage", 95), 95, "", "OpenAI-compatible"},
      {"the event's model and a known tool",
       with(with(base, "model_alias", "secure-deepseek-v4-flash"), "client_tool", " CODEX "), 90,
       "secure-deepseek-v4-flash", "Codex"},
  };
  int n = 0;
  for (const auto& c : cases) {
    f.add_audit_row("acct", "req-" + std::to_string(n++), c.event, START);
  }
  // A record whose document lacks the model still has the column.
  f.db().execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
      "created_at) VALUES ('req-column', 'acct', 'digest-column', '{}', 'column-model', ?1)",
      {START});
  const auto st = f.store().billing_statement("acct", START, END);
  ASSERT_EQ(st.calls.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(st.calls[i].input_tokens, 50);
    EXPECT_EQ(st.calls[i].output_tokens, 40);
    EXPECT_EQ(st.calls[i].total_tokens, cases[i].total);
    EXPECT_EQ(st.calls[i].model, cases[i].model);
    EXPECT_EQ(st.calls[i].client_tool, cases[i].tool);
    EXPECT_EQ(st.calls[i].requested_at, START);
  }
  EXPECT_EQ(st.calls.back().model, "column-model");
  EXPECT_EQ(st.calls.back().total_tokens, 0);
}

TEST(BillingStatement, TotalsInSqlReadTokenCountsAsEachListedCallDoes) {
  // Token counts are read on two paths, once for the listed call and once in the sum for the
  // period. They must agree on odd values, or the lines of a statement would not add up to its
  // totals. Text must be a whole number, though spaces, a plus sign and leading zeros are
  // accepted; the number 2.9 is cut to 2 while the text "1.5" reads as 0. Negatives become 0.
  OrderFixture f;
  f.add_tenant("acct");
  // Each value with what the tolerant reader makes of it.
  const std::vector<std::pair<json, std::int64_t>> values = {
      {5, 5},
      {"7", 7},
      {" +3 ", 3},
      {"0009", 9},
      {"-4", 0},
      {-6, 0},
      {2.9, 2},
      {-2.5, 0},
      {1e3, 1000},
      {true, 1},
      {false, 0},
      {"1.5", 0},
      {"12abc", 0},
      {"", 0},
      {nullptr, 0},
      {json::array({1}), 0},
      {9223372036854775807LL, 9223372036854775807LL},
  };
  // One period per value, so the largest one cannot overflow a sum.
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].first.dump());
    // The periods start ten seconds apart and last one second, so each holds a single call. The
    // seventeenth value, the largest, lands on START + 160, and the overflow check at the end
    // relies on that.
    const std::int64_t at = START + static_cast<std::int64_t>(i) * 10;
    f.add_audit_row("acct", "req-" + std::to_string(i),
                    {{"token_usage_prompt", values[i].first}, {"token_usage_completion", 0}}, at);
    const auto st = f.store().billing_statement("acct", at, at + 1);
    ASSERT_EQ(st.calls.size(), 1u);
    EXPECT_EQ(st.calls[0].input_tokens, values[i].second);
    EXPECT_EQ(st.input_tokens, values[i].second);
    EXPECT_EQ(st.calls[0].total_tokens, values[i].second);
  }
  // A number past 64 bits reads as nothing on both sides.
  f.db().execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "VALUES ('req-huge', 'acct', 'digest-huge', '{\"token_usage_prompt\":9223372036854775808}', "
      "?1)",
      {END + 5});
  const auto huge = f.store().billing_statement("acct", END + 5, END + 6);
  EXPECT_EQ(huge.calls.at(0).input_tokens, 0);
  EXPECT_EQ(huge.input_tokens, 0);
  // Two maximal counts in one period overflow: a refused value, not a wrap.
  f.add_audit_row("acct", "req-max-2", {{"token_usage_prompt", 9223372036854775807LL}},
                  START + 160);
  // The largest value from the loop already sits in this second, so the period now sums two of
  // them. The whole statement is refused and no partial totals come back.
  EXPECT_EQ(error_text([&] { f.store().billing_statement("acct", START + 160, START + 161); }),
            "billing total is out of range");
}

// An order is listed when its creation, payment or refund falls in the period, and is placed by
// the latest of these times. ord_paid_in, created before START but paid at START + 100, comes
// first; ord_refunded_in, created at START + 10 but refunded at START + 300, comes last.
TEST(BillingStatement, OrdersCreatedPaidOrRefundedInThePeriodInOrderOfTheirLastMove) {
  OrderFixture f;
  f.add_tenant("acct");
  struct Order {
    const char* id;
    std::int64_t created_at;
    std::optional<std::int64_t> paid_at;
    std::optional<std::int64_t> refunded_at;
  };
  const Order orders[] = {
      {"ord_refunded_in", START + 10, START + 20, START + 300},
      {"ord_paid_in", START - 50, START + 100, std::nullopt},
      {"ord_created_in", START + 200, std::nullopt, std::nullopt},
      {"ord_before", START - 50, START - 40, std::nullopt},
      {"ord_refunded_after", START - 50, START - 40, END},
      {"ord_created_at_end", END, std::nullopt, std::nullopt},
      {"ord_same_time", START + 200, std::nullopt, std::nullopt},
  };
  for (const auto& o : orders) {
    // Each row gets the status 'paid', even without a payment time, so the orders are told apart
    // by their times. updated_at repeats the creation time, so the last move has to come from
    // paid_at and refunded_at.
    f.db().execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at, paid_at, "
        "refunded_at) VALUES (?1, 'acct', ?1, 'credit_topup', 10000000, 'CNY', 'paid', "
        "'pellacor_cashier', ?2, ?2, ?3, ?4)",
        {o.id, o.created_at, o.paid_at, o.refunded_at});
  }
  std::vector<std::string> ids;
  for (const auto& o : f.store().billing_statement("acct", START, END).orders) {
    ids.push_back(o.order_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ord_paid_in", "ord_created_in", "ord_same_time",
                                           "ord_refunded_in"}));
}

// The first readable value decides, the start before the timestamp, and the record time of 99 is
// used when neither gives a time. A start of 0 is readable: it ends the search and yields 99
// although the timestamp beside it holds 1800. The text "soon" or a null is passed over, and
// numeric text is read as a number.
TEST(CallTime, TheStartOfTheCallElseItsTimestampElseTheRecordTime) {
  struct Case {
    json event;
    std::int64_t expected;
  };
  const Case cases[] = {
      {{{"request_started_at", 1700}, {"timestamp", 1800}}, 1700},
      {{{"request_started_at", "1700"}}, 1700},
      {{{"timestamp", 1800}}, 1800},
      {{{"request_started_at", "soon"}, {"timestamp", 1800}}, 1800},
      {{{"request_started_at", nullptr}, {"timestamp", 1800.7}}, 1800},
      {{{"request_started_at", 0}, {"timestamp", 1800}}, 99},
      {{{"timestamp", 0}}, 99},
      {json::object(), 99},
      {json::array(), 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    EXPECT_EQ(call_requested_at(c.event, 99), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::relay::store
