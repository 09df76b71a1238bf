#pragma once

// The operator audit trail's one writer. Metadata is sanitised before it is
// stored, so a secret passed by mistake leaves only whether it was set.
// Every writer of operator events (this library and the HTTP layer) puts a
// secret only under one of SECRET_METADATA_NAMES, a name ending in "_secret"
// or "_password", or as a digest under a name ending in "_hash".

#include <array>
#include <string_view>

#include "protocol/record.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

inline constexpr std::array<std::string_view, 8> SECRET_METADATA_NAMES = {
    "secret",       "api_key",      "password",      "channel_key",
    "access_token", "vendor_token", "client_secret", "upstream_api_key",
};

inline constexpr std::string_view DEFAULT_OPERATION_ACTOR = "system";
inline constexpr std::string_view DEFAULT_OPERATION_SOURCE = "unknown";

// Drops null and empty-text members first; then a name ending in "_hash"
// (any case) keeps its value; then a secret name becomes true or false by
// whether its value was set; everything else stays.
protocol::JsonObject sanitize_operation_metadata(const protocol::JsonObject& metadata);

store::OperatorAuditEventRow record_operation(store::RelayStore& store, std::string_view event_type,
                                              std::string_view actor, std::string_view source,
                                              std::string_view target_type,
                                              std::string_view target_id,
                                              const protocol::JsonObject& metadata);

}  // namespace tessaron::relay::services
