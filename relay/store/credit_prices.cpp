#include <algorithm>
#include <string>

#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"

namespace tessaron::relay::store {

namespace {

// A version is active when its alias's assignment points at it.
using PriceItem = protocol::BillingPriceVersionItem;
const TableColumns kPriceItemColumns{
    column("v.price_version_id", &PriceItem::price_version_id),
    column("v.model_alias", &PriceItem::model_alias),
    column("v.currency", &PriceItem::currency),
    column("v.input_price_micros_per_million AS input_price",
           &PriceItem::input_price_micros_per_million),
    column("v.output_price_micros_per_million AS output_price",
           &PriceItem::output_price_micros_per_million),
    column("v.source", &PriceItem::source),
    column("v.status", &PriceItem::status),
    column("v.effective_at", &PriceItem::effective_at),
    column("v.created_at", &PriceItem::created_at),
    column("a.activated_at", &PriceItem::activated_at),
};

// A version is active when its alias's assignment points at it.
const std::string kPriceItemSelect =
    "SELECT " + kPriceItemColumns.list() +
    " FROM billing_price_versions v LEFT JOIN billing_price_assignments a "
    "ON a.model_alias = v.model_alias AND a.active_price_version_id = v.price_version_id ";

PriceItem price_item_from_row(const Row& row) {
  PriceItem item = kPriceItemColumns.read(row);
  item.is_active = item.activated_at.has_value();
  return item;
}

std::optional<protocol::BillingPriceVersionItem> price_item(Connection& db,
                                                            std::string_view price_version_id) {
  const auto row =
      db.query_one(kPriceItemSelect + "WHERE v.price_version_id = ?1", {price_version_id});
  if (!row) return std::nullopt;
  return price_item_from_row(*row);
}

}  // namespace

protocol::BillingPriceVersionItem RelayStore::add_price_version(const NewPriceVersion& version) {
  // Insert-if-absent rather than an upsert: an upsert's update path would
  // meet the versions' immutability trigger.
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const std::int64_t now = clock().unix_seconds();
    db.execute(
        "INSERT INTO billing_price_versions (price_version_id, model_alias, currency, "
        "input_price_micros_per_million, output_price_micros_per_million, source, status, "
        "effective_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (price_version_id) DO NOTHING",
        {version.price_version_id, version.model_alias, version.currency,
         std::max<std::int64_t>(0, version.input_price_micros_per_million),
         std::max<std::int64_t>(0, version.output_price_micros_per_million), version.source,
         version.status, version.effective_at, now});
    if (version.activate_if_unassigned) {
      // Built from the stored row, so a version that already existed under
      // this id is assigned to its own alias, not the one asked for.
      db.execute(
          "INSERT INTO billing_price_assignments (model_alias, active_price_version_id, "
          "activated_at, activation_audit_rowid, updated_at) "
          "SELECT model_alias, price_version_id, effective_at, "
          "(SELECT COALESCE(MAX(rowid), 0) FROM audit_events), ?2 "
          "FROM billing_price_versions WHERE price_version_id = ?1 "
          "ON CONFLICT (model_alias) DO NOTHING",
          {version.price_version_id, now});
    }
    auto item = price_item(db, version.price_version_id);
    if (!item) throw InternalError("price version was not persisted");
    return *std::move(item);
  });
}

std::vector<protocol::BillingPriceVersionItem> RelayStore::list_price_versions(
    std::optional<std::string_view> model_alias) {
  auto lease = connect();
  const auto rows =
      model_alias
          ? lease->query(kPriceItemSelect +
                             "WHERE v.model_alias = ?1 "
                             "ORDER BY v.created_at DESC, v.price_version_id DESC",
                         {*model_alias})
          : lease->query(kPriceItemSelect +
                         "ORDER BY v.model_alias, v.created_at DESC, v.price_version_id DESC");
  std::vector<protocol::BillingPriceVersionItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(price_item_from_row(row));
  return items;
}

protocol::BillingPriceVersionItem RelayStore::activate_price_version(
    std::string_view price_version_id, std::optional<std::int64_t> activated_at) {
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const std::int64_t at = activated_at.value_or(clock().unix_seconds());
    const auto version =
        db.query_one("SELECT model_alias FROM billing_price_versions WHERE price_version_id = ?1",
                     {price_version_id});
    if (!version) throw NotFoundError(std::string(price_version_id));
    db.execute(
        "INSERT INTO billing_price_assignments (model_alias, active_price_version_id, "
        "activated_at, activation_audit_rowid, updated_at) "
        "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(rowid), 0) FROM audit_events), ?3) "
        "ON CONFLICT (model_alias) DO UPDATE SET "
        "active_price_version_id = excluded.active_price_version_id, "
        "activated_at = excluded.activated_at, "
        "activation_audit_rowid = excluded.activation_audit_rowid, "
        "updated_at = excluded.updated_at",
        {version->text("model_alias"), price_version_id, at});
    auto item = price_item(db, price_version_id);
    if (!item || !item->is_active) throw InternalError("active price assignment was not persisted");
    return *std::move(item);
  });
}

bool RelayStore::deactivate_model_price(std::string_view model_alias) {
  return transaction(TxBegin::immediate, [&](Connection& db) {
    return db.execute("DELETE FROM billing_price_assignments WHERE model_alias = ?1",
                      {model_alias}) > 0;
  });
}

}  // namespace tessaron::relay::store
