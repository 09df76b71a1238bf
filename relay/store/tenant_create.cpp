// Creating an account under an id chosen by its caller.

#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

// A plain INSERT with no conflict clause: where bootstrap_tenant overwrites the account that holds
// the id, a second call here fails on the unique tenant_id and the first account stays as it was.
// The plan and overrides are not named, so they take the table's defaults.
void RelayStore::create_tenant(std::string_view tenant_id, std::string_view vendor_token,
                               std::string_view upstream_model,
                               std::int64_t max_tokens_per_request,
                               std::int64_t daily_token_budget) {
  const std::int64_t now = clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, "
        "max_tokens_per_request, daily_token_budget, status, disabled_reason, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
        {tenant_id, hash_secret(vendor_token), upstream_model, max_tokens_per_request,
         daily_token_budget, TENANT_STATUS_ACTIVE, now});
  });
}

}  // namespace tessaron::relay::store
