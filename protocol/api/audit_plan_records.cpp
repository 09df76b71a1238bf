/*
 * Builds the field tables for audit proofs, plans, product delivery information and the public
 * trust status. Each descriptor() fills a function-local static on its first call and hands out
 * that one table afterwards, so no table depends on the order in which source files are
 * initialised. Rows marked has_default may be left out of a body, and the others have to be
 * present. The list of plan codes in PlanUpdateRequest is the only rule on a value here; statuses,
 * hashes and labels carry no limit of their own, so the code that fills them decides what they
 * hold.
 */
#include "protocol/api/audit_plan_records.hpp"

namespace tessaron::protocol {

// The request id is the whole question. The caller sends no hash to compare, and gets the recorded
// ones back in AuditVerifyResponse.
const RecordDescriptor& AuditVerifyRequest::descriptor() {
  using R = AuditVerifyRequest;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AuditVerifyRequest", {
                                                        field<&R::request_id>("request_id"),
                                                    });
  return d;
}

// All four rows are required, so even an answer with verified false has to name the event hash and
// the root it was checked against.
const RecordDescriptor& AuditVerifyResponse::descriptor() {
  using R = AuditVerifyResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AuditVerifyResponse", {
                                                         field<&R::request_id>("request_id"),
                                                         field<&R::event_hash>("event_hash"),
                                                         field<&R::merkle_root>("merkle_root"),
                                                         field<&R::verified>("verified"),
                                                     });
  return d;
}

// evidence may be left out, but note may not, so a stage without evidence still has to say
// something about itself. status is free text as far as this table goes, with no fixed list of
// values.
const RecordDescriptor& AuditProofStage::descriptor() {
  using R = AuditProofStage;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AuditProofStage", {
                                                     field<&R::code>("code"),
                                                     field<&R::title>("title"),
                                                     field<&R::status>("status"),
                                                     field<&R::evidence>("evidence").has_default(),
                                                     field<&R::note>("note"),
                                                 });
  return d;
}

// A step needs both rows. Hashing a pair in a Merkle tree depends on which value comes first, so a
// hash without its side could not be used to climb towards the root. In a plain binary tree a
// proof has one step per level, for example 3 steps for 8 leaves.
const RecordDescriptor& AuditMerkleProofStep::descriptor() {
  using R = AuditMerkleProofStep;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AuditMerkleProofStep", {
                                                          field<&R::side>("side"),
                                                          field<&R::hash>("hash"),
                                                      });
  return d;
}

// Of the 21 rows, 10 have defaults: the proof steps, the key id, the request, response,
// client-upstream and channel hashes, the three receipt rows and the external anchor. An event
// that lacks those pieces can thus still be reported. The event hash, the root and merkle_verified
// are required, so the result of the check can't be dropped without notice. The proof steps may be
// missing because a tree with a single leaf commonly needs none, its root being the leaf itself.
const RecordDescriptor& AuditProofResponse::descriptor() {
  using R = AuditProofResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AuditProofResponse",
      {
          field<&R::request_id>("request_id"),
          field<&R::status>("status"),
          field<&R::security_status>("security_status"),
          field<&R::event_hash>("event_hash"),
          field<&R::merkle_root>("merkle_root"),
          field<&R::merkle_proof>("merkle_proof").has_default(),
          field<&R::merkle_verified>("merkle_verified"),
          field<&R::model_alias>("model_alias"),
          field<&R::gateway_key_id>("gateway_key_id").has_default(),
          field<&R::request_ciphertext_hash>("request_ciphertext_hash").has_default(),
          field<&R::encrypted_response_hash>("encrypted_response_hash").has_default(),
          field<&R::client_upstream_hash>("client_upstream_hash").has_default(),
          field<&R::channel_hash>("channel_hash").has_default(),
          field<&R::channel_visibility>("channel_visibility"),
          field<&R::upstream_credential_mode>("upstream_credential_mode"),
          field<&R::upstream_receipt_status>("upstream_receipt_status").has_default(),
          field<&R::upstream_receipt_hash>("upstream_receipt_hash").has_default(),
          field<&R::upstream_receipt_key_id>("upstream_receipt_key_id").has_default(),
          field<&R::plaintext_boundary>("plaintext_boundary"),
          field<&R::stages>("stages"),
          field<&R::external_anchor>("external_anchor").has_default(),
      });
  return d;
}

// A small record used inside others, such as the optional plan of an account summary. When a plan
// is given its entitlements must come with it; only the enclosing record can leave the plan out as
// a whole.
const RecordDescriptor& PlanInfo::descriptor() {
  using R = PlanInfo;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("PlanInfo", {
                                              field<&R::code>("code"),
                                              field<&R::label>("label"),
                                              field<&R::entitlements>("entitlements"),
                                          });
  return d;
}

// Describes one product edition. No row has a default, so a new edition has to fill in all nine,
// including its delivery checks and entitlements. code and entitlements carry the same names as in
// PlanInfo, but the two tables are separate and a change to one does not reach the other.
const RecordDescriptor& ProductEditionInfo::descriptor() {
  using R = ProductEditionInfo;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ProductEditionInfo", {
                                field<&R::code>("code"),
                                field<&R::label>("label"),
                                field<&R::audience>("audience"),
                                field<&R::positioning>("positioning"),
                                field<&R::market_package>("market_package"),
                                field<&R::user_side_access>("user_side_access"),
                                field<&R::channel_side_access>("channel_side_access"),
                                field<&R::delivery_checks>("delivery_checks"),
                                field<&R::entitlements>("entitlements"),
                            });
  return d;
}

// Seven of these eight rows, all but editions, appear under the same names in
// ProductDeliveryReadinessResponse. They are written out in both tables instead of coming from a
// shared helper, so a renamed or added row has to be repeated there by hand.
const RecordDescriptor& ProductVersionCatalogResponse::descriptor() {
  using R = ProductVersionCatalogResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ProductVersionCatalogResponse", {
                                           field<&R::format>("format"),
                                           field<&R::product>("product"),
                                           field<&R::runtime_version>("runtime_version"),
                                           field<&R::api_version>("api_version"),
                                           field<&R::compatible_tools>("compatible_tools"),
                                           field<&R::distribution_targets>("distribution_targets"),
                                           field<&R::upstream_targets>("upstream_targets"),
                                           field<&R::editions>("editions"),
                                       });
  return d;
}

// Keeps checks that can be run locally, recommended smoke checks and evidence from outside in
// separate rows, so a reader can see which kind is still open. All seven rows are required, so an
// objective with nothing to show for one of them still has to send that row.
const RecordDescriptor& ProductDeliveryObjectiveInfo::descriptor() {
  using R = ProductDeliveryObjectiveInfo;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ProductDeliveryObjectiveInfo",
      {
          field<&R::objective_item>("objective_item"),
          field<&R::code>("code"),
          field<&R::title>("title"),
          field<&R::local_checks>("local_checks"),
          field<&R::recommended_smoke_checks>("recommended_smoke_checks"),
          field<&R::external_evidence_required>("external_evidence_required"),
          field<&R::release_gates>("release_gates"),
      });
  return d;
}

// optional_until is the only row that may be left out, so a gate can be listed without any such
// mark. The matrix rows and the evidence have to be given for each gate.
const RecordDescriptor& ProductReleaseGateInfo::descriptor() {
  using R = ProductReleaseGateInfo;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ProductReleaseGateInfo", {
                                    field<&R::gate>("gate"),
                                    field<&R::title>("title"),
                                    field<&R::matrix_rows>("matrix_rows"),
                                    field<&R::evidence>("evidence"),
                                    field<&R::optional_until>("optional_until").has_default(),
                                });
  return d;
}

// The non-streaming and SSE contract results are two rows, since a tool can pass one and not the
// other. The local contract, native upstream streaming, the formal release and the acceptance
// evidence each have a status row of their own, so progress on one says nothing about the rest.
// acceptance_evidence_status and its label are both sent and nothing here derives one from the
// other, so they have to be set together.
const RecordDescriptor& ToolCompatibilityInfo::descriptor() {
  using R = ToolCompatibilityInfo;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ToolCompatibilityInfo",
      {
          field<&R::tool_id>("tool_id"),
          field<&R::tool_name>("tool_name"),
          field<&R::provider_type>("provider_type"),
          field<&R::local_contract_status>("local_contract_status"),
          field<&R::non_streaming_contract_verified>("non_streaming_contract_verified"),
          field<&R::sse_contract_verified>("sse_contract_verified"),
          field<&R::upstream_native_streaming_status>("upstream_native_streaming_status"),
          field<&R::formal_release_status>("formal_release_status"),
          field<&R::profile_checks>("profile_checks"),
          field<&R::acceptance_evidence_status>("acceptance_evidence_status"),
          field<&R::acceptance_evidence_status_label>("acceptance_evidence_status_label"),
          field<&R::acceptance_evidence_required>("acceptance_evidence_required"),
      });
  return d;
}

// published_at and artifact_sha256 have defaults, which lets a release that is not yet published
// be described without a made-up date or digest. The status, the client version and both URLs are
// needed even then.
const RecordDescriptor& ProductReleaseEvidenceInfo::descriptor() {
  using R = ProductReleaseEvidenceInfo;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ProductReleaseEvidenceInfo", {
                                        field<&R::status>("status"),
                                        field<&R::status_label>("status_label"),
                                        field<&R::client_version>("client_version"),
                                        field<&R::published_at>("published_at").has_default(),
                                        field<&R::artifact_sha256>("artifact_sha256").has_default(),
                                        field<&R::manifest_url>("manifest_url"),
                                        field<&R::evidence_template_url>("evidence_template_url"),
                                    });
  return d;
}

// Gathers the 16 parts of the delivery report, and none has a default, so a caller gets either the
// full picture or an invalid record. evidence_template_url and manifest_url also occur in
// ProductReleaseEvidenceInfo; the table does not tie the two places together, so whoever fills the
// answer has to keep them equal.
const RecordDescriptor& ProductDeliveryReadinessResponse::descriptor() {
  using R = ProductDeliveryReadinessResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("ProductDeliveryReadinessResponse",
                              {
                                  field<&R::format>("format"),
                                  field<&R::product>("product"),
                                  field<&R::runtime_version>("runtime_version"),
                                  field<&R::api_version>("api_version"),
                                  field<&R::compatible_tools>("compatible_tools"),
                                  field<&R::tool_compatibility>("tool_compatibility"),
                                  field<&R::release_evidence>("release_evidence"),
                                  field<&R::distribution_targets>("distribution_targets"),
                                  field<&R::upstream_targets>("upstream_targets"),
                                  field<&R::evidence_template_url>("evidence_template_url"),
                                  field<&R::tool_configs_url>("tool_configs_url"),
                                  field<&R::manifest_url>("manifest_url"),
                                  field<&R::external_plan_command>("external_plan_command"),
                                  field<&R::parallel_execution_lanes>("parallel_execution_lanes"),
                                  field<&R::objectives>("objectives"),
                                  field<&R::release_gates>("release_gates"),
                              });
  return d;
}

// plan_code must be one of seven codes: three for users, three for channels and one for private
// deployment. A new plan is refused here until its code is added to this list. The other two rows
// may be left out, so a body with only plan_code set to user_pro is complete.
const RecordDescriptor& PlanUpdateRequest::descriptor() {
  using R = PlanUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PlanUpdateRequest",
      {
          field<&R::plan_code>("plan_code")
              .pattern_one_of({"user_free", "user_pro", "user_team", "channel_pilot",
                               "channel_standard", "channel_growth_enterprise",
                               "private_deployment"}),
          field<&R::entitlement_overrides>("entitlement_overrides").has_default(),
          field<&R::force>("force").has_default(),
      });
  return d;
}

// The subject is named by a type and an id together, because users and channels both have plans
// and an id alone would not say which is meant. disabled_route_ids has a default, so a change that
// switched off no routes need not mention them.
const RecordDescriptor& PlanUpdateResponse::descriptor() {
  using R = PlanUpdateResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PlanUpdateResponse", {
                                field<&R::subject_type>("subject_type"),
                                field<&R::subject_id>("subject_id"),
                                field<&R::plan>("plan"),
                                field<&R::changed_at>("changed_at"),
                                field<&R::disabled_route_ids>("disabled_route_ids").has_default(),
                            });
  return d;
}

// Every row is required, including the label and the detail, so a service can't be listed with a
// bare status code. As elsewhere, status and status_label are independent values that the filling
// code has to keep matched.
const RecordDescriptor& PublicTrustServiceItem::descriptor() {
  using R = PublicTrustServiceItem;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("PublicTrustServiceItem", {
                                                            field<&R::code>("code"),
                                                            field<&R::label>("label"),
                                                            field<&R::status>("status"),
                                                            field<&R::status_label>("status_label"),
                                                            field<&R::detail>("detail"),
                                                        });
  return d;
}

// format has a default here, unlike in the two product answers above, where it has to be given.
// The overall status is a row of its own and is not worked out from services in this table, so the
// code that builds the answer must make sure the two agree.
const RecordDescriptor& PublicTrustStatusResponse::descriptor() {
  using R = PublicTrustStatusResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicTrustStatusResponse", {
                                       field<&R::format>("format").has_default(),
                                       field<&R::generated_at>("generated_at"),
                                       field<&R::overall_status>("overall_status"),
                                       field<&R::overall_status_label>("overall_status_label"),
                                       field<&R::notice>("notice"),
                                       field<&R::services>("services"),
                                   });
  return d;
}

}  // namespace tessaron::protocol
