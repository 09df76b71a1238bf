#include "relay/store/startup.hpp"

#include <array>
#include <string>

#include "relay/plans/plans.hpp"
#include "relay/store/audit_intake.hpp"
#include "relay/store/schema.hpp"
#include "relay/store/store_options.hpp"
#include "relay/store/token_reservations.hpp"
#include "relay/store/window_counts.hpp"

namespace tessaron::relay::store {

namespace {

struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Columns that files of earlier versions lack. Added columns stand last in
// such files, and old rows read NULL (or the default) in them.
constexpr std::array<ColumnAddition, 8> kBillingAndPortalColumns = {{
    {"billing_price_assignments", "activation_audit_rowid", "INTEGER NOT NULL DEFAULT 0"},
    {"portal_accounts", "phone", "TEXT"},
    {"billing_orders", "provider_order_id", "TEXT"},
    {"billing_orders", "refunded_at", "INTEGER"},
    {"billing_orders", "plan_code", "TEXT"},
    {"billing_orders", "billing_period", "TEXT"},
    {"billing_orders", "seat_count", "INTEGER"},
    {"billing_orders", "subscription_expires_at", "INTEGER"},
}};

constexpr std::array<ColumnAddition, 17> kAccountChannelAuditColumns = {{
    {"tenants", "daily_token_budget", "INTEGER NOT NULL DEFAULT 200000"},
    {"tenants", "plan_code", "TEXT NOT NULL DEFAULT 'user_free'"},
    {"tenants", "entitlement_overrides_json", "TEXT"},
    {"tenants", "status", "TEXT NOT NULL DEFAULT 'active'"},
    {"tenants", "disabled_reason", "TEXT"},
    {"channels", "channel_key_ciphertext", "TEXT"},
    {"channels", "channel_key_nonce", "TEXT"},
    {"channels", "plan_code", "TEXT NOT NULL DEFAULT 'channel_pilot'"},
    {"channels", "entitlement_overrides_json", "TEXT"},
    {"upstream_credentials", "key_custody_mode", "TEXT NOT NULL DEFAULT 'platform_managed'"},
    {"upstream_credentials", "provider", "TEXT NOT NULL DEFAULT 'compatible'"},
    {"upstream_credentials", "upstream_model", "TEXT NOT NULL DEFAULT ''"},
    {"upstream_credentials", "credential_scope", "TEXT NOT NULL DEFAULT 'all_models'"},
    {"channel_upstream_credentials", "key_custody_mode",
     "TEXT NOT NULL DEFAULT 'platform_managed'"},
    {"channel_model_routes", "key_custody_mode", "TEXT NOT NULL DEFAULT 'platform_managed'"},
    {"audit_events", "channel_id_hash", "TEXT"},
    {"audit_events", "model_alias", "TEXT"},
}};

template <std::size_t N>
void add_columns(Connection& db, const std::array<ColumnAddition, N>& additions) {
  for (const auto& a : additions) ensure_column(db, a.table, a.column, a.definition);
}

bool table_exists(Connection& db, std::string_view name) {
  return db.query_one("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = ?1", {name})
      .has_value();
}

// Without a price assignment table the active price of a model was its
// newest active version; the first start with the table records that
// choice once. Later starts leave the table to the pricing operations,
// even while it is empty.
void backfill_price_assignments(Connection& db) {
  db.execute(
      "INSERT OR IGNORE INTO billing_price_assignments "
      "(model_alias, active_price_version_id, activated_at, activation_audit_rowid, updated_at) "
      "SELECT model_alias, price_version_id, 0, 0, created_at FROM ("
      "  SELECT model_alias, price_version_id, created_at, ROW_NUMBER() OVER ("
      "    PARTITION BY model_alias"
      "    ORDER BY effective_at DESC, created_at DESC, price_version_id DESC) AS newest"
      "  FROM billing_price_versions WHERE status = 'active') "
      "WHERE newest = 1");
}

// The order a top-up or refund entry belongs to, for reconciling orders
// without reading every entry's metadata. The ledger rejects updates, so
// old rows could never be filled in: the column is computed from the
// metadata, kept only in its index, and needs no row rewritten. Metadata
// that is not JSON, or whose order is not text, names no order. The index
// holds everything reconciliation sums, so reconciling reads no row.
void add_ledger_order_column(Connection& db) {
  const bool present = db.query_one(
                             "SELECT 1 AS found FROM pragma_table_xinfo('credit_ledger') "
                             "WHERE name = 'order_id'")
                           .has_value();
  if (!present) {
    db.execute(
        "ALTER TABLE credit_ledger ADD COLUMN order_id TEXT GENERATED ALWAYS AS ("
        "CASE WHEN json_valid(metadata_json) AND json_type(metadata_json, '$.order_id') = 'text' "
        "THEN json_extract(metadata_json, '$.order_id') END) VIRTUAL");
  }
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_credit_ledger_tenant_order "
      "ON credit_ledger (tenant_id, order_id, entry_type, delta_available_micros) "
      "WHERE order_id IS NOT NULL");
}

// Every call's budget sums read audit events by account and day, sealing
// reads the pending ones in order, the cloud-user entry finds accounts by
// their main token and the hold sweep reads the active holds: without these
// each of them scans its table.
void create_lookup_indexes(Connection& db) {
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_created "
      "ON audit_events (tenant_id, created_at, request_id)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_audit_events_pending "
      "ON audit_events (created_at, request_id) WHERE merkle_batch_id IS NULL");
  // The operator's audit list pages every account's calls newest first;
  // without this each page sorts the whole table.
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_audit_events_created "
      "ON audit_events (created_at, request_id)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_tenants_vendor_token_hash ON tenants (vendor_token_hash)");
  // The operator's account list pages newest first, with or without a
  // status filter; without these every page sorts the whole table.
  db.execute("CREATE INDEX IF NOT EXISTS idx_tenants_created ON tenants (created_at, tenant_id)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_tenants_status_created "
      "ON tenants (status, created_at, tenant_id)");
  // Every hold and credit action expires the active holds of all accounts;
  // the account-first index cannot serve that, and holds are never deleted,
  // so without this the sweep reads every hold ever taken.
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_credit_preauthorizations_expiry "
      "ON credit_preauthorizations (created_at) WHERE status = 'active'");
  // Every rate-limit and registration reservation first prunes a few of
  // the oldest rows of all buckets past the window; the bucket-first index
  // cannot serve that, so without these each reservation reads the whole
  // table under the write lock.
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_rate_limit_events_created ON rate_limit_events (created_at)");
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_registration_attempts_created "
      "ON registration_attempts (created_at)");
  // Every chat call reserves two request nonces, each of which first prunes
  // the expired nonces of all scopes; the scope-first key cannot serve that,
  // so without this each reservation reads every nonce of the last quarter
  // hour under the write lock.
  db.execute("CREATE INDEX IF NOT EXISTS idx_used_nonces_created ON used_nonces (created_at)");
  // The operator's channel list reads every channel newest first; without
  // this each view sorts the whole table in a temporary tree.
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_channels_created ON channels (created_at, channel_id)");
}

// The operator's unfiltered audit list answers the number of all calls; a
// COUNT(*) reads the whole table each time. Triggers keep the number in the
// transaction of every insert (and of a delete), whoever writes the row; a
// file without the number gets it counted once here.
void keep_audit_row_count(Connection& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS audit_event_count ("
      "id INTEGER PRIMARY KEY, row_count INTEGER NOT NULL)");
  db.execute(
      "INSERT INTO audit_event_count (id, row_count) "
      "SELECT 1, (SELECT COUNT(*) FROM audit_events) "
      "WHERE NOT EXISTS (SELECT 1 FROM audit_event_count)");
  db.execute(
      "CREATE TRIGGER IF NOT EXISTS audit_events_count_insert AFTER INSERT ON audit_events "
      "BEGIN UPDATE audit_event_count SET row_count = row_count + 1 WHERE id = 1; END");
  db.execute(
      "CREATE TRIGGER IF NOT EXISTS audit_events_count_delete AFTER DELETE ON audit_events "
      "BEGIN UPDATE audit_event_count SET row_count = row_count - 1 WHERE id = 1; END");
  // How far the audit rows are taken in (audit_intake.hpp).
  ensure_column(db, "audit_event_count", "taken_through_rowid", "INTEGER");
}

void fill_empty_plans(Connection& db) {
  db.execute("UPDATE tenants SET plan_code = ?1 WHERE plan_code IS NULL OR plan_code = ''",
             {plans::PLAN_USER_FREE});
  db.execute("UPDATE channels SET plan_code = ?1 WHERE plan_code IS NULL OR plan_code = ''",
             {plans::PLAN_CHANNEL_PILOT});
}

// Each channel gets the default route unless it has a route of that alias
// in any state, so an operator's disabled route stays the only one and a
// renamed one is seeded again. The write lock is held since before the
// check, so nothing can slip in between; a clash of random ids fails the
// start loudly rather than skip a channel.
void seed_default_routes(Connection& db, platform::RandomSource& random,
                         std::string_view default_endpoint) {
  const auto channels = db.query(
      "SELECT c.channel_id AS channel_id, c.created_at AS created_at, "
      "c.updated_at AS updated_at, u.upstream_base_url AS upstream_base_url, "
      "u.upstream_base_url_hash AS upstream_base_url_hash, u.api_key_hash AS api_key_hash "
      "FROM channels c LEFT JOIN channel_upstream_credentials u ON u.channel_id = c.channel_id "
      "WHERE NOT EXISTS (SELECT 1 FROM channel_model_routes r "
      "  WHERE r.channel_id = c.channel_id AND r.secure_model = ?1) "
      "ORDER BY c.channel_id",
      {DEFAULT_ROUTE_SECURE_MODEL});
  for (const auto& channel : channels) {
    const auto base_url = channel.optional_text("upstream_base_url");
    db.execute(
        "INSERT INTO channel_model_routes "
        "(route_id, channel_id, secure_model, upstream_model, provider, upstream_base_url, "
        "upstream_base_url_hash, api_key_ciphertext, api_key_nonce, api_key_hash, status, "
        "created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL, ?8, 'active', ?9, ?10)",
        {"cmr_" + random.hex(10), channel["channel_id"], DEFAULT_ROUTE_SECURE_MODEL,
         DEFAULT_ROUTE_UPSTREAM_MODEL, DEFAULT_ROUTE_PROVIDER,
         base_url ? Value(*base_url) : Value(default_endpoint), channel["upstream_base_url_hash"],
         channel["api_key_hash"], channel["created_at"], channel["updated_at"]});
  }
}

}  // namespace

bool run_startup(Connection& db, platform::RandomSource& random,
                 std::string_view default_route_endpoint, std::optional<std::int64_t> intake_rows) {
  const bool had_price_assignments = table_exists(db, "billing_price_assignments");
  // The script commits as one transaction of its own: on a new file that is
  // one sync to disk instead of one per table, index and trigger. Steps
  // 3 to 10 stay apart from it, as each part completes what a stopped
  // start left.
  run_transaction(db, TxBegin::immediate, [](Connection& tx) { tx.execute_script(schema_sql()); });

  return run_transaction(db, TxBegin::immediate, [&](Connection& tx) {
    if (!had_price_assignments) backfill_price_assignments(tx);
    add_columns(tx, kBillingAndPortalColumns);
    tx.execute(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_portal_accounts_phone "
        "ON portal_accounts (phone) WHERE phone IS NOT NULL");
    add_columns(tx, kAccountChannelAuditColumns);
    tx.execute(
        "CREATE INDEX IF NOT EXISTS idx_audit_events_channel_created "
        "ON audit_events (channel_id_hash, created_at DESC)");
    // Nothing reads the audit rows by their model column (the lists read
    // the model from the document), yet every record's insert kept an index
    // of it: a file that has it loses it. The column stays as it is.
    tx.execute("DROP INDEX IF EXISTS idx_audit_events_model_created");
    add_ledger_order_column(tx);
    create_lookup_indexes(tx);
    keep_audit_row_count(tx);
    fill_empty_plans(tx);
    const bool backlog = keep_audit_intake(tx, intake_rows);
    keep_token_reservations(tx);
    keep_window_counts(tx);
    seed_default_routes(tx, random, default_route_endpoint);
    return backlog;
  });
}

}  // namespace tessaron::relay::store
