#include "relay/services/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::relay::services {
namespace {

using K = BusinessErrorKind;

// Status and detail of every error as a route without a variant answers it.
TEST(BusinessErrorTest, EveryKindAnswersItsStatusAndDetail) {
  struct Case {
    K kind;
    const char* name;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {K::AccountNotFound, "AccountNotFound", 404, "account not found"},
      {K::AccountAlreadyExists, "AccountAlreadyExists", 409, "account already exists"},
      {K::EmptyAccountId, "EmptyAccountId", 400, "account_id is required"},
      {K::RegistrationRateLimited, "RegistrationRateLimited", 429,
       "registration rate limit exceeded"},
      {K::InvalidAccountToken, "InvalidAccountToken", 401, "invalid account token"},
      {K::MissingAccountToken, "MissingAccountToken", 401, "account token is required"},
      {K::AccountDisabled, "AccountDisabled", 403, "account is disabled"},
      {K::NonceAlreadyUsed, "NonceAlreadyUsed", 409, "nonce already used"},
      {K::DeviceKeyConflict, "DeviceKeyConflict", 401, "key_id already registered to another key"},
      {K::AccountActionRateLimited, "AccountActionRateLimited", 429,
       "account action rate limit exceeded"},
      {K::AccountChatRateLimited, "AccountChatRateLimited", 429,
       "account chat rate limit exceeded"},
      {K::ChannelAlreadyExists, "ChannelAlreadyExists", 409, "channel already exists"},
      {K::ChannelNotFound, "ChannelNotFound", 404, "channel not found"},
      {K::ChannelUpstreamCredentialNotConfigured, "ChannelUpstreamCredentialNotConfigured", 409,
       "channel upstream credential is not configured"},
      {K::AccountUpstreamCredentialNotConfigured, "AccountUpstreamCredentialNotConfigured", 409,
       "account upstream credential is not configured"},
      {K::InvalidChannelCredential, "InvalidChannelCredential", 401, "invalid channel credential"},
      {K::ChannelSignatureReplay, "ChannelSignatureReplay", 409,
       "channel signature nonce already used"},
      {K::ChannelDisabled, "ChannelDisabled", 403, "channel is disabled"},
      {K::ChannelAccountNotAllowed, "ChannelAccountNotAllowed", 403,
       "channel is not allowed for account"},
      {K::ChannelBindingNotFound, "ChannelBindingNotFound", 404, "channel binding not found"},
      {K::MaxTokensExceeded, "MaxTokensExceeded", 403, "max_tokens exceeds tenant policy"},
      {K::DailyTokenBudgetExceeded, "DailyTokenBudgetExceeded", 403, "daily token budget exceeded"},
      {K::TeamTokenBudgetExceeded, "TeamTokenBudgetExceeded", 403,
       "team monthly token budget exceeded"},
      {K::TeamProjectTokenBudgetExceeded, "TeamProjectTokenBudgetExceeded", 403,
       "team project monthly token budget exceeded"},
      {K::InsufficientCredit, "InsufficientCredit", 402, "insufficient unified credit"},
      {K::UpstreamCredentialsMismatch, "UpstreamCredentialsMismatch", 400,
       "upstream URL and API key must be provided together"},
      {K::AuditEventNotFound, "AuditEventNotFound", 404, "audit event not found"},
      {K::PlanLimitExceeded, "PlanLimitExceeded", 403, "plan_limit_exceeded"},
      {K::PlanDowngradeConflict, "PlanDowngradeConflict", 409,
       "plan downgrade exceeds active routes"},
      {K::ChannelModelRouteAlreadyExists, "ChannelModelRouteAlreadyExists", 409,
       "model route already exists"},
      {K::ChannelModelRouteNotFound, "ChannelModelRouteNotFound", 404, "model route not found"},
      {K::ProofAccessDenied, "ProofAccessDenied", 403, "proof access denied"},
      // team workspace
      {K::TeamWorkspaceNotFound, "TeamWorkspaceNotFound", 404, "team workspace not found"},
      {K::TeamPlanRequired, "TeamPlanRequired", 403, "team workspace plan is required"},
      {K::TeamAdminRequired, "TeamAdminRequired", 403, "team admin role is required"},
      {K::UserAccountNotLinked, "UserAccountNotLinked", 409, "user account is not linked"},
      {K::PhoneUserRequired, "PhoneUserRequired", 409, "phone user account is required"},
      {K::TeamProjectNotFound, "TeamProjectNotFound", 404, "team project not found"},
      {K::TeamRetentionNotEnabled, "TeamRetentionNotEnabled", 403,
       "team audit retention is not enabled"},
      {K::TeamArchiveStorageNotConfigured, "TeamArchiveStorageNotConfigured", 503,
       "audit WORM storage is not configured"},
      {K::TeamArchiveIntegrityFailed, "TeamArchiveIntegrityFailed", 409,
       "team audit archive integrity check failed"},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(K::TeamArchiveIntegrityFailed) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BusinessError error(c.kind, "subject-id");
    const auto answer = business_error_answer(error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.detail, c.detail);
    EXPECT_EQ(error.type_name(), c.name);
    // Logs that print the exception see its type, never its subject.
    EXPECT_EQ(std::string(error.what()), c.name);
    EXPECT_EQ(error.diagnostic_id(), "subject-id");
  }
}

TEST(BusinessErrorTest, RoutesWithAVariantGetTheirOwnText) {
  struct Case {
    const char* name;
    K kind;
    AnswerContext context;
    const char* detail;
  };
  const Case cases[] = {
      {"account at a portal user route", K::AccountNotFound, AnswerContext::kPortalUser,
       "linked account not found"},
      {"account at the own-model test", K::AccountNotFound, AnswerContext::kPortalOwnModelTest,
       "linked account not found"},
      {"account at a portal channel route", K::AccountNotFound, AnswerContext::kPortalChannel,
       "account not found"},
      {"channel at a portal channel route", K::ChannelNotFound, AnswerContext::kPortalChannel,
       "linked channel not found"},
      {"channel at a portal user route", K::ChannelNotFound, AnswerContext::kPortalUser,
       "channel not found"},
      {"credential at the own-model test", K::AccountUpstreamCredentialNotConfigured,
       AnswerContext::kPortalOwnModelTest, "BYOK model is not configured"},
      {"credential at another portal route", K::AccountUpstreamCredentialNotConfigured,
       AnswerContext::kPortalUser, "account upstream credential is not configured"},
      {"bearer Tessaron key", K::InvalidChannelCredential, AnswerContext::kTessaronKeyBearer,
       "invalid tessaron key"},
      {"no variant for other kinds", K::ChannelDisabled, AnswerContext::kTessaronKeyBearer,
       "channel is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = business_error_answer(BusinessError(c.kind, "x"), c.context);
    EXPECT_EQ(answer.detail, c.detail);
    EXPECT_EQ(answer.status, business_error_answer(BusinessError(c.kind, "x")).status);
  }
}

TEST(BusinessErrorTest, EachKindIsCaughtByItsOwnClass) {
  try {
    throw ChannelNotFound("chn_1");
  } catch (const AccountNotFound&) {
    ADD_FAILURE() << "caught as another kind";
  } catch (const ChannelNotFound& e) {
    EXPECT_EQ(e.kind(), K::ChannelNotFound);
    EXPECT_EQ(e.diagnostic_id(), "chn_1");
  }
  try {
    throw InvalidChannelCredential("signature window");
  } catch (const RelayError& e) {
    EXPECT_EQ(e.type_name(), "InvalidChannelCredential");
  }
}

TEST(HttpStatusErrorTest, KeepsStatusPlainDetailAndItsJsonForm) {
  const HttpStatusError error(503, "gateway upstream key is not configured; \"quoted\"");
  EXPECT_EQ(error.status(), 503);
  EXPECT_EQ(error.detail(), "gateway upstream key is not configured; \"quoted\"");
  EXPECT_EQ(error.detail_json(), R"("gateway upstream key is not configured; \"quoted\"")");
  EXPECT_EQ(error.type_name(), "HttpStatusError");
  const platform::HttpError& as_http = error;
  EXPECT_EQ(as_http.status(), 503);
}

}  // namespace
}  // namespace tessaron::relay::services
