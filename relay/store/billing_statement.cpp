// Two read views of an account's money: the billing summary of the
// workspace and the data of the monthly statement.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "protocol/tool_identity.hpp"
#include "relay/store/billing_internal.hpp"
#include "relay/store/call_time.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/credit_internal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

using credit_detail::checked_add;
using nlohmann::json;

// Passed to ensure_credit_account_db by the summary, and used by the statement for a tenant that
// has no account row.
constexpr std::string_view SUMMARY_CURRENCY = "CNY";
constexpr std::string_view DEVELOPMENT_PRICE_SOURCE = "development_demo";

// A document member read in SQL exactly as safe_nonnegative_int reads it in
// C++, so a statement's totals agree with the calls it lists: integers as
// they are, booleans as 1 and 0, reals cut toward zero, text holding a
// signed decimal integer within 64 bits (ASCII blanks around it); anything
// else, and anything negative, is 0. `path` is fixed text of the caller's.
std::string whole_number_sql(std::string_view path) {
  // The path is pasted into the SQL, so one holding a quote would break the statement. The
  // fragment also names the row by the alias `a`, which the surrounding query must give to
  // audit_events.
  const std::string p(path);
  const std::string extract = "json_extract(a.event_json, '" + p + "')";
  // Worked from the inside out: x is the trimmed text, s its first character, d what follows an
  // optional sign. For ' +042 ' that gives '+042', '+' and '042', hence 42; '-5' and '4x' give 0.
  // SQLite extracts an integer too large for 64 bits as a real, which is why typeof(v) is checked
  // as well. Nineteen digits without leading zeros can be compared with the maximum as text, since
  // at equal length text order and number order agree.
  return "(SELECT CASE t "
         "WHEN 'integer' THEN CASE WHEN typeof(v) = 'integer' THEN MAX(v, 0) ELSE 0 END "
         "WHEN 'real' THEN CASE WHEN v < 9223372036854775808.0 THEN MAX(CAST(v AS INTEGER), 0) "
         "ELSE 0 END "
         "WHEN 'true' THEN 1 "
         "WHEN 'text' THEN CASE WHEN s <> '-' AND d <> '' AND d NOT GLOB '*[^0-9]*' "
         "AND (length(ltrim(d, '0')) < 19 OR (length(ltrim(d, '0')) = 19 "
         "AND ltrim(d, '0') <= '9223372036854775807')) THEN CAST(d AS INTEGER) ELSE 0 END "
         "ELSE 0 END FROM (SELECT t, v, s, CASE WHEN s IN ('+', '-') THEN substr(x, 2) ELSE x END "
         "AS d FROM (SELECT t, v, x, substr(x, 1, 1) AS s FROM (SELECT json_type(a.event_json, '" +
         p + "') AS t, " + extract + " AS v, trim(CAST(" + extract +
         " AS TEXT), char(32, 9, 10, 13, 12, 11)) AS x))))";
}

// A member counts as set when present, not null and not the empty text.
std::string member_set_sql(std::string_view path) {
  // json_type is NULL for a missing member, so COALESCE folds that case into JSON null. The result
  // is then 0 or 1 and not NULL, which lets billing_summary put NOT in front of it without losing
  // rows.
  const std::string p(path);
  return "(COALESCE(json_type(a.event_json, '" + p + "'), 'null') <> 'null' AND NOT (json_type(" +
         "a.event_json, '" + p + "') = 'text' AND json_extract(a.event_json, '" + p + "') = ''))";
}

// Yields NULL rather than 0 when audit_outcome is missing and no failure code is set.
// read_call_totals uses it as a CASE condition, where NULL falls to the ELSE branch; with a NOT in
// a WHERE clause such rows would drop out.
std::string failed_call_sql() {
  return "(json_extract(a.event_json, '$.audit_outcome') = 'failed' OR " +
         member_set_sql("$.failure_code") + ")";
}

// Returns a reference into `event`, or to one shared null value when the document is not an object
// or lacks the name. Callers need no presence check, but `event` must outlive the reference.
const json& member(const json& event, const char* name) {
  static const json absent;
  if (!event.is_object()) return absent;
  const auto it = event.find(name);
  return it == event.end() ? absent : *it;
}

// The C++ counterpart of member_set_sql; the two have to change together. A number or boolean
// counts as set even when it is 0 or false, so a failure_code of 0 marks the call as failed.
bool is_set(const json& value) {
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

std::optional<std::string> text_member(const json& event, const char* name) {
  const auto& value = member(event, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_billable_mode(const json& mode) {
  return mode.is_string() && is_billable_credential_mode(mode.get_ref<const std::string&>());
}

bool is_failed_call(const json& event) {
  const auto& outcome = member(event, "audit_outcome");
  return (outcome.is_string() && outcome.get_ref<const std::string&>() == "failed") ||
         is_set(member(event, "failure_code"));
}

// Builds one listed call from the joined row of list_statement_lines. The model comes from the
// event document first and from the row's column only as a fallback; cost, currency and price
// version come from the debit columns alone.
StatementCall statement_call(const Row& row) {
  const json event = protocol::parse_json_text(row.text("event_json"));
  StatementCall call;
  call.requested_at = call_requested_at(event, row.integer("created_at"));
  call.request_id = row.text("request_id");
  if (auto model = text_member(event, "model_alias"); model && !model->empty()) {
    call.model = std::move(*model);
  } else {
    call.model = row.optional_text("model_alias").value_or("");
  }
  const auto tool = text_member(event, "client_tool");
  call.client_tool = protocol::normalize_client_tool(
      {tool ? std::optional<std::string_view>(*tool) : std::nullopt});
  const bool failed = is_failed_call(event);
  call.status = failed ? "failed" : "succeeded";
  call.input_tokens = safe_nonnegative_int(member(event, "token_usage_prompt"));
  call.output_tokens = safe_nonnegative_int(member(event, "token_usage_completion"));
  // token_usage is read only when token_usage_total gives 0. The larger of the recorded figure and
  // the sum wins: 120 input and 30 output with a recorded 200 give 200, while with nothing
  // recorded they give 150.
  std::int64_t recorded = safe_nonnegative_int(member(event, "token_usage_total"));
  if (recorded == 0) recorded = safe_nonnegative_int(member(event, "token_usage"));
  call.total_tokens = std::max(checked_add(call.input_tokens, call.output_tokens), recorded);
  // The order of these tests decides the billing status. A debit wins first, so a failed call that
  // was charged still shows as billed; the LEFT JOIN leaves debit_entry_id NULL when there is
  // none. Only a call that did not fail, has no client_upstream_hash and used a billable mode ends
  // as pending_price.
  if (!row.is_null("debit_entry_id")) {
    call.billing_status = "billed";
    // Debits are stored as negative deltas: -1500 becomes a cost of 1500. A positive delta would
    // show as 0, not as a negative cost.
    call.cost_micros = std::max<std::int64_t>(0, -row.integer("debit_delta"));
    call.currency = row.optional_text("debit_currency");
    call.price_version_id = row.optional_text("debit_price_version_id");
  } else if (failed) {
    call.billing_status = "not_billed";
  } else if (is_set(member(event, "client_upstream_hash")) ||
             !is_billable_mode(member(event, "upstream_credential_mode"))) {
    call.billing_status = "external_billing";
  } else {
    call.billing_status = "pending_price";
  }
  return call;
}

StatementLedgerEntry statement_entry(const Row& row) {
  StatementLedgerEntry entry;
  entry.entry_id = row.text("entry_id");
  entry.entry_type = row.text("entry_type");
  entry.delta_available_micros = row.integer("delta_available_micros");
  entry.balance_after_micros = row.integer("balance_after_micros");
  entry.currency = row.text("currency");
  entry.request_id = row.optional_text("request_id");
  entry.price_version_id = row.optional_text("price_version_id");
  entry.input_tokens = row.integer("input_tokens");
  entry.output_tokens = row.integer("output_tokens");
  entry.created_at = row.integer("created_at");
  return entry;
}

// Sums in SQL stay exact: SQLite refuses an integer overflow rather than
// wrapping, and that refusal is a value out of range here.
Row sums(Connection& db, std::string_view sql, std::span<const Value> params) {
  try {
    // Dereferenced without a check, so the query must be an aggregate without GROUP BY, which
    // yields one row even when nothing matches.
    return *db.query_one(sql, params);
  } catch (const DatabaseError& e) {
    if (std::string_view(e.what()) == "integer overflow") {
      throw ValueError(StoreRefusal::BillingTotalOutOfRange);
    }
    throw;
  }
}

// The balance after the account's last entry before `before`.
std::int64_t balance_before(Connection& db, std::string_view tenant_id, std::int64_t before) {
  // The strict comparison leaves out an entry made at `before` itself, matching the half-open
  // periods of the statement. Entries with the same created_at are told apart by rowid, and an
  // account with no earlier entry gives 0.
  const auto row = db.query_one(
      "SELECT balance_after_micros FROM credit_ledger WHERE tenant_id = ?1 AND created_at < ?2 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      {tenant_id, before});
  return row ? row->integer("balance_after_micros") : 0;
}

}  // namespace

// Not a pure read: the transaction first runs the expiry of preauthorizations and makes sure of
// the account, and only then reads the sums, so the figures include what those two steps changed.
protocol::PortalUserBillingSummary RelayStore::billing_summary(std::string_view tenant_id,
                                                               std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, BILLING_SUMMARY_MAX_LIMIT);
  const std::int64_t now = clock_->unix_seconds();
  protocol::PortalUserBillingSummary summary;
  transaction(TxBegin::lazy, [&](Connection& db) {
    expire_credit_preauthorizations_db(db, now);
    const auto account = ensure_credit_account_db(db, tenant_id, SUMMARY_CURRENCY, now);
    summary.currency = account.currency;
    summary.available_micros = account.available_micros;
    summary.frozen_micros = account.frozen_micros;
    summary.reserved_micros = reserved_micros_db(db, tenant_id);
    // Only reservations are taken off; frozen_micros is reported beside it but not subtracted.
    // With 500 available and 800 reserved the result is 0, not -300.
    summary.spendable_micros =
        std::max<std::int64_t>(0, summary.available_micros - summary.reserved_micros);

    const Value tenant[] = {tenant_id};
    summary.total_spent_micros =
        sums(db,
             "SELECT COALESCE(SUM(-delta_available_micros), 0) AS n FROM credit_ledger "
             "WHERE tenant_id = ?1 AND entry_type = 'usage_debit'",
             tenant)
            .integer("n");
    std::string modes;
    for (const auto mode : BILLABLE_CREDENTIAL_MODES) {
      modes += (modes.empty() ? "'" : ", '") + std::string(mode) + "'";
    }
    // COALESCE is needed because NULL <> 'failed' is NULL, which would drop the calls that carry
    // no audit_outcome. A call whose token_usage reads as 0 is not counted as pending.
    summary.pending_request_count =
        db.query_one(
              "SELECT COUNT(*) AS n FROM audit_events a WHERE a.tenant_id = ?1 "
              "AND NOT EXISTS (SELECT 1 FROM credit_ledger l WHERE l.tenant_id = a.tenant_id "
              "AND l.request_id = a.request_id AND l.entry_type = 'usage_debit') "
              "AND COALESCE(json_extract(a.event_json, '$.audit_outcome'), '') <> 'failed' "
              "AND NOT " +
                  member_set_sql("$.client_upstream_hash") +
                  " AND json_extract(a.event_json, '$.upstream_credential_mode') IN (" + modes +
                  ") AND " + whole_number_sql("$.token_usage") + " > 0",
              tenant)
            ->integer("n");

    // The default model's assigned version, whatever its activation and
    // effective times: the summary says how the account will be priced.
    if (const auto price = db.query_one(
            "SELECT v.price_version_id, v.source, v.input_price_micros_per_million, "
            "v.output_price_micros_per_million FROM tenants t "
            "JOIN billing_price_assignments p ON p.model_alias = t.upstream_model "
            "JOIN billing_price_versions v ON v.price_version_id = p.active_price_version_id "
            "WHERE t.tenant_id = ?1",
            tenant)) {
      // Reached only when the tenant's upstream_model has an assignment with an active version;
      // otherwise the pricing fields keep their defaults.
      const auto& source = price->text("source");
      summary.preauthorization_enabled = true;
      summary.zero_balance_blocked = summary.spendable_micros <= 0;
      summary.pricing_mode = source == DEVELOPMENT_PRICE_SOURCE ? "development_demo" : "active";
      summary.active_price_version_id = price->text("price_version_id");
      if (!source.empty()) summary.pricing_source = source;
      summary.input_price_micros_per_million = price->integer("input_price_micros_per_million");
      summary.output_price_micros_per_million = price->integer("output_price_micros_per_million");
    }

    const Value recent[] = {tenant_id, limit};
    db.for_each(
        "SELECT " + credit_detail::kLedgerColumns.list() +
            " FROM credit_ledger WHERE tenant_id = ?1 "
            "ORDER BY created_at DESC, rowid DESC LIMIT ?2",
        recent, [&](const Row& row) {
          summary.recent_entries.push_back(ledger_item(credit_detail::ledger_from_row(row)));
        });
  });
  // Each on its own lease, as their own callers read them: they may be a
  // moment younger than the balances.
  summary.active_subscription = active_subscription(tenant_id);
  summary.recent_orders = billing_orders(tenant_id, BILLING_SUMMARY_RECENT_ORDERS);
  return summary;
}

namespace {

// The ledger's counts and sums over the period, and the balances at its ends.
void read_ledger_totals(Connection& snapshot, std::span<const Value> period,
                        std::string_view tenant_id, std::int64_t period_start,
                        std::int64_t period_end, BillingStatement& statement) {
  // Both sides come out positive, and usage is a part of debit, not a third side: +1000, a
  // usage_debit of -200 and another entry of -300 give credit 1000, debit 500 and usage 200.
  // COALESCE turns the NULL sum of an empty period into 0.
  const Row ledger =
      sums(snapshot,
           "SELECT COUNT(*) AS n, "
           "COALESCE(SUM(CASE WHEN delta_available_micros > 0 THEN delta_available_micros "
           "ELSE 0 END), 0) AS credit, "
           "COALESCE(SUM(CASE WHEN delta_available_micros < 0 THEN -delta_available_micros "
           "ELSE 0 END), 0) AS debit, "
           "COALESCE(SUM(CASE WHEN entry_type = 'usage_debit' THEN -delta_available_micros "
           "ELSE 0 END), 0) AS usage FROM credit_ledger "
           "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at < ?3",
           period);
  statement.ledger_entry_count = ledger.integer("n");
  statement.credit_micros = ledger.integer("credit");
  statement.debit_micros = ledger.integer("debit");
  statement.usage_charge_micros = ledger.integer("usage");
  statement.opening_balance_micros = balance_before(snapshot, tenant_id, period_start);
  statement.closing_balance_micros = balance_before(snapshot, tenant_id, period_end);
}

void read_call_totals(Connection& snapshot, std::span<const Value> period,
                      BillingStatement& statement) {
  // Covers the whole period without the page limit, so the count can exceed the calls listed. An
  // empty period gives zeros through COALESCE.
  const Row calls =
      sums(snapshot,
           "SELECT COUNT(*) AS n, COALESCE(SUM(" + whole_number_sql("$.token_usage_prompt") +
               "), 0) AS input, COALESCE(SUM(" + whole_number_sql("$.token_usage_completion") +
               "), 0) AS output, COALESCE(SUM(CASE WHEN " + failed_call_sql() +
               " THEN 1 ELSE 0 END), 0) AS failed FROM audit_events a "
               "WHERE a.tenant_id = ?1 AND a.created_at >= ?2 "
               "AND a.created_at < ?3",
           period);
  statement.request_count = calls.integer("n");
  statement.input_tokens = calls.integer("input");
  statement.output_tokens = calls.integer("output");
  statement.failed_request_count = calls.integer("failed");
}

// The period's calls with their debits, and its ledger entries, each up to
// the page's limit.
void list_statement_lines(Connection& snapshot, std::span<const Value> page,
                          BillingStatement& statement) {
  // The LEFT JOIN keeps calls that were never debited. One line per call depends on a request
  // having at most one usage_debit entry; a second would repeat the call. Oldest come first, so a
  // cut page holds the start of the period.
  snapshot.for_each(
      "SELECT a.request_id AS request_id, a.event_json AS event_json, "
      "a.model_alias AS model_alias, a.created_at AS created_at, "
      "l.entry_id AS debit_entry_id, l.delta_available_micros AS debit_delta, "
      "l.currency AS debit_currency, l.price_version_id AS debit_price_version_id "
      "FROM audit_events a LEFT JOIN credit_ledger l ON l.tenant_id = a.tenant_id "
      "AND l.request_id = a.request_id AND l.entry_type = 'usage_debit' "
      "WHERE a.tenant_id = ?1 AND a.created_at >= ?2 AND a.created_at < ?3 "
      "ORDER BY a.created_at, a.rowid LIMIT ?4",
      page, [&](const Row& row) { statement.calls.push_back(statement_call(row)); });

  snapshot.for_each(
      "SELECT entry_id, entry_type, delta_available_micros, balance_after_micros, currency, "
      "request_id, price_version_id, input_tokens, output_tokens, created_at "
      "FROM credit_ledger WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at < ?3 "
      "ORDER BY created_at, rowid LIMIT ?4",
      page, [&](const Row& row) { statement.ledger_entries.push_back(statement_entry(row)); });
}

}  // namespace

// The period includes period_start but not period_end, so adjoining statements share no call and
// no ledger entry. Unlike billing_summary, this writes nothing: no account is created and nothing
// is expired.
BillingStatement RelayStore::billing_statement(std::string_view tenant_id,
                                               std::int64_t period_start, std::int64_t period_end,
                                               std::int64_t line_limit) {
  line_limit = std::clamp<std::int64_t>(line_limit, 1, STATEMENT_MAX_LINE_LIMIT);
  const std::int64_t order_limit = std::min(line_limit, STATEMENT_MAX_ORDERS);
  BillingStatement statement;
  // One read snapshot, so the totals describe the very rows listed.
  transaction(TxBegin::lazy, [&](Connection& db) {
    with_savepoint(db, [&](Connection& snapshot) {
      const Value tenant[] = {tenant_id};
      const Value period[] = {tenant_id, period_start, period_end};
      const Value page[] = {tenant_id, period_start, period_end, line_limit};

      const auto account =
          snapshot.query_one("SELECT currency FROM credit_accounts WHERE tenant_id = ?1", tenant);
      statement.currency = account ? account->text("currency") : std::string(SUMMARY_CURRENCY);

      read_ledger_totals(snapshot, period, tenant_id, period_start, period_end, statement);
      read_call_totals(snapshot, period, statement);

      list_statement_lines(snapshot, page, statement);

      // An order is chosen when any of its three times falls in the period, so one created in
      // March and paid in April appears in both months' statements. A NULL time makes its own
      // comparison NULL and can't select the order.
      const Value orders[] = {tenant_id, period_start, period_end, order_limit};
      snapshot.for_each(
          "SELECT " + billing_detail::ORDER_COLUMNS +
              " FROM billing_orders WHERE tenant_id = ?1 AND ("
              "(created_at >= ?2 AND created_at < ?3) OR (paid_at >= ?2 AND paid_at < ?3) OR "
              "(refunded_at >= ?2 AND refunded_at < ?3)) "
              "ORDER BY COALESCE(refunded_at, paid_at, created_at), rowid LIMIT ?4",
          orders,
          [&](const Row& row) { statement.orders.push_back(billing_detail::order_item(row)); });
    });
  });
  // Whether lines were cut shows by comparison with the full counts: 250 calls under a limit of
  // 100 give 100 included and truncated true.
  statement.calls_included = static_cast<std::int64_t>(statement.calls.size());
  statement.calls_truncated = statement.request_count > statement.calls_included;
  statement.ledger_entries_included = static_cast<std::int64_t>(statement.ledger_entries.size());
  statement.ledger_entries_truncated =
      statement.ledger_entry_count > statement.ledger_entries_included;
  return statement;
}

}  // namespace tessaron::relay::store
