/*
 * Runs stored call rows through portal_call_item and token counts through context_diagnostics,
 * using tables of inputs and expected results. Each call row is assembled in memory from an event,
 * its hash, an optional Merkle proof built on the spot and an optional debit, so no database is
 * involved. The expected values show how status, proof, security, billing and route are derived
 * from the same event. A separate test pins the label texts and the order in which model name and
 * request time are chosen.
 */
#include "relay/services/portal/call_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/merkle.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

using store::CallUsageDebit;
using store::event_hash;

using nlohmann::json;

// Tells the loop which proof to build: none leaves root and steps unset, valid uses the real root,
// and invalid pairs real steps with a wrong root.
enum class Proof { none, valid, invalid };

// The defaults describe a call with nothing recorded, so a row lists only what its event changes.
// Rows use designated initialisers, which must follow declaration order; moving a field here
// breaks them.
struct Expect {
  std::string status = "unknown";
  std::string proof = "pending";
  std::string security = "incomplete";
  std::string billing = "external_billing";
  std::string route = "经 Tessaron 安全网关直连模型服务";
  std::int64_t total_tokens = 0;
  // Unset means the item must expose no failure detail, even where the event has some. The row
  // with "secret_internal_detail" relies on this to show that unknown codes are withheld.
  std::optional<std::string> failure_code{};
  std::optional<std::string> failure_stage{};
  std::optional<std::int64_t> failure_status_code{};
  std::optional<std::string> failure_message{};
  // Only the presence of the hash is compared, not its value.
  bool has_response_hash = false;
  bool native_streaming = false;
  // A positive cost, although the debit is stored as a negative change: a delta of -2500 is
  // expected as 2500.
  std::int64_t cost_micros = 0;
};

// Rows fill these fields by position, so their order matters. A row with {} for its expectation
// takes all the defaults above.
struct Case {
  std::string name;
  json event{};
  Proof proof = Proof::none;
  std::optional<CallUsageDebit> debit{};
  Expect expect;
};

// This mode makes a direct call chargeable. Without it the billing status stays
// "external_billing"; with it the rows reach "no_usage", "pending_price" or "billed".
const json kBillable = {{"upstream_credential_mode", "gateway_token_broker"}};

// Takes base by value, so kBillable is never altered. Keys in more replace those in base, which is
// how the channel row swaps out the credential mode.
json with(json base, const json& more) {
  base.update(more);
  return base;
}

// Both hashes are present, so these calls succeed and only the receipt status and the proof decide
// the security result. With a valid proof, "verified" gives verified, "missing" gives protected
// and "untrusted" gives warning.
json secured(const char* receipt) {
  return {{"request_ciphertext_hash", "rq"},
          {"encrypted_response_hash", "rs"},
          {"upstream_receipt_status", receipt}};
}

// A failure needs either a known failure code or an outcome of "failed"; an unknown code alone
// leaves the call "unknown". Details are filtered one by one: status 302 is hidden while the
// string "503" comes out as the number 503, and the stage "tokenizer" is dropped.
TEST(PortalCallItemTest, EachRuleRow) {
  // Two rows pin the token total when the recorded counts disagree. With a total of 0, a usage of
  // 120 and parts of 50 and 40, 120 is expected; with a total of 10 and the same parts, their sum
  // of 90 is. The route rows also show that a client upstream hash turns billing external even in
  // the chargeable mode.
  const std::vector<Case> cases = {
      // Status rows.
      {"hash and no stage: succeeded",
       {{"encrypted_response_hash", "h"}},
       Proof::none,
       {},
       {.status = "succeeded", .has_response_hash = true}},
      {"completed stage without hash",
       {{"response_stage", "completed_encrypted_response"}},
       Proof::none,
       {},
       {.status = "completed"}},
      {"hash with another stage",
       {{"encrypted_response_hash", "h"}, {"response_stage", "partial"}},
       Proof::none,
       {},
       {.status = "unknown", .has_response_hash = true}},
      {"safe code fails the call; 302 hidden",
       {{"failure_code", "upstream_http_error"},
        {"failure_status_code", 302},
        {"failure_stage", "upstream_response"},
        {"encrypted_response_hash", "h"}},
       Proof::none,
       {},
       {.status = "failed",
        .proof = "failure_audit_pending",
        .security = "failed",
        .billing = "not_charged",
        .failure_code = "upstream_http_error",
        .failure_stage = "upstream_response",
        .failure_message = "Upstream service returned an error."}},
      {"unknown code without outcome is not a failure",
       {{"failure_code", "secret_internal_detail"}, {"failure_stage", "upstream_request"}},
       Proof::none,
       {},
       {}},
      {"outcome failed: stage outside the three hidden, 503 kept",
       {{"audit_outcome", "failed"},
        {"failure_code", "secret_internal_detail"},
        {"failure_stage", "tokenizer"},
        {"failure_status_code", "503"}},
       Proof::valid,
       {},
       {.status = "failed",
        .proof = "failure_audit_verified",
        .security = "failed",
        .billing = "not_charged",
        .failure_status_code = 503}},
      {"failed with a broken proof",
       {{"audit_outcome", "failed"}},
       Proof::invalid,
       {},
       {.status = "failed",
        .proof = "failure_audit_invalid",
        .security = "failed",
        .billing = "not_charged"}},
      // Proof and security rows.
      {"verified proof, receipt verified",
       with(secured("verified"), kBillable),
       Proof::valid,
       {},
       {.status = "succeeded",
        .proof = "verified",
        .security = "verified",
        .billing = "no_usage",
        .has_response_hash = true}},
      {"verified proof, receipt missing",
       with(secured("missing"), kBillable),
       Proof::valid,
       {},
       {.status = "succeeded",
        .proof = "verified",
        .security = "protected",
        .billing = "no_usage",
        .has_response_hash = true}},
      {"invalid receipt warns",
       secured("untrusted"),
       Proof::valid,
       {},
       {.status = "succeeded",
        .proof = "verified",
        .security = "warning",
        .has_response_hash = true}},
      {"broken proof is incomplete",
       secured("verified"),
       Proof::invalid,
       {},
       {.status = "succeeded",
        .proof = "invalid",
        .security = "incomplete",
        .has_response_hash = true}},
      // Billing rows and totals.
      {"usage debit bills and costs minus delta",
       with(kBillable, {{"token_usage_total", 0},
                        {"token_usage", 120},
                        {"token_usage_prompt", 50},
                        {"token_usage_completion", 40}}),
       Proof::none,
       CallUsageDebit{-2'500, "CNY", "pv-1"},
       {.billing = "billed", .total_tokens = 120, .cost_micros = 2'500}},
      {"billable tokens without a debit",
       with(
           kBillable,
           {{"token_usage_prompt", 50}, {"token_usage_completion", 40}, {"token_usage_total", 10}}),
       Proof::none,
       {},
       {.billing = "pending_price", .total_tokens = 90}},
      // Route rows.
      {"channel route",
       with(kBillable, {{"channel_hash", "c"},
                        {"upstream_credential_mode", "channel_gateway_token_broker"},
                        {"token_usage", 5}}),
       Proof::none,
       {},
       {.route = "经 Tessaron 加密分发通道转发至模型服务", .total_tokens = 5}},
      {"channel route on the platform's key",
       with(kBillable, {{"channel_hash", "c"}, {"token_usage", 5}}),
       Proof::none,
       {},
       {.billing = "pending_price",
        .route = "经 Tessaron 加密分发通道转发至模型服务",
        .total_tokens = 5}},
      {"own upstream",
       with(kBillable, {{"client_upstream_hash", "u"}}),
       Proof::none,
       {},
       {.route = "使用用户指定的模型服务，经 Tessaron 安全网关直连"}},
      {"trusted channel custody, native stream",
       {{"upstream_credential_mode", "channel_managed"},
        {"streaming_mode", "native_upstream_stream_without_usage_options"}},
       Proof::none,
       {},
       {.route = "使用可信渠道托管路由，经 Tessaron 安全网关调用模型服务",
        .native_streaming = true}},
      {"plain native stream",
       {{"streaming_mode", "native_upstream_stream"}},
       Proof::none,
       {},
       {.native_streaming = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hashes the same event that is dumped into the row below, so that the row's hash, its JSON
    // and the Merkle leaf all belong together.
    const std::string hash = event_hash(c.event);
    std::optional<std::string> root, proof_json;
    if (c.proof != Proof::none) {
      // The second leaf gives the event a sibling; a tree of one leaf would need no steps, and the
      // proof would test nothing.
      const std::vector<std::string> leaves = {hash, std::string(64, 'a')};
      const auto built = protocol::build_merkle_root_and_proofs(leaves);
      // The steps stay correct in the invalid case, so folding them ends at a root other than the
      // stored one. This exercises a mismatch rather than malformed proof data.
      root = c.proof == Proof::valid ? built.root : std::string(64, 'b');
      json steps = json::array();
      for (const auto& step : built.proofs.at(hash)) {
        steps.push_back({{"hash", step.hash}, {"side", step.side}});
      }
      proof_json = steps.dump();
    }
    // No event in the table has a model alias or start time, so the item must fall back to the
    // column model and created_at, as checked for every row below.
    const auto item = portal_call_item(store::StoredCallRow{
        .event_json = c.event.dump(),
        .request_id = "req-1",
        .model_alias_column = "column-model",
        .created_at = 1'700'000'000,
        .event_hash = hash,
        .merkle_root = root,
        .merkle_proof_json = proof_json,
        .debit = c.debit,
    });
    const auto& e = c.expect;
    EXPECT_EQ(item.status, e.status);
    EXPECT_EQ(item.proof_status, e.proof);
    EXPECT_EQ(item.security_status, e.security);
    EXPECT_EQ(item.billing_status, e.billing);
    EXPECT_EQ(item.distribution_route_summary, e.route);
    EXPECT_EQ(item.total_tokens, e.total_tokens);
    EXPECT_EQ(item.failure_code, e.failure_code);
    EXPECT_EQ(item.failure_stage, e.failure_stage);
    EXPECT_EQ(item.failure_status_code, e.failure_status_code);
    EXPECT_EQ(item.failure_message, e.failure_message);
    EXPECT_EQ(item.encrypted_response_hash.has_value(), e.has_response_hash);
    EXPECT_EQ(item.native_streaming, e.native_streaming);
    EXPECT_EQ(item.cost_micros, e.cost_micros);
    EXPECT_EQ(item.model, "column-model");
    EXPECT_EQ(item.requested_at, 1'700'000'000);
    EXPECT_EQ(item.token_usage_source, "upstream_reported");
  }
}

// Labels are pinned apart from the rule table, with one failed call and one awaiting a price. The
// first event also has no model in either the event or the column, which must give an empty name
// instead of an error.
TEST(PortalCallItemTest, LabelsFollowTheirStatus) {
  const json failed = {{"audit_outcome", "failed"}};
  const auto item = portal_call_item(store::StoredCallRow{.event_json = failed.dump(),
                                                          .request_id = "r",
                                                          .model_alias_column = std::nullopt,
                                                          .created_at = 5,
                                                          .event_hash = event_hash(failed),
                                                          .merkle_root = std::nullopt,
                                                          .merkle_proof_json = std::nullopt,
                                                          .debit = std::nullopt});
  EXPECT_EQ(item.proof_status_label, "失败审计记录待生成");
  EXPECT_EQ(item.security_status_label, "调用失败，响应安全证据未完成");
  EXPECT_EQ(item.billing_status_label, "失败调用未扣费");
  EXPECT_EQ(item.model, "");
  // Both fallbacks are tested from the other side: the event's alias wins over "col", and its
  // start time, given as the string "42", wins over the created_at of 5. Three tokens on a
  // chargeable call without a debit lead to the pending price label.
  const json pending = with(
      kBillable, {{"token_usage", 3}, {"model_alias", "doc-model"}, {"request_started_at", "42"}});
  const auto priced = portal_call_item(store::StoredCallRow{.event_json = pending.dump(),
                                                            .request_id = "r",
                                                            .model_alias_column = "col",
                                                            .created_at = 5,
                                                            .event_hash = event_hash(pending),
                                                            .merkle_root = std::nullopt,
                                                            .merkle_proof_json = std::nullopt,
                                                            .debit = std::nullopt});
  EXPECT_EQ(priced.billing_status_label, "价格版本待同步");
  EXPECT_EQ(priced.proof_status_label, "审计 Proof 待生成");
  EXPECT_EQ(priced.security_status_label, "安全证据不完整");
  EXPECT_EQ(priced.model, "doc-model");
  EXPECT_EQ(priced.requested_at, 42);
}

// Rows sit at or near the limits. Forty messages warn and 100 are high; a largest message of
// 20,000 characters warns and 80,000 is high. With nothing recorded no finding is made, although
// input is about 99% of the tokens (1000 of 1010).
TEST(ContextDiagnosticsTest, FindingsAndRisk) {
  // Has no closing full stop because it is used both at the end of a text and in the middle of
  // one, where findings are joined by a semicolon.
  const std::string kMessages40 = "本次请求携带 40 条消息，持续对话可能重复发送完整上下文";
  // Hides the Case declared earlier in the namespace for the length of this test.
  struct Case {
    std::string name;
    // In order: input tokens, output tokens, message count, total characters, largest message in
    // characters and the local token estimate. The delta is the first minus the last, so 1400
    // against 1000 gives 400, and it can be negative, as 100 against 120 gives -20.
    ContextInputs in;
    // The percentage in the text is input over input plus output, rounded: 9530 of 10,000 is 95%,
    // 32,000 of 32,980 is 97%, and 40,000 of 40,100 becomes 100%. At 97% the risk is high with
    // 32,000 input tokens, while 9530 at 95% only warns.
    ContextDiagnostics expected;
  } cases[] = {
      {"nothing recorded",
       {1'000, 10, 0, 0, 0, 0},
       {0, "unknown", "上下文数据不足",
        "该调用未记录消息数量和字符统计，暂时无法分析输入 Token 异常。"}},
      {"normal",
       {100, 100, 3, 400, 200, 120},
       {-20, "normal", "上下文用量正常", "本次共 3 条消息、约 400 字符，未发现明显的上下文累积。"}},
      {"delta 400 below 512: only the message count",
       {1'400, 1'000, 40, 5'000, 300, 1'000},
       {400, "warning", "上下文需要关注", kMessages40 + "。"}},
      {"delta twice the estimate is high",
       {3'000, 3'000, 2, 100, 50, 1'000},
       {2'000, "warning", "上下文需要关注",
        "模型侧输入 Token 比本地字符粗估多 "
        "2000；工具可能附带了完整历史、系统指令、工具定义或附件元数据。"}},
      {"delta 8192 is high",
       {9'192, 9'192, 2, 100, 50, 1'000},
       {8'192, "high", "上下文消耗偏高",
        "模型侧输入 Token 比本地字符粗估多 "
        "8192；工具可能附带了完整历史、系统指令、工具定义或附件元数据。"}},
      {"80,000 characters",
       {10, 10, 1, 80'000, 80'000, 10},
       {0, "high", "上下文消耗偏高", "最大单条消息约 80000 字符，建议拆分长文或仅发送相关片段。"}},
      {"20,000 characters warns",
       {10, 10, 1, 20'000, 20'000, 10},
       {0, "warning", "上下文需要关注",
        "最大单条消息约 20000 字符，建议拆分长文或仅发送相关片段。"}},
      {"100 messages",
       {10, 10, 100, 100, 5, 10},
       {0, "high", "上下文消耗偏高", "本次请求携带 100 条消息，持续对话可能重复发送完整上下文。"}},
      {"share 0.953 writes 95%",
       {9'530, 470, 1, 10, 10, 9'530},
       {0, "warning", "上下文需要关注",
        "输入占本次 Token 的 95%，本次消耗主要来自上下文而非模型输出。"}},
      {"32,000 input at share 0.97",
       {32'000, 980, 1, 10, 10, 32'000},
       {0, "high", "上下文消耗偏高",
        "输入占本次 Token 的 97%，本次消耗主要来自上下文而非模型输出。"}},
      {"findings joined in order",
       {40'000, 100, 40, 10, 25'000, 1'000},
       {39'000, "high", "上下文消耗偏高",
        "模型侧输入 Token 比本地字符粗估多 "
        "39000；工具可能附带了完整历史、系统指令、工具定义或附件元数据；"
        "最大单条消息约 25000 字符，建议拆分长文或仅发送相关片段；" +
            kMessages40 + "；输入占本次 Token 的 100%，本次消耗主要来自上下文而非模型输出。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole result at once, so delta, risk, title and the full joined text must all
    // match, including the order of the findings.
    EXPECT_EQ(context_diagnostics(c.in), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::relay::services
