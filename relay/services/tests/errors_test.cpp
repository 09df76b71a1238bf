/*
 * Pins down how the relay's business errors become answers to clients. Tables pair an error kind
 * with the status and text expected for it; a loop builds the error, passes it to
 * business_error_answer with or without an AnswerContext, and compares the result. Four of the
 * tables are also measured against a range of the BusinessErrorKind enum, so a kind added inside
 * such a range needs a row, and the order of the enum matters. Other tests cover which kinds count
 * as failed authentication, how a claimed account is attached to an error, and catching errors by
 * class.
 */
#include "relay/services/common/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::relay::services {
namespace {

using K = BusinessErrorKind;

// Status and detail of every error as a route without a variant answers it.
TEST(BusinessErrorTest, EveryKindAnswersItsStatusAndDetail) {
  // The name is spelled out beside the kind, so the type name an error reports is checked against
  // a literal and not against the function that produces it. Renaming a kind therefore means
  // changing both columns.
  struct Case {
    K kind;
    const char* name;
    int status;
    const char* detail;
  };
  // The details are fixed texts, so nothing about the subject of an error can show up in them
  // unnoticed. PasswordHashingBusy answers only the general phrase "Service Unavailable"; its
  // cause can be read from the type name but not from the answer.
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
      // The portal's sign-in, registration and the signed-in user's workspace.
      {K::PasswordHashingBusy, "PasswordHashingBusy", 503, "Service Unavailable"},
      {K::LinkedAccountDisabled, "LinkedAccountDisabled", 403, "linked account is disabled"},
      {K::ChannelRegistrationRateLimited, "ChannelRegistrationRateLimited", 429,
       "channel registration rate limit exceeded"},
      {K::SmsSendRateLimited, "SmsSendRateLimited", 429, "sms rate limit exceeded"},
      {K::AccountCredentialManagedByAdmin, "AccountCredentialManagedByAdmin", 409,
       "account credential is managed by admin"},
      {K::DistributorKeyRequired, "DistributorKeyRequired", 400,
       "distributor api key is required for first save"},
      // The chat roads.
      {K::OwnKeyModelNotConfigured, "OwnKeyModelNotConfigured", 409,
       "BYOK model is not configured"},
      {K::UserGatewayKeyUnreadable, "UserGatewayKeyUnreadable", 409,
       "user distribution config must be saved again"},
      {K::UserGatewayNotConfigured, "UserGatewayNotConfigured", 409,
       "user distribution config is not configured"},
      {K::SecureModelRouteNotConfigured, "SecureModelRouteNotConfigured", 404,
       "secure model route is not configured"},
      {K::RequestTimestampExpired, "RequestTimestampExpired", 401, "request timestamp expired"},
      {K::InvalidRequestSignature, "InvalidRequestSignature", 401, "invalid request signature"},
      {K::InvalidTessaronKey, "InvalidTessaronKey", 401, "invalid tessaron key"},
      {K::EncryptedRequestTooLarge, "EncryptedRequestTooLarge", 413,
       "encrypted request is too large"},
      {K::EnvelopeCannotBeOpened, "EnvelopeCannotBeOpened", 400,
       "secure envelope cannot be opened"},
      {K::InvalidResponsePublicKey, "InvalidResponsePublicKey", 400, "invalid response public key"},
      {K::UnsupportedEnvelopeAlg, "UnsupportedEnvelopeAlg", 400, "unsupported envelope algorithm"},
      {K::ClientHandoffInvalid, "ClientHandoffInvalid", 401, "invalid client handoff"},
      {K::ClientHandoffExpired, "ClientHandoffExpired", 401, "client handoff expired"},
      {K::ClientHandoffUsed, "ClientHandoffUsed", 401, "client handoff already used"},
      {K::ClientHandoffAccountUnavailable, "ClientHandoffAccountUnavailable", 401,
       "client handoff account is unavailable"},
      // Billing and proof exports (TeamSeatsBelowMinimum states its own text).
      {K::PaymentProviderNotConfigured, "PaymentProviderNotConfigured", 503,
       "payment provider is not configured"},
      {K::UnsupportedTopupAmount, "UnsupportedTopupAmount", 422, "unsupported top-up amount"},
      {K::ProSubscriptionSeatCount, "ProSubscriptionSeatCount", 409,
       "professional subscription requires one seat"},
      {K::TeamSeatsOwnerOnly, "TeamSeatsOwnerOnly", 409,
       "only the team owner can purchase team seats"},
      {K::OrderNotCashier, "OrderNotCashier", 409, "billing order does not use cashier"},
      {K::CashierOrderNotLinked, "CashierOrderNotLinked", 409, "cashier order is not linked"},
      {K::DevelopmentPaymentDisabled, "DevelopmentPaymentDisabled", 503,
       "development payment is disabled"},
      {K::DevelopmentRefundDisabled, "DevelopmentRefundDisabled", 503,
       "development refund is disabled"},
      {K::StatementExportNotAllowed, "StatementExportNotAllowed", 403,
       "billing_statement_export_not_allowed"},
      {K::InvalidBillingMonth, "InvalidBillingMonth", 422, "invalid billing month"},
      {K::ProofExportNotAllowed, "ProofExportNotAllowed", 403, "proof_export_not_allowed"},
      {K::ProofReportNotAllowed, "ProofReportNotAllowed", 403, "proof_report_not_allowed"},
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
      {K::TeamArchivePathInvalid, "TeamArchivePathInvalid", 503, "invalid audit WORM archive path"},
      {K::TeamArchiveNotWritable, "TeamArchiveNotWritable", 503,
       "audit WORM archive is not writable"},
  };
  // Every kind before the SMS sender's but the outgoing calls' (both have
  // their own tables below) and the three that state their own text.
  constexpr std::size_t kOutgoing = static_cast<std::size_t>(K::ScheduledCredentialUnavailable) -
                                    static_cast<std::size_t>(K::UpstreamTimeout) + 1;
  // The last kind's value plus one is the number of kinds up to it, because the enum counts up
  // from zero. The table has 76 rows and the outgoing calls make up 35 kinds, so the check holds
  // when TeamArchiveNotWritable has the value 113: 113 + 1 - 35 - 3 = 76. Only the number of rows
  // is compared, so each kind must be listed exactly once.
  ASSERT_EQ(std::size(cases),
            static_cast<std::size_t>(K::TeamArchiveNotWritable) + 1 - kOutgoing - 3);
  // A wrong row does not stop the loop, because the EXPECT macros record a failure and go on. The
  // trace adds the row's name to each failure message, without which the shared assertions below
  // would not tell which kind failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BusinessError error(c.kind, "subject-id");
    // No context is passed, so this is the default wording. The variants for particular routes are
    // checked in a test of their own.
    const auto answer = business_error_answer(error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.detail, c.detail);
    EXPECT_EQ(error.type_name(), c.name);
    // Logs that print the exception see its type, never its subject.
    EXPECT_EQ(std::string(error.what()), c.name);
    // The subject given to the constructor stays available here for diagnosis, while the status,
    // detail and type name checked above are the same whatever the subject is.
    EXPECT_EQ(error.diagnostic_id(), "subject-id");
  }
}

// The refusal names the model it refused, unless the name could carry
// anything but short, plain text into the answer.
TEST(BusinessErrorTest, AModelWithoutAPriceIsNamedWhenItsNameIsPlainText) {
  // The fields are std::string and not const char* because some rows are built by repetition and
  // concatenation. A pointer into such a temporary would dangle by the time the loop reads it.
  struct Case {
    std::string model;
    std::string detail;
  };
  // The rows walk the edge of what may be echoed. A name of 120 characters is quoted back and one
  // of 121 is not; an empty name, a space, a double quote, a line break and bytes outside ASCII
  // each lead to the text without a name. Upper case, digits and hyphens are accepted, as
  // "DeepSeek-V4-Flash" shows, and the name keeps its case.
  const Case cases[] = {
      {"gpt-4o", "model \"gpt-4o\" is not available on this relay"},
      {"DeepSeek-V4-Flash", "model \"DeepSeek-V4-Flash\" is not available on this relay"},
      {std::string(120, 'm'),
       "model \"" + std::string(120, 'm') + "\" is not available on this relay"},
      {std::string(121, 'm'), "model is not available on this relay"},
      {"", "model is not available on this relay"},
      {"two words", "model is not available on this relay"},
      {"quote\"d", "model is not available on this relay"},
      {"line\nbreak", "model is not available on this relay"},
      {"\xE6\xA8\xA1\xE5\x9E\x8B", "model is not available on this relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const ModelNotPriced error(c.model);
    EXPECT_EQ(error.kind(), K::ModelNotPriced);
    const auto answer = business_error_answer(error);
    // The status is 404 whether or not the name is shown, so a client can rely on it without
    // parsing the text.
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.detail, c.detail);
  }
}

// The same kind can be worded differently depending on the route that answers it, and the context
// argument selects the wording. Each kind that has a variant is tried in a context that uses it
// and in one that does not, so a variant that leaks into other routes fails here too.
TEST(BusinessErrorTest, RoutesWithAVariantGetTheirOwnText) {
  struct Case {
    const char* name;
    K kind;
    AnswerContext context;
    const char* detail;
  };
  // AccountNotFound becomes "linked account not found" at the portal user route and the own-model
  // test but keeps its default at a portal channel route. ChannelNotFound goes the other way: it
  // is reworded at the portal channel route and keeps its default at the user route. The last row
  // shows a kind without variants falling back to its usual text.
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
      {"no variant for other kinds", K::ChannelDisabled, AnswerContext::kPortalUser,
       "channel is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = business_error_answer(BusinessError(c.kind, "x"), c.context);
    EXPECT_EQ(answer.detail, c.detail);
    // The expected status is taken from the answer without a context, so the rule tested is that a
    // context may change the words but not the status. AccountNotFound at a portal user route, for
    // example, still answers 404.
    EXPECT_EQ(answer.status, business_error_answer(BusinessError(c.kind, "x")).status);
  }
}

// A call that failed after its upstream was asked is answered as its
// record says: the record's status, 502 when it has none, and its text.
TEST(BusinessErrorTest, ARecordedCallFailureAnswersItsRecordsStatusAndText) {
  // status is what the record holds and may be absent; answered is what the client must get.
  struct Case {
    const char* name;
    std::optional<int> status;
    int answered;
  };
  // A record with 504 is answered with 504, and an empty one falls back to 502. The 504 row
  // matters because it differs from the fallback: a 502 there could not show that the record's
  // status was used.
  const Case cases[] = {{"the record's status", 504, 504}, {"no status", std::nullopt, 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedCallFailure error(c.status, "upstream request failed");
    const auto answer = business_error_answer(error);
    EXPECT_EQ(answer.status, c.answered);
    EXPECT_EQ(answer.detail, "upstream request failed");
    EXPECT_EQ(error.type_name(), "RecordedCallFailure");
    // A failure on the upstream's side says nothing about the caller's identity, so it must not
    // bring the caller closer to a lockout.
    EXPECT_FALSE(counts_as_failed_authentication(error.kind()));
  }
}

// Only refused proofs of identity count toward the failure lockout, and a
// refusal names the account its credential claimed, once.
TEST(BusinessErrorTest, RefusedProofsOfIdentityCountAndNameTheClaimedAccount) {
  // The status does not decide what counts. ChannelSignatureReplay answers 409 and
  // ChannelAccountNotAllowed 403, and both are listed, while MissingAccountToken and
  // ClientHandoffInvalid answer 401 and are not. A kind that should start or stop counting has to
  // be changed here as well.
  const K counted[] = {K::InvalidAccountToken,     K::InvalidChannelCredential,
                       K::ChannelSignatureReplay,  K::ChannelAccountNotAllowed,
                       K::RequestTimestampExpired, K::InvalidRequestSignature,
                       K::InvalidTessaronKey};
  // Casting every index to a kind relies on the enum having no gaps from zero up to
  // TeamArchiveNotWritable. The range takes in the outgoing-call kinds and those that state their
  // own text, which the first table leaves out.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(K::TeamArchiveNotWritable); ++i) {
    const auto kind = static_cast<K>(i);
    SCOPED_TRACE(business_error_name(kind));
    // The comparison works in both directions: a listed kind that is not counted fails, and so
    // does a counted kind that is not listed.
    EXPECT_EQ(counts_as_failed_authentication(kind),
              std::find(std::begin(counted), std::end(counted), kind) != std::end(counted));
  }

  // claiming_account runs the callable and lets its exception through with the claimed account
  // attached. The subject "acct-x" differs from the claim "acct-claimed", so mixing up the two
  // would show.
  try {
    claiming_account("acct-claimed", [] { throw InvalidAccountToken("acct-x"); });
    // Without this line the test would pass if nothing were thrown, because the expectations sit
    // inside the handler.
    ADD_FAILURE() << "nothing was thrown";
  } catch (const InvalidAccountToken& error) {
    EXPECT_EQ(error.claimed_account(), "acct-claimed");
  }
  // The error already carries a claim when it reaches claiming_account, so "outer" must not
  // replace it. A throw uses the static type of its operand, so claiming() has to hand back the
  // concrete class; if it returned a base class, the error would be sliced to that base and the
  // handler below would not match.
  try {
    claiming_account(
        "outer", [] { throw InvalidChannelCredential("chn").claiming("distribution-channel"); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const InvalidChannelCredential& error) {
    EXPECT_EQ(error.claimed_account(), "distribution-channel") << "the first claim stays";
  }
  // ChannelDisabled is not one of the counted kinds, so the wrapper must pass it on with its claim
  // still empty, even though an account was supplied.
  try {
    claiming_account("acct-claimed", [] { throw ChannelDisabled("chn"); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const ChannelDisabled& error) {
    EXPECT_FALSE(error.claimed_account().has_value()) << "a refusal that is no failed proof";
  }
}

// Handlers are tried from top to bottom, so the handler for AccountNotFound comes first: were the
// two classes related or the same type, it would take the error and report the failure. The second
// part catches through the RelayError base and still expects the concrete name.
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
    // The argument is free text and not an id, and a log that prints only the type name does not
    // show it.
    throw InvalidChannelCredential("signature window");
  } catch (const RelayError& e) {
    EXPECT_EQ(e.type_name(), "InvalidChannelCredential");
  }
}

// Builds an error from a subject alone and returns it through the base class, so that every
// instantiation has the same signature and can be stored in one table column. The dynamic type
// survives, which the dynamic_cast in the loop below depends on.
template <class E>
std::unique_ptr<BusinessError> made() {
  return std::make_unique<E>("subject-id");
}

// The counterpart of made() for an error that is given its status and text by the code that raises
// it.
template <class E>
std::unique_ptr<BusinessError> stated(int status, const char* detail) {
  return std::make_unique<E>(status, detail);
}

// The refusals of outgoing calls answer what the services sent before they
// were kinds: the same status, text and Retry-After. `call` says whether the
// chat-failure record reads the refusal as the call's own answer.
TEST(BusinessErrorTest, OutgoingCallRefusalsAnswerTheirStatusAndDetail) {
  struct Case {
    const char* name;
    // The table stores a way to make the error and not the error itself, since each row has a
    // class of its own and storing them by value as BusinessError would slice them.
    std::function<std::unique_ptr<BusinessError>()> make;
    K kind;
    int status;
    const char* detail;
    bool call;
    // Defaults to an empty string, meaning no Retry-After, so only a row that expects one has to
    // name it.
    const char* retry_after = "";
  };
  // The first 14 rows, up to UpstreamErrorAnswer, are call failures; the remaining 21 are not.
  // UpstreamStopping is the single row with a Retry-After, of "1". ByokModelNotConfigured answers
  // the same status and text as OwnKeyModelNotConfigured in the first table, so the two can be
  // told apart by kind and type name but not by a client.
  const Case cases[] = {
      {"UpstreamTimeout", made<UpstreamTimeout>, K::UpstreamTimeout, 504,
       "upstream request timeout", true},
      {"UpstreamUrlNotHttps", made<UpstreamUrlNotHttps>, K::UpstreamUrlNotHttps, 400,
       "upstream URL must be HTTPS", true},
      {"UpstreamHostNotAllowed", made<UpstreamHostNotAllowed>, K::UpstreamHostNotAllowed, 400,
       "upstream host is not allowed", true},
      {"UpstreamSchemaUnsupported", made<UpstreamSchemaUnsupported>, K::UpstreamSchemaUnsupported,
       502, "upstream response schema is unsupported", true},
      {"UpstreamStopping", made<UpstreamStopping>, K::UpstreamStopping, 503, "Service Unavailable",
       true, "1"},
      {"UpstreamRequestFailed", made<UpstreamRequestFailed>, K::UpstreamRequestFailed, 502,
       "upstream request failed", true},
      {"UpstreamStreamUnsupported", made<UpstreamStreamUnsupported>, K::UpstreamStreamUnsupported,
       502, "upstream streaming response is unsupported", true},
      {"ClientUpstreamDisabled", made<ClientUpstreamDisabled>, K::ClientUpstreamDisabled, 403,
       "client upstream is disabled", true},
      {"UpstreamNonJson", made<UpstreamNonJson>, K::UpstreamNonJson, 502,
       "upstream returned non-json response; check RELAY_UPSTREAM_BASE_URL and "
       "RELAY_UPSTREAM_CHAT_PATH",
       true},
      {"UpstreamReceiptRequired", made<UpstreamReceiptRequired>, K::UpstreamReceiptRequired, 502,
       "upstream receipt is required but was not verified", true},
      {"UpstreamUsageUnreadable", made<UpstreamUsageUnreadable>, K::UpstreamUsageUnreadable, 502,
       "upstream usage is unreadable", true},
      {"ByokModelNotConfigured", made<ByokModelNotConfigured>, K::ByokModelNotConfigured, 409,
       "BYOK model is not configured", true},
      {"GatewayUpstreamKeyNotConfigured", made<GatewayUpstreamKeyNotConfigured>,
       K::GatewayUpstreamKeyNotConfigured, 503,
       "gateway upstream key is not configured; provide encrypted upstream credentials or "
       "configure RELAY_UPSTREAM_API_KEY",
       true},
      {"UpstreamErrorAnswer",
       [] { return stated<UpstreamErrorAnswer>(429, "upstream error: rate_limit_exceeded"); },
       K::UpstreamErrorAnswer, 429, "upstream error: rate_limit_exceeded", true},
      {"CashierOrderAmountInvalid", made<CashierOrderAmountInvalid>, K::CashierOrderAmountInvalid,
       409, "billing order amount is invalid", false},
      {"CashierOrderCreationFailed", made<CashierOrderCreationFailed>,
       K::CashierOrderCreationFailed, 502, "cashier order creation failed", false},
      {"CashierOrderResponseInvalid", made<CashierOrderResponseInvalid>,
       K::CashierOrderResponseInvalid, 502, "cashier order response is invalid", false},
      {"CashierOrderResponseMismatch", made<CashierOrderResponseMismatch>,
       K::CashierOrderResponseMismatch, 502, "cashier order response does not match", false},
      {"CashierOrderAmountMismatch", made<CashierOrderAmountMismatch>,
       K::CashierOrderAmountMismatch, 502, "cashier order amount does not match", false},
      {"CashierCheckoutUrlInvalid", made<CashierCheckoutUrlInvalid>, K::CashierCheckoutUrlInvalid,
       502, "cashier checkout URL is invalid", false},
      {"CashierOrderBindingFailed", made<CashierOrderBindingFailed>, K::CashierOrderBindingFailed,
       409, "cashier order binding failed", false},
      {"CashierRefundPending", made<CashierRefundPending>, K::CashierRefundPending, 502,
       "cashier refund is pending; retry to confirm the result", false},
      {"CashierRefundResponseInvalid", made<CashierRefundResponseInvalid>,
       K::CashierRefundResponseInvalid, 502, "cashier refund response is invalid", false},
      {"CashierRefundResponseMismatch", made<CashierRefundResponseMismatch>,
       K::CashierRefundResponseMismatch, 502, "cashier refund response does not match", false},
      {"CashierRefundAmountMismatch", made<CashierRefundAmountMismatch>,
       K::CashierRefundAmountMismatch, 502, "cashier refund amount does not match", false},
      {"CashierRefundProcessing", made<CashierRefundProcessing>, K::CashierRefundProcessing, 409,
       "cashier refund is processing; retry later to confirm the result", false},
      {"CashierRefundOrderNotFound", made<CashierRefundOrderNotFound>,
       K::CashierRefundOrderNotFound, 409, "billing order not found", false},
      {"CashierRefundNotRecorded",
       [] {
         // The argument is the text of the answer here and not a subject, so made() does not fit:
         // its "subject-id" would take the place of the sentence expected below.
         return std::make_unique<CashierRefundNotRecorded>(
             "billing order is not awaiting a verified refund");
       },
       K::CashierRefundNotRecorded, 409, "billing order is not awaiting a verified refund", false},
      {"CatalogModelNotFound", made<CatalogModelNotFound>, K::CatalogModelNotFound, 404,
       "catalog model not found", false},
      {"DetectionTargetRequired", made<DetectionTargetRequired>, K::DetectionTargetRequired, 422,
       "base_url and model are required", false},
      {"DetectionApiKeyRequired", made<DetectionApiKeyRequired>, K::DetectionApiKeyRequired, 422,
       "api_key is required for a new schedule", false},
      {"DetectionScheduleRunning", made<DetectionScheduleRunning>, K::DetectionScheduleRunning, 409,
       "model detection schedule is running", false},
      {"DetectionScheduleNotConfigured", made<DetectionScheduleNotConfigured>,
       K::DetectionScheduleNotConfigured, 409, "model detection schedule is not configured", false},
      {"DetectionScheduleAlreadyRunning", made<DetectionScheduleAlreadyRunning>,
       K::DetectionScheduleAlreadyRunning, 409, "model detection schedule is already running",
       false},
      {"ScheduledCredentialUnavailable", made<ScheduledCredentialUnavailable>,
       K::ScheduledCredentialUnavailable, 503,
       "scheduled model detection credential is unavailable", false},
  };
  // Both ends of the range belong to it, hence the + 1. The 35 rows must equal the distance from
  // UpstreamTimeout to ScheduledCredentialUnavailable plus one, the same figure the first test
  // subtracts as kOutgoing. A new outgoing kind placed between the two needs a row here and leaves
  // the first table's count as it was.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(K::ScheduledCredentialUnavailable) -
                                  static_cast<std::size_t>(K::UpstreamTimeout) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.make();
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->type_name(), c.name);
    // Both sides would otherwise be C strings, and EXPECT_EQ compares those by address. Wrapping
    // one of them in std::string compares the characters.
    EXPECT_EQ(std::string(error->what()), c.name);
    // Membership is decided by inheritance: the cast succeeds only if the class derives from
    // UpstreamCallError. Changing the base class of one of these errors therefore changes which
    // rows must say true.
    EXPECT_EQ(dynamic_cast<const UpstreamCallError*>(error.get()) != nullptr, c.call);
    // No route words these its own way.
    for (const auto context : {AnswerContext::kOperator, AnswerContext::kPortalOwnModelTest,
                               AnswerContext::kPortalChannel}) {
      // ByokModelNotConfigured and the other rows go through kPortalOwnModelTest too, a context
      // that rewords some account errors, so a variant that catches these kinds by accident is
      // noticed.
      const auto answer = business_error_answer(*error, context);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.detail, c.detail);
      EXPECT_EQ(answer.retry_after, c.retry_after);
    }
  }
}

// The SMS sender's refusals answer the status and text the user read
// before they were kinds; the code stays the relay's, and a log that prints
// the exception sees its kind, never a provider's words.
TEST(BusinessErrorTest, SmsRefusalsAnswerTheirStatusAndText) {
  // One class, SmsError, serves all the SMS kinds, so the error can be stored by value without
  // slicing, and no factory column is needed as in the table above.
  struct Case {
    const char* name;
    SmsError error;
    int status;
    const char* detail;
    const char* code;
  };
  // The first three rows give only a kind and a code, and the text comes from the kind. The last
  // three pass a text of their own, which must come back unchanged as the detail, because it names
  // something known only at run time, such as the unsupported provider.
  const Case cases[] = {
      {"SmsPhoneInvalid", SmsError(K::SmsPhoneInvalid, "PHONE_INVALID"), 400, "手机号格式不正确",
       "PHONE_INVALID"},
      {"SmsDryRunNotAllowed", SmsError(K::SmsDryRunNotAllowed, "SMS_DRY_RUN_NOT_ALLOWED"), 500,
       "生产环境不允许使用 dry-run 短信", "SMS_DRY_RUN_NOT_ALLOWED"},
      {"SmsProviderRequired", SmsError(K::SmsProviderRequired, "SMS_PROVIDER_REQUIRED"), 500,
       "短信服务商未配置", "SMS_PROVIDER_REQUIRED"},
      {"SmsProviderUnsupported",
       SmsError(K::SmsProviderUnsupported, "SMS_PROVIDER_UNSUPPORTED",
                "不支持的短信服务商: qcloud"),
       500, "不支持的短信服务商: qcloud", "SMS_PROVIDER_UNSUPPORTED"},
      {"SmsConfigInvalid",
       SmsError(K::SmsConfigInvalid, "SMS_CONFIG_INVALID", "阿里云短信配置缺失: SignName"), 500,
       "阿里云短信配置缺失: SignName", "SMS_CONFIG_INVALID"},
      {"SmsSendFailed", SmsError(K::SmsSendFailed, "isv.MOBILE_NUMBER_ILLEGAL", "非法手机号"), 502,
       "非法手机号", "isv.MOBILE_NUMBER_ILLEGAL"},
  };
  // Six kinds lie between SmsPhoneInvalid and SmsSendFailed, both included, and there are six
  // rows.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(K::SmsSendFailed) -
                                  static_cast<std::size_t>(K::SmsPhoneInvalid) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The class is the same in every row, so the reported name has to come from the kind.
    EXPECT_EQ(c.error.type_name(), c.name);
    EXPECT_EQ(std::string(c.error.what()), c.name);
    // The code is read from the error itself. For SmsSendFailed it is "isv.MOBILE_NUMBER_ILLEGAL",
    // passed through as given, whereas in the other rows it is a constant in the SMS_ or PHONE_
    // style.
    EXPECT_EQ(c.error.code(), c.code);
    for (const auto context : {AnswerContext::kOperator, AnswerContext::kPortalUser}) {
      const auto answer = business_error_answer(c.error, context);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.detail, c.detail);
      EXPECT_EQ(answer.retry_after, "");
    }
  }
}

// The refusals routes raise on their own, as clients have read them: each
// kind's status and text, the same wherever it is answered, and none of
// them counted by the table (a route counts the proofs it refuses itself).
TEST(BusinessErrorTest, RouteRefusalsAnswerTheirStatusAndText) {
  // No name column is needed: these kinds are raised here as plain BusinessError objects, and the
  // trace asks business_error_name for the label.
  struct Case {
    K kind;
    int status;
    const char* detail;
  };
  // Similar refusals stay separate kinds because their answers differ. InvalidJsonPayload,
  // InvalidSecureChatPayload and InvalidAuthTestPayload are all 400 but have their own texts, and
  // the two distribution failures are split into 504 for a timeout and 502 for the rest.
  const Case cases[] = {
      {K::AdminApiDisabled, 404, "admin API is disabled"},
      {K::InvalidAdminToken, 401, "invalid admin token"},
      {K::PaymentAdapterNotConfigured, 503, "payment adapter is not configured"},
      {K::InvalidPaymentAdapterToken, 401, "invalid payment adapter token"},
      {K::SourceRateLimited, 429, "source rate limit exceeded"},
      {K::AuthFailureRateLimited, 429, "authentication failure rate limit exceeded"},
      {K::LoginRequired, 401, "login required"},
      {K::RoleNotAllowed, 403, "role is not allowed"},
      {K::CrossOriginRefused, 403, "cross-origin request refused"},
      {K::InvalidEmail, 400, "invalid email"},
      {K::InvalidEmailOrPassword, 401, "invalid email or password"},
      {K::InvalidSmsCode, 401, "invalid sms code"},
      {K::PhoneRequiredForSwitch, 409, "phone login is required before switching identity"},
      {K::ProofLoginRequired, 401, "proof access requires login"},
      {K::ChannelNotLinked, 409, "channel account is not linked"},
      {K::LinkedChannelNotFound, 404, "linked channel not found"},
      {K::ChannelRegistrationDisabled, 404, "channel registration is disabled"},
      {K::MarketplaceModelNotFound, 404, "marketplace model not found"},
      {K::ByokModelSelectionUnconfigured, 409,
       "configure the account BYOK model before selecting it"},
      {K::MarketplaceSelectionPaused, 409, "marketplace model selection is currently paused"},
      {K::TenantIdMismatch, 400, "tenant_id path/body mismatch"},
      {K::DatabaseNotWritable, 503, "database is not writable"},
      {K::RedisUnavailable, 503, "redis is unavailable"},
      {K::UpstreamNotConfigured, 503, "upstream is not configured"},
      {K::InvalidPaymentProvider, 400, "invalid payment provider"},
      {K::CashierCallbackTooLarge, 413, "cashier callback is too large"},
      {K::CashierUnavailable, 503, "cashier is unavailable"},
      {K::InvalidCashierSignature, 401, "invalid cashier callback signature"},
      {K::InvalidCashierCallback, 400, "invalid cashier callback"},
      {K::InvalidSecureChatPayload, 400, "invalid secure chat payload"},
      {K::InvalidAuthTestPayload, 400, "invalid auth test payload"},
      {K::InvalidJsonPayload, 400, "invalid JSON payload"},
      {K::SecureModelAliasRequired, 400, "secure model alias is required"},
      {K::SecureModelMismatch, 400, "secure envelope model does not match requested model"},
      {K::MessagesMustContainEnvelope, 400, "messages must contain secure envelope"},
      {K::SecureEnvelopeRequired, 400, "secure envelope is required"},
      {K::SecureEnvelopeMalformed, 400, "secure envelope is malformed"},
      {K::SecureEnvelopeInvalid, 400, "secure envelope is invalid"},
      {K::SecureEnvelopeAccountMismatch, 403, "secure envelope account mismatch"},
      {K::UserApiKeyRequired, 401, "user api key is required"},
      {K::InvalidUserApiKey, 401, "invalid user api key"},
      {K::MaxCompletionTokensExceeded, 403, "max_completion_tokens exceeds tenant policy"},
      {K::GatewayAnswerSchemaUnsupported, 502, "distribution response schema is unsupported"},
      {K::GatewaySealedPayloadInvalid, 502, "encrypted distribution payload is invalid"},
      {K::DistributionRequestTimeout, 504, "distribution request timeout"},
      {K::DistributionRequestFailed, 502, "distribution request failed"},
      {K::ExpectedAccountOrChannelKey, 401,
       "invalid channel credential: expected an account key or a channel key"},
  };
  // The 47 rows cover the range from AdminApiDisabled to ExpectedAccountOrChannelKey, both
  // included. A kind put between them needs a row; one added after the last needs the upper bound
  // moved as well, since the range ends there.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(K::ExpectedAccountOrChannelKey) -
                                  static_cast<std::size_t>(K::AdminApiDisabled) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(business_error_name(c.kind));
    // This holds even for rows that answer 401, such as InvalidAdminToken or InvalidUserApiKey.
    // Adding one of them to the counted kinds would make a route that already counts its own
    // refusals count the same attempt twice.
    EXPECT_FALSE(counts_as_failed_authentication(c.kind));
    for (const auto context :
         {AnswerContext::kOperator, AnswerContext::kPortalUser, AnswerContext::kPortalChannel}) {
      // The three contexts must give identical answers, so LinkedChannelNotFound keeps its words
      // at an operator route too, unlike ChannelNotFound, whose text depends on the context.
      const auto answer = business_error_answer(BusinessError(c.kind, "subject"), context);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.detail, c.detail);
      // The 429 and 503 rows carry no Retry-After either; a client gets no waiting time from these
      // kinds.
      EXPECT_EQ(answer.retry_after, "");
    }
  }
}

}  // namespace
}  // namespace tessaron::relay::services
