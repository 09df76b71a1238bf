#pragma once

// Internal to the store: the rate-limit and registration windows of the
// tables, counted per second. Every admitted action keeps its own row in
// rate_limit_events or registration_attempts, but a window's check reads
// the per-second counts beside them (rate_limit_counts, registration_counts:
// one row per subject and second with admissions), so it costs as much with
// 10^6 actions in the window as with one. Triggers keep the counts in the
// transaction of every insert and delete, whoever writes the rows: the
// counts are the rows grouped by subject and second, always.
//
// Old rows go a few at a time: each reservation prunes at most
// WINDOW_PRUNE_BATCH of the oldest rows past its window, of every subject.
// Each reservation adds one row, so pruning keeps pace with any traffic,
// and no reservation pays for a whole burst ageing out at once. What is
// counted never depends on pruning: a window sums only its own seconds.

#include <cstdint>
#include <string_view>

#include "relay/store/database.hpp"

namespace tessaron::relay::store {

// One table's statements, kept here so their plans can be checked. In
// `count`, ?1 is the window's first counted second and the subject follows
// (bucket and subject digest, or the source digest). `reserve` checks and
// inserts in one statement, with ?1 the time, ?2 the window's first counted
// second, ?3 the limit and the subject from ?4 on: it inserts only while the
// window holds fewer actions than the limit. `seconds` gives the subject's
// counted seconds newest first, ?1 the window's first one and the subject
// from ?2 on. `prune` removes at most ?2 rows made before ?1, oldest first.
//
// Pruning removes the old rows of every bucket by the caller's window. That
// is right only because each table serves a single window (60 s for
// rate_limit_events, 3600 s for registration_attempts); a bucket with a
// longer window would lose rows it still counts.
struct WindowStatements {
  std::string_view count;
  std::string_view reserve;
  std::string_view seconds;
  std::string_view prune;
};
extern const WindowStatements RATE_LIMIT_WINDOW;
extern const WindowStatements REGISTRATION_WINDOW;

inline constexpr std::int64_t WINDOW_PRUNE_BATCH = 64;

// Start-up: creates the counts and their triggers where any is missing (a
// file written before they existed), counted afresh from the rows, so the
// windows of such a file go on counting what it holds.
void keep_window_counts(Connection& db);

}  // namespace tessaron::relay::store
