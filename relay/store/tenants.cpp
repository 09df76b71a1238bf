// Relay accounts, their main and further access tokens, and device keys.

#include "relay/store/tenants.hpp"

#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::string_view TENANT_COLUMNS =
    "tenant_id, vendor_token_hash, upstream_model, max_tokens_per_request, daily_token_budget, "
    "plan_code, entitlement_overrides_json, status, disabled_reason, created_at";

TenantRow tenant_row(const Row& row) {
  return TenantRow{
      .tenant_id = row.text("tenant_id"),
      .vendor_token_hash = row.text("vendor_token_hash"),
      .upstream_model = row.text("upstream_model"),
      .max_tokens_per_request = row.integer("max_tokens_per_request"),
      .daily_token_budget = row.integer("daily_token_budget"),
      .plan_code = row.text("plan_code"),
      .entitlement_overrides_json = row.optional_text("entitlement_overrides_json"),
      .status = row.text("status"),
      .disabled_reason = row.optional_text("disabled_reason"),
      .created_at = row.integer("created_at"),
  };
}

std::optional<TenantRow> read_tenant(Connection& db, std::string_view tenant_id) {
  const auto row = db.query_one(
      "SELECT " + std::string(TENANT_COLUMNS) + " FROM tenants WHERE tenant_id = ?1", {tenant_id});
  if (!row) return std::nullopt;
  return tenant_row(*row);
}

}  // namespace

void RelayStore::bootstrap_tenant(std::string_view tenant_id, std::string_view vendor_token,
                                  std::string_view upstream_model,
                                  std::int64_t max_tokens_per_request,
                                  std::int64_t daily_token_budget, std::string_view status,
                                  std::optional<std::string_view> disabled_reason) {
  const std::int64_t now = clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, "
        "max_tokens_per_request, daily_token_budget, status, disabled_reason, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (tenant_id) DO UPDATE SET "
        "vendor_token_hash = excluded.vendor_token_hash, "
        "upstream_model = excluded.upstream_model, "
        "max_tokens_per_request = excluded.max_tokens_per_request, "
        "daily_token_budget = excluded.daily_token_budget, "
        "status = excluded.status, disabled_reason = excluded.disabled_reason",
        {tenant_id, hash_secret(vendor_token), upstream_model, max_tokens_per_request,
         daily_token_budget, status, disabled_reason, now});
  });
}

std::optional<TenantRow> RelayStore::get_tenant(std::string_view tenant_id) {
  auto lease = connect();
  return read_tenant(*lease, tenant_id);
}

bool RelayStore::tenant_exists(std::string_view tenant_id) {
  auto lease = connect();
  return lease->query_one("SELECT 1 AS found FROM tenants WHERE tenant_id = ?1", {tenant_id})
      .has_value();
}

}  // namespace tessaron::relay::store
