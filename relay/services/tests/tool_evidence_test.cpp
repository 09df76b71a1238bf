/*
 * Checks the JSON document that build_user_tool_evidence makes from a list of portal calls, a
 * client version and a time. One test compares the whole document with a handwritten one; the
 * other checks counts, statuses and links for small lists. For each of three reported tools the
 * builder looks for one plain and one streaming call that succeeded, taking the first match, so
 * the order of the input matters.
 */
#include "relay/services/portal/tool_evidence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"

namespace tessaron::relay::services::tool_evidence_test {
namespace {

using Json = nlohmann::ordered_json;

// Builds one portal call from the fields these tests vary. The defaults describe a call that
// succeeded without native streaming. An empty proof_status is a meaningful input, which the
// document reports as "pending".
protocol::PortalUserCallItem call(std::string tool, std::string request_id, bool streaming,
                                  std::string proof_status, std::string status = "succeeded",
                                  bool native = false) {
  protocol::PortalUserCallItem item;
  item.client_tool = std::move(tool);
  item.request_id = std::move(request_id);
  item.streaming_requested = streaming;
  item.proof_status = std::move(proof_status);
  item.status = std::move(status);
  item.native_streaming = native;
  return item;
}

// Returns a reference into doc, so doc must outlive it. An absent tool throws, which fails the
// test at once instead of comparing against nothing.
const Json& run_of(const Json& doc, std::string_view tool) {
  for (const auto& run : doc.at("client_tool_runs")) {
    if (run.at("tool") == tool) return run;
  }
  throw std::runtime_error("no run");
}

// Written by hand from the document's description, member by member.
constexpr std::string_view kGolden = R"({
"format":"tessaron-client-acceptance-evidence-template-v2",
"scope":"user_tool_runs_only",
"template_only":true,
"evidence_status":"partial",
"generated_at":1767225600,
"release":{"status":"pending","client_version":"1.4.2","published_at":null,"artifact_sha256":null,
 "manifest_url":"/download/client/manifest","checksum_url":"/download/client.sha256"},
"summary":{"required_request_count":6,"request_id_count":3,"proof_available_count":2,
 "offline_proof_verified_count":0,"release_binding_complete":false,"formal_evidence_ready":false},
"client_tool_runs":[
 {"tool":"WorkBuddy","status":"partial","evidence":{
  "models_endpoint_lists_secure_model":null,
  "ordinary_openai_response_returned":false,
  "non_stream_request_id":null,"non_stream_proof_request_id":null,"non_stream_proof_status":"missing",
  "non_stream_proof_verified_offline":false,"non_stream_proof_url":null,
  "stream_request_id":"req_wb_s","stream_proof_request_id":null,"stream_proof_status":"pending",
  "stream_proof_verified_offline":false,"stream_proof_url":null,
  "stream_native_upstream":false}},
 {"tool":"Codex","status":"calls_and_proofs_recorded","evidence":{
  "models_endpoint_lists_secure_model":null,
  "ordinary_openai_response_returned":true,
  "non_stream_request_id":"req_cx_p","non_stream_proof_request_id":"req_cx_p",
  "non_stream_proof_status":"verified","non_stream_proof_verified_offline":false,
  "non_stream_proof_url":"/v1/portal/proofs/req_cx_p/export",
  "stream_request_id":"req_cx_s","stream_proof_request_id":"req_cx_s","stream_proof_status":"verified",
  "stream_proof_verified_offline":false,"stream_proof_url":"/v1/portal/proofs/req_cx_s/export",
  "stream_native_upstream":true}},
 {"tool":"Cherry Studio","status":"partial","evidence":{
  "models_endpoint_lists_secure_model":null,
  "ordinary_openai_response_returned":false,
  "non_stream_request_id":null,"non_stream_proof_request_id":null,"non_stream_proof_status":"missing",
  "non_stream_proof_verified_offline":false,"non_stream_proof_url":null,
  "stream_request_id":null,"stream_proof_request_id":null,"stream_proof_status":"missing",
  "stream_proof_verified_offline":false,"stream_proof_url":null,
  "stream_native_upstream":false}}],
"instructions":[
 "This partial export contains no prompt, response, phone number, token, or raw User-Agent.",
 "Download each linked Proof and verify it offline before marking the matching field true.",
 "Add the published client time and artifact SHA-256 only when a release is explicitly approved."]
})";

// The six required requests are three tools times two kinds of call. Fields for offline checks and
// the release stay null, false or pending even where calls are verified, because the calls alone
// cannot establish them.
TEST(ToolEvidence, GoldenDocumentInMemberOrder) {
  // Newest first: the first matching call of each kind is the one reported,
  // so the older streaming Codex call changes nothing.
  const std::vector<protocol::PortalUserCallItem> items = {
      call("Codex", "req_cx_s", true, "verified", "succeeded", true),
      call("Codex", "req_cx_p", false, "verified"),
      call("Codex", "req_cx_s2", true, "pending"),
      call("WorkBuddy", "req_wb_p", false, "verified", "failed"),
      call("WorkBuddy", "req_wb_s", true, ""),
      call("OpenAI-compatible", "req_oa", false, "verified"),
  };
  // Of the six items three are reported: both kinds for the second tool and the streaming call of
  // the first, whose plain call failed and so reads as "missing". The last item's tool is not a
  // reported one. Two of the three are verified, which gives proof_available_count 2; the empty
  // status becomes "pending", with no proof id or link.
  const Json doc = build_user_tool_evidence(items, "1.4.2", 1767225600);
  // Comparing serialized text makes member order count. Parsing the golden text first drops its
  // line breaks and indentation, and the ordered parser keeps its members as written.
  EXPECT_EQ(protocol::compact_json_text(doc),
            protocol::compact_json_text(protocol::parse_ordered_json_text(kGolden)));
}

TEST(ToolEvidence, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<protocol::PortalUserCallItem> items;
    std::string evidence_status;
    // Counts the reported calls that have a request id, apart from whether their proofs are
    // verified.
    std::int64_t request_ids;
    // Counts the reported calls with a verified status, so it can exceed request_ids: a verified
    // call with an empty id gives 0 ids and 1 proof.
    std::int64_t proofs;
    std::string tool;  // the run checked below
    std::string run_status;
    // This and the next field are Json so that a row can expect either text or null; nullptr in a
    // row becomes JSON null.
    Json non_stream_status;
    Json stream_url;
  };
  // One verified call for each tool and kind, the smallest list that completes the document. The
  // order of these calls does not matter, since no two compete for the same place.
  std::vector<protocol::PortalUserCallItem> all_six;
  for (const auto tool : {"WorkBuddy", "Codex", "Cherry Studio"}) {
    all_six.push_back(call(tool, std::string("p_") + tool, false, "verified"));
    all_six.push_back(call(tool, std::string("s_") + tool, true, "verified"));
  }
  // Only the last row fills all six places and changes the overall status; a single missing call,
  // id or proof leaves it "partial". The named tool is the one whose run is examined, while the
  // counts cover the whole document.
  const Case cases[] = {
      {"no calls", {}, "partial", 0, 0, "Codex", "partial", "missing", nullptr},
      {"a failed plain call is ignored; the verified streaming call links its proof",
       {call("Codex", "req_f", false, "verified", "failed"),
        call("Codex", "req_s", true, "verified")},
       "partial",
       1,
       1,
       "Codex",
       "partial",
       "missing",
       "/v1/portal/proofs/req_s/export"},
      {"OpenAI-compatible calls never appear",
       {call("OpenAI-compatible", "req_o", false, "verified"),
        call("OpenAI-compatible", "req_os", true, "verified")},
       "partial",
       0,
       0,
       "Codex",
       "partial",
       "missing",
       nullptr},
      {"an empty proof status reads as pending",
       {call("WorkBuddy", "req_p", false, "")},
       "partial",
       1,
       0,
       "WorkBuddy",
       "partial",
       "pending",
       nullptr},
      {"a verified status without a request id links nothing but still counts as verified",
       {call("WorkBuddy", "", true, "verified")},
       "partial",
       0,
       1,
       "WorkBuddy",
       "partial",
       "missing",
       nullptr},
      {"six verified calls are complete", all_six, "calls_complete_release_pending", 6, 6,
       "Cherry Studio", "calls_and_proofs_recorded", "verified",
       "/v1/portal/proofs/s_Cherry Studio/export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Version and time are arbitrary here, because none of the checks below read them.
    const Json doc = build_user_tool_evidence(c.items, "0.9.0", 42);
    EXPECT_EQ(doc.at("evidence_status"), c.evidence_status);
    EXPECT_EQ(doc.at("summary").at("request_id_count"), c.request_ids);
    EXPECT_EQ(doc.at("summary").at("proof_available_count"), c.proofs);
    // The three runs are present even when there are no calls, so an unused tool shows up as
    // "partial" and is not left out.
    ASSERT_EQ(doc.at("client_tool_runs").size(), 3u);
    const Json& run = run_of(doc, c.tool);
    EXPECT_EQ(run.at("status"), c.run_status);
    EXPECT_EQ(run.at("evidence").at("non_stream_proof_status"), c.non_stream_status);
    EXPECT_EQ(run.at("evidence").at("stream_proof_url"), c.stream_url);
    // Searching the whole text finds an excluded call in whatever member it might turn up.
    const std::string text = protocol::compact_json_text(doc);
    EXPECT_EQ(text.find("OpenAI-compatible"), std::string::npos);
    // One search covers both excluded ids, "req_o" and "req_os". Ids in the other rows must not
    // contain "req_o", or this check would fail for them.
    EXPECT_EQ(text.find("req_o"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessaron::relay::services::tool_evidence_test
