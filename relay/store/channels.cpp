// Upstream credentials, distribution configurations, channels, model routes
// and account bindings. Clashes are settled by the tables' keys: every
// operation is one statement, or a read and one write, in its own
// transaction.

#include "relay/store/channels.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "relay/plans/plans.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

// SQLite reports a clash on the primary key and one on another unique index as different kinds;
// callers that treat both as a duplicate ask here.
bool is_key_conflict(const ConstraintError& e) {
  return e.kind() == ConstraintKind::unique || e.kind() == ConstraintKind::primary_key;
}

// --- Account and channel credentials, distribution configurations ---

const TableColumns kCredentialColumns{
    column("tenant_id", &UpstreamCredentialRow::tenant_id),
    column("upstream_base_url", &UpstreamCredentialRow::upstream_base_url),
    column("upstream_base_url_hash", &UpstreamCredentialRow::upstream_base_url_hash),
    column("provider", &UpstreamCredentialRow::provider),
    column("upstream_model", &UpstreamCredentialRow::upstream_model),
    column("api_key_ciphertext", &UpstreamCredentialRow::api_key_ciphertext),
    column("api_key_nonce", &UpstreamCredentialRow::api_key_nonce),
    column("api_key_hash", &UpstreamCredentialRow::api_key_hash),
    column("key_custody_mode", &UpstreamCredentialRow::key_custody_mode),
    column("credential_scope", &UpstreamCredentialRow::credential_scope),
    column("status", &UpstreamCredentialRow::status),
    column("created_at", &UpstreamCredentialRow::created_at),
    column("updated_at", &UpstreamCredentialRow::updated_at),
};

// Reads by the same column list that the statements put after SELECT or RETURNING, so query and
// reader can't drift apart. A new column must still be added by hand to the INSERT text and its
// values.
UpstreamCredentialRow credential_row(const Row& r) { return kCredentialColumns.read(r); }

// Each entry ties a column name to the field it fills. The key appears only as ciphertext, nonce
// and hash, which upsert_user_distribution_config treats as one unit.
const TableColumns kDistributionColumns{
    column("tenant_id", &UserDistributionConfigRow::tenant_id),
    column("distributor_base_url", &UserDistributionConfigRow::distributor_base_url),
    column("distributor_base_url_hash", &UserDistributionConfigRow::distributor_base_url_hash),
    column("api_key_ciphertext", &UserDistributionConfigRow::api_key_ciphertext),
    column("api_key_nonce", &UserDistributionConfigRow::api_key_nonce),
    column("api_key_hash", &UserDistributionConfigRow::api_key_hash),
    column("model", &UserDistributionConfigRow::model),
    column("status", &UserDistributionConfigRow::status),
    column("created_at", &UserDistributionConfigRow::created_at),
    column("updated_at", &UserDistributionConfigRow::updated_at),
};

UserDistributionConfigRow distribution_row(const Row& r) { return kDistributionColumns.read(r); }

const TableColumns kChannelCredentialColumns{
    column("channel_id", &ChannelUpstreamCredentialRow::channel_id),
    column("upstream_base_url", &ChannelUpstreamCredentialRow::upstream_base_url),
    column("upstream_base_url_hash", &ChannelUpstreamCredentialRow::upstream_base_url_hash),
    column("api_key_ciphertext", &ChannelUpstreamCredentialRow::api_key_ciphertext),
    column("api_key_nonce", &ChannelUpstreamCredentialRow::api_key_nonce),
    column("api_key_hash", &ChannelUpstreamCredentialRow::api_key_hash),
    column("key_custody_mode", &ChannelUpstreamCredentialRow::key_custody_mode),
    column("status", &ChannelUpstreamCredentialRow::status),
    column("created_at", &ChannelUpstreamCredentialRow::created_at),
    column("updated_at", &ChannelUpstreamCredentialRow::updated_at),
};

ChannelUpstreamCredentialRow channel_credential_row(const Row& r) {
  return kChannelCredentialColumns.read(r);
}

// An empty text counts as not given, the same as an empty optional.
bool given(const std::optional<std::string>& part) { return part && !part->empty(); }

// Takes the caller's connection, so that inside a transaction the check and the write that follows
// run on the same one.
bool tenant_row_exists(Connection& db, std::string_view tenant_id) {
  return db.query_one("SELECT 1 AS one FROM tenants WHERE tenant_id = ?1", {tenant_id}).has_value();
}

bool channel_row_exists(Connection& db, std::string_view channel_id) {
  return db.query_one("SELECT 1 AS one FROM channels WHERE channel_id = ?1", {channel_id})
      .has_value();
}

// --- Channels ---

std::optional<protocol::JsonObject> stored_overrides(const Row& r, std::string_view name) {
  const auto text = r.optional_text(name);
  if (!text) return std::nullopt;
  return plans::parse_entitlement_overrides(*text);
}

// The overrides column is the only one here with its own reader, stored_overrides, since its text
// has to be parsed into a JSON object. list() also supplies the RETURNING part of the INSERT and
// UPDATE statements, so channel_row can read their results too.
const TableColumns kChannelColumns{
    column("channel_id", &ChannelRow::channel_id),
    column("channel_key_hash", &ChannelRow::channel_key_hash),
    column("channel_key_ciphertext", &ChannelRow::channel_key_ciphertext),
    column("channel_key_nonce", &ChannelRow::channel_key_nonce),
    column("display_name", &ChannelRow::display_name),
    column("status", &ChannelRow::status),
    column("plan_code", &ChannelRow::plan_code),
    column("entitlement_overrides_json", &ChannelRow::entitlement_overrides, stored_overrides),
    column("created_at", &ChannelRow::created_at),
    column("updated_at", &ChannelRow::updated_at),
    column("last_used_at", &ChannelRow::last_used_at),
    column("request_count", &ChannelRow::request_count),
};

ChannelRow channel_row(const Row& r) { return kChannelColumns.read(r); }

// Joins head, column list and tail with nothing between them, so head must end with a space and a
// tail must begin with one.
std::string channel_statement(std::string_view head, std::string_view tail = {}) {
  return std::string(head) + kChannelColumns.list() + std::string(tail);
}

// An UPDATE of one channel that returns the changed row; NotFoundError with
// the id when there is none.
ChannelRow update_one_channel(RelayStore& store, std::string_view set_clause,
                              std::initializer_list<Value> params) {
  // ?1 is always the channel id.
  const std::string sql = "UPDATE channels SET " + std::string(set_clause) +
                          " WHERE channel_id = ?1 RETURNING " + kChannelColumns.list();
  std::vector<Value> values(params);
  auto row = store.transaction(TxBegin::lazy, [&](Connection& db) {
    return db.query_one(sql, std::span<const Value>(values.data(), values.size()));
  });
  // An UPDATE that matches nothing is no error in SQL; the missing RETURNING row is the sign of
  // it. The id is taken from the first value, so callers must pass the channel id first, as ?1.
  if (!row) throw NotFoundError(values.front().text());
  return channel_row(*row);
}

// --- Bindings and routes ---

const TableColumns kBindingColumns{
    column("channel_id", &ChannelBindingRow::channel_id),
    column("tenant_id", &ChannelBindingRow::tenant_id),
    column("created_at", &ChannelBindingRow::created_at),
};

ChannelBindingRow binding_row(const Row& r) { return kBindingColumns.read(r); }

const TableColumns kRouteColumns{
    column("route_id", &ChannelModelRouteRow::route_id),
    column("channel_id", &ChannelModelRouteRow::channel_id),
    column("secure_model", &ChannelModelRouteRow::secure_model),
    column("upstream_model", &ChannelModelRouteRow::upstream_model),
    column("provider", &ChannelModelRouteRow::provider),
    column("upstream_base_url", &ChannelModelRouteRow::upstream_base_url),
    column("upstream_base_url_hash", &ChannelModelRouteRow::upstream_base_url_hash),
    column("api_key_ciphertext", &ChannelModelRouteRow::api_key_ciphertext),
    column("api_key_nonce", &ChannelModelRouteRow::api_key_nonce),
    column("api_key_hash", &ChannelModelRouteRow::api_key_hash),
    column("key_custody_mode", &ChannelModelRouteRow::key_custody_mode),
    column("status", &ChannelModelRouteRow::status),
    column("created_at", &ChannelModelRouteRow::created_at),
    column("updated_at", &ChannelModelRouteRow::updated_at),
};

ChannelModelRouteRow route_row(const Row& r) { return kRouteColumns.read(r); }

std::string route_statement(std::string_view head, std::string_view tail = {}) {
  return std::string(head) + kRouteColumns.list() + std::string(tail);
}

// The columns a route change may set, in a fixed order: the statement's
// text comes only from this list, never from the caller.
struct RouteColumn {
  std::string_view name;
  // Points to the optional member that holds the new value; update_channel_model_route applies it
  // to the caller's changes to see whether the column was given.
  std::optional<std::string> ChannelModelRouteChanges::*field;
};
// route_id, channel_id and created_at are absent, so an update can't alter them, and updated_at is
// set by the update itself. The size has to follow the entries: too small a number fails to
// compile, too large a one leaves entries with an empty name and a null member pointer.
constexpr std::array<RouteColumn, 10> kRouteChangeColumns = {{
    {"secure_model", &ChannelModelRouteChanges::secure_model},
    {"upstream_model", &ChannelModelRouteChanges::upstream_model},
    {"provider", &ChannelModelRouteChanges::provider},
    {"upstream_base_url", &ChannelModelRouteChanges::upstream_base_url},
    {"upstream_base_url_hash", &ChannelModelRouteChanges::upstream_base_url_hash},
    {"api_key_ciphertext", &ChannelModelRouteChanges::api_key_ciphertext},
    {"api_key_nonce", &ChannelModelRouteChanges::api_key_nonce},
    {"api_key_hash", &ChannelModelRouteChanges::api_key_hash},
    {"key_custody_mode", &ChannelModelRouteChanges::key_custody_mode},
    {"status", &ChannelModelRouteChanges::status},
}};

}  // namespace

// Inserts or replaces the tenant's one credential in a single statement, so no prior read is
// needed. On a replacement created_at keeps its first value because the SET list leaves it out;
// the other columns are overwritten, with nothing merged from the old row.
UpstreamCredentialRow RelayStore::upsert_upstream_credential(std::string_view tenant_id,
                                                             const UpstreamCredentialFields& f) {
  // ?12 fills both created_at and updated_at of a new row. `excluded` is SQLite's name for the row
  // that could not be inserted, so the update takes the values just bound. The text is built once,
  // on the first call.
  static const std::string sql =
      "INSERT INTO upstream_credentials (tenant_id, upstream_base_url, upstream_base_url_hash, "
      "provider, upstream_model, api_key_ciphertext, api_key_nonce, api_key_hash, "
      "key_custody_mode, credential_scope, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) "
      "ON CONFLICT (tenant_id) DO UPDATE SET "
      "upstream_base_url = excluded.upstream_base_url, "
      "upstream_base_url_hash = excluded.upstream_base_url_hash, provider = excluded.provider, "
      "upstream_model = excluded.upstream_model, api_key_ciphertext = excluded.api_key_ciphertext, "
      "api_key_nonce = excluded.api_key_nonce, api_key_hash = excluded.api_key_hash, "
      "key_custody_mode = excluded.key_custody_mode, "
      "credential_scope = excluded.credential_scope, status = excluded.status, "
      "updated_at = excluded.updated_at RETURNING " +
      kCredentialColumns.list();
  const std::int64_t now = clock_->unix_seconds();
  try {
    return credential_row(*transaction(TxBegin::lazy, [&](Connection& db) {
      return db.query_one(sql,
                          {tenant_id, f.upstream_base_url, f.upstream_base_url_hash, f.provider,
                           f.upstream_model, f.api_key_ciphertext, f.api_key_nonce, f.api_key_hash,
                           f.key_custody_mode, f.credential_scope, f.status, now});
    }));
  } catch (const ConstraintError& e) {
    // The account is the table's only reference.
    if (e.kind() == ConstraintKind::foreign_key) throw NotFoundError(std::string(tenant_id));
    throw;
  }
}

std::optional<UpstreamCredentialRow> RelayStore::get_upstream_credential(
    std::string_view tenant_id) {
  static const std::string sql =
      "SELECT " + kCredentialColumns.list() + " FROM upstream_credentials WHERE tenant_id = ?1";
  // The lease from connect() is a temporary that lives to the end of this statement, long enough
  // for first_row to run the query and convert the row.
  return first_row(*connect(), sql, {tenant_id}, credential_row);
}

void RelayStore::delete_upstream_credential(std::string_view tenant_id) {
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute("DELETE FROM upstream_credentials WHERE tenant_id = ?1", {tenant_id});
  });
}

// Writes the configuration with either the key given in `f` or the key already stored, so a caller
// can change the address or the model without sending the key again. The first save for a tenant
// must therefore bring a full key.
UserDistributionConfigRow RelayStore::upsert_user_distribution_config(
    std::string_view tenant_id, const UserDistributionConfigFields& f) {
  static const std::string existing_sql =
      "SELECT api_key_ciphertext, api_key_nonce, api_key_hash FROM user_distribution_configs "
      "WHERE tenant_id = ?1";
  static const std::string upsert_sql =
      "INSERT INTO user_distribution_configs (tenant_id, distributor_base_url, "
      "distributor_base_url_hash, api_key_ciphertext, api_key_nonce, api_key_hash, model, status, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
      "ON CONFLICT (tenant_id) DO UPDATE SET "
      "distributor_base_url = excluded.distributor_base_url, "
      "distributor_base_url_hash = excluded.distributor_base_url_hash, "
      "api_key_ciphertext = excluded.api_key_ciphertext, "
      "api_key_nonce = excluded.api_key_nonce, api_key_hash = excluded.api_key_hash, "
      "model = excluded.model, status = excluded.status, updated_at = excluded.updated_at "
      "RETURNING " +
      kDistributionColumns.list();
  const std::int64_t now = clock_->unix_seconds();
  // All or nothing: ciphertext, nonce and hash belong together, so with any part missing the
  // others are ignored and the stored three are used. A new ciphertext beside an old nonce would
  // leave a key that can't be decrypted.
  const bool key_given =
      given(f.api_key_ciphertext) && given(f.api_key_nonce) && given(f.api_key_hash);
  auto row = transaction(TxBegin::lazy, [&](Connection& db) {
    if (!tenant_row_exists(db, tenant_id)) throw NotFoundError(std::string(tenant_id));
    std::string ciphertext, nonce, hash;
    if (key_given) {
      ciphertext = *f.api_key_ciphertext;
      nonce = *f.api_key_nonce;
      hash = *f.api_key_hash;
    } else {
      // Read in the same transaction as the write below, so that the key carried over belongs to
      // the row being replaced.
      const auto stored = db.query_one(existing_sql, {tenant_id});
      if (!stored) {
        throw NotFoundError("user_distribution_config:" + std::string(tenant_id) + ":missing_key");
      }
      ciphertext = stored->text("api_key_ciphertext");
      nonce = stored->text("api_key_nonce");
      hash = stored->text("api_key_hash");
    }
    // The key is bound even when it was only carried over: the upsert sets these columns from
    // `excluded`, so empty values here would overwrite the stored key.
    return db.query_one(upsert_sql, {tenant_id, f.distributor_base_url, f.distributor_base_url_hash,
                                     ciphertext, nonce, hash, f.model, f.status, now});
  });
  return distribution_row(*row);
}

std::optional<UserDistributionConfigRow> RelayStore::get_user_distribution_config(
    std::string_view tenant_id) {
  static const std::string sql = "SELECT " + kDistributionColumns.list() +
                                 " FROM user_distribution_configs WHERE tenant_id = ?1";
  return first_row(*connect(), sql, {tenant_id}, distribution_row);
}

void RelayStore::delete_user_distribution_config(std::string_view tenant_id) {
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute("DELETE FROM user_distribution_configs WHERE tenant_id = ?1", {tenant_id});
  });
}

// Works as upsert_upstream_credential does, but keyed by channel: one row for each channel, with
// created_at kept on replacement and ?9 filling both times of a new row.
ChannelUpstreamCredentialRow RelayStore::upsert_channel_upstream_credential(
    std::string_view channel_id, const ChannelUpstreamCredentialFields& f) {
  static const std::string sql =
      "INSERT INTO channel_upstream_credentials (channel_id, upstream_base_url, "
      "upstream_base_url_hash, api_key_ciphertext, api_key_nonce, api_key_hash, "
      "key_custody_mode, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
      "ON CONFLICT (channel_id) DO UPDATE SET "
      "upstream_base_url = excluded.upstream_base_url, "
      "upstream_base_url_hash = excluded.upstream_base_url_hash, "
      "api_key_ciphertext = excluded.api_key_ciphertext, "
      "api_key_nonce = excluded.api_key_nonce, api_key_hash = excluded.api_key_hash, "
      "key_custody_mode = excluded.key_custody_mode, status = excluded.status, "
      "updated_at = excluded.updated_at RETURNING " +
      kChannelCredentialColumns.list();
  const std::int64_t now = clock_->unix_seconds();
  try {
    return channel_credential_row(*transaction(TxBegin::lazy, [&](Connection& db) {
      return db.query_one(
          sql, {channel_id, f.upstream_base_url, f.upstream_base_url_hash, f.api_key_ciphertext,
                f.api_key_nonce, f.api_key_hash, f.key_custody_mode, f.status, now});
    }));
  } catch (const ConstraintError& e) {
    // A foreign key failure is read as an unknown channel; other constraint failures pass through
    // unchanged.
    if (e.kind() == ConstraintKind::foreign_key) throw NotFoundError(std::string(channel_id));
    throw;
  }
}

std::optional<ChannelUpstreamCredentialRow> RelayStore::get_channel_upstream_credential(
    std::string_view channel_id) {
  static const std::string sql = "SELECT " + kChannelCredentialColumns.list() +
                                 " FROM channel_upstream_credentials WHERE channel_id = ?1";
  return first_row(*connect(), sql, {channel_id}, channel_credential_row);
}

void RelayStore::delete_channel_upstream_credential(std::string_view channel_id) {
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute("DELETE FROM channel_upstream_credentials WHERE channel_id = ?1", {channel_id});
  });
}

// True when at least one credential in either table, tenant or channel, has the status active.
// Keys held by model routes are not consulted. The outer SELECT has no FROM, so it returns one row
// even over empty tables and the result needs no check.
bool RelayStore::has_active_managed_upstream_credential() {
  auto lease = connect();
  return lease
             ->query_one(
                 "SELECT EXISTS (SELECT 1 FROM upstream_credentials WHERE status = 'active') "
                 "OR EXISTS (SELECT 1 FROM channel_upstream_credentials WHERE status = 'active') "
                 "AS any_active")
             ->integer("any_active") != 0;
}

// The key itself is bound only as its hash; ciphertext and nonce may be NULL. A new channel starts
// on PLAN_CHANNEL_PILOT with no overrides, no last use and a request count of 0.
ChannelRow RelayStore::create_channel(std::string_view channel_id, std::string_view channel_key,
                                      std::optional<std::string> key_ciphertext,
                                      std::optional<std::string> key_nonce,
                                      std::optional<std::string> display_name,
                                      std::string_view status) {
  static const std::string sql = channel_statement(
      "INSERT INTO channels (channel_id, channel_key_hash, channel_key_ciphertext, "
      "channel_key_nonce, display_name, status, plan_code, entitlement_overrides_json, "
      "created_at, updated_at, last_used_at, request_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, NULL, 0) RETURNING ");
  const std::int64_t now = clock_->unix_seconds();
  try {
    return channel_row(*transaction(TxBegin::lazy, [&](Connection& db) {
      return db.query_one(sql, {channel_id, hash_secret(channel_key), key_ciphertext, key_nonce,
                                display_name, status, plans::PLAN_CHANNEL_PILOT, now});
    }));
  } catch (const ConstraintError& e) {
    // A channel id or other unique value already taken is reported as NotFoundError with the
    // requested id, so callers see the same type here as for an absent channel elsewhere.
    if (is_key_conflict(e)) throw NotFoundError(std::string(channel_id));
    throw;
  }
}

// Newest channels come first. The credential join can't repeat a channel, since that table holds
// one row for each channel_id, the conflict target of its upsert. Channels without bindings,
// routes or a credential still appear, with counts of 0 and empty optionals.
std::vector<ChannelListItem> RelayStore::list_channels() {
  // Each count is a look-up in its table's channel index; grouped
  // subqueries joined here were built whole, with an automatic index, on
  // every call.
  static const std::string sql =
      "SELECT c.channel_id AS channel_id, c.channel_key_hash AS channel_key_hash, "
      "c.channel_key_ciphertext AS channel_key_ciphertext, "
      "c.channel_key_nonce AS channel_key_nonce, c.display_name AS display_name, "
      "c.status AS status, c.plan_code AS plan_code, "
      "c.entitlement_overrides_json AS entitlement_overrides_json, c.created_at AS created_at, "
      "c.updated_at AS updated_at, c.last_used_at AS last_used_at, "
      "c.request_count AS request_count, "
      "(SELECT COUNT(*) FROM channel_account_bindings b WHERE b.channel_id = c.channel_id) "
      "AS bound_account_count, u.status AS upstream_credential_status, "
      "u.upstream_base_url_hash AS upstream_base_url_hash, "
      "u.api_key_hash AS upstream_api_key_hash, "
      "(SELECT COUNT(*) FROM channel_model_routes r "
      "WHERE r.channel_id = c.channel_id AND r.status = 'active') AS active_model_route_count "
      "FROM channels c "
      "LEFT JOIN channel_upstream_credentials u ON u.channel_id = c.channel_id "
      "ORDER BY c.created_at DESC, c.channel_id DESC";
  std::vector<ChannelListItem> out;
  auto lease = connect();
  lease->for_each(sql, {}, [&](const Row& r) {
    ChannelListItem item;
    // Fills the inherited ChannelRow part through the shared reader, which is why the query gives
    // the channel columns their bare names as aliases. A column added to kChannelColumns must be
    // added to that query too.
    static_cast<ChannelRow&>(item) = channel_row(r);
    item.bound_account_count = r.integer("bound_account_count");
    item.upstream_credential_status = r.optional_text("upstream_credential_status");
    item.upstream_base_url_hash = r.optional_text("upstream_base_url_hash");
    item.upstream_api_key_hash = r.optional_text("upstream_api_key_hash");
    item.active_model_route_count = r.integer("active_model_route_count");
    out.push_back(std::move(item));
  });
  return out;
}

std::optional<ChannelRow> RelayStore::get_channel(std::string_view channel_id) {
  static const std::string sql =
      channel_statement("SELECT ", " FROM channels WHERE channel_id = ?1");
  return first_row(*connect(), sql, {channel_id}, channel_row);
}

// An unknown id and a wrong key both give nullopt, so the caller can't tell which it was. The
// channel's status is not examined; it comes back in the row.
std::optional<ChannelRow> RelayStore::validate_channel_key(std::string_view channel_id,
                                                           std::string_view channel_key) {
  auto channel = get_channel(channel_id);
  if (!channel || !verify_secret_hash(channel->channel_key_hash, channel_key)) {
    return std::nullopt;
  }
  return channel;
}

// Finds the row by hashing the key and comparing for equality, which depends on hash_secret giving
// the same text for the same key each time. No channel id is needed.
std::optional<ChannelRow> RelayStore::get_channel_by_key(std::string_view channel_key) {
  static const std::string sql =
      channel_statement("SELECT ", " FROM channels WHERE channel_key_hash = ?1");
  return first_row(*connect(), sql, {hash_secret(channel_key)}, channel_row);
}

// Hash, ciphertext and nonce change in one UPDATE, so no reader sees the hash of one key beside
// the ciphertext of another. Once it commits, the hash of the old key is gone from the row that
// validate_channel_key and get_channel_by_key look at.
ChannelRow RelayStore::rotate_channel_key(std::string_view channel_id, std::string_view new_key,
                                          std::string_view key_ciphertext,
                                          std::string_view key_nonce) {
  return update_one_channel(
      *this,
      "channel_key_hash = ?2, channel_key_ciphertext = ?3, "
      "channel_key_nonce = ?4, updated_at = ?5",
      {channel_id, hash_secret(new_key), key_ciphertext, key_nonce, clock_->unix_seconds()});
}

// Plan and overrides are written together, and the overrides replace the stored ones whole;
// nothing is merged with the earlier set.
ChannelRow RelayStore::update_channel_plan(std::string_view channel_id, std::string_view plan_code,
                                           const std::optional<protocol::JsonObject>& overrides) {
  return update_one_channel(*this,
                            "plan_code = ?2, entitlement_overrides_json = ?3, updated_at = ?4",
                            {channel_id, plan_code, plans::entitlement_overrides_text(overrides),
                             clock_->unix_seconds()});
}

// An empty string counts as given: a display_name of "" with no status makes the name empty and
// leaves the status alone. updated_at moves even when neither value is given.
ChannelRow RelayStore::update_channel(std::string_view channel_id,
                                      std::optional<std::string> display_name,
                                      std::optional<std::string> status) {
  // COALESCE keeps a column whose new value was not given (bound as NULL);
  // display_name is nullable, so its choice is an explicit flag.
  return update_one_channel(
      *this,
      "display_name = CASE WHEN ?2 THEN ?3 ELSE display_name END, "
      "status = COALESCE(?4, status), updated_at = ?5",
      {channel_id, display_name ? 1 : 0, display_name, status, clock_->unix_seconds()});
}

void RelayStore::record_channel_usage(std::string_view channel_id,
                                      std::optional<std::int64_t> unix_seconds) {
  // A time of 0 is taken as absent, as in call_requested_at, and the clock is used instead.
  const std::int64_t at =
      unix_seconds && *unix_seconds != 0 ? *unix_seconds : clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    // The count is raised inside SQL, so concurrent calls can't lose an increment to a stale read.
    // last_used_at is simply overwritten: recording 100 after 200 leaves 100. An unknown channel
    // changes no row and raises nothing.
    db.execute(
        "UPDATE channels SET last_used_at = ?2, request_count = request_count + 1 "
        "WHERE channel_id = ?1",
        {channel_id, at});
  });
}

// Binding the same pair twice is allowed and returns the first binding with its original
// created_at.
ChannelBindingRow RelayStore::bind_channel_account(std::string_view channel_id,
                                                   std::string_view tenant_id) {
  const std::int64_t now = clock_->unix_seconds();
  return binding_row(*transaction(TxBegin::lazy, [&](Connection& db) {
    // The prefix, channel: or tenant:, tells which side is missing; when both are, the channel is
    // named because it is checked first.
    if (!channel_row_exists(db, channel_id))
      throw NotFoundError("channel:" + std::string(channel_id));
    if (!tenant_row_exists(db, tenant_id)) throw NotFoundError("tenant:" + std::string(tenant_id));
    db.execute(
        "INSERT INTO channel_account_bindings (channel_id, tenant_id, created_at) "
        "VALUES (?1, ?2, ?3) ON CONFLICT (channel_id, tenant_id) DO NOTHING",
        {channel_id, tenant_id, now});
    // Read back separately because an INSERT that ends in DO NOTHING returns no row, even with
    // RETURNING.
    return db.query_one("SELECT " + kBindingColumns.list() +
                            " FROM channel_account_bindings "
                            "WHERE channel_id = ?1 AND tenant_id = ?2",
                        {channel_id, tenant_id});
  }));
}

// Unlike the credential deletes, removing a binding that doesn't exist is an error, told by a row
// count of 0. The exception is thrown after the transaction has ended.
void RelayStore::unbind_channel_account(std::string_view channel_id, std::string_view tenant_id) {
  const auto removed = transaction(TxBegin::lazy, [&](Connection& db) {
    return db.execute(
        "DELETE FROM channel_account_bindings WHERE channel_id = ?1 AND tenant_id = ?2",
        {channel_id, tenant_id});
  });
  if (removed == 0) {
    throw NotFoundError("binding:" + std::string(channel_id) + ":" + std::string(tenant_id));
  }
}

// An unknown channel throws, while a known one without bindings gives an empty list. tenant_id
// settles the order of bindings with the same created_at.
std::vector<ChannelBindingRow> RelayStore::channel_account_bindings(std::string_view channel_id) {
  auto lease = connect();
  if (!channel_row_exists(*lease, channel_id)) throw NotFoundError(std::string(channel_id));
  return read_rows(lease->query("SELECT " + kBindingColumns.list() +
                                    " FROM channel_account_bindings WHERE channel_id = ?1 "
                                    "ORDER BY created_at DESC, tenant_id DESC",
                                {channel_id}),
                   binding_row);
}

// Only the binding row decides. An unknown channel or tenant gives false rather than an exception,
// and the status of neither is looked at.
bool RelayStore::channel_can_access_account(std::string_view channel_id,
                                            std::string_view tenant_id) {
  auto lease = connect();
  return lease
      ->query_one(
          "SELECT 1 AS one FROM channel_account_bindings WHERE channel_id = ?1 AND tenant_id = ?2",
          {channel_id, tenant_id})
      .has_value();
}

ChannelModelRouteRow RelayStore::create_channel_model_route(std::string_view route_id,
                                                            std::string_view channel_id,
                                                            const ChannelModelRouteFields& f) {
  static const std::string sql = route_statement(
      "INSERT INTO channel_model_routes (route_id, channel_id, secure_model, upstream_model, "
      "provider, upstream_base_url, upstream_base_url_hash, api_key_ciphertext, api_key_nonce, "
      "api_key_hash, key_custody_mode, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13) RETURNING ");
  const std::int64_t now = clock_->unix_seconds();
  try {
    return route_row(*transaction(TxBegin::lazy, [&](Connection& db) {
      if (!channel_row_exists(db, channel_id)) throw NotFoundError(std::string(channel_id));
      return db.query_one(sql,
                          {route_id, channel_id, f.secure_model, f.upstream_model, f.provider,
                           f.upstream_base_url, f.upstream_base_url_hash, f.api_key_ciphertext,
                           f.api_key_nonce, f.api_key_hash, f.key_custody_mode, f.status, now});
    }));
  } catch (const ConstraintError& e) {
    // The channel's removal after the check; the route id and the channel's
    // alias are the table's two keys.
    if (e.kind() == ConstraintKind::foreign_key) throw NotFoundError(std::string(channel_id));
    if (is_key_conflict(e)) {
      // With channel c1 and alias m1 the text is route:c1:m1. It is the same whichever of the two
      // keys clashed, so a taken route_id is reported by the alias as well.
      throw NotFoundError("route:" + std::string(channel_id) + ":" + f.secure_model);
    }
    throw;
  }
}

// Builds an UPDATE from just the fields that are given; their values are bound, not pasted into
// the text. With no field given it still moves updated_at, which brings the route forward among
// those of its status in list_channel_model_routes and makes disable_excess_channel_model_routes
// more likely to keep it.
ChannelModelRouteRow RelayStore::update_channel_model_route(
    std::string_view route_id, const ChannelModelRouteChanges& changes) {
  // The SQL text fixes this order: ?1 is the route, ?2 the time, and the optional values follow
  // from ?3.
  std::vector<Value> params{route_id, clock_->unix_seconds()};
  std::string sql = "UPDATE channel_model_routes SET updated_at = ?2";
  for (const auto& column : kRouteChangeColumns) {
    const auto& value = changes.*column.field;
    // An empty optional leaves the column as it is; an empty string is a value and gets written.
    if (!value) continue;
    params.emplace_back(*value);
    // The value has just been appended, so the vector's size is its parameter number. Changing
    // secure_model and status adds ", secure_model = ?3, status = ?4".
    sql += ", " + std::string(column.name) + " = ?" + std::to_string(params.size());
  }
  sql += " WHERE route_id = ?1 RETURNING " + kRouteColumns.list();
  std::optional<Row> row;
  try {
    row = transaction(TxBegin::lazy, [&](Connection& db) {
      return db.query_one(sql, std::span<const Value>(params.data(), params.size()));
    });
  } catch (const ConstraintError& e) {
    // Only the unique kind is tested: route_id is not among the columns set here, so it can't
    // clash. What clashes is an alias already used by another route of the channel.
    if (e.kind() == ConstraintKind::unique) {
      throw NotFoundError("route-conflict:" + std::string(route_id));
    }
    throw;
  }
  if (!row) throw NotFoundError(std::string(route_id));
  return route_row(*row);
}

std::vector<ChannelModelRouteRow> RelayStore::list_channel_model_routes(
    std::string_view channel_id) {
  // The comparison with 'active' is 1 or 0 in SQLite, so sorting it downward puts active routes
  // first, then the most recently changed within each group.
  static const std::string sql =
      route_statement("SELECT ",
                      " FROM channel_model_routes WHERE channel_id = ?1 "
                      "ORDER BY status = 'active' DESC, updated_at DESC, route_id DESC");
  auto lease = connect();
  if (!channel_row_exists(*lease, channel_id)) throw NotFoundError(std::string(channel_id));
  return read_rows(lease->query(sql, {channel_id}), route_row);
}

std::optional<ChannelModelRouteRow> RelayStore::get_channel_model_route(std::string_view route_id) {
  static const std::string sql =
      route_statement("SELECT ", " FROM channel_model_routes WHERE route_id = ?1");
  return first_row(*connect(), sql, {route_id}, route_row);
}

// At most one row can match, because the channel's alias is a key of the table. A disabled route
// gives nullopt, just as an alias that was never set up does.
std::optional<ChannelModelRouteRow> RelayStore::get_active_channel_model_route(
    std::string_view channel_id, std::string_view secure_model) {
  static const std::string sql =
      route_statement("SELECT ",
                      " FROM channel_model_routes "
                      "WHERE channel_id = ?1 AND secure_model = ?2 AND status = 'active'");
  return first_row(*connect(), sql, {channel_id, secure_model}, route_row);
}

std::int64_t RelayStore::active_channel_model_route_count(std::string_view channel_id) {
  auto lease = connect();
  return lease
      ->query_one(
          "SELECT COUNT(*) AS n FROM channel_model_routes "
          "WHERE channel_id = ?1 AND status = 'active'",
          {channel_id})
      ->integer("n");
}

// Keeps the `limit` most recently updated active routes, disables the rest and returns their ids,
// most recent first. With a limit of 2 and routes updated at 50, 40, 30 and 20, those at 30 and 20
// are disabled. Running it again with the same limit then finds nothing more to disable.
std::vector<std::string> RelayStore::disable_excess_channel_model_routes(
    std::string_view channel_id, std::int64_t limit) {
  const std::int64_t now = clock_->unix_seconds();
  // Under the write lock from the start, so the routes listed are exactly
  // the routes disabled.
  return transaction(TxBegin::immediate, [&](Connection& db) {
    // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. A negative `limit` is raised
    // to 0, which skips nothing and so disables all active routes of the channel. route_id breaks
    // ties in updated_at, so the choice doesn't depend on storage order.
    const auto excess = db.query(
        "SELECT route_id FROM channel_model_routes WHERE channel_id = ?1 AND status = 'active' "
        "ORDER BY updated_at DESC, route_id DESC LIMIT -1 OFFSET ?2",
        {channel_id, std::max<std::int64_t>(0, limit)});
    std::vector<std::string> ids;
    ids.reserve(excess.size());
    // The ids were read in full before this loop, so the updates to status and updated_at can't
    // disturb the query that chose them.
    for (const auto& r : excess) {
      ids.push_back(r.text("route_id"));
      db.execute(
          "UPDATE channel_model_routes SET status = 'disabled', updated_at = ?2 "
          "WHERE route_id = ?1",
          {ids.back(), now});
    }
    return ids;
  });
}

}  // namespace tessaron::relay::store
