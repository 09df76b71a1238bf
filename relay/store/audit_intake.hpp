#pragma once

// Internal to the store: what happens once to every audit row after it is
// stored, whoever stored it. Its channel hash and model alias are copied
// from its document into their columns where the writer left them out (a
// program of an earlier version), and its usage goes into its account's
// running totals (usage_windows.hpp). A high-water row id marks how far
// the rows are taken in, so each row is taken in once: by the insert that
// stores it, together with any rows another program stored before it, or
// at the next start. Audit rows are records sealed into Merkle batches:
// nothing edits or removes them afterwards.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// The high-water row id, as an SQL expression.
extern const std::string_view AUDIT_INTAKE_MARK_SQL;

// The rows a shared write group takes in before its bodies while a backlog
// waits. Each check of an account with rows past the mark reads them one by
// one, so every call of that account pays for the backlog until it is taken
// in: a day's rows taken in at once stall one group, once, where a chunk of
// a thousand left each group of such calls seconds long and the backlog
// barely moving. The bound keeps a backlog of weeks from stalling a group
// for long.
inline constexpr std::int64_t GROUP_INTAKE_ROWS = 100'000;

// Takes in the rows past the mark, the oldest `limit` of them when given,
// and moves the mark past them; true when rows are left past it. Runs in
// the caller's write transaction.
bool take_in_audit_rows(Connection& db, std::optional<std::int64_t> limit = std::nullopt);

// Start-up: a file without the mark (written by an earlier version) gets
// every row's members copied and every row counted, once; any other file
// gets the rows taken in that other programs stored since, up to `limit`
// of them when given. True when rows are left for later.
bool keep_audit_intake(Connection& db, std::optional<std::int64_t> limit);

}  // namespace tessaron::relay::store
