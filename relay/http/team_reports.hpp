#pragma once

// The team's audit material: the masked phone shown for members and
// invitations, the signed team audit report, its CSV and its page.

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/team_records.hpp"
#include "protocol/keys.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

inline constexpr std::string_view TEAM_AUDIT_REPORT_FORMAT = "tessaron-team-audit-report-v1";
inline constexpr std::string_view HIDDEN_PHONE_HINT = "手机号已隐藏";
inline constexpr std::string_view TEAM_PROJECT_NOT_FOUND_DETAIL = "team project not found";
inline constexpr std::int64_t TEAM_REPORT_CALL_LIMIT = 5000;
inline constexpr std::size_t TEAM_REPORT_PAGE_CALLS = 100;

// The first three and last four characters around "****"; shorter than
// seven characters, the hidden-phone text.
std::string masked_phone(std::string_view phone);

class TeamProjectNotFound : public std::exception {
 public:
  const char* what() const noexcept override { return "TeamProjectNotFound"; }
};

// Who signs a report, as the runtime holds it.
struct ReportSigner {
  const protocol::Ed25519PrivateKey& private_key;
  std::string key_id;
  std::string public_key;
  bool persistent = false;
};

// The report over the store's month summary and the team's projects,
// `integrity` added last. A project id that names none of the projects
// throws TeamProjectNotFound.
nlohmann::ordered_json team_audit_report(const protocol::PortalUserTeamAuditResponse& summary,
                                         const std::vector<protocol::TeamProjectItem>& projects,
                                         const std::optional<std::string>& project_id,
                                         std::int64_t now, const ReportSigner& signer);

// Reads the summary (up to 5000 calls) and the projects with the actor as
// admin, then builds and signs the report.
nlohmann::ordered_json build_team_audit_report_payload(const RelayRuntime& runtime,
                                                       std::string_view team_id,
                                                       std::int64_t actor_portal_account_id,
                                                       const std::optional<std::string>& project_id);

// The calls of the summary, kept to the project when one is given, as the
// team CSV (mark, header, one row per call).
std::string team_audit_csv(const std::vector<protocol::TeamAuditCallItem>& calls);
std::vector<protocol::TeamAuditCallItem> calls_of_project(
    const std::vector<protocol::TeamAuditCallItem>& calls,
    const std::optional<std::string>& project_id);

// The page of a built report.
std::string build_team_audit_report_html(const nlohmann::ordered_json& report);

}  // namespace tessaron::relay::http
