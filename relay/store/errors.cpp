#include "relay/store/errors.hpp"

#include <array>
#include <cstddef>

#include "relay/store/credit.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::store {
namespace {

using R = StoreRefusal;

struct Row {
  R kind;
  std::string_view name;
  std::string_view text;
};

// One row per kind, in the enumeration's order.
constexpr std::array kRows{
    // Credit accounts and their holds.
    Row{R::CreditGrantMustBePositive, "CreditGrantMustBePositive", "credit grant must be positive"},
    Row{R::UnsupportedCreditAction, "UnsupportedCreditAction", "unsupported credit action"},
    Row{R::CreditActionAmountMustBePositive, "CreditActionAmountMustBePositive",
        "credit action amount must be positive"},
    Row{R::CreditActionIdempotencyConflict, "CreditActionIdempotencyConflict",
        "credit action idempotency conflict"},
    Row{R::CreditAccountCurrencyMismatch, "CreditAccountCurrencyMismatch",
        kCreditAccountCurrencyMismatch},
    Row{R::SpendableCreditInsufficient, "SpendableCreditInsufficient",
        kSpendableCreditInsufficient},
    Row{R::FrozenCreditInsufficient, "FrozenCreditInsufficient", kFrozenCreditInsufficient},
    Row{R::FrozenCreditNegative, "FrozenCreditNegative", kFrozenCreditNegative},
    Row{R::AvailableCreditNegative, "AvailableCreditNegative", kAvailableCreditNegative},
    Row{R::InsufficientUnifiedCredit, "InsufficientUnifiedCredit", "insufficient unified credit"},
    Row{R::PreauthorizationExists, "PreauthorizationExists",
        "credit preauthorization request already exists"},
    Row{R::CreditBalanceOverflow, "CreditBalanceOverflow", kCreditBalanceOverflow},
    // Billing orders, their payment and refund events, and statements.
    Row{R::BillingOrderAmountNotPositive, "BillingOrderAmountNotPositive",
        "billing order amount must be positive"},
    Row{R::BillingOrderIdempotencyConflict, "BillingOrderIdempotencyConflict",
        "billing order idempotency conflict"},
    Row{R::UnsupportedSubscriptionPlan, "UnsupportedSubscriptionPlan",
        "unsupported subscription plan"},
    Row{R::UnsupportedBillingPeriod, "UnsupportedBillingPeriod", "unsupported billing period"},
    Row{R::ProRequiresOneSeat, "ProRequiresOneSeat", "professional subscription requires one seat"},
    Row{R::TeamRequiresSeats, "TeamRequiresSeats", "team subscription requires 5 to 10 seats"},
    Row{R::ProviderNotDevelopment, "ProviderNotDevelopment",
        "billing order provider is not development demo"},
    Row{R::NotACreditTopup, "NotACreditTopup", "billing order is not a credit top-up"},
    Row{R::OrderNotPayable, "OrderNotPayable", "billing order is not payable"},
    Row{R::OnlyPaidOrdersRefundable, "OnlyPaidOrdersRefundable",
        "only paid billing orders can be refunded"},
    Row{R::RefundSpendableInsufficient, "RefundSpendableInsufficient",
        "spendable credit is insufficient for this refund"},
    Row{R::NotASupportedSubscription, "NotASupportedSubscription",
        "billing order is not a supported subscription"},
    Row{R::SubscriptionNotPayable, "SubscriptionNotPayable", "subscription order is not payable"},
    Row{R::NotASubscription, "NotASubscription", "billing order is not a subscription"},
    Row{R::OnlyPaidSubscriptionsRefundable, "OnlyPaidSubscriptionsRefundable",
        "only paid subscription orders can be refunded"},
    Row{R::ExpiredSubscriptionNotRefundable, "ExpiredSubscriptionNotRefundable",
        "expired subscription cannot be refunded"},
    Row{R::ProviderOrderIdInvalid, "ProviderOrderIdInvalid",
        "payment provider order id is invalid"},
    Row{R::ProviderOrderIdConflict, "ProviderOrderIdConflict",
        "payment provider order id conflict"},
    Row{R::RefundProviderMismatch, "RefundProviderMismatch",
        "billing order provider does not match refund provider"},
    Row{R::OrderTypeNotRefundable, "OrderTypeNotRefundable",
        "billing order type cannot be refunded"},
    Row{R::RefundProviderDataIncomplete, "RefundProviderDataIncomplete",
        "verified refund provider data is incomplete"},
    Row{R::NotAwaitingVerifiedRefund, "NotAwaitingVerifiedRefund",
        "billing order is not awaiting a verified refund"},
    Row{R::RefundTransitionConflict, "RefundTransitionConflict",
        "billing order refund transition conflict"},
    Row{R::ExpiryTransitionConflict, "ExpiryTransitionConflict",
        "billing order expiry transition conflict"},
    Row{R::UnsupportedPaymentEventType, "UnsupportedPaymentEventType",
        "unsupported payment adapter event type"},
    Row{R::PaymentEventIncomplete, "PaymentEventIncomplete", "payment adapter event is incomplete"},
    Row{R::PaymentEventInFuture, "PaymentEventInFuture",
        "payment adapter event time is in the future"},
    Row{R::PaymentEventIdempotencyConflict, "PaymentEventIdempotencyConflict",
        "payment adapter event idempotency conflict"},
    Row{R::PaymentReferenceUsed, "PaymentReferenceUsed", "payment provider reference already used"},
    Row{R::PaymentProviderMismatch, "PaymentProviderMismatch",
        "payment provider does not match billing order"},
    Row{R::PaymentAmountMismatch, "PaymentAmountMismatch",
        "payment amount does not match billing order"},
    Row{R::PaymentCurrencyMismatch, "PaymentCurrencyMismatch",
        "payment currency does not match billing order"},
    Row{R::OrderNotPendingPayment, "OrderNotPendingPayment",
        "billing order is not pending payment"},
    Row{R::UnsupportedOrderType, "UnsupportedOrderType", "unsupported billing order type"},
    Row{R::PaymentTransitionConflict, "PaymentTransitionConflict",
        "billing order payment transition conflict"},
    Row{R::BillingTotalOutOfRange, "BillingTotalOutOfRange", "billing total is out of range"},
    Row{R::SubscriptionAmountTooLarge, "SubscriptionAmountTooLarge",
        "subscription amount is too large"},
    // Team workspaces.
    Row{R::TeamAdminRoleRequired, "TeamAdminRoleRequired", TEAM_ADMIN_ROLE_REQUIRED},
    Row{R::TeamOwnerRoleRequired, "TeamOwnerRoleRequired", TEAM_OWNER_ROLE_REQUIRED},
    Row{R::TeamAccountAlreadyMember, "TeamAccountAlreadyMember", TEAM_ACCOUNT_ALREADY_MEMBER},
    Row{R::TeamMemberLimitReached, "TeamMemberLimitReached", TEAM_MEMBER_LIMIT_REACHED},
    Row{R::TeamInvitationNotForAccount, "TeamInvitationNotForAccount",
        TEAM_INVITATION_NOT_FOR_ACCOUNT},
    Row{R::TeamOwnerRoleFixed, "TeamOwnerRoleFixed", TEAM_OWNER_ROLE_FIXED},
    Row{R::TeamOwnerNotRemovable, "TeamOwnerNotRemovable", TEAM_OWNER_NOT_REMOVABLE},
    Row{R::TeamProjectBudgetTooHigh, "TeamProjectBudgetTooHigh", TEAM_PROJECT_BUDGET_TOO_HIGH},
    Row{R::TeamProjectLimitReached, "TeamProjectLimitReached", TEAM_PROJECT_LIMIT_REACHED},
    Row{R::TeamProjectNameTaken, "TeamProjectNameTaken", TEAM_PROJECT_NAME_TAKEN},
    // Operator records: report keys, the audit archive, model detection.
    Row{R::WormNotConfigured, "WormNotConfigured", WORM_NOT_CONFIGURED},
    Row{R::InvalidWormArchivePath, "InvalidWormArchivePath", INVALID_WORM_ARCHIVE_PATH},
    Row{R::InvalidTeamArchivePath, "InvalidTeamArchivePath", "invalid team audit archive path"},
    Row{R::TeamArchiveIntegrityFailed, "TeamArchiveIntegrityFailed", TEAM_ARCHIVE_INTEGRITY_FAILED},
    Row{R::ReportKeyRevoked, "ReportKeyRevoked", "configured report signing key is revoked"},
    Row{R::ReportKeyConflict, "ReportKeyConflict",
        "report signing key id conflicts with stored public key"},
    Row{R::ArchiveRetentionOutOfRange, "ArchiveRetentionOutOfRange",
        "team audit archive retention is out of range"},
    Row{R::ActiveReportKeyNotRevocable, "ActiveReportKeyNotRevocable",
        "active report signing key cannot be revoked"},
    Row{R::ScheduleTimeOutOfRange, "ScheduleTimeOutOfRange",
        "model detection schedule time is out of range"},
    Row{R::InvalidDetectionResult, "InvalidDetectionResult", "invalid model detection result"},
    Row{R::DetectionResultMissingCheckedAt, "DetectionResultMissingCheckedAt",
        "model detection result is missing checked_at"},
    Row{R::InvalidDetectionScheduleStatus, "InvalidDetectionScheduleStatus",
        "invalid model detection schedule status"},
    Row{R::DetectionScheduleRunning, "DetectionScheduleRunning",
        "model detection schedule is running"},
    Row{R::InvalidDetectionCompletionStatus, "InvalidDetectionCompletionStatus",
        "invalid model detection completion status"},
    // Tenants and portal activation.
    Row{R::InvalidActivationEventType, "InvalidActivationEventType",
        "invalid user activation event type"},
    Row{R::MaxActiveTokensTooLow, "MaxActiveTokensTooLow", "max_active_tokens must be at least 1"},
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
