#include "relay/store/credit_seam.hpp"

#include <algorithm>

#include "platform/random_source.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::relay::store::seam {

void ensure_credit_account_db(Connection& db, std::string_view tenant_id, std::string_view currency,
                              std::int64_t now) {
  db.execute(
      "INSERT INTO credit_accounts (tenant_id, currency, available_micros, frozen_micros, "
      "updated_at) VALUES (?1, ?2, 0, 0, ?3) ON CONFLICT (tenant_id) DO NOTHING",
      {tenant_id, currency, now});
}

void append_credit_entry_db(Connection& db, platform::RandomSource& random,
                            const CreditEntry& entry, std::int64_t now) {
  if (db.query_one("SELECT entry_id FROM credit_ledger WHERE idempotency_key = ?1",
                   {entry.idempotency_key})) {
    return;
  }
  ensure_credit_account_db(db, entry.tenant_id, entry.currency, now);
  const auto account = db.query_one(
      "SELECT currency, available_micros, frozen_micros FROM credit_accounts WHERE tenant_id = ?1",
      {entry.tenant_id});
  if (account->text("currency") != entry.currency) {
    throw ValueError("credit account currency mismatch");
  }
  const std::int64_t after = account->integer("available_micros") + entry.delta_available_micros;
  if (after < 0) throw ValueError("available credit cannot be negative");
  db.execute(
      "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
      "delta_available_micros, delta_frozen_micros, balance_after_micros, frozen_after_micros, "
      "currency, description, metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10, ?11)",
      {"led_" + random.hex(12), entry.tenant_id, entry.idempotency_key, entry.entry_type,
       entry.delta_available_micros, after, account->integer("frozen_micros"), entry.currency,
       entry.description, protocol::canonical_json_text(entry.metadata), entry.created_at});
  db.execute(
      "UPDATE credit_accounts SET available_micros = ?2, updated_at = ?3 WHERE tenant_id = ?1",
      {entry.tenant_id, after, now});
}

void expire_credit_preauthorizations_db(Connection& db, std::int64_t now) {
  db.execute(
      "UPDATE credit_preauthorizations SET status = 'expired', release_reason = "
      "'reservation_expired', updated_at = ?1 WHERE status = 'active' AND created_at < ?2",
      {now, now - 7200});
}

std::int64_t reserved_credit_micros_db(Connection& db, std::string_view tenant_id) {
  return db
      .query_one(
          "SELECT COALESCE(SUM(reserved_micros), 0) AS n FROM credit_preauthorizations "
          "WHERE tenant_id = ?1 AND status = 'active'",
          {tenant_id})
      ->integer("n");
}

std::int64_t spendable_credit_micros_db(Connection& db, std::string_view tenant_id) {
  const auto account = db.query_one(
      "SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {tenant_id});
  if (!account) return 0;
  return std::max<std::int64_t>(
      0, account->integer("available_micros") - reserved_credit_micros_db(db, tenant_id));
}

protocol::CreditLedgerItem credit_ledger_item(const Row& row) {
  protocol::CreditLedgerItem item;
  item.entry_id = row.text("entry_id");
  item.entry_type = row.text("entry_type");
  item.delta_available_micros = row.integer("delta_available_micros");
  item.balance_after_micros = row.integer("balance_after_micros");
  item.currency = row.text("currency");
  item.request_id = row.optional_text("request_id");
  item.price_version_id = row.optional_text("price_version_id");
  item.description = row.text("description");
  item.created_at = row.integer("created_at");
  return item;
}

}  // namespace tessaron::relay::store::seam
