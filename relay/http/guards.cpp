#include "relay/http/guards.hpp"

#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/mac.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::http {
namespace {

using K = services::BusinessErrorKind;

constexpr std::string_view kBearerScheme = "bearer";

std::string_view last_entry(std::string_view list) {
  const auto comma = list.rfind(',');
  return protocol::ascii_trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// The one reading of a bearer Authorization header: split at its first
// space, the scheme matched in any case, as HTTP defines it. The rest comes
// as sent (it may be empty or blank); absent for another scheme or a header
// without a space.
std::optional<std::string_view> bearer_credential(std::string_view authorization) {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !platform::iequals(authorization.substr(0, space), kBearerScheme)) {
    return std::nullopt;
  }
  return authorization.substr(space + 1);
}

// The rest must equal the token as sent. Digests of the rest (of the whole
// header for another scheme) and the token are compared, so neither the
// token's length nor where a guess first differs shows in the time taken.
bool bearer_matches(const platform::Request& request, const std::string& token) {
  const std::string_view header = request.header("authorization").value_or("");
  const auto given = bearer_credential(header);
  const bool equal = protocol::constant_time_equals(
      protocol::sha256_hex(protocol::as_byte_view(given.value_or(header))),
      protocol::sha256_hex(protocol::as_byte_view(token)));
  return given && equal;
}

std::string require_bearer(const RelayRuntime& runtime, const platform::Request& request,
                           const std::string& token, std::string_view actor, K invalid) {
  if (!presents_authorization(request)) refuse(invalid);
  const std::string source = client_source(request, runtime.settings);
  check_auth_failure_window(runtime, source);
  if (!bearer_matches(request, token)) {
    record_auth_failure(runtime, source, actor);
    refuse(invalid);
  }
  return std::string(actor);
}

// A full window is answered 429 with the seconds until it has room.
void refuse_unless_admitted(const services::Admission& admission, K full) {
  if (admission) return;
  throw refusal_error(full).with_header("Retry-After",
                                        std::to_string(admission.retry_after_seconds));
}

}  // namespace

std::string client_source(const platform::Request& request, const settings::Settings& settings) {
  if (settings.trust_forwarded_for) {
    const auto forwarded = request.headers().get_all("x-forwarded-for");
    if (!forwarded.empty()) {
      const std::string_view entry = last_entry(forwarded.back());
      if (!entry.empty()) return std::string(entry);
    }
    if (auto real_ip = request.header("x-real-ip")) {
      const std::string_view value = protocol::ascii_trim(*real_ip);
      if (!value.empty()) return std::string(value);
    }
  }
  if (!request.peer_address().empty()) return request.peer_address();
  return std::string(UNKNOWN_SOURCE);
}

bool presents_authorization(const platform::Request& request) {
  const auto header = request.header("authorization");
  return header && !protocol::ascii_trim(*header).empty();
}

std::optional<std::string> bearer_token(const platform::Request& request) {
  const auto header = request.header("authorization");
  if (!header) return std::nullopt;
  const auto credential = bearer_credential(*header);
  if (!credential) return std::nullopt;
  const std::string_view token = protocol::ascii_trim(*credential);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string require_admin(const RelayRuntime& runtime, const platform::Request& request) {
  if (!runtime.settings.admin_token) refuse(K::AdminApiDisabled);
  return require_bearer(runtime, request, *runtime.settings.admin_token, ADMIN_ACTOR,
                        K::InvalidAdminToken);
}

bool has_admin_access(const RelayRuntime& runtime, const platform::Request& request) {
  return runtime.settings.admin_token && bearer_matches(request, *runtime.settings.admin_token);
}

std::string require_payment_adapter(const RelayRuntime& runtime, const platform::Request& request) {
  if (!runtime.settings.payment_adapter_token) refuse(K::PaymentAdapterNotConfigured);
  return require_bearer(runtime, request, *runtime.settings.payment_adapter_token,
                        PAYMENT_ADAPTER_ACTOR, K::InvalidPaymentAdapterToken);
}

void ensure_account_active(const store::TenantRow& account) {
  if (account.status != store::TENANT_STATUS_ACTIVE) refuse(K::AccountDisabled);
}

void enforce_source_rate_limit(const RelayRuntime& runtime, std::string_view bucket,
                               std::string_view source) {
  refuse_unless_admitted(runtime.rate_limits->admit_source(bucket, source), K::SourceRateLimited);
}

void enforce_account_action_rate_limit(const RelayRuntime& runtime, std::string_view account_id) {
  refuse_unless_admitted(runtime.rate_limits->admit_account_action(account_id),
                         K::AccountActionRateLimited);
}

SourceAllowance::SourceAllowance(const RelayRuntime& runtime, std::string_view bucket,
                                 std::string source)
    : runtime_(runtime), bucket_(bucket), source_(std::move(source)) {
  if (!runtime_.rate_limits->reserves_in_tables()) {
    spend();
    return;
  }
  refuse_unless_admitted(runtime_.rate_limits->source_window(bucket_, source_),
                         K::SourceRateLimited);
}

void SourceAllowance::spend() {
  if (spent_) return;
  spent_ = true;
  enforce_source_rate_limit(runtime_, bucket_, source_);
}

void SourceAllowance::spend_on_refusal() {
  if (spent_) return;
  spent_ = true;
  runtime_.rate_limits->admit_source(bucket_, source_);
}

void record_auth_failure(const RelayRuntime& runtime, std::string_view source,
                         std::optional<std::string_view> account_label) {
  refuse_unless_admitted(runtime.rate_limits->admit_auth_failure(source, account_label),
                         K::AuthFailureRateLimited);
}

void raise_recorded_refusal(const RelayRuntime& runtime, std::string_view source,
                            std::optional<std::string_view> account_id,
                            services::BusinessErrorKind refusal) {
  record_auth_failure(runtime, source, account_id);
  refuse(refusal);
}

void check_auth_failure_window(const RelayRuntime& runtime, std::string_view source) {
  refuse_unless_admitted(runtime.rate_limits->auth_failure_window(source),
                         K::AuthFailureRateLimited);
}

std::optional<std::int64_t> parse_int_header(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return protocol::parse_decimal_integer(*text);
}

}  // namespace tessaron::relay::http
