#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/json_text.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/credit_internal.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {

using credit_detail::checked_add;
using credit_detail::kLedgerColumns;
using credit_detail::ledger_entry_by_key;
using credit_detail::ledger_from_row;

namespace {

struct CreditAction {
  std::string_view action;
  std::string_view entry_type;
  // Signs of the amount in the available and frozen figures.
  int available_sign;
  int frozen_sign;
  std::string_view label;
};

constexpr std::array<CreditAction, 4> kCreditActions = {{
    {"grant", "manual_grant", 1, 0, "人工补偿"},
    {"deduct", "manual_deduct", -1, 0, "人工扣减"},
    {"freeze", "freeze", -1, 1, "额度冻结"},
    {"unfreeze", "unfreeze", 1, -1, "额度解冻"},
}};

const CreditAction* find_credit_action(std::string_view action) {
  for (const auto& a : kCreditActions) {
    if (a.action == action) return &a;
  }
  return nullptr;
}

std::optional<CreditAccountRow> credit_account(Connection& db, std::string_view tenant_id) {
  const auto row = db.query_one(
      "SELECT tenant_id, currency, available_micros, frozen_micros, updated_at "
      "FROM credit_accounts WHERE tenant_id = ?1",
      {tenant_id});
  if (!row) return std::nullopt;
  return CreditAccountRow{row->text("tenant_id"), row->text("currency"),
                          row->integer("available_micros"), row->integer("frozen_micros"),
                          row->integer("updated_at")};
}

// The replayed entry must be this very request: a key reused for another
// account, action, currency, amount or reason is a client fault, not a
// replay.
bool is_same_credit_action(const CreditLedgerRow& entry, std::string_view tenant_id,
                           const CreditAction& action, std::string_view currency,
                           std::int64_t amount_micros, std::string_view reason) {
  if (entry.tenant_id != tenant_id || entry.entry_type != action.entry_type ||
      entry.currency != currency) {
    return false;
  }
  const auto& metadata = entry.metadata.get();
  if (!metadata.is_object()) return false;
  const auto amount = metadata.find("amount_micros");
  const auto stored_reason = metadata.find("reason");
  return amount != metadata.end() && amount->is_number_integer() &&
         amount->get<std::int64_t>() == amount_micros && stored_reason != metadata.end() &&
         stored_reason->is_string() && stored_reason->get_ref<const std::string&>() == reason;
}

}  // namespace

namespace credit_detail {

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw ValueError(StoreRefusal::CreditBalanceOverflow);
  return sum;
}

protocol::JsonObject ledger_metadata(const Row& row, std::string_view column) {
  auto metadata = protocol::parse_ordered_json_text(row.text(column));
  if (metadata.is_discarded()) throw InternalError("credit ledger metadata does not parse");
  return protocol::JsonObject(metadata);
}

std::optional<CreditLedgerRow> ledger_entry_by_key(Connection& db, std::string_view key) {
  const auto row = db.query_one(
      "SELECT " + kLedgerColumns.list() + " FROM credit_ledger WHERE idempotency_key = ?1", {key});
  if (!row) return std::nullopt;
  return ledger_from_row(*row);
}

CreditLedgerRow append_credit_entry(Connection& db, platform::RandomSource& random,
                                    std::int64_t now, const NewCreditEntry& entry, bool& created) {
  created = false;
  if (auto existing = ledger_entry_by_key(db, entry.idempotency_key)) return *std::move(existing);
  const auto account = ensure_credit_account_db(db, entry.tenant_id, entry.currency, now);
  if (account.currency != entry.currency) {
    throw ValueError(StoreRefusal::CreditAccountCurrencyMismatch);
  }
  const std::int64_t frozen_after = checked_add(account.frozen_micros, entry.delta_frozen_micros);
  const std::int64_t balance_after =
      checked_add(account.available_micros, entry.delta_available_micros);
  if (frozen_after < 0) throw ValueError(StoreRefusal::FrozenCreditNegative);
  if (balance_after < 0) throw ValueError(StoreRefusal::AvailableCreditNegative);

  const std::string entry_id = "led_" + random.hex(12);
  db.execute(
      "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
      "delta_available_micros, delta_frozen_micros, balance_after_micros, frozen_after_micros, "
      "currency, request_id, price_version_id, input_tokens, output_tokens, description, "
      "metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      {entry_id, entry.tenant_id, entry.idempotency_key, entry.entry_type,
       entry.delta_available_micros, entry.delta_frozen_micros, balance_after, frozen_after,
       entry.currency, entry.request_id, entry.price_version_id,
       std::max<std::int64_t>(0, entry.input_tokens),
       std::max<std::int64_t>(0, entry.output_tokens), entry.description,
       protocol::canonical_json_text(entry.metadata.get()), entry.created_at});
  db.execute(
      "UPDATE credit_accounts SET available_micros = ?2, frozen_micros = ?3, updated_at = ?4 "
      "WHERE tenant_id = ?1",
      {entry.tenant_id, balance_after, frozen_after, now});
  const auto row = db.query_one(
      "SELECT " + kLedgerColumns.list() + " FROM credit_ledger WHERE entry_id = ?1", {entry_id});
  if (!row) throw InternalError("credit ledger entry was not persisted");
  created = true;
  return ledger_from_row(*row);
}

}  // namespace credit_detail

bool is_billable_credential_mode(std::string_view mode) {
  return std::find(BILLABLE_CREDENTIAL_MODES.begin(), BILLABLE_CREDENTIAL_MODES.end(), mode) !=
         BILLABLE_CREDENTIAL_MODES.end();
}

protocol::CreditLedgerItem ledger_item(const CreditLedgerRow& row) {
  return protocol::CreditLedgerItem{
      .entry_id = row.entry_id,
      .entry_type = row.entry_type,
      .delta_available_micros = row.delta_available_micros,
      .balance_after_micros = row.balance_after_micros,
      .currency = row.currency,
      .request_id = row.request_id,
      .price_version_id = row.price_version_id,
      .description = row.description,
      .created_at = row.created_at,
  };
}

std::int64_t usage_cost_micros(std::int64_t input_tokens, std::int64_t output_tokens,
                               std::int64_t input_price_micros_per_million,
                               std::int64_t output_price_micros_per_million) {
  // Two products of values below 2^63 and their sum stay below 2^127.
  using Wide = __int128;
  const auto non_negative = [](std::int64_t v) {
    return static_cast<Wide>(std::max<std::int64_t>(0, v));
  };
  const Wide n = non_negative(input_tokens) * non_negative(input_price_micros_per_million) +
                 non_negative(output_tokens) * non_negative(output_price_micros_per_million);
  const Wide cost = (n + 999'999) / 1'000'000;
  if (cost > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(cost));
}

std::int64_t expire_credit_preauthorizations_db(Connection& db, std::int64_t now) {
  // A hold whose call is recorded is no longer a running call's: its
  // settlement failed when the record was stored, and back-billing settles
  // it. Expiring it would leave the call unbilled for good.
  return db.execute(
      "UPDATE credit_preauthorizations "
      "SET status = 'expired', release_reason = 'reservation_expired', updated_at = ?1 "
      "WHERE status = 'active' AND created_at < ?2 AND NOT EXISTS ("
      "  SELECT 1 FROM audit_events a WHERE a.request_id = credit_preauthorizations.request_id)",
      {now, now - CREDIT_PREAUTHORIZATION_TTL_SECONDS});
}

std::int64_t reserved_micros_db(Connection& db, std::string_view tenant_id,
                                std::optional<std::string_view> except_request_id) {
  // Summed here rather than by SUM(), whose overflow would be a database
  // error instead of the money error.
  std::int64_t reserved = 0;
  for (const auto& row :
       db.query("SELECT reserved_micros FROM credit_preauthorizations "
                "WHERE tenant_id = ?1 AND status = 'active' AND (?2 IS NULL OR request_id <> ?2)",
                {tenant_id, except_request_id})) {
    reserved = checked_add(reserved, row.integer("reserved_micros"));
  }
  return reserved;
}

CreditAccountRow ensure_credit_account_db(Connection& db, std::string_view tenant_id,
                                          std::string_view currency, std::int64_t now) {
  db.execute(
      "INSERT INTO credit_accounts (tenant_id, currency, available_micros, frozen_micros, "
      "updated_at) VALUES (?1, ?2, 0, 0, ?3) ON CONFLICT (tenant_id) DO NOTHING",
      {tenant_id, currency, now});
  auto account = credit_account(db, tenant_id);
  if (!account) throw InternalError("credit account is missing");
  return *std::move(account);
}

CreditLedgerRow append_credit_entry_db(Connection& db, platform::RandomSource& random,
                                       std::int64_t now, const NewCreditEntry& entry) {
  bool created = false;
  return credit_detail::append_credit_entry(db, random, now, entry, created);
}

CreditLedgerRow RelayStore::grant_credit(std::string_view tenant_id, std::int64_t amount_micros,
                                         std::string_view currency,
                                         std::string_view idempotency_key,
                                         std::string_view description,
                                         std::string_view entry_type) {
  if (amount_micros <= 0) throw ValueError(StoreRefusal::CreditGrantMustBePositive);
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const std::int64_t now = clock().unix_seconds();
    NewCreditEntry entry;
    entry.tenant_id = tenant_id;
    entry.idempotency_key = idempotency_key;
    entry.entry_type = entry_type;
    entry.delta_available_micros = amount_micros;
    entry.currency = currency;
    entry.description = description;
    entry.created_at = now;
    return append_credit_entry_db(db, random(), now, entry);
  });
}

CreditActionResult RelayStore::apply_admin_credit_action(
    std::string_view tenant_id, std::string_view action, std::int64_t amount_micros,
    std::string_view currency, std::string_view idempotency_key, std::string_view reason) {
  const CreditAction* kind = find_credit_action(action);
  if (kind == nullptr) throw ValueError(StoreRefusal::UnsupportedCreditAction);
  if (amount_micros <= 0) throw ValueError(StoreRefusal::CreditActionAmountMustBePositive);
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const std::int64_t now = clock().unix_seconds();
    if (const auto existing = ledger_entry_by_key(db, idempotency_key)) {
      if (!is_same_credit_action(*existing, tenant_id, *kind, currency, amount_micros, reason)) {
        throw ValueError(StoreRefusal::CreditActionIdempotencyConflict);
      }
      const auto account = credit_account(db, tenant_id);
      if (!account) throw InternalError("credit account is missing");
      return CreditActionResult{std::string(tenant_id),
                                std::string(action),
                                account->currency,
                                account->available_micros,
                                account->frozen_micros,
                                ledger_item(*existing),
                                true};
    }
    const auto account = ensure_credit_account_db(db, tenant_id, currency, now);
    if (account.currency != currency) throw ValueError(StoreRefusal::CreditAccountCurrencyMismatch);
    expire_credit_preauthorizations_db(db, now);
    const std::int64_t spendable =
        std::max<std::int64_t>(0, account.available_micros - reserved_micros_db(db, tenant_id));
    if ((kind->action == "deduct" || kind->action == "freeze") && spendable < amount_micros) {
      throw ValueError(StoreRefusal::SpendableCreditInsufficient);
    }
    if (kind->action == "unfreeze" && account.frozen_micros < amount_micros) {
      throw ValueError(StoreRefusal::FrozenCreditInsufficient);
    }
    NewCreditEntry action_entry;
    action_entry.tenant_id = tenant_id;
    action_entry.idempotency_key = idempotency_key;
    action_entry.entry_type = kind->entry_type;
    action_entry.delta_available_micros = kind->available_sign * amount_micros;
    action_entry.delta_frozen_micros = kind->frozen_sign * amount_micros;
    action_entry.currency = currency;
    action_entry.description = std::string(kind->label) + " · " + std::string(reason);
    action_entry.metadata = nlohmann::ordered_json{{"action", std::string(action)},
                                                   {"amount_micros", amount_micros},
                                                   {"reason", std::string(reason)}};
    action_entry.created_at = now;
    const auto entry = append_credit_entry_db(db, random(), now, action_entry);
    return CreditActionResult{
        std::string(tenant_id),    std::string(action), entry.currency, entry.balance_after_micros,
        entry.frozen_after_micros, ledger_item(entry),  false};
  });
}

}  // namespace tessaron::relay::store
