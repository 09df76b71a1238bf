/*
 * Turns one stored call, a JSON event plus its row columns, into the item the portal shows. The
 * event is parsed, the failure is settled first, and the status, proof, security, route and
 * billing texts are then chosen by ordered checks where the first match wins. Token and message
 * counts feed a separate diagnosis that explains unusually large input. Nothing is kept between
 * calls, but the order inside the item builder matters because later steps read fields that
 * earlier ones set.
 */
#include "relay/services/portal/call_history.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "relay/store/audit.hpp"
#include "relay/store/audit_document.hpp"
#include "relay/store/call_time.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/usage_windows.hpp"

namespace tessaron::relay::services {
namespace {

using store::CallUsageDebit;
using store::SAFE_CHAT_FAILURE_MESSAGES;
using store::SAFE_CHAT_FAILURE_STAGES;
using store::safe_optional_int;
using store::audit_document::has_text;
using store::audit_document::is_true;
using store::audit_document::member;
using store::audit_document::nonnegative;
using store::audit_document::normalized_tool;
using store::audit_document::text_member;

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

std::string with_number(std::string_view before, std::int64_t n, std::string_view after) {
  return std::string(before) + std::to_string(n) + std::string(after);
}

// The view returned points into the message table, so nothing is copied here; nullopt marks a code
// that must not be shown.
std::optional<std::string_view> safe_failure_message(std::string_view code) {
  for (const auto& [safe, message] : SAFE_CHAT_FAILURE_MESSAGES) {
    if (safe == code) return message;
  }
  return std::nullopt;
}

// When `failed` is false the other members are empty. `code` and `message` are set together or not
// at all, while `stage` and `status_code` can each be missing on their own.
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
  // A known code marks the call as failed even if the outcome says otherwise. The reverse also
  // holds: outcome "failed" with an unknown code is a failure that has no code or message. A
  // missing outcome is an empty optional, which compares unequal to the text.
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
  // Keeps only HTTP error statuses: 503 is passed on, while 200 or 600 leaves the field empty.
  if (status && *status >= 400 && *status <= 599) failure.status_code = status;
  return failure;
}

// Success needs the response hash and a stage that is absent or completed. A completed stage
// without the hash is only "completed", and a hash beside some other stage is "unknown".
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

// `verified` is tested before `has_proof`, so "invalid" means a proof is present but did not
// verify, and "pending" means there is none to check.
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
  // A missing receipt status is read as "missing", which does not block the "protected" result
  // below: both hashes and a verified proof are enough for that, and the receipt only lifts it to
  // "verified". An invalid receipt gives the warning even when the proof verifies.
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

// An event without a credential mode is not billable.
bool billable_mode(const nlohmann::json& event) {
  const auto mode = text_member(event, "upstream_credential_mode");
  return mode && store::is_billable_credential_mode(*mode);
}

// Reads item.total_tokens, so the token counts must be filled in before this runs. A debit
// outranks all else: a failed call that has one is still shown as billed, with its cost.
void set_billing(protocol::PortalUserCallItem& item, bool failed, const nlohmann::json& event,
                 const std::optional<CallUsageDebit>& debit) {
  const auto set = [&](std::string_view status, std::string_view label) {
    item.billing_status = status;
    item.billing_status_label = label;
  };
  if (debit) {
    // A debit lowers the balance, so its delta is negative and the cost is the negated value:
    // -1500 becomes 1500, and a positive delta becomes 0. The 128-bit step is needed because
    // negating the smallest 64-bit value does not fit in 64 bits; that one case is held at the
    // maximum.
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
  // Tokens were used on a billable route but no debit exists, so the price is shown as pending
  // instead of as a zero cost.
  if (item.total_tokens > 0) {
    return set(protocol::PENDING_PRICE_STATUS, protocol::PENDING_PRICE_STATUS_LABEL);
  }
  set("no_usage", "无可计费用量");
}

// The hashes are tested in order, so an event holding both reads as the channel route. The
// credential mode counts only when neither is there, and matches if "channel" occurs anywhere in
// it.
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

}  // namespace

// Four independent checks each may add a finding; one finding makes the risk "warning" and one
// high threshold makes it "high". With input 3000, output 200, estimate 1000 and few short
// messages, the delta of 2000 passes 512 and the input share of 0.9375 passes 0.9, giving two
// findings, neither of them high.
ContextDiagnostics context_diagnostics(const ContextInputs& in) {
  ContextDiagnostics out;
  // Token counts from the model are not tested here: 5000 input tokens with no local counts still
  // gives "unknown", and the delta stays 0.
  if (in.message_count == 0 && in.content_chars == 0 && in.max_message_chars == 0 &&
      in.estimated_prompt_tokens == 0) {
    out.risk = "unknown";
    out.label = kContextUnknownLabel;
    out.explanation = kContextUnknownExplanation;
    return out;
  }
  // Negative when the local estimate exceeds the reported input. The checks below use this 128-bit
  // value; only the copy in the result is clamped to 64 bits.
  const __int128 delta = static_cast<__int128>(in.input_tokens) - in.estimated_prompt_tokens;
  out.prompt_token_delta =
      delta > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
      : delta < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                         : static_cast<std::int64_t>(delta);
  std::vector<std::string> findings;
  bool high = false;
  const __int128 estimate = in.estimated_prompt_tokens;
  // The floor of 512 keeps small calls quiet: an estimate of 200 needs a delta of 512, one of 4000
  // needs 2000. Without the test for a positive estimate, the whole input would count as excess
  // whenever no estimate was recorded.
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
  // Adding as doubles avoids 64-bit overflow, and the zero test avoids dividing 0 by 0.
  const double sum = static_cast<double>(in.input_tokens) + static_cast<double>(in.output_tokens);
  const double share = sum == 0 ? 0.0 : static_cast<double>(in.input_tokens) / sum;
  // Needs size as well as share, since 10 tokens in and 1 out is 91% input but costs little. For
  // "high", 40000 in and 1000 out gives 0.976 and qualifies, while 40000 in and 2000 out gives
  // 0.952 and stays a warning.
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
  // Findings carry no closing mark of their own, because this loop puts a separator between them
  // and a single full stop follows the last.
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out.explanation += "；";
    out.explanation += findings[i];
  }
  out.explanation += "。";
  return out;
}

namespace {

// Order matters: the failure feeds status, proof, security and billing, and the counts must be set
// before the context diagnosis and set_billing read them.
protocol::PortalUserCallItem call_item(const nlohmann::json& event,
                                       const store::StoredCallRow& call) {
  protocol::PortalUserCallItem item;
  item.requested_at = store::call_requested_at(event, call.created_at);
  item.request_id = call.request_id;
  item.client_tool = normalized_tool(event);
  // The event's alias wins over the row's column; with neither, the model is an empty string.
  item.model = text_member(event, "model_alias").value_or(call.model_alias_column.value_or(""));
  const auto failure = call_failure(event);
  item.status = call_status(failure.failed, event);
  item.input_tokens = nonnegative(event, "token_usage_prompt");
  item.output_tokens = nonnegative(event, "token_usage_completion");
  item.cached_tokens = nonnegative(event, "token_usage_cached");
  // Takes the larger of the recorded total and the sum of its parts: 0 recorded with 120 and 30
  // gives 150, 200 recorded gives 200.
  item.total_tokens =
      std::max(recorded_total(event), store::saturating_add(item.input_tokens, item.output_tokens));
  item.request_ciphertext_bytes = nonnegative(event, "request_ciphertext_bytes");
  item.response_ciphertext_bytes = nonnegative(event, "encrypted_response_bytes");
  item.message_count = nonnegative(event, "request_message_count");
  item.content_chars = nonnegative(event, "request_content_chars");
  item.max_message_chars = nonnegative(event, "request_max_message_chars");
  item.estimated_prompt_tokens = nonnegative(event, "request_estimated_prompt_tokens");
  // Filled by position with six values of the same type, so this order must follow ContextInputs;
  // two swapped values would still compile.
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
  // A failed call shows no response hash, even if the event holds one.
  if (!failure.failed) item.encrypted_response_hash = text_member(event, "encrypted_response_hash");
  item.failure_code = failure.code;
  item.failure_stage = failure.stage;
  item.failure_status_code = failure.status_code;
  item.failure_message = failure.message;
  const bool verified =
      store::verified_merkle_event(call.event_hash, call.merkle_root, call.merkle_proof_json);
  // Root and proof must both be present. With only one of them, a call that did not verify reads
  // as pending, not invalid.
  const bool has_proof = call.merkle_root.has_value() && call.merkle_proof_json.has_value();
  set_proof(item, failure.failed, verified, has_proof);
  set_security(item, failure.failed, verified, event);
  item.distribution_route_summary = route_summary(event);
  set_billing(item, failure.failed, event, call.debit);
  return item;
}

}  // namespace

// Malformed JSON throws from parse and nothing here catches it, so a caller building a list must
// decide what one bad row does to the rest.
protocol::PortalUserCallItem portal_call_item(const store::StoredCallRow& row) {
  return call_item(nlohmann::json::parse(row.event_json), row);
}

}  // namespace tessaron::relay::services
