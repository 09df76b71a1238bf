#pragma once

// The guards the relay's routes share: who the caller is as a network
// source, the operator and payment adapter bearers, the per-minute limits
// and the counting of failed authentications. Refusals are kinds of the
// error table, thrown as HttpErrors and answered {"detail": text} by the
// router.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::store {
struct TenantRow;
}

namespace tessaron::relay::http {

struct RelayRuntime;

// The allowances are counted by the rate-limit service; its names are
// repeated here for the routes that pick a bucket.
using services::AUTH_FAILURE_ACCOUNT_BUCKET;
using services::AUTH_FAILURE_SOURCE_BUCKET;
using services::RATE_LIMIT_WINDOW_SECONDS;
inline constexpr std::string_view ACCOUNT_ACTION_BUCKET = "account-action";
inline constexpr std::string_view ADMIN_ACTOR = "admin-api";
inline constexpr std::string_view PAYMENT_ADAPTER_ACTOR = "payment-adapter";

// The guards' refusals are kinds of the services' error table; the texts
// the routes' tests read are named there.
using services::ADMIN_DISABLED_DETAIL;
using services::AUTH_FAILURE_RATE_LIMIT_DETAIL;
using services::INVALID_ADMIN_TOKEN_DETAIL;
using services::INVALID_PAYMENT_ADAPTER_TOKEN_DETAIL;
using services::SOURCE_RATE_LIMIT_DETAIL;
inline constexpr std::string_view UNKNOWN_SOURCE = "unknown";

// The caller's network source. With RELAY_TRUST_FORWARDED_FOR on: the last
// entry of the last x-forwarded-for header, which the trusted proxy wrote
// (the entries before it are the client's own say), else x-real-ip; then the
// peer address; then "unknown". Forwarded headers are ignored while the
// setting is off.
std::string client_source(const platform::Request& request, const settings::Settings& settings);

// The operator bearer. No token configured: 404, nothing counted. A source
// whose failure window is full is refused 429 before the header is looked
// at, so a right guess inside a throttled window earns nothing. The whole
// header must equal "Bearer " and the token; a mismatch is counted under
// "admin-api" and answered 401, and a request without the header is answered
// 401 without counting. Returns "admin-api".
std::string require_admin(const RelayRuntime& runtime, const platform::Request& request);
// The same comparison as an answer; counts nothing, false without a token.
bool has_admin_access(const RelayRuntime& runtime, const platform::Request& request);
// As require_admin with the payment adapter token: 503 without one,
// "payment-adapter" counted and 401 on a mismatch.
std::string require_payment_adapter(const RelayRuntime& runtime, const platform::Request& request);

// Whether the request carries an Authorization header with any text in it.
// Only a credential that is presented and fails counts toward the failure
// window: counting requests that present none would let anyone behind a
// shared source lock that source out.
bool presents_authorization(const platform::Request& request);

// The token of a bearer Authorization header, as the entries that look a
// token up read it: the header split at its first space, the scheme
// "bearer" in any case, the rest trimmed. Absent without a header, for
// another scheme, or when the rest is blank. (The operator guards compare
// the rest as sent instead.)
std::optional<std::string> bearer_token(const platform::Request& request);

// 403 unless the account is active.
void ensure_account_active(const store::TenantRow& account);

// 429 once the source has used its per-minute allowance in `bucket`.
void enforce_source_rate_limit(const RelayRuntime& runtime, std::string_view bucket,
                               std::string_view source);
void enforce_account_action_rate_limit(const RelayRuntime& runtime, std::string_view account_id);

// A source's allowance in `bucket` for a call whose checks commit together.
// A window already full refuses at once (429, nothing counted). Otherwise
// spend(), run among the call's checks, reserves it, so that in the tables
// the reservation shares their commit; where windows live in Redis it is
// spent at once instead, since no round trip may wait under the checks'
// write lock. A call refused before its checks counts all the same:
// spend_on_refusal() on its way out.
class SourceAllowance {
 public:
  SourceAllowance(const RelayRuntime& runtime, std::string_view bucket, std::string source);

  const std::string& source() const { return source_; }
  // 429 when the window filled meanwhile. Only the first call reserves.
  void spend();
  // Counts the call where the window has room and refuses nothing: the
  // refusal the call already has is its answer. A store failure passes on.
  void spend_on_refusal();

 private:
  const RelayRuntime& runtime_;
  std::string_view bucket_;
  std::string source_;
  bool spent_ = false;
};

// Counts one failed authentication for the source and, when given, the
// account label, in their own buckets (the label even when the source is
// already refused). Either refused: 429; else it returns and the caller
// sends its own refusal.
void record_auth_failure(const RelayRuntime& runtime, std::string_view source,
                         std::optional<std::string_view> account_label = std::nullopt);

// Counts one failed authentication for `source` and, when given,
// `account_id`, then refuses as `refusal`; a 429 from that count wins.
[[noreturn]] void raise_recorded_refusal(const RelayRuntime& runtime, std::string_view source,
                                         std::optional<std::string_view> account_id,
                                         services::BusinessErrorKind refusal);
// Called before a password, an SMS code or a bearer token is verified: 429
// when the source's failure window is already full. Only reads the window.
void check_auth_failure_window(const RelayRuntime& runtime, std::string_view source);

// A decimal integer with an optional sign, surrounding white space ignored;
// anything else, and absent, is absent.
std::optional<std::int64_t> parse_int_header(std::optional<std::string_view> text);

}  // namespace tessaron::relay::http
