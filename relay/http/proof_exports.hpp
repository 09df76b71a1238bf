#pragma once

// What a channel operator or a user downloads about audited calls: one
// call's proof package, the channel's ZIP of proofs and its acceptance
// report. The builders here are pure; the routes read the rows.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/channel_records.hpp"

namespace tessaron::relay::http {

inline constexpr std::string_view PROOF_EXPORT_FORMAT = "keelwire-relay-proof-v1";
inline constexpr std::string_view PROOF_ACCEPTANCE_REPORT_FORMAT =
    "tessaron-proof-acceptance-report-v1";
inline constexpr std::string_view PROOF_ZIP_README_TITLE = "# Tessaron Proof Export";
inline constexpr std::string_view PROOF_ZIP_README_TEXT =
    "This archive contains sanitized verification records for routed AI calls. It does not "
    "contain prompts, responses, API keys, account tokens, or channel keys.";
inline constexpr std::string_view PROOF_VERIFIER_COMMAND = "keelwire-proof-verify proof.json --json";
inline constexpr std::string_view CHANNEL_SECURITY_STATEMENT =
    "Channels only process ciphertext and routing metadata. Tessaron performs temporary plaintext "
    "handling inside the trusted boundary and immediately re-encrypts model responses for the user "
    "side.";

// The proof's fields plus the local hashes and checks a verifier reads.
nlohmann::ordered_json proof_export_package(const protocol::AuditProofResponse& proof);

// proofs.jsonl, checksums.txt, README.md and verification-guide.md, in that
// order, stamped with `now`. ExportRefused when any one proof holds a
// token-shaped secret: the whole archive is refused.
std::string build_channel_proof_zip(std::string_view channel_hash,
                                    const std::vector<protocol::AuditProofResponse>& proofs,
                                    std::int64_t now);

nlohmann::ordered_json build_channel_proof_report_payload(
    std::string_view channel_hash, std::optional<std::int64_t> from, std::optional<std::int64_t> to,
    const std::vector<protocol::ChannelModelRouteItem>& routes,
    const std::vector<protocol::AuditProofResponse>& proofs, std::int64_t now);

}  // namespace tessaron::relay::http
