// Relay accounts, their main and further access tokens, and device keys.

#include "relay/store/tenants.hpp"

#include <span>
#include <vector>

#include "relay/plans/plans.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

// Each statement that reads a full tenant takes its column list from here, and `read` fills a
// TenantRow from the same entries, so the SQL and the struct cannot drift apart. A new field of
// TenantRow needs an entry here, or it keeps its default in each row read.
const TableColumns TENANT_COLUMNS{
    column("tenant_id", &TenantRow::tenant_id),
    column("vendor_token_hash", &TenantRow::vendor_token_hash),
    column("upstream_model", &TenantRow::upstream_model),
    column("max_tokens_per_request", &TenantRow::max_tokens_per_request),
    column("daily_token_budget", &TenantRow::daily_token_budget),
    column("plan_code", &TenantRow::plan_code),
    column("entitlement_overrides_json", &TenantRow::entitlement_overrides_json),
    column("status", &TenantRow::status),
    column("disabled_reason", &TenantRow::disabled_reason),
    column("created_at", &TenantRow::created_at),
};

TenantRow tenant_row(const Row& row) { return TENANT_COLUMNS.read(row); }

// Takes the caller's connection, so validate_vendor_token can read inside its own transaction
// while get_tenant reads on a plain lease.
std::optional<TenantRow> read_tenant(Connection& db, std::string_view tenant_id) {
  const auto row = db.query_one(
      "SELECT " + TENANT_COLUMNS.list() + " FROM tenants WHERE tenant_id = ?1", {tenant_id});
  if (!row) return std::nullopt;
  return tenant_row(*row);
}

// Runs an UPDATE of one tenant that ends in "RETURNING" and the tenant
// columns; the row as written, or NotFoundError when there is none.
TenantRow update_returning_tenant(Connection& db, std::string_view tenant_id,
                                  const std::string& update, std::span<const Value> params) {
  // The RETURNING clause is appended here, so `update` must end with its WHERE clause. No row back
  // means that no tenant matched, which spares a separate existence check.
  const auto rows = db.query(update + " RETURNING " + TENANT_COLUMNS.list(), params);
  if (rows.empty()) throw NotFoundError(std::string(tenant_id));
  return tenant_row(rows.front());
}

// The same pairing of columns and fields for access tokens. validate_vendor_token needs the full
// row, because its later writes name both the id and the digest it read.
const TableColumns kAccessTokenColumns{
    column("id", &AccessTokenRow::id),
    column("tenant_id", &AccessTokenRow::tenant_id),
    column("token_hash", &AccessTokenRow::token_hash),
    column("device_id_hash", &AccessTokenRow::device_id_hash),
    column("purpose", &AccessTokenRow::purpose),
    column("created_at", &AccessTokenRow::created_at),
    column("updated_at", &AccessTokenRow::updated_at),
    column("last_used_at", &AccessTokenRow::last_used_at),
    column("revoked_at", &AccessTokenRow::revoked_at),
};

// A portal test token belongs to no device, but the conflict key of the token table includes a
// device hash. A text fixed per tenant fills that place, so each tenant has at most one portal
// test row and a new issue replaces the last.
std::string portal_test_device_hash(std::string_view tenant_id) {
  return hash_secret("portal-test:" + std::string(tenant_id));
}

// A reissue takes the row of (tenant, device, purpose) over: new digest,
// new issue time, use and revocation cleared, first issue time kept. Gives
// the row's id.
std::int64_t upsert_access_token(Connection& db, std::string_view tenant_id, std::string_view token,
                                 std::string_view device_id_hash, std::string_view purpose,
                                 std::int64_t now) {
  try {
    // ?5 is bound once and fills both created_at and updated_at on a first issue. On a conflict
    // only updated_at moves, and that is the time by which trimming ranks devices and portal test
    // tokens expire.
    return db
        .query_one(
            "INSERT INTO tenant_access_tokens "
            "(tenant_id, token_hash, device_id_hash, purpose, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
            "ON CONFLICT (tenant_id, device_id_hash, purpose) DO UPDATE SET "
            "token_hash = excluded.token_hash, updated_at = excluded.updated_at, "
            "last_used_at = NULL, revoked_at = NULL "
            "RETURNING id",
            {tenant_id, hash_secret(token), device_id_hash, purpose, now})
        ->integer("id");
  } catch (const ConstraintError& e) {
    // The insert names a tenant without looking it up first, so the foreign key is what reports a
    // missing one. Other constraint failures, such as a digest that is refused, go on to the
    // caller unchanged.
    if (e.kind() == ConstraintKind::foreign_key) throw NotFoundError(std::string(tenant_id));
    throw;
  }
}

}  // namespace

// The subquery ranks the active device tokens best first, and OFFSET skips the `limit` that stay.
// With a limit of 2 and issues at 10, 20 and 30, the one from 10 is revoked. SQLite takes OFFSET
// only after a LIMIT, and -1 means no upper bound. Without an issued_id the comparison with NULL
// is never true, so all rows share rank 1 and time alone decides.
std::int64_t trim_client_device_tokens_db(Connection& db, std::string_view tenant_id,
                                          std::int64_t limit, std::int64_t now,
                                          std::optional<std::int64_t> issued_id) {
  if (limit < 1) throw ValueError(StoreRefusal::MaxActiveTokensTooLow);
  // Reconciliation trims before every plan-dependent answer and almost never
  // finds a device over the limit. The ranked UPDATE builds its subquery's
  // sorted temporary table even when it revokes nothing; the count is one
  // look-up in the active-token index.
  static const std::string active_sql =
      "SELECT COUNT(*) AS n FROM tenant_access_tokens "
      "WHERE tenant_id = ?1 AND purpose = ?2 AND revoked_at IS NULL";
  // At the limit is still within it: 3 active tokens under a limit of 3 return 0 here, and a
  // fourth lets the UPDATE run and revoke one.
  if (db.query_one(active_sql, {tenant_id, TOKEN_PURPOSE_CLIENT_DEVICE})->integer("n") <= limit) {
    return 0;
  }
  // Without the first rank a reissue would lose to devices issued in the
  // same second with higher ids: its row keeps its old id.
  return db.execute(
      "UPDATE tenant_access_tokens SET revoked_at = ?2, updated_at = ?2 WHERE id IN ("
      "  SELECT id FROM tenant_access_tokens "
      "  WHERE tenant_id = ?1 AND purpose = ?3 AND revoked_at IS NULL "
      "  ORDER BY CASE WHEN id = ?4 THEN 0 ELSE 1 END, updated_at DESC, id DESC "
      "  LIMIT -1 OFFSET ?5)",
      {tenant_id, now, TOKEN_PURPOSE_CLIENT_DEVICE, issued_id, limit});
}

// The plan comes from the argument but the overrides from the stored row. A caller that changes
// both must write the row first in the same transaction, as update_tenant_plan does, or the limit
// is worked out from the old overrides.
std::int64_t trim_devices_by_plan_db(Connection& db, std::string_view tenant_id,
                                     std::string_view plan_code, std::int64_t now) {
  const auto tenant = db.query_one(
      "SELECT entitlement_overrides_json FROM tenants WHERE tenant_id = ?1", {tenant_id});
  if (!tenant) throw NotFoundError(std::string(tenant_id));
  const auto overrides_text = tenant->optional_text("entitlement_overrides_json");
  std::optional<std::int64_t> limit;
  // Errors of the plans code are turned into the store's ValueError, so callers of the store have
  // one type to catch for an unusable limit.
  try {
    limit = plans::max_active_devices(plans::plan_info(
        plan_code,
        plans::parse_entitlement_overrides(
            overrides_text ? std::optional<std::string_view>(*overrides_text) : std::nullopt)));
  } catch (const plans::InvalidEntitlementError& e) {
    throw ValueError(e.what());
  }
  if (!limit) return 0;
  // No issued_id is passed, as no token was just issued: the newest issues stay, and equal times
  // fall to the higher row id.
  return trim_client_device_tokens_db(db, tenant_id, *limit, now);
}

// Safe to repeat for the same id: a second call overwrites the token digest, model, limits, status
// and reason. created_at, the plan and its overrides are missing from the SET list, so an existing
// account keeps them. An absent disabled_reason is written as NULL and clears the old one.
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

// Builds the SET list from the fields that are present. An update holding only status "active"
// becomes "SET status = ?1, disabled_reason = ?2 WHERE tenant_id = ?3", bound to "active", an
// empty text and the id.
TenantRow RelayStore::update_tenant_policy(std::string_view tenant_id,
                                           const TenantPolicyUpdate& update) {
  std::optional<std::string> reason = update.disabled_reason;
  // Reactivating clears the old reason. The value has to be an empty text rather than null,
  // because the loop below takes null as "leave this column alone". A reason the caller gave is
  // kept.
  if (update.status == TENANT_STATUS_ACTIVE && !reason) reason = "";
  struct Field {
    std::string_view column;
    Value value;
  };
  // Only these fixed names reach the statement; every value is bound.
  const Field fields[] = {
      {"upstream_model", update.upstream_model},
      {"max_tokens_per_request", update.max_tokens_per_request},
      {"daily_token_budget", update.daily_token_budget},
      {"status", update.status},
      {"disabled_reason", reason},
  };
  std::string sql = "UPDATE tenants SET ";
  std::vector<Value> params;
  for (const Field& field : fields) {
    if (field.value.is_null()) continue;
    // Tested before the push, so the first field gets no comma. After the push the size of
    // `params` is the field's own placeholder number, which keeps names and values in step when
    // fields are skipped.
    if (!params.empty()) sql += ", ";
    params.push_back(field.value);
    sql += std::string(field.column) + " = ?" + std::to_string(params.size());
  }
  // With no field to set, the statement would have an empty SET list and fail to parse. The row is
  // read instead, and a missing tenant still raises the same error.
  if (params.empty()) {
    auto row = get_tenant(tenant_id);
    if (!row) throw NotFoundError(std::string(tenant_id));
    return *row;
  }
  // The id is bound last, after however many fields were set, so its placeholder is the final
  // size.
  params.emplace_back(tenant_id);
  sql += " WHERE tenant_id = ?" + std::to_string(params.size());
  return transaction(TxBegin::lazy, [&](Connection& db) {
    return update_returning_tenant(db, tenant_id, sql, params);
  });
}

// Both columns are written each time: absent overrides store NULL and drop the earlier ones. The
// trim shares the transaction, so if the new plan gives an unusable limit, the plan change is
// undone with it.
TenantRow RelayStore::update_tenant_plan(
    std::string_view tenant_id, std::string_view plan_code,
    std::optional<std::string_view> entitlement_overrides_json) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const std::vector<Value> params{tenant_id, plan_code, entitlement_overrides_json};
    // Taken before the trim, yet still current afterwards, since the trim writes only to
    // tenant_access_tokens.
    TenantRow row = update_returning_tenant(
        db, tenant_id,
        "UPDATE tenants SET plan_code = ?2, entitlement_overrides_json = ?3 WHERE tenant_id = ?1",
        params);
    trim_devices_by_plan_db(db, tenant_id, plan_code, now);
    return row;
  });
}

// Replaces only the main token. Device and portal test tokens have rows of their own and go on
// working.
void RelayStore::rotate_vendor_token(std::string_view tenant_id, std::string_view vendor_token) {
  transaction(TxBegin::lazy, [&](Connection& db) {
    const std::int64_t changed =
        db.execute("UPDATE tenants SET vendor_token_hash = ?2 WHERE tenant_id = ?1",
                   {tenant_id, hash_secret(vendor_token)});
    // SQLite counts matched rows, even when the new digest equals the old one, so 0 can only mean
    // that the tenant does not exist.
    if (changed == 0) throw NotFoundError(std::string(tenant_id));
  });
}

// Tries the main token first, then the unrevoked further tokens of this tenant. A main token match
// writes nothing, while a further token gets its last_used_at set. The row is returned whatever
// its status, so the caller has to read `status` itself.
std::optional<TenantRow> RelayStore::validate_vendor_token(std::string_view tenant_id,
                                                           std::string_view token) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) -> std::optional<TenantRow> {
    auto tenant = read_tenant(db, tenant_id);
    if (!tenant) return std::nullopt;
    if (verify_secret_hash(tenant->vendor_token_hash, token)) return tenant;
    const auto found =
        db.query_one("SELECT " + kAccessTokenColumns.list() +
                         " FROM tenant_access_tokens "
                         "WHERE token_hash = ?1 AND tenant_id = ?2 AND revoked_at IS NULL",
                     {hash_secret(token), tenant_id});
    if (!found) return std::nullopt;
    const AccessTokenRow access = kAccessTokenColumns.read(*found);
    // Both writes name the digest read: a reissue or revocation in between
    // leaves its row alone and the old token is refused.
    if (access.purpose == TOKEN_PURPOSE_PORTAL_TEST &&
        access.updated_at <= now - PORTAL_TEST_TOKEN_TTL_SECONDS) {
      db.execute(
          "UPDATE tenant_access_tokens SET revoked_at = ?3, updated_at = ?3 "
          "WHERE id = ?1 AND token_hash = ?2 AND revoked_at IS NULL",
          {access.id, access.token_hash, now});
      return std::nullopt;
    }
    // The row can have changed since it was read. If a reissue put in a new digest or a revocation
    // came first, no row matches, and the token is refused although the SELECT found it.
    const std::int64_t used = db.execute(
        "UPDATE tenant_access_tokens SET last_used_at = ?3 "
        "WHERE id = ?1 AND token_hash = ?2 AND revoked_at IS NULL",
        {access.id, access.token_hash, now});
    if (used == 0) return std::nullopt;
    return tenant;
  });
}

// Finds the account from the token alone and writes nothing: no last_used_at, and an expired
// portal test token is passed over but not revoked. Main tokens are looked up first and further
// ones only after a miss.
std::optional<TenantRow> RelayStore::get_tenant_by_vendor_token(std::string_view token) {
  const std::int64_t now = clock_->unix_seconds();
  const std::string digest = hash_secret(token);
  auto lease = connect();
  // The rowid order serves from idx_tenants_vendor_token_hash, whose
  // entries end in the rowid.
  auto row = lease->query_one("SELECT " + TENANT_COLUMNS.list() +
                                  " FROM tenants WHERE vendor_token_hash = ?1 ORDER BY rowid",
                              {digest});
  if (!row) {
    // The SQL states the expiry rule of validate_vendor_token the other way round: with a lifetime
    // of 3600, a token issued at 1000 is found at 4599 and no longer at 4600. If the subquery
    // finds nothing it gives NULL, which equals no tenant_id.
    row =
        lease->query_one("SELECT " + TENANT_COLUMNS.list() +
                             " FROM tenants WHERE tenant_id = ("
                             "  SELECT tenant_id FROM tenant_access_tokens "
                             "  WHERE token_hash = ?1 AND revoked_at IS NULL "
                             "  AND (purpose <> ?2 OR updated_at > ?3))",
                         {digest, TOKEN_PURPOSE_PORTAL_TEST, now - PORTAL_TEST_TOKEN_TTL_SECONDS});
  }
  if (!row) return std::nullopt;
  return tenant_row(*row);
}

void RelayStore::issue_tenant_portal_test_token(std::string_view tenant_id,
                                                std::string_view token) {
  const std::int64_t now = clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    upsert_access_token(db, tenant_id, token, portal_test_device_hash(tenant_id),
                        TOKEN_PURPOSE_PORTAL_TEST, now);
  });
}

// Issues and trims in one transaction, so no reader sees the tenant above its limit. The trim gets
// the issued row's id and cannot revoke the token it was called for, even when the device is an
// old row being reissued.
void RelayStore::issue_tenant_device_token(std::string_view tenant_id, std::string_view device_id,
                                           std::string_view token, std::int64_t device_limit) {
  const std::int64_t now = clock_->unix_seconds();
  // A limit below 1 fails in the trim and rolls the issue back.
  transaction(TxBegin::lazy, [&](Connection& db) {
    const std::int64_t issued = upsert_access_token(db, tenant_id, token, hash_secret(device_id),
                                                    TOKEN_PURPOSE_CLIENT_DEVICE, now);
    trim_client_device_tokens_db(db, tenant_id, device_limit, now, issued);
  });
}

// The first key stored under an id wins. A later call with another key changes nothing and gets
// the stored key back, so a caller compares the result with what it sent to learn whether its own
// key is in force.
std::string RelayStore::upsert_device_key(std::string_view tenant_id, std::string_view key_id,
                                          std::string_view public_key) {
  const std::int64_t now = clock_->unix_seconds();
  // The read runs in the insert's transaction, so it sees exactly the key
  // that won, whichever writer that was.
  return transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (tenant_id, key_id) DO NOTHING",
        {tenant_id, key_id, public_key, now});
    // The row is there without a check: either the insert added it or the conflict showed that it
    // exists.
    return db
        .query_one("SELECT user_public_key FROM device_keys WHERE tenant_id = ?1 AND key_id = ?2",
                   {tenant_id, key_id})
        ->text("user_public_key");
  });
}

std::optional<std::string> RelayStore::get_device_key(std::string_view tenant_id,
                                                      std::string_view key_id) {
  auto lease = connect();
  const auto row = lease->query_one(
      "SELECT user_public_key FROM device_keys WHERE tenant_id = ?1 AND key_id = ?2",
      {tenant_id, key_id});
  if (!row) return std::nullopt;
  return row->text("user_public_key");
}

}  // namespace tessaron::relay::store
