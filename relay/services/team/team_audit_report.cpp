/*
 * Builds the JSON audit report of a team, or of one of its projects, and signs it. The requested
 * project is looked up first, and the resulting pointer decides whether scope, totals, members and
 * projects describe the team or that project, while the calls are filtered by project id. Once
 * those sections are in place, report_integrity hashes the report and signs a small payload
 * holding the digest. Its result is attached last, so the digest covers everything except the
 * integrity section.
 */
#include "relay/services/team/team_audit_report.hpp"

#include <nlohmann/json.hpp>

#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/signature.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {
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

// Absent values are written as null instead of being left out, so the key is there in every row.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_int(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::vector<protocol::TeamAuditCallItem> calls_of_project(
    const std::vector<protocol::TeamAuditCallItem>& calls,
    const std::optional<std::string>& project_id) {
  // Without a project the list is copied whole. An id that no call carries gives an empty list,
  // not an error; selected_project is what rejects unknown projects.
  if (!project_id) return calls;
  std::vector<protocol::TeamAuditCallItem> out;
  for (const auto& call : calls) {
    if (call.project_id == project_id) out.push_back(call);
  }
  return out;
}

namespace {

// The project a report is narrowed to, or none for the whole team.
const protocol::TeamProjectItem* selected_project(
    const std::vector<protocol::TeamProjectItem>& projects,
    const std::optional<std::string>& project_id) {
  // Points into the caller's vector, which must stay in place while the report is built.
  const protocol::TeamProjectItem* selected = nullptr;
  if (project_id) {
    for (const auto& project : projects) {
      // The loop does not stop at a match, so if an id occurred twice the later project would be
      // chosen.
      if (project.project_id == *project_id) selected = &project;
    }
    if (selected == nullptr) throw TeamProjectNotFound(*project_id);
  }
  return selected;
}

// The members' rows; a report on one project names none of them.
Json member_items(const protocol::PortalUserTeamAuditResponse& summary,
                  const protocol::TeamProjectItem* selected) {
  Json members = Json::array();
  // For a single project the array stays empty, but the report still has its "members" key.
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
  return members;
}

Json project_items(const std::vector<protocol::TeamProjectItem>& projects,
                   const protocol::TeamProjectItem* selected) {
  Json items = Json::array();
  for (const auto& project : projects) {
    // Compares addresses, not ids, so projects must be the same vector that selected points into.
    // With a copy, nothing would match and the list would come out empty.
    if (selected && &project != selected) continue;
    items.push_back({{"project_id", project.project_id},
                     {"name", project.name},
                     {"member_count", project.members.size()},
                     {"request_count", project.request_count},
                     {"token_usage", project.monthly_token_used},
                     {"failed_request_count", project.failed_request_count},
                     {"monthly_token_budget", project.monthly_token_budget}});
  }
  return items;
}

Json call_items(const std::vector<protocol::TeamAuditCallItem>& calls) {
  Json items = Json::array();
  for (const auto& call : calls) {
    // Fields are copied one by one, so a new member of TeamAuditCallItem stays out of the report
    // until it is added here. The redaction flags in team_audit_report must still hold for
    // whatever is added.
    items.push_back({{"request_id", call.request_id},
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
  return items;
}

// The digest of the report as written and the signature over it, with what
// a reader needs to check the signature.
Json report_integrity(const Json& report, std::int64_t now, const std::string& team_id_hash,
                      const ReportSigner& signer) {
  // Hashes the canonical text, not the text as delivered. A reader removes "integrity", writes the
  // rest in the same canonical form and compares the digests.
  const std::string report_sha256 =
      protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(report)));
  // The format, time and team hash repeat what the report says, so the signature ties the digest
  // to them directly. A reader should compare them with the report's own fields as well.
  Json signed_payload = {{"format", TEAM_AUDIT_REPORT_FORMAT},
                         {"generated_at", now},
                         {"team_id_hash", team_id_hash},
                         {"report_sha256", report_sha256}};
  Json integrity = Json::object();
  integrity["report_sha256"] = report_sha256;
  integrity["signature_algorithm"] = "ed25519";
  integrity["signature_key_id"] = signer.key_id;
  integrity["signature_public_key"] = signer.public_key;
  // Has to come before the move below, which gives the payload away; signing afterwards would sign
  // an emptied value.
  integrity["signature"] = protocol::sign_json(signer.private_key, signed_payload);
  integrity["signed_payload"] = std::move(signed_payload);
  integrity["trust_anchor_url"] = kTrustAnchorUrl;
  // Status and notice both follow signer.persistent and must be changed together. The signature is
  // made in the same way in either case; only what the reader is told about the key differs.
  integrity["trust_status"] = signer.persistent ? kPersistentStatus : kUnpinnedStatus;
  integrity["trust_notice"] = signer.persistent ? kPersistentNotice : kUnpinnedNotice;
  return integrity;
}

}  // namespace

Json team_audit_report(const protocol::PortalUserTeamAuditResponse& summary,
                       const std::vector<protocol::TeamProjectItem>& projects,
                       const std::optional<std::string>& project_id, std::int64_t now,
                       const ReportSigner& signer) {
  // Done first, so an unknown project throws before any calls are copied or anything is signed.
  const protocol::TeamProjectItem* selected = selected_project(projects, project_id);
  const auto calls = calls_of_project(summary.recent_calls, project_id);
  // The report carries this hash in place of the team id, both in the team section and in the
  // signed payload.
  const std::string team_id_hash = id_hash(summary.team_id);

  Json report = Json::object();
  report["format"] = TEAM_AUDIT_REPORT_FORMAT;
  // The same now is used here, in the window and in the signed payload, so the three times agree.
  report["generated_at"] = now;
  report["team"] = {{"team_id_hash", team_id_hash}, {"name", summary.team_name}};
  report["window"] = {{"month_start", summary.month_start}, {"generated_at", now}};
  // project_id and selected are either both set or both empty, because selected_project throws on
  // an id it cannot find. The type therefore always fits the id beside it.
  report["scope"] = {{"type", selected ? "project" : "team"},
                     {"project_id", optional_text(project_id)},
                     {"project_name", selected ? Json(selected->name) : Json(nullptr)}};
  // The totals come from stored counters, while included_call_count is the length of the call list
  // below. A project with 500 requests of which 20 are among the recent calls shows 500 and 20.
  report["summary"] = {
      {"request_count", selected ? selected->request_count : summary.request_count},
      {"token_usage", selected ? selected->monthly_token_used : summary.token_usage},
      {"failed_request_count",
       selected ? selected->failed_request_count : summary.failed_request_count},
      {"included_call_count", calls.size()}};
  report["members"] = member_items(summary, selected);
  report["projects"] = project_items(projects, selected);
  report["calls"] = call_items(calls);
  // Fixed statements, not the result of a scan. Whoever adds a field to the sections above has to
  // check that each one still holds.
  report["redaction"] = {{"contains_phone", false},
                         {"contains_plaintext_prompts", false},
                         {"contains_plaintext_responses", false},
                         {"contains_api_keys", false},
                         {"contains_tokens", false},
                         {"contains_user_agent", false},
                         {"contains_internal_credential_hashes", false}};

  // Computed while the report has no "integrity" key. A field added to the report after this line
  // would not be covered, and a reader's digest would no longer match.
  Json integrity = report_integrity(report, now, team_id_hash, signer);
  report["integrity"] = std::move(integrity);
  return report;
}

}  // namespace tessaron::relay::services
