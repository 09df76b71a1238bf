#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random_source.hpp"
#include "relay/store/connection_pool.hpp"
#include "relay/store/database.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/operation_defaults.hpp"
#include "relay/store/store_options.hpp"
#include "relay/store/turns.hpp"

namespace tessaron::platform {
class RedisClient;
}

// The rows each operation takes and gives are declared by their families
// (tenants.hpp, portal.hpp, channels.hpp, ...) and the operations on them
// in relay_store_<family>.inc: a caller includes the families whose rows
// it uses, not every one.
namespace tessaron::protocol {
class JsonObject;
struct AccountRequestItem;
struct AdminBillingOrderItem;
struct AdminBillingReconciliationResponse;
struct BillingOrderItem;
struct BillingPriceVersionItem;
struct PaymentAdapterEventResponse;
struct PortalUserBillingSummary;
struct PortalUserTeamAuditResponse;
struct TeamInvitationItem;
struct TeamProjectItem;
struct TeamWorkspaceItem;
}  // namespace tessaron::protocol

namespace tessaron::relay::store {
// tenants.hpp
struct TenantPolicyUpdate;
struct TenantRow;
// portal.hpp
struct PortalAccountRow;
struct PortalSessionAccount;
struct PortalSessionRow;
struct UserActivationRow;
// channels.hpp
struct ChannelBindingRow;
struct ChannelListItem;
struct ChannelModelRouteChanges;
struct ChannelModelRouteFields;
struct ChannelModelRouteRow;
struct ChannelRow;
struct ChannelUpstreamCredentialFields;
struct ChannelUpstreamCredentialRow;
struct UpstreamCredentialFields;
struct UpstreamCredentialRow;
struct UserDistributionConfigFields;
struct UserDistributionConfigRow;
// operator_records.hpp
struct ModelDetectionResultRow;
struct ModelDetectionScheduleFields;
struct ModelDetectionScheduleRow;
struct OperatorAuditEventRow;
struct OperatorAuditNote;
struct OperatorAuditPage;
struct ReportSigningKeyRow;
struct TeamAuditArchiveFile;
struct TeamAuditArchiveItem;
// credit.hpp
struct BackBilling;
struct CreditActionResult;
struct CreditHoldRow;
struct CreditLedgerRow;
struct NewPriceVersion;
// audit.hpp
struct AdminAuditEventsPage;
struct AuditEventRow;
struct AuditVerification;
struct InsertedAuditEvent;
struct OrphanSnapshot;
struct PendingAuditEvent;
// billing.hpp
struct BillingStatement;
// account_history.hpp
struct AccountDetail;
struct AccountSummary;
struct AccountSummaryPage;
struct PortalUserCallUsageSummary;
struct StoredCallPage;
enum class TokenReservation : int;
}  // namespace tessaron::relay::store

namespace tessaron::relay::store {

// How long a request nonce stays taken.
inline constexpr std::int64_t REQUEST_NONCE_TTL_SECONDS = 900;
// How many pending events besides their own the calls of one commit seal
// at most.
inline constexpr std::int64_t CALL_SEAL_SHARE = 8;

// The relay's only persistence. Holds configuration and a pool of
// connections, never cached rows; every operation leases a connection and
// runs in its own transaction. Shared by every thread for the program's
// life.
class RelayStore {
 public:
  // Creates the missing directories (0700) and database file (0600), then
  // creates or upgrades the database. Any failure throws, and the relay
  // must not start.
  explicit RelayStore(StoreOptions options);
  ~RelayStore();
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  const std::filesystem::path& database_path() const { return database_path_; }
  platform::RedisClient* redis() const { return redis_.get(); }
  const std::string& redis_key_prefix() const { return redis_key_prefix_; }
  const std::optional<std::filesystem::path>& worm_dir() const { return worm_dir_; }
  const platform::Clock& clock() const { return *clock_; }
  platform::RandomSource& random() const { return *random_; }

  // A configured connection for one operation (the readiness check runs
  // "SELECT 1" on it). It goes back to the pool when the lease ends. Inside
  // group_writes on this thread it is the group's own connection, in the
  // group's transaction: what is read there includes the group's writes.
  ConnectionLease connect();
  // Whether a write can be committed now, on a connection of its own that
  // waits at most `lock_wait` for the write lock: a committed rewrite of the
  // file header's user version with its own value, so the journal must take
  // a page on disk. False when the database refuses it (no space, an I/O
  // failure, a read-only file); a lock held past the wait counts as
  // writable, since its holder is writing.
  //
  // One page can fit where a call's commit no longer does (the journal
  // reuses what it took on disk before), so once the store's own statements
  // or commits have failed for lack of space or an I/O error the probe also
  // rewrites a row of about a call's size, and those failures count as past
  // only when that commits; until then a lock held past the wait is no
  // proof either.
  bool writes_commit(std::chrono::milliseconds lock_wait) const;
  std::size_t connection_pool_size() const { return pool_->size(); }

  // Each family's operations, declared in a file named for it.
#include "relay/store/relay_store_account_history.inc"
#include "relay/store/relay_store_audit.inc"
#include "relay/store/relay_store_billing.inc"
#include "relay/store/relay_store_channels.inc"
#include "relay/store/relay_store_credit.inc"
#include "relay/store/relay_store_model_detection.inc"
#include "relay/store/relay_store_operator_records.inc"
#include "relay/store/relay_store_portal.inc"
#include "relay/store/relay_store_rate_limits.inc"
#include "relay/store/relay_store_replay_guards.inc"
#include "relay/store/relay_store_teams.inc"
#include "relay/store/relay_store_tenants.inc"

 private:
  OperatorAuditEventRow insert_operator_audit_event_in(Connection& db,
                                                       const OperatorAuditNote& note);
  // One call waiting to be recorded (audit_events.cpp).
  struct Recording;
  // The row alone, taken in unless a backlog waits; gives its row id.
  std::int64_t insert_recording(Connection& db, const Recording& recording);
  // The row and, under a savepoint of its own, its settlement.
  void write_recording(Connection& db, Recording& recording);
  // Records every waiting call and the seal in one commit.
  void record_waiting_calls();
  // The snapshot and digest files one seal created for its batch.
  struct SealFiles {
    std::int64_t batch_id = 0;
    std::string root_hash;
    std::vector<std::filesystem::path> paths;
  };
  // Seals the pending events `named` and up to `limit` other pending ones,
  // oldest first, on `db`, inside the caller's transaction; `written` names
  // each file as soon as it exists.
  std::optional<std::int64_t> seal_batch(Connection& db, std::int64_t limit,
                                         const std::vector<std::string>& named, SealFiles& written);
  // seal_pending_merkle_batch, with the events `named` in the batch too.
  std::optional<std::int64_t> seal_pending(std::int64_t limit,
                                           const std::vector<std::string>& named);
  static void remove_files(const std::vector<std::filesystem::path>& paths) noexcept;
  // Ends `tx`, which did not commit, and removes the files its seals
  // created while no other seal can have taken them for its own: before the
  // rollback while the transaction stands, else (SQLite rolled it back
  // itself) only the files of a batch the database does not hold, checked
  // under the lock again.
  static void end_failed_seals(Connection& db, Transaction& tx,
                               std::vector<SealFiles>& seals) noexcept;

  std::filesystem::path database_path_;
  std::shared_ptr<platform::RedisClient> redis_;
  std::string redis_key_prefix_;
  std::optional<std::filesystem::path> worm_dir_;
  std::shared_ptr<const platform::Clock> clock_;
  std::shared_ptr<platform::RandomSource> random_;
  // Counted by the pool's connections; the probe's last success moves the
  // mark up to what it had seen.
  std::shared_ptr<StorageFaults> storage_faults_ = std::make_shared<StorageFaults>(0);
  mutable std::atomic<std::int64_t> storage_faults_cleared_{0};
  // Audit rows wait for take_in_audit_backlog. Set by the construction,
  // cleared under the write lock by the write that takes in the last of
  // them, and read by inserts under it.
  std::atomic<bool> audit_backlog_{false};
  std::unique_ptr<ConnectionPool> pool_;
  // Calls waiting to be recorded.
  Turns recording_turns_;
  std::vector<Recording*> recordings_;

#include "relay/store/relay_store_write_groups.inc"
};

}  // namespace tessaron::relay::store
