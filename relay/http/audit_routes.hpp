#pragma once

// Who may see an audited call: the public audit lookups with their layered
// access (public setting, operator, signed channel, portal session), the
// report signing key that reports point to, and the portal's proof exports
// (one proof, the channel's ZIP and its acceptance report).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;

inline constexpr std::string_view AUDIT_PROOF_FAILURE_LABEL = "audit-proof";
inline constexpr std::string_view PROOF_LOGIN_REQUIRED_DETAIL = "proof access requires login";
inline constexpr std::string_view PROOF_EXPORT_NOT_ALLOWED_DETAIL = "proof_export_not_allowed";
inline constexpr std::string_view PROOF_REPORT_NOT_ALLOWED_DETAIL = "proof_report_not_allowed";
inline constexpr std::string_view CHANNEL_NOT_LINKED_DETAIL = "channel account is not linked";
inline constexpr std::size_t CHANNEL_PROOF_EXPORT_LIMIT = 1000;

// AuditEventNotFound, or ProofAccessDenied unless the profile's linked
// account owns the event (role user) or its linked channel carried it (role
// channel).
protocol::AuditProofResponse authorized_portal_proof(const RelayRuntime& runtime,
                                                     const store::PortalAccountRow& profile,
                                                     std::string_view request_id);
protocol::AuditProofResponse authorized_channel_proof(const RelayRuntime& runtime,
                                                      std::string_view channel_id,
                                                      std::string_view request_id);
// The channel's events in [from, to], newest first, at most 1000.
std::vector<store::AuditEventRow> channel_proof_rows(const RelayRuntime& runtime,
                                                     std::string_view channel_id,
                                                     std::optional<std::int64_t> from,
                                                     std::optional<std::int64_t> to);

void register_audit_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
