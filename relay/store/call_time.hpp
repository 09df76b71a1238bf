#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace tessaron::relay::store {

// When an audited call was made, as every call list shows it: the
// document's `request_started_at`, else its `timestamp`, each read as a
// tolerant integer; when neither reads or the value is 0, the record's own
// `created_at` (documents of older connectors carry neither).
std::int64_t call_requested_at(const nlohmann::json& event, std::int64_t created_at);

}  // namespace tessaron::relay::store
