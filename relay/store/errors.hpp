#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaron::relay::store {

// What the store refuses, one kind per refusal, with its name and its text
// as data in one table (errors.cpp). A value, permission or internal error
// raised as a kind carries it: callers test the kind, never the message,
// and the routes answer the kind's text byte for byte.
enum class StoreRefusal {
  // Credit accounts and their holds.
  CreditGrantMustBePositive,
  UnsupportedCreditAction,
  CreditActionAmountMustBePositive,
  CreditActionIdempotencyConflict,
  CreditAccountCurrencyMismatch,
  SpendableCreditInsufficient,
  FrozenCreditInsufficient,
  FrozenCreditNegative,
  AvailableCreditNegative,
  InsufficientUnifiedCredit,
  PreauthorizationExists,
  CreditBalanceOverflow,
  // Billing orders, their payment and refund events, and statements.
  BillingOrderAmountNotPositive,
  BillingOrderIdempotencyConflict,
  UnsupportedSubscriptionPlan,
  UnsupportedBillingPeriod,
  ProRequiresOneSeat,
  TeamRequiresSeats,
  ProviderNotDevelopment,
  NotACreditTopup,
  OrderNotPayable,
  OnlyPaidOrdersRefundable,
  RefundSpendableInsufficient,
  NotASupportedSubscription,
  SubscriptionNotPayable,
  NotASubscription,
  OnlyPaidSubscriptionsRefundable,
  ExpiredSubscriptionNotRefundable,
  ProviderOrderIdInvalid,
  ProviderOrderIdConflict,
  RefundProviderMismatch,
  OrderTypeNotRefundable,
  RefundProviderDataIncomplete,
  NotAwaitingVerifiedRefund,
  RefundTransitionConflict,
  ExpiryTransitionConflict,
  UnsupportedPaymentEventType,
  PaymentEventIncomplete,
  PaymentEventInFuture,
  PaymentEventIdempotencyConflict,
  PaymentReferenceUsed,
  PaymentProviderMismatch,
  PaymentAmountMismatch,
  PaymentCurrencyMismatch,
  OrderNotPendingPayment,
  UnsupportedOrderType,
  PaymentTransitionConflict,
  BillingTotalOutOfRange,
  SubscriptionAmountTooLarge,
  // Team workspaces.
  TeamAdminRoleRequired,
  TeamOwnerRoleRequired,
  TeamAccountAlreadyMember,
  TeamMemberLimitReached,
  TeamInvitationNotForAccount,
  TeamOwnerRoleFixed,
  TeamOwnerNotRemovable,
  TeamProjectBudgetTooHigh,
  TeamProjectLimitReached,
  TeamProjectNameTaken,
  // Operator records: report keys, the audit archive, model detection.
  WormNotConfigured,
  InvalidWormArchivePath,
  InvalidTeamArchivePath,
  TeamArchiveIntegrityFailed,
  ReportKeyRevoked,
  ReportKeyConflict,
  ArchiveRetentionOutOfRange,
  ActiveReportKeyNotRevocable,
  ScheduleTimeOutOfRange,
  InvalidDetectionResult,
  DetectionResultMissingCheckedAt,
  InvalidDetectionScheduleStatus,
  DetectionScheduleRunning,
  InvalidDetectionCompletionStatus,
  // Tenants and portal activation.
  InvalidActivationEventType,
  MaxActiveTokensTooLow,
};
inline constexpr StoreRefusal kLastStoreRefusal = StoreRefusal::MaxActiveTokensTooLow;

// "TeamMemberLimitReached": what logs name the refusal by.
std::string_view store_refusal_name(StoreRefusal kind) noexcept;
// The text a client reads.
std::string_view store_refusal_text(StoreRefusal kind) noexcept;

// The store's own refusals. Services and routes map them at one place; the
// texts of value and permission errors reach clients byte for byte.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit StoreError(StoreRefusal kind)
      : std::runtime_error(std::string(store_refusal_text(kind))), refusal_(kind) {}
  // Absent for an error raised with a text of its own: a fault's words, a
  // plan's refusal passed on.
  const std::optional<StoreRefusal>& refusal() const noexcept { return refusal_; }

 private:
  std::optional<StoreRefusal> refusal_;
};

// A missing row (or, where a family says so, a clash reported as one). The
// key is exact: callers test it, never the message.
class NotFoundError : public StoreError {
 public:
  explicit NotFoundError(std::string key) : StoreError(key), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class ValueError : public StoreError {
 public:
  using StoreError::StoreError;
};

class PermissionError : public StoreError {
 public:
  using StoreError::StoreError;
};

class InternalError : public StoreError {
 public:
  using StoreError::StoreError;
};

class InsufficientCreditError : public ValueError {
 public:
  using ValueError::ValueError;
};

class CreditPreauthorizationConflictError : public ValueError {
 public:
  using ValueError::ValueError;
};

// What the database itself refused, with SQLite's extended result code and
// its message as written (a trigger's text is the whole message).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

enum class ConstraintKind { unique, primary_key, foreign_key, trigger, check, not_null, other };

class ConstraintError : public DatabaseError {
 public:
  ConstraintError(int code, const std::string& message, ConstraintKind kind)
      : DatabaseError(code, message), kind_(kind) {}
  ConstraintKind kind() const { return kind_; }

 private:
  ConstraintKind kind_;
};

// The write lock stayed taken past the busy timeout.
class BusyError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// SQLite ended the transaction on its own (a full disk, an I/O error):
// nothing written since it began is kept, and no statement of it may run
// any more, since it would land outside any transaction. The code is the
// failure's that ended it.
class TransactionLostError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

}  // namespace tessaron::relay::store
