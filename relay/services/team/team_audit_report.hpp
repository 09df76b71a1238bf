#pragma once

// The team's signed audit report: the month summary and the team's
// projects, optionally kept to one project, with an integrity block that
// hashes the report and signs the hash. Only masked display data and
// counts go in; no phone, prompt, reply, key or token.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/team_records.hpp"
#include "protocol/keys.hpp"
#include "relay/services/common/report_signer.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view TEAM_AUDIT_REPORT_FORMAT = "tessaron-team-audit-report-v1";
// Calls read for a report or its CSV.
inline constexpr std::int64_t TEAM_REPORT_CALL_LIMIT = 5000;

// The report over the store's month summary and the team's projects,
// `integrity` added last. A project id that names none of the projects
// throws TeamProjectNotFound.
nlohmann::ordered_json team_audit_report(const protocol::PortalUserTeamAuditResponse& summary,
                                         const std::vector<protocol::TeamProjectItem>& projects,
                                         const std::optional<std::string>& project_id,
                                         std::int64_t now, const ReportSigner& signer);

// The calls of the summary, kept to the project when one is given.
std::vector<protocol::TeamAuditCallItem> calls_of_project(
    const std::vector<protocol::TeamAuditCallItem>& calls,
    const std::optional<std::string>& project_id);

}  // namespace tessaron::relay::services
