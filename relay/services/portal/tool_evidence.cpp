#include "relay/services/portal/tool_evidence.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/tool_identity.hpp"

namespace tessaron::relay::services {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kVerified = "verified";
constexpr std::int64_t kRequiredRequests = 6;

struct Slot {
  std::string request_id;
  std::string proof_status;
  bool proof_available() const { return proof_status == kVerified && !request_id.empty(); }
};

Slot slot_of(const protocol::PortalUserCallItem* call) {
  if (call == nullptr) return {"", "missing"};
  return {call->request_id, call->proof_status.empty() ? "pending" : call->proof_status};
}

Json id_or_null(const std::string& id) { return id.empty() ? Json(nullptr) : Json(id); }

void add_call_evidence(Json& evidence, const std::string& prefix, const Slot& slot) {
  const bool available = slot.proof_available();
  evidence[prefix + "_request_id"] = id_or_null(slot.request_id);
  evidence[prefix + "_proof_request_id"] = available ? Json(slot.request_id) : Json(nullptr);
  evidence[prefix + "_proof_status"] = slot.proof_status;
  evidence[prefix + "_proof_verified_offline"] = false;
  evidence[prefix + "_proof_url"] =
      available ? Json("/v1/portal/proofs/" + slot.request_id + "/export") : Json(nullptr);
}

}  // namespace

Json build_user_tool_evidence(const std::vector<protocol::PortalUserCallItem>& items,
                              std::string_view client_version, std::int64_t generated_at) {
  Json runs = Json::array();
  std::int64_t request_ids = 0;
  std::int64_t proofs = 0;
  for (const auto tool : protocol::KNOWN_CLIENT_TOOLS) {
    const protocol::PortalUserCallItem* plain = nullptr;
    const protocol::PortalUserCallItem* streaming = nullptr;
    for (const auto& item : items) {
      if (item.client_tool != tool || item.status == "failed") continue;
      if (item.streaming_requested) {
        if (streaming == nullptr) streaming = &item;
      } else if (plain == nullptr) {
        plain = &item;
      }
    }
    const Slot plain_slot = slot_of(plain);
    const Slot stream_slot = slot_of(streaming);
    for (const Slot* slot : {&plain_slot, &stream_slot}) {
      if (!slot->request_id.empty()) ++request_ids;
      if (slot->proof_status == kVerified) ++proofs;
    }

    Json evidence = Json::object();
    evidence["models_endpoint_lists_secure_model"] = nullptr;
    evidence["ordinary_openai_response_returned"] = plain != nullptr && streaming != nullptr;
    add_call_evidence(evidence, "non_stream", plain_slot);
    add_call_evidence(evidence, "stream", stream_slot);
    evidence["stream_native_upstream"] = streaming != nullptr && streaming->native_streaming;

    Json run = Json::object();
    run["tool"] = std::string(tool);
    run["status"] = plain_slot.proof_status == kVerified && stream_slot.proof_status == kVerified
                        ? "calls_and_proofs_recorded"
                        : "partial";
    run["evidence"] = std::move(evidence);
    runs.push_back(std::move(run));
  }
  const bool complete = request_ids == kRequiredRequests && proofs == kRequiredRequests;

  Json doc = Json::object();
  doc["format"] = "tessaron-client-acceptance-evidence-template-v2";
  doc["scope"] = "user_tool_runs_only";
  doc["template_only"] = true;
  doc["evidence_status"] = complete ? "calls_complete_release_pending" : "partial";
  doc["generated_at"] = generated_at;
  Json release = Json::object();
  release["status"] = "pending";
  release["client_version"] = std::string(client_version);
  release["published_at"] = nullptr;
  release["artifact_sha256"] = nullptr;
  release["manifest_url"] = "/download/client/manifest";
  release["checksum_url"] = "/download/client.sha256";
  doc["release"] = std::move(release);
  Json summary = Json::object();
  summary["required_request_count"] = kRequiredRequests;
  summary["request_id_count"] = request_ids;
  summary["proof_available_count"] = proofs;
  summary["offline_proof_verified_count"] = 0;
  summary["release_binding_complete"] = false;
  summary["formal_evidence_ready"] = false;
  doc["summary"] = std::move(summary);
  doc["client_tool_runs"] = std::move(runs);
  doc["instructions"] = Json::array(
      {"This partial export contains no prompt, response, phone number, token, or raw User-Agent.",
       "Download each linked Proof and verify it offline before marking the matching field true.",
       "Add the published client time and artifact SHA-256 only when a release is explicitly "
       "approved."});
  return doc;
}

}  // namespace tessaron::relay::services
