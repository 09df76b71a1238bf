#pragma once

// Internal to the store: the start-up sequence that creates and upgrades the
// database file at every construction.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/random_source.hpp"
#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// Runs every step on `db`. There is no version table: each step is
// idempotent, so a start that stopped part-way is completed by the next.
// Takes in at most `intake_rows` audit rows other programs stored (none
// given: all); true when it left some.
bool run_startup(Connection& db, platform::RandomSource& random,
                 std::string_view default_route_endpoint,
                 std::optional<std::int64_t> intake_rows = std::nullopt);

}  // namespace tessaron::relay::store
