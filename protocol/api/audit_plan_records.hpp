/*
 * Declares plain data structs whose members mirror the request and answer bodies, with no
 * behaviour beyond a static descriptor() that hands out the matching field table. Larger answers
 * are built by nesting smaller records by value or in vectors, so a nested struct is defined above
 * the one that holds it. Optional members can be null, while strings and vectors start empty and
 * the bool and integer members get explicit starting values. No struct checks its own contents, so
 * code that fills one directly has to keep its members consistent.
 */
#pragma once

// Bodies of the public audit routes (verifying a recorded call, reading its
// proof), the plan record that account, channel and workspace answers embed,
// the operator's plan change, the product catalogues and the public trust
// status. Field declarations live in audit_plan_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::protocol {

struct AuditVerifyRequest {
  std::string request_id;
  static const RecordDescriptor& descriptor();
};

struct AuditVerifyResponse {
  std::string request_id;
  std::string event_hash;
  std::optional<std::string> merkle_root;  // required; null until the event is batched
  // Starts false, so an answer that is never filled in reports the event as unverified.
  bool verified = false;
  static const RecordDescriptor& descriptor();
};

struct AuditProofStage {
  std::string code;
  std::string title;
  std::string status;
  std::optional<std::string> evidence;
  std::string note;
  static const RecordDescriptor& descriptor();
};

// One step of a Merkle inclusion proof: side "left" or "right", 64 hex digits.
struct AuditMerkleProofStep {
  // The side matters because hashing left then right gives a different parent from right then
  // left; swapping the two values breaks the path to the root.
  std::string side;
  std::string hash;
  static const RecordDescriptor& descriptor();
};

struct AuditProofResponse {
  std::string request_id;
  std::string status;
  std::string security_status;
  std::string event_hash;
  std::optional<std::string> merkle_root;  // required; null until the event is batched
  // Order is significant: each step is combined with the result of the one before it. The optional
  // keeps "no proof" (null) apart from a proof that is present but has no steps.
  std::optional<std::vector<AuditMerkleProofStep>> merkle_proof;
  bool merkle_verified = false;
  std::string model_alias;
  std::optional<std::string> gateway_key_id;
  std::optional<std::string> request_ciphertext_hash;
  std::optional<std::string> encrypted_response_hash;
  std::optional<std::string> client_upstream_hash;
  std::optional<std::string> channel_hash;
  std::string channel_visibility;
  std::string upstream_credential_mode;
  std::optional<std::string> upstream_receipt_status;
  std::optional<std::string> upstream_receipt_hash;
  std::optional<std::string> upstream_receipt_key_id;
  std::string plaintext_boundary;
  std::vector<AuditProofStage> stages;
  // Free-form object, so this type fixes none of its keys.
  std::optional<JsonObject> external_anchor;
  static const RecordDescriptor& descriptor();
};

// A subscriber's plan code, label and effective entitlements.
struct PlanInfo {
  std::string code;
  std::string label;
  // The compiler cannot check these keys, so renaming an entitlement means following it by hand
  // wherever it is read.
  JsonObject entitlements;
  static const RecordDescriptor& descriptor();
};

struct ProductEditionInfo {
  std::string code;
  std::string label;
  std::string audience;
  std::string positioning;
  JsonObject market_package;
  std::vector<std::string> user_side_access;
  std::vector<std::string> channel_side_access;
  std::vector<std::string> delivery_checks;
  JsonObject entitlements;
  static const RecordDescriptor& descriptor();
};

struct ProductVersionCatalogResponse {
  std::string format;
  std::string product;
  std::string runtime_version;
  std::string api_version;
  std::vector<std::string> compatible_tools;
  std::vector<std::string> distribution_targets;
  std::vector<std::string> upstream_targets;
  std::vector<ProductEditionInfo> editions;
  static const RecordDescriptor& descriptor();
};

struct ProductDeliveryObjectiveInfo {
  std::int64_t objective_item = 0;
  std::string code;
  std::string title;
  std::vector<std::string> local_checks;
  std::vector<std::string> recommended_smoke_checks;
  std::vector<std::string> external_evidence_required;
  std::vector<std::string> release_gates;
  static const RecordDescriptor& descriptor();
};

// `evidence` is a template of placeholders, not evidence itself.
struct ProductReleaseGateInfo {
  std::string gate;
  std::string title;
  std::vector<std::string> matrix_rows;
  JsonObject evidence;
  std::optional<std::string> optional_until;
  static const RecordDescriptor& descriptor();
};

struct ToolCompatibilityInfo {
  std::string tool_id;
  std::string tool_name;
  std::string provider_type;
  std::string local_contract_status;
  // Kept apart from the SSE flag below, so a tool can pass the plain contract while its streaming
  // contract is still unverified.
  bool non_streaming_contract_verified = false;
  bool sse_contract_verified = false;
  std::string upstream_native_streaming_status;
  std::string formal_release_status;
  std::vector<std::string> profile_checks;
  std::string acceptance_evidence_status;
  std::string acceptance_evidence_status_label;
  std::vector<std::string> acceptance_evidence_required;
  static const RecordDescriptor& descriptor();
};

struct ProductReleaseEvidenceInfo {
  std::string status;
  std::string status_label;
  std::string client_version;
  std::optional<std::string> published_at;
  std::optional<std::string> artifact_sha256;
  std::string manifest_url;
  std::string evidence_template_url;
  static const RecordDescriptor& descriptor();
};

// Repeats seven members of ProductVersionCatalogResponse as separate declarations instead of
// sharing a base, so a change to one shape does not carry over to the other.
struct ProductDeliveryReadinessResponse {
  std::string format;
  std::string product;
  std::string runtime_version;
  std::string api_version;
  std::vector<std::string> compatible_tools;
  std::vector<ToolCompatibilityInfo> tool_compatibility;
  // Held by value and not optional: the object is present even when its strings are empty, and
  // only its inner optionals can be null.
  ProductReleaseEvidenceInfo release_evidence;
  std::vector<std::string> distribution_targets;
  std::vector<std::string> upstream_targets;
  std::string evidence_template_url;
  std::string tool_configs_url;
  std::string manifest_url;
  std::vector<std::string> external_plan_command;
  std::vector<JsonObject> parallel_execution_lanes;
  std::vector<ProductDeliveryObjectiveInfo> objectives;
  std::vector<ProductReleaseGateInfo> release_gates;
  static const RecordDescriptor& descriptor();
};

struct PlanUpdateRequest {
  std::string plan_code;  // one of the seven plan codes
  // Null and an empty object are distinct values here, so a handler can tell overrides that were
  // not given from overrides given as empty.
  std::optional<JsonObject> entitlement_overrides;
  // Starts false, so a forced change has to be requested explicitly.
  bool force = false;
  static const RecordDescriptor& descriptor();
};

struct PlanUpdateResponse {
  std::string subject_type;
  std::string subject_id;
  PlanInfo plan;
  std::int64_t changed_at = 0;
  std::vector<std::string> disabled_route_ids;
  static const RecordDescriptor& descriptor();
};

struct PublicTrustServiceItem {
  std::string code;
  std::string label;
  std::string status;
  std::string status_label;
  std::string detail;
  static const RecordDescriptor& descriptor();
};

struct PublicTrustStatusResponse {
  // The one string in this header with a non-empty starting value, so a default-built answer
  // already carries its format tag; the format members of the catalogue answers must be filled in
  // by hand.
  std::string format = "tessaron-public-trust-status-v1";
  std::int64_t generated_at = 0;
  std::string overall_status;
  std::string overall_status_label;
  std::string notice;
  std::vector<PublicTrustServiceItem> services;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::protocol
