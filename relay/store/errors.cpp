#include "relay/store/errors.hpp"

#include <array>
#include <cstddef>

#include "relay/store/credit.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::store {
namespace {

using R = StoreRefusal;

struct RefusalRow {
  R kind;
  std::string_view name;
  std::string_view text;
};

// One row per kind, in the enumeration's order.
constexpr std::array kRows{
    // Credit accounts and their holds.
    RefusalRow{R::CreditGrantMustBePositive, "CreditGrantMustBePositive",
               "credit grant must be positive"},
    RefusalRow{R::UnsupportedCreditAction, "UnsupportedCreditAction", "unsupported credit action"},
    RefusalRow{R::CreditActionAmountMustBePositive, "CreditActionAmountMustBePositive",
               "credit action amount must be positive"},
    RefusalRow{R::CreditActionIdempotencyConflict, "CreditActionIdempotencyConflict",
               "credit action idempotency conflict"},
    RefusalRow{R::CreditAccountCurrencyMismatch, "CreditAccountCurrencyMismatch",
               kCreditAccountCurrencyMismatch},
    RefusalRow{R::SpendableCreditInsufficient, "SpendableCreditInsufficient",
               kSpendableCreditInsufficient},
    RefusalRow{R::FrozenCreditInsufficient, "FrozenCreditInsufficient", kFrozenCreditInsufficient},
    RefusalRow{R::FrozenCreditNegative, "FrozenCreditNegative", kFrozenCreditNegative},
    RefusalRow{R::AvailableCreditNegative, "AvailableCreditNegative", kAvailableCreditNegative},
    RefusalRow{R::InsufficientUnifiedCredit, "InsufficientUnifiedCredit",
               "insufficient unified credit"},
    RefusalRow{R::PreauthorizationExists, "PreauthorizationExists",
               "credit preauthorization request already exists"},
    RefusalRow{R::CreditBalanceOverflow, "CreditBalanceOverflow", kCreditBalanceOverflow},
    // Billing orders, their payment and refund events, and statements.
    RefusalRow{R::BillingOrderAmountNotPositive, "BillingOrderAmountNotPositive",
               "billing order amount must be positive"},
    RefusalRow{R::BillingOrderIdempotencyConflict, "BillingOrderIdempotencyConflict",
               "billing order idempotency conflict"},
    RefusalRow{R::UnsupportedSubscriptionPlan, "UnsupportedSubscriptionPlan",
               "unsupported subscription plan"},
    RefusalRow{R::UnsupportedBillingPeriod, "UnsupportedBillingPeriod",
               "unsupported billing period"},
    RefusalRow{R::ProRequiresOneSeat, "ProRequiresOneSeat",
               "professional subscription requires one seat"},
    RefusalRow{R::TeamRequiresSeats, "TeamRequiresSeats",
               "team subscription requires 5 to 10 seats"},
    RefusalRow{R::ProviderNotDevelopment, "ProviderNotDevelopment",
               "billing order provider is not development demo"},
    RefusalRow{R::NotACreditTopup, "NotACreditTopup", "billing order is not a credit top-up"},
    RefusalRow{R::OrderNotPayable, "OrderNotPayable", "billing order is not payable"},
    RefusalRow{R::OnlyPaidOrdersRefundable, "OnlyPaidOrdersRefundable",
               "only paid billing orders can be refunded"},
    RefusalRow{R::RefundSpendableInsufficient, "RefundSpendableInsufficient",
               "spendable credit is insufficient for this refund"},
    RefusalRow{R::NotASupportedSubscription, "NotASupportedSubscription",
               "billing order is not a supported subscription"},
    RefusalRow{R::SubscriptionNotPayable, "SubscriptionNotPayable",
               "subscription order is not payable"},
    RefusalRow{R::NotASubscription, "NotASubscription", "billing order is not a subscription"},
    RefusalRow{R::OnlyPaidSubscriptionsRefundable, "OnlyPaidSubscriptionsRefundable",
               "only paid subscription orders can be refunded"},
    RefusalRow{R::ExpiredSubscriptionNotRefundable, "ExpiredSubscriptionNotRefundable",
               "expired subscription cannot be refunded"},
    RefusalRow{R::ProviderOrderIdInvalid, "ProviderOrderIdInvalid",
               "payment provider order id is invalid"},
    RefusalRow{R::ProviderOrderIdConflict, "ProviderOrderIdConflict",
               "payment provider order id conflict"},
    RefusalRow{R::RefundProviderMismatch, "RefundProviderMismatch",
               "billing order provider does not match refund provider"},
    RefusalRow{R::OrderTypeNotRefundable, "OrderTypeNotRefundable",
               "billing order type cannot be refunded"},
    RefusalRow{R::RefundProviderDataIncomplete, "RefundProviderDataIncomplete",
               "verified refund provider data is incomplete"},
    RefusalRow{R::NotAwaitingVerifiedRefund, "NotAwaitingVerifiedRefund",
               "billing order is not awaiting a verified refund"},
    RefusalRow{R::RefundTransitionConflict, "RefundTransitionConflict",
               "billing order refund transition conflict"},
    RefusalRow{R::ExpiryTransitionConflict, "ExpiryTransitionConflict",
               "billing order expiry transition conflict"},
    RefusalRow{R::UnsupportedPaymentEventType, "UnsupportedPaymentEventType",
               "unsupported payment adapter event type"},
    RefusalRow{R::PaymentEventIncomplete, "PaymentEventIncomplete",
               "payment adapter event is incomplete"},
    RefusalRow{R::PaymentEventInFuture, "PaymentEventInFuture",
               "payment adapter event time is in the future"},
    RefusalRow{R::PaymentEventIdempotencyConflict, "PaymentEventIdempotencyConflict",
               "payment adapter event idempotency conflict"},
    RefusalRow{R::PaymentReferenceUsed, "PaymentReferenceUsed",
               "payment provider reference already used"},
    RefusalRow{R::PaymentProviderMismatch, "PaymentProviderMismatch",
               "payment provider does not match billing order"},
    RefusalRow{R::PaymentAmountMismatch, "PaymentAmountMismatch",
               "payment amount does not match billing order"},
    RefusalRow{R::PaymentCurrencyMismatch, "PaymentCurrencyMismatch",
               "payment currency does not match billing order"},
    RefusalRow{R::OrderNotPendingPayment, "OrderNotPendingPayment",
               "billing order is not pending payment"},
    RefusalRow{R::UnsupportedOrderType, "UnsupportedOrderType", "unsupported billing order type"},
    RefusalRow{R::PaymentTransitionConflict, "PaymentTransitionConflict",
               "billing order payment transition conflict"},
    RefusalRow{R::BillingTotalOutOfRange, "BillingTotalOutOfRange",
               "billing total is out of range"},
    RefusalRow{R::SubscriptionAmountTooLarge, "SubscriptionAmountTooLarge",
               "subscription amount is too large"},
    // Team workspaces.
    RefusalRow{R::TeamAdminRoleRequired, "TeamAdminRoleRequired", TEAM_ADMIN_ROLE_REQUIRED},
    RefusalRow{R::TeamOwnerRoleRequired, "TeamOwnerRoleRequired", TEAM_OWNER_ROLE_REQUIRED},
    RefusalRow{R::TeamAccountAlreadyMember, "TeamAccountAlreadyMember",
               TEAM_ACCOUNT_ALREADY_MEMBER},
    RefusalRow{R::TeamMemberLimitReached, "TeamMemberLimitReached", TEAM_MEMBER_LIMIT_REACHED},
    RefusalRow{R::TeamInvitationNotForAccount, "TeamInvitationNotForAccount",
               TEAM_INVITATION_NOT_FOR_ACCOUNT},
    RefusalRow{R::TeamOwnerRoleFixed, "TeamOwnerRoleFixed", TEAM_OWNER_ROLE_FIXED},
    RefusalRow{R::TeamOwnerNotRemovable, "TeamOwnerNotRemovable", TEAM_OWNER_NOT_REMOVABLE},
    RefusalRow{R::TeamProjectBudgetTooHigh, "TeamProjectBudgetTooHigh",
               TEAM_PROJECT_BUDGET_TOO_HIGH},
    RefusalRow{R::TeamProjectLimitReached, "TeamProjectLimitReached", TEAM_PROJECT_LIMIT_REACHED},
    RefusalRow{R::TeamProjectNameTaken, "TeamProjectNameTaken", TEAM_PROJECT_NAME_TAKEN},
    // Operator records: report keys, the audit archive, model detection.
    RefusalRow{R::WormNotConfigured, "WormNotConfigured", WORM_NOT_CONFIGURED},
    RefusalRow{R::InvalidWormArchivePath, "InvalidWormArchivePath", INVALID_WORM_ARCHIVE_PATH},
    RefusalRow{R::InvalidTeamArchivePath, "InvalidTeamArchivePath",
               "invalid team audit archive path"},
    RefusalRow{R::TeamArchiveIntegrityFailed, "TeamArchiveIntegrityFailed",
               TEAM_ARCHIVE_INTEGRITY_FAILED},
    RefusalRow{R::ReportKeyRevoked, "ReportKeyRevoked", "configured report signing key is revoked"},
    RefusalRow{R::ReportKeyConflict, "ReportKeyConflict",
               "report signing key id conflicts with stored public key"},
    RefusalRow{R::ArchiveRetentionOutOfRange, "ArchiveRetentionOutOfRange",
               "team audit archive retention is out of range"},
    RefusalRow{R::ActiveReportKeyNotRevocable, "ActiveReportKeyNotRevocable",
               "active report signing key cannot be revoked"},
    RefusalRow{R::ScheduleTimeOutOfRange, "ScheduleTimeOutOfRange",
               "model detection schedule time is out of range"},
    RefusalRow{R::InvalidDetectionResult, "InvalidDetectionResult",
               "invalid model detection result"},
    RefusalRow{R::DetectionResultMissingCheckedAt, "DetectionResultMissingCheckedAt",
               "model detection result is missing checked_at"},
    RefusalRow{R::InvalidDetectionScheduleStatus, "InvalidDetectionScheduleStatus",
               "invalid model detection schedule status"},
    RefusalRow{R::DetectionScheduleRunning, "DetectionScheduleRunning",
               "model detection schedule is running"},
    RefusalRow{R::InvalidDetectionCompletionStatus, "InvalidDetectionCompletionStatus",
               "invalid model detection completion status"},
    // Tenants and portal activation.
    RefusalRow{R::InvalidActivationEventType, "InvalidActivationEventType",
               "invalid user activation event type"},
    RefusalRow{R::MaxActiveTokensTooLow, "MaxActiveTokensTooLow",
               "max_active_tokens must be at least 1"},
};

constexpr bool rows_follow_the_enumeration() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_enumeration());
static_assert(kRows.size() == static_cast<std::size_t>(kLastStoreRefusal) + 1);

}  // namespace

std::string_view store_refusal_name(StoreRefusal kind) noexcept {
  return kRows[static_cast<std::size_t>(kind)].name;
}

std::string_view store_refusal_text(StoreRefusal kind) noexcept {
  return kRows[static_cast<std::size_t>(kind)].text;
}

}  // namespace tessaron::relay::store
