#include "relay/store/account_history.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "relay/store/audit.hpp"
#include "relay/store/audit_document.hpp"
#include "relay/store/call_time.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/token_reservations.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {

std::int64_t utc_day_start(std::int64_t unix_seconds) {
  std::int64_t into_day = unix_seconds % UTC_DAY_SECONDS;
  if (into_day < 0) into_day += UTC_DAY_SECONDS;
  return unix_seconds - into_day;
}

namespace {

using audit_document::is_true;
using audit_document::member;
using audit_document::normalized_tool;
using audit_document::text_member;

nlohmann::json parse_event(const std::string& text) { return nlohmann::json::parse(text); }

protocol::AccountRequestItem request_item(const Row& row) {
  const auto event = parse_event(row.text("event_json"));
  protocol::AccountRequestItem item;
  item.request_id = row.text("request_id");
  item.client_tool = normalized_tool(event);
  item.model_alias = text_member(event, "model_alias").value_or("");
  const std::int64_t total = safe_optional_int(member(event, "token_usage_total")).value_or(0);
  item.token_usage =
      total != 0 ? total : safe_optional_int(member(event, "token_usage")).value_or(0);
  const auto int_of = [&](std::string_view name) {
    return safe_optional_int(member(event, name)).value_or(0);
  };
  item.token_usage_prompt = int_of("token_usage_prompt");
  item.token_usage_completion = int_of("token_usage_completion");
  item.request_message_count = int_of("request_message_count");
  item.request_content_chars = int_of("request_content_chars");
  item.request_max_message_chars = int_of("request_max_message_chars");
  item.request_estimated_prompt_tokens = int_of("request_estimated_prompt_tokens");
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  if (const auto& roles = member(event, "request_role_counts"); roles.is_object()) {
    for (const auto& [role, count] : roles.items()) {
      if (const auto n = safe_optional_int(count)) counts[role] = *n;
    }
  }
  item.request_role_counts = protocol::JsonObject(counts);
  item.latency_ms = safe_optional_int(member(event, "latency_ms"));
  item.response_chunk_count = safe_optional_int(member(event, "response_chunk_count"));
  item.response_format = text_member(event, "response_format");
  item.streaming_mode = text_member(event, "streaming_mode");
  item.streaming_requested = is_true(event, "streaming_requested");
  item.upstream_receipt_status = text_member(event, "upstream_receipt_status");
  item.created_at = row.integer("created_at");
  item.merkle_root = row.optional_text("merkle_root");
  item.verified = item.merkle_root.has_value();
  return item;
}

struct AccountTotals {
  std::int64_t request_count = 0;
  std::int64_t token_usage_total = 0;
  std::optional<std::int64_t> last_request_at;
};

AccountTotals account_totals(Connection& db, std::string_view account_id) {
  AccountTotals totals;
  const auto usage = account_usage_ever(db, account_id);
  totals.request_count = usage.requests;
  totals.token_usage_total = usage.token_usage;
  totals.last_request_at =
      db.query_one("SELECT MAX(created_at) AS last FROM audit_events WHERE tenant_id = ?1",
                   {account_id})
          ->optional_integer("last");
  return totals;
}

std::int64_t daily_usage_db(Connection& db, std::string_view account_id, std::int64_t at) {
  const std::int64_t start = utc_day_start(at);
  return account_token_usage(db, account_id, start, start + UTC_DAY_SECONDS - 1);
}

constexpr std::string_view kTenantSelect =
    "SELECT tenant_id, upstream_model, max_tokens_per_request, daily_token_budget, plan_code, "
    "entitlement_overrides_json, status, disabled_reason, created_at FROM tenants ";

AccountSummary account_summary(Connection& db, const Row& tenant, std::int64_t now) {
  AccountSummary summary;
  summary.account_id = tenant.text("tenant_id");
  summary.status = tenant.text("status");
  summary.disabled_reason = tenant.optional_text("disabled_reason");
  summary.default_model = tenant.text("upstream_model");
  summary.max_tokens_per_request = tenant.integer("max_tokens_per_request");
  summary.daily_token_budget = tenant.integer("daily_token_budget");
  summary.plan_code = tenant.optional_text("plan_code").value_or("");
  summary.entitlement_overrides_json = tenant.optional_text("entitlement_overrides_json");
  summary.created_at = tenant.integer("created_at");
  summary.daily_token_used = daily_usage_db(db, summary.account_id, now);
  const __int128 remaining =
      static_cast<__int128>(summary.daily_token_budget) - summary.daily_token_used;
  summary.daily_token_remaining = remaining <= 0 ? 0
                                  : remaining > std::numeric_limits<std::int64_t>::max()
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(remaining);
  const auto totals = account_totals(db, summary.account_id);
  summary.request_count = totals.request_count;
  summary.token_usage_total = totals.token_usage_total;
  summary.last_request_at = totals.last_request_at;
  return summary;
}

std::vector<protocol::AccountRequestItem> request_items_db(Connection& db,
                                                           std::string_view account_id,
                                                           std::int64_t limit) {
  std::vector<protocol::AccountRequestItem> items;
  for (const auto& row :
       db.query("SELECT a.request_id AS request_id, a.event_json AS event_json, "
                "a.created_at AS created_at, b.root_hash AS merkle_root "
                "FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id "
                "WHERE a.tenant_id = ?1 ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?2",
                {account_id, std::max<std::int64_t>(0, limit)})) {
    items.push_back(request_item(row));
  }
  return items;
}

}  // namespace

std::int64_t RelayStore::daily_token_usage(std::string_view account_id,
                                           std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  return daily_usage_db(*lease, account_id, unix_seconds.value_or(clock().unix_seconds()));
}

bool daily_budget_fits(Connection& db, std::string_view account_id, std::int64_t requested,
                       std::int64_t day_of, std::int64_t now) {
  const auto tenant =
      db.query_one("SELECT daily_token_budget FROM tenants WHERE tenant_id = ?1", {account_id});
  if (!tenant) return false;
  const std::int64_t used = saturating_add(daily_usage_db(db, account_id, day_of),
                                           reserved_account_tokens(db, account_id, now));
  // A negative request must not buy room past the budget.
  return saturating_add(used, std::max<std::int64_t>(0, requested)) <=
         tenant->integer("daily_token_budget");
}

bool RelayStore::has_daily_token_budget(std::string_view account_id, std::int64_t requested_tokens,
                                        std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  const std::int64_t now = clock().unix_seconds();
  return daily_budget_fits(*lease, account_id, requested_tokens, unix_seconds.value_or(now), now);
}

std::optional<AccountSummary> RelayStore::account_status(std::string_view account_id) {
  auto lease = connect();
  const auto tenant =
      lease->query_one(std::string(kTenantSelect) + "WHERE tenant_id = ?1", {account_id});
  if (!tenant) return std::nullopt;
  return account_summary(*lease, *tenant, clock().unix_seconds());
}

AccountSummaryPage RelayStore::admin_account_summaries(std::int64_t limit, std::int64_t offset,
                                                       std::optional<std::string_view> status) {
  limit = std::max<std::int64_t>(0, limit);
  offset = std::max<std::int64_t>(0, offset);
  const std::int64_t now = clock().unix_seconds();
  auto lease = connect();
  AccountSummaryPage page;
  std::vector<Row> tenants;
  constexpr std::string_view kOrder = "ORDER BY created_at DESC, tenant_id DESC LIMIT ?1 OFFSET ?2";
  if (status) {
    page.total = lease->query_one("SELECT COUNT(*) AS n FROM tenants WHERE status = ?1", {*status})
                     ->integer("n");
    tenants = lease->query(std::string(kTenantSelect) + "WHERE status = ?3 " + std::string(kOrder),
                           {limit, offset, *status});
  } else {
    page.total = lease->query_one("SELECT COUNT(*) AS n FROM tenants")->integer("n");
    tenants = lease->query(std::string(kTenantSelect) + std::string(kOrder), {limit, offset});
  }
  page.items.reserve(tenants.size());
  for (const auto& tenant : tenants) page.items.push_back(account_summary(*lease, tenant, now));
  return page;
}

std::optional<AccountDetail> RelayStore::admin_account_detail(std::string_view account_id) {
  auto lease = connect();
  const auto tenant =
      lease->query_one(std::string(kTenantSelect) + "WHERE tenant_id = ?1", {account_id});
  if (!tenant) return std::nullopt;
  AccountDetail detail;
  detail.summary = account_summary(*lease, *tenant, clock().unix_seconds());
  detail.recent_requests =
      request_items_db(*lease, account_id, ACCOUNT_REQUEST_ITEMS_DEFAULT_LIMIT);
  if (const auto credential = lease->query_one(
          "SELECT status, upstream_base_url_hash, api_key_hash FROM upstream_credentials "
          "WHERE tenant_id = ?1",
          {account_id})) {
    detail.upstream_credential_configured = true;
    detail.upstream_credential_status = credential->optional_text("status");
    detail.upstream_base_url_hash = credential->optional_text("upstream_base_url_hash");
    detail.upstream_api_key_hash = credential->optional_text("api_key_hash");
  }
  return detail;
}

std::vector<protocol::AccountRequestItem> RelayStore::account_request_items(
    std::string_view account_id, std::int64_t limit) {
  auto lease = connect();
  return request_items_db(*lease, account_id, limit);
}

StoredCallPage RelayStore::portal_user_call_items(std::string_view account_id, std::int64_t limit,
                                                  std::int64_t offset,
                                                  std::optional<std::int64_t> since) {
  const std::int64_t from = since.value_or(std::numeric_limits<std::int64_t>::min());
  auto lease = connect();
  StoredCallPage page;
  page.total = lease
                   ->query_one(
                       "SELECT COUNT(*) AS n FROM audit_events "
                       "WHERE tenant_id = ?1 AND created_at >= ?2",
                       {account_id, from})
                   ->integer("n");
  const auto rows = lease->query(
      "SELECT a.request_id AS request_id, a.event_json AS event_json, a.event_hash AS event_hash, "
      "a.model_alias AS model_alias, a.merkle_proof_json AS proof, a.created_at AS created_at, "
      "b.root_hash AS root, d.entry_id AS debit_id, d.delta_available_micros AS delta, "
      "d.currency AS currency, d.price_version_id AS price_version_id "
      "FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id "
      "LEFT JOIN credit_ledger d ON d.entry_id = ("
      "  SELECT l.entry_id FROM credit_ledger l WHERE l.tenant_id = a.tenant_id "
      "  AND l.request_id = a.request_id AND l.entry_type = 'usage_debit' "
      "  ORDER BY l.created_at, l.entry_id LIMIT 1) "
      "WHERE a.tenant_id = ?1 AND a.created_at >= ?2 "
      "ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?3 OFFSET ?4",
      {account_id, from, std::max<std::int64_t>(0, limit), std::max<std::int64_t>(0, offset)});
  page.items.reserve(rows.size());
  for (const auto& row : rows) {
    std::optional<CallUsageDebit> debit;
    if (!row.is_null("debit_id")) {
      debit = CallUsageDebit{row.integer("delta"), row.text("currency"),
                             row.optional_text("price_version_id")};
    }
    page.items.push_back(StoredCallRow{.event_json = row.text("event_json"),
                                       .request_id = row.text("request_id"),
                                       .model_alias_column = row.optional_text("model_alias"),
                                       .created_at = row.integer("created_at"),
                                       .event_hash = row.text("event_hash"),
                                       .merkle_root = row.optional_text("root"),
                                       .merkle_proof_json = row.optional_text("proof"),
                                       .debit = std::move(debit)});
  }
  return page;
}

PortalUserCallUsageSummary RelayStore::portal_user_call_usage_summary(
    std::string_view account_id, std::optional<std::int64_t> since) {
  auto lease = connect();
  PortalUserCallUsageSummary summary;
  const Value params[] = {account_id, since.value_or(std::numeric_limits<std::int64_t>::min())};
  lease->for_each(
      "SELECT json_extract(event_json, '$.token_usage_prompt') AS input, "
      "json_extract(event_json, '$.token_usage_completion') AS output, "
      "json_extract(event_json, '$.token_usage_cached') AS cached, "
      "json_extract(event_json, '$.request_ciphertext_bytes') AS request_bytes, "
      "json_extract(event_json, '$.encrypted_response_bytes') AS response_bytes "
      "FROM audit_events WHERE tenant_id = ?1 AND created_at >= ?2",
      params, [&](const Row& row) {
        const auto add = [&](std::int64_t& sum, std::string_view column) {
          sum = saturating_add(
              sum, std::max<std::int64_t>(0, tolerant_integer(row[column]).value_or(0)));
        };
        add(summary.input_tokens, "input");
        add(summary.output_tokens, "output");
        add(summary.cached_tokens, "cached");
        add(summary.request_ciphertext_bytes, "request_bytes");
        add(summary.response_ciphertext_bytes, "response_bytes");
      });
  return summary;
}

}  // namespace tessaron::relay::store
