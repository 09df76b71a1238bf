#pragma once

// The relay services' refusals. A domain error names what was refused and
// carries only the id of its subject, for diagnostics; routes turn it into
// an answer through business_error_answer, so every route that maps an
// error sends the same status and text. Logs name an error by type_name(),
// never by its text.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::relay::services {

// Implemented by every exception the relay's services raise.
class RelayError {
 public:
  virtual ~RelayError() = default;
  // Stable across releases: what logs and metrics name the failure by.
  virtual std::string_view type_name() const noexcept = 0;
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
};

// The name of the kind as its error class is named ("AccountNotFound").
std::string_view business_error_name(BusinessErrorKind kind) noexcept;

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

 private:
  BusinessErrorKind kind_;
  std::string diagnostic_id_;
};

// One class per kind, so routes catch exactly the refusals they map.
template <BusinessErrorKind K>
class BusinessErrorOf final : public BusinessError {
 public:
  explicit BusinessErrorOf(std::string diagnostic_id = {})
      : BusinessError(K, std::move(diagnostic_id)) {}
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

// Where an error is answered, for the few kinds whose text depends on it.
enum class AnswerContext {
  kOperator,            // operator routes, and every route without a variant
  kPortalUser,          // "linked account not found"
  kPortalChannel,       // "linked channel not found"
  kPortalOwnModelTest,  // a portal user route: also "BYOK model is not configured"
  kTessaronKeyBearer,   // a bearer tnk_ key that failed: "invalid tessaron key"
};

struct BusinessErrorAnswer {
  int status = 0;
  std::string_view detail;  // a constant; sent as the answer's detail
};

BusinessErrorAnswer business_error_answer(const BusinessError& error,
                                          AnswerContext context = AnswerContext::kOperator);

// Seconds a client is told to wait (Retry-After) when the relay cannot take
// its call now: overload, a stop under way, a dependency that cannot serve.
inline constexpr std::string_view RETRY_AFTER_SECONDS = "1";

// An answer decided by a service with its status and fixed detail (the
// broker's 409 and 503, the upstream client's mapped failures). detail()
// is the plain text, for the chat-failure sanitiser.
class HttpStatusError : public platform::HttpError, public RelayError {
 public:
  HttpStatusError(int status, std::string detail)
      : platform::HttpError(status, detail), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }
  std::string_view type_name() const noexcept override { return "HttpStatusError"; }

 private:
  std::string detail_;
};

}  // namespace tessaron::relay::services
