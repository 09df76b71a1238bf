#pragma once

// The relay's side of the hosted payment cashier: configuration and its
// availability verdict, the request signature, the three signed requests
// (create order, query order, refund) and the verification of the payment
// callback. No network input or output here and no state after
// construction; the checkout and refund flows (cashier_flows.hpp) send what
// these builders make.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_text.hpp"
#include "platform/random_source.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/record.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::settings {
struct Settings;
}

namespace tessaron::relay::services {

inline constexpr std::string_view CASHIER_PROVIDER = "pellacor_cashier";
inline constexpr std::string_view CASHIER_DISPLAY_NAME = "Tessaron AI";
inline constexpr std::int64_t CASHIER_CALLBACK_WINDOW_SECONDS = 300;
inline constexpr std::string_view CASHIER_CURRENCY = "CNY";
inline constexpr std::int64_t MICROS_PER_CENT = 10'000;

// The cashier's own refusals; not domain errors and not value errors, so
// each road maps them to its own fixed answer.
class CashierError : public std::runtime_error, public RelayError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view type_name() const noexcept override { return "CashierError"; }
};
// The configuration is not safe to use.
class CashierUnavailableError : public CashierError {
 public:
  using CashierError::CashierError;
  std::string_view type_name() const noexcept override { return "CashierUnavailableError"; }
};
// A callback's signature, headers or time are not to be trusted.
class CashierSignatureError : public CashierError {
 public:
  using CashierError::CashierError;
  std::string_view type_name() const noexcept override { return "CashierSignatureError"; }
};
// A request or callback field is invalid.
class CashierValidationError : public CashierError {
 public:
  using CashierError::CashierError;
  std::string_view type_name() const noexcept override { return "CashierValidationError"; }
};

// Immutable once built. `app_secret` is the shared HMAC key: no member here
// prints it, and safe_status() leaves it out.
struct CashierConfig {
  std::string api_base_url;
  std::string app_name;
  std::optional<std::string> app_secret;
  std::optional<std::string> callback_url;
  std::optional<std::string> return_url;
  std::int64_t expire_minutes = 15;

  // Values trimmed; a blank one reads as missing.
  static CashierConfig from_settings(const settings::Settings& settings);
};

struct CashierAvailability {
  bool available = false;
  std::string status = "unavailable";  // or "available"
  std::optional<std::string> reason;
  std::vector<std::string> missing_fields;
};

// What may be shown of the cashier's configuration: never the secret or the
// two URLs.
struct CashierStatus {
  std::string provider{CASHIER_PROVIDER};
  std::string display_name{CASHIER_DISPLAY_NAME};
  bool available = false;
  std::string status;
  std::optional<std::string> reason;
  std::vector<std::string> missing_fields;
  std::optional<std::string> api_host;
  std::string app_name;
  bool callback_url_configured = false;
  bool return_url_configured = false;
  std::int64_t expire_minutes = 0;
  std::vector<std::string> supported_channels;
  static const protocol::RecordDescriptor& descriptor();
};

// A description of a request that carries no secret.
struct CashierRequestSummary {
  std::string provider{CASHIER_PROVIDER};
  std::string method;
  std::optional<std::string> api_host;  // lower case, without port
  std::string api_path;
  bool is_signed = false;
};

class CashierSignedRequest {
 public:
  CashierSignedRequest(std::string method, std::string url, std::vector<platform::Header> headers,
                       std::optional<std::string> body);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<platform::Header>& headers() const { return headers_; }
  bool has_body() const { return body_.has_value(); }
  // The JSON body as sent, members in order; empty without one.
  std::string body() const { return body_.value_or(std::string()); }
  CashierRequestSummary safe_summary() const;

 private:
  std::string method_;
  std::string url_;
  std::vector<platform::Header> headers_;
  std::optional<std::string> body_;
};

struct VerifiedCashierCallback {
  std::string event_type;
  std::string app_name;
  std::string order_no;           // the cashier's
  std::string merchant_order_no;  // the relay's order id
  std::optional<std::string> channel;
  std::string order_status;
  std::int64_t amount_cent = 0;
  std::string currency;
  std::optional<std::string> external_trade_no;
  std::optional<std::string> paid_at;

  // The payment event the callback route applies with the cashier's
  // provider code. Raises CashierValidationError for a missing or unreadable
  // `paid_at`.
  protocol::PaymentAdapterEventRequest to_payment_adapter_event() const;
};

// HMAC-SHA256 over app name, timestamp and nonce, each followed by one line
// feed, then the body; 64 lower-case hex digits.
std::string cashier_signature(std::string_view app_secret, std::string_view app_name,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body);

class CashierAdapter {
 public:
  // Yields a fresh nonce for each signed request.
  using NonceFactory = std::function<std::string()>;

  // Decides availability once; nothing later changes it.
  CashierAdapter(CashierConfig config, const platform::Clock& clock, NonceFactory nonce_factory);
  static CashierAdapter from_settings(const settings::Settings& settings,
                                      const platform::Clock& clock, NonceFactory nonce_factory);
  // 32 lower-case hex digits from 16 bytes of `random`, which must outlive
  // the factory.
  static NonceFactory random_nonces(platform::RandomSource& random);

  bool available() const { return availability_.available; }
  const CashierAvailability& availability() const { return availability_; }
  const CashierConfig& config() const { return config_; }
  CashierStatus safe_status() const;

  CashierSignedRequest create_order_request(
      std::string_view merchant_order_no, std::int64_t amount_cent,
      std::optional<std::string_view> channel = std::nullopt,
      std::optional<std::string_view> description = std::nullopt,
      const std::optional<protocol::JsonObject>& metadata = std::nullopt) const;
  CashierSignedRequest create_order_query_request(std::string_view order_no) const;
  CashierSignedRequest create_refund_request(
      std::string_view order_no, std::string_view merchant_refund_no, std::int64_t amount_cent,
      std::optional<std::string_view> reason = std::nullopt) const;

  // `raw_body` exactly as received; header names match in any case.
  VerifiedCashierCallback verify_callback(std::string_view raw_body,
                                          const platform::Headers& headers) const;

 private:
  void require_available() const;
  CashierSignedRequest signed_request(std::string method, std::string path,
                                      std::string_view signed_line,
                                      std::optional<std::string> body) const;

  CashierConfig config_;
  const platform::Clock* clock_;
  NonceFactory nonce_factory_;
  CashierAvailability availability_;
};

// Whole cents of `amount_micros`, or nothing when the amount is not a
// positive whole number of cents.
std::optional<std::int64_t> micros_to_cents(std::int64_t amount_micros);

}  // namespace tessaron::relay::services
