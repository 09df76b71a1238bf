/*
 * Opens stores on new, older, already current and unusable files and checks what the start leaves
 * in the database, on disk and in the store's settings. The work happens in the RelayStore
 * constructor, so a test prepares a file, opens a store, often closes it at once, and then reads
 * the result through a connection of its own. Whole files are compared as text or as bytes to show
 * that a further start changes nothing. A hand-written older file is the common input of the
 * migration tests, and a counting random source makes the ids of seeded routes predictable. The
 * last tests cover the normalizing of key prefixes and emails and the adding of single columns.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/schema.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;

// Reads the main database file only. In write-ahead mode, commits can still sit in the "-wal" file
// beside it, and SQLite folds them in when the last connection closes, so connections must be
// closed first where the whole content counts. A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything in the file, schema and rows, as one text.
std::string dump(const fs::path& path) {
  // This is a connection of its own, closed again on return, so a dump leaves nothing open that
  // could hold back the store or a later read of the bytes.
  auto db = Connection::open(path);
  std::string out;
  std::vector<std::string> tables;
  // Sorting by type and name makes the text independent of the order in which the objects were
  // created. No name is filtered out, so SQLite's own tables and automatic indexes count as well.
  for (const auto& row :
       db->query("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")) {
    // The sql column is NULL for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE; "-"
    // stands in for it.
    out += row.text("type") + " " + row.text("name") + " " + row.text("tbl_name") + " " +
           row.optional_text("sql").value_or("-") + "\n";
    if (row.text("type") == "table") tables.push_back(row.text("name"));
  }
  for (const auto& table : tables) {
    // A table without row ids is read in its key's order.
    const bool keyed = db->query_one(
                             "SELECT 1 AS found FROM sqlite_schema WHERE name = ?1 AND "
                             "sql LIKE '%WITHOUT ROWID'",
                             {table})
                           .has_value();
    // Such a table has no rowid column, so ORDER BY rowid would fail on it. It is recognised by
    // its stored CREATE text, which must end in WITHOUT ROWID, as the pattern has no wildcard
    // behind it. Table names cannot be bound as parameters and are therefore quoted into the text.
    for (const auto& row :
         db->query("SELECT * FROM \"" + table + "\"" + (keyed ? "" : " ORDER BY rowid"))) {
      out += table + ":";
      for (const auto& v : row.values()) out += " " + ::testing::PrintToString(v);
      out += "\n";
    }
  }
  return out;
}

std::vector<std::string> column_names(Connection& db, std::string_view table) {
  std::vector<std::string> out;
  for (const auto& row : db.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table})) {
    out.push_back(row.text("name"));
  }
  return out;
}

// Leaves out SQLite's own objects, such as the automatic indexes behind PRIMARY KEY and UNIQUE, so
// only objects created by name are counted. COUNT yields a row even for no match, which is why the
// result is used without a check.
std::int64_t count_of(Connection& db, std::string_view type) {
  return db
      .query_one(
          "SELECT COUNT(*) AS n FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
          {type})
      ->integer("n");
}

// Puts the store fixture into a gtest fixture, so every test starts with a new one. StoreFixture
// needs no gtest base itself: RedisKeyPrefixes below makes one as a local object.
class StartupTest : public ::testing::Test, public StoreFixture {};

TEST_F(StartupTest, SecondStartChangesNothing) {
  {
    // The first start sees an empty file, so it has no rows to work on. The rows are written after
    // it and the store is closed at the end of the block, which leaves their plans, copies and
    // route to the second start.
    auto store = open_store();
    store->transaction(TxBegin::lazy, [](Connection& db) {
      // Both plan codes are empty strings, and the three events hold both copied members, one of
      // them and neither.
      db.execute_script(R"sql(
        INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, plan_code, created_at)
          VALUES ('acct_1', 'vt', 'm', '', 5);
        INSERT INTO channels (channel_id, channel_key_hash, plan_code, created_at, updated_at)
          VALUES ('chn_1', 'ck', '', 6, 7);
        INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) VALUES
          ('req_both', 'acct_1', 'h1', '{"channel_hash":"c1","model_alias":"m1"}', 1),
          ('req_one', 'acct_1', 'h2', '{"channel_hash":"c2"}', 2),
          ('req_none', 'acct_1', 'h3', '{"other":true}', 3);
      )sql");
    });
  }
  // This start has work: the plans, the copies and the new channel's route.
  open_store().reset();
  // The text is taken before the bytes: when the dump's connection closes as the last one, the
  // main file is complete.
  const std::string after_second = dump(database_path());
  const std::string bytes_after_second = file_bytes(database_path());
  // Shows that the second start really did seed a route. Without this check the comparisons below
  // could pass for a start that never does any work.
  ASSERT_NE(after_second.find("channel_model_routes:"), std::string::npos);

  auto watcher = raw_connection();
  const auto version_before = watcher->query_one("PRAGMA data_version")->integer("data_version");
  open_store().reset();
  EXPECT_EQ(watcher->query_one("PRAGMA data_version")->integer("data_version"), version_before)
      << "a start with nothing to do commits nothing";
  // While the watcher is open, the store's connections are not the last to close and the log may
  // stay beside the file. It has to go before the bytes are compared.
  watcher.reset();
  EXPECT_EQ(dump(database_path()), after_second);
  // One more start with no other connection around it, so anything it wrote would have reached the
  // main file by the time the bytes are read.
  open_store().reset();
  EXPECT_EQ(file_bytes(database_path()), bytes_after_second) << "not one byte rewritten";
}

TEST_F(StartupTest, FreshFileHoldsTheWholeFormatInWriteAheadMode) {
  open_store().reset();
  auto db = raw_connection();
  // These totals cover the whole schema and stand a second time in the older-file test. A table,
  // index or trigger added to the schema must be counted in both places.
  EXPECT_EQ(count_of(*db, "table"), 42);
  EXPECT_EQ(count_of(*db, "index"), 51);
  EXPECT_EQ(count_of(*db, "trigger"), 18);
  // The journal mode is kept in the file itself (header bytes 18 and 19).
  const auto header = file_bytes(database_path()).substr(0, 20);
  // In SQLite's file format these two bytes are the write and the read version: 1 means a rollback
  // journal, 2 a write-ahead log. Any later connection thus opens the file in the same mode.
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

// A file of an earlier version, written by hand: tables lack the columns
// added since, there is no price assignment table and no phone index.
constexpr const char* kOlderFile = R"sql(
  CREATE TABLE tenants (tenant_id TEXT PRIMARY KEY, vendor_token_hash TEXT NOT NULL,
    upstream_model TEXT NOT NULL, max_tokens_per_request INTEGER NOT NULL DEFAULT 8000,
    created_at INTEGER NOT NULL);
  CREATE TABLE channels (channel_id TEXT PRIMARY KEY, channel_key_hash TEXT NOT NULL,
    display_name TEXT, status TEXT NOT NULL DEFAULT 'active', plan_code TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_used_at INTEGER,
    request_count INTEGER NOT NULL DEFAULT 0);
  CREATE TABLE upstream_credentials (tenant_id TEXT PRIMARY KEY REFERENCES tenants (tenant_id),
    upstream_base_url TEXT NOT NULL, upstream_base_url_hash TEXT NOT NULL,
    api_key_ciphertext TEXT NOT NULL, api_key_nonce TEXT NOT NULL, api_key_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
  CREATE TABLE channel_upstream_credentials (channel_id TEXT PRIMARY KEY
    REFERENCES channels (channel_id) ON DELETE CASCADE, upstream_base_url TEXT NOT NULL,
    upstream_base_url_hash TEXT NOT NULL, api_key_ciphertext TEXT NOT NULL,
    api_key_nonce TEXT NOT NULL, api_key_hash TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
  CREATE TABLE channel_model_routes (route_id TEXT PRIMARY KEY, channel_id TEXT NOT NULL
    REFERENCES channels (channel_id) ON DELETE CASCADE, secure_model TEXT NOT NULL,
    upstream_model TEXT NOT NULL, provider TEXT NOT NULL, upstream_base_url TEXT NOT NULL,
    upstream_base_url_hash TEXT, api_key_ciphertext TEXT, api_key_nonce TEXT, api_key_hash TEXT,
    status TEXT NOT NULL DEFAULT 'active', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    UNIQUE (channel_id, secure_model));
  CREATE TABLE audit_events (request_id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL,
    event_hash TEXT NOT NULL UNIQUE, event_json TEXT NOT NULL, merkle_batch_id INTEGER,
    merkle_proof_json TEXT, created_at INTEGER NOT NULL);
  CREATE TABLE billing_price_versions (price_version_id TEXT PRIMARY KEY,
    model_alias TEXT NOT NULL, currency TEXT NOT NULL,
    input_price_micros_per_million INTEGER NOT NULL,
    output_price_micros_per_million INTEGER NOT NULL, source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active', effective_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL);
  CREATE TABLE portal_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT,
    role TEXT NOT NULL CHECK (role IN ('user', 'channel')), email TEXT NOT NULL UNIQUE,
    display_name TEXT, password_salt TEXT NOT NULL, password_hash TEXT NOT NULL,
    linked_account_id TEXT REFERENCES tenants (tenant_id),
    linked_channel_id TEXT REFERENCES channels (channel_id) ON DELETE SET NULL,
    status TEXT NOT NULL DEFAULT 'active', created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, last_login_at INTEGER);
  CREATE TABLE billing_orders (order_id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL
    REFERENCES tenants (tenant_id) ON DELETE CASCADE, idempotency_key TEXT NOT NULL UNIQUE,
    order_type TEXT NOT NULL DEFAULT 'credit_topup', amount_micros INTEGER NOT NULL,
    currency TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', provider TEXT NOT NULL,
    provider_reference_hash TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    paid_at INTEGER);

  INSERT INTO tenants VALUES ('acct_old', 'vt', 'deepseek-chat', 8000, 100);
  INSERT INTO channels (channel_id, channel_key_hash, plan_code, created_at, updated_at) VALUES
    ('chn_a', 'ka', NULL, 10, 11), ('chn_b', 'kb', '', 20, 21),
    ('chn_c', 'kc', 'channel_standard', 30, 31), ('chn_d', 'kd', 'channel_pilot', 40, 41);
  INSERT INTO upstream_credentials VALUES
    ('acct_old', 'https://up.example', 'uh', 'ct', 'nc', 'kh', 'active', 1, 2);
  INSERT INTO channel_upstream_credentials VALUES
    ('chn_b', 'https://gw.example/v1/chat/completions', 'urlhash_b', 'ct', 'nc', 'keyhash_b',
     'active', 22, 23);
  INSERT INTO channel_model_routes VALUES
    ('cmr_old_c', 'chn_c', 'secure-deepseek-v4-flash', 'deepseek-v4-flash', 'deepseek',
     'https://c.example', NULL, NULL, NULL, NULL, 'disabled', 32, 33),
    ('cmr_old_d', 'chn_d', 'secure-other', 'other', 'compatible', 'https://d.example',
     NULL, NULL, NULL, NULL, 'active', 42, 43);
  INSERT INTO audit_events VALUES
    ('req_1', 'acct_old', 'h1', '{"channel_hash":"ch1","model_alias":"deepseek-v4-flash"}', NULL, NULL, 1),
    ('req_2', 'acct_old', 'h2', '{"channel_hash":"ch2"}', NULL, NULL, 2),
    ('req_3', 'acct_old', 'h3', '{"x":1}', NULL, NULL, 3);
  INSERT INTO billing_price_versions VALUES
    ('price_a1', 'alias-a', 'CNY', 1, 1, 'seed', 'active', 100, 10),
    ('price_a2', 'alias-a', 'CNY', 2, 2, 'seed', 'active', 200, 5),
    ('price_a3', 'alias-a', 'CNY', 3, 3, 'seed', 'inactive', 300, 50),
    ('price_b1', 'alias-b', 'CNY', 1, 1, 'seed', 'active', 100, 7),
    ('price_b2', 'alias-b', 'CNY', 2, 2, 'seed', 'active', 100, 7),
    ('price_c1', 'alias-c', 'CNY', 1, 1, 'seed', 'retired', 1, 1);
  INSERT INTO portal_accounts (role, email, password_salt, password_hash, created_at, updated_at)
    VALUES ('user', 'old@example.com', 's', 'h', 1, 1);
  INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, amount_micros, currency,
    provider, created_at, updated_at) VALUES ('ord_old', 'acct_old', 'k', 100, 'CNY', 'dev', 1, 1);
  CREATE TABLE credit_ledger (entry_id TEXT NOT NULL PRIMARY KEY, tenant_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL UNIQUE, entry_type TEXT NOT NULL,
    delta_available_micros INTEGER NOT NULL, delta_frozen_micros INTEGER NOT NULL DEFAULT 0,
    balance_after_micros INTEGER NOT NULL, frozen_after_micros INTEGER NOT NULL,
    currency TEXT NOT NULL, request_id TEXT, price_version_id TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    description TEXT NOT NULL, metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL);
  INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type,
    delta_available_micros, balance_after_micros, frozen_after_micros, currency, description,
    metadata_json, created_at) VALUES
    ('led_text', 'acct_old', 'i1', 'topup', 100, 100, 0, 'CNY', 'd', '{"order_id":"ord_old"}', 1),
    ('led_number', 'acct_old', 'i2', 'topup', 5, 105, 0, 'CNY', 'd', '{"order_id":7}', 2),
    ('led_broken', 'acct_old', 'i3', 'topup', 5, 110, 0, 'CNY', 'd', 'not json', 3),
    ('led_none', 'acct_old', 'i4', 'topup', 5, 115, 0, 'CNY', 'd', '{}', 4);
)sql";

// Builds the file without a store, so no start has touched it yet. The connection closes on
// return, and the store that a test opens next finds the file free.
void write_older_file(const fs::path& path) {
  auto db = Connection::open(path);
  db->execute_script(kOlderFile);
}

TEST_F(StartupTest, OlderFileGainsTheNewColumnsLastAndItsRowsTheDefaults) {
  write_older_file(database_path());
  // A single start has to do the whole migration; everything below is read from its result.
  open_store().reset();
  auto db = raw_connection();

  struct Table {
    const char* name;
    std::vector<std::string> columns;
  };
  // The old columns keep their places and the added ones follow, so in tenants daily_token_budget
  // comes after created_at. Code that reads columns by position has to reckon with this order. The
  // last table is missing from the older file and is created whole.
  const Table tables[] = {
      {"tenants",
       {"tenant_id", "vendor_token_hash", "upstream_model", "max_tokens_per_request", "created_at",
        "daily_token_budget", "plan_code", "entitlement_overrides_json", "status",
        "disabled_reason"}},
      {"channels",
       {"channel_id", "channel_key_hash", "display_name", "status", "plan_code", "created_at",
        "updated_at", "last_used_at", "request_count", "channel_key_ciphertext",
        "channel_key_nonce", "entitlement_overrides_json"}},
      {"upstream_credentials",
       {"tenant_id", "upstream_base_url", "upstream_base_url_hash", "api_key_ciphertext",
        "api_key_nonce", "api_key_hash", "status", "created_at", "updated_at", "key_custody_mode",
        "provider", "upstream_model", "credential_scope"}},
      {"channel_upstream_credentials",
       {"channel_id", "upstream_base_url", "upstream_base_url_hash", "api_key_ciphertext",
        "api_key_nonce", "api_key_hash", "status", "created_at", "updated_at", "key_custody_mode"}},
      {"channel_model_routes",
       {"route_id", "channel_id", "secure_model", "upstream_model", "provider", "upstream_base_url",
        "upstream_base_url_hash", "api_key_ciphertext", "api_key_nonce", "api_key_hash", "status",
        "created_at", "updated_at", "key_custody_mode"}},
      {"audit_events",
       {"request_id", "tenant_id", "event_hash", "event_json", "merkle_batch_id",
        "merkle_proof_json", "created_at", "channel_id_hash", "model_alias"}},
      {"portal_accounts",
       {"id", "role", "email", "display_name", "password_salt", "password_hash",
        "linked_account_id", "linked_channel_id", "status", "created_at", "updated_at",
        "last_login_at", "phone"}},
      {"billing_orders",
       {"order_id", "tenant_id", "idempotency_key", "order_type", "amount_micros", "currency",
        "status", "provider", "provider_reference_hash", "created_at", "updated_at", "paid_at",
        "provider_order_id", "refunded_at", "plan_code", "billing_period", "seat_count",
        "subscription_expires_at"}},
      {"billing_price_assignments",
       {"model_alias", "active_price_version_id", "activated_at", "activation_audit_rowid",
        "updated_at"}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(column_names(*db, t.name), t.columns);
  }
  // The same totals as for a fresh file: the older one gains every missing table, index and
  // trigger, and no helper table of the migration is left behind.
  EXPECT_EQ(count_of(*db, "table"), 42);
  EXPECT_EQ(count_of(*db, "index"), 51);
  EXPECT_EQ(count_of(*db, "trigger"), 18);

  // Ledger rows written before the order column name their order through
  // it, without a row rewritten; metadata that is not JSON or names no text
  // order names none, and does not stop the start.
  std::vector<std::string> ordered;
  for (const auto& row : db->query("SELECT entry_id, order_id FROM credit_ledger "
                                   "WHERE order_id IS NOT NULL ORDER BY entry_id")) {
    ordered.push_back(row.text("entry_id") + "=" + row.text("order_id"));
  }
  // Of the four entries only led_text qualifies. The order in led_number is the number 7 and not
  // text, led_broken holds no JSON at all, and led_none is an empty object.
  EXPECT_EQ(ordered, (std::vector<std::string>{"led_text=ord_old"}));

  auto tenant = db->query_one(
      "SELECT daily_token_budget, plan_code, entitlement_overrides_json, status, disabled_reason "
      "FROM tenants");
  ASSERT_TRUE(tenant);
  // The row was inserted with five values, before these columns existed, so what is read here
  // comes from the defaults of the added columns. Those added without a default read as NULL.
  EXPECT_EQ(tenant->integer("daily_token_budget"), 200000);
  EXPECT_EQ(tenant->text("plan_code"), "user_free");
  EXPECT_TRUE(tenant->is_null("entitlement_overrides_json"));
  EXPECT_EQ(tenant->text("status"), "active");
  EXPECT_TRUE(tenant->is_null("disabled_reason"));

  auto credential = db->query_one(
      "SELECT key_custody_mode, provider, upstream_model, credential_scope FROM "
      "upstream_credentials");
  ASSERT_TRUE(credential);
  // The older credential row names no custody mode, provider, model or scope, so it too shows the
  // column defaults. The missing model is an empty string here, not NULL.
  EXPECT_EQ(credential->text("key_custody_mode"), "platform_managed");
  EXPECT_EQ(credential->text("provider"), "compatible");
  EXPECT_EQ(credential->text("upstream_model"), "");
  EXPECT_EQ(credential->text("credential_scope"), "all_models");

  auto order = db->query_one(
      "SELECT provider_order_id, refunded_at, plan_code, billing_period, seat_count, "
      "subscription_expires_at FROM billing_orders");
  ASSERT_TRUE(order);
  // The added order columns have no default, so an old order does not seem to have a plan, a seat
  // count or a refund time.
  for (const auto& v : order->values()) EXPECT_TRUE(v.is_null());
  EXPECT_TRUE(db->query_one("SELECT phone FROM portal_accounts")->is_null("phone"));

  // Plans: empty and missing codes get the channel default; a set one stays.
  std::map<std::string, std::string> plans;
  for (const auto& row : db->query("SELECT channel_id, plan_code FROM channels")) {
    plans[row.text("channel_id")] = row.text("plan_code");
  }
  // chn_a had NULL and chn_b an empty string, and both become channel_pilot. chn_c shows that a
  // code already set is left alone; chn_d had the default from the beginning.
  EXPECT_EQ(plans, (std::map<std::string, std::string>{{"chn_a", "channel_pilot"},
                                                       {"chn_b", "channel_pilot"},
                                                       {"chn_c", "channel_standard"},
                                                       {"chn_d", "channel_pilot"}}));

  // Price assignments: the newest active version per alias, ties to the
  // larger id; an alias with no active version gets none.
  const auto assignments = db->query(
      "SELECT model_alias, active_price_version_id, activated_at, activation_audit_rowid, "
      "updated_at FROM billing_price_assignments ORDER BY model_alias");
  // alias-c has only a retired version, so two rows remain of three aliases. ASSERT is needed
  // because the next lines index into the result.
  ASSERT_EQ(assignments.size(), 2u);
  // price_a3 is the latest at 300 but inactive, so price_a2 at 200 wins over price_a1 at 100,
  // although price_a1 has the later created_at. updated_at takes the winner's created_at, here 5,
  // while the activation time and audit row stay 0 because no one activated it.
  EXPECT_EQ(assignments[0].values(), (std::vector<Value>{"alias-a", "price_a2", 0, 0, 5}));
  // Both versions of alias-b are effective at 100 and created at 7, so only the id can decide, and
  // price_b2 is the larger.
  EXPECT_EQ(assignments[1].values(), (std::vector<Value>{"alias-b", "price_b2", 0, 0, 7}));

  // Audit copies: a missing member gives NULL.
  const auto events = db->query(
      "SELECT request_id, channel_id_hash, model_alias FROM audit_events ORDER BY request_id");
  ASSERT_EQ(events.size(), 3u);
  // The event's channel_hash member lands in the column channel_id_hash; model_alias keeps its
  // name.
  EXPECT_EQ(events[0].values(), (std::vector<Value>{"req_1", "ch1", "deepseek-v4-flash"}));
  EXPECT_EQ(events[1].values(), (std::vector<Value>{"req_2", "ch2", Value()}));
  EXPECT_EQ(events[2].values(), (std::vector<Value>{"req_3", Value(), Value()}));

  // Seeded routes, in channel order, with ids from the random source.
  const auto routes = db->query(
      "SELECT route_id, channel_id, secure_model, upstream_model, provider, upstream_base_url, "
      "upstream_base_url_hash, api_key_ciphertext, api_key_nonce, api_key_hash, "
      "key_custody_mode, status, created_at, updated_at FROM channel_model_routes "
      "ORDER BY channel_id, route_id");
  // An id is "cmr_" and ten random bytes in hex: the counting source gives 00 to 09, then 0a to
  // 13, then 14 to 1d. chn_c already has a route for the seeded alias, and though disabled it
  // counts, so the channel gets none and draws no bytes. That is why chn_d goes on at 14. chn_d is
  // seeded because its own route has another alias.
  const std::vector<std::vector<Value>> expected_routes = {
      {"cmr_00010203040506070809", "chn_a", "secure-deepseek-v4-flash", "deepseek-v4-flash",
       "deepseek", "https://api.deepseek.com/v1/chat/completions", Value(), Value(), Value(),
       Value(), "platform_managed", "active", 10, 11},
      {"cmr_0a0b0c0d0e0f10111213", "chn_b", "secure-deepseek-v4-flash", "deepseek-v4-flash",
       "deepseek", "https://gw.example/v1/chat/completions", "urlhash_b", Value(), Value(),
       "keyhash_b", "platform_managed", "active", 20, 21},
      {"cmr_old_c", "chn_c", "secure-deepseek-v4-flash", "deepseek-v4-flash", "deepseek",
       "https://c.example", Value(), Value(), Value(), Value(), "platform_managed", "disabled", 32,
       33},
      {"cmr_1415161718191a1b1c1d", "chn_d", "secure-deepseek-v4-flash", "deepseek-v4-flash",
       "deepseek", "https://api.deepseek.com/v1/chat/completions", Value(), Value(), Value(),
       Value(), "platform_managed", "active", 40, 41},
      {"cmr_old_d", "chn_d", "secure-other", "other", "compatible", "https://d.example", Value(),
       Value(), Value(), Value(), "platform_managed", "active", 42, 43},
  };
  // The loop indexes both lists by the same number, so their lengths must agree first. chn_b shows
  // where values come from: endpoint, endpoint hash and key hash from its credential row, but not
  // the ciphertext or nonce, and the times 20 and 21 from the channel, not the credential's 22 and
  // 23.
  ASSERT_EQ(routes.size(), expected_routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routes[i].values(), expected_routes[i]);
  }

  // Rules the older file lacked now hold for it too.
  EXPECT_THROW(db->execute("DELETE FROM billing_price_versions"), ConstraintError);
  // The only account takes the number first. The insert that follows uses a new email, so the
  // repeated phone is what gets it refused.
  db->execute("UPDATE portal_accounts SET phone = '+8613800000000'");
  EXPECT_THROW(db->execute("INSERT INTO portal_accounts (role, email, password_salt, "
                           "password_hash, created_at, updated_at, phone) VALUES ('user', "
                           "'new@example.com', 's', 'h', 1, 1, '+8613800000000')"),
               ConstraintError);
  // Closes the last connection, so the update just made is in the main file before its bytes are
  // read.
  db.reset();

  // And the migrated file is then as stable as a new one.
  const auto migrated = file_bytes(database_path());
  // All migration steps must find their work done this time. A step that rewrote even equal values
  // would change the file and fail the comparison.
  open_store().reset();
  EXPECT_EQ(file_bytes(database_path()), migrated);
}

// Earlier versions kept an index of the audit rows by model that nothing
// reads: a start drops it from a file that has it, and the column it
// indexed keeps every value.
TEST_F(StartupTest, TheUnreadModelIndexIsDroppedAndItsColumnKept) {
  {
    // Writes the event through the store, so the alias column is filled in the usual way before
    // the index comes into play.
    auto store = open_store();
    store->insert_audit_event("req_1", "acct_1", {{"request_id", "req_1"}, {"model_alias", "m1"}});
  }
  // Puts the index in by hand, which gives the current file the one trait of an earlier one that
  // matters here.
  raw_connection()->execute(
      "CREATE INDEX IF NOT EXISTS idx_audit_events_model_created "
      "ON audit_events (model_alias, created_at DESC)");
  open_store().reset();
  auto db = raw_connection();
  // The index is looked up by name in the schema table; an empty result means it is gone.
  EXPECT_FALSE(db->query_one("SELECT 1 AS found FROM sqlite_schema WHERE name = ?1",
                             {"idx_audit_events_model_created"}));
  EXPECT_EQ(db->query_one("SELECT model_alias FROM audit_events WHERE request_id = 'req_1'")
                ->text("model_alias"),
            "m1");
}

// The members of an older file's events are copied at the first start;
// later starts read no event again, and rows another program writes
// afterwards are copied once: at the next start, or by the next insert.
TEST_F(StartupTest, EachAuditEventIsCopiedOnce) {
  write_older_file(database_path());
  open_store().reset();
  // Opens a new connection for each call and lets it go again, so it sees what is committed by
  // then and holds nothing open across a start.
  const auto copies = [&] {
    std::vector<std::vector<Value>> out;
    for (const auto& row : raw_connection()->query(
             "SELECT request_id, channel_id_hash, model_alias FROM audit_events "
             "ORDER BY request_id")) {
      out.push_back(row.values());
    }
    return out;
  };
  // Confirms that the first start made the copy. Otherwise the NULL expected for req_1 further
  // down could also mean that it was never copied.
  ASSERT_EQ(copies().at(0), (std::vector<Value>{"req_1", "ch1", "deepseek-v4-flash"}));
  // A copy cleared after its start stays cleared: no start copies it again.
  raw_connection()->execute(
      "UPDATE audit_events SET model_alias = NULL WHERE request_id = 'req_1'");
  // Rows of another program: one without its copies, one with one of them.
  raw_connection()->execute_script(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "VALUES ('req_4', 'acct_old', 'h4', '{\"channel_hash\":\"ch4\",\"model_alias\":\"m4\"}', 4);"
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
      "created_at) VALUES ('req_5', 'acct_old', 'h5', '{\"channel_hash\":\"ch5\"}', 'm5', 5);");
  // req_1 keeps the NULL set by hand, though its event still names a model. req_5 loses the m5 it
  // was inserted with: both columns are taken from the event, and that event has no model_alias
  // member. So the event text decides over a column value another program wrote.
  std::vector<std::vector<Value>> expected = {
      {"req_1", "ch1", Value()}, {"req_2", "ch2", Value()}, {"req_3", Value(), Value()},
      {"req_4", "ch4", "m4"},    {"req_5", "ch5", Value()},
  };
  // This store stays open, so the row written next arrives while it runs and cannot be picked up
  // by a start.
  auto store = open_store();
  EXPECT_EQ(copies(), expected);
  raw_connection()->execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "VALUES ('req_6', 'acct_old', 'h6', '{\"model_alias\":\"m6\"}', 6)");
  // The insert for req_7 also fills the copies of req_6, which had been waiting since it was
  // written past the store.
  store->insert_audit_event("req_7", "acct_old", {{"request_id", "req_7"}, {"model_alias", "m7"}});
  expected.push_back({"req_6", Value(), "m6"});
  expected.push_back({"req_7", Value(), "m7"});
  EXPECT_EQ(copies(), expected);
  store.reset();
  // One more start with nothing pending must leave all seven rows as they are, including the
  // cleared alias of req_1.
  open_store().reset();
  EXPECT_EQ(copies(), expected);
}

TEST_F(StartupTest, PriceBackfillOnlyWhenTheAssignmentTableIsNew) {
  {
    auto db = Connection::open(database_path());
    // The assignment table exists but is empty and lacks activation_audit_rowid, while an active
    // price version is there to be assigned. Only the presence of the table can hold the backfill
    // back, not a lack of prices.
    db->execute_script(R"sql(
      CREATE TABLE billing_price_versions (price_version_id TEXT NOT NULL PRIMARY KEY,
        model_alias TEXT NOT NULL, currency TEXT NOT NULL,
        input_price_micros_per_million INTEGER NOT NULL,
        output_price_micros_per_million INTEGER NOT NULL, source TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'active', effective_at INTEGER NOT NULL,
        created_at INTEGER NOT NULL);
      CREATE TABLE billing_price_assignments (model_alias TEXT NOT NULL PRIMARY KEY,
        active_price_version_id TEXT NOT NULL, activated_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL);
      INSERT INTO billing_price_versions VALUES ('price_1', 'alias', 'CNY', 1, 1, 's', 'active', 1, 1);
    )sql");
  }
  open_store().reset();
  auto db = raw_connection();
  EXPECT_TRUE(db->query("SELECT model_alias FROM billing_price_assignments").empty())
      << "an operator may have emptied the table on purpose";
  // The missing column is still added, so the table is brought up to date even though no row is
  // filled in.
  EXPECT_EQ(column_names(*db, "billing_price_assignments").back(), "activation_audit_rowid");
}

TEST_F(StartupTest, RoutesAreSeededAtStartsOnly) {
  auto store = open_store();
  // Adds the channel straight to the table, after the start has already gone through the channels.
  store->transaction(TxBegin::lazy, [](Connection& db) {
    db.execute(
        "INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at) "
        "VALUES ('chn_late', 'k', 50, 60)");
  });
  // Captures the variable and not the store, so it follows each new store assigned below; it must
  // not be called between a reset and the next assignment. The leased connection goes back when
  // the call ends, before the store can be closed.
  auto routes_of = [&] {
    auto lease = store->connect();
    return lease->query(
        "SELECT route_id, upstream_base_url FROM channel_model_routes WHERE channel_id = "
        "'chn_late'");
  };
  EXPECT_TRUE(routes_of().empty()) << "a channel made after the start waits for the next";
  store.reset();

  // The next start gets an endpoint of its own in the options. The channel has no credential row,
  // so the seeded route must fall back to exactly this one.
  auto opts = options();
  opts.default_route_endpoint = "https://deepseek.internal.example/v1/chat/completions";
  store = std::make_unique<RelayStore>(opts);
  auto routes = routes_of();
  // ASSERT guards the reads of routes[0] that follow.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].text("route_id"), "cmr_00010203040506070809");
  EXPECT_EQ(routes[0].text("upstream_base_url"),
            "https://deepseek.internal.example/v1/chat/completions");

  // An operator renames the seeded alias: the next start seeds it again.
  store->transaction(TxBegin::lazy, [](Connection& db) {
    // No WHERE is needed, as the seeded route is the only one in the file.
    db.execute("UPDATE channel_model_routes SET secure_model = 'secure-renamed'");
  });
  store.reset();
  store = open_store();
  // Seeding looks for the alias and not for an earlier route of the channel, so the renamed route
  // stays and a second one joins it. Whoever wants a channel without the default alias has to keep
  // its route and disable it, as chn_c does in the older file.
  EXPECT_EQ(routes_of().size(), 2u);
}

TEST_F(StartupTest, DirectoriesAndFilesArePrivateWhenTheStoreMakesThem) {
  // Two levels are missing above the database and two in the write-once path, so the modes below
  // cover the directories made on the way as well as the last one.
  const auto nested = dir() / "a" / "b" / "relay.sqlite3";
  const auto worm = dir() / "w" / "x";
  auto opts = options();
  opts.database_path = nested;
  opts.worm_dir = worm;
  // The store stays open during the checks, because the "-wal" file exists only while a connection
  // does.
  RelayStore store(opts);
  auto mode = [](const fs::path& p) { return file_mode(p); };
  EXPECT_EQ(mode(dir() / "a"), 0700u);
  EXPECT_EQ(mode(dir() / "a" / "b"), 0700u);
  EXPECT_EQ(mode(dir() / "w"), 0700u);
  EXPECT_EQ(mode(worm), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
  // SQLite creates the log with the permissions the database file has at that moment, so the file
  // must have its private mode before anything is written through the log.
  EXPECT_EQ(mode(nested.string() + "-wal"), 0600u) << "the journal follows the file's mode";
  EXPECT_EQ(store.worm_dir(), worm);

  // Existing ones keep theirs.
  const auto shared_dir = dir() / "shared";
  // The umask takes bits away from the mode given to mkdir, so the chmod after it sets exactly
  // 0755 and the later comparison does not depend on the environment.
  ASSERT_EQ(::mkdir(shared_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared_dir.c_str(), 0755), 0);
  const auto existing = shared_dir / "relay.sqlite3";
  { auto db = Connection::open(existing); }
  // Opening a connection has created the file; this gives it a mode that differs from the 0600 a
  // store would set, so any change would show.
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  // One existing directory serves as database parent and write-once directory at once, so both
  // paths through the start must leave its mode alone.
  opts.database_path = existing;
  opts.worm_dir = shared_dir;
  RelayStore again(opts);
  EXPECT_EQ(mode(shared_dir), 0755u);
  EXPECT_EQ(mode(existing), 0644u);
}

TEST_F(StartupTest, ConstructionFailuresThrow) {
  const auto file = dir() / "plain-file";
  { std::ofstream(file) << "x"; }
  // SQLite takes an empty file for a new database, so the file needs content, and enough of it to
  // be read as a header that does not match.
  const auto not_a_database = dir() / "notes.sqlite3";
  { std::ofstream(not_a_database) << std::string(4096, 'z'); }

  struct Case {
    const char* name;
    fs::path database;
    std::optional<fs::path> worm;
  };
  // Each path fails either at its own last directory or further up, where a plain file stands in
  // the way. The two write-once rows name different databases, so a file left by one attempt is
  // not found by the next.
  const Case cases[] = {
      {"database parent is a file", file / "relay.sqlite3", std::nullopt},
      {"database parent below a file", file / "a" / "relay.sqlite3", std::nullopt},
      {"write-once directory is a file", dir() / "ok.sqlite3", file},
      {"write-once directory below a file", dir() / "ok2.sqlite3", file / "worm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    opts.database_path = c.database;
    opts.worm_dir = c.worm;
    // The exception leaves the constructor, so there is no half-started store to use or close.
    EXPECT_THROW(RelayStore store(opts), InternalError);
  }
  auto opts = options();
  opts.database_path = not_a_database;
  // Written out as try and catch because the error code matters as well as the type: callers can
  // tell a file of the wrong kind from other database errors.
  try {
    RelayStore store(opts);
    // Reached only if the constructor returns; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "opened a file that is not a database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_NOTADB);
  }
}

// Takes the backend as its test parameter, so one test body covers both ways of keeping state.
class BackendTest : public StoreTest {};

TEST_P(BackendTest, TheStoreKeepsWhatItWasGiven) {
  EXPECT_EQ(store().database_path(), database_path());
  EXPECT_FALSE(store().worm_dir().has_value());
  EXPECT_EQ(store().clock().unix_seconds(), clock().unix_seconds());
  // Moving the fixture's clock after construction tells a shared clock from a copied one: a copy
  // would now be 90 seconds behind.
  clock().advance_seconds(90);
  EXPECT_EQ(store().clock().unix_seconds(), clock().unix_seconds()) << "the injected clock itself";
  if (GetParam() == Backend::tables) {
    // Without Redis the pointer is null, so callers must check it before use. The key prefix still
    // has its default, and the remaining checks need a connection, hence the early return.
    EXPECT_EQ(store().redis(), nullptr);
    EXPECT_EQ(store().redis_key_prefix(), "tessaron");
    return;
  }
  // The next line dereferences the pointer, so a null must end the test here.
  ASSERT_NE(store().redis(), nullptr);
  EXPECT_NO_THROW(store().redis()->ping());
  // A search backwards from position 0 can match only at the start, so this asks whether the
  // prefix begins with "test:".
  EXPECT_EQ(store().redis_key_prefix().rfind("test:", 0), 0u) << store().redis_key_prefix();
}

// A TEST_P body runs only through an instantiation. This one creates a test per backend and takes
// its name from backend_name.
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, both_backends(), backend_name);

TEST(StoreTexts, RedisKeyPrefixes) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // Colons are cut from both ends, however many there are, and kept inside: ":a:b:" becomes "a:b".
  // If nothing is left, the default takes over, so a prefix is never empty.
  const Case cases[] = {
      {"", "tessaron"},   {"::", "tessaron"}, {":", "tessaron"}, {":a:b:", "a:b"},
      {"relay", "relay"}, {"a::", "a"},       {"::a", "a"},      {"a:b", "a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(normalize_redis_key_prefix(c.given), c.expected);
  }
  StoreFixture fixture;
  auto opts = fixture.options();
  // The constructor must apply the same rule to the option. Callers then read back "relay-a" and
  // can join key parts with a colon without doubling it.
  opts.redis_key_prefix = "::relay-a:";
  EXPECT_EQ(RelayStore(opts).redis_key_prefix(), "relay-a");
}

TEST(StoreTexts, EmailsAreTrimmedAndLowerCasedInAsciiOnly) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // Only the bytes A to Z change, so in the third row É keeps its two bytes while MILE becomes
  // mile. The literals with the no-break space are split because a hex escape takes in every hex
  // digit that follows, and the "a" of the address would become part of it. Blanks alone give an
  // empty string, not an error.
  const Case cases[] = {
      {"  Alice@Example.COM \t\r\n", "alice@example.com"},
      {"bob@x.cn", "bob@x.cn"},
      {"\xC3\x89MILE@X.CN", "\xC3\x89mile@x.cn"},  // É stays as written
      {"\xC2\xA0"
       "a@b\xC2\xA0",
       "\xC2\xA0"
       "a@b\xC2\xA0"},  // no-break space is not ASCII space
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(normalize_email(c.given), c.expected);
  }
}

TEST_F(StartupTest, EnsureColumnAddsOnlyWhatIsMissing) {
  auto store = open_store();
  auto lease = store->connect();
  // The column exists, so the call does nothing, even though the definition names another default:
  // an existing column is not compared or altered. The count stays at the ten columns listed for
  // tenants in the older-file test.
  ensure_column(*lease, "tenants", "status", "TEXT NOT NULL DEFAULT 'other'");
  EXPECT_EQ(column_names(*lease, "tenants").size(), 10u);
  ensure_column(*lease, "tenants", "note", "TEXT NOT NULL DEFAULT ''");
  EXPECT_EQ(column_names(*lease, "tenants").back(), "note");

  struct Case {
    const char* name;
    const char* table;
    const char* column;
    const char* definition;
  };
  // SQL has no parameters for table names, column names or definitions, so they become part of the
  // statement text and have to be checked before that. Names must be plain words without quotes or
  // blanks and not begin with a digit; a definition may not end the statement or leave a quote
  // open. The last row is well formed but names a table that does not exist.
  const Case refused[] = {
      {"table with a statement in it", "tenants; DROP TABLE tenants", "x", "TEXT"},
      {"quoted table", "\"tenants\"", "x", "TEXT"},
      {"column with a blank", "tenants", "a b", "TEXT"},
      {"column starting with a digit", "tenants", "1a", "TEXT"},
      {"definition ending the statement", "tenants", "y", "TEXT; DROP TABLE tenants"},
      {"definition with an open quote", "tenants", "z", "TEXT DEFAULT 'x"},
      {"unknown table", "no_such_table", "x", "TEXT"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ensure_column(*lease, c.table, c.column, c.definition), InternalError);
  }
  // Ten columns and the added note make eleven, so none of the refused calls left a column behind,
  // and the table itself was not dropped.
  EXPECT_EQ(column_names(*lease, "tenants").size(), 11u);
}

}  // namespace
}  // namespace tessaron::relay::store
