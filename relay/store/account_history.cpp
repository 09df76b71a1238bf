#include "relay/store/account_history.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/tool_identity.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/call_time.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::store {

std::int64_t utc_day_start(std::int64_t unix_seconds) {
  std::int64_t into_day = unix_seconds % UTC_DAY_SECONDS;
  if (into_day < 0) into_day += UTC_DAY_SECONDS;
  return unix_seconds - into_day;
}

namespace {

constexpr std::string_view kContextUnknownLabel = "上下文数据不足";
constexpr std::string_view kContextUnknownExplanation =
    "该调用未记录消息数量和字符统计，暂时无法分析输入 Token 异常。";
constexpr std::string_view kContextNormalLabel = "上下文用量正常";
constexpr std::string_view kContextHighLabel = "上下文消耗偏高";
constexpr std::string_view kContextWarningLabel = "上下文需要关注";

constexpr std::string_view kRouteChannel = "经 Tessaron 加密分发通道转发至模型服务";
constexpr std::string_view kRouteClientUpstream =
    "使用用户指定的模型服务，经 Tessaron 安全网关直连";
constexpr std::string_view kRouteTrustedChannel =
    "使用可信渠道托管路由，经 Tessaron 安全网关调用模型服务";
constexpr std::string_view kRouteGateway = "经 Tessaron 安全网关直连模型服务";

constexpr std::string_view kCompletedEncryptedResponse = "completed_encrypted_response";

const nlohmann::json& member(const nlohmann::json& event, std::string_view name) {
  static const nlohmann::json null_value;
  if (!event.is_object()) return null_value;
  const auto it = event.find(name);
  return it == event.end() ? null_value : *it;
}

std::optional<std::string> text_member(const nlohmann::json& event, std::string_view name) {
  const auto& value = member(event, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool has_text(const nlohmann::json& event, std::string_view name) {
  const auto text = text_member(event, name);
  return text && !text->empty();
}

std::int64_t nonnegative(const nlohmann::json& event, std::string_view name) {
  return safe_nonnegative_int(member(event, name));
}

bool is_true(const nlohmann::json& event, std::string_view name) {
  const auto& value = member(event, name);
  return value.is_boolean() && value.get<bool>();
}

std::string normalized_tool(const nlohmann::json& event) {
  const auto tool = text_member(event, "client_tool");
  return protocol::normalize_client_tool(
      {tool ? std::optional<std::string_view>(*tool) : std::nullopt});
}

std::string with_number(std::string_view before, std::int64_t n, std::string_view after) {
  return std::string(before) + std::to_string(n) + std::string(after);
}

std::optional<std::string_view> safe_failure_message(std::string_view code) {
  for (const auto& [safe, message] : SAFE_CHAT_FAILURE_MESSAGES) {
    if (safe == code) return message;
  }
  return std::nullopt;
}

struct CallFailure {
  bool failed = false;
  std::optional<std::string> code;
  std::optional<std::string> stage;
  std::optional<std::int64_t> status_code;
  std::optional<std::string> message;
};

// Only the safe codes and stages may reach the user; anything else the
// document holds stays out of the item.
CallFailure call_failure(const nlohmann::json& event) {
  CallFailure failure;
  const auto code = text_member(event, "failure_code");
  const auto message = code ? safe_failure_message(*code) : std::nullopt;
  failure.failed = text_member(event, "audit_outcome") == "failed" || message.has_value();
  if (!failure.failed) return failure;
  if (message) {
    failure.code = *code;
    failure.message = std::string(*message);
  }
  const auto stage = text_member(event, "failure_stage");
  if (stage && std::find(SAFE_CHAT_FAILURE_STAGES.begin(), SAFE_CHAT_FAILURE_STAGES.end(),
                         *stage) != SAFE_CHAT_FAILURE_STAGES.end()) {
    failure.stage = *stage;
  }
  const auto status = safe_optional_int(member(event, "failure_status_code"));
  if (status && *status >= 400 && *status <= 599) failure.status_code = status;
  return failure;
}

std::string call_status(bool failed, const nlohmann::json& event) {
  if (failed) return "failed";
  const auto stage = text_member(event, "response_stage").value_or("");
  if (has_text(event, "encrypted_response_hash") &&
      (stage.empty() || stage == kCompletedEncryptedResponse)) {
    return "succeeded";
  }
  if (stage == kCompletedEncryptedResponse) return "completed";
  return "unknown";
}

void set_proof(protocol::PortalUserCallItem& item, bool failed, bool verified, bool has_proof) {
  const auto set = [&](std::string_view status, std::string_view label) {
    item.proof_status = status;
    item.proof_status_label = label;
  };
  if (failed && verified) return set("failure_audit_verified", "失败审计记录已验证");
  if (failed && has_proof) return set("failure_audit_invalid", "失败审计记录校验异常");
  if (failed) return set("failure_audit_pending", "失败审计记录待生成");
  if (verified) return set("verified", "审计 Proof 已验证");
  if (has_proof) return set("invalid", "审计 Proof 校验异常");
  set("pending", "审计 Proof 待生成");
}

void set_security(protocol::PortalUserCallItem& item, bool failed, bool verified,
                  const nlohmann::json& event) {
  const auto set = [&](std::string_view status, std::string_view label) {
    item.security_status = status;
    item.security_status_label = label;
  };
  const auto receipt = text_member(event, "upstream_receipt_status").value_or("missing");
  if (failed) return set("failed", "调用失败，响应安全证据未完成");
  if (receipt == "invalid" || receipt == "untrusted") return set("warning", "模型出站回执需要检查");
  if (has_text(event, "request_ciphertext_hash") && has_text(event, "encrypted_response_hash") &&
      verified) {
    if (receipt == "verified") return set("verified", "加密链路与模型出站回执已验证");
    return set("protected", "加密链路已保护，模型出站回执未完成强验证");
  }
  set("incomplete", "安全证据不完整");
}

bool billable_mode(const nlohmann::json& event) {
  const auto mode = text_member(event, "upstream_credential_mode");
  return mode && std::find(BILLABLE_CREDENTIAL_MODES.begin(), BILLABLE_CREDENTIAL_MODES.end(),
                           *mode) != BILLABLE_CREDENTIAL_MODES.end();
}

void set_billing(protocol::PortalUserCallItem& item, bool failed, const nlohmann::json& event,
                 const std::optional<CallUsageDebit>& debit) {
  const auto set = [&](std::string_view status, std::string_view label) {
    item.billing_status = status;
    item.billing_status_label = label;
  };
  if (debit) {
    const __int128 cost = -static_cast<__int128>(debit->delta_available_micros);
    item.cost_micros = cost <= 0 ? 0
                       : cost > std::numeric_limits<std::int64_t>::max()
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(cost);
    item.billing_currency = debit->currency;
    item.price_version_id = debit->price_version_id;
    return set("billed", "已从统一额度扣费");
  }
  if (failed) return set("not_charged", "失败调用未扣费");
  if (has_text(event, "client_upstream_hash") || !billable_mode(event)) {
    return set("external_billing", "自有 Key 或外部渠道计费");
  }
  if (item.total_tokens > 0) {
    return set(protocol::PENDING_PRICE_STATUS, protocol::PENDING_PRICE_STATUS_LABEL);
  }
  set("no_usage", "无可计费用量");
}

std::string_view route_summary(const nlohmann::json& event) {
  if (has_text(event, "channel_hash")) return kRouteChannel;
  if (has_text(event, "client_upstream_hash")) return kRouteClientUpstream;
  if (text_member(event, "upstream_credential_mode").value_or("").find("channel") !=
      std::string::npos) {
    return kRouteTrustedChannel;
  }
  return kRouteGateway;
}

// `token_usage_total`, else `token_usage` when the total is missing or 0.
std::int64_t recorded_total(const nlohmann::json& event) {
  const std::int64_t total = nonnegative(event, "token_usage_total");
  return total != 0 ? total : nonnegative(event, "token_usage");
}

nlohmann::json parse_event(const std::string& text) { return nlohmann::json::parse(text); }

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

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

ContextDiagnostics context_diagnostics(const ContextInputs& in) {
  ContextDiagnostics out;
  if (in.message_count == 0 && in.content_chars == 0 && in.max_message_chars == 0 &&
      in.estimated_prompt_tokens == 0) {
    out.risk = "unknown";
    out.label = kContextUnknownLabel;
    out.explanation = kContextUnknownExplanation;
    return out;
  }
  const __int128 delta = static_cast<__int128>(in.input_tokens) - in.estimated_prompt_tokens;
  out.prompt_token_delta =
      delta > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
      : delta < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                         : static_cast<std::int64_t>(delta);
  std::vector<std::string> findings;
  bool high = false;
  const __int128 estimate = in.estimated_prompt_tokens;
  if (estimate > 0 && delta >= std::max<__int128>(512, estimate / 2)) {
    findings.push_back(with_number("模型侧输入 Token 比本地字符粗估多 ", out.prompt_token_delta,
                                   "；工具可能附带了完整历史、系统指令、工具定义或附件元数据"));
    if (delta >= std::max<__int128>(8192, estimate * 2)) high = true;
  }
  if (in.max_message_chars >= 20000) {
    findings.push_back(with_number("最大单条消息约 ", in.max_message_chars,
                                   " 字符，建议拆分长文或仅发送相关片段"));
    if (in.max_message_chars >= 80000) high = true;
  }
  if (in.message_count >= 40) {
    findings.push_back(
        with_number("本次请求携带 ", in.message_count, " 条消息，持续对话可能重复发送完整上下文"));
    if (in.message_count >= 100) high = true;
  }
  const double sum = static_cast<double>(in.input_tokens) + static_cast<double>(in.output_tokens);
  const double share = sum == 0 ? 0.0 : static_cast<double>(in.input_tokens) / sum;
  if (in.input_tokens >= 2048 && share >= 0.9) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.0f", share * 100);
    findings.push_back(std::string("输入占本次 Token 的 ") + percent +
                       "%，本次消耗主要来自上下文而非模型输出");
    if (in.input_tokens >= 32000 && share >= 0.97) high = true;
  }
  if (findings.empty()) {
    out.risk = "normal";
    out.label = kContextNormalLabel;
    out.explanation = "本次共 " + std::to_string(in.message_count) + " 条消息、约 " +
                      std::to_string(in.content_chars) + " 字符，未发现明显的上下文累积。";
    return out;
  }
  out.risk = high ? "high" : "warning";
  out.label = high ? kContextHighLabel : kContextWarningLabel;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out.explanation += "；";
    out.explanation += findings[i];
  }
  out.explanation += "。";
  return out;
}

protocol::PortalUserCallItem portal_call_item(const StoredCall& call) {
  const auto& event = call.event;
  protocol::PortalUserCallItem item;
  item.requested_at = call_requested_at(event, call.created_at);
  item.request_id = std::string(call.request_id);
  item.client_tool = normalized_tool(event);
  item.model =
      text_member(event, "model_alias").value_or(std::string(call.model_alias_column.value_or("")));
  const auto failure = call_failure(event);
  item.status = call_status(failure.failed, event);
  item.input_tokens = nonnegative(event, "token_usage_prompt");
  item.output_tokens = nonnegative(event, "token_usage_completion");
  item.cached_tokens = nonnegative(event, "token_usage_cached");
  item.total_tokens =
      std::max(recorded_total(event), saturating_add(item.input_tokens, item.output_tokens));
  item.request_ciphertext_bytes = nonnegative(event, "request_ciphertext_bytes");
  item.response_ciphertext_bytes = nonnegative(event, "encrypted_response_bytes");
  item.message_count = nonnegative(event, "request_message_count");
  item.content_chars = nonnegative(event, "request_content_chars");
  item.max_message_chars = nonnegative(event, "request_max_message_chars");
  item.estimated_prompt_tokens = nonnegative(event, "request_estimated_prompt_tokens");
  auto context = context_diagnostics({item.input_tokens, item.output_tokens, item.message_count,
                                      item.content_chars, item.max_message_chars,
                                      item.estimated_prompt_tokens});
  item.prompt_token_delta = context.prompt_token_delta;
  item.context_risk = std::move(context.risk);
  item.context_risk_label = std::move(context.label);
  item.context_explanation = std::move(context.explanation);
  item.latency_ms = safe_optional_int(member(event, "latency_ms"));
  const auto mode = text_member(event, "streaming_mode");
  item.native_streaming =
      mode == "native_upstream_stream" || mode == "native_upstream_stream_without_usage_options";
  item.streaming_requested = is_true(event, "streaming_requested");
  item.response_format = text_member(event, "response_format");
  if (!failure.failed) item.encrypted_response_hash = text_member(event, "encrypted_response_hash");
  item.failure_code = failure.code;
  item.failure_stage = failure.stage;
  item.failure_status_code = failure.status_code;
  item.failure_message = failure.message;
  const bool verified =
      verified_merkle_event(call.event_hash, call.merkle_root, call.merkle_proof_json);
  const bool has_proof = call.merkle_root.has_value() && call.merkle_proof_json.has_value();
  set_proof(item, failure.failed, verified, has_proof);
  set_security(item, failure.failed, verified, event);
  item.distribution_route_summary = route_summary(event);
  set_billing(item, failure.failed, event, call.debit);
  return item;
}

std::int64_t RelayStore::daily_token_usage(std::string_view account_id,
                                           std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  return daily_usage_db(*lease, account_id, unix_seconds.value_or(clock().unix_seconds()));
}

bool RelayStore::has_daily_token_budget(std::string_view account_id, std::int64_t requested_tokens,
                                        std::optional<std::int64_t> unix_seconds) {
  auto lease = connect();
  const auto tenant =
      lease->query_one("SELECT daily_token_budget FROM tenants WHERE tenant_id = ?1", {account_id});
  if (!tenant) return false;
  const std::int64_t used =
      daily_usage_db(*lease, account_id, unix_seconds.value_or(clock().unix_seconds()));
  // A negative request must not buy room past the budget.
  return saturating_add(used, std::max<std::int64_t>(0, requested_tokens)) <=
         tenant->integer("daily_token_budget");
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

PortalUserCallPage RelayStore::portal_user_call_items(std::string_view account_id,
                                                      std::int64_t limit, std::int64_t offset,
                                                      std::optional<std::int64_t> since) {
  const std::int64_t from = since.value_or(std::numeric_limits<std::int64_t>::min());
  auto lease = connect();
  PortalUserCallPage page;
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
    const auto event = parse_event(row.text("event_json"));
    const auto model = row.optional_text("model_alias");
    const auto root = row.optional_text("root");
    const auto proof = row.optional_text("proof");
    std::optional<CallUsageDebit> debit;
    if (!row.is_null("debit_id")) {
      debit = CallUsageDebit{row.integer("delta"), row.text("currency"),
                             row.optional_text("price_version_id")};
    }
    page.items.push_back(portal_call_item(StoredCall{
        .event = event,
        .request_id = row.text("request_id"),
        .model_alias_column = view_of(model),
        .created_at = row.integer("created_at"),
        .event_hash = row.text("event_hash"),
        .merkle_root = view_of(root),
        .merkle_proof_json = view_of(proof),
        .debit = std::move(debit),
    }));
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
