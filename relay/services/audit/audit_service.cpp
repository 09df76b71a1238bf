#include "relay/services/audit/audit_service.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/api/audit_plan_records.hpp"
#include "protocol/errors.hpp"
#include "protocol/merkle.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/account_history.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kUnknownFailureMessage = "Upstream processing failed.";

const std::string_view* safe_failure_message(std::string_view code) {
  for (const auto& [c, message] : store::SAFE_CHAT_FAILURE_MESSAGES) {
    if (c == code) return &message;
  }
  return nullptr;
}

struct StageText {
  std::string_view code;
  std::string_view title;
};
constexpr StageText kClientToChannel{"client_to_channel", "用户端到渠道方"};
constexpr StageText kChannelToGateway{"channel_to_gateway", "渠道方到安全网关"};
constexpr StageText kGatewayExecution{"gateway_execution", "安全网关可信处理"};
constexpr StageText kGatewayToModel{"gateway_to_model", "安全网关到 DeepSeek"};
constexpr StageText kGatewayToChannel{"gateway_to_channel", "安全网关返回渠道方"};
constexpr StageText kChannelToClient{"channel_to_client", "渠道方返回用户端"};
constexpr StageText kTamperEvidence{"tamper_evidence", "审计防篡改"};

constexpr std::string_view kNoteClientToChannel =
    "浏览器先加密请求体；分发渠道只接收密文和签名元数据，不能从请求体读取 prompt、账号令牌或模型 "
    "Key。";
constexpr std::string_view kNoteChannelToGateway =
    "渠道方把密文转发给安全网关；生产模式会校验渠道凭证和账号绑定授权，审计只记录渠道哈希和密文哈希"
    "。";
constexpr std::string_view kNoteGatewayExecution =
    "安全网关验证用户签名、账号令牌、nonce、渠道策略和限流后，才在可信边界内解密。";
constexpr std::string_view kNoteGatewayToChannelFailed = "调用失败，未形成可验证的完整加密响应。";
constexpr std::string_view kNoteGatewayToChannel =
    "模型响应在安全网关按本次响应公钥重加密；分发渠道只收到密文分片。";
constexpr std::string_view kNoteChannelToClientFailed = "调用失败，没有完整加密响应可交付用户端。";
constexpr std::string_view kNoteChannelToClient =
    "用户端用本次临时私钥解密响应；渠道方不需要、也不拥有解密响应的私钥。";
constexpr std::string_view kNoteTamperFailed =
    "失败审计事件哈希已进入 Merkle Root；仅证明失败记录未被事后改写。";
constexpr std::string_view kNoteTamper =
    "审计事件哈希已进入 Merkle Root；可用于证明记录未被事后改写。";

constexpr std::string_view kReceiptNoteVerified =
    "最终模型服务或可信 Connector 已返回签名回执，可证明出站调用按声明进入模型链路。";
constexpr std::string_view kReceiptNoteDevByok =
    "当前为开发回执和 BYOK 测试接入；渠道方和中转链路只看到密文，模型 API Key "
    "在用户端加密后仅由安全网关解密并用于本次出站调用。";
constexpr std::string_view kReceiptNoteDev =
    "当前为开发回执，仅用于本地流程验证，不代表真实上游证明。";
constexpr std::string_view kReceiptNoteInvalid =
    "出站回执存在但校验失败；不能作为安全网关到模型源头的证明。";
constexpr std::string_view kReceiptNoteUntrusted =
    "出站回执存在但未配置可信公钥；需要配置后才能验证签名。";
constexpr std::string_view kReceiptNoteByok =
    "当前为 BYOK 测试接入：渠道方和中转链路只看到密文请求/密文响应；模型 API Key "
    "在用户端加密后仅由安全网关解密并用于本次出站调用。";
constexpr std::string_view kReceiptNoteProduction =
    "生产推荐模式：渠道方用渠道凭证调用安全网关，账号级或渠道级 DeepSeek Key 由网关 Token Broker "
    "在 KMS/HSM/TEE 中解封并换用，浏览器和渠道方不接触模型厂商 Key。";

// A member that is text, else absent; a JSON null or another type is the
// record lacking it.
std::optional<std::string> text_member(const nlohmann::ordered_json& doc, std::string_view name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string nonempty_or(std::optional<std::string> value, std::string_view fallback) {
  if (value && !value->empty()) return std::move(*value);
  return std::string(fallback);
}

protocol::AuditProofStage stage(const StageText& text, std::string_view status,
                                std::optional<std::string> evidence, std::string_view note) {
  return {std::string(text.code), std::string(text.title), std::string(status), std::move(evidence),
          std::string(note)};
}

bool proof_checks(const store::AuditEventRow& row) {
  if (!row.merkle_root || !row.merkle_proof) return false;
  try {
    return protocol::verify_merkle_proof(row.event_hash, *row.merkle_root, *row.merkle_proof);
  } catch (const protocol::ValueError&) {
    return false;
  }
}

}  // namespace

std::string credential_mode(bool has_client_upstream) {
  return std::string(has_client_upstream ? CREDENTIAL_MODE_CLIENT_BYOK : CREDENTIAL_MODE_GATEWAY);
}

std::string trusted_model_stage_status(std::string_view receipt_status) {
  if (receipt_status == "verified" || receipt_status == "dev") return std::string(receipt_status);
  if (receipt_status == "invalid" || receipt_status == "untrusted") return "warning";
  return "trusted_gateway_boundary";
}

std::string_view trusted_model_stage_note(std::string_view receipt_status,
                                          bool has_client_upstream) {
  if (receipt_status == "verified") return kReceiptNoteVerified;
  if (receipt_status == "dev") return has_client_upstream ? kReceiptNoteDevByok : kReceiptNoteDev;
  if (receipt_status == "invalid") return kReceiptNoteInvalid;
  if (receipt_status == "untrusted") return kReceiptNoteUntrusted;
  return has_client_upstream ? kReceiptNoteByok : kReceiptNoteProduction;
}

AuditService::AuditService(store::RelayStore& store) : store_(store) {}

protocol::AuditProofResponse AuditService::proof_package(std::string_view request_id) {
  const auto row = store_.get_audit_event(request_id);
  if (!row) throw AuditEventNotFound(std::string(request_id));
  const auto& doc = row->event.get();

  const auto failure_code = text_member(doc, "failure_code");
  const bool failed = text_member(doc, "audit_outcome") == "failed" ||
                      (failure_code && safe_failure_message(*failure_code) != nullptr);
  const auto client_upstream_hash = text_member(doc, "client_upstream_hash");
  const bool has_client_upstream = client_upstream_hash && !client_upstream_hash->empty();
  const std::string receipt_status =
      nonempty_or(text_member(doc, "upstream_receipt_status"), "missing");

  protocol::AuditProofResponse out;
  out.request_id = std::string(request_id);
  out.status = failed ? "failed" : "succeeded";
  out.security_status = failed ? "failed_incomplete" : "protected";
  out.event_hash = row->event_hash;
  out.merkle_root = row->merkle_root;
  if (row->merkle_proof) {
    std::vector<protocol::AuditMerkleProofStep> steps;
    steps.reserve(row->merkle_proof->size());
    for (const auto& step : *row->merkle_proof) steps.push_back({step.side, step.hash});
    out.merkle_proof = std::move(steps);
  }
  out.merkle_verified = proof_checks(*row);
  out.model_alias = text_member(doc, "model_alias").value_or("");
  out.gateway_key_id = text_member(doc, "gateway_key_id");
  out.request_ciphertext_hash = text_member(doc, "request_ciphertext_hash");
  out.encrypted_response_hash = text_member(doc, "encrypted_response_hash");
  out.client_upstream_hash = client_upstream_hash;
  out.channel_hash = text_member(doc, "channel_hash");
  out.channel_visibility = std::string(PROOF_CHANNEL_VISIBILITY);
  out.upstream_credential_mode = nonempty_or(text_member(doc, "upstream_credential_mode"),
                                             credential_mode(has_client_upstream));
  out.upstream_receipt_status = receipt_status;
  out.upstream_receipt_hash = text_member(doc, "upstream_receipt_hash");
  out.upstream_receipt_key_id = text_member(doc, "upstream_receipt_key_id");
  out.plaintext_boundary = std::string(PROOF_PLAINTEXT_BOUNDARY);
  // The chat road never anchors a batch outside the relay.
  out.external_anchor = std::nullopt;

  std::string_view model_note;
  if (failed) {
    const auto* message = failure_code ? safe_failure_message(*failure_code) : nullptr;
    model_note = message ? *message : kUnknownFailureMessage;
  } else {
    model_note = trusted_model_stage_note(receipt_status, has_client_upstream);
  }
  const bool signed_channel = out.channel_hash && !out.channel_hash->empty();
  out.stages = {
      stage(kClientToChannel, "verified", out.request_ciphertext_hash, kNoteClientToChannel),
      stage(kChannelToGateway, signed_channel ? "verified" : "accepted_unsigned_channel",
            signed_channel ? out.channel_hash : out.request_ciphertext_hash, kNoteChannelToGateway),
      stage(kGatewayExecution, "verified", out.gateway_key_id, kNoteGatewayExecution),
      stage(kGatewayToModel, failed ? "failed" : trusted_model_stage_status(receipt_status),
            out.upstream_receipt_hash ? out.upstream_receipt_hash : out.client_upstream_hash,
            model_note),
      stage(kGatewayToChannel, failed ? "incomplete" : "verified", out.encrypted_response_hash,
            failed ? kNoteGatewayToChannelFailed : kNoteGatewayToChannel),
      stage(kChannelToClient, failed ? "incomplete" : "verified", out.encrypted_response_hash,
            failed ? kNoteChannelToClientFailed : kNoteChannelToClient),
      stage(kTamperEvidence, out.merkle_verified ? "verified" : "pending", out.merkle_root,
            failed ? kNoteTamperFailed : kNoteTamper),
  };
  return out;
}

}  // namespace tessaron::relay::services
