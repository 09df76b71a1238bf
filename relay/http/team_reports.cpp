#include "relay/http/team_reports.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/html_text.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/signature.hpp"
#include "protocol/utf8.hpp"
#include "relay/http/csv_text.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin_service.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTrustAnchorUrl = "/v1/public/report-signing-key";
constexpr std::string_view kPersistentStatus = "persistent_key_configured";
constexpr std::string_view kUnpinnedStatus = "runtime_signed_unpinned";
constexpr std::string_view kPersistentNotice =
    "The report signature is bound to the configured persistent public key.";
constexpr std::string_view kUnpinnedNotice =
    "The report signature is verifiable with the embedded runtime public key. A persistent "
    "production trust anchor is not configured yet.";

constexpr std::string_view kPageTitle = "Tessaron 团队审计报告";
constexpr std::string_view kPageNotice =
    "本报告仅包含脱敏调用元数据，不包含手机号、提示词、模型回复、Key、访问令牌或 User-Agent。";
constexpr std::string_view kPageStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;margin:32px;"
    "color:#111827;line-height:1.5}"
    ".notice{border:1px solid #d1d5db;background:#f9fafb;padding:12px 16px;border-radius:6px}"
    "table{width:100%;border-collapse:collapse;margin:8px 0 24px}"
    "th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #e5e7eb}"
    "code{background:#f3f4f6;padding:1px 4px;border-radius:4px}";

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_int(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string esc(std::string_view text) { return platform::html_escape(text); }

// Whole characters, so a mask never cuts a multi-byte one in two.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::max<std::size_t>(1, protocol::next_utf8_step(text, at).length);
    out.push_back(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

std::string masked_phone(std::string_view phone) {
  const std::string_view trimmed = protocol::ascii_trim(phone);
  const auto points = characters(trimmed);
  if (points.size() < 7) return std::string(HIDDEN_PHONE_HINT);
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) out += points[i];
  out += "****";
  for (std::size_t i = points.size() - 4; i < points.size(); ++i) out += points[i];
  return out;
}

std::vector<protocol::TeamAuditCallItem> calls_of_project(
    const std::vector<protocol::TeamAuditCallItem>& calls,
    const std::optional<std::string>& project_id) {
  if (!project_id) return calls;
  std::vector<protocol::TeamAuditCallItem> out;
  for (const auto& call : calls) {
    if (call.project_id == project_id) out.push_back(call);
  }
  return out;
}

Json team_audit_report(const protocol::PortalUserTeamAuditResponse& summary,
                       const std::vector<protocol::TeamProjectItem>& projects,
                       const std::optional<std::string>& project_id, std::int64_t now,
                       const ReportSigner& signer) {
  const protocol::TeamProjectItem* selected = nullptr;
  if (project_id) {
    for (const auto& project : projects) {
      if (project.project_id == *project_id) selected = &project;
    }
    if (selected == nullptr) throw TeamProjectNotFound();
  }
  const auto calls = calls_of_project(summary.recent_calls, project_id);
  const std::string team_id_hash = services::id_hash(summary.team_id);

  Json report = Json::object();
  report["format"] = TEAM_AUDIT_REPORT_FORMAT;
  report["generated_at"] = now;
  report["team"] = {{"team_id_hash", team_id_hash}, {"name", summary.team_name}};
  report["window"] = {{"month_start", summary.month_start}, {"generated_at", now}};
  report["scope"] = {{"type", selected ? "project" : "team"},
                     {"project_id", optional_text(project_id)},
                     {"project_name", selected ? Json(selected->name) : Json(nullptr)}};
  report["summary"] = {
      {"request_count", selected ? selected->request_count : summary.request_count},
      {"token_usage", selected ? selected->monthly_token_used : summary.token_usage},
      {"failed_request_count",
       selected ? selected->failed_request_count : summary.failed_request_count},
      {"included_call_count", calls.size()}};
  Json members = Json::array();
  if (!selected) {
    for (const auto& member : summary.members) {
      members.push_back({{"display_name", member.display_name},
                         {"role", member.role},
                         {"status", member.status},
                         {"request_count", member.request_count},
                         {"token_usage", member.token_usage},
                         {"failed_request_count", member.failed_request_count}});
    }
  }
  report["members"] = std::move(members);
  Json project_items = Json::array();
  for (const auto& project : projects) {
    if (selected && &project != selected) continue;
    project_items.push_back({{"project_id", project.project_id},
                             {"name", project.name},
                             {"member_count", project.members.size()},
                             {"request_count", project.request_count},
                             {"token_usage", project.monthly_token_used},
                             {"failed_request_count", project.failed_request_count},
                             {"monthly_token_budget", project.monthly_token_budget}});
  }
  report["projects"] = std::move(project_items);
  Json call_items = Json::array();
  for (const auto& call : calls) {
    call_items.push_back({{"request_id", call.request_id},
                          {"member", call.display_name},
                          {"project", optional_text(call.project_name)},
                          {"model", call.model},
                          {"client_tool", call.client_tool},
                          {"status", call.status},
                          {"streaming_requested", call.streaming_requested},
                          {"total_tokens", call.total_tokens},
                          {"latency_ms", optional_int(call.latency_ms)},
                          {"proof_verified", call.proof_verified},
                          {"created_at", call.created_at}});
  }
  report["calls"] = std::move(call_items);
  report["redaction"] = {{"contains_phone", false},
                         {"contains_plaintext_prompts", false},
                         {"contains_plaintext_responses", false},
                         {"contains_api_keys", false},
                         {"contains_tokens", false},
                         {"contains_user_agent", false},
                         {"contains_internal_credential_hashes", false}};

  const std::string report_sha256 =
      protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(report)));
  Json signed_payload = {{"format", TEAM_AUDIT_REPORT_FORMAT},
                         {"generated_at", now},
                         {"team_id_hash", team_id_hash},
                         {"report_sha256", report_sha256}};
  Json integrity = Json::object();
  integrity["report_sha256"] = report_sha256;
  integrity["signature_algorithm"] = "ed25519";
  integrity["signature_key_id"] = signer.key_id;
  integrity["signature_public_key"] = signer.public_key;
  integrity["signature"] = protocol::sign_json(signer.private_key, signed_payload);
  integrity["signed_payload"] = std::move(signed_payload);
  integrity["trust_anchor_url"] = kTrustAnchorUrl;
  integrity["trust_status"] = signer.persistent ? kPersistentStatus : kUnpinnedStatus;
  integrity["trust_notice"] = signer.persistent ? kPersistentNotice : kUnpinnedNotice;
  report["integrity"] = std::move(integrity);
  return report;
}

Json build_team_audit_report_payload(const RelayRuntime& runtime, std::string_view team_id,
                                     std::int64_t actor_portal_account_id,
                                     const std::optional<std::string>& project_id) {
  const auto summary = runtime.store->team_audit_summary(team_id, TEAM_REPORT_CALL_LIMIT);
  const auto projects = runtime.store->team_projects(team_id, actor_portal_account_id);
  const ReportSigner signer{runtime.report_signing_private_key, runtime.report_key_id,
                            runtime.report_signing_public_key, runtime.report_signing_persistent};
  return team_audit_report(summary, projects, project_id, runtime.clock->unix_seconds(), signer);
}

std::string team_audit_csv(const std::vector<protocol::TeamAuditCallItem>& calls) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(calls.size() + 1);
  rows.push_back({"请求时间", "Request ID", "成员", "项目", "模型", "工具", "状态", "流式", "Token",
                  "耗时(ms)", "Proof"});
  for (const auto& call : calls) {
    rows.push_back({std::to_string(call.created_at), csv_safe_cell(call.request_id),
                    csv_safe_cell(call.display_name),
                    csv_safe_cell(call.project_name ? std::optional<std::string_view>(*call.project_name)
                                                    : std::nullopt),
                    csv_safe_cell(call.model), csv_safe_cell(call.client_tool),
                    call.status == "failed" ? "失败" : "成功", call.streaming_requested ? "是" : "否",
                    std::to_string(call.total_tokens),
                    call.latency_ms ? std::to_string(*call.latency_ms) : "",
                    call.proof_verified ? "已验证" : "待生成"});
  }
  return csv_text(rows);
}

std::string build_team_audit_report_html(const Json& report) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += esc(kPageTitle);
  out += "</title>\n<style>";
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n<h1>" + esc(kPageTitle) + "</h1>\n";
  out += "<div class=\"notice\">" + esc(kPageNotice) + "</div>\n";

  const Json& scope = report.at("scope");
  const Json& summary = report.at("summary");
  out += "<h2>报告范围</h2>\n";
  out += "<p>团队：" + esc(text_of(report.at("team").at("name"))) + "</p>\n";
  const std::string scope_name =
      scope.at("project_name").is_null() ? "全部团队项目" : text_of(scope.at("project_name"));
  out += "<p>范围：" + esc(scope_name) + "</p>\n";
  out += "<p>请求：" + esc(text_of(summary.at("request_count"))) + " · Token：" +
         esc(text_of(summary.at("token_usage"))) + " · 失败：" +
         esc(text_of(summary.at("failed_request_count"))) + "</p>\n";

  out += "<h2>项目汇总</h2>\n<table>\n<tr><th>项目</th><th>成员</th><th>请求</th><th>Token</th>"
         "<th>失败</th></tr>\n";
  const Json& projects = report.at("projects");
  if (projects.empty()) out += "<tr><td colspan=\"5\">暂无项目用量</td></tr>\n";
  for (const auto& project : projects) {
    out += "<tr><td>" + esc(text_of(project.at("name"))) + "</td><td>" +
           esc(text_of(project.at("member_count"))) + "</td><td>" +
           esc(text_of(project.at("request_count"))) + "</td><td>" +
           esc(text_of(project.at("token_usage"))) + "</td><td>" +
           esc(text_of(project.at("failed_request_count"))) + "</td></tr>\n";
  }
  out += "</table>\n";

  out += "<h2>最近调用</h2>\n<table>\n<tr><th>Request ID</th><th>成员</th><th>项目</th><th>模型</th>"
         "<th>Token</th><th>Proof</th></tr>\n";
  const Json& calls = report.at("calls");
  if (calls.empty()) out += "<tr><td colspan=\"6\">本周期暂无调用</td></tr>\n";
  std::size_t shown = 0;
  for (const auto& call : calls) {
    if (shown++ == TEAM_REPORT_PAGE_CALLS) break;
    const std::string project = call.at("project").is_null() ? "-" : text_of(call.at("project"));
    out += "<tr><td><code>" + esc(text_of(call.at("request_id"))) + "</code></td><td>" +
           esc(text_of(call.at("member"))) + "</td><td>" + esc(project) + "</td><td>" +
           esc(text_of(call.at("model"))) + "</td><td>" + esc(text_of(call.at("total_tokens"))) +
           "</td><td>" + (call.at("proof_verified").get<bool>() ? "已验证" : "待生成") +
           "</td></tr>\n";
  }
  out += "</table>\n";

  const Json& integrity = report.at("integrity");
  out += "<h2>完整性</h2>\n";
  out += "<p>SHA-256：<code>" + esc(text_of(integrity.at("report_sha256"))) + "</code></p>\n";
  out += "<p>签名 Key ID：<code>" + esc(text_of(integrity.at("signature_key_id"))) + "</code></p>\n";
  out += "<p>信任状态：" + esc(text_of(integrity.at("trust_status"))) + "</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tessaron::relay::http
