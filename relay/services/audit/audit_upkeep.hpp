#pragma once

// What keeps the audit record and the ledger whole when a call's own writes
// did not get through: the records and hold releases the store refused (a full disk, an I/O error)
// are kept in memory and written once it takes writes again, and a pass seals the records still
// unsealed and bills the recorded calls still unsettled. A call never waits for any of it: the
// relay's background pass runs it, at start and then while anything is
// pending, and once more at the stop for what is still kept.
//
// A backlog of unsealed records (after an outage, or left by an earlier
// run) is sealed in chunks, each its own short write transaction with a
// rest after it twice as long as it took: calls, which seal only their own
// records and a small share besides, get the write lock between two chunks
// instead of queueing behind the whole backlog. The pass also looks, now
// and then, for snapshots in the write-once directory whose batch the
// database never committed (a seal of another relay process on the same
// archive that died before its commit) and sets them aside, as the start
// does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "protocol/record.hpp"
#include "relay/store/credit.hpp"

namespace tessaron::relay::store {
class RelayStore;
struct OrphanSnapshot;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

// A failed record or a hold release could not be written; it is kept.
inline constexpr std::string_view AUDIT_WRITE_KEPT_EVENT = "audit_write_kept";
// A kept write got through.
inline constexpr std::string_view AUDIT_WRITE_RETRIED_EVENT = "audit_write_retried";
// Kept writes that failed again; they stay for the next pass.
inline constexpr std::string_view AUDIT_WRITE_RETRY_FAILED_EVENT = "audit_write_retry_failed";
// Kept writes the relay stopped with, or could not keep: lost with the
// process (their holds lapse with the expiry sweep).
inline constexpr std::string_view AUDIT_WRITES_LOST_EVENT = "audit_writes_lost";
// A committed record could not be sealed yet; the next seal takes it.
inline constexpr std::string_view AUDIT_SEAL_FAILED_EVENT = "audit_seal_failed";
// A recorded call whose settlement failed could not be billed yet.
inline constexpr std::string_view BACK_BILLING_FAILED_EVENT = "back_billing_failed";
inline constexpr std::string_view CREDIT_RELEASE_REQUEST_FAILED = "request_failed";
// A snapshot of a batch the database never committed was moved out of the
// archive, or could not be.
inline constexpr std::string_view MERKLE_SNAPSHOT_SET_ASIDE_EVENT = "merkle_snapshot_set_aside";
inline constexpr std::string_view MERKLE_SNAPSHOT_ORPHAN_KEPT_EVENT = "merkle_snapshot_orphan_kept";

// The operator learns of every snapshot the database never committed, and
// of one that could not be moved out of the archive.
void log_orphan_snapshots(const platform::Logger& logger,
                          const std::vector<store::OrphanSnapshot>& orphans);

// The store's settlement refusals are fixed texts without amounts; anything
// else is named only as "other", since its text is not ours to vouch for.
std::string_view settlement_failure_kind(std::string_view text);

class AuditUpkeep {
 public:
  // How many writes are kept at most; past it the oldest is given up (and
  // logged), so a long outage cannot grow the relay without bound.
  static constexpr std::size_t kMaxKept = 10'000;
  // Records one chunk of a backlog seals: a write transaction of about a
  // call's own length (its commit and snapshot files cost what a call's
  // do), so a call that waits for one is held up by about that much.
  static constexpr std::int64_t kSealChunk = 100;
  // How often the archive is looked through for orphaned snapshots, and only
  // when a batch was committed since the last look: the listing costs as
  // much as the archive is large.
  static constexpr std::chrono::minutes kOrphanLookPeriod{5};

  // Between two chunks of a backlog: waits up to the time given and says
  // whether the pass may go on (false once the relay stops).
  using Rest = std::function<bool(std::chrono::milliseconds)>;

  // Both must outlive the upkeep. `monotonic` times the chunks, the looks
  // for orphans and the stop's bound.
  AuditUpkeep(store::RelayStore& store, platform::Logger logger,
              platform::MonotonicClock monotonic = &std::chrono::steady_clock::now);
  AuditUpkeep(const AuditUpkeep&) = delete;
  AuditUpkeep& operator=(const AuditUpkeep&) = delete;

  // The record of a call that could not be stored: a failed call's (its
  // hold is released with it when it is written), or a delivered answer's
  // (its hold is settled with it).
  void keep_record(std::string request_id, std::string account_id, protocol::JsonObject document);
  // The release ("request_failed") of a hold whose call ended without a
  // record.
  void keep_hold_release(std::string request_id);
  std::size_t kept() const;

  // Whether a pass has work: a kept write, an unsealed record, a recorded
  // call not yet billed, or a look for orphaned snapshots that is due.
  // Reads only.
  bool pending();
  // Writes the kept records (each ends its hold), then the kept
  // releases, seals what is unsealed in chunks (resting with `rest` between
  // two, when given), sets orphaned snapshots aside when a look is due and
  // bills the recorded calls. Every failure is logged and left for the next
  // pass; nothing throws.
  void run_pass(const Rest& rest = {});
  // At the relay's stop, once its last pass has ended: writes what is still
  // kept until `bound` has passed (a write under way finishes first), then
  // logs what is left, which ends with the process.
  void write_kept_at_stop(std::chrono::milliseconds bound);

 private:
  // A record (with its account and document), or a hold's release
  // (without them).
  struct KeptWrite {
    std::string request_id;
    std::optional<std::string> account_id;
    protocol::JsonObject document;
    std::string_view what() const;
  };

  void keep(KeptWrite write);
  // Writes one kept write; throws what the store threw.
  void write(const KeptWrite& write);
  // Writes the kept records, then the kept releases: each record releases
  // its own hold, which a kept release of the same call then finds ended.
  // What fails, or is not reached by `deadline`, goes back ahead of what
  // was kept meanwhile.
  void write_kept(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void seal_pending(const Rest& rest);
  // Whether a batch was committed since the last look and the look period
  // has run out.
  bool orphan_look_due();
  void set_aside_orphans();
  // Logs what is still kept: those writes end with the process.
  void report_lost() const;
  // One record per call that could not be billed, when it is new or fails
  // for another reason than at the pass before: a call that never settles
  // (an account in another currency) must not fill the log pass by pass.
  void report_back_billing(const store::BackBilling& pass);
  // Drops the oldest past kMaxKept; the caller holds mu_.
  void trim_kept();

  store::RelayStore& store_;
  platform::Logger logger_;
  platform::MonotonicClock monotonic_;
  mutable std::mutex mu_;
  // The highest batch id committed before the last look for orphans, and
  // when the next is due; under mu_.
  std::int64_t orphans_looked_through_ = 0;
  std::chrono::steady_clock::time_point next_orphan_look_;
  std::deque<KeptWrite> kept_;
  // Request id to reason, as the last back-billing left them (pass thread).
  std::map<std::string, std::string, std::less<>> unbilled_;
  // One pass at a time: the relay's task and a caller that runs one now.
  std::mutex pass_mu_;
};

}  // namespace tessaron::relay::services
