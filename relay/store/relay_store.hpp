#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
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
#include "relay/store/turns.hpp"

namespace tessaron::platform {
class RedisClient;
}

// The rows each operation takes and gives are declared by their families
// (tenants.hpp, portal.hpp, channels.hpp, ...): a caller includes the
// families it uses, not every one.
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

inline constexpr std::string_view DEFAULT_REDIS_KEY_PREFIX = "tessaron";
// Where a channel's seeded default route sends calls when the channel has no
// upstream credential of its own.
inline constexpr std::string_view DEFAULT_ROUTE_ENDPOINT =
    "https://api.deepseek.com/v1/chat/completions";
inline constexpr std::string_view DEFAULT_ROUTE_SECURE_MODEL = "secure-deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_ROUTE_UPSTREAM_MODEL = "deepseek-v4-flash";
inline constexpr std::string_view DEFAULT_ROUTE_PROVIDER = "deepseek";
// How long a request nonce stays taken.
inline constexpr std::int64_t REQUEST_NONCE_TTL_SECONDS = 900;
// How many pending events besides their own the calls of one commit seal
// at most.
inline constexpr std::int64_t CALL_SEAL_SHARE = 8;

struct StoreOptions {
  std::filesystem::path database_path;
  // Null: nonces, sessions, SMS codes and rate-limit windows live in tables.
  std::shared_ptr<platform::RedisClient> redis;
  std::string redis_key_prefix{DEFAULT_REDIS_KEY_PREFIX};
  std::optional<std::filesystem::path> worm_dir;
  // Null: the system clock and OpenSSL's generator.
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<platform::RandomSource> random;
  // How long an operation waits for another connection's write lock.
  std::chrono::milliseconds busy_timeout{5000};
  std::string default_route_endpoint{DEFAULT_ROUTE_ENDPOINT};
  // Connections kept open for the threads that call the store; one per
  // such thread, so none is opened per operation and none waits in steady
  // use. More threads than this wait for a connection.
  std::size_t connections = ConnectionPool::kDefaultSize;
  // How many audit rows stored by other programs since the last start the
  // construction takes in; the rest wait for take_in_audit_backlog(),
  // which the opener then runs (the relay does once it serves). None: all
  // of them, however long that takes.
  std::optional<std::int64_t> start_intake_rows;
};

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

  // Runs `body(Connection&)` on a leased connection in one transaction
  // (see TxBegin): committed on return, rolled back when it throws.
  // Inside group_writes on this thread the operation runs under a savepoint
  // of the group's transaction instead: undone alone when it throws,
  // committed with the group.
  template <class F>
  auto transaction(TxBegin mode, F&& body) {
    if (Connection* grouped = grouped_connection()) {
      return with_savepoint(*grouped, std::forward<F>(body));
    }
    if (mode == TxBegin::immediate) {
      auto writing = pool_->lease_for_writing();
      return run_transaction(*writing.lease, mode, std::forward<F>(body));
    }
    auto lease = connect();
    return run_transaction(*lease, mode, std::forward<F>(body));
  }

  // Runs `body()` with every store operation this thread makes meanwhile
  // in one transaction, so a run of small writes costs one commit (and one
  // sync) instead of one each. The transaction takes the write lock at the
  // group's first operation and keeps it until the group ends: every check
  // inside sees the same state it would have seen committing alone, and
  // concurrent groups run their checks one after another. Each operation
  // still stands alone: one that throws undoes only its own writes. When
  // `body` throws, what the operations before wrote is committed all the
  // same (as it would have been, one commit each) and the exception passes
  // on. A group inside a group joins the outer one. Operations that go to
  // Redis, and reads on connections of their own, are not part of it; no
  // other thread may be waited on inside, since it could need the lock.
  //
  // `sync` says when the group's commit reaches the disk (see TxSync); a
  // group that joins an outer one commits with it, as the outer one says.
  template <TxSync sync = TxSync::full, class F>
  auto group_writes(F&& body) {
    WriteGroup group(*this, sync);
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(body);
        group.commit();
      } else {
        auto result = std::invoke(body);
        group.commit();
        return result;
      }
    } catch (...) {
      group.commit_before_rethrow();
      throw;
    }
  }

  // group_writes for a body that only checks and writes, such as a call's
  // checks before its upstream call: its writes share one commit with the
  // bodies other threads ask for meanwhile, so calls that arrive together
  // pay one sync between them. Each body stands alone as in group_writes
  // (one that throws keeps the writes before its throw, and its error is
  // its own), and returns only once that commit is made; a failed commit is
  // every body's error. The body may run on another thread, which holds the
  // write lock for all of them: it must not rely on which thread runs it,
  // and must wait on nothing outside the store (no Redis, no network, no
  // upstream; see grouped_writes.cpp). Inside a group on this thread it
  // joins that group. The commit does not wait for the disk
  // (TxSync::with_next): each call's record, synced before its answer
  // leaves, makes it durable, so a call pays one sync, not two.
  template <class F>
  auto group_writes_shared(F&& body) {
    using Result = std::invoke_result_t<F&>;
    if (current_group() != nullptr) return group_writes(std::forward<F>(body));
    if constexpr (std::is_void_v<Result>) {
      SharedGroupBody shared([&] { std::invoke(body); });
      run_in_shared_group(shared);
    } else {
      std::optional<Result> result;
      SharedGroupBody shared([&] { result.emplace(std::invoke(body)); });
      run_in_shared_group(shared);
      return std::move(*result);
    }
  }
  // How many bodies wait for the next shared group.
  std::size_t shared_group_bodies_waiting() const;

  // Replay guards: each answers true when the nonce was free and is now
  // taken, false on replay. Scopes, channel ids and nonces may hold any
  // text; Redis keys carry only their digests.
  bool reserve_nonce(std::string_view scope, std::string_view nonce, std::string_view request_id);
  // Removes request nonces older than `age_seconds` from the table (also
  // when Redis holds the live ones); gives the number removed.
  std::int64_t close_old_nonces(std::int64_t age_seconds = REQUEST_NONCE_TTL_SECONDS);
  // `unix_seconds` absent or 0: the store's clock. The nonce is kept for
  // twice `window_seconds` (at least 30 s in Redis): a signed timestamp is
  // accepted up to a window on either side of the clock, so a request
  // signed ahead stays acceptable that long. A channel unknown to the
  // tables is refused like a replay.
  bool reserve_channel_signature_nonce(std::string_view channel_id, std::string_view nonce,
                                       std::int64_t window_seconds,
                                       std::optional<std::int64_t> unix_seconds = std::nullopt);

  // Sliding windows: true when the action is admitted and counted, false
  // once the window holds `limit` admitted actions (a refusal records
  // nothing). A limit of 0 or less admits everything and records nothing.
  // The tables count whole seconds and still count an action made exactly
  // a window ago; Redis counts milliseconds and no longer counts it.
  bool reserve_rate_limit(std::string_view bucket, std::string_view subject, std::int64_t limit,
                          std::int64_t window_seconds = 60);
  bool reserve_registration(std::string_view source, std::int64_t limit,
                            std::int64_t window_seconds = 3600);
  // Whether the next reserve_rate_limit would be refused, with each
  // backend's window edge. Only reads: nothing is pruned and no expiry
  // changes. A limit of 0 or less is never exhausted.
  bool rate_limit_exhausted(std::string_view bucket, std::string_view subject, std::int64_t limit,
                            std::int64_t window_seconds);
  // Whole seconds, rounded up, until the window would admit one more action
  // (when the `limit`-th newest counted action leaves it); 0 while it has
  // room. Only reads, with each backend's window edge.
  std::int64_t rate_limit_wait_seconds(std::string_view bucket, std::string_view subject,
                                       std::int64_t limit, std::int64_t window_seconds);
  // The same for the window reserve_registration fills.
  std::int64_t registration_wait_seconds(std::string_view source, std::int64_t limit,
                                         std::int64_t window_seconds = 3600);

  // --- Tenants, access tokens and device keys ---

  // Creates the tenant, or overwrites the token digest, model, limits,
  // status and reason of an existing one; its plan, overrides and creation
  // time stay.
  void bootstrap_tenant(std::string_view tenant_id, std::string_view vendor_token,
                        std::string_view upstream_model,
                        std::int64_t max_tokens_per_request = DEFAULT_MAX_TOKENS_PER_REQUEST,
                        std::int64_t daily_token_budget = DEFAULT_DAILY_TOKEN_BUDGET,
                        std::string_view status = TENANT_STATUS_ACTIVE,
                        std::optional<std::string_view> disabled_reason = std::nullopt);
  // Creates the tenant only when the id is free: a taken id is the
  // database's unique ConstraintError and changes nothing, so two creates of
  // one id cannot both succeed.
  void create_tenant(std::string_view tenant_id, std::string_view vendor_token,
                     std::string_view upstream_model, std::int64_t max_tokens_per_request,
                     std::int64_t daily_token_budget);
  std::optional<TenantRow> get_tenant(std::string_view tenant_id);
  bool tenant_exists(std::string_view tenant_id);
  // Changes only the fields given (a given 0 too) and gives the row as it
  // now stands; "active" without a reason clears the reason. Nothing given:
  // the current row. NotFoundError with the tenant id when it is missing.
  TenantRow update_tenant_policy(std::string_view tenant_id, const TenantPolicyUpdate& update);
  // Sets the plan and its overrides (stored as given) and trims client
  // devices to the new plan's limit in the same transaction; a limit below
  // 1 rolls the change back with a ValueError.
  TenantRow update_tenant_plan(std::string_view tenant_id, std::string_view plan_code,
                               std::optional<std::string_view> entitlement_overrides_json);
  // Replaces the main token's digest; further tokens stay valid.
  void rotate_vendor_token(std::string_view tenant_id, std::string_view vendor_token);

  // The tenant when `token` is its main token or one of its valid further
  // tokens. Records the further token's use; an expired portal test token
  // is revoked and refused.
  std::optional<TenantRow> validate_vendor_token(std::string_view tenant_id,
                                                 std::string_view token);
  // The tenant whose main token, or valid further token, `token` is; the
  // oldest row when two tenants share a main token. Writes nothing and
  // ignores the tenant's status.
  std::optional<TenantRow> get_tenant_by_vendor_token(std::string_view token);
  // (Re)issues the tenant's one portal test token: valid for an hour from
  // now, its first issue time kept.
  void issue_tenant_portal_test_token(std::string_view tenant_id, std::string_view token);
  // (Re)issues the device's token, then keeps at most `device_limit` client
  // devices, this one among them.
  void issue_tenant_device_token(std::string_view tenant_id, std::string_view device_id,
                                 std::string_view token, std::int64_t device_limit);

  // Binds `public_key` to the key id unless the pair is already bound, and
  // gives the key the pair holds: the first writer's, also when two first
  // uses race. Callers compare it with what the device sent. An unknown
  // tenant is the database's foreign-key ConstraintError.
  std::string upsert_device_key(std::string_view tenant_id, std::string_view key_id,
                                std::string_view public_key);
  std::optional<std::string> get_device_key(std::string_view tenant_id, std::string_view key_id);

  // --- Portal accounts, sessions, SMS codes and activation events ---

  // Derives the password digest before any lock is taken. Whatever the
  // database refuses (e-mail or phone taken, an unknown link, a role other
  // than "user" and "channel") is a NotFoundError keyed by the normalised
  // e-mail.
  PortalAccountRow create_portal_account(
      std::string_view role, std::string_view email, std::string_view password,
      std::string_view display_name, std::optional<std::string_view> phone = std::nullopt,
      std::optional<std::string_view> linked_account_id = std::nullopt,
      std::optional<std::string_view> linked_channel_id = std::nullopt);
  std::optional<PortalAccountRow> get_portal_account_by_email(std::string_view email);
  // The exact phone text, as stored.
  std::optional<PortalAccountRow> get_portal_account_by_phone(std::string_view phone);
  std::optional<PortalAccountRow> get_portal_account(std::int64_t account_id);
  // Sets the role always, the display name only when non-empty, each link
  // only when given. A missing account is a NotFoundError keyed by its id.
  PortalAccountRow update_portal_identity(
      std::int64_t account_id, std::string_view role, std::optional<std::string_view> display_name,
      std::optional<std::string_view> linked_account_id = std::nullopt,
      std::optional<std::string_view> linked_channel_id = std::nullopt);
  // Stamps the sign-in; a missing account is no error.
  void touch_portal_login(std::int64_t account_id);

  // Sessions and codes are kept by the digests of their tokens, codes,
  // sources and (in Redis keys) phones.
  PortalSessionRow create_portal_session(std::int64_t account_id, std::string_view session_token,
                                         std::string_view source, std::int64_t lifetime_seconds);
  // Absent unless the session is unrevoked, `expires_at` is still ahead and
  // the account is active. A hit moves `last_seen_at`, never the expiry.
  std::optional<PortalSessionAccount> portal_account_for_session(std::string_view session_token);
  // True when a session was ended by this call.
  bool revoke_portal_session(std::string_view session_token);

  // A new code replaces the earlier ones of the phone and scene.
  void create_portal_sms_code(std::string_view phone, std::string_view scene, std::string_view code,
                              std::int64_t lifetime_seconds);
  // True exactly once for the right code of the newest code of the phone and
  // scene while it is unused, not past its expiry second and has wrong
  // attempts left; a wrong code counts one attempt.
  bool verify_portal_sms_code(std::string_view phone, std::string_view scene, std::string_view code,
                              std::int64_t max_attempts = DEFAULT_SMS_CODE_MAX_ATTEMPTS);

  // True when the milestone was new and stored, false when the same
  // account, type, context and request id was stored before. Context and
  // request id are trimmed and cut to 120 and 160 code points first.
  bool record_user_activation_event(std::string_view account_id, std::string_view event_type,
                                    std::string_view source, std::string_view context_code = "",
                                    std::optional<std::string_view> request_id = std::nullopt);
  // One row per user-role portal account with a linked relay account,
  // newest registration first.
  std::vector<UserActivationRow> admin_user_activation_rows();

  // --- Upstream credentials, channels, model routes and bindings ---

  // Creates or replaces the account's credential; the first save's
  // created_at stays. NotFoundError(account id) when the account is missing.
  UpstreamCredentialRow upsert_upstream_credential(std::string_view tenant_id,
                                                   const UpstreamCredentialFields& fields);
  std::optional<UpstreamCredentialRow> get_upstream_credential(std::string_view tenant_id);
  // No error when there is none.
  void delete_upstream_credential(std::string_view tenant_id);

  // NotFoundError(account id) for a missing account, and
  // "user_distribution_config:{account}:missing_key" for a first save
  // without all three key parts; a later save without them keeps the stored
  // key.
  UserDistributionConfigRow upsert_user_distribution_config(
      std::string_view tenant_id, const UserDistributionConfigFields& fields);
  std::optional<UserDistributionConfigRow> get_user_distribution_config(std::string_view tenant_id);
  void delete_user_distribution_config(std::string_view tenant_id);

  // NotFoundError(channel id) when the channel is missing.
  ChannelUpstreamCredentialRow upsert_channel_upstream_credential(
      std::string_view channel_id, const ChannelUpstreamCredentialFields& fields);
  std::optional<ChannelUpstreamCredentialRow> get_channel_upstream_credential(
      std::string_view channel_id);
  void delete_channel_upstream_credential(std::string_view channel_id);
  // Whether any account or channel credential is "active", whatever its
  // custody mode.
  bool has_active_managed_upstream_credential();

  // Stores the key's digest, plan "channel_pilot", no last use, count 0.
  // NotFoundError(channel id) when the id is taken.
  ChannelRow create_channel(std::string_view channel_id, std::string_view channel_key,
                            std::optional<std::string> key_ciphertext,
                            std::optional<std::string> key_nonce,
                            std::optional<std::string> display_name,
                            std::string_view status = "active");
  // Newest first (created_at, then channel id, both descending).
  std::vector<ChannelListItem> list_channels();
  std::optional<ChannelRow> get_channel(std::string_view channel_id);
  // The channel when the key's digest matches its own (constant time).
  std::optional<ChannelRow> validate_channel_key(std::string_view channel_id,
                                                 std::string_view channel_key);
  std::optional<ChannelRow> get_channel_by_key(std::string_view channel_key);
  // Each raises NotFoundError(channel id) when the channel is missing.
  ChannelRow rotate_channel_key(std::string_view channel_id, std::string_view new_key,
                                std::string_view key_ciphertext, std::string_view key_nonce);
  // Absent overrides clear the stored ones.
  ChannelRow update_channel_plan(std::string_view channel_id, std::string_view plan_code,
                                 const std::optional<protocol::JsonObject>& overrides);
  ChannelRow update_channel(std::string_view channel_id, std::optional<std::string> display_name,
                            std::optional<std::string> status);
  // Counts one use at `unix_seconds` (absent or 0: now). A missing channel
  // is no error.
  void record_channel_usage(std::string_view channel_id,
                            std::optional<std::int64_t> unix_seconds = std::nullopt);

  // An existing binding keeps its time. NotFoundError "channel:{id}" or
  // "tenant:{id}" for a missing side.
  ChannelBindingRow bind_channel_account(std::string_view channel_id, std::string_view tenant_id);
  // NotFoundError "binding:{channel}:{account}" when there was none.
  void unbind_channel_account(std::string_view channel_id, std::string_view tenant_id);
  // Newest first; NotFoundError(channel id) when the channel is missing.
  std::vector<ChannelBindingRow> channel_account_bindings(std::string_view channel_id);
  bool channel_can_access_account(std::string_view channel_id, std::string_view tenant_id);

  // NotFoundError(channel id) for a missing channel, and
  // "route:{channel}:{alias}" when the route id or the channel's alias is
  // taken, by a disabled route too.
  ChannelModelRouteRow create_channel_model_route(std::string_view route_id,
                                                  std::string_view channel_id,
                                                  const ChannelModelRouteFields& fields);
  // NotFoundError "route-conflict:{route id}" when the new alias is another
  // route's (the route stays unchanged), or the route id when missing.
  ChannelModelRouteRow update_channel_model_route(std::string_view route_id,
                                                  const ChannelModelRouteChanges& changes);
  // Active routes first, then by updated_at and route id, descending;
  // NotFoundError(channel id) when the channel is missing.
  std::vector<ChannelModelRouteRow> list_channel_model_routes(std::string_view channel_id);
  std::optional<ChannelModelRouteRow> get_channel_model_route(std::string_view route_id);
  std::optional<ChannelModelRouteRow> get_active_channel_model_route(std::string_view channel_id,
                                                                     std::string_view secure_model);
  std::int64_t active_channel_model_route_count(std::string_view channel_id);
  // Keeps the `limit` active routes updated last (ties: the larger route id)
  // and disables the others; gives their ids in that order.
  std::vector<std::string> disable_excess_channel_model_routes(std::string_view channel_id,
                                                               std::int64_t limit);

  // --- Operator audit, report signing keys, team report archives and detection records ---

  // Stores actor, source and target id as digests and the metadata as
  // canonical JSON with an "operation_id" added unless it has one.
  OperatorAuditEventRow insert_operator_audit_event(std::string_view event_type,
                                                    std::string_view actor, std::string_view source,
                                                    std::string_view target_type,
                                                    std::string_view target_id,
                                                    const protocol::JsonObject& metadata);
  // Newest first; empty filters match everything.
  OperatorAuditPage operator_audit_events(std::optional<std::string_view> target_type,
                                          std::optional<std::string_view> target_id,
                                          std::int64_t limit = 100, std::int64_t offset = 0);

  // Makes the key the single active one and retires the others. ValueError
  // for a revoked key id or one stored with another public key.
  void register_report_signing_key(std::string_view key_id, std::string_view public_key);
  // Revokes a retired key; a revoked one stays as it is. ValueError for the
  // active key, NotFoundError(key id) for an unknown one.
  void revoke_report_signing_key(std::string_view key_id);
  // Active, then retired, then revoked; each by last_seen_at descending,
  // then key id.
  std::vector<ReportSigningKeyRow> report_signing_keys();

  // Writes the archive file and its digest file, each created exclusively
  // and synced, below the write-once directory, then the index row. A
  // failing insert leaves the files without a row.
  TeamAuditArchiveItem archive_team_audit_report(std::string_view team_id_hash,
                                                 std::optional<std::string> project_id,
                                                 const protocol::JsonObject& report,
                                                 std::string_view report_sha256,
                                                 std::string_view signature_key_id,
                                                 std::int64_t retention_days);
  // Newest first; `limit` is kept within 1 to 100.
  std::vector<TeamAuditArchiveItem> team_audit_archives(std::string_view team_id_hash,
                                                        std::optional<std::string_view> project_id,
                                                        std::int64_t limit = 20);
  // The file after its digest is checked. NotFoundError(archive id) unless
  // the row belongs to the team; a missing file passes as InternalError.
  TeamAuditArchiveFile read_team_audit_archive(std::string_view team_id_hash,
                                               std::string_view archive_id);

  ModelDetectionResultRow insert_model_detection_result(std::string_view catalog_model_code,
                                                        const protocol::JsonObject& result,
                                                        std::string_view target_base_url_hash,
                                                        std::string_view api_key_hash);
  // Newest first; `limit` is kept within 1 to 20.
  std::vector<ModelDetectionResultRow> model_detection_history(std::string_view catalog_model_code,
                                                               std::int64_t limit = 20);
  // Each code's newest result document.
  std::map<std::string, protocol::JsonObject> latest_model_detection_results();

  // Creates or replaces the schedule with a new next run and no lease.
  // InternalError "model detection schedule is running" while a lease is
  // live: the replacement itself is conditional, so a claim cannot slip in
  // between a check and the write.
  ModelDetectionScheduleRow upsert_model_detection_schedule(
      std::string_view catalog_model_code, const ModelDetectionScheduleFields& fields);
  std::optional<ModelDetectionScheduleRow> model_detection_schedule(
      std::string_view catalog_model_code);
  // The times below default to now; a given 0 is used as 0. Due codes are
  // ordered by next run, then code; `limit` is kept within 1 to 20.
  std::vector<std::string> due_model_detection_schedule_codes(
      std::optional<std::int64_t> unix_seconds = std::nullopt, std::int64_t limit = 3);
  // The schedule when this call took its lease (at least 30 s), else absent.
  std::optional<ModelDetectionScheduleRow> claim_model_detection_schedule(
      std::string_view catalog_model_code, std::optional<std::int64_t> unix_seconds = std::nullopt,
      std::int64_t lease_seconds = 300);
  // The same for a manual run: only a live lease stops it.
  std::optional<ModelDetectionScheduleRow> claim_model_detection_schedule_now(
      std::string_view catalog_model_code, std::optional<std::int64_t> unix_seconds = std::nullopt,
      std::int64_t lease_seconds = 300);
  // Records the run, clears the lease and plans the next run of an active
  // schedule. NotFoundError(code) when there is none.
  ModelDetectionScheduleRow complete_model_detection_schedule(
      std::string_view catalog_model_code, std::string_view last_status,
      std::optional<std::string> error_code = std::nullopt,
      std::optional<std::int64_t> unix_seconds = std::nullopt);

  // --- Prices, credit holds and the credit ledger ---

  // Stores the version unless its id exists (a stored version never
  // changes) and answers the stored one. With `activate_if_unassigned` an
  // alias without an assignment gets one to the stored version, from its
  // `effective_at` on.
  protocol::BillingPriceVersionItem add_price_version(const NewPriceVersion& version);
  // By model alias, then newest first.
  std::vector<protocol::BillingPriceVersionItem> list_price_versions(
      std::optional<std::string_view> model_alias = std::nullopt);
  // Points the version's alias at it from `activated_at` (default now).
  // Only audit events stored afterwards can be priced through it without a
  // hold. NotFoundError with the id when unknown.
  protocol::BillingPriceVersionItem activate_price_version(
      std::string_view price_version_id, std::optional<std::int64_t> activated_at = std::nullopt);
  // True when the alias had an assignment; its new calls are then neither
  // held nor billed.
  bool deactivate_model_price(std::string_view model_alias);
  CreditLedgerRow grant_credit(std::string_view tenant_id, std::int64_t amount_micros,
                               std::string_view currency, std::string_view idempotency_key,
                               std::string_view description, std::string_view entry_type = "grant");
  // Reserves the cost of the call's token bounds at the alias's current
  // price. Nothing, without touching the database, for a credential mode
  // the relay does not bill; nothing when the alias has no current price.
  // Throws CreditPreauthorizationConflictError when the request id was ever
  // held and InsufficientCreditError past the spendable credit.
  std::optional<CreditHoldRow> preauthorize_usage_credit(std::string_view tenant_id,
                                                         std::string_view request_id,
                                                         std::string_view model_alias,
                                                         std::string_view credential_mode,
                                                         std::int64_t max_input_tokens,
                                                         std::int64_t max_output_tokens);
  // True when an active hold was released. The call's token reservation
  // (reserve_call_tokens) ends with it, hold or none.
  bool release_usage_credit(std::string_view request_id, std::string_view reason);
  // An operator's "grant", "deduct", "freeze" or "unfreeze". Replaying the
  // same key, amount and reason answers the first entry again.
  CreditActionResult apply_admin_credit_action(std::string_view tenant_id, std::string_view action,
                                               std::int64_t amount_micros,
                                               std::string_view currency,
                                               std::string_view idempotency_key,
                                               std::string_view reason);
  // Settles every audit event of the account that has no usage debit,
  // oldest first; gives the number of debits written.
  std::int64_t bill_unbilled_usage(std::string_view tenant_id);
  // Back-billing of every account's recorded calls whose hold is still
  // active (their settlement failed when the record was stored): each is
  // settled at its hold's price, or stays for the next pass when it fails
  // again. Takes the write lock before it reads, like every writer that
  // reads first; with nothing to bill it takes no lock at all.
  BackBilling bill_unsettled_calls();
  // Whether a recorded call still waits for its settlement.
  bool has_unsettled_calls();

  // --- Audit events and Merkle batches ---

  // Stores the document under its digest and settles the call's billing in
  // the same transaction. A settlement that fails keeps the event and moves
  // no money; its text comes back and the hold stays for back-billing. When
  // SQLite rolled back the whole transaction (a full disk, an I/O error) the
  // event is stored again alone; the digest comes back only for a stored
  // event. A request id or digest already stored fails with the database's
  // constraint error and stores nothing.
  InsertedAuditEvent insert_audit_event(std::string_view request_id, std::string_view account_id,
                                        const nlohmann::json& document);
  // The same, then the event sealed into a batch, in one commit: the chat
  // road's recording of a call. The batch takes the events this commit
  // records and up to CALL_SEAL_SHARE other pending ones, oldest first:
  // without a backlog every pending event, and with one no more than that,
  // so a call never pays for a backlog (the audit upkeep seals it, in
  // chunks of their own). Calls that arrive while another thread records
  // are recorded with the next commit, together (each under a savepoint of
  // its own, so one that fails fails alone), and each returns only once
  // that commit is made: one sync to disk for them all. A seal that fails
  // is undone alone and the events stay pending for the next seal; when
  // SQLite rolled back the whole transaction each event is stored as
  // insert_audit_event does, unsealed.
  // Inside a write group the group's commit decides, and nothing is sealed.
  InsertedAuditEvent insert_and_seal_audit_event(std::string_view request_id,
                                                 std::string_view account_id,
                                                 const nlohmann::json& document);
  std::optional<AuditEventRow> get_audit_event(std::string_view request_id);
  // Unsealed events, oldest first.
  std::vector<PendingAuditEvent> pending_event_hashes(std::int64_t limit = 1000);
  // Seals up to `limit` pending events, oldest first, into one batch and,
  // with a write-once directory, writes its snapshot and digest files to
  // stable storage before the batch commits. Absent when nothing is pending.
  std::optional<std::int64_t> seal_pending_merkle_batch(std::int64_t limit = 1000);
  // Whether any stored event waits for its seal.
  bool has_unsealed_audit_events();
  // Audit rows that other programs stored and the construction left (see
  // StoreOptions::start_intake_rows) are taken in by this, up to `rows`
  // of them, oldest first, in one short write of its own; true while rows
  // are left. Until none is, inserts leave their own rows to it too (a
  // call must not take in a backlog), and usage windows that hold rows not
  // taken in read them one by one: every figure stays what the rows say.
  // Each write is undone whole or kept whole, so a run cut short by a stop
  // or a crash is taken up by the next.
  bool take_in_audit_backlog(std::int64_t rows);
  bool audit_intake_pending() const { return audit_backlog_.load(); }
  // Moves aside the snapshots of the write-once directory that name a batch
  // the database never committed: one written by a seal that died before
  // its commit (whose batch id the next seal takes again), or one beside the
  // snapshot of the batch its id was given to. Run at start, before any
  // seal, and again now and then while the relay runs, since a seal of
  // another process on the same archive may die at any time. Only
  // snapshots of batch ids above `after_batch_id` are looked at: a seal
  // takes an id above every committed one, so an orphan of an id that was
  // committed already when an earlier look began was in that look.
  // Nothing without a write-once directory.
  std::vector<OrphanSnapshot> set_aside_orphan_merkle_snapshots(std::int64_t after_batch_id = 0);
  // The highest batch id committed, 0 before the first.
  std::int64_t last_merkle_batch_id();
  // NotFoundError with the request id when unknown.
  AuditVerification verify_audit_event(std::string_view request_id);
  // Newest first.
  AdminAuditEventsPage admin_audit_events(std::optional<std::string_view> account_id = std::nullopt,
                                          std::int64_t limit = 100, std::int64_t offset = 0);
  // Events of the channel whose time lies in [start, end], newest first.
  std::vector<AuditEventRow> audit_events_for_channel(
      std::string_view channel_hash, std::optional<std::int64_t> start = std::nullopt,
      std::optional<std::int64_t> end = std::nullopt, std::int64_t limit = 1000);

  // --- Orders, subscriptions, payment events and reconciliation ---

  // Every operation that changes an order takes the write lock first and
  // writes exactly one order event with each status change. Value errors
  // carry the texts callers answer with; a missing order is a not-found
  // error keyed by its id.

  // A repeated idempotency key gives the first order back when account,
  // amount and currency agree (whatever its status).
  protocol::BillingOrderItem create_billing_order(std::string_view tenant_id,
                                                  std::int64_t amount_micros,
                                                  std::string_view currency,
                                                  std::string_view idempotency_key,
                                                  std::string_view provider);
  // The amount is the caller's; the store checks plan, period and seats.
  protocol::BillingOrderItem create_subscription_order(
      std::string_view tenant_id, std::string_view plan_code, std::string_view billing_period,
      std::int64_t seat_count, std::int64_t amount_micros, std::string_view currency,
      std::string_view idempotency_key, std::string_view provider);
  // The development demonstration provider's payment and refund paths.
  protocol::BillingOrderItem complete_development_billing_order(std::string_view tenant_id,
                                                                std::string_view order_id);
  protocol::BillingOrderItem refund_development_billing_order(std::string_view tenant_id,
                                                              std::string_view order_id);
  protocol::BillingOrderItem activate_development_subscription_order(std::string_view tenant_id,
                                                                     std::string_view order_id);
  protocol::BillingOrderItem refund_development_subscription_order(std::string_view tenant_id,
                                                                   std::string_view order_id);
  // Expires what has run out, aligns the account's plan with its valid
  // subscription and trims devices to the plan; `now` (default the clock)
  // is used for every time compared or written. Nothing for an unknown
  // account.
  std::optional<protocol::BillingOrderItem> reconcile_subscription(
      std::string_view tenant_id, std::optional<std::int64_t> now = std::nullopt);
  // Newest first; `limit` clamped to 1..100.
  std::vector<protocol::BillingOrderItem> billing_orders(
      std::string_view tenant_id, std::int64_t limit = BILLING_ORDERS_DEFAULT_LIMIT);
  std::optional<protocol::BillingOrderItem> billing_order(std::string_view tenant_id,
                                                          std::string_view order_id);
  std::optional<protocol::BillingOrderItem> active_subscription(std::string_view tenant_id);
  // Binds the provider's order number once; the same number again changes
  // nothing.
  protocol::BillingOrderItem bind_billing_order_provider_order(std::string_view tenant_id,
                                                               std::string_view order_id,
                                                               std::string_view provider_order_id);
  // The verified refund around the provider's refund call: check (changes
  // nothing but the hold sweep), prepare (a top-up's amount leaves the
  // balance), apply (after the provider reported the refund done).
  protocol::BillingOrderItem validate_verified_billing_refund(std::string_view tenant_id,
                                                              std::string_view order_id,
                                                              std::string_view provider);
  protocol::BillingOrderItem prepare_verified_billing_refund(std::string_view tenant_id,
                                                             std::string_view order_id,
                                                             std::string_view provider);
  protocol::BillingOrderItem apply_verified_billing_refund(
      std::string_view tenant_id, std::string_view order_id, std::string_view provider,
      std::string_view provider_refund_reference);
  // A provider's verified payment. The order is found by id alone and the
  // credit goes to its own account; a replay of a stored event changes
  // nothing. Event id and reference are kept only as digests.
  // `note`, when given, names the operator event of an applied (not
  // replayed) payment; it is written in the payment's own transaction.
  protocol::PaymentAdapterEventResponse apply_verified_payment_event(
      std::string_view provider, std::string_view provider_event_id, std::string_view event_type,
      std::string_view order_id, std::int64_t amount_micros, std::string_view currency,
      std::string_view provider_reference, std::int64_t occurred_at,
      const std::function<OperatorAuditNote(const protocol::PaymentAdapterEventResponse&)>& note =
          {});
  std::int64_t admin_billing_order_count();
  // Every account's orders, newest first, each reconciled; `limit` clamped
  // to 1..500, nothing for all.
  std::vector<protocol::AdminBillingOrderItem> admin_billing_orders(
      std::optional<std::int64_t> limit = ADMIN_BILLING_ORDERS_DEFAULT_LIMIT);
  protocol::AdminBillingReconciliationResponse billing_reconciliation_summary();

  // --- Billing summary and statement data ---

  // Sweeps expired holds and creates a missing credit account in CNY, then
  // reads the balances, pricing, subscription and recent entries and
  // orders. `payment_mode` stays at its default: the route knows it.
  protocol::PortalUserBillingSummary billing_summary(
      std::string_view tenant_id, std::int64_t limit = BILLING_SUMMARY_DEFAULT_LIMIT);
  // The half-open period [period_start, period_end); `line_limit` clamped
  // to 1..10000. Only reads.
  BillingStatement billing_statement(std::string_view tenant_id, std::int64_t period_start,
                                     std::int64_t period_end,
                                     std::int64_t line_limit = STATEMENT_DEFAULT_LINE_LIMIT);

  // --- Team workspaces ---

  // Permission errors carry TEAM_ADMIN_ROLE_REQUIRED or
  // TEAM_OWNER_ROLE_REQUIRED; a missing row is a NotFoundError keyed by the
  // id asked for. Operations that touch invitations first expire the stale
  // ones of every team, as the first write of their transaction.
  protocol::TeamWorkspaceItem create_team_workspace(std::int64_t portal_account_id,
                                                    std::string_view relay_account_id,
                                                    std::string_view name,
                                                    std::int64_t monthly_token_budget);
  // The owner portal account's linked relay account, else the owner
  // member's; absent unless the team is active.
  std::optional<std::string> team_owner_tenant_id(std::string_view team_id);
  std::optional<protocol::TeamWorkspaceItem> team_workspace_for_account(
      std::int64_t portal_account_id);
  // Newest first.
  std::vector<protocol::TeamInvitationItem> pending_team_invitations(std::string_view phone_digest);
  // A pending invitation of the same phone comes back unchanged.
  protocol::TeamInvitationItem create_team_invitation(std::string_view team_id,
                                                      std::int64_t actor_portal_account_id,
                                                      std::string_view phone_digest,
                                                      std::string_view phone_hint,
                                                      std::string_view role);
  protocol::TeamWorkspaceItem accept_team_invitation(std::string_view invite_id,
                                                     std::int64_t portal_account_id,
                                                     std::string_view relay_account_id,
                                                     std::string_view phone_digest);
  // Neither field given: the actor's view, nothing checked or changed.
  protocol::TeamWorkspaceItem update_team_workspace(
      std::string_view team_id, std::int64_t actor_portal_account_id,
      std::optional<std::string_view> name, std::optional<std::int64_t> monthly_token_budget);
  void update_team_member_role(std::string_view team_id, std::int64_t actor_portal_account_id,
                               std::string_view member_id, std::string_view role);
  // Ends the member's project assignment too.
  void remove_team_member(std::string_view team_id, std::int64_t actor_portal_account_id,
                          std::string_view member_id);
  void revoke_team_invitation(std::string_view team_id, std::int64_t actor_portal_account_id,
                              std::string_view invite_id);
  // Active projects, oldest first; admin or owner only.
  std::vector<protocol::TeamProjectItem> team_projects(std::string_view team_id,
                                                       std::int64_t actor_portal_account_id);
  void create_team_project(std::string_view team_id, std::int64_t actor_portal_account_id,
                           std::string_view name, std::int64_t monthly_token_budget);
  // Neither field given: nothing happens.
  void update_team_project(std::string_view team_id, std::string_view project_id,
                           std::int64_t actor_portal_account_id,
                           std::optional<std::string_view> name,
                           std::optional<std::int64_t> monthly_token_budget);
  // Ends the project's assignments.
  void archive_team_project(std::string_view team_id, std::string_view project_id,
                            std::int64_t actor_portal_account_id);
  // No project: only ends the member's assignment. The same project again
  // changes nothing.
  void assign_team_project_member(std::string_view team_id,
                                  std::optional<std::string_view> project_id,
                                  std::string_view member_id, std::int64_t actor_portal_account_id);
  // Whether the requested tokens would fit a team member's budgets this
  // month (the usage recorded and the tokens of calls still running):
  // TEAM_BUDGET_VIOLATION_TEAM or _PROJECT when they would not, absent when
  // they fit or the account is in no active team.
  std::optional<std::string> team_monthly_budget_violation(std::string_view relay_account_id,
                                                           std::int64_t requested_tokens);
  // Runs before every chat call: the daily, team and project budget checks
  // with `requested_tokens`, and, when they pass, the call's reservation of
  // those tokens, in one write, so calls checked together never pass a
  // budget between them. The reservation ends with the call's record or
  // with its hold's release (release_usage_credit), or lapses after
  // CREDIT_PREAUTHORIZATION_TTL_SECONDS. A request id that already holds a
  // reservation reserves nothing.
  TokenReservation reserve_call_tokens(std::string_view account_id, std::string_view request_id,
                                       std::int64_t requested_tokens);
  // The month so far; `recent_call_limit` kept within 1..5000.
  protocol::PortalUserTeamAuditResponse team_audit_summary(
      std::string_view team_id, std::int64_t recent_call_limit = TEAM_AUDIT_DEFAULT_RECENT_CALLS);

  // --- Account summaries and call history ---

  // The account's usage of the UTC day holding `unix_seconds` (default now).
  std::int64_t daily_token_usage(std::string_view account_id,
                                 std::optional<std::int64_t> unix_seconds = std::nullopt);
  // Whether today's usage, the tokens of the account's calls still running
  // and the requested tokens stay within the account's daily budget. False
  // for an unknown account.
  bool has_daily_token_budget(std::string_view account_id, std::int64_t requested_tokens,
                              std::optional<std::int64_t> unix_seconds = std::nullopt);
  // Absent for an unknown account.
  std::optional<AccountSummary> account_status(std::string_view account_id);
  // Newest account first; the total counts the accounts of `status`, or all.
  AccountSummaryPage admin_account_summaries(std::int64_t limit = ACCOUNT_SUMMARIES_DEFAULT_LIMIT,
                                             std::int64_t offset = 0,
                                             std::optional<std::string_view> status = std::nullopt);
  std::optional<AccountDetail> admin_account_detail(std::string_view account_id);
  // Newest first.
  std::vector<protocol::AccountRequestItem> account_request_items(
      std::string_view account_id, std::int64_t limit = ACCOUNT_REQUEST_ITEMS_DEFAULT_LIMIT);
  // Events created at or after `since` (all without it), newest first.
  StoredCallPage portal_user_call_items(std::string_view account_id,
                                        std::int64_t limit = PORTAL_CALL_ITEMS_DEFAULT_LIMIT,
                                        std::int64_t offset = 0,
                                        std::optional<std::int64_t> since = std::nullopt);
  PortalUserCallUsageSummary portal_user_call_usage_summary(
      std::string_view account_id, std::optional<std::int64_t> since = std::nullopt);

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
  // One body of group_writes_shared, and how it ended.
  struct SharedGroupBody {
    explicit SharedGroupBody(std::function<void()> body) : run(std::move(body)) {}
    std::function<void()> run;
    std::exception_ptr error;
    bool done = false;
  };
  void run_in_shared_group(SharedGroupBody& body);
  // Runs every waiting body in one group and commits it.
  void run_waiting_bodies();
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
  // One group_writes on one thread. It leaves the store's list when it
  // finishes, so anything after (a hold released while the result unwinds)
  // commits on its own.
  class WriteGroup {
   public:
    WriteGroup(RelayStore& store, TxSync sync);
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    // The group's connection, its transaction begun on first use.
    Connection& connection();
    void commit();
    // Commits what is there; a failure leaves the body's error to speak.
    void commit_before_rethrow() noexcept;
    // A seal's files, which describe the group's writes: removed unless it
    // commits, before the lock is let go.
    void remove_unless_committed(SealFiles files);
    // Inside an outer group, which owns the commit.
    bool joined() const { return joined_; }

   private:
    void finish() noexcept;
    // Whether the calling thread opened the group (and holds its lock).
    bool owned_here() const;

    RelayStore& store_;
    TxSync sync_;
    std::thread::id owner_;
    bool joined_ = false;  // inside an outer group, which owns the commit
    bool finished_ = false;
    std::optional<ConnectionPool::WriterLease> lease_;
    std::optional<Transaction> tx_;
    std::vector<SealFiles> uncommitted_files_;
  };

  // This thread's group (the outermost, which owns the commit), or null.
  WriteGroup* current_group();

  // This thread's group's connection, or null outside any.
  Connection* grouped_connection();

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
  std::mutex groups_mutex_;
  std::unordered_map<std::thread::id, WriteGroup*> groups_;
  // Bodies waiting for a shared group.
  Turns shared_group_turns_;
  std::vector<SharedGroupBody*> shared_bodies_;
  // Calls waiting to be recorded.
  Turns recording_turns_;
  std::vector<Recording*> recordings_;
};

// ":" stripped at both ends; "tessaron" when nothing is left.
std::string normalize_redis_key_prefix(std::string_view prefix);

// The prefix, then the parts, joined by ":". A ":" inside a part becomes
// "_", so no part can pose as two; the prefix is taken as it is.
std::string redis_key(std::string_view prefix, std::initializer_list<std::string_view> parts);

// Surrounding ASCII white space removed and ASCII letters lower-cased; every
// e-mail address stored or looked up goes through it.
std::string normalize_email(std::string_view email);

// Adds `column` to `table` with `definition` when the table lacks it. Table
// and column must be plain identifiers and the definition fixed text from
// the store's own code: they become part of the statement.
void ensure_column(Connection& db, std::string_view table, std::string_view column,
                   std::string_view definition);

}  // namespace tessaron::relay::store
