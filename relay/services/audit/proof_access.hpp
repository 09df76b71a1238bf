#pragma once

// Who may see an audited call: the lookups behind the public audit routes,
// the proof a signed channel or a portal user may read, the proof exports a
// plan must grant, and the record of a user viewing their own proof.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/audit_plan_records.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

class AuditService;
class PlanService;

inline constexpr std::size_t CHANNEL_PROOF_EXPORT_LIMIT = 1000;

// The portal account asking, by what it is linked to: a user's relay
// account, or a channel operator's channel. An account of any other role
// carries neither.
struct ProofViewer {
  std::optional<std::string> account_id;
  std::optional<std::string> channel_id;
};

class ProofAccess {
 public:
  ProofAccess(store::RelayStore& store, AuditService& audit, PlanService& plans);

  // AuditEventNotFound when the relay holds no record of the id.
  store::AuditEventRow event(std::string_view request_id);
  // store::NotFoundError when the relay holds no record of the id.
  store::AuditVerification verify(std::string_view request_id);
  // Every report signing key the relay has used, for the trust anchor.
  std::vector<store::ReportSigningKeyRow> report_signing_keys();

  // AuditEventNotFound, or ProofAccessDenied unless the viewer's account
  // owns the event or its channel carried it.
  protocol::AuditProofResponse portal_proof(const ProofViewer& viewer, std::string_view request_id);
  // AuditEventNotFound, or ProofAccessDenied unless the channel carried it.
  protocol::AuditProofResponse channel_proof(std::string_view channel_id,
                                             std::string_view request_id);

  // The portal proof, then ProofExportNotAllowed unless the viewer's plan
  // (a user's after its subscription is brought up to date) grants
  // "single_proof_export"; a viewer linked to nothing is ProofAccessDenied.
  protocol::AuditProofResponse portal_proof_export(const ProofViewer& viewer,
                                                   std::string_view request_id);
  // The channel's proofs in [from, to], newest first, at most 1000, once the
  // channel's plan grants "batch_proof_export" (else ProofExportNotAllowed).
  std::vector<protocol::AuditProofResponse> channel_proof_export(std::string_view channel_id,
                                                                 std::optional<std::int64_t> from,
                                                                 std::optional<std::int64_t> to);
  // The same proofs once the plan grants "acceptance_report" (else
  // ProofReportNotAllowed).
  std::vector<protocol::AuditProofResponse> channel_report_proofs(std::string_view channel_id,
                                                                  std::optional<std::int64_t> from,
                                                                  std::optional<std::int64_t> to);

  // Records the account's "proof_viewed" activation event when the call is
  // its own; nothing otherwise.
  void note_proof_viewed(std::string_view account_id, std::string_view request_id,
                         std::string_view source);

 private:
  protocol::PlanInfo viewer_plan(const ProofViewer& viewer);
  std::vector<protocol::AuditProofResponse> channel_proofs(std::string_view channel_id,
                                                           std::optional<std::int64_t> from,
                                                           std::optional<std::int64_t> to);

  store::RelayStore& store_;
  AuditService& audit_;
  PlanService& plans_;
};

}  // namespace tessaron::relay::services
