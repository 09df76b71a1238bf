/*
 * Renders team audit data as text, either the calls as CSV or an already built report as a
 * complete HTML page. Each result is assembled in memory from top to bottom and returned whole.
 * Strings taken from the data go through csv_safe_cell or HTML escaping on the way, and any new
 * cell has to do the same. The page reads its keys with `at`, so a report that lacks one throws
 * instead of giving a page with gaps.
 */
#include "relay/http/team_reports.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/html_text.hpp"
#include "relay/http/csv_text.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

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

std::string escaped(std::string_view text) { return platform::html_escape(text); }

// Strings are taken out as they are because `dump` would put quotes around them. Null becomes an
// empty cell, and a number such as 12 becomes its JSON text. The result is not escaped yet;
// callers do that.
std::string cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

std::string team_audit_csv(const std::vector<protocol::TeamAuditCallItem>& calls) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(calls.size() + 1);
  // Eleven columns, in the same order as the values of each row below; a column added here needs
  // its value at the same place there.
  rows.push_back({"请求时间", "Request ID", "成员", "项目", "模型", "工具", "状态", "流式", "Token",
                  "耗时(ms)", "Proof"});
  for (const auto& call : calls) {
    // Any status other than "failed" is shown as a success. A missing latency leaves the cell
    // empty, so it can be told from a measured 0. The creation time is written as its plain
    // number, not as a formatted date.
    rows.push_back(
        {std::to_string(call.created_at), csv_safe_cell(call.request_id),
         csv_safe_cell(call.display_name),
         csv_safe_cell(call.project_name ? std::optional<std::string_view>(*call.project_name)
                                         : std::nullopt),
         csv_safe_cell(call.model), csv_safe_cell(call.client_tool),
         call.status == "failed" ? "失败" : "成功", call.streaming_requested ? "是" : "否",
         std::to_string(call.total_tokens), call.latency_ms ? std::to_string(*call.latency_ms) : "",
         call.proof_verified ? "已验证" : "待生成"});
  }
  return csv_text(rows);
}

std::string build_team_audit_report_html(const Json& report) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += escaped(kPageTitle);
  out += "</title>\n<style>";
  // Goes in unescaped: a browser does not decode entities inside a style element, so escaping the
  // quotes around the font name would break the rule.
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n<h1>" + escaped(kPageTitle) + "</h1>\n";
  out += "<div class=\"notice\">" + escaped(kPageNotice) + "</div>\n";

  const Json& scope = report.at("scope");
  const Json& summary = report.at("summary");
  out += "<h2>报告范围</h2>\n";
  out += "<p>团队：" + escaped(cell_text(report.at("team").at("name"))) + "</p>\n";
  // A null project name means that the report covers the whole team, so it gets a label of its own
  // rather than the empty text cell_text would give.
  const std::string scope_name =
      scope.at("project_name").is_null() ? "全部团队项目" : cell_text(scope.at("project_name"));
  out += "<p>范围：" + escaped(scope_name) + "</p>\n";
  out += "<p>请求：" + escaped(cell_text(summary.at("request_count"))) + " · Token：" +
         escaped(cell_text(summary.at("token_usage"))) + " · 失败：" +
         escaped(cell_text(summary.at("failed_request_count"))) + "</p>\n";

  out +=
      "<h2>项目汇总</h2>\n<table>\n<tr><th>项目</th><th>成员</th><th>请求</th><th>Token</th>"
      "<th>失败</th></tr>\n";
  const Json& projects = report.at("projects");
  // The placeholder row spans all five columns; its colspan must follow the header when a column
  // is added.
  if (projects.empty()) out += "<tr><td colspan=\"5\">暂无项目用量</td></tr>\n";
  for (const auto& project : projects) {
    out += "<tr><td>" + escaped(cell_text(project.at("name"))) + "</td><td>" +
           escaped(cell_text(project.at("member_count"))) + "</td><td>" +
           escaped(cell_text(project.at("request_count"))) + "</td><td>" +
           escaped(cell_text(project.at("token_usage"))) + "</td><td>" +
           escaped(cell_text(project.at("failed_request_count"))) + "</td></tr>\n";
  }
  out += "</table>\n";

  out +=
      "<h2>最近调用</h2>\n<table>\n<tr><th>Request ID</th><th>成员</th><th>项目</th><th>模型</th>"
      "<th>Token</th><th>Proof</th></tr>\n";
  const Json& calls = report.at("calls");
  if (calls.empty()) out += "<tr><td colspan=\"6\">本周期暂无调用</td></tr>\n";
  std::size_t shown = 0;
  for (const auto& call : calls) {
    // The count is compared before it is raised, so 100 rows are written and the 101st call ends
    // the loop. The totals above come from the report's summary and are not reduced by this cut.
    if (shown++ == TEAM_REPORT_PAGE_CALLS) break;
    const std::string project = call.at("project").is_null() ? "-" : cell_text(call.at("project"));
    // `get<bool>` throws when `proof_verified` is not a JSON boolean, null included, unlike the
    // other cells, which accept any JSON value.
    out += "<tr><td><code>" + escaped(cell_text(call.at("request_id"))) + "</code></td><td>" +
           escaped(cell_text(call.at("member"))) + "</td><td>" + escaped(project) + "</td><td>" +
           escaped(cell_text(call.at("model"))) + "</td><td>" +
           escaped(cell_text(call.at("total_tokens"))) + "</td><td>" +
           (call.at("proof_verified").get<bool>() ? "已验证" : "待生成") + "</td></tr>\n";
  }
  out += "</table>\n";

  // The hash, the key id and the trust status are copied from the report. Nothing is hashed or
  // verified here, so a change to the page's layout leaves them as they are.
  const Json& integrity = report.at("integrity");
  out += "<h2>完整性</h2>\n";
  out += "<p>SHA-256：<code>" + escaped(cell_text(integrity.at("report_sha256"))) + "</code></p>\n";
  out += "<p>签名 Key ID：<code>" + escaped(cell_text(integrity.at("signature_key_id"))) +
         "</code></p>\n";
  out += "<p>信任状态：" + escaped(cell_text(integrity.at("trust_status"))) + "</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tessaron::relay::http
