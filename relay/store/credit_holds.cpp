#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/json_text.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/credit_internal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/token_reservations.hpp"

namespace tessaron::relay::store {

using credit_detail::hold_from_row;
using credit_detail::kHoldColumns;

namespace {

struct Price {
  std::string price_version_id;
  std::string currency;
  std::int64_t input_price = 0;
  std::int64_t output_price = 0;
};

const TableColumns kPriceColumns{
    column("v.price_version_id", &Price::price_version_id),
    column("v.currency", &Price::currency),
    column("v.input_price_micros_per_million AS input_price", &Price::input_price),
    column("v.output_price_micros_per_million AS output_price", &Price::output_price),
};

Price price_from_row(const Row& row) { return kPriceColumns.read(row); }

// The alias's assignment and its version, both in force at `at` and, with
// `audit_rowid`, activated before that audit row was written: a price
// activated later never reaches calls already stored.
std::optional<Price> assigned_price(Connection& db, std::string_view model_alias, std::int64_t at,
                                    std::optional<std::int64_t> audit_rowid = std::nullopt) {
  const auto row = db.query_one(
      "SELECT " + kPriceColumns.list() +
          " FROM billing_price_assignments a "
          "JOIN billing_price_versions v ON v.price_version_id = a.active_price_version_id "
          "WHERE a.model_alias = ?1 AND a.activated_at <= ?2 AND v.effective_at <= ?2 "
          "AND (?3 IS NULL OR a.activation_audit_rowid < ?3)",
      {model_alias, at, audit_rowid});
  if (!row) return std::nullopt;
  return price_from_row(*row);
}

Price price_version(Connection& db, std::string_view price_version_id) {
  const auto row = db.query_one("SELECT " + kPriceColumns.list() +
                                    " FROM billing_price_versions v WHERE v.price_version_id = ?1",
                                {price_version_id});
  if (!row) throw InternalError("price version was not persisted");
  return price_from_row(*row);
}

std::optional<CreditHoldRow> hold_of(Connection& db, std::string_view request_id,
                                     std::string_view tenant_id) {
  const auto row = db.query_one("SELECT " + kHoldColumns.list() +
                                    " FROM credit_preauthorizations "
                                    "WHERE request_id = ?1 AND tenant_id = ?2",
                                {request_id, tenant_id});
  if (!row) return std::nullopt;
  return hold_from_row(*row);
}

// Released and settled holds are final; an expired one can still be
// finished by its call's late settlement.
void finish_hold(Connection& db, const std::optional<CreditHoldRow>& hold, std::string_view status,
                 std::int64_t actual_micros, std::optional<std::string_view> reason,
                 std::int64_t now) {
  if (!hold) return;
  db.execute(
      "UPDATE credit_preauthorizations "
      "SET status = ?3, actual_micros = ?4, release_reason = ?5, updated_at = ?6 "
      "WHERE request_id = ?1 AND tenant_id = ?2 AND status IN ('active', 'expired')",
      {hold->request_id, hold->tenant_id, status, std::max<std::int64_t>(0, actual_micros), reason,
       now});
}

// A member's text; absent, null and other types read as no text.
std::string_view text_member(const nlohmann::json& event, std::string_view name) {
  if (!event.is_object()) return {};
  const auto it = event.find(name);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::int64_t token_member(const nlohmann::json& event, std::string_view name) {
  if (!event.is_object()) return 0;
  const auto it = event.find(name);
  return it == event.end() ? 0 : safe_nonnegative_int(*it);
}

// A caller that left its stream once answer text had reached it pays for
// what it got; every other failed call is free.
bool billed_failure(const nlohmann::json& event) {
  return text_member(event, "failure_code") == "client_disconnected" &&
         token_member(event, "response_chunk_count") > 0;
}

// Settlement of a stored audit row (its rowid, request id, document and
// time); 1 when it wrote a usage debit, else 0.
std::int64_t settle_recorded_call(Connection& db, platform::RandomSource& random, std::int64_t now,
                                  const Row& row, std::string_view tenant_id);

}  // namespace

namespace credit_detail {

std::optional<CreditLedgerRow> record_usage_billing(Connection& db, platform::RandomSource& random,
                                                    std::int64_t now, std::string_view request_id,
                                                    std::string_view tenant_id,
                                                    const nlohmann::json& event,
                                                    std::int64_t event_created_at,
                                                    std::int64_t audit_rowid, bool& created) {
  created = false;
  const auto hold = hold_of(db, request_id, tenant_id);
  if (text_member(event, "audit_outcome") == "failed" && !billed_failure(event)) {
    finish_hold(db, hold, "released", 0, "request_failed", now);
    return std::nullopt;
  }
  // The user's own upstream, or whoever supplied the key the credential
  // mode names, pays for the call; a channel's call on the platform's key
  // is the account's.
  if (!text_member(event, "client_upstream_hash").empty() ||
      !is_billable_credential_mode(text_member(event, "upstream_credential_mode"))) {
    finish_hold(db, hold, "released", 0, "external_billing", now);
    return std::nullopt;
  }
  const std::int64_t input_tokens = token_member(event, "token_usage_prompt");
  const std::int64_t output_tokens = token_member(event, "token_usage_completion");
  if (input_tokens == 0 && output_tokens == 0) {
    finish_hold(db, hold, "released", 0, "no_billable_usage", now);
    return std::nullopt;
  }
  const std::string_view model_alias = text_member(event, "model_alias");
  const auto price = hold ? std::optional<Price>(price_version(db, hold->price_version_id))
                          : assigned_price(db, model_alias, event_created_at, audit_rowid);
  if (!price) {
    finish_hold(db, hold, "released", 0, "price_unavailable", now);
    return std::nullopt;
  }

  // Holds are estimates and the upstream call has happened: the record of
  // the call is kept and the debit capped, with what could not be collected
  // written on the debit. The cap is the hold and what the account has
  // beyond the other calls' active holds: a hold that expired during a long
  // call reserves nothing, so the credit it stood on may be held for a later
  // call by now, and taking it would leave that call's hold uncovered.
  const std::int64_t cost =
      usage_cost_micros(input_tokens, output_tokens, price->input_price, price->output_price);
  const auto account = ensure_credit_account_db(db, tenant_id, price->currency, now);
  expire_credit_preauthorizations_db(db, now);
  std::int64_t cap = account.available_micros - reserved_micros_db(db, tenant_id, request_id);
  if (hold) cap = std::min(hold->reserved_micros, cap);
  const std::int64_t charged = std::clamp<std::int64_t>(cap, 0, cost);
  nlohmann::ordered_json metadata = {{"model_alias", std::string(model_alias)}};
  if (charged < cost) metadata["uncollected_micros"] = cost - charged;

  NewCreditEntry entry;
  entry.tenant_id = tenant_id;
  entry.idempotency_key = "usage:" + std::string(tenant_id) + ":" + std::string(request_id);
  entry.entry_type = CREDIT_ENTRY_USAGE_DEBIT;
  entry.delta_available_micros = -charged;
  entry.currency = price->currency;
  entry.request_id = std::string(request_id);
  entry.price_version_id = price->price_version_id;
  entry.input_tokens = input_tokens;
  entry.output_tokens = output_tokens;
  entry.description =
      (model_alias.empty() ? std::string("model") : std::string(model_alias)) + " 模型调用";
  entry.metadata = metadata;
  entry.created_at = event_created_at;
  auto debit = append_credit_entry(db, random, now, entry, created);
  finish_hold(db, hold, "settled", charged, std::nullopt, now);
  return debit;
}

}  // namespace credit_detail

namespace {

std::int64_t settle_recorded_call(Connection& db, platform::RandomSource& random, std::int64_t now,
                                  const Row& row, std::string_view tenant_id) {
  const auto event = protocol::parse_json_text(row.text("event_json"));
  bool created = false;
  credit_detail::record_usage_billing(db, random, now, row.text("request_id"), tenant_id, event,
                                      row.integer("created_at"), row.integer("audit_rowid"),
                                      created);
  return created ? 1 : 0;
}

}  // namespace

std::optional<CreditLedgerRow> record_usage_billing_db(
    Connection& db, platform::RandomSource& random, std::int64_t now, std::string_view request_id,
    std::string_view tenant_id, const nlohmann::json& event, std::int64_t event_created_at,
    std::int64_t audit_rowid) {
  bool created = false;
  return credit_detail::record_usage_billing(db, random, now, request_id, tenant_id, event,
                                             event_created_at, audit_rowid, created);
}

std::optional<CreditHoldRow> RelayStore::preauthorize_usage_credit(std::string_view tenant_id,
                                                                   std::string_view request_id,
                                                                   std::string_view model_alias,
                                                                   std::string_view credential_mode,
                                                                   std::int64_t max_input_tokens,
                                                                   std::int64_t max_output_tokens) {
  if (!is_billable_credential_mode(credential_mode)) return std::nullopt;
  // The reservation sum, the balance and the new hold all sit under the
  // write lock, so concurrent holds of one account never exceed it.
  return transaction(TxBegin::immediate, [&](Connection& db) -> std::optional<CreditHoldRow> {
    const std::int64_t now = clock().unix_seconds();
    if (db.query_one("SELECT 1 AS taken FROM credit_preauthorizations WHERE request_id = ?1",
                     {request_id})) {
      throw CreditPreauthorizationConflictError(StoreRefusal::PreauthorizationExists);
    }
    expire_credit_preauthorizations_db(db, now);
    const auto price = assigned_price(db, model_alias, now);
    if (!price) return std::nullopt;
    const auto account = ensure_credit_account_db(db, tenant_id, price->currency, now);
    const std::int64_t spendable =
        std::max<std::int64_t>(0, account.available_micros - reserved_micros_db(db, tenant_id));
    const std::int64_t amount = usage_cost_micros(max_input_tokens, max_output_tokens,
                                                  price->input_price, price->output_price);
    if (amount > spendable) throw InsufficientCreditError(StoreRefusal::InsufficientUnifiedCredit);
    db.execute(
        "INSERT INTO credit_preauthorizations (request_id, tenant_id, model_alias, "
        "price_version_id, reserved_micros, actual_micros, currency, status, release_reason, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 'active', NULL, ?7, ?7)",
        {request_id, tenant_id, model_alias, price->price_version_id, amount, price->currency,
         now});
    const auto row = db.query_one(
        "SELECT " + kHoldColumns.list() + " FROM credit_preauthorizations WHERE request_id = ?1",
        {request_id});
    if (!row) throw InternalError("credit preauthorization was not persisted");
    return hold_from_row(*row);
  });
}

bool RelayStore::release_usage_credit(std::string_view request_id, std::string_view reason) {
  return transaction(TxBegin::immediate, [&](Connection& db) {
    // The call ends without a record: its tokens are free again too.
    end_token_reservation(db, request_id);
    return db.execute(
               "UPDATE credit_preauthorizations "
               "SET status = 'released', release_reason = ?2, updated_at = ?3 "
               "WHERE request_id = ?1 AND status = 'active'",
               {request_id, reason, clock().unix_seconds()}) > 0;
  });
}

namespace {

// Active holds are the running calls', so this reads few rows; a recorded
// one is a call whose settlement failed with its record.
constexpr std::string_view kUnsettledCalls =
    "FROM credit_preauthorizations p "
    "JOIN audit_events a ON a.request_id = p.request_id AND a.tenant_id = p.tenant_id "
    "WHERE p.status = 'active' AND p.created_at <= ?1";

}  // namespace

bool RelayStore::has_unsettled_calls() {
  auto lease = connect();
  return lease
      ->query_one("SELECT 1 AS found " + std::string(kUnsettledCalls) + " LIMIT 1",
                  {clock().unix_seconds()})
      .has_value();
}

BackBilling RelayStore::bill_unsettled_calls() {
  // Most passes find nothing; they must not queue for the write lock.
  if (!has_unsettled_calls()) return {};
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const std::int64_t now = clock().unix_seconds();
    const auto events = db.query(
        "SELECT a.rowid AS audit_rowid, a.request_id AS request_id, a.tenant_id AS tenant_id, "
        "a.event_json AS event_json, a.created_at AS created_at " +
            std::string(kUnsettledCalls) + " ORDER BY p.created_at",
        {now});
    BackBilling pass;
    for (const auto& row : events) {
      try {
        pass.billed += with_savepoint(db, [&](Connection& sp) {
          return settle_recorded_call(sp, random(), now, row, row.text("tenant_id"));
        });
      } catch (const TransactionLostError&) {
        throw;
      } catch (const std::exception& e) {
        // Still unsettled; the next pass tries again.
        pass.failures.push_back({row.text("request_id"), e.what()});
      }
    }
    return pass;
  });
}

std::int64_t RelayStore::bill_unbilled_usage(std::string_view tenant_id) {
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const std::int64_t now = clock().unix_seconds();
    const auto events = db.query(
        "SELECT a.rowid AS audit_rowid, a.request_id AS request_id, a.event_json AS event_json, "
        "a.created_at AS created_at FROM audit_events a "
        "WHERE a.tenant_id = ?1 AND NOT EXISTS (SELECT 1 FROM credit_ledger l "
        "  WHERE l.tenant_id = a.tenant_id AND l.request_id = a.request_id "
        "  AND l.entry_type = 'usage_debit') "
        "ORDER BY a.created_at, a.request_id",
        {tenant_id});
    std::int64_t written = 0;
    for (const auto& row : events)
      written += settle_recorded_call(db, random(), now, row, tenant_id);
    return written;
  });
}

}  // namespace tessaron::relay::store
