/*
 * Builds audit reports from a fixed month of team usage and checks what comes out as signed JSON,
 * as CSV and as an HTML page. The fixture's summary_, projects_ and signer_ feed
 * team_audit_report, whose result is then hashed, passed to safe_report_json or rendered; the CSV
 * is made from the calls alone. GoogleTest constructs the fixture anew for each test, so a test
 * may alter summary_ without touching the next one.
 */
#include "relay/http/team_reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"
#include "relay/http/csv_text.hpp"
#include "relay/http/export_text.hpp"

namespace tessaron::relay::http::team_reports_test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSeed = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCg4Q";

// Keeps the first three and last four characters after trimming blanks. The four stars are not a
// count of hidden digits: "1234567" hides none and still becomes "123****4567". With six
// characters the two kept parts would overlap, so the fixed text is given instead, as for an empty
// phone. A leading plus counts as one of the three.
TEST(MaskedPhone, KeepsThreeAndFourAroundStars) {
  struct Case {
    const char* phone;
    const char* masked;
  };
  const Case cases[] = {
      {"13800138000", "138****8000"}, {"  13800138000 ", "138****8000"},
      {"1234567", "123****4567"},     {"123456", "手机号已隐藏"},
      {"", "手机号已隐藏"},           {"+8613800138000", "+86****8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(masked_phone(c.phone), c.masked);
  }
}

class TeamReport : public ::testing::Test {
 protected:
  TeamReport()
      : key_(protocol::load_ed25519_private_key(kSeed)),
        public_key_(protocol::ed25519_public_key_b64url(key_)),
        signer_{key_, "report-ed25519-v1-test", public_key_, false} {
    summary_.team_id = "team_alpha_0001";
    summary_.team_name = "Alpha";
    summary_.month_start = 1'767'225'600;
    // The totals agree with the calls below: 300 + 100 + 200 = 600 tokens over three requests, one
    // of them failed. Ann's 500 is req_3 plus req_1, Bob's 100 is req_2. Keep them in step when
    // changing a call.
    summary_.request_count = 3;
    summary_.token_usage = 600;
    summary_.failed_request_count = 1;
    summary_.members.push_back({"Ann", "138****0001", "owner", "active", 2, 500, 0, 1, 1767230000});
    summary_.members.push_back(
        {"Bob", "138****0002", "member", "active", 1, 100, 1, 0, 1767231000});
    // Newest first, the order the project test expects to survive filtering. req_2 has no project
    // and no latency, which gives the tests a call that belongs to no project and an empty cell in
    // the CSV.
    summary_.recent_calls.push_back({"req_3", "Ann", "proj_web_0001", "Web", "secure-a", "Codex",
                                     300, "succeeded", true, 120, true, 1767232000});
    summary_.recent_calls.push_back({"req_2", "Bob", std::nullopt, std::nullopt, "secure-b",
                                     "WorkBuddy", 100, "failed", false, std::nullopt, false,
                                     1767231000});
    summary_.recent_calls.push_back({"req_1", "Ann", "proj_web_0001", "Web", "secure-a", "Codex",
                                     200, "succeeded", false, 80, true, 1767230000});
    protocol::TeamProjectItem web;
    web.project_id = "proj_web_0001";
    web.name = "Web";
    web.monthly_token_budget = 10000;
    web.monthly_token_used = 500;
    web.request_count = 2;
    web.failed_request_count = 0;
    web.members.push_back({"mem_1", "Ann", "owner"});
    // Ops starts as a copy and keeps Web's usage figures, so the two differ just in id, name and
    // members. A report that picked the wrong project would show it by the name or the member
    // count, not by the totals.
    protocol::TeamProjectItem ops = web;
    ops.project_id = "proj_ops_0001";
    ops.name = "Ops";
    ops.members.clear();
    projects_ = {web, ops};
  }

  // Members are initialised in the order they are declared: the public key is derived from key_,
  // and signer_ is built from both, so these three must stay in this order.
  protocol::Ed25519PrivateKey key_;
  std::string public_key_;
  ReportSigner signer_;
  protocol::PortalUserTeamAuditResponse summary_;
  std::vector<protocol::TeamProjectItem> projects_;
};

TEST_F(TeamReport, IntegrityHashesTheReportAndSignsThePayload) {
  const Json report = team_audit_report(summary_, projects_, std::nullopt, 1767240000, signer_);
  // The digest covers the canonical text of the report without its integrity block, since a digest
  // can't cover the place it is written in. Erasing from a copy leaves the reference taken from
  // the report below valid.
  Json without = report;
  without.erase("integrity");
  const auto& integrity = report.at("integrity");
  EXPECT_EQ(integrity.at("report_sha256"),
            protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(without))));
  // The signature is over signed_payload and not over the report itself. The report is bound to it
  // through the report_sha256 inside the payload, so a reader has to check both the digest and the
  // signature.
  EXPECT_TRUE(protocol::verify_json_signature(public_key_, integrity.at("signed_payload"),
                                              integrity.at("signature").get<std::string>()));
  EXPECT_EQ(
      integrity.at("signed_payload"),
      (Json{{"format", "tessaron-team-audit-report-v1"},
            {"generated_at", 1767240000},
            {"team_id_hash", protocol::sha256_b64url(protocol::as_byte_view("team_alpha_0001"))},
            {"report_sha256", integrity.at("report_sha256")}}));
  EXPECT_EQ(integrity.at("trust_status"), "runtime_signed_unpinned");
  EXPECT_EQ(report.at("members").size(), 2u);
  EXPECT_EQ(report.at("projects").size(), 2u);
  EXPECT_EQ(report.at("summary").at("included_call_count"), 3);
  // A whole-team report keeps the project keys and sets them to null, rather than leaving them
  // out.
  EXPECT_EQ(report.at("scope"),
            (Json{{"type", "team"}, {"project_id", nullptr}, {"project_name", nullptr}}));
  // The last key, so the rest can be hashed without it.
  EXPECT_EQ(std::prev(report.end()).key(), "integrity");

  auto changed = summary_;
  // One call goes from 100 to 101 tokens while the totals stay at 600, so the digest has to follow
  // the call list and not just the summary.
  changed.recent_calls[1].total_tokens = 101;
  const Json other = team_audit_report(changed, projects_, std::nullopt, 1767240000, signer_);
  EXPECT_NE(other.at("integrity").at("report_sha256"), integrity.at("report_sha256"));
  // The payload is the first report's with the other digest put in. The first signature must fail
  // on it, or a signature could be moved to an altered report.
  EXPECT_FALSE(protocol::verify_json_signature(
      public_key_,
      Json{{"format", "tessaron-team-audit-report-v1"},
           {"generated_at", 1767240000},
           {"team_id_hash", integrity.at("signed_payload").at("team_id_hash")},
           {"report_sha256", other.at("integrity").at("report_sha256")}},
      integrity.at("signature").get<std::string>()));
}

TEST_F(TeamReport, ProjectScopeListsNoMembersAndOnlyItsCalls) {
  const Json report =
      team_audit_report(summary_, projects_, std::string("proj_web_0001"), 1767240000, signer_);
  EXPECT_TRUE(report.at("members").empty());
  ASSERT_EQ(report.at("projects").size(), 1u);
  EXPECT_EQ(report.at("projects")[0].at("name"), "Web");
  // The project's entry still gives its number of members although the report's own member list is
  // empty.
  EXPECT_EQ(report.at("projects")[0].at("member_count"), 1);
  EXPECT_EQ(report.at("scope"),
            (Json{{"type", "project"}, {"project_id", "proj_web_0001"}, {"project_name", "Web"}}));
  // Narrowed to Web: 300 + 200 = 500 tokens over two calls, against 600 over three for the team.
  // Bob's failed call has no project, so the failure count drops to zero.
  EXPECT_EQ(report.at("summary"), (Json{{"request_count", 2},
                                        {"token_usage", 500},
                                        {"failed_request_count", 0},
                                        {"included_call_count", 2}}));
  ASSERT_EQ(report.at("calls").size(), 2u);
  EXPECT_EQ(report.at("calls")[0].at("request_id"), "req_3");
  EXPECT_EQ(report.at("calls")[1].at("request_id"), "req_1");
  // An unknown project throws instead of giving an empty report that would look like a project
  // without usage.
  EXPECT_THROW(team_audit_report(summary_, projects_, std::string("proj_none_001"), 1, signer_),
               TeamProjectNotFound);
}

TEST_F(TeamReport, TokenShapedDisplayNameIsRefused) {
  summary_.members[1].display_name = "Bob sat_AbCdEfGhIjKlMnOpQrStUv";
  // Building the report accepts the name; the refusal comes from safe_report_json. This call stays
  // outside the try so that a refusal here would fail the test.
  const Json report = team_audit_report(summary_, projects_, std::nullopt, 1767240000, signer_);
  try {
    safe_report_json(report);
    ADD_FAILURE() << "not refused";
  } catch (const ExportRefused& refused) {
    EXPECT_EQ(refused.detail(), "acceptance report contains sensitive values");
  }
}

TEST_F(TeamReport, CsvRowsAndGuards) {
  auto calls = summary_.recent_calls;
  // The guard looks past the leading blank to the equals sign and puts an apostrophe before both.
  // The quotes inside are doubled and the cell is quoted; "-1+1" below gets the apostrophe but
  // needs no quotes.
  calls[0].display_name = " =HYPERLINK(\"x\")";
  calls[1].model = "-1+1";
  calls[1].latency_ms = std::nullopt;
  const std::string csv = team_audit_csv(calls);
  // The byte order mark lets spreadsheet programs read the Chinese headings as UTF-8. A missing
  // project or latency leaves an empty cell, so the columns keep their places.
  EXPECT_EQ(
      csv,
      "\xEF\xBB\xBF"
      "请求时间,Request ID,成员,项目,模型,工具,状态,流式,Token,耗时(ms),Proof\r\n"
      "1767232000,req_3,\"' =HYPERLINK(\"\"x\"\")\",Web,secure-a,Codex,成功,是,300,120,已验证\r\n"
      "1767231000,req_2,Bob,,'-1+1,WorkBuddy,失败,否,100,,待生成\r\n"
      "1767230000,req_1,Ann,Web,secure-a,Codex,成功,否,200,80,已验证\r\n");
}

TEST_F(TeamReport, PageEscapesAndCapsCalls) {
  summary_.team_name = "<b>Alpha</b>";
  // Makes 153 calls with the fixture's three, of which the page lists 100. The request count on
  // the page stays 3, because it comes from the summary and not from the length of the list.
  for (int i = 0; i < 150; ++i) {
    summary_.recent_calls.push_back({"req_many_" + std::to_string(i), "Ann", std::nullopt,
                                     std::nullopt, "m", "Codex", 1, "succeeded", false, 1, false,
                                     1});
  }
  const std::string page = build_team_audit_report_html(
      team_audit_report(summary_, projects_, std::nullopt, 1, signer_));
  EXPECT_EQ(page.find("<b>Alpha</b>"), std::string::npos);
  EXPECT_NE(page.find("团队：&lt;b&gt;Alpha&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("范围：全部团队项目"), std::string::npos);
  EXPECT_NE(page.find("请求：3 · Token：600 · 失败：1"), std::string::npos);
  std::size_t rows = 0;
  // A call's row is recognised by its opening code cell. Another table whose rows began the same
  // way would be counted too.
  for (auto at = page.find("<tr><td><code>"); at != std::string::npos;
       at = page.find("<tr><td><code>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 100u);
  const std::string empty = build_team_audit_report_html(
      team_audit_report(protocol::PortalUserTeamAuditResponse{}, {}, std::nullopt, 1, signer_));
  EXPECT_NE(empty.find("暂无项目用量"), std::string::npos);
  EXPECT_NE(empty.find("本周期暂无调用"), std::string::npos);
}

}  // namespace
}  // namespace tessaron::relay::http::team_reports_test
