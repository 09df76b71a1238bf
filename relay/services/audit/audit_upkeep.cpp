#include "relay/services/audit/audit_upkeep.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "relay/store/audit.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

namespace {

// Twice the chunk it follows: the backlog takes the write lock a third of
// the time at most, and the calls, which need it twice each, queue behind
// one chunk at most. The wait's unit is the millisecond.
std::chrono::milliseconds rest_after(std::chrono::steady_clock::duration chunk) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(2 * chunk));
}

std::string failure_kind() { return platform::exception_kind(std::current_exception()); }

// A record that is there already (the write went through after all) needs
// no second one.
bool already_stored() {
  try {
    throw;
  } catch (const store::ConstraintError& e) {
    return e.kind() == store::ConstraintKind::unique ||
           e.kind() == store::ConstraintKind::primary_key;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string_view settlement_failure_kind(std::string_view text) {
  for (std::string_view known :
       {store::kCreditAccountCurrencyMismatch, store::kCreditBalanceOverflow,
        store::kSpendableCreditInsufficient, store::kAvailableCreditNegative,
        store::kFrozenCreditNegative, store::kFrozenCreditInsufficient}) {
    if (text == known) return known;
  }
  return "other";
}

void log_orphan_snapshots(const platform::Logger& logger,
                          const std::vector<store::OrphanSnapshot>& orphans) {
  for (const auto& orphan : orphans) {
    platform::LogFields fields{
        {"batch_id", orphan.batch_id}, {"file", orphan.file_name}, {"reason", orphan.reason}};
    if (orphan.set_aside) {
      fields.emplace_back("moved_to", std::string(store::MERKLE_SET_ASIDE_DIR));
      logger.log(platform::LogLevel::warning, platform::kServerLogChannel,
                 MERKLE_SNAPSHOT_SET_ASIDE_EVENT, std::move(fields));
    } else {
      fields.emplace_back("failure", orphan.failure);
      logger.log(platform::LogLevel::error, platform::kServerLogChannel,
                 MERKLE_SNAPSHOT_ORPHAN_KEPT_EVENT, std::move(fields));
    }
  }
}

std::string_view AuditUpkeep::KeptWrite::what() const {
  if (!account_id) return "hold_release";
  const auto outcome = document.get().find("audit_outcome");
  const bool failed = outcome != document.get().end() && *outcome == "failed";
  return failed ? "failed_record" : "record";
}

AuditUpkeep::AuditUpkeep(store::RelayStore& store, platform::Logger logger,
                         platform::MonotonicClock monotonic)
    : store_(store),
      logger_(std::move(logger)),
      monotonic_(std::move(monotonic)),
      // The start has just looked through the whole archive.
      next_orphan_look_(monotonic_() + kOrphanLookPeriod) {}

void AuditUpkeep::trim_kept() {
  while (kept_.size() > kMaxKept) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel, AUDIT_WRITES_LOST_EVENT,
                {{"write", kept_.front().what()},
                 {"request_id", kept_.front().request_id},
                 {"count", std::int64_t{1}}});
    kept_.pop_front();
  }
}

void AuditUpkeep::keep(KeptWrite write) {
  logger_.log(platform::LogLevel::warning, platform::kServerLogChannel, AUDIT_WRITE_KEPT_EVENT,
              {{"write", write.what()}, {"request_id", write.request_id}});
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(write));
  trim_kept();
}

void AuditUpkeep::keep_record(std::string request_id, std::string account_id,
                              protocol::JsonObject document) {
  keep({std::move(request_id), std::move(account_id), std::move(document)});
}

void AuditUpkeep::keep_hold_release(std::string request_id) {
  keep({std::move(request_id), std::nullopt, {}});
}

std::size_t AuditUpkeep::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

bool AuditUpkeep::pending() {
  return kept() > 0 || store_.has_unsealed_audit_events() || store_.has_unsettled_calls() ||
         orphan_look_due();
}

void AuditUpkeep::write(const KeptWrite& write) {
  if (!write.account_id) {
    // False when the hold ended meanwhile (its record released it).
    store_.release_usage_credit(write.request_id, CREDIT_RELEASE_REQUEST_FAILED);
    return;
  }
  try {
    const auto inserted = store_.insert_audit_event(write.request_id, *write.account_id,
                                                    nlohmann::json(write.document.get()));
    if (inserted.settlement_failure) {
      logger_.log(platform::LogLevel::error, platform::kServerLogChannel, BACK_BILLING_FAILED_EVENT,
                  {{"request_id", write.request_id},
                   {"failure", settlement_failure_kind(*inserted.settlement_failure)}});
    }
  } catch (...) {
    if (!already_stored()) throw;
  }
}

void AuditUpkeep::write_kept(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::deque<KeptWrite> todo;
  {
    std::lock_guard lock(mu_);
    todo.swap(kept_);
  }
  std::stable_partition(todo.begin(), todo.end(),
                        [](const KeptWrite& w) { return w.account_id.has_value(); });
  std::vector<KeptWrite> failed;
  std::string failure;
  bool in_time = true;
  for (auto& kept : todo) {
    in_time = in_time && (!deadline || monotonic_() < *deadline);
    // Once the store refused one, the rest would meet the same refusal.
    if (failure.empty() && in_time) {
      try {
        write(kept);
        logger_.log(platform::LogLevel::info, platform::kServerLogChannel,
                    AUDIT_WRITE_RETRIED_EVENT,
                    {{"write", kept.what()}, {"request_id", kept.request_id}});
        continue;
      } catch (...) {
        failure = failure_kind();
      }
    }
    failed.push_back(std::move(kept));
  }
  if (failed.empty()) return;
  if (!failure.empty()) {
    logger_.log(platform::LogLevel::warning, platform::kServerLogChannel,
                AUDIT_WRITE_RETRY_FAILED_EVENT,
                {{"count", static_cast<std::int64_t>(failed.size())}, {"failure", failure}});
  }
  std::lock_guard lock(mu_);
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) kept_.push_front(std::move(*it));
  trim_kept();
}

void AuditUpkeep::seal_pending(const Rest& rest) {
  try {
    for (;;) {
      const auto started = monotonic_();
      if (!store_.seal_pending_merkle_batch(kSealChunk) || !store_.has_unsealed_audit_events()) {
        return;
      }
      if (rest && !rest(rest_after(monotonic_() - started))) return;
    }
  } catch (...) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel, AUDIT_SEAL_FAILED_EVENT,
                {{"failure", failure_kind()}});
  }
}

bool AuditUpkeep::orphan_look_due() {
  if (!store_.worm_dir()) return false;
  {
    std::lock_guard lock(mu_);
    if (monotonic_() < next_orphan_look_) return false;
  }
  const std::int64_t last = store_.last_merkle_batch_id();
  std::lock_guard lock(mu_);
  return last > orphans_looked_through_;
}

void AuditUpkeep::set_aside_orphans() {
  if (!orphan_look_due()) return;
  try {
    // Read before the look: a batch committed during it is the next look's.
    const std::int64_t last = store_.last_merkle_batch_id();
    std::int64_t after = 0;
    {
      std::lock_guard lock(mu_);
      after = orphans_looked_through_;
    }
    log_orphan_snapshots(logger_, store_.set_aside_orphan_merkle_snapshots(after));
    std::lock_guard lock(mu_);
    orphans_looked_through_ = last;
  } catch (...) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel,
                MERKLE_SNAPSHOT_ORPHAN_KEPT_EVENT, {{"failure", failure_kind()}});
  }
  // A look that failed waits its period too: it costs as much as one that
  // succeeds.
  std::lock_guard lock(mu_);
  next_orphan_look_ = monotonic_() + kOrphanLookPeriod;
}

void AuditUpkeep::report_back_billing(const store::BackBilling& pass) {
  std::map<std::string, std::string, std::less<>> unbilled;
  for (const auto& failure : pass.failures) {
    const auto before = unbilled_.find(failure.request_id);
    if (before == unbilled_.end() || before->second != failure.reason) {
      logger_.log(platform::LogLevel::error, platform::kServerLogChannel, BACK_BILLING_FAILED_EVENT,
                  {{"request_id", failure.request_id},
                   {"failure", settlement_failure_kind(failure.reason)}});
    }
    unbilled.emplace(failure.request_id, failure.reason);
  }
  unbilled_ = std::move(unbilled);
}

void AuditUpkeep::run_pass(const Rest& rest) {
  std::lock_guard pass(pass_mu_);
  write_kept();
  seal_pending(rest);
  set_aside_orphans();
  try {
    report_back_billing(store_.bill_unsettled_calls());
  } catch (...) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel, BACK_BILLING_FAILED_EVENT,
                {{"failure", failure_kind()}});
  }
}

void AuditUpkeep::write_kept_at_stop(std::chrono::milliseconds bound) {
  std::lock_guard pass(pass_mu_);
  if (kept() > 0) write_kept(monotonic_() + bound);
  report_lost();
  std::lock_guard lock(mu_);
  kept_.clear();
}

void AuditUpkeep::report_lost() const {
  std::lock_guard lock(mu_);
  const auto count = static_cast<std::int64_t>(kept_.size());
  if (count == 0) return;
  logger_.log(platform::LogLevel::error, platform::kServerLogChannel, AUDIT_WRITES_LOST_EVENT,
              {{"write", "kept_at_stop"}, {"count", count}});
}

}  // namespace tessaron::relay::services
