#pragma once

// The relay services' refusals. A domain error names what was refused and
// carries only the id of its subject, for diagnostics; routes turn it into
// an answer through business_error_answer, so every route that maps an
// error sends the same status and text. Logs name an error by type_name(),
// never by its text.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaron::relay::services {

// Implemented by every exception the relay's services raise.
class RelayError {
 public:
  virtual ~RelayError() = default;
  // Stable across releases: what logs and metrics name the failure by.
  virtual std::string_view type_name() const noexcept = 0;
};

// The caller of a stream left it (its connection closed or a write to it
// failed): no failure of the upstream's, and no refusal of the relay's. The
// route's outlet raises it, so the services never speak the server's types.
class CallerLeftStream final : public std::exception, public RelayError {
 public:
  const char* what() const noexcept override { return "caller left the stream"; }
  std::string_view type_name() const noexcept override { return "CallerLeftStream"; }
};

enum class BusinessErrorKind {
  AccountNotFound,
  AccountAlreadyExists,
  EmptyAccountId,
  RegistrationRateLimited,
  InvalidAccountToken,
  MissingAccountToken,
  AccountDisabled,
  NonceAlreadyUsed,
  DeviceKeyConflict,
  AccountActionRateLimited,
  AccountChatRateLimited,
  ChannelAlreadyExists,
  ChannelNotFound,
  ChannelUpstreamCredentialNotConfigured,
  AccountUpstreamCredentialNotConfigured,
  InvalidChannelCredential,
  ChannelSignatureReplay,
  ChannelDisabled,
  ChannelAccountNotAllowed,
  ChannelBindingNotFound,
  MaxTokensExceeded,
  DailyTokenBudgetExceeded,
  TeamTokenBudgetExceeded,
  TeamProjectTokenBudgetExceeded,
  InsufficientCredit,
  UpstreamCredentialsMismatch,
  AuditEventNotFound,
  PlanLimitExceeded,
  PlanDowngradeConflict,
  ChannelModelRouteAlreadyExists,
  ChannelModelRouteNotFound,
  ProofAccessDenied,

  // Outgoing calls: a provider's chat call, the key and URL it needs, the
  // cashier's calls, the model detection schedule.
  UpstreamTimeout,
  UpstreamUrlNotHttps,
  UpstreamHostNotAllowed,
  UpstreamSchemaUnsupported,
  UpstreamStopping,
  UpstreamRequestFailed,
  UpstreamStreamUnsupported,
  ClientUpstreamDisabled,
  UpstreamNonJson,
  UpstreamReceiptRequired,
  UpstreamUsageUnreadable,
  ByokModelNotConfigured,
  GatewayUpstreamKeyNotConfigured,
  UpstreamErrorAnswer,  // status and text stated by the error
  // The cashier's checkout and refund calls.
  CashierOrderAmountInvalid,
  CashierOrderCreationFailed,
  CashierOrderResponseInvalid,
  CashierOrderResponseMismatch,
  CashierOrderAmountMismatch,
  CashierCheckoutUrlInvalid,
  CashierOrderBindingFailed,
  CashierRefundPending,
  CashierRefundResponseInvalid,
  CashierRefundResponseMismatch,
  CashierRefundAmountMismatch,
  CashierRefundProcessing,
  CashierRefundOrderNotFound,
  CashierRefundNotRecorded,  // text stated by the error (the store's)
  CatalogModelNotFound,
  DetectionTargetRequired,
  DetectionApiKeyRequired,
  DetectionScheduleRunning,
  DetectionScheduleNotConfigured,
  DetectionScheduleAlreadyRunning,
  ScheduledCredentialUnavailable,
  // The chat roads: a user's own gateway and own-key model, the channel
  // checks of the distribution entry, the desktop's web hand-off.
  OwnKeyModelNotConfigured,
  UserGatewayKeyUnreadable,
  UserGatewayNotConfigured,
  SecureModelRouteNotConfigured,
  ModelNotPriced,  // text stated by the error
  // The sealed request's own proofs: its time and its device signature; and
  // a bearer Tessaron key that does not open.
  RequestTimestampExpired,
  InvalidRequestSignature,
  InvalidTessaronKey,
  // The sealed request's envelope, and a call that failed once its
  // upstream was asked (status and text of its stored record).
  EncryptedRequestTooLarge,
  EnvelopeCannotBeOpened,
  InvalidResponsePublicKey,
  UnsupportedEnvelopeAlg,
  RecordedCallFailure,
  ClientHandoffInvalid,
  ClientHandoffExpired,
  ClientHandoffUsed,
  ClientHandoffAccountUnavailable,
  // The portal's sign-in, registration and the signed-in user's workspace.
  PasswordHashingBusy,
  LinkedAccountDisabled,
  ChannelRegistrationRateLimited,
  SmsSendRateLimited,
  AccountCredentialManagedByAdmin,
  DistributorKeyRequired,
  // A signed-in user's billing and the signed statement.
  PaymentProviderNotConfigured,
  UnsupportedTopupAmount,
  ProSubscriptionSeatCount,
  TeamSeatsOwnerOnly,
  TeamSeatsBelowMinimum,
  OrderNotCashier,
  CashierOrderNotLinked,
  DevelopmentPaymentDisabled,
  DevelopmentRefundDisabled,
  StatementExportNotAllowed,
  InvalidBillingMonth,
  // Proof exports and reports the plan must grant.
  ProofExportNotAllowed,
  ProofReportNotAllowed,
  // team workspace
  TeamWorkspaceNotFound,
  TeamPlanRequired,
  TeamAdminRequired,
  UserAccountNotLinked,
  PhoneUserRequired,
  TeamProjectNotFound,
  TeamRetentionNotEnabled,
  TeamArchiveStorageNotConfigured,
  TeamArchiveIntegrityFailed,
  TeamArchivePathInvalid,
  TeamArchiveNotWritable,
  // The SMS sender.
  SmsPhoneInvalid,
  SmsDryRunNotAllowed,
  SmsProviderRequired,
  SmsProviderUnsupported,  // text stated by the error
  SmsConfigInvalid,        // text stated by the error
  SmsSendFailed,           // text stated by the error
  // The routes' own refusals: the operator and adapter bearers and the
  // windows they share, the portal's session, sign-in and workspace,
  // readiness, the cashier's callback, and the chat entries' bodies and the
  // gateway answers they read.
  AdminApiDisabled,
  InvalidAdminToken,
  PaymentAdapterNotConfigured,
  InvalidPaymentAdapterToken,
  SourceRateLimited,
  AuthFailureRateLimited,
  LoginRequired,
  RoleNotAllowed,
  CrossOriginRefused,
  InvalidEmail,
  InvalidEmailOrPassword,
  InvalidSmsCode,
  PhoneRequiredForSwitch,
  ProofLoginRequired,
  ChannelNotLinked,
  LinkedChannelNotFound,
  ChannelRegistrationDisabled,
  MarketplaceModelNotFound,
  ByokModelSelectionUnconfigured,
  MarketplaceSelectionPaused,
  TenantIdMismatch,
  DatabaseNotWritable,
  RedisUnavailable,
  UpstreamNotConfigured,
  InvalidPaymentProvider,
  CashierCallbackTooLarge,
  CashierUnavailable,
  InvalidCashierSignature,
  InvalidCashierCallback,
  InvalidSecureChatPayload,
  InvalidAuthTestPayload,
  InvalidJsonPayload,
  SecureModelAliasRequired,
  SecureModelMismatch,
  MessagesMustContainEnvelope,
  SecureEnvelopeRequired,
  SecureEnvelopeMalformed,
  SecureEnvelopeInvalid,
  SecureEnvelopeAccountMismatch,
  UserApiKeyRequired,
  InvalidUserApiKey,
  MaxCompletionTokensExceeded,
  GatewayAnswerSchemaUnsupported,
  GatewaySealedPayloadInvalid,
  DistributionRequestTimeout,
  DistributionRequestFailed,
  ExpectedAccountOrChannelKey,
};

// The name of the kind as its error class is named ("AccountNotFound").
std::string_view business_error_name(BusinessErrorKind kind) noexcept;

// Whether a refusal of this kind is a failed proof of identity: where it
// is answered it counts toward the failure lockout, for the caller's source
// and, when the refusal names one, the account its credential claimed.
bool counts_as_failed_authentication(BusinessErrorKind kind) noexcept;

// An expected refusal. what() gives the type's name, so a stray log of the
// exception still never shows its subject.
class BusinessError : public std::exception, public RelayError {
 public:
  BusinessError(BusinessErrorKind kind, std::string diagnostic_id)
      : kind_(kind), diagnostic_id_(std::move(diagnostic_id)) {}

  BusinessErrorKind kind() const noexcept { return kind_; }
  // The id of the subject (account, channel, request, key, route or model),
  // or a short reason. Never sent to a client.
  const std::string& diagnostic_id() const noexcept { return diagnostic_id_; }
  std::string_view type_name() const noexcept override { return business_error_name(kind_); }
  const char* what() const noexcept override { return business_error_name(kind_).data(); }
  // The answer a service decided as it ran, for the kinds whose status or
  // text is not fixed; 0 and empty for every other kind.
  int stated_status() const noexcept { return stated_status_; }
  const std::string& stated_detail() const noexcept { return stated_detail_; }
  // The refusals of a full window carry how long it stays full, for their
  // Retry-After; 0 for every other refusal.
  std::int64_t retry_after_seconds() const noexcept { return retry_after_seconds_; }
  // The account (or account label) a refused credential claimed, counted
  // with the failure; absent when it claimed none the count can name.
  const std::optional<std::string>& claimed_account() const noexcept { return claimed_account_; }
  void set_claimed_account(std::string account) { claimed_account_ = std::move(account); }

 protected:
  BusinessError(BusinessErrorKind kind, int status, std::string detail)
      : kind_(kind), stated_status_(status), stated_detail_(std::move(detail)) {}
  void set_retry_after_seconds(std::int64_t seconds) noexcept { retry_after_seconds_ = seconds; }

 private:
  BusinessErrorKind kind_;
  std::string diagnostic_id_;
  int stated_status_ = 0;
  std::string stated_detail_;
  std::int64_t retry_after_seconds_ = 0;
  std::optional<std::string> claimed_account_;
};

// How long a refusing window stays full, in whole seconds.
struct RetryAfter {
  std::int64_t seconds = 0;
};

// A failure of a provider's chat call or of what the relay needs to make it
// (its URL, its key). The chat-failure record takes its status as the
// call's: a plain BusinessError raised on the way is no answer of the call.
class UpstreamCallError : public BusinessError {
 protected:
  UpstreamCallError(BusinessErrorKind kind, std::string diagnostic_id)
      : BusinessError(kind, std::move(diagnostic_id)) {}
  UpstreamCallError(BusinessErrorKind kind, int status, std::string detail)
      : BusinessError(kind, status, std::move(detail)) {}
};

// One class per kind, so routes catch exactly the refusals they map.
template <BusinessErrorKind K, class Base = BusinessError>
class BusinessErrorOf final : public Base {
 public:
  explicit BusinessErrorOf(std::string diagnostic_id = {}) : Base(K, std::move(diagnostic_id)) {}
  BusinessErrorOf(std::string diagnostic_id, RetryAfter wait) : Base(K, std::move(diagnostic_id)) {
    this->set_retry_after_seconds(wait.seconds);
  }
  // The same refusal naming the account its credential claimed.
  BusinessErrorOf&& claiming(std::string account) && {
    this->set_claimed_account(std::move(account));
    return std::move(*this);
  }
};

// Runs `step`; a refusal from it that counts as a failed authentication and
// names no account yet names `account`, the one the caller claimed.
template <class F>
decltype(auto) claiming_account(std::string_view account, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (BusinessError& error) {
    if (counts_as_failed_authentication(error.kind()) && !error.claimed_account()) {
      error.set_claimed_account(std::string(account));
    }
    throw;
  }
}

// A provider's own error status, with the safe text that stands for its
// body (never the provider's words).
class UpstreamErrorAnswer final : public UpstreamCallError {
 public:
  // `wait`: the provider's own Retry-After, passed on to the caller.
  UpstreamErrorAnswer(int status, std::string safe_detail, RetryAfter wait = {})
      : UpstreamCallError(BusinessErrorKind::UpstreamErrorAnswer, status, std::move(safe_detail)) {
    set_retry_after_seconds(wait.seconds);
  }
};

using AccountNotFound = BusinessErrorOf<BusinessErrorKind::AccountNotFound>;
using AccountAlreadyExists = BusinessErrorOf<BusinessErrorKind::AccountAlreadyExists>;
using EmptyAccountId = BusinessErrorOf<BusinessErrorKind::EmptyAccountId>;
using RegistrationRateLimited = BusinessErrorOf<BusinessErrorKind::RegistrationRateLimited>;
using InvalidAccountToken = BusinessErrorOf<BusinessErrorKind::InvalidAccountToken>;
using MissingAccountToken = BusinessErrorOf<BusinessErrorKind::MissingAccountToken>;
using AccountDisabled = BusinessErrorOf<BusinessErrorKind::AccountDisabled>;
using NonceAlreadyUsed = BusinessErrorOf<BusinessErrorKind::NonceAlreadyUsed>;
using DeviceKeyConflict = BusinessErrorOf<BusinessErrorKind::DeviceKeyConflict>;
using AccountActionRateLimited = BusinessErrorOf<BusinessErrorKind::AccountActionRateLimited>;
using AccountChatRateLimited = BusinessErrorOf<BusinessErrorKind::AccountChatRateLimited>;
using ChannelAlreadyExists = BusinessErrorOf<BusinessErrorKind::ChannelAlreadyExists>;
using ChannelNotFound = BusinessErrorOf<BusinessErrorKind::ChannelNotFound>;
using ChannelUpstreamCredentialNotConfigured =
    BusinessErrorOf<BusinessErrorKind::ChannelUpstreamCredentialNotConfigured>;
using AccountUpstreamCredentialNotConfigured =
    BusinessErrorOf<BusinessErrorKind::AccountUpstreamCredentialNotConfigured>;
using InvalidChannelCredential = BusinessErrorOf<BusinessErrorKind::InvalidChannelCredential>;
using ChannelSignatureReplay = BusinessErrorOf<BusinessErrorKind::ChannelSignatureReplay>;
using ChannelDisabled = BusinessErrorOf<BusinessErrorKind::ChannelDisabled>;
using ChannelAccountNotAllowed = BusinessErrorOf<BusinessErrorKind::ChannelAccountNotAllowed>;
using ChannelBindingNotFound = BusinessErrorOf<BusinessErrorKind::ChannelBindingNotFound>;
using MaxTokensExceeded = BusinessErrorOf<BusinessErrorKind::MaxTokensExceeded>;
using DailyTokenBudgetExceeded = BusinessErrorOf<BusinessErrorKind::DailyTokenBudgetExceeded>;
using TeamTokenBudgetExceeded = BusinessErrorOf<BusinessErrorKind::TeamTokenBudgetExceeded>;
using TeamProjectTokenBudgetExceeded =
    BusinessErrorOf<BusinessErrorKind::TeamProjectTokenBudgetExceeded>;
using InsufficientCredit = BusinessErrorOf<BusinessErrorKind::InsufficientCredit>;
using UpstreamCredentialsMismatch = BusinessErrorOf<BusinessErrorKind::UpstreamCredentialsMismatch>;
using AuditEventNotFound = BusinessErrorOf<BusinessErrorKind::AuditEventNotFound>;
using PlanLimitExceeded = BusinessErrorOf<BusinessErrorKind::PlanLimitExceeded>;
using PlanDowngradeConflict = BusinessErrorOf<BusinessErrorKind::PlanDowngradeConflict>;
using ChannelModelRouteAlreadyExists =
    BusinessErrorOf<BusinessErrorKind::ChannelModelRouteAlreadyExists>;
using ChannelModelRouteNotFound = BusinessErrorOf<BusinessErrorKind::ChannelModelRouteNotFound>;
using ProofAccessDenied = BusinessErrorOf<BusinessErrorKind::ProofAccessDenied>;
// The chat roads.
using OwnKeyModelNotConfigured = BusinessErrorOf<BusinessErrorKind::OwnKeyModelNotConfigured>;
using UserGatewayKeyUnreadable = BusinessErrorOf<BusinessErrorKind::UserGatewayKeyUnreadable>;
using UserGatewayNotConfigured = BusinessErrorOf<BusinessErrorKind::UserGatewayNotConfigured>;
using SecureModelRouteNotConfigured =
    BusinessErrorOf<BusinessErrorKind::SecureModelRouteNotConfigured>;
using RequestTimestampExpired = BusinessErrorOf<BusinessErrorKind::RequestTimestampExpired>;
using InvalidRequestSignature = BusinessErrorOf<BusinessErrorKind::InvalidRequestSignature>;
using InvalidTessaronKey = BusinessErrorOf<BusinessErrorKind::InvalidTessaronKey>;
using EncryptedRequestTooLarge = BusinessErrorOf<BusinessErrorKind::EncryptedRequestTooLarge>;
using EnvelopeCannotBeOpened = BusinessErrorOf<BusinessErrorKind::EnvelopeCannotBeOpened>;
using InvalidResponsePublicKey = BusinessErrorOf<BusinessErrorKind::InvalidResponsePublicKey>;
using UnsupportedEnvelopeAlg = BusinessErrorOf<BusinessErrorKind::UnsupportedEnvelopeAlg>;

// A call that failed after its upstream was asked, answered as its stored
// record says: the record's status (the table's when it has none) and its
// safe text.
class RecordedCallFailure final : public BusinessError {
 public:
  RecordedCallFailure(std::optional<int> status, std::string safe_detail);
};
using ClientHandoffInvalid = BusinessErrorOf<BusinessErrorKind::ClientHandoffInvalid>;
using ClientHandoffExpired = BusinessErrorOf<BusinessErrorKind::ClientHandoffExpired>;
using ClientHandoffUsed = BusinessErrorOf<BusinessErrorKind::ClientHandoffUsed>;
using ClientHandoffAccountUnavailable =
    BusinessErrorOf<BusinessErrorKind::ClientHandoffAccountUnavailable>;

template <BusinessErrorKind K>
using UpstreamCallErrorOf = BusinessErrorOf<K, UpstreamCallError>;
using UpstreamTimeout = UpstreamCallErrorOf<BusinessErrorKind::UpstreamTimeout>;
using UpstreamUrlNotHttps = UpstreamCallErrorOf<BusinessErrorKind::UpstreamUrlNotHttps>;
using UpstreamHostNotAllowed = UpstreamCallErrorOf<BusinessErrorKind::UpstreamHostNotAllowed>;
using UpstreamSchemaUnsupported = UpstreamCallErrorOf<BusinessErrorKind::UpstreamSchemaUnsupported>;
// The relay is stopping: answered 503 with Retry-After.
using UpstreamStopping = UpstreamCallErrorOf<BusinessErrorKind::UpstreamStopping>;
using UpstreamRequestFailed = UpstreamCallErrorOf<BusinessErrorKind::UpstreamRequestFailed>;
using UpstreamStreamUnsupported = UpstreamCallErrorOf<BusinessErrorKind::UpstreamStreamUnsupported>;
using ClientUpstreamDisabled = UpstreamCallErrorOf<BusinessErrorKind::ClientUpstreamDisabled>;
using UpstreamNonJson = UpstreamCallErrorOf<BusinessErrorKind::UpstreamNonJson>;
using UpstreamReceiptRequired = UpstreamCallErrorOf<BusinessErrorKind::UpstreamReceiptRequired>;
using UpstreamUsageUnreadable = UpstreamCallErrorOf<BusinessErrorKind::UpstreamUsageUnreadable>;
using ByokModelNotConfigured = UpstreamCallErrorOf<BusinessErrorKind::ByokModelNotConfigured>;
using GatewayUpstreamKeyNotConfigured =
    UpstreamCallErrorOf<BusinessErrorKind::GatewayUpstreamKeyNotConfigured>;
// The cashier's calls: refusals of the relay's own checks of an order and
// of the cashier's answers; nothing of the cashier's answer is sent on.
using CashierOrderAmountInvalid = BusinessErrorOf<BusinessErrorKind::CashierOrderAmountInvalid>;
using CashierOrderCreationFailed = BusinessErrorOf<BusinessErrorKind::CashierOrderCreationFailed>;
using CashierOrderResponseInvalid = BusinessErrorOf<BusinessErrorKind::CashierOrderResponseInvalid>;
using CashierOrderResponseMismatch =
    BusinessErrorOf<BusinessErrorKind::CashierOrderResponseMismatch>;
using CashierOrderAmountMismatch = BusinessErrorOf<BusinessErrorKind::CashierOrderAmountMismatch>;
using CashierCheckoutUrlInvalid = BusinessErrorOf<BusinessErrorKind::CashierCheckoutUrlInvalid>;
using CashierOrderBindingFailed = BusinessErrorOf<BusinessErrorKind::CashierOrderBindingFailed>;
using CashierRefundPending = BusinessErrorOf<BusinessErrorKind::CashierRefundPending>;
using CashierRefundResponseInvalid =
    BusinessErrorOf<BusinessErrorKind::CashierRefundResponseInvalid>;
using CashierRefundResponseMismatch =
    BusinessErrorOf<BusinessErrorKind::CashierRefundResponseMismatch>;
using CashierRefundAmountMismatch = BusinessErrorOf<BusinessErrorKind::CashierRefundAmountMismatch>;
using CashierRefundProcessing = BusinessErrorOf<BusinessErrorKind::CashierRefundProcessing>;
using CashierRefundOrderNotFound = BusinessErrorOf<BusinessErrorKind::CashierRefundOrderNotFound>;
// The cashier refunded, but the store would not record it: its refusal
// text is written for clients and is the answer's.
class CashierRefundNotRecorded final : public BusinessError {
 public:
  explicit CashierRefundNotRecorded(std::string store_refusal);
};
using CatalogModelNotFound = BusinessErrorOf<BusinessErrorKind::CatalogModelNotFound>;
using DetectionTargetRequired = BusinessErrorOf<BusinessErrorKind::DetectionTargetRequired>;
using DetectionApiKeyRequired = BusinessErrorOf<BusinessErrorKind::DetectionApiKeyRequired>;
using DetectionScheduleRunning = BusinessErrorOf<BusinessErrorKind::DetectionScheduleRunning>;
using DetectionScheduleNotConfigured =
    BusinessErrorOf<BusinessErrorKind::DetectionScheduleNotConfigured>;
using DetectionScheduleAlreadyRunning =
    BusinessErrorOf<BusinessErrorKind::DetectionScheduleAlreadyRunning>;
using ScheduledCredentialUnavailable =
    BusinessErrorOf<BusinessErrorKind::ScheduledCredentialUnavailable>;
// The portal's sign-in, registration and the signed-in user's workspace.
// PasswordHashingBusy is answered 503 with Retry-After, like any call the
// relay cannot take now.
using PasswordHashingBusy = BusinessErrorOf<BusinessErrorKind::PasswordHashingBusy>;
using LinkedAccountDisabled = BusinessErrorOf<BusinessErrorKind::LinkedAccountDisabled>;
using ChannelRegistrationRateLimited =
    BusinessErrorOf<BusinessErrorKind::ChannelRegistrationRateLimited>;
using SmsSendRateLimited = BusinessErrorOf<BusinessErrorKind::SmsSendRateLimited>;
using AccountCredentialManagedByAdmin =
    BusinessErrorOf<BusinessErrorKind::AccountCredentialManagedByAdmin>;
using DistributorKeyRequired = BusinessErrorOf<BusinessErrorKind::DistributorKeyRequired>;
// A signed-in user's billing and the signed statement.
using PaymentProviderNotConfigured =
    BusinessErrorOf<BusinessErrorKind::PaymentProviderNotConfigured>;
using UnsupportedTopupAmount = BusinessErrorOf<BusinessErrorKind::UnsupportedTopupAmount>;
using ProSubscriptionSeatCount = BusinessErrorOf<BusinessErrorKind::ProSubscriptionSeatCount>;
using TeamSeatsOwnerOnly = BusinessErrorOf<BusinessErrorKind::TeamSeatsOwnerOnly>;
using OrderNotCashier = BusinessErrorOf<BusinessErrorKind::OrderNotCashier>;
using CashierOrderNotLinked = BusinessErrorOf<BusinessErrorKind::CashierOrderNotLinked>;
using DevelopmentPaymentDisabled = BusinessErrorOf<BusinessErrorKind::DevelopmentPaymentDisabled>;
using DevelopmentRefundDisabled = BusinessErrorOf<BusinessErrorKind::DevelopmentRefundDisabled>;
using StatementExportNotAllowed = BusinessErrorOf<BusinessErrorKind::StatementExportNotAllowed>;
using InvalidBillingMonth = BusinessErrorOf<BusinessErrorKind::InvalidBillingMonth>;
// Proof exports and reports the plan must grant.
using ProofExportNotAllowed = BusinessErrorOf<BusinessErrorKind::ProofExportNotAllowed>;
using ProofReportNotAllowed = BusinessErrorOf<BusinessErrorKind::ProofReportNotAllowed>;

// The one refusal whose text names a number: the seats a team subscription
// needs at least (every seat taken or invited, and never fewer than five).
class TeamSeatsBelowMinimum final : public BusinessError {
 public:
  explicit TeamSeatsBelowMinimum(std::int64_t required);
  std::int64_t required() const noexcept { return required_; }
  // "team subscription requires at least N seats"
  const std::string& detail() const noexcept { return stated_detail(); }

 private:
  std::int64_t required_;
};
// A call the relay's own upstream key would serve, for a model with no
// price in force: nobody could be charged for it. The text names the model
// when the name is short, printable text.
class ModelNotPriced final : public BusinessError {
 public:
  explicit ModelNotPriced(std::string_view model_alias);
};

// team workspace
using TeamWorkspaceNotFound = BusinessErrorOf<BusinessErrorKind::TeamWorkspaceNotFound>;
using TeamPlanRequired = BusinessErrorOf<BusinessErrorKind::TeamPlanRequired>;
using TeamAdminRequired = BusinessErrorOf<BusinessErrorKind::TeamAdminRequired>;
using UserAccountNotLinked = BusinessErrorOf<BusinessErrorKind::UserAccountNotLinked>;
using PhoneUserRequired = BusinessErrorOf<BusinessErrorKind::PhoneUserRequired>;
using TeamProjectNotFound = BusinessErrorOf<BusinessErrorKind::TeamProjectNotFound>;
using TeamRetentionNotEnabled = BusinessErrorOf<BusinessErrorKind::TeamRetentionNotEnabled>;
using TeamArchiveStorageNotConfigured =
    BusinessErrorOf<BusinessErrorKind::TeamArchiveStorageNotConfigured>;
using TeamArchiveIntegrityFailed = BusinessErrorOf<BusinessErrorKind::TeamArchiveIntegrityFailed>;
using TeamArchivePathInvalid = BusinessErrorOf<BusinessErrorKind::TeamArchivePathInvalid>;
using TeamArchiveNotWritable = BusinessErrorOf<BusinessErrorKind::TeamArchiveNotWritable>;

// A refusal of the SMS sender, with its SMS error code: "PHONE_INVALID"
// and the sender's other codes, or a provider's own code for a failed send.
// The user reads the answer's text (Chinese, or the provider's message of a
// failed send); the code is the relay's to read, never sent.
class SmsError final : public BusinessError {
 public:
  // A kind whose text is the table's.
  SmsError(BusinessErrorKind kind, std::string code);
  // A kind that states its text: SmsProviderUnsupported, SmsConfigInvalid,
  // SmsSendFailed.
  SmsError(BusinessErrorKind kind, std::string code, std::string detail);
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Where an error is answered, for the few kinds whose text depends on it.
enum class AnswerContext {
  kOperator,            // operator routes, and every route without a variant
  kPortalUser,          // "linked account not found"
  kPortalChannel,       // "linked channel not found"
  kPortalOwnModelTest,  // a portal user route: also "BYOK model is not configured"
};

struct BusinessErrorAnswer {
  int status = 0;
  // A constant, or the stated text of the error it was made from (valid
  // while that error lives); sent as the answer's detail.
  std::string_view detail;
  // Seconds for a Retry-After header; empty for none.
  std::string retry_after{};
};

BusinessErrorAnswer business_error_answer(const BusinessError& error,
                                          AnswerContext context = AnswerContext::kOperator);

// The table's texts that other pieces name as well (a route's options, the
// tests that read the answers).
inline constexpr std::string_view ADMIN_DISABLED_DETAIL = "admin API is disabled";
inline constexpr std::string_view INVALID_ADMIN_TOKEN_DETAIL = "invalid admin token";
inline constexpr std::string_view INVALID_PAYMENT_ADAPTER_TOKEN_DETAIL =
    "invalid payment adapter token";
inline constexpr std::string_view SOURCE_RATE_LIMIT_DETAIL = "source rate limit exceeded";
inline constexpr std::string_view AUTH_FAILURE_RATE_LIMIT_DETAIL =
    "authentication failure rate limit exceeded";
inline constexpr std::string_view CASHIER_CALLBACK_TOO_LARGE_DETAIL =
    "cashier callback is too large";
inline constexpr std::string_view DATABASE_NOT_WRITABLE_DETAIL = "database is not writable";
inline constexpr std::string_view REDIS_UNAVAILABLE_DETAIL = "redis is unavailable";
inline constexpr std::string_view TENANT_ID_MISMATCH_DETAIL = "tenant_id path/body mismatch";
inline constexpr std::string_view USER_API_KEY_REQUIRED_DETAIL = "user api key is required";
inline constexpr std::string_view DISTRIBUTION_REQUEST_FAILED_DETAIL =
    "distribution request failed";

// Seconds a client is told to wait (Retry-After) when the relay cannot take
// its call now: overload, a stop under way, a dependency that cannot serve.
inline constexpr std::string_view RETRY_AFTER_SECONDS = "1";

}  // namespace tessaron::relay::services
