/*
 * Guards audit proofs: it finds the event, checks that the asker is tied to it, checks the plan
 * where an export needs one, and only then returns what AuditService packages. Single-proof reads
 * go through event(), so an unknown id fails before the ownership test. Batch reads select rows by
 * the channel's hash and share channel_proofs, which leaves the plan check to its callers. The
 * store and both services are held by reference and must outlive this object.
 */
#include "relay/services/audit/proof_access.hpp"

#include "relay/plans/plans.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/audit/audit_service.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

ProofAccess::ProofAccess(store::RelayStore& store, AuditService& audit, PlanService& plans)
    : store_(store), audit_(audit), plans_(plans) {}

store::AuditEventRow ProofAccess::event(std::string_view request_id) {
  auto row = store_.get_audit_event(request_id);
  if (!row) throw AuditEventNotFound(std::string(request_id));
  // *row is an lvalue, so without the move the whole event row would be copied.
  return std::move(*row);
}

store::AuditVerification ProofAccess::verify(std::string_view request_id) {
  return store_.verify_audit_event(request_id);
}

std::vector<store::ReportSigningKeyRow> ProofAccess::report_signing_keys() {
  return store_.report_signing_keys();
}

protocol::AuditProofResponse ProofAccess::portal_proof(const ProofViewer& viewer,
                                                       std::string_view request_id) {
  const auto row = event(request_id);
  // Either link is enough. The account is compared directly with the tenant, but the event holds
  // only a hash of its channel, so the viewer's channel id is hashed before comparing. An event
  // without a channel hash can match by account only.
  const bool allowed = (viewer.account_id && *viewer.account_id == row.tenant_id) ||
                       (viewer.channel_id && row.channel_id_hash &&
                        id_hash(*viewer.channel_id) == *row.channel_id_hash);
  if (!allowed) throw ProofAccessDenied(std::string(request_id));
  return audit_.proof_package(request_id);
}

protocol::AuditProofResponse ProofAccess::channel_proof(std::string_view channel_id,
                                                        std::string_view request_id) {
  const auto row = event(request_id);
  // An event that has no channel hash is refused too; testing for it first also keeps the
  // dereference valid.
  if (!row.channel_id_hash || *row.channel_id_hash != id_hash(channel_id)) {
    throw ProofAccessDenied(std::string(request_id));
  }
  return audit_.proof_package(request_id);
}

protocol::PlanInfo ProofAccess::viewer_plan(const ProofViewer& viewer) {
  // The channel link wins when a viewer has both, so the channel's plan decides, even if
  // portal_proof let the viewer in through the account.
  if (viewer.channel_id) return plans_.channel_plan(*viewer.channel_id);
  if (viewer.account_id) return plans_.current_account_plan(*viewer.account_id);
  throw ProofAccessDenied("profile");
}

protocol::AuditProofResponse ProofAccess::portal_proof_export(const ProofViewer& viewer,
                                                              std::string_view request_id) {
  // Ownership is settled before the plan, so someone else's proof gives ProofAccessDenied and not
  // a plan refusal. This call also turns away a viewer with neither link before viewer_plan is
  // reached.
  auto proof = portal_proof(viewer, request_id);
  if (!plans::plan_grants(viewer_plan(viewer), "single_proof_export")) {
    throw ProofExportNotAllowed(std::string(request_id));
  }
  return proof;
}

// Does no plan check itself: a new caller has to test its own entitlement first, as
// channel_proof_export and channel_report_proofs do. With no matching events the result is an
// empty list, not an error.
std::vector<protocol::AuditProofResponse> ProofAccess::channel_proofs(
    std::string_view channel_id, std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  std::vector<protocol::AuditProofResponse> proofs;
  for (const auto& row : store_.audit_events_for_channel(
           id_hash(channel_id), from, to, static_cast<std::int64_t>(CHANNEL_PROOF_EXPORT_LIMIT))) {
    // Packages are built one at a time, so an exception on one row abandons the whole batch.
    proofs.push_back(audit_.proof_package(row.request_id));
  }
  return proofs;
}

std::vector<protocol::AuditProofResponse> ProofAccess::channel_proof_export(
    std::string_view channel_id, std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  if (!plans::plan_grants(plans_.channel_plan(channel_id), "batch_proof_export")) {
    throw ProofExportNotAllowed(std::string(channel_id));
  }
  return channel_proofs(channel_id, from, to);
}

std::vector<protocol::AuditProofResponse> ProofAccess::channel_report_proofs(
    std::string_view channel_id, std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  if (!plans::plan_grants(plans_.channel_plan(channel_id), "acceptance_report")) {
    throw ProofReportNotAllowed(std::string(channel_id));
  }
  return channel_proofs(channel_id, from, to);
}

void ProofAccess::note_proof_viewed(std::string_view account_id, std::string_view request_id,
                                    std::string_view source) {
  const auto row = store_.get_audit_event(request_id);
  // A missing event or another account's event is ignored silently, unlike the proof reads, which
  // throw.
  if (!row || row->tenant_id != account_id) return;
  store_.record_user_activation_event(account_id, store::ACTIVATION_PROOF_VIEWED, source, "",
                                      request_id);
}

}  // namespace tessaron::relay::services
