/*
 * Turns a business error into the HTTP status, detail text and retry hint that a client gets. A
 * constant table holds one row per BusinessErrorKind and is indexed by the kind's numeric value;
 * two compile-time checks stop the build when table and enumeration drift apart. An error may
 * state its own status and text, as most constructors here do; otherwise business_error_answer()
 * reads the row, and variant_detail() swaps the text for some portal contexts. The same rows give
 * a kind's name and tell whether it counts as a failed authentication.
 */
#include "relay/services/common/errors.hpp"

#include <algorithm>
#include <array>

#include "platform/http_text.hpp"
#include "protocol/openai_chat.hpp"
#include "relay/services/billing/cashier_flows.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"
#include "relay/services/portal/portal_service.hpp"
#include "relay/services/team/team_service.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::services {
namespace {

using K = BusinessErrorKind;

// What the relay answers for one kind when the error states nothing itself. The views point at
// literals or named constants, so a row owns no memory and can be built at compile time. A row
// with an empty detail belongs to a kind whose text is made per error, such as ModelNotPriced; its
// status is still used, because the constructors below read it from here.
struct Row {
  // Repeats the row's own position in the table. Lookups never compare it; it is there for
  // rows_follow_the_enumeration(), which proves that indexing by kind lands on the right row.
  K kind;
  // Spelled like the enumerator and handed out by business_error_name(). The compile-time checks
  // look at kind and at the number of rows only, so a renamed kind needs this string changed by
  // hand.
  std::string_view name;
  // The HTTP status. 0 stands only in the UpstreamErrorAnswer row: an error of that kind has to
  // state its own status, or the answer would go out with 0.
  int status;
  // Text that goes to the client as it is, so a change of wording here is a change in what clients
  // read.
  std::string_view detail;
  // A failed proof of identity, counted where it is answered.
  bool counted = false;
};

// Gives the last column a readable name; a row that leaves it out gets false. The mark does not
// follow from the status: MissingAccountToken is a 401 without it, while ChannelSignatureReplay
// (409) and ChannelAccountNotAllowed (403) carry it. A new row therefore needs its own decision.
constexpr bool kCounted = true;

// One row per kind, in the enumeration's order.
constexpr std::array kRows{
    Row{K::AccountNotFound, "AccountNotFound", 404, "account not found"},
    Row{K::AccountAlreadyExists, "AccountAlreadyExists", 409, "account already exists"},
    Row{K::EmptyAccountId, "EmptyAccountId", 400, "account_id is required"},
    Row{K::RegistrationRateLimited, "RegistrationRateLimited", 429,
        "registration rate limit exceeded"},
    Row{K::InvalidAccountToken, "InvalidAccountToken", 401, "invalid account token", kCounted},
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
    Row{K::InvalidChannelCredential, "InvalidChannelCredential", 401, "invalid channel credential",
        kCounted},
    Row{K::ChannelSignatureReplay, "ChannelSignatureReplay", 409,
        "channel signature nonce already used", kCounted},
    Row{K::ChannelDisabled, "ChannelDisabled", 403, "channel is disabled"},
    Row{K::ChannelAccountNotAllowed, "ChannelAccountNotAllowed", 403,
        "channel is not allowed for account", kCounted},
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
    Row{K::UpstreamTimeout, "UpstreamTimeout", 504, UPSTREAM_TIMEOUT_DETAIL},
    Row{K::UpstreamUrlNotHttps, "UpstreamUrlNotHttps", 400, UPSTREAM_URL_NOT_HTTPS_DETAIL},
    Row{K::UpstreamHostNotAllowed, "UpstreamHostNotAllowed", 400, UPSTREAM_HOST_NOT_ALLOWED_DETAIL},
    Row{K::UpstreamSchemaUnsupported, "UpstreamSchemaUnsupported", 502,
        UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL},
    Row{K::UpstreamStopping, "UpstreamStopping", 503, platform::kServiceUnavailableDetail},
    Row{K::UpstreamRequestFailed, "UpstreamRequestFailed", 502, UPSTREAM_REQUEST_FAILED_DETAIL},
    Row{K::UpstreamStreamUnsupported, "UpstreamStreamUnsupported", 502,
        UPSTREAM_STREAM_UNSUPPORTED_DETAIL},
    Row{K::ClientUpstreamDisabled, "ClientUpstreamDisabled", 403, CLIENT_UPSTREAM_DISABLED_DETAIL},
    Row{K::UpstreamNonJson, "UpstreamNonJson", 502, UPSTREAM_NON_JSON_DETAIL},
    Row{K::UpstreamReceiptRequired, "UpstreamReceiptRequired", 502,
        UPSTREAM_RECEIPT_REQUIRED_DETAIL},
    Row{K::UpstreamUsageUnreadable, "UpstreamUsageUnreadable", 502,
        UPSTREAM_USAGE_UNREADABLE_DETAIL},
    Row{K::ByokModelNotConfigured, "ByokModelNotConfigured", 409, BYOK_MODEL_NOT_CONFIGURED_DETAIL},
    Row{K::GatewayUpstreamKeyNotConfigured, "GatewayUpstreamKeyNotConfigured", 503,
        GATEWAY_UPSTREAM_KEY_NOT_CONFIGURED_DETAIL},
    // Stated by the error itself.
    Row{K::UpstreamErrorAnswer, "UpstreamErrorAnswer", 0, ""},
    // The cashier's checkout and refund calls.
    Row{K::CashierOrderAmountInvalid, "CashierOrderAmountInvalid", 409,
        "billing order amount is invalid"},
    Row{K::CashierOrderCreationFailed, "CashierOrderCreationFailed", 502,
        "cashier order creation failed"},
    Row{K::CashierOrderResponseInvalid, "CashierOrderResponseInvalid", 502,
        "cashier order response is invalid"},
    Row{K::CashierOrderResponseMismatch, "CashierOrderResponseMismatch", 502,
        "cashier order response does not match"},
    Row{K::CashierOrderAmountMismatch, "CashierOrderAmountMismatch", 502,
        "cashier order amount does not match"},
    Row{K::CashierCheckoutUrlInvalid, "CashierCheckoutUrlInvalid", 502,
        "cashier checkout URL is invalid"},
    Row{K::CashierOrderBindingFailed, "CashierOrderBindingFailed", 409,
        "cashier order binding failed"},
    Row{K::CashierRefundPending, "CashierRefundPending", 502,
        "cashier refund is pending; retry to confirm the result"},
    Row{K::CashierRefundResponseInvalid, "CashierRefundResponseInvalid", 502,
        "cashier refund response is invalid"},
    Row{K::CashierRefundResponseMismatch, "CashierRefundResponseMismatch", 502,
        "cashier refund response does not match"},
    Row{K::CashierRefundAmountMismatch, "CashierRefundAmountMismatch", 502,
        "cashier refund amount does not match"},
    Row{K::CashierRefundProcessing, "CashierRefundProcessing", 409,
        "cashier refund is processing; retry later to confirm the result"},
    Row{K::CashierRefundOrderNotFound, "CashierRefundOrderNotFound", 409,
        BILLING_ORDER_NOT_FOUND_DETAIL},
    // The answer's text is the store's refusal.
    Row{K::CashierRefundNotRecorded, "CashierRefundNotRecorded", 409, ""},
    Row{K::CatalogModelNotFound, "CatalogModelNotFound", 404, kCatalogModelNotFound},
    Row{K::DetectionTargetRequired, "DetectionTargetRequired", 422, kBaseUrlAndModelRequired},
    Row{K::DetectionApiKeyRequired, "DetectionApiKeyRequired", 422, kApiKeyRequiredForNewSchedule},
    Row{K::DetectionScheduleRunning, "DetectionScheduleRunning", 409, kScheduleRunning},
    Row{K::DetectionScheduleNotConfigured, "DetectionScheduleNotConfigured", 409,
        kScheduleNotConfigured},
    Row{K::DetectionScheduleAlreadyRunning, "DetectionScheduleAlreadyRunning", 409,
        kScheduleAlreadyRunning},
    Row{K::ScheduledCredentialUnavailable, "ScheduledCredentialUnavailable", 503,
        kScheduledCredentialUnavailable},
    // The chat roads.
    Row{K::OwnKeyModelNotConfigured, "OwnKeyModelNotConfigured", 409,
        BYOK_MODEL_NOT_CONFIGURED_DETAIL},
    Row{K::UserGatewayKeyUnreadable, "UserGatewayKeyUnreadable", 409,
        "user distribution config must be saved again"},
    Row{K::UserGatewayNotConfigured, "UserGatewayNotConfigured", 409,
        "user distribution config is not configured"},
    Row{K::SecureModelRouteNotConfigured, "SecureModelRouteNotConfigured", 404,
        "secure model route is not configured"},
    // The answer's text is the error's own (ModelNotPriced).
    Row{K::ModelNotPriced, "ModelNotPriced", 404, ""},
    Row{K::RequestTimestampExpired, "RequestTimestampExpired", 401, "request timestamp expired",
        kCounted},
    Row{K::InvalidRequestSignature, "InvalidRequestSignature", 401, "invalid request signature",
        kCounted},
    Row{K::InvalidTessaronKey, "InvalidTessaronKey", 401, "invalid tessaron key", kCounted},
    Row{K::EncryptedRequestTooLarge, "EncryptedRequestTooLarge", 413,
        "encrypted request is too large"},
    Row{K::EnvelopeCannotBeOpened, "EnvelopeCannotBeOpened", 400,
        "secure envelope cannot be opened"},
    Row{K::InvalidResponsePublicKey, "InvalidResponsePublicKey", 400,
        "invalid response public key"},
    Row{K::UnsupportedEnvelopeAlg, "UnsupportedEnvelopeAlg", 400, "unsupported envelope algorithm"},
    // The answer's text is the record's own.
    Row{K::RecordedCallFailure, "RecordedCallFailure", 502, ""},
    Row{K::ClientHandoffInvalid, "ClientHandoffInvalid", 401, "invalid client handoff"},
    Row{K::ClientHandoffExpired, "ClientHandoffExpired", 401, "client handoff expired"},
    Row{K::ClientHandoffUsed, "ClientHandoffUsed", 401, "client handoff already used"},
    Row{K::ClientHandoffAccountUnavailable, "ClientHandoffAccountUnavailable", 401,
        "client handoff account is unavailable"},
    // The portal's sign-in, registration and the signed-in user's workspace.
    Row{K::PasswordHashingBusy, "PasswordHashingBusy", 503, "Service Unavailable"},
    Row{K::LinkedAccountDisabled, "LinkedAccountDisabled", 403, "linked account is disabled"},
    Row{K::ChannelRegistrationRateLimited, "ChannelRegistrationRateLimited", 429,
        "channel registration rate limit exceeded"},
    Row{K::SmsSendRateLimited, "SmsSendRateLimited", 429, "sms rate limit exceeded"},
    Row{K::AccountCredentialManagedByAdmin, "AccountCredentialManagedByAdmin", 409,
        "account credential is managed by admin"},
    Row{K::DistributorKeyRequired, "DistributorKeyRequired", 400,
        "distributor api key is required for first save"},
    // A signed-in user's billing and the signed statement.
    Row{K::PaymentProviderNotConfigured, "PaymentProviderNotConfigured", 503,
        "payment provider is not configured"},
    Row{K::UnsupportedTopupAmount, "UnsupportedTopupAmount", 422, "unsupported top-up amount"},
    Row{K::ProSubscriptionSeatCount, "ProSubscriptionSeatCount", 409,
        "professional subscription requires one seat"},
    Row{K::TeamSeatsOwnerOnly, "TeamSeatsOwnerOnly", 409,
        "only the team owner can purchase team seats"},
    // The answer's text is the error's own (TeamSeatsBelowMinimum::detail).
    Row{K::TeamSeatsBelowMinimum, "TeamSeatsBelowMinimum", 409, ""},
    Row{K::OrderNotCashier, "OrderNotCashier", 409, "billing order does not use cashier"},
    Row{K::CashierOrderNotLinked, "CashierOrderNotLinked", 409, "cashier order is not linked"},
    Row{K::DevelopmentPaymentDisabled, "DevelopmentPaymentDisabled", 503,
        "development payment is disabled"},
    Row{K::DevelopmentRefundDisabled, "DevelopmentRefundDisabled", 503,
        "development refund is disabled"},
    Row{K::StatementExportNotAllowed, "StatementExportNotAllowed", 403,
        "billing_statement_export_not_allowed"},
    Row{K::InvalidBillingMonth, "InvalidBillingMonth", 422, "invalid billing month"},
    // Proof exports and reports the plan must grant.
    Row{K::ProofExportNotAllowed, "ProofExportNotAllowed", 403, "proof_export_not_allowed"},
    Row{K::ProofReportNotAllowed, "ProofReportNotAllowed", 403, "proof_report_not_allowed"},
    // team workspace
    Row{K::TeamWorkspaceNotFound, "TeamWorkspaceNotFound", 404, TEAM_WORKSPACE_NOT_FOUND_DETAIL},
    Row{K::TeamPlanRequired, "TeamPlanRequired", 403, "team workspace plan is required"},
    Row{K::TeamAdminRequired, "TeamAdminRequired", 403, "team admin role is required"},
    Row{K::UserAccountNotLinked, "UserAccountNotLinked", 409, USER_ACCOUNT_NOT_LINKED_DETAIL},
    Row{K::PhoneUserRequired, "PhoneUserRequired", 409, "phone user account is required"},
    Row{K::TeamProjectNotFound, "TeamProjectNotFound", 404, TEAM_PROJECT_NOT_FOUND_DETAIL},
    Row{K::TeamRetentionNotEnabled, "TeamRetentionNotEnabled", 403,
        "team audit retention is not enabled"},
    Row{K::TeamArchiveStorageNotConfigured, "TeamArchiveStorageNotConfigured", 503,
        store::WORM_NOT_CONFIGURED},
    Row{K::TeamArchiveIntegrityFailed, "TeamArchiveIntegrityFailed", 409,
        store::TEAM_ARCHIVE_INTEGRITY_FAILED},
    Row{K::TeamArchivePathInvalid, "TeamArchivePathInvalid", 503, store::INVALID_WORM_ARCHIVE_PATH},
    Row{K::TeamArchiveNotWritable, "TeamArchiveNotWritable", 503,
        "audit WORM archive is not writable"},
    // The SMS sender; the user reads these texts.
    Row{K::SmsPhoneInvalid, "SmsPhoneInvalid", 400, "手机号格式不正确"},
    Row{K::SmsDryRunNotAllowed, "SmsDryRunNotAllowed", 500, "生产环境不允许使用 dry-run 短信"},
    Row{K::SmsProviderRequired, "SmsProviderRequired", 500, "短信服务商未配置"},
    // Stated by the error: the provider named, the variables named, and
    // the provider's own message of a failed send.
    Row{K::SmsProviderUnsupported, "SmsProviderUnsupported", 500, ""},
    Row{K::SmsConfigInvalid, "SmsConfigInvalid", 500, ""},
    Row{K::SmsSendFailed, "SmsSendFailed", 502, ""},
    // The routes' own refusals.
    Row{K::AdminApiDisabled, "AdminApiDisabled", 404, ADMIN_DISABLED_DETAIL},
    Row{K::InvalidAdminToken, "InvalidAdminToken", 401, INVALID_ADMIN_TOKEN_DETAIL},
    Row{K::PaymentAdapterNotConfigured, "PaymentAdapterNotConfigured", 503,
        "payment adapter is not configured"},
    Row{K::InvalidPaymentAdapterToken, "InvalidPaymentAdapterToken", 401,
        INVALID_PAYMENT_ADAPTER_TOKEN_DETAIL},
    Row{K::SourceRateLimited, "SourceRateLimited", 429, SOURCE_RATE_LIMIT_DETAIL},
    Row{K::AuthFailureRateLimited, "AuthFailureRateLimited", 429, AUTH_FAILURE_RATE_LIMIT_DETAIL},
    Row{K::LoginRequired, "LoginRequired", 401, "login required"},
    Row{K::RoleNotAllowed, "RoleNotAllowed", 403, "role is not allowed"},
    Row{K::CrossOriginRefused, "CrossOriginRefused", 403, "cross-origin request refused"},
    Row{K::InvalidEmail, "InvalidEmail", 400, "invalid email"},
    Row{K::InvalidEmailOrPassword, "InvalidEmailOrPassword", 401, "invalid email or password"},
    Row{K::InvalidSmsCode, "InvalidSmsCode", 401, "invalid sms code"},
    Row{K::PhoneRequiredForSwitch, "PhoneRequiredForSwitch", 409,
        "phone login is required before switching identity"},
    Row{K::ProofLoginRequired, "ProofLoginRequired", 401, "proof access requires login"},
    Row{K::ChannelNotLinked, "ChannelNotLinked", 409, "channel account is not linked"},
    Row{K::LinkedChannelNotFound, "LinkedChannelNotFound", 404, "linked channel not found"},
    Row{K::ChannelRegistrationDisabled, "ChannelRegistrationDisabled", 404,
        "channel registration is disabled"},
    Row{K::MarketplaceModelNotFound, "MarketplaceModelNotFound", 404,
        "marketplace model not found"},
    Row{K::ByokModelSelectionUnconfigured, "ByokModelSelectionUnconfigured", 409,
        "configure the account BYOK model before selecting it"},
    Row{K::MarketplaceSelectionPaused, "MarketplaceSelectionPaused", 409,
        "marketplace model selection is currently paused"},
    Row{K::TenantIdMismatch, "TenantIdMismatch", 400, TENANT_ID_MISMATCH_DETAIL},
    Row{K::DatabaseNotWritable, "DatabaseNotWritable", 503, DATABASE_NOT_WRITABLE_DETAIL},
    Row{K::RedisUnavailable, "RedisUnavailable", 503, REDIS_UNAVAILABLE_DETAIL},
    Row{K::UpstreamNotConfigured, "UpstreamNotConfigured", 503, "upstream is not configured"},
    Row{K::InvalidPaymentProvider, "InvalidPaymentProvider", 400, "invalid payment provider"},
    Row{K::CashierCallbackTooLarge, "CashierCallbackTooLarge", 413,
        CASHIER_CALLBACK_TOO_LARGE_DETAIL},
    Row{K::CashierUnavailable, "CashierUnavailable", 503, "cashier is unavailable"},
    Row{K::InvalidCashierSignature, "InvalidCashierSignature", 401,
        "invalid cashier callback signature"},
    Row{K::InvalidCashierCallback, "InvalidCashierCallback", 400, "invalid cashier callback"},
    Row{K::InvalidSecureChatPayload, "InvalidSecureChatPayload", 400,
        "invalid secure chat payload"},
    Row{K::InvalidAuthTestPayload, "InvalidAuthTestPayload", 400, "invalid auth test payload"},
    Row{K::InvalidJsonPayload, "InvalidJsonPayload", 400, "invalid JSON payload"},
    Row{K::SecureModelAliasRequired, "SecureModelAliasRequired", 400,
        "secure model alias is required"},
    Row{K::SecureModelMismatch, "SecureModelMismatch", 400,
        "secure envelope model does not match requested model"},
    Row{K::MessagesMustContainEnvelope, "MessagesMustContainEnvelope", 400,
        "messages must contain secure envelope"},
    Row{K::SecureEnvelopeRequired, "SecureEnvelopeRequired", 400, "secure envelope is required"},
    Row{K::SecureEnvelopeMalformed, "SecureEnvelopeMalformed", 400, "secure envelope is malformed"},
    Row{K::SecureEnvelopeInvalid, "SecureEnvelopeInvalid", 400, "secure envelope is invalid"},
    Row{K::SecureEnvelopeAccountMismatch, "SecureEnvelopeAccountMismatch", 403,
        "secure envelope account mismatch"},
    Row{K::UserApiKeyRequired, "UserApiKeyRequired", 401, USER_API_KEY_REQUIRED_DETAIL},
    Row{K::InvalidUserApiKey, "InvalidUserApiKey", 401, "invalid user api key"},
    // The account's token limit refused as the caller named it, for a
    // caller that gave OpenAI's newer name of max_tokens.
    Row{K::MaxCompletionTokensExceeded, "MaxCompletionTokensExceeded", 403,
        "max_completion_tokens exceeds tenant policy"},
    Row{K::GatewayAnswerSchemaUnsupported, "GatewayAnswerSchemaUnsupported", 502,
        protocol::kAnswerSchemaUnsupportedDetail},
    Row{K::GatewaySealedPayloadInvalid, "GatewaySealedPayloadInvalid", 502,
        protocol::kSealedPayloadInvalidDetail},
    Row{K::DistributionRequestTimeout, "DistributionRequestTimeout", 504,
        "distribution request timeout"},
    Row{K::DistributionRequestFailed, "DistributionRequestFailed", 502,
        DISTRIBUTION_REQUEST_FAILED_DETAIL},
    // What an OpenAI client that landed on a bare path with another key
    // reads: the keys the path takes.
    Row{K::ExpectedAccountOrChannelKey, "ExpectedAccountOrChannelKey", 401,
        "invalid channel credential: expected an account key or a channel key"},
};

// Compares each row's kind with its index, at compile time. If the rows at 3 and 4 were swapped,
// the row at index 3 would hold kind 4 and the result would be false.
constexpr bool rows_follow_the_enumeration() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
// Catches a row that is misplaced, doubled or left out in the middle, since each of these shifts
// at least one kind away from its index. Rows missing at the end pass this check and are left to
// the next one.
static_assert(rows_follow_the_enumeration());
// Catches rows missing at the end: with kinds 0 to 9 and only rows 0 to 8, the order check still
// passes, but the size is 9 and not 10. This holds as long as the kind named here is the last of
// the enumeration, so a kind added after it must take its place in this line, along with its own
// row.
static_assert(kRows.size() == static_cast<std::size_t>(K::ExpectedAccountOrChannelKey) + 1);

// Plain indexing without a bounds check, so it relies on the two assertions above and on a kind
// that is a real enumerator; a number cast to the enumeration from outside its range would read
// past the table. The reference stays valid for the whole run, as the table is constant and has
// static storage.
const Row& row(K kind) { return kRows[static_cast<std::size_t>(kind)]; }

// Ends with a space, and the suffix begins with one, because the number is put between them with
// nothing added.
constexpr std::string_view kTeamSeatsPrefix = "team subscription requires at least ";
constexpr std::string_view kTeamSeatsSuffix = " seats";

// In bytes and inclusive: a name of 120 bytes is still repeated to the client, one of 121 is not.
constexpr std::size_t kNamedModelMaxLength = 120;
// The opening quote belongs to the prefix and the closing one to the suffix, which is why a name
// that contains a quote is never placed between them.
constexpr std::string_view kModelNotPricedPrefix = "model \"";
constexpr std::string_view kModelNotPricedSuffix = "\" is not available on this relay";
// Used when the requested name is empty, too long or holds a character that is not let through, so
// that nothing of it appears in the answer.
constexpr std::string_view kModelNotPricedAnonymous = "model is not available on this relay";

// The texts that replace a row's detail where the route says so.
std::string_view variant_detail(K kind, AnswerContext context) {
  // The own-model test counts as a portal user too, so it gets the portal's account text as well
  // as the credential text of its own further down.
  const bool portal_user =
      context == AnswerContext::kPortalUser || context == AnswerContext::kPortalOwnModelTest;
  // Replaces "account not found" for a signed-in portal user; the same kind keeps the row's text
  // in the other contexts.
  if (kind == K::AccountNotFound && portal_user) return "linked account not found";
  // Applies to the channel context alone. A portal user's context does not change the text of a
  // missing channel.
  if (kind == K::ChannelNotFound && context == AnswerContext::kPortalChannel) {
    // Borrows the text of another kind's row, so the two cannot drift apart. Only the text is
    // borrowed: the caller still takes the status from the row of ChannelNotFound, and
    // business_error_name() still reports that kind.
    return row(K::LinkedChannelNotFound).detail;
  }
  // Narrower than the portal_user test above: under kPortalUser the row's "account upstream
  // credential is not configured" stays, and only the test of the user's own model changes it.
  if (kind == K::AccountUpstreamCredentialNotConfigured &&
      context == AnswerContext::kPortalOwnModelTest) {
    // The same constant as in the ByokModelNotConfigured and OwnKeyModelNotConfigured rows, so a
    // user reads one wording for this state whichever kind was raised. The status stays the 409 of
    // the original kind.
    return BYOK_MODEL_NOT_CONFIGURED_DETAIL;
  }
  // The normal case. For a kind whose row has an empty detail this gives an empty text, so such a
  // kind depends on its error stating one.
  return row(kind).detail;
}

}  // namespace

// The view points into the constant table, so a caller may keep it without copying.
std::string_view business_error_name(BusinessErrorKind kind) noexcept { return row(kind).name; }

// Decided by the kind alone: neither the context of the answer nor a status stated by the error
// changes it.
bool counts_as_failed_authentication(BusinessErrorKind kind) noexcept { return row(kind).counted; }

// The status is read from the table, so a change to the row reaches this error too, while the text
// is built here because it contains a number. For required = 3 it reads "team subscription
// requires at least 3 seats". The number is also kept in required_, apart from the text.
TeamSeatsBelowMinimum::TeamSeatsBelowMinimum(std::int64_t required)
    : BusinessError(
          K::TeamSeatsBelowMinimum, row(K::TeamSeatsBelowMinimum).status,
          std::string(kTeamSeatsPrefix) + std::to_string(required) + std::string(kTeamSeatsSuffix)),
      required_(required) {}

// The base class needs the finished text, so a lambda builds it inside the initializer list. It
// captures by reference, which is sound because it is called on the spot, while model_alias is
// still alive. The name comes from the request, so it is repeated only after the checks below.
ModelNotPriced::ModelNotPriced(std::string_view model_alias)
    : BusinessError(K::ModelNotPriced, row(K::ModelNotPriced).status, [&] {
        // The empty case needs its own test, since all_of is true for an empty range and the
        // answer would then show a pair of empty quotes. The length is tested before the scan, so
        // an overlong name is refused without walking through it.
        const bool printable = !model_alias.empty() && model_alias.size() <= kNamedModelMaxLength &&
                               std::all_of(model_alias.begin(), model_alias.end(), [](char c) {
                                 // Lets through visible ASCII only: 0x20 (space) and 0x7f (delete)
                                 // fall just outside the range. Bytes of a multi-byte UTF-8
                                 // character fail on either kind of char: they are negative where
                                 // char is signed and above 0x7e where it is not. The quote and
                                 // the backslash are left out because the name stands between
                                 // quotes.
                                 return c >= 0x21 && c <= 0x7e && c != '"' && c != '\\';
                               });
        // "chat-1" gives: model "chat-1" is not available on this relay. "my chat" contains a
        // space, so the answer is the anonymous text. The status is the same for both.
        return printable ? std::string(kModelNotPricedPrefix) + std::string(model_alias) +
                               std::string(kModelNotPricedSuffix)
                         : std::string(kModelNotPricedAnonymous);
      }()) {}

// Takes the 409 from the row and the text from the store's refusal, since the row's own detail is
// empty. The string is taken by value and moved on, so a caller that passes a temporary pays for
// no copy.
CashierRefundNotRecorded::CashierRefundNotRecorded(std::string store_refusal)
    : BusinessError(K::CashierRefundNotRecorded, row(K::CashierRefundNotRecorded).status,
                    std::move(store_refusal)) {}

// For kinds whose row already has a fitting status and text, such as SmsPhoneInvalid: neither is
// passed to the base class here. The code is kept beside the kind and has no part in choosing the
// row.
SmsError::SmsError(BusinessErrorKind kind, std::string code)
    : BusinessError(kind, std::string()), code_(std::move(code)) {}

// For SMS kinds with an empty detail in the table, such as SmsSendFailed, where the text depends
// on the single failure. The status still comes from the row of the kind given, so a send that
// failed states 502 together with the caller's text.
SmsError::SmsError(BusinessErrorKind kind, std::string code, std::string detail)
    : BusinessError(kind, row(kind).status, std::move(detail)), code_(std::move(code)) {}

// Repeats a failure that already has its record: a status that was stored is kept, and the row's
// 502 fills in when there is none. A stored 429 stays 429, while nullopt becomes 502. The text has
// to come from the caller, because the row has none.
RecordedCallFailure::RecordedCallFailure(std::optional<int> status, std::string safe_detail)
    : BusinessError(K::RecordedCallFailure, status.value_or(row(K::RecordedCallFailure).status),
                    std::move(safe_detail)) {}

// The context matters only for errors that state no status; a stated answer goes out the same on
// each route. ModelNotPriced, for example, keeps its 404 and its own text in the portal, while a
// plain AccountNotFound under kPortalUser becomes 404 with "linked account not found".
BusinessErrorAnswer business_error_answer(const BusinessError& error, AnswerContext context) {
  // A stated status of 0 means that none was given. Status and text are taken as a pair from one
  // source, so a stated status never goes out with a row's text, and a text stated without a
  // status is not used here.
  BusinessErrorAnswer answer =
      error.stated_status() != 0
          ? BusinessErrorAnswer{error.stated_status(), error.stated_detail()}
          : BusinessErrorAnswer{row(error.kind()).status, variant_detail(error.kind(), context)};
  // Only the relay's stop ends a call so: the client may try again soon.
  if (error.kind() == K::UpstreamStopping) answer.retry_after = RETRY_AFTER_SECONDS;
  // Comes after the stopping case on purpose: a wait given by the error itself replaces the fixed
  // one. An error that says 30 gets "30", while 0 or a negative number leaves what was set before.
  if (error.retry_after_seconds() > 0)
    answer.retry_after = std::to_string(error.retry_after_seconds());
  return answer;
}

}  // namespace tessaron::relay::services
