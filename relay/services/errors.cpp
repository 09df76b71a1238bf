/*
 * Maps each kind of business refusal to its name, HTTP status and client text. One constant table,
 * indexed by the enumeration's value, holds the defaults, and compile-time checks keep the two in
 * step. An answer takes its status from the table and its text from variant_detail, which swaps in
 * another wording for a few pairs of kind and context and otherwise falls back to the table.
 */
#include "relay/services/errors.hpp"

#include <array>

#include "relay/services/team_service.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::services {
namespace {

using K = BusinessErrorKind;

// The views own nothing, so each must refer to text that lasts for the whole program, such as a
// literal. Answers and exception names hand these views on without copying the text.
struct Row {
  K kind;
  // Must be followed by a terminating null, because BusinessError::what() returns its data() as a
  // C string.
  std::string_view name;
  int status;
  std::string_view detail;
};

// One row per kind, in the enumeration's order.
constexpr std::array kRows{
    Row{K::AccountNotFound, "AccountNotFound", 404, "account not found"},
    Row{K::AccountAlreadyExists, "AccountAlreadyExists", 409, "account already exists"},
    Row{K::EmptyAccountId, "EmptyAccountId", 400, "account_id is required"},
    Row{K::RegistrationRateLimited, "RegistrationRateLimited", 429,
        "registration rate limit exceeded"},
    Row{K::InvalidAccountToken, "InvalidAccountToken", 401, "invalid account token"},
    Row{K::MissingAccountToken, "MissingAccountToken", 401, "account token is required"},
    Row{K::AccountDisabled, "AccountDisabled", 403, "account is disabled"},
    Row{K::NonceAlreadyUsed, "NonceAlreadyUsed", 409, "nonce already used"},
    Row{K::DeviceKeyConflict, "DeviceKeyConflict", 401, "key_id already registered to another key"},
    Row{K::AccountActionRateLimited, "AccountActionRateLimited", 429,
        "account action rate limit exceeded"},
    Row{K::AccountChatRateLimited, "AccountChatRateLimited", 429,
        "account chat rate limit exceeded"},
    Row{K::ChannelAlreadyExists, "ChannelAlreadyExists", 409, "channel already exists"},
    Row{K::ChannelNotFound, "ChannelNotFound", 404, "channel not found"},
    Row{K::ChannelUpstreamCredentialNotConfigured, "ChannelUpstreamCredentialNotConfigured", 409,
        "channel upstream credential is not configured"},
    Row{K::AccountUpstreamCredentialNotConfigured, "AccountUpstreamCredentialNotConfigured", 409,
        "account upstream credential is not configured"},
    Row{K::InvalidChannelCredential, "InvalidChannelCredential", 401, "invalid channel credential"},
    Row{K::ChannelSignatureReplay, "ChannelSignatureReplay", 409,
        "channel signature nonce already used"},
    Row{K::ChannelDisabled, "ChannelDisabled", 403, "channel is disabled"},
    Row{K::ChannelAccountNotAllowed, "ChannelAccountNotAllowed", 403,
        "channel is not allowed for account"},
    Row{K::ChannelBindingNotFound, "ChannelBindingNotFound", 404, "channel binding not found"},
    Row{K::MaxTokensExceeded, "MaxTokensExceeded", 403, "max_tokens exceeds tenant policy"},
    Row{K::DailyTokenBudgetExceeded, "DailyTokenBudgetExceeded", 403,
        "daily token budget exceeded"},
    Row{K::TeamTokenBudgetExceeded, "TeamTokenBudgetExceeded", 403,
        "team monthly token budget exceeded"},
    Row{K::TeamProjectTokenBudgetExceeded, "TeamProjectTokenBudgetExceeded", 403,
        "team project monthly token budget exceeded"},
    Row{K::InsufficientCredit, "InsufficientCredit", 402, "insufficient unified credit"},
    Row{K::UpstreamCredentialsMismatch, "UpstreamCredentialsMismatch", 400,
        "upstream URL and API key must be provided together"},
    Row{K::AuditEventNotFound, "AuditEventNotFound", 404, "audit event not found"},
    Row{K::PlanLimitExceeded, "PlanLimitExceeded", 403, "plan_limit_exceeded"},
    Row{K::PlanDowngradeConflict, "PlanDowngradeConflict", 409,
        "plan downgrade exceeds active routes"},
    Row{K::ChannelModelRouteAlreadyExists, "ChannelModelRouteAlreadyExists", 409,
        "model route already exists"},
    Row{K::ChannelModelRouteNotFound, "ChannelModelRouteNotFound", 404, "model route not found"},
    Row{K::ProofAccessDenied, "ProofAccessDenied", 403, "proof access denied"},
    // team workspace
    Row{K::TeamWorkspaceNotFound, "TeamWorkspaceNotFound", 404, TEAM_WORKSPACE_NOT_FOUND_DETAIL},
    Row{K::TeamPlanRequired, "TeamPlanRequired", 403, TEAM_PLAN_REQUIRED_DETAIL},
    Row{K::TeamAdminRequired, "TeamAdminRequired", 403, TEAM_ADMIN_REQUIRED_DETAIL},
    Row{K::UserAccountNotLinked, "UserAccountNotLinked", 409, "user account is not linked"},
    Row{K::PhoneUserRequired, "PhoneUserRequired", 409, PHONE_USER_REQUIRED_DETAIL},
    Row{K::TeamProjectNotFound, "TeamProjectNotFound", 404, TEAM_PROJECT_NOT_FOUND_DETAIL},
    Row{K::TeamRetentionNotEnabled, "TeamRetentionNotEnabled", 403,
        TEAM_RETENTION_NOT_ENABLED_DETAIL},
    Row{K::TeamArchiveStorageNotConfigured, "TeamArchiveStorageNotConfigured", 503,
        store::WORM_NOT_CONFIGURED},
    Row{K::TeamArchiveIntegrityFailed, "TeamArchiveIntegrityFailed", 409,
        store::TEAM_ARCHIVE_INTEGRITY_FAILED},
};

// Checks that row i holds the kind whose value is i: AccountNotFound is 0 and ChannelNotFound is
// 12. With two rows swapped, a lookup would return another refusal's status and text.
constexpr bool rows_follow_the_enumeration() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
// Stops the build when a row is out of order, or when a kind is inserted among the others without
// its row.
static_assert(rows_follow_the_enumeration());
// Catches rows missing at the end, which the order check cannot see because it stops at the
// table's size. The last kind has value 40, so 41 rows are required. This line names the last
// enumerator: a kind appended after it must take its place here and get a row, or neither check
// will notice the gap.
static_assert(kRows.size() == static_cast<std::size_t>(K::TeamArchiveIntegrityFailed) + 1);

// The index has no bounds check at run time; it relies on the assertions above and on the kind
// being a declared enumerator.
const Row& row(K kind) { return kRows[static_cast<std::size_t>(kind)]; }

// The texts that replace a row's detail where the route says so.
std::string_view variant_detail(K kind, AnswerContext context) {
  // The own-model test counts as a portal user route too, so it shares the linked account wording.
  // The portal channel context does not, and there a missing account keeps the table's "account
  // not found".
  const bool portal_user =
      context == AnswerContext::kPortalUser || context == AnswerContext::kPortalOwnModelTest;
  if (kind == K::AccountNotFound && portal_user) return "linked account not found";
  if (kind == K::ChannelNotFound && context == AnswerContext::kPortalChannel) {
    return "linked channel not found";
  }
  // Needs the exact context: on an ordinary portal user route this kind keeps the table's text.
  if (kind == K::AccountUpstreamCredentialNotConfigured &&
      context == AnswerContext::kPortalOwnModelTest) {
    return "BYOK model is not configured";
  }
  if (kind == K::InvalidChannelCredential && context == AnswerContext::kTessaronKeyBearer) {
    return "invalid tessaron key";
  }
  // Every other pair of kind and context ends here, so a new kind needs no entry in this function
  // unless its wording varies.
  return row(kind).detail;
}

}  // namespace

std::string_view business_error_name(BusinessErrorKind kind) noexcept { return row(kind).name; }

// The context changes the text but never the status: ChannelNotFound is 404 both for an operator,
// with "channel not found", and for a portal channel, with "linked channel not found". The
// diagnostic id is not read, which keeps it out of the answer. The returned detail refers to
// constant text, not to the error, so it stays valid after the exception is destroyed.
BusinessErrorAnswer business_error_answer(const BusinessError& error, AnswerContext context) {
  return {row(error.kind()).status, variant_detail(error.kind(), context)};
}

}  // namespace tessaron::relay::services
