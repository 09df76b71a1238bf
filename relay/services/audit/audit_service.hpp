#pragma once

// Proof packages: what each hop of one chat call saw, built from the call's
// stored audit record and its Merkle proof. Only hashes and labels leave
// here; who may read a package is the routes' decision.

#include <string>
#include <string_view>

#include "protocol/api/audit_plan_records.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::string_view PROOF_CHANNEL_VISIBILITY = "ciphertext_only_request_and_response";
inline constexpr std::string_view PROOF_PLAINTEXT_BOUNDARY =
    "inside_secure_gateway_before_final_model_call";

// The record's mode when it names one; otherwise by whether the caller
// brought its own upstream.
std::string credential_mode(bool has_client_upstream);
std::string trusted_model_stage_status(std::string_view receipt_status);
std::string_view trusted_model_stage_note(std::string_view receipt_status,
                                          bool has_client_upstream);

class AuditService {
 public:
  explicit AuditService(store::RelayStore& store);

  // AuditEventNotFound when the relay holds no record of the id.
  protocol::AuditProofResponse proof_package(std::string_view request_id);

 private:
  store::RelayStore& store_;
};

}  // namespace tessaron::relay::services
