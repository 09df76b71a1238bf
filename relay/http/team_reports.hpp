#pragma once

// The team's audit material as the portal serves it: the report's page and
// the calls' CSV. The signed report itself, the masked phone and the
// project refusal are the team service's; they are named here too for the
// routes and tests that use them beside the page.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "protocol/api/team_records.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/team/team_audit_report.hpp"
#include "relay/services/team/team_service.hpp"

namespace tessaron::relay::http {

using services::calls_of_project;
using services::HIDDEN_PHONE_HINT;
using services::masked_phone;
using services::ReportSigner;
using services::team_audit_report;
using services::TEAM_AUDIT_REPORT_FORMAT;
using services::TEAM_PROJECT_NOT_FOUND_DETAIL;
using services::TEAM_REPORT_CALL_LIMIT;
using services::TeamProjectNotFound;

inline constexpr std::size_t TEAM_REPORT_PAGE_CALLS = 100;

// The calls as the team CSV (mark, header, one row per call).
std::string team_audit_csv(const std::vector<protocol::TeamAuditCallItem>& calls);

// The page of a built report.
std::string build_team_audit_report_html(const nlohmann::ordered_json& report);

}  // namespace tessaron::relay::http
