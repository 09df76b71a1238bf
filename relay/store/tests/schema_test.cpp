// The database format as written down for this system, checked against the
// file a new store creates. Every expectation below is typed by hand from
// the format's tables; none is read from the schema script.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> default_sql;  // as SQL text: "'active'", "0"
  int pk = 0;                              // position in the key, 0: not in it
};

const std::optional<std::string> none = std::nullopt;

// `id` keys are SQLite row ids: they cannot hold NULL whatever the
// declaration says, and table_info reports them as nullable.
Column row_id(const char* name) { return {name, "INTEGER", false, none, 1}; }
Column text_key(const char* name, int pk = 1) { return {name, "TEXT", true, none, pk}; }
Column text(const char* name) { return {name, "TEXT", true, none}; }
Column text_or_null(const char* name) { return {name, "TEXT", false, none}; }
Column text_default(const char* name, const char* sql) { return {name, "TEXT", true, sql}; }
Column integer(const char* name) { return {name, "INTEGER", true, none}; }
Column integer_or_null(const char* name) { return {name, "INTEGER", false, none}; }
Column integer_default(const char* name, const char* sql) { return {name, "INTEGER", true, sql}; }

const std::map<std::string, std::vector<Column>>& expected_tables() {
  static const std::map<std::string, std::vector<Column>> tables = {
      {"tenants",
       {text_key("tenant_id"), text("vendor_token_hash"), text("upstream_model"),
        integer_default("max_tokens_per_request", "8000"),
        integer_default("daily_token_budget", "200000"), text_default("plan_code", "'user_free'"),
        text_or_null("entitlement_overrides_json"), text_default("status", "'active'"),
        text_or_null("disabled_reason"), integer("created_at")}},
      {"device_keys",
       {text_key("tenant_id", 1), text_key("key_id", 2), text("user_public_key"),
        integer("created_at")}},
      {"tenant_access_tokens",
       {row_id("id"), text("tenant_id"), text("token_hash"), text("device_id_hash"),
        text_default("purpose", "'client_device'"), integer("created_at"), integer("updated_at"),
        integer_or_null("last_used_at"), integer_or_null("revoked_at")}},
      {"used_nonces",
       {text_key("tenant_id", 1), text_key("nonce", 2), text("request_id"), integer("created_at")}},
      {"channel_signature_nonces",
       {text_key("channel_id", 1), text_key("nonce", 2), integer("created_at")}},
      {"registration_attempts", {text("source_hash"), integer("created_at")}},
      {"rate_limit_events", {text("bucket"), text("subject_hash"), integer("created_at")}},
      {"rate_limit_counts",
       {text_key("bucket", 1),
        text_key("subject_hash", 2),
        {"created_at", "INTEGER", true, none, 3},
        integer("admitted")}},
      {"registration_counts",
       {text_key("source_hash", 1), {"created_at", "INTEGER", true, none, 2}, integer("admitted")}},
      {"audit_event_count",
       {row_id("id"), integer("row_count"), integer_or_null("taken_through_rowid")}},
      {"account_usage_totals",
       {text_key("tenant_id", 1),
        {"created_at", "INTEGER", true, none, 2},
        integer("token_usage"),
        integer("total_tokens"),
        integer("request_count"),
        integer("failed_request_count")}},
      {"upstream_credentials",
       {text_key("tenant_id"), text("upstream_base_url"), text("upstream_base_url_hash"),
        text_default("provider", "'compatible'"), text_default("upstream_model", "''"),
        text("api_key_ciphertext"), text("api_key_nonce"), text("api_key_hash"),
        text_default("key_custody_mode", "'platform_managed'"),
        text_default("credential_scope", "'all_models'"), text_default("status", "'active'"),
        integer("created_at"), integer("updated_at")}},
      {"user_distribution_configs",
       {text_key("tenant_id"), text("distributor_base_url"), text("distributor_base_url_hash"),
        text("api_key_ciphertext"), text("api_key_nonce"), text("api_key_hash"), text("model"),
        text_default("status", "'active'"), integer("created_at"), integer("updated_at")}},
      {"channels",
       {text_key("channel_id"), text("channel_key_hash"), text_or_null("channel_key_ciphertext"),
        text_or_null("channel_key_nonce"), text_or_null("display_name"),
        text_default("status", "'active'"), text_default("plan_code", "'channel_pilot'"),
        text_or_null("entitlement_overrides_json"), integer("created_at"), integer("updated_at"),
        integer_or_null("last_used_at"), integer_default("request_count", "0")}},
      {"channel_upstream_credentials",
       {text_key("channel_id"), text("upstream_base_url"), text("upstream_base_url_hash"),
        text("api_key_ciphertext"), text("api_key_nonce"), text("api_key_hash"),
        text_default("key_custody_mode", "'platform_managed'"), text_default("status", "'active'"),
        integer("created_at"), integer("updated_at")}},
      {"channel_model_routes",
       {text_key("route_id"), text("channel_id"), text("secure_model"), text("upstream_model"),
        text("provider"), text("upstream_base_url"), text_or_null("upstream_base_url_hash"),
        text_or_null("api_key_ciphertext"), text_or_null("api_key_nonce"),
        text_or_null("api_key_hash"), text_default("key_custody_mode", "'platform_managed'"),
        text_default("status", "'active'"), integer("created_at"), integer("updated_at")}},
      {"channel_account_bindings",
       {text_key("channel_id", 1), text_key("tenant_id", 2), integer("created_at")}},
      {"audit_events",
       {text_key("request_id"), text("tenant_id"), text("event_hash"), text("event_json"),
        text_or_null("channel_id_hash"), text_or_null("model_alias"),
        integer_or_null("merkle_batch_id"), text_or_null("merkle_proof_json"),
        integer("created_at")}},
      {"merkle_batches",
       {row_id("id"), text("root_hash"), integer("event_count"), integer("created_at")}},
      {"operator_audit_events",
       {row_id("id"), text("event_type"), text("actor_hash"), text("source_hash"),
        text("target_type"), text("target_id_hash"), text("metadata_json"), text("event_hash"),
        integer("created_at")}},
      {"report_signing_keys",
       {text_key("key_id"), text("public_key"), text("status"), integer("first_seen_at"),
        integer("last_seen_at"), integer_or_null("retired_at"), integer_or_null("revoked_at")}},
      {"team_audit_archives",
       {text_key("archive_id"), text("team_id_hash"), text("scope_type"),
        text_or_null("project_id"), text("report_sha256"), text("object_sha256"),
        text("signature_key_id"), integer("report_size_bytes"), text("relative_path"),
        integer("created_at"), integer("retained_until")}},
      {"billing_price_versions",
       {text_key("price_version_id"), text("model_alias"), text("currency"),
        integer("input_price_micros_per_million"), integer("output_price_micros_per_million"),
        text("source"), text_default("status", "'active'"), integer("effective_at"),
        integer("created_at")}},
      {"billing_price_assignments",
       {text_key("model_alias"), text("active_price_version_id"), integer("activated_at"),
        integer_default("activation_audit_rowid", "0"), integer("updated_at")}},
      {"credit_accounts",
       {text_key("tenant_id"), text("currency"), integer_default("available_micros", "0"),
        integer_default("frozen_micros", "0"), integer("updated_at")}},
      {"credit_preauthorizations",
       {text_key("request_id"), text("tenant_id"), text("model_alias"), text("price_version_id"),
        integer("reserved_micros"), integer_or_null("actual_micros"), text("currency"),
        text_default("status", "'active'"), text_or_null("release_reason"), integer("created_at"),
        integer("updated_at")}},
      {"call_token_reservations",
       {text_key("request_id"), text("tenant_id"), integer("tokens"), integer("created_at")}},
      {"credit_ledger",
       {text_key("entry_id"), text("tenant_id"), text("idempotency_key"), text("entry_type"),
        integer("delta_available_micros"), integer_default("delta_frozen_micros", "0"),
        integer("balance_after_micros"), integer("frozen_after_micros"), text("currency"),
        text_or_null("request_id"), text_or_null("price_version_id"),
        integer_default("input_tokens", "0"), integer_default("output_tokens", "0"),
        text("description"), text_default("metadata_json", "'{}'"), integer("created_at")}},
      {"billing_orders",
       {text_key("order_id"), text("tenant_id"), text("idempotency_key"),
        text_default("order_type", "'credit_topup'"), integer("amount_micros"), text("currency"),
        text_default("status", "'pending'"), text("provider"), text_or_null("provider_order_id"),
        text_or_null("provider_reference_hash"), integer("created_at"), integer("updated_at"),
        integer_or_null("paid_at"), integer_or_null("refunded_at"), text_or_null("plan_code"),
        text_or_null("billing_period"), integer_or_null("seat_count"),
        integer_or_null("subscription_expires_at")}},
      {"billing_order_events",
       {text_key("event_id"), text("order_id"), text("tenant_id"), text_or_null("from_status"),
        text("to_status"), text("provider"), text_default("metadata_json", "'{}'"),
        integer("created_at")}},
      {"payment_adapter_events",
       {text_key("provider", 1), text_key("provider_event_id_hash", 2), text("event_type"),
        text("order_id"), integer("amount_micros"), text("currency"),
        text("provider_reference_hash"), text("payload_hash"), text("resulting_order_status"),
        integer("occurred_at"), integer("created_at")}},
      {"model_detection_results",
       {row_id("id"), text("catalog_model_code"), text("requested_model"), text("status"),
        text("result_json"), text("target_base_url_hash"), text("api_key_hash"), text("checked_at"),
        integer("created_at")}},
      {"model_detection_schedules",
       {text_key("catalog_model_code"),
        text("target_base_url"),
        text("target_base_url_hash"),
        text("requested_model"),
        text("api_key_ciphertext"),
        text("api_key_nonce"),
        text("api_key_hash"),
        integer("interval_minutes"),
        {"timeout_seconds", "REAL", true, "30"},
        text_default("status", "'active'"),
        integer_or_null("next_run_at"),
        integer_or_null("last_run_at"),
        text_or_null("last_status"),
        text_or_null("last_error_code"),
        integer_or_null("lease_until"),
        integer("created_at"),
        integer("updated_at")}},
      {"portal_accounts",
       {row_id("id"), text("role"), text("email"), text_or_null("display_name"),
        text("password_salt"), text("password_hash"), text_or_null("linked_account_id"),
        text_or_null("linked_channel_id"), text_default("status", "'active'"),
        integer("created_at"), integer("updated_at"), integer_or_null("last_login_at"),
        text_or_null("phone")}},
      {"portal_sessions",
       {row_id("id"), integer("account_id"), text("session_token_hash"), text("source_hash"),
        integer("created_at"), integer("expires_at"), integer("last_seen_at"),
        integer_or_null("revoked_at")}},
      {"portal_sms_codes",
       {row_id("id"), text("phone"), text("scene"), text("code_hash"),
        integer_default("attempts", "0"), integer_or_null("used_at"), integer("expires_at"),
        integer("created_at")}},
      {"user_activation_events",
       {row_id("id"), text("tenant_id"), text("event_type"), text_default("context_code", "''"),
        text_or_null("request_id"), text("source_hash"), text("event_key_hash"),
        integer("created_at")}},
      {"team_workspaces",
       {text_key("team_id"), text("name"), integer("owner_portal_account_id"),
        integer("monthly_token_budget"), text_default("status", "'active'"), integer("created_at"),
        integer("updated_at")}},
      {"team_members",
       {text_key("member_id"), text("team_id"), integer("portal_account_id"), text("tenant_id"),
        text("role"), text_default("status", "'active'"), integer("joined_at"),
        integer("updated_at")}},
      {"team_invitations",
       {text_key("invite_id"), text("team_id"), text("invited_phone_hash"),
        text("invited_phone_hint"), text("role"), text_default("status", "'pending'"),
        integer("invited_by_portal_account_id"), integer_or_null("accepted_by_portal_account_id"),
        integer("created_at"), integer("expires_at"), integer_or_null("accepted_at"),
        integer("updated_at")}},
      {"team_projects",
       {text_key("project_id"), text("team_id"), text("name"), integer("monthly_token_budget"),
        text_default("status", "'active'"), integer("created_by_portal_account_id"),
        integer("created_at"), integer("updated_at")}},
      {"team_project_assignments",
       {text_key("assignment_id"), text("project_id"), text("member_id"),
        text_default("status", "'active'"), integer("assigned_at"), integer("updated_at")}},
  };
  return tables;
}

std::set<std::string> names_of(Connection& db, std::string_view type) {
  std::set<std::string> out;
  for (const auto& row : db.query(
           "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", {type})) {
    out.insert(row.text("name"));
  }
  return out;
}

class SchemaTest : public StoreTest {
 protected:
  Connection& db() {
    if (!lease_) lease_.emplace(store().connect());
    return **lease_;
  }
  std::optional<ConnectionLease> lease_;
  void TearDown() override { lease_.reset(); }
};

TEST_P(SchemaTest, CountsAndNames) {
  std::set<std::string> tables;
  for (const auto& [name, columns] : expected_tables()) tables.insert(name);
  EXPECT_EQ(tables.size(), 42u);
  EXPECT_EQ(names_of(db(), "table"), tables);

  const std::set<std::string> indexes = {
      "idx_tenant_access_tokens_active",
      "idx_channel_signature_nonces_created",
      "idx_registration_attempts_source_created",
      "idx_rate_limit_events_bucket_subject_created",
      "idx_channel_model_routes_channel_status",
      "idx_channel_account_bindings_tenant",
      "idx_audit_events_channel_created",
      "idx_operator_audit_events_created",
      "idx_operator_audit_events_target",
      "idx_report_signing_keys_active",
      "idx_report_signing_keys_seen",
      "idx_team_audit_archives_team_created",
      "idx_billing_prices_active",
      "idx_billing_price_assignments_version",
      "idx_credit_preauthorizations_active",
      "idx_credit_ledger_tenant_created",
      "idx_credit_ledger_request_debit",
      "idx_billing_orders_tenant_created",
      "idx_billing_order_events_order_created",
      "idx_payment_adapter_events_order",
      "idx_payment_adapter_events_reference",
      "idx_model_detection_results_latest",
      "idx_model_detection_schedules_due",
      "idx_portal_accounts_role_created",
      "idx_portal_accounts_phone",
      "idx_portal_sessions_account",
      "idx_portal_sessions_active",
      "idx_portal_sms_codes_phone_scene_created",
      "idx_user_activation_events_tenant",
      "idx_team_members_team_status",
      "idx_team_members_active_account",
      "idx_team_members_active_team_account",
      "idx_team_invitations_phone_status",
      "idx_team_invitations_team_status",
      "idx_team_projects_active_name",
      "idx_team_projects_team_status",
      "idx_team_project_assignment_active_member",
      "idx_team_project_assignments_project_status",
      // Added for the hot look-ups.
      "idx_audit_events_tenant_created",
      "idx_audit_events_pending",
      "idx_audit_events_created",
      "idx_tenants_vendor_token_hash",
      "idx_tenants_created",
      "idx_tenants_status_created",
      "idx_credit_preauthorizations_expiry",
      "idx_rate_limit_events_created",
      "idx_registration_attempts_created",
      "idx_used_nonces_created",
      "idx_channels_created",
      "idx_credit_ledger_tenant_order",
      "idx_call_token_reservations_tenant",
  };
  EXPECT_EQ(indexes.size(), 51u);
  EXPECT_EQ(names_of(db(), "index"), indexes);

  const std::set<std::string> triggers = {
      "team_audit_archives_reject_update",
      "team_audit_archives_reject_delete",
      "credit_ledger_reject_update",
      "credit_ledger_reject_delete",
      "billing_price_versions_reject_update",
      "billing_price_versions_reject_delete",
      "billing_order_events_reject_update",
      "billing_order_events_reject_delete",
      "payment_adapter_events_reject_update",
      "payment_adapter_events_reject_delete",
      "user_activation_events_reject_update",
      "user_activation_events_reject_delete",
      // Keep the number of audit events.
      "audit_events_count_insert",
      "audit_events_count_delete",
      // Keep the windows' per-second counts.
      "rate_limit_events_count_insert",
      "rate_limit_events_count_delete",
      "registration_attempts_count_insert",
      "registration_attempts_count_delete",
  };
  EXPECT_EQ(names_of(db(), "trigger"), triggers);
  EXPECT_TRUE(names_of(db(), "view").empty());
}

TEST_P(SchemaTest, EveryTableHasItsColumnsInOrder) {
  for (const auto& [table, expected] : expected_tables()) {
    SCOPED_TRACE(table);
    const auto rows = db().query(
        "SELECT cid, name, type, \"notnull\" AS not_null, dflt_value, pk "
        "FROM pragma_table_info(?1) ORDER BY cid",
        {table});
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& want = expected[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(rows[i].text("name"), want.name);
      EXPECT_EQ(rows[i].text("type"), want.type);
      EXPECT_EQ(rows[i].integer("not_null") != 0, want.not_null);
      EXPECT_EQ(rows[i].optional_text("dflt_value"), want.default_sql);
      EXPECT_EQ(rows[i].integer("pk"), want.pk);
    }
  }
}

TEST_P(SchemaTest, AscendingIdsAreNeverReusedAndAuditEventsKeepTheirRowId) {
  const std::set<std::string> ascending = {
      "tenant_access_tokens", "merkle_batches",  "operator_audit_events", "model_detection_results",
      "portal_accounts",      "portal_sessions", "portal_sms_codes",      "user_activation_events"};
  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    auto sql =
        db().query_one("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table})
            ->text("sql");
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, ascending.count(table) == 1);
    // The running totals and the windows' counts are read by their key
    // alone; nothing refers to their rows.
    EXPECT_EQ(sql.find("WITHOUT ROWID") != std::string::npos, table == "account_usage_totals" ||
                                                                  table == "rate_limit_counts" ||
                                                                  table == "registration_counts");
  }
  auto& d = db();
  d.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES ('a', 1, 1)");
  d.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES ('b', 1, 1)");
  d.execute("DELETE FROM merkle_batches WHERE id = 2");
  d.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES ('c', 1, 1)");
  EXPECT_EQ(d.last_insert_rowid(), 3) << "the deleted highest id is not handed out again";
  d.execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
      "VALUES ('req_1', 'acct', 'h', '{}', 1)");
  EXPECT_EQ(
      d.query_one("SELECT rowid AS r FROM audit_events WHERE request_id = 'req_1'")->integer("r"),
      1);
}

struct ForeignKey {
  std::string from;
  std::string table;
  std::string to;
  std::string on_delete;
  friend bool operator<(const ForeignKey& a, const ForeignKey& b) {
    return std::tie(a.from, a.table, a.to, a.on_delete) <
           std::tie(b.from, b.table, b.to, b.on_delete);
  }
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

TEST_P(SchemaTest, ForeignKeysAndTheirDeleteActions) {
  const std::string cascade = "CASCADE", set_null = "SET NULL", blocks = "NO ACTION";
  const std::map<std::string, std::set<ForeignKey>> expected = {
      {"device_keys", {{"tenant_id", "tenants", "tenant_id", blocks}}},
      {"tenant_access_tokens", {{"tenant_id", "tenants", "tenant_id", cascade}}},
      {"channel_signature_nonces", {{"channel_id", "channels", "channel_id", cascade}}},
      {"upstream_credentials", {{"tenant_id", "tenants", "tenant_id", blocks}}},
      {"user_distribution_configs", {{"tenant_id", "tenants", "tenant_id", cascade}}},
      {"channel_upstream_credentials", {{"channel_id", "channels", "channel_id", cascade}}},
      {"channel_model_routes", {{"channel_id", "channels", "channel_id", cascade}}},
      {"channel_account_bindings",
       {{"channel_id", "channels", "channel_id", cascade},
        {"tenant_id", "tenants", "tenant_id", cascade}}},
      {"billing_price_assignments",
       {{"active_price_version_id", "billing_price_versions", "price_version_id", blocks}}},
      {"credit_accounts", {{"tenant_id", "tenants", "tenant_id", cascade}}},
      {"credit_preauthorizations",
       {{"tenant_id", "tenants", "tenant_id", cascade},
        {"price_version_id", "billing_price_versions", "price_version_id", blocks}}},
      {"credit_ledger",
       {{"tenant_id", "tenants", "tenant_id", cascade},
        {"price_version_id", "billing_price_versions", "price_version_id", blocks}}},
      {"billing_orders", {{"tenant_id", "tenants", "tenant_id", cascade}}},
      {"billing_order_events",
       {{"order_id", "billing_orders", "order_id", blocks},
        {"tenant_id", "tenants", "tenant_id", cascade}}},
      {"payment_adapter_events", {{"order_id", "billing_orders", "order_id", blocks}}},
      {"portal_accounts",
       {{"linked_account_id", "tenants", "tenant_id", blocks},
        {"linked_channel_id", "channels", "channel_id", set_null}}},
      {"portal_sessions", {{"account_id", "portal_accounts", "id", cascade}}},
      {"user_activation_events", {{"tenant_id", "tenants", "tenant_id", cascade}}},
      {"team_workspaces", {{"owner_portal_account_id", "portal_accounts", "id", cascade}}},
      {"team_members",
       {{"team_id", "team_workspaces", "team_id", cascade},
        {"portal_account_id", "portal_accounts", "id", cascade},
        {"tenant_id", "tenants", "tenant_id", cascade}}},
      {"team_invitations",
       {{"team_id", "team_workspaces", "team_id", cascade},
        {"invited_by_portal_account_id", "portal_accounts", "id", cascade},
        {"accepted_by_portal_account_id", "portal_accounts", "id", set_null}}},
      {"team_projects",
       {{"team_id", "team_workspaces", "team_id", cascade},
        {"created_by_portal_account_id", "portal_accounts", "id", cascade}}},
      {"team_project_assignments",
       {{"project_id", "team_projects", "project_id", cascade},
        {"member_id", "team_members", "member_id", cascade}}},
  };
  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    std::set<ForeignKey> found;
    for (const auto& row :
         db().query("SELECT \"from\" AS from_column, \"table\" AS to_table, \"to\" AS to_column, "
                    "on_delete FROM pragma_foreign_key_list(?1)",
                    {table})) {
      found.insert({row.text("from_column"), row.text("to_table"), row.text("to_column"),
                    row.text("on_delete")});
    }
    auto want = expected.find(table);
    EXPECT_EQ(found, want == expected.end() ? std::set<ForeignKey>{} : want->second);
  }
  EXPECT_TRUE(db().query("SELECT \"table\" AS t FROM pragma_foreign_key_check").empty());
}

TEST_P(SchemaTest, UniqueConstraintsAndIndexShapes) {
  // Unique rules stated on columns or column groups (not keys, not indexes).
  const std::map<std::string, std::set<std::vector<std::string>>> unique_rules = {
      {"tenant_access_tokens", {{"token_hash"}, {"tenant_id", "device_id_hash", "purpose"}}},
      {"channel_model_routes", {{"channel_id", "secure_model"}}},
      {"audit_events", {{"event_hash"}}},
      {"operator_audit_events", {{"event_hash"}}},
      {"report_signing_keys", {{"public_key"}}},
      {"team_audit_archives", {{"relative_path"}}},
      {"credit_ledger", {{"idempotency_key"}}},
      {"billing_orders", {{"idempotency_key"}}},
      {"portal_accounts", {{"email"}}},
      {"portal_sessions", {{"session_token_hash"}}},
      {"user_activation_events", {{"event_key_hash"}}},
      {"team_workspaces", {{"owner_portal_account_id"}}},
  };
  auto index_columns = [&](const std::string& index) {
    std::vector<std::string> out;
    for (const auto& row :
         db().query("SELECT name, \"desc\" AS descending FROM pragma_index_xinfo(?1) WHERE key = 1 "
                    "ORDER BY seqno",
                    {index})) {
      out.push_back(row.text("name") + (row.integer("descending") ? " DESC" : ""));
    }
    return out;
  };
  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    std::set<std::vector<std::string>> found;
    for (const auto& row :
         db().query("SELECT name FROM pragma_index_list(?1) WHERE origin = 'u'", {table})) {
      found.insert(index_columns(row.text("name")));
    }
    auto want = unique_rules.find(table);
    EXPECT_EQ(found, want == unique_rules.end() ? decltype(found){} : want->second);
  }

  struct Index {
    const char* name;
    const char* table;
    bool unique;
    bool partial;
    std::vector<std::string> columns;
  };
  const Index indexes[] = {
      {"idx_tenant_access_tokens_active",
       "tenant_access_tokens",
       false,
       false,
       {"tenant_id", "purpose", "revoked_at", "updated_at DESC"}},
      {"idx_channel_signature_nonces_created",
       "channel_signature_nonces",
       false,
       false,
       {"created_at"}},
      {"idx_registration_attempts_source_created",
       "registration_attempts",
       false,
       false,
       {"source_hash", "created_at"}},
      {"idx_rate_limit_events_bucket_subject_created",
       "rate_limit_events",
       false,
       false,
       {"bucket", "subject_hash", "created_at"}},
      {"idx_channel_model_routes_channel_status",
       "channel_model_routes",
       false,
       false,
       {"channel_id", "status", "updated_at DESC"}},
      {"idx_channel_account_bindings_tenant",
       "channel_account_bindings",
       false,
       false,
       {"tenant_id", "channel_id"}},
      {"idx_audit_events_channel_created",
       "audit_events",
       false,
       false,
       {"channel_id_hash", "created_at DESC"}},
      {"idx_operator_audit_events_created",
       "operator_audit_events",
       false,
       false,
       {"created_at DESC", "id DESC"}},
      {"idx_operator_audit_events_target",
       "operator_audit_events",
       false,
       false,
       {"target_type", "target_id_hash", "created_at DESC"}},
      {"idx_report_signing_keys_active", "report_signing_keys", true, true, {"status"}},
      {"idx_report_signing_keys_seen",
       "report_signing_keys",
       false,
       false,
       {"last_seen_at DESC", "key_id"}},
      {"idx_team_audit_archives_team_created",
       "team_audit_archives",
       false,
       false,
       {"team_id_hash", "created_at DESC", "archive_id DESC"}},
      {"idx_billing_prices_active",
       "billing_price_versions",
       false,
       false,
       {"model_alias", "status", "effective_at DESC"}},
      {"idx_billing_price_assignments_version",
       "billing_price_assignments",
       false,
       false,
       {"active_price_version_id"}},
      {"idx_credit_preauthorizations_active",
       "credit_preauthorizations",
       false,
       false,
       {"tenant_id", "status", "created_at"}},
      {"idx_credit_ledger_tenant_created",
       "credit_ledger",
       false,
       false,
       {"tenant_id", "created_at DESC", "entry_id DESC"}},
      {"idx_credit_ledger_request_debit",
       "credit_ledger",
       true,
       true,
       {"tenant_id", "request_id", "entry_type"}},
      {"idx_billing_orders_tenant_created",
       "billing_orders",
       false,
       false,
       {"tenant_id", "created_at DESC", "order_id DESC"}},
      {"idx_billing_order_events_order_created",
       "billing_order_events",
       false,
       false,
       {"order_id", "created_at", "event_id"}},
      {"idx_payment_adapter_events_order",
       "payment_adapter_events",
       false,
       false,
       {"order_id", "created_at DESC"}},
      {"idx_payment_adapter_events_reference",
       "payment_adapter_events",
       true,
       false,
       {"provider", "provider_reference_hash"}},
      {"idx_model_detection_results_latest",
       "model_detection_results",
       false,
       false,
       {"catalog_model_code", "created_at DESC", "id DESC"}},
      {"idx_model_detection_schedules_due",
       "model_detection_schedules",
       false,
       false,
       {"status", "next_run_at", "lease_until"}},
      {"idx_portal_accounts_role_created",
       "portal_accounts",
       false,
       false,
       {"role", "created_at DESC"}},
      {"idx_portal_accounts_phone", "portal_accounts", true, true, {"phone"}},
      {"idx_portal_sessions_account",
       "portal_sessions",
       false,
       false,
       {"account_id", "expires_at DESC"}},
      {"idx_portal_sessions_active",
       "portal_sessions",
       false,
       false,
       {"session_token_hash", "expires_at", "revoked_at"}},
      {"idx_portal_sms_codes_phone_scene_created",
       "portal_sms_codes",
       false,
       false,
       {"phone", "scene", "created_at DESC"}},
      {"idx_user_activation_events_tenant",
       "user_activation_events",
       false,
       false,
       {"tenant_id", "event_type", "created_at"}},
      {"idx_team_members_team_status",
       "team_members",
       false,
       false,
       {"team_id", "status", "joined_at"}},
      {"idx_team_members_active_account", "team_members", true, true, {"portal_account_id"}},
      {"idx_team_members_active_team_account",
       "team_members",
       true,
       true,
       {"team_id", "portal_account_id"}},
      {"idx_team_invitations_phone_status",
       "team_invitations",
       false,
       false,
       {"invited_phone_hash", "status", "expires_at DESC"}},
      {"idx_team_invitations_team_status",
       "team_invitations",
       false,
       false,
       {"team_id", "status", "created_at DESC"}},
      {"idx_team_projects_active_name", "team_projects", true, true, {"team_id", "name"}},
      {"idx_team_projects_team_status",
       "team_projects",
       false,
       false,
       {"team_id", "status", "created_at"}},
      {"idx_team_project_assignment_active_member",
       "team_project_assignments",
       true,
       true,
       {"member_id"}},
      {"idx_team_project_assignments_project_status",
       "team_project_assignments",
       false,
       false,
       {"project_id", "status", "assigned_at"}},
      {"idx_audit_events_tenant_created",
       "audit_events",
       false,
       false,
       {"tenant_id", "created_at", "request_id"}},
      {"idx_audit_events_pending", "audit_events", false, true, {"created_at", "request_id"}},
      {"idx_audit_events_created", "audit_events", false, false, {"created_at", "request_id"}},
      {"idx_tenants_vendor_token_hash", "tenants", false, false, {"vendor_token_hash"}},
      {"idx_tenants_created", "tenants", false, false, {"created_at", "tenant_id"}},
      {"idx_tenants_status_created",
       "tenants",
       false,
       false,
       {"status", "created_at", "tenant_id"}},
      {"idx_credit_preauthorizations_expiry",
       "credit_preauthorizations",
       false,
       true,
       {"created_at"}},
      {"idx_rate_limit_events_created", "rate_limit_events", false, false, {"created_at"}},
      {"idx_registration_attempts_created", "registration_attempts", false, false, {"created_at"}},
      {"idx_used_nonces_created", "used_nonces", false, false, {"created_at"}},
      {"idx_channels_created", "channels", false, false, {"created_at", "channel_id"}},
      {"idx_credit_ledger_tenant_order",
       "credit_ledger",
       false,
       true,
       {"tenant_id", "order_id", "entry_type", "delta_available_micros"}},
  };
  for (const auto& want : indexes) {
    SCOPED_TRACE(want.name);
    auto row = db().query_one(
        "SELECT il.\"unique\" AS is_unique, il.partial AS is_partial "
        "FROM pragma_index_list(?1) AS il WHERE il.name = ?2",
        {want.table, want.name});
    ASSERT_TRUE(row) << "index not on its table";
    EXPECT_EQ(row->integer("is_unique") != 0, want.unique);
    EXPECT_EQ(row->integer("is_partial") != 0, want.partial);
    EXPECT_EQ(index_columns(want.name), want.columns);
  }
}

// The look-ups that run on every call, every sealing, every account-key
// call and every hold must not scan their tables.
TEST_P(SchemaTest, HotLookupsUseTheirIndexes) {
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* index;
  };
  const Case cases[] = {
      {"SELECT event_json FROM audit_events WHERE tenant_id = ?1 AND created_at >= ?2 "
       "AND created_at < ?3",
       {"acct", 0, 86400},
       "idx_audit_events_tenant_created"},
      {"SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
       "ORDER BY created_at, request_id LIMIT ?1",
       {1000},
       "idx_audit_events_pending"},
      {"SELECT a.request_id, b.root_hash FROM audit_events a "
       "LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id "
       "ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?1 OFFSET ?2",
       {50, 0},
       "idx_audit_events_created"},
      {"SELECT tenant_id FROM tenants WHERE vendor_token_hash = ?1",
       {"h"},
       "idx_tenants_vendor_token_hash"},
      {"SELECT tenant_id FROM tenants ORDER BY created_at DESC, tenant_id DESC LIMIT ?1 OFFSET ?2",
       {100, 0},
       "idx_tenants_created"},
      {"SELECT tenant_id FROM tenants WHERE status = ?3 "
       "ORDER BY created_at DESC, tenant_id DESC LIMIT ?1 OFFSET ?2",
       {100, 0, "active"},
       "idx_tenants_status_created"},
      {"UPDATE credit_preauthorizations "
       "SET status = 'expired', release_reason = 'reservation_expired', updated_at = ?1 "
       "WHERE status = 'active' AND created_at < ?2",
       {100, 50},
       "idx_credit_preauthorizations_expiry"},
      // Every chat record's back-billing pass, and the sweep's check that a
      // hold's call is not recorded.
      {"SELECT a.rowid AS audit_rowid, a.request_id AS request_id, a.tenant_id AS tenant_id, "
       "a.event_json AS event_json, a.created_at AS created_at "
       "FROM credit_preauthorizations p "
       "JOIN audit_events a ON a.request_id = p.request_id AND a.tenant_id = p.tenant_id "
       "WHERE p.status = 'active' AND p.created_at <= ?1 ORDER BY p.created_at",
       {100},
       "idx_credit_preauthorizations_expiry"},
      {"UPDATE credit_preauthorizations "
       "SET status = 'expired', release_reason = 'reservation_expired', updated_at = ?1 "
       "WHERE status = 'active' AND created_at < ?2 AND NOT EXISTS ("
       "  SELECT 1 FROM audit_events a WHERE a.request_id = credit_preauthorizations.request_id)",
       {100, 50},
       "idx_credit_preauthorizations_expiry"},
      {"DELETE FROM rate_limit_events WHERE created_at < ?1",
       {100},
       "idx_rate_limit_events_created"},
      // Every request nonce's prune.
      {"DELETE FROM used_nonces WHERE created_at < ?1", {100}, "idx_used_nonces_created"},
      // One order's reconciliation, and a page of orders reconciled at once.
      {"SELECT COALESCE(SUM(delta_available_micros), 0) AS n FROM credit_ledger "
       "WHERE tenant_id = ?1 AND entry_type IN ('topup', 'refund', 'refund_hold') "
       "AND order_id = ?2",
       {"acct", "ord"},
       "idx_credit_ledger_tenant_order"},
      {"SELECT tenant_id, order_id, entry_type, delta_available_micros FROM credit_ledger "
       "WHERE order_id IS NOT NULL AND entry_type IN ('topup', 'refund', 'refund_hold')",
       {},
       "idx_credit_ledger_tenant_order"},
      {"SELECT tenant_id, order_id, entry_type, delta_available_micros FROM credit_ledger "
       "WHERE order_id IS NOT NULL AND entry_type IN ('topup', 'refund', 'refund_hold') "
       "AND tenant_id IN (SELECT value FROM json_each(?1)) "
       "AND order_id IN (SELECT value FROM json_each(?2))",
       {"[\"acct\"]", "[\"ord\"]"},
       "idx_credit_ledger_tenant_order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan;
    for (const auto& row : db().query(std::string("EXPLAIN QUERY PLAN ") + c.sql, c.params)) {
      plan += row.text("detail") + "\n";
    }
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    // Walking the pending index whole is the point of it; walking the
    // table is not.
    EXPECT_EQ(plan.find("SCAN audit_events\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN tenants\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN credit_preauthorizations\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN rate_limit_events\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN credit_ledger\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// The operator's channel list runs on every page view: its per-channel
// counts must be index look-ups, never a table built and indexed for the
// call, and its order must come from an index, never a sort of every
// channel.
TEST_P(SchemaTest, ChannelListCountsUseTheChannelIndexes) {
  const std::string sql =
      "SELECT c.channel_id, "
      "(SELECT COUNT(*) FROM channel_account_bindings b WHERE b.channel_id = c.channel_id) "
      "AS bound_account_count, u.status, "
      "(SELECT COUNT(*) FROM channel_model_routes r "
      "WHERE r.channel_id = c.channel_id AND r.status = 'active') AS active_model_route_count "
      "FROM channels c "
      "LEFT JOIN channel_upstream_credentials u ON u.channel_id = c.channel_id "
      "ORDER BY c.created_at DESC, c.channel_id DESC";
  std::string plan;
  for (const auto& row : db().query("EXPLAIN QUERY PLAN " + sql)) plan += row.text("detail") + "\n";
  EXPECT_EQ(plan.find("AUTOMATIC"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN channel_account_bindings"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN channel_model_routes"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN r"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN b"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_channel_model_routes_channel_status"), std::string::npos) << plan;
  EXPECT_NE(plan.find("sqlite_autoindex_channel_account_bindings_1"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_channels_created"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, both_backends(), backend_name);

// Rows every constraint case can lean on: one of each kind of owner.
void insert_owners(Connection& db) {
  db.execute_script(R"sql(
    INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at)
      VALUES ('acct_1', 'vt1', 'm', 1), ('acct_2', 'vt2', 'm', 1), ('acct_3', 'vt3', 'm', 1),
             ('acct_free', 'vt4', 'm', 1);
    INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at)
      VALUES ('chn_1', 'ck', 1, 1);
    INSERT INTO portal_accounts (role, email, password_salt, password_hash, created_at, updated_at, phone)
      VALUES ('user', 'a@x', 's', 'h', 1, 1, NULL), ('user', 'b@x', 's', 'h', 1, 1, NULL),
             ('channel', 'c@x', 's', 'h', 1, 1, '+861');
    INSERT INTO billing_price_versions (price_version_id, model_alias, currency,
      input_price_micros_per_million, output_price_micros_per_million, source, effective_at, created_at)
      VALUES ('price_1', 'deepseek', 'CNY', 1, 2, 'admin', 1, 1);
    INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type,
      delta_available_micros, balance_after_micros, frozen_after_micros, currency, request_id,
      description, created_at)
      VALUES ('led_1', 'acct_1', 'idem-1', 'usage_debit', -5, 5, 0, 'CNY', 'req_1', 'usage', 1);
    INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, amount_micros, currency,
      provider, created_at, updated_at)
      VALUES ('ord_1', 'acct_2', 'o-1', 100, 'CNY', 'dev', 1, 1);
    INSERT INTO billing_order_events (event_id, order_id, tenant_id, to_status, provider, created_at)
      VALUES ('oev_1', 'ord_1', 'acct_2', 'pending', 'dev', 1);
    INSERT INTO payment_adapter_events (provider, provider_event_id_hash, event_type, order_id,
      amount_micros, currency, provider_reference_hash, payload_hash, resulting_order_status,
      occurred_at, created_at)
      VALUES ('dev', 'pe1', 'paid', 'ord_1', 100, 'CNY', 'ref1', 'ph', 'paid', 1, 1);
    INSERT INTO user_activation_events (tenant_id, event_type, source_hash, event_key_hash, created_at)
      VALUES ('acct_3', 'proof_viewed', 'src', 'ek1', 1);
    INSERT INTO team_audit_archives (archive_id, team_id_hash, scope_type, report_sha256,
      object_sha256, signature_key_id, report_size_bytes, relative_path, created_at, retained_until)
      VALUES ('tra_1', 'th', 'team', 'r', 'o', 'k', 10, 'team-reports/2026/01/tra_1.json', 1, 2);
    INSERT INTO report_signing_keys (key_id, public_key, status, first_seen_at, last_seen_at)
      VALUES ('key_1', 'pk1', 'active', 1, 1);
    INSERT INTO team_workspaces (team_id, name, owner_portal_account_id, monthly_token_budget, created_at, updated_at)
      VALUES ('team_1', 'T', 1, 100, 1, 1), ('team_2', 'U', 2, 100, 1, 1);
    INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, joined_at, updated_at)
      VALUES ('tm_1', 'team_1', 1, 'acct_1', 'owner', 1, 1);
    INSERT INTO team_projects (project_id, team_id, name, monthly_token_budget, created_by_portal_account_id, created_at, updated_at)
      VALUES ('tp_1', 'team_1', 'P', 10, 1, 1, 1);
    INSERT INTO team_project_assignments (assignment_id, project_id, member_id, assigned_at, updated_at)
      VALUES ('tpa_1', 'tp_1', 'tm_1', 1, 1);
  )sql");
}

class ConstraintTest : public StoreTest {};

TEST_P(ConstraintTest, RefusalsAndAcceptancesOfTheFormat) {
  struct Case {
    const char* name;
    const char* sql;
    std::optional<ConstraintKind> refused;  // none: accepted
    const char* message = nullptr;          // exact text where it is fixed
  };
  const Case cases[] = {
      // Append-only tables.
      {"ledger update", "UPDATE credit_ledger SET description = 'x'", ConstraintKind::trigger,
       "credit ledger is append-only"},
      {"ledger delete", "DELETE FROM credit_ledger", ConstraintKind::trigger,
       "credit ledger is append-only"},
      {"ledger replace of an existing key",
       "INSERT OR REPLACE INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, description, "
       "created_at) VALUES ('led_1', 'acct_1', 'idem-9', 'grant', 1, 1, 0, 'CNY', 'rewritten', 2)",
       ConstraintKind::trigger, "credit ledger is append-only"},
      {"ledger replace over a unique key",
       "INSERT OR REPLACE INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, description, "
       "created_at) VALUES ('led_9', 'acct_1', 'idem-1', 'grant', 1, 1, 0, 'CNY', 'rewritten', 2)",
       ConstraintKind::trigger, "credit ledger is append-only"},
      {"price version update", "UPDATE billing_price_versions SET status = 'retired'",
       ConstraintKind::trigger, "billing price versions are immutable"},
      {"price version delete", "DELETE FROM billing_price_versions", ConstraintKind::trigger,
       "billing price versions are immutable"},
      {"order event update", "UPDATE billing_order_events SET to_status = 'paid'",
       ConstraintKind::trigger, "billing order events are append-only"},
      {"order event delete", "DELETE FROM billing_order_events", ConstraintKind::trigger,
       "billing order events are append-only"},
      {"payment event update", "UPDATE payment_adapter_events SET event_type = 'x'",
       ConstraintKind::trigger, "payment adapter events are append-only"},
      {"payment event delete", "DELETE FROM payment_adapter_events", ConstraintKind::trigger,
       "payment adapter events are append-only"},
      {"activation event update", "UPDATE user_activation_events SET context_code = 'x'",
       ConstraintKind::trigger, "user activation events are append-only"},
      {"activation event delete", "DELETE FROM user_activation_events", ConstraintKind::trigger,
       "user activation events are append-only"},
      {"archive update", "UPDATE team_audit_archives SET retained_until = 3",
       ConstraintKind::trigger, "team audit archives are append-only"},
      {"archive delete", "DELETE FROM team_audit_archives", ConstraintKind::trigger,
       "team audit archives are append-only"},
      {"tenant delete reaches the ledger by cascade",
       "DELETE FROM tenants WHERE tenant_id = 'acct_1'", ConstraintKind::trigger,
       "credit ledger is append-only"},
      {"tenant delete reaches activation events by cascade",
       "DELETE FROM tenants WHERE tenant_id = 'acct_3'", ConstraintKind::trigger,
       "user activation events are append-only"},
      {"tenant delete reaches order events by cascade",
       "DELETE FROM tenants WHERE tenant_id = 'acct_2'", ConstraintKind::trigger,
       "billing order events are append-only"},
      // Keys.
      {"null text key",
       "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, created_at) VALUES "
       "(NULL, 'v', 'm', 1)",
       ConstraintKind::not_null, "NOT NULL constraint failed: tenants.tenant_id"},
      {"null part of a composite key",
       "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES ('s', NULL, 'r', "
       "1)",
       ConstraintKind::not_null, "NOT NULL constraint failed: used_nonces.nonce"},
      {"second active report key",
       "INSERT INTO report_signing_keys (key_id, public_key, status, first_seen_at, last_seen_at) "
       "VALUES ('key_2', 'pk2', 'active', 1, 1)",
       ConstraintKind::unique},
      {"a retired report key beside the active one",
       "INSERT INTO report_signing_keys (key_id, public_key, status, first_seen_at, last_seen_at) "
       "VALUES ('key_3', 'pk3', 'retired', 1, 1)",
       std::nullopt},
      {"second usage debit of one request",
       "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
       "description, created_at) VALUES ('led_2', 'acct_1', 'idem-2', 'usage_debit', -1, 4, 0, "
       "'CNY', 'req_1', 'usage', 2)",
       ConstraintKind::unique},
      {"another kind of entry for the same request",
       "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
       "description, created_at) VALUES ('led_3', 'acct_1', 'idem-3', 'usage_release', 1, 6, 0, "
       "'CNY', 'req_1', 'release', 2)",
       std::nullopt},
      {"and that kind again",
       "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
       "description, created_at) VALUES ('led_4', 'acct_1', 'idem-4', 'usage_release', 1, 7, 0, "
       "'CNY', 'req_1', 'release', 2)",
       std::nullopt},
      {"usage debit of the same request on another account",
       "INSERT INTO credit_ledger (entry_id, tenant_id, idempotency_key, entry_type, "
       "delta_available_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
       "description, created_at) VALUES ('led_5', 'acct_2', 'idem-5', 'usage_debit', -1, 0, 0, "
       "'CNY', 'req_1', 'usage', 2)",
       std::nullopt},
      // Phones.
      {"a second account without a phone",
       "INSERT INTO portal_accounts (role, email, password_salt, password_hash, created_at, "
       "updated_at) VALUES ('user', 'd@x', 's', 'h', 1, 1)",
       std::nullopt},
      {"a taken phone",
       "INSERT INTO portal_accounts (role, email, password_salt, password_hash, created_at, "
       "updated_at, phone) VALUES ('user', 'e@x', 's', 'h', 1, 1, '+861')",
       ConstraintKind::unique, "UNIQUE constraint failed: portal_accounts.phone"},
      // Teams.
      {"second active membership of one portal account",
       "INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, "
       "joined_at, updated_at) VALUES ('tm_2', 'team_2', 1, 'acct_1', 'member', 1, 1)",
       ConstraintKind::unique},
      {"a removed membership beside the active one",
       "INSERT INTO team_members (member_id, team_id, portal_account_id, tenant_id, role, status, "
       "joined_at, updated_at) VALUES ('tm_3', 'team_2', 1, 'acct_1', 'member', 'removed', 1, 1)",
       std::nullopt},
      {"second active project of one name",
       "INSERT INTO team_projects (project_id, team_id, name, monthly_token_budget, "
       "created_by_portal_account_id, created_at, updated_at) VALUES ('tp_2', 'team_1', 'P', 10, "
       "1, 1, 1)",
       ConstraintKind::unique},
      {"an archived project of that name",
       "INSERT INTO team_projects (project_id, team_id, name, monthly_token_budget, status, "
       "created_by_portal_account_id, created_at, updated_at) VALUES ('tp_3', 'team_1', 'P', 10, "
       "'archived', 1, 1, 1)",
       std::nullopt},
      {"that name in another team",
       "INSERT INTO team_projects (project_id, team_id, name, monthly_token_budget, "
       "created_by_portal_account_id, created_at, updated_at) VALUES ('tp_4', 'team_2', 'P', 10, "
       "2, 1, 1)",
       std::nullopt},
      {"second active assignment of one member",
       "INSERT INTO team_project_assignments (assignment_id, project_id, member_id, assigned_at, "
       "updated_at) VALUES ('tpa_2', 'tp_4', 'tm_1', 1, 1)",
       ConstraintKind::unique},
      {"a second team for one owner",
       "INSERT INTO team_workspaces (team_id, name, owner_portal_account_id, monthly_token_budget, "
       "created_at, updated_at) VALUES ('team_3', 'V', 1, 100, 1, 1)",
       ConstraintKind::unique},
      // Nonces.
      {"signature nonce of an unknown channel",
       "INSERT INTO channel_signature_nonces (channel_id, nonce, created_at) VALUES ('chn_none', "
       "'n', 1)",
       ConstraintKind::foreign_key, "FOREIGN KEY constraint failed"},
      {"request nonce under any scope text",
       "INSERT INTO used_nonces (tenant_id, nonce, request_id, created_at) VALUES "
       "('portal-client-handoff', 'n', 'r', 1)",
       std::nullopt},
      // References that block.
      {"device key of an unknown account",
       "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) VALUES "
       "('acct_none', 'k', 'p', 1)",
       ConstraintKind::foreign_key},
      {"assignment of an unknown price version",
       "INSERT INTO billing_price_assignments (model_alias, active_price_version_id, activated_at, "
       "updated_at) VALUES ('deepseek', 'price_none', 1, 1)",
       ConstraintKind::foreign_key},
  };
  auto lease = store().connect();
  insert_owners(*lease);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused) {
      EXPECT_NO_THROW(lease->execute(c.sql));
      continue;
    }
    try {
      lease->execute(c.sql);
      ADD_FAILURE() << "accepted";
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.kind(), *c.refused) << e.what();
      if (c.message != nullptr) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // The refusals changed nothing: the ledger row is as written.
  auto led = lease->query_one("SELECT description FROM credit_ledger WHERE entry_id = 'led_1'");
  ASSERT_TRUE(led);
  EXPECT_EQ(led->text("description"), "usage");
}

TEST_P(ConstraintTest, OneOfRulesAreTheOnlyChecks) {
  struct Case {
    const char* table;
    const char* column;
    std::vector<const char*> allowed;
  };
  const Case cases[] = {
      {"report_signing_keys", "status", {"active", "retired", "revoked"}},
      {"team_audit_archives", "scope_type", {"team", "project"}},
      {"model_detection_results", "status", {"passed", "failed"}},
      {"model_detection_schedules", "status", {"active", "paused"}},
      {"model_detection_schedules", "last_status", {"passed", "failed", "error"}},
      {"portal_accounts", "role", {"user", "channel"}},
      {"user_activation_events", "event_type", {"tool_config_copied", "proof_viewed"}},
      {"team_workspaces", "status", {"active", "disabled"}},
      {"team_members", "role", {"owner", "admin", "member"}},
      {"team_members", "status", {"active", "removed"}},
      {"team_invitations", "role", {"admin", "member"}},
      {"team_invitations", "status", {"pending", "accepted", "revoked", "expired"}},
      {"team_projects", "status", {"active", "archived"}},
      {"team_project_assignments", "status", {"active", "removed"}},
  };
  auto lease = store().connect();
  std::size_t checks = 0;
  for (const auto& row : lease->query("SELECT sql FROM sqlite_schema WHERE type = 'table'")) {
    const auto& sql = row.text("sql");
    for (auto at = sql.find("CHECK"); at != std::string::npos; at = sql.find("CHECK", at + 1)) {
      ++checks;
    }
  }
  EXPECT_EQ(checks, std::size(cases)) << "a CHECK only where a value is one of a fixed set";

  // Each rule lists exactly the values of its column's "one of", in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    const auto sql =
        lease->query_one("SELECT sql FROM sqlite_schema WHERE name = ?1", {c.table})->text("sql");
    const std::string head = "CHECK (" + std::string(c.column) + " IN (";
    const auto at = sql.find(head);
    ASSERT_NE(at, std::string::npos);
    const auto end = sql.find("))", at);
    const std::string list = sql.substr(at + head.size(), end - at - head.size());
    std::string expected_list;
    for (const char* v : c.allowed) {
      expected_list += (expected_list.empty() ? "'" : ", '") + std::string(v) + "'";
    }
    EXPECT_EQ(list, expected_list);
  }
}

TEST_P(ConstraintTest, DeletingAChannelTakesItsDependentsAlong) {
  auto lease = store().connect();
  auto& db = *lease;
  insert_owners(db);
  db.execute_script(R"sql(
    INSERT INTO channel_upstream_credentials (channel_id, upstream_base_url, upstream_base_url_hash,
      api_key_ciphertext, api_key_nonce, api_key_hash, created_at, updated_at)
      VALUES ('chn_1', 'https://u', 'uh', 'c', 'n', 'kh', 1, 1);
    INSERT INTO channel_account_bindings (channel_id, tenant_id, created_at) VALUES ('chn_1', 'acct_free', 1);
    INSERT INTO channel_signature_nonces (channel_id, nonce, created_at) VALUES ('chn_1', 'n1', 1);
    UPDATE portal_accounts SET linked_channel_id = 'chn_1' WHERE email = 'c@x';
  )sql");
  // The store seeds routes at start; this channel came later, so add one.
  db.execute(
      "INSERT INTO channel_model_routes (route_id, channel_id, secure_model, upstream_model, "
      "provider, upstream_base_url, created_at, updated_at) "
      "VALUES ('cmr_1', 'chn_1', 'secure-x', 'x', 'p', 'https://u', 1, 1)");
  db.execute("DELETE FROM channels WHERE channel_id = 'chn_1'");
  for (const char* table : {"channel_upstream_credentials", "channel_model_routes",
                            "channel_account_bindings", "channel_signature_nonces"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM " + std::string(table))->integer("n"), 0);
  }
  auto operator_account =
      db.query_one("SELECT linked_channel_id FROM portal_accounts WHERE email = 'c@x'");
  ASSERT_TRUE(operator_account);
  EXPECT_TRUE(operator_account->is_null("linked_channel_id"));
  // An account with a device key cannot go: that reference blocks.
  db.execute(
      "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) "
      "VALUES ('acct_free', 'k', 'p', 1)");
  EXPECT_THROW(db.execute("DELETE FROM tenants WHERE tenant_id = 'acct_free'"), ConstraintError);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConstraintTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
