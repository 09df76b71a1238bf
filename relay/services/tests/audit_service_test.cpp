/*
 * Turns hand-built JSON audit records into proof packages and checks what a reader of the package
 * would see. Records go through the store first, since the service under test reads events back
 * from it by request id; sealing a Merkle batch between insert and read is what gives an event its
 * root and proof. Tests that skip the seal therefore see null proof fields. The last test needs no
 * store and calls the status, note and credential mode helpers directly.
 */
#include "relay/services/audit/audit_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/services/common/errors.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::json;

// The notes below are compared word for word with the package text, so rewording one in the
// service means changing it here too. Adjacent literals join without a separator, so any space at
// a break has to sit inside the quotes.
constexpr const char* kProductionNote =
    "生产推荐模式：渠道方用渠道凭证调用安全网关，账号级或渠道级 DeepSeek Key 由网关 Token Broker "
    "在 "
    "KMS/HSM/TEE 中解封并换用，浏览器和渠道方不接触模型厂商 Key。";
constexpr const char* kDevNote = "当前为开发回执，仅用于本地流程验证，不代表真实上游证明。";
constexpr const char* kByokNote =
    "当前为 BYOK 测试接入：渠道方和中转链路只看到密文请求/密文响应；模型 API Key "
    "在用户端加密后仅由安全网关解密并用于本次出站调用。";
constexpr const char* kTamperNote = "审计事件哈希已进入 Merkle Root；可用于证明记录未被事后改写。";
// A sealed failure gets its own wording: the proof shows that the failure record is unchanged, not
// that a response was delivered.
constexpr const char* kTamperFailedNote =
    "失败审计事件哈希已进入 Merkle Root；仅证明失败记录未被事后改写。";
constexpr const char* kGatewayToChannelFailedNote = "调用失败，未形成可验证的完整加密响应。";
constexpr const char* kChannelToClientFailedNote = "调用失败，没有完整加密响应可交付用户端。";
constexpr const char* kGatewayToChannelNote =
    "模型响应在安全网关按本次响应公钥重加密；分发渠道只收到密文分片。";

// Baseline for a direct call. Both hashes are derived from the request id, so "req-direct" gives
// "ct-req-direct" and "er-req-direct", and a stage that shows the wrong evidence is easy to spot.
// The null channel and client upstream hashes are what make it a direct call on the gateway's own
// credential.
json success_record(const std::string& request_id) {
  return {
      {"request_id", request_id},
      {"tenant_hash", "dGVuYW50"},
      {"channel_hash", nullptr},
      {"model_alias", "secure-deepseek-v4-flash"},
      {"request_ciphertext_hash", "ct-" + request_id},
      {"client_upstream_hash", nullptr},
      {"upstream_credential_mode", "gateway_token_broker"},
      {"gateway_key_id", "gk-1"},
      {"upstream_receipt_status", "missing"},
      {"encrypted_response_hash", "er-" + request_id},
      {"token_usage", 10},
  };
}

// Starts from the success record, so the request hash and gateway key stay and the early stages
// can still be verified. Nulling the response hash leaves the two return stages without evidence.
json failed_record(const std::string& request_id) {
  json r = success_record(request_id);
  r["encrypted_response_hash"] = nullptr;
  r["upstream_receipt_status"] = "incomplete";
  r["audit_outcome"] = "failed";
  r["failure_code"] = "upstream_timeout";
  r["failure_stage"] = "upstream_request";
  r["failure_status_code"] = 504;
  r["failure_message"] = "Upstream request timed out.";
  return r;
}

class ProofPackageTest : public ::testing::Test, public store::StoreFixture {
 protected:
  // Members are initialised in declaration order, so store_ has to stay declared above audit_,
  // which is built from *store_. The tenant is set up here because every insert files its event
  // under "acct_proof".
  ProofPackageTest() : store_(open_store()), audit_(*store_) {
    store_->bootstrap_tenant("acct_proof", "token", "deepseek-v4-flash");
  }
  // The id is passed both as the store key and inside the record; taking it from the record keeps
  // the two equal. at() throws if a record has no request_id.
  void insert(const json& record) {
    store_->insert_audit_event(record.at("request_id").get<std::string>(), "acct_proof", record);
  }
  std::unique_ptr<store::RelayStore> store_;
  AuditService audit_;
};

struct StageWant {
  const char* status;
  // Unlike note, this is compared every time: nullopt means the stage must carry no evidence, not
  // that the check is skipped.
  std::optional<std::string> evidence;
  std::optional<std::string> note;  // checked when given
};

// Checks the seven stages by position, so their order is part of the contract. want must hold
// seven entries as well, because the loop indexes it without checking its size.
void expect_stages(const protocol::AuditProofResponse& p, const std::vector<StageWant>& want) {
  const char* codes[] = {"client_to_channel", "channel_to_gateway", "gateway_execution",
                         "gateway_to_model",  "gateway_to_channel", "channel_to_client",
                         "tamper_evidence"};
  const char* titles[] = {"用户端到渠道方",      "渠道方到安全网关",   "安全网关可信处理",
                          "安全网关到 DeepSeek", "安全网关返回渠道方", "渠道方返回用户端",
                          "审计防篡改"};
  // Stops before the loop can index a short list. A fatal assertion leaves only this helper, and
  // the calling test carries on.
  ASSERT_EQ(p.stages.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(p.stages[i].code, codes[i]);
    EXPECT_EQ(p.stages[i].title, titles[i]);
    EXPECT_EQ(p.stages[i].status, want[i].status);
    EXPECT_EQ(p.stages[i].evidence, want[i].evidence);
    if (want[i].note) {
      EXPECT_EQ(p.stages[i].note, *want[i].note);
    }
  }
}

TEST_F(ProofPackageTest, ADirectSealedCallWithoutAReceipt) {
  insert(success_record("req-direct"));
  // Sealing must come after the insert and before the package is read; the returned value shows
  // that there was a pending event to seal.
  ASSERT_TRUE(store_->seal_pending_merkle_batch().has_value());
  const auto p = audit_.proof_package("req-direct");
  EXPECT_EQ(p.status, "succeeded");
  EXPECT_EQ(p.security_status, "protected");
  EXPECT_TRUE(p.merkle_root.has_value());
  ASSERT_TRUE(p.merkle_proof.has_value());
  EXPECT_TRUE(p.merkle_verified);
  EXPECT_EQ(p.model_alias, "secure-deepseek-v4-flash");
  EXPECT_EQ(p.channel_visibility, "ciphertext_only_request_and_response");
  EXPECT_EQ(p.plaintext_boundary, "inside_secure_gateway_before_final_model_call");
  EXPECT_EQ(p.upstream_credential_mode, "gateway_token_broker");
  EXPECT_EQ(p.upstream_receipt_status, "missing");
  EXPECT_EQ(p.channel_hash, std::nullopt);
  EXPECT_EQ(p.external_anchor, std::nullopt);
  EXPECT_EQ(p.event_hash, store_->get_audit_event("req-direct")->event_hash);
  // Empty braces in the third place leave the note unchecked. The root is not known beforehand, so
  // the last row takes it from the package itself and proves only that stage and package agree.
  expect_stages(p, {{"verified", "ct-req-direct", {}},
                    {"accepted_unsigned_channel", "ct-req-direct", {}},
                    {"verified", "gk-1", {}},
                    {"trusted_gateway_boundary", std::nullopt, kProductionNote},
                    {"verified", "er-req-direct", kGatewayToChannelNote},
                    {"verified", "er-req-direct", {}},
                    {"verified", p.merkle_root, kTamperNote}});
  // The package answers with the root and proof present, never absent.
  const auto text = protocol::record_json_text(p);
  // Looks for the key with an explicit null, since a field dropped from the JSON would also look
  // empty to a parser.
  EXPECT_NE(text.find("\"external_anchor\":null"), std::string::npos);
}

// No seal is run here, so the event exists but belongs to no batch: the package is still returned,
// with the tamper stage pending.
TEST_F(ProofPackageTest, BeforeSealingTheRootAndProofAreNull) {
  insert(success_record("req-pending"));
  const auto p = audit_.proof_package("req-pending");
  EXPECT_EQ(p.merkle_root, std::nullopt);
  EXPECT_EQ(p.merkle_proof, std::nullopt);
  EXPECT_FALSE(p.merkle_verified);
  EXPECT_EQ(p.stages.at(6).status, "pending");
  EXPECT_EQ(p.stages.at(6).evidence, std::nullopt);
  const auto text = protocol::record_json_text(p);
  EXPECT_NE(text.find("\"merkle_root\":null"), std::string::npos);
  EXPECT_NE(text.find("\"merkle_proof\":null"), std::string::npos);
}

// The failure shows from the model stage onward: stages one to three keep their evidence, the
// fourth carries the record's failure message, and the two return stages are incomplete. The
// tamper stage is still verified because failed events are sealed too.
TEST_F(ProofPackageTest, AFailedUpstreamTimeout) {
  insert(failed_record("req-failed"));
  store_->seal_pending_merkle_batch();
  const auto p = audit_.proof_package("req-failed");
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.security_status, "failed_incomplete");
  expect_stages(p, {{"verified", "ct-req-failed", {}},
                    {"accepted_unsigned_channel", "ct-req-failed", {}},
                    {"verified", "gk-1", {}},
                    {"failed", std::nullopt, "Upstream request timed out."},
                    {"incomplete", std::nullopt, kGatewayToChannelFailedNote},
                    {"incomplete", std::nullopt, kChannelToClientFailedNote},
                    {"verified", p.merkle_root, kTamperFailedNote}});
}

// Each case changes a few fields of the success record and looks at the channel stage (index 1)
// and the model stage (index 3). Nothing is sealed, as neither stage depends on a Merkle root.
TEST_F(ProofPackageTest, ReceiptStatusesModesAndChannels) {
  struct Case {
    const char* name;
    json record;
    const char* credential_mode;
    const char* model_stage_status;
    std::optional<std::string> model_stage_evidence;
    std::optional<std::string> model_stage_note;
    const char* channel_stage_status;
  };
  json dev = success_record("req-dev");
  dev["upstream_receipt_status"] = "dev";
  dev["upstream_receipt_hash"] = "rh-dev";
  // The client upstream hash selects the BYOK mode and also becomes the model stage's evidence.
  json byok = success_record("req-byok");
  byok["upstream_credential_mode"] = "";
  byok["client_upstream_hash"] = "cu-byok";
  byok["upstream_receipt_status"] = nullptr;
  json channel = success_record("req-channel");
  channel["channel_hash"] = "ch-1";
  channel["upstream_receipt_status"] = "invalid";
  // No failure_message is set, so the model stage has to fall back to its generic note.
  json unknown_failure = success_record("req-unknown-failure");
  unknown_failure["audit_outcome"] = "failed";
  unknown_failure["failure_code"] = "something_else";
  // Removing the mode with no client upstream hash present must lead back to the gateway's own
  // credential.
  json untrusted = success_record("req-untrusted");
  untrusted.erase("upstream_credential_mode");
  untrusted["upstream_receipt_status"] = "untrusted";
  const Case cases[] = {
      {"the fake upstream's receipt", dev, "gateway_token_broker", "dev", "rh-dev", kDevNote,
       "accepted_unsigned_channel"},
      {"no credential mode but a client upstream", byok, "browser_encrypted_byok_for_test",
       "trusted_gateway_boundary", "cu-byok", kByokNote, "accepted_unsigned_channel"},
      {"a channel call with an invalid receipt", channel, "gateway_token_broker", "warning",
       std::nullopt, std::nullopt, "verified"},
      {"a failed call with an unknown code", unknown_failure, "gateway_token_broker", "failed",
       std::nullopt, "Upstream processing failed.", "accepted_unsigned_channel"},
      {"no credential mode and no client upstream", untrusted, "gateway_token_broker", "warning",
       std::nullopt, std::nullopt, "accepted_unsigned_channel"},
  };
  // All cases share one store, so their request ids must differ; the checks after the loop read
  // two of these events again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert(c.record);
    const auto p = audit_.proof_package(c.record.at("request_id").get<std::string>());
    EXPECT_EQ(p.upstream_credential_mode, c.credential_mode);
    EXPECT_EQ(p.stages.at(3).status, c.model_stage_status);
    EXPECT_EQ(p.stages.at(3).evidence, c.model_stage_evidence);
    if (c.model_stage_note) {
      EXPECT_EQ(p.stages.at(3).note, *c.model_stage_note);
    }
    EXPECT_EQ(p.stages.at(1).status, c.channel_stage_status);
  }
  // The record held a null receipt status, which the package reports as "missing".
  EXPECT_EQ(audit_.proof_package("req-byok").upstream_receipt_status, "missing");
  EXPECT_EQ(audit_.proof_package("req-channel").stages.at(1).evidence, "ch-1");
}

TEST_F(ProofPackageTest, AnUnknownIdIsNotFound) {
  EXPECT_THROW(audit_.proof_package("req-none"), AuditEventNotFound);
}

// Covers the mapping without a store. Statuses for a receipt that fails its check or lacks a
// trusted key become a warning, while "missing" and "incomplete" both fall back to the gateway
// boundary.
TEST(TrustedModelStageTest, StatusAndNoteFallbacks) {
  EXPECT_EQ(trusted_model_stage_status("verified"), "verified");
  EXPECT_EQ(trusted_model_stage_status("dev"), "dev");
  EXPECT_EQ(trusted_model_stage_status("invalid"), "warning");
  EXPECT_EQ(trusted_model_stage_status("untrusted"), "warning");
  EXPECT_EQ(trusted_model_stage_status("missing"), "trusted_gateway_boundary");
  EXPECT_EQ(trusted_model_stage_status("incomplete"), "trusted_gateway_boundary");
  EXPECT_EQ(trusted_model_stage_note("verified", true),
            "最终模型服务或可信 Connector 已返回签名回执，可证明出站调用按声明进入模型链路。");
  EXPECT_EQ(trusted_model_stage_note("dev", true),
            "当前为开发回执和 BYOK 测试接入；渠道方和中转链路只看到密文，模型 API Key "
            "在用户端加密后仅由安全网关解密并用于本次出站调用。");
  EXPECT_EQ(trusted_model_stage_note("invalid", false),
            "出站回执存在但校验失败；不能作为安全网关到模型源头的证明。");
  EXPECT_EQ(trusted_model_stage_note("untrusted", true),
            "出站回执存在但未配置可信公钥；需要配置后才能验证签名。");
  EXPECT_EQ(trusted_model_stage_note("missing", false), kProductionNote);
  EXPECT_EQ(credential_mode(true), "browser_encrypted_byok_for_test");
  EXPECT_EQ(credential_mode(false), "gateway_token_broker");
}

}  // namespace
}  // namespace tessaron::relay::services
