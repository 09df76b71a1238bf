#pragma once

// A user's partial acceptance record for the known AI tools: for each, the
// first successful plain and streaming call and whether their proofs are
// verified, with links to the proof exports. Only request ids, statuses and
// flags go in: no prompt, answer, phone number, token or user agent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "protocol/api/portal_records.hpp"

namespace tessaron::relay::services {

// Calls newest first, as the call history lists them.
nlohmann::ordered_json build_user_tool_evidence(
    const std::vector<protocol::PortalUserCallItem>& items, std::string_view client_version,
    std::int64_t generated_at);

}  // namespace tessaron::relay::services
