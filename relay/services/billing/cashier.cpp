/*
 * Builds signed requests for the payment cashier and checks the payment callbacks it sends back.
 * Settings become a trimmed configuration, which is judged once when the adapter is constructed;
 * the request builders and the callback check refuse to run when that verdict is negative, so they
 * can read the optional secret and URLs directly. A builder normalises its fields, joins some of
 * them into a line to sign, and hands line and JSON body to one shared step that adds time, nonce
 * and signature. A callback goes the other way: headers, time and signature are checked against
 * the raw bytes before the JSON is read. The verified record can then be turned into a payment
 * event in micros.
 */
#include "relay/services/billing/cashier.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "protocol/utf8.hpp"
#include "relay/services/billing/cashier_json.hpp"
#include "relay/services/common/iso_time.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::services {

using protocol::ascii_trim;
using Json = nlohmann::json;

namespace cashier_detail {

// An absent name, an explicit null and a non-object all give the same shared null, so callers can
// read a member without testing first. Otherwise the reference points into `object` and is valid
// only while that lives.
const Json& member(const Json& object, std::string_view name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// A string comes back without quotes and null as empty text, so a later required-field check
// treats null as missing. Booleans, floats and containers become their JSON text.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // The unsigned test must come first: the library's integer test is also true for unsigned
  // values, and reading one above the signed maximum as signed would change its value.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return protocol::compact_json_text(value);
}

// Accepts an integer or a string of plain decimal digits: 500 and " 500 " both give 500, while
// 500.0, "+5", "0500" and true give nothing.
std::optional<std::int64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The upper bound is tested before the cast, since a larger value would not survive the
    // conversion to a signed integer.
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;  // booleans, floats, null, containers
  const std::string_view text = ascii_trim(value.get_ref<const std::string&>());
  // Refusing a leading zero also refuses "0" itself, so whatever passes the digit loop is greater
  // than zero.
  if (text.empty() || text.front() == '0') return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone do not ensure a fit: "9223372036854775808" is one above the signed maximum and
  // ends here with an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace cashier_detail

namespace {

using cashier_detail::member;
using cashier_detail::value_text;

// Serves both as the list channel_rule accepts and as the supported channels that safe_status
// reports.
constexpr std::string_view kChannels[] = {"ALIPAY", "WECHAT"};
// Compared exactly as written, with no change of case, unlike the channel and the currency.
constexpr std::string_view kPaidOrderStatuses[] = {"PAID", "FULFILLED", "FULFILLING"};
constexpr std::string_view kPaymentSuccessEvent = "PAYMENT_SUCCESS";
// The names given to the member parser in verify_callback. A member newly read there must be added
// here too, or it will look absent.
constexpr std::string_view kCallbackMembers[] = {
    "appName",         "eventType", "orderStatus", "currency",        "orderNo",
    "merchantOrderNo", "channel",   "amountCent",  "externalTradeNo", "paidAt"};
// Counted in code points, not bytes.
constexpr std::size_t kMinSecretLength = 32;
constexpr std::int64_t kMaxExpireMinutes = 1440;
constexpr std::size_t kMaxNonceLength = 128;
// These four names are used in both directions: signed_request writes them and verify_callback
// reads them.
constexpr std::string_view kHeaderAppName = "X-Pay-App-Name";
constexpr std::string_view kHeaderTimestamp = "X-Pay-Timestamp";
constexpr std::string_view kHeaderNonce = "X-Pay-Nonce";
constexpr std::string_view kHeaderSignature = "X-Pay-Signature";

// Being marked as never returning, it lets callers use a value straight after the check that
// guards it. This one is for a field with a bad value; the next one is for a callback that fails
// authentication.
[[noreturn]] void invalid(const std::string& text) { throw CashierValidationError(text); }
[[noreturn]] void untrusted(const std::string& text) { throw CashierSignatureError(text); }

// The loop variable is unsigned on purpose: where plain char is signed, bytes from 0x80 up would
// be negative, compare below 0x20, and make all non-ASCII text look like control characters. Tab
// counts as a control character here.
bool has_control_character(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Changes ASCII letters only and ignores the locale; other bytes, including UTF-8 sequences, pass
// through as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&allowed)[N]) {
  for (const auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Trims first, then measures in code points, so 128 three-byte characters fit a limit of 128.
// Callers must use the returned text, not their input, to keep signed line and body in agreement.
std::string required_text(const std::string& name, std::string_view value, std::size_t limit) {
  const std::string_view text = ascii_trim(value);
  if (text.empty()) invalid(name + " is required");
  if (protocol::utf8_code_points(text) > limit) {
    invalid(name + " exceeds " + std::to_string(limit) + " characters");
  }
  return std::string(text);
}

// Blank text counts as absent rather than as an error; text with content must still meet the
// limit.
std::optional<std::string> optional_text(const std::string& name,
                                         std::optional<std::string_view> value, std::size_t limit) {
  if (!value || ascii_trim(*value).empty()) return std::nullopt;
  return required_text(name, *value, limit);
}

// Case and outer blanks do not matter: " alipay " becomes "ALIPAY". Absent or blank means no
// channel was chosen, while an unknown name is an error.
std::optional<std::string> channel_rule(std::optional<std::string_view> value) {
  if (!value || ascii_trim(*value).empty()) return std::nullopt;
  std::string channel = upper(ascii_trim(*value));
  if (!one_of(channel, kChannels)) invalid("channel must be ALIPAY or WECHAT");
  return channel;
}

// Cents must also convert to micros without overflow, so any amount that
// passes here is one the payment event can carry.
std::int64_t positive_cents(const std::string& name, std::optional<std::int64_t> value) {
  // The largest amount accepted is 922337203685477 cents; one more would overflow when multiplied
  // by 10000. A missing value and one that is too large get the same message.
  if (!value || *value <= 0 ||
      *value > std::numeric_limits<std::int64_t>::max() / MICROS_PER_CENT) {
    invalid(name + " must be a positive integer");
  }
  return *value;
}

// Turns a blank setting into an absent one, which decide_availability then lists as missing.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = ascii_trim(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Length in bytes equals length in characters here, because only ASCII letters, digits, "_" and
// "-" pass. No line feed can get in, so the name cannot blur the field boundaries of the signed
// message.
bool valid_app_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 128) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool without_credentials_or_fragment(const platform::UrlParts& url) {
  return url.user.empty() && url.password.empty() && !url.fragment;
}

// A query is refused because signed_request appends the path to the end of this text, where it
// would fall inside the query.
bool is_service_url(std::string_view text) {
  const auto url = platform::split_url(text);
  return url && url->scheme == "https" && !url->host.empty() &&
         without_credentials_or_fragment(*url) && !url->query;
}

bool is_callback_url(std::string_view text) {
  const auto url = platform::split_url(text);
  if (!url || url->host.empty() || !without_credentials_or_fragment(*url)) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" &&
         (url->host == "localhost" || url->host == "::1" || url->host == "127.0.0.1");
}

std::optional<std::string> url_host(std::string_view text) {
  const auto url = platform::split_url(text);
  if (!url || url->host.empty()) return std::nullopt;
  return url->host;
}

CashierAvailability unavailable(std::string reason, std::vector<std::string> missing = {}) {
  return {.available = false,
          .status = "unavailable",
          .reason = std::move(reason),
          .missing_fields = std::move(missing)};
}

// Reports all missing fields together, but only the first failing rule among the later ones, so
// the order of the checks decides which reason is shown.
CashierAvailability decide_availability(const CashierConfig& c) {
  std::vector<std::string> missing;
  if (!c.app_secret) missing.emplace_back("app_secret");
  if (!c.callback_url) missing.emplace_back("callback_url");
  if (!c.return_url) missing.emplace_back("return_url");
  // Must return before the checks below, which dereference the secret and both URLs without
  // testing them.
  if (!missing.empty()) return unavailable("missing_configuration", std::move(missing));
  if (!valid_app_name(c.app_name)) return unavailable("invalid_app_name");
  if (protocol::utf8_code_points(*c.app_secret) < kMinSecretLength)
    return unavailable("weak_app_secret");
  if (!is_service_url(c.api_base_url)) return unavailable("invalid_api_base_url");
  if (!is_callback_url(*c.callback_url)) return unavailable("invalid_callback_url");
  if (!is_callback_url(*c.return_url)) return unavailable("invalid_return_url");
  if (c.expire_minutes < 1 || c.expire_minutes > kMaxExpireMinutes) {
    return unavailable("invalid_expire_minutes");
  }
  return {.available = true, .status = "available", .reason = std::nullopt, .missing_fields = {}};
}

// An empty part still leaves its separator, so each field keeps its position in the signed line:
// "A1", "500", "" joined by "|" give "A1|500|".
std::string joined(std::initializer_list<std::string_view> parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto p : parts) {
    if (!first) out += separator;
    out += p;
    first = false;
  }
  return out;
}

// Milliseconds of a callback timestamp: decimal integer text of more than
// ten digits is milliseconds, of ten or fewer seconds; other text is an ISO
// 8601 date and time. A number too large for the clock is simply far away.
std::optional<std::int64_t> callback_millis(std::string_view text) {
  // The sign is kept out of the digit count, so "-1700000000" has ten digits and is read as
  // seconds.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  const bool integer =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!integer) {
    const auto seconds = parse_iso8601_utc(text);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Clamping to the end of the range makes such a stamp fail the time window as expired, instead
  // of being reported as unreadable.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "1700000000" becomes 1700000000000, and "1700000000000" is kept as it is. Ten digits times
  // 1000 is far below the 64-bit limit.
  return digits.size() > 10 ? value : value * 1000;
}

// Both edges are inside: a stamp exactly 300000 milliseconds before or after now is accepted.
// Stamps from the future are limited just like old ones.
bool outside_window(std::int64_t now_millis, std::int64_t stamp_millis) {
  constexpr std::int64_t kWindowMillis = CASHIER_CALLBACK_WINDOW_SECONDS * 1000;
  // Compared without subtracting, so an extreme stamp cannot overflow.
  return stamp_millis < now_millis - kWindowMillis || stamp_millis > now_millis + kWindowMillis;
}

}  // namespace

// The base address and app name are not optional, so a blank one stays an empty string and fails
// its format check in decide_availability. The expiry is copied unchecked and its range is judged
// there as well.
CashierConfig CashierConfig::from_settings(const settings::Settings& settings) {
  return {.api_base_url = std::string(ascii_trim(settings.cashier_api_base_url)),
          .app_name = std::string(ascii_trim(settings.cashier_app_name)),
          .app_secret = present(settings.cashier_app_secret),
          .callback_url = present(settings.cashier_callback_url),
          .return_url = present(settings.cashier_return_url),
          .expire_minutes = settings.cashier_expire_minutes};
}

// The table is built on the first call and shared afterwards. It ties each member to its name in
// the record, so a new member of the struct needs an entry here to be part of it.
const protocol::RecordDescriptor& CashierStatus::descriptor() {
  using R = CashierStatus;
  using protocol::field;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "CashierStatus", {
                           field<&R::provider>("provider"),
                           field<&R::display_name>("display_name"),
                           field<&R::available>("available"),
                           field<&R::status>("status"),
                           field<&R::reason>("reason"),
                           field<&R::missing_fields>("missing_fields"),
                           field<&R::api_host>("api_host"),
                           field<&R::app_name>("app_name"),
                           field<&R::callback_url_configured>("callback_url_configured"),
                           field<&R::return_url_configured>("return_url_configured"),
                           field<&R::expire_minutes>("expire_minutes"),
                           field<&R::supported_channels>("supported_channels"),
                       });
  return d;
}

CashierSignedRequest::CashierSignedRequest(std::string method, std::string url,
                                           std::vector<platform::Header> headers,
                                           std::optional<std::string> body)
    : method_(std::move(method)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

// Copies no header value, only whether a signature header is present; the signature itself is not
// checked. A URL that cannot be split leaves the host absent and the path empty.
CashierRequestSummary CashierSignedRequest::safe_summary() const {
  CashierRequestSummary summary;
  summary.method = method_;
  if (const auto url = platform::split_url(url_)) {
    if (!url->host.empty()) summary.api_host = url->host;
    summary.api_path = url->path;
  }
  for (const auto& h : headers_) {
    if (platform::iequals(h.name, kHeaderSignature)) summary.is_signed = true;
  }
  return summary;
}

// The payment time is optional in a verified callback but required here, so a callback can pass
// verify_callback and still be refused at this step.
protocol::PaymentAdapterEventRequest VerifiedCashierCallback::to_payment_adapter_event() const {
  if (!paid_at) invalid("Cashier callback paidAt is missing");
  const auto occurred_at = parse_iso8601_utc(*paid_at);
  if (!occurred_at) invalid("Cashier callback paidAt is invalid");
  // Checked again because the struct is public and its amount defaults to 0. The bound also keeps
  // the multiplication below from overflowing: 500 cents become 5000000 micros.
  const std::int64_t cents = positive_cents("amountCent", amount_cent);
  // The id depends only on event type and order number, as in "PAYMENT_SUCCESS:A1", so a repeated
  // callback for one order yields the same id. The reference falls back to the cashier's order
  // number when there is no external trade number.
  return {.provider_event_id = event_type + ":" + order_no,
          .event_type = "payment_succeeded",
          .order_id = merchant_order_no,
          .amount_micros = cents * MICROS_PER_CENT,
          .currency = currency,
          .provider_reference = external_trade_no.value_or(order_no),
          .occurred_at = *occurred_at};
}

// Requests pass their joined line as `body`, callbacks the raw bytes received. As the body comes
// last, line feeds inside it do not move the boundaries of the fields before it.
std::string cashier_signature(std::string_view app_secret, std::string_view app_name,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body) {
  std::string message;
  message.reserve(app_name.size() + timestamp.size() + nonce.size() + body.size() + 3);
  message.append(app_name).append("\n").append(timestamp).append("\n").append(nonce).append("\n");
  message.append(body);
  const protocol::Bytes mac =
      protocol::hmac_sha256(protocol::as_byte_view(app_secret), protocol::as_byte_view(message));
  return protocol::hex_encode(mac);
}

// The verdict is taken from the member `config_`, as the parameter has been moved from by then;
// this relies on `config_` being declared before `availability_`. The clock is held by pointer and
// must outlive the adapter.
CashierAdapter::CashierAdapter(CashierConfig config, const platform::Clock& clock,
                               NonceFactory nonce_factory)
    : config_(std::move(config)),
      clock_(&clock),
      nonce_factory_(std::move(nonce_factory)),
      availability_(decide_availability(config_)) {}

CashierAdapter CashierAdapter::from_settings(const settings::Settings& settings,
                                             const platform::Clock& clock,
                                             NonceFactory nonce_factory) {
  return CashierAdapter(CashierConfig::from_settings(settings), clock, std::move(nonce_factory));
}

CashierAdapter::NonceFactory CashierAdapter::random_nonces(platform::RandomSource& random) {
  return [&random] { return random.hex(16); };
}

// Works for an unavailable adapter too, since it reads the configuration without dereferencing
// optionals. The two URLs are reduced to whether they are set, and the base address to its host.
CashierStatus CashierAdapter::safe_status() const {
  CashierStatus s;
  s.available = availability_.available;
  s.status = availability_.status;
  s.reason = availability_.reason;
  s.missing_fields = availability_.missing_fields;
  s.api_host = url_host(config_.api_base_url);
  s.app_name = config_.app_name;
  s.callback_url_configured = config_.callback_url.has_value();
  s.return_url_configured = config_.return_url.has_value();
  s.expire_minutes = config_.expire_minutes;
  s.supported_channels.assign(std::begin(kChannels), std::end(kChannels));
  return s;
}

// Each public builder and verify_callback calls this first; once it returns, the secret and both
// URLs are known to hold values. The text may read "(missing_configuration); missing: app_secret,
// return_url".
void CashierAdapter::require_available() const {
  if (availability_.available) return;
  std::string text = "Unified cashier is unavailable (" + availability_.reason.value_or("") + ")";
  if (!availability_.missing_fields.empty()) {
    text += "; missing: ";
    for (std::size_t i = 0; i < availability_.missing_fields.size(); ++i) {
      if (i > 0) text += ", ";
      text += availability_.missing_fields[i];
    }
  }
  throw CashierUnavailableError(text);
}

// The last step of all three builders. The signature covers `signed_line`, not the JSON `body`,
// and the secret is dereferenced here, so the caller must have passed require_available.
CashierSignedRequest CashierAdapter::signed_request(std::string method, std::string path,
                                                    std::string_view signed_line,
                                                    std::optional<std::string> body) const {
  // Time and nonce are each fixed once, so the header carries exactly the text that was signed.
  const std::string timestamp = std::to_string(clock_->unix_millis());
  // An empty nonce, or one over 128 characters after trimming, raises a validation error before
  // anything is signed.
  const std::string nonce = required_text("nonce", nonce_factory_(), kMaxNonceLength);
  const std::string signature =
      cashier_signature(*config_.app_secret, config_.app_name, timestamp, nonce, signed_line);
  std::vector<platform::Header> headers = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {std::string(kHeaderAppName), config_.app_name},
      {std::string(kHeaderTimestamp), timestamp},
      {std::string(kHeaderNonce), nonce},
      {std::string(kHeaderSignature), signature},
  };
  // The transport would refuse CR or LF only as a failure to send, which
  // hides a configuration fault; refuse every control character here.
  for (const auto& h : headers) {
    // The message names the header but leaves out its value.
    if (has_control_character(h.value)) invalid(h.name + " contains a control character");
  }
  // Each path begins with "/", so slashes at the end of the base are dropped to avoid a double
  // one.
  std::string base = config_.api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return CashierSignedRequest(std::move(method), base + path, std::move(headers), std::move(body));
}

// Fields are normalised before use, and the same normalised values go into both the signed line
// and the body.
CashierSignedRequest CashierAdapter::create_order_request(
    std::string_view merchant_order_no, std::int64_t amount_cent,
    std::optional<std::string_view> channel, std::optional<std::string_view> description,
    const std::optional<protocol::JsonObject>& metadata) const {
  require_available();
  const std::string order_no = required_text("merchant_order_no", merchant_order_no, 128);
  const std::int64_t cents = positive_cents("amount_cent", amount_cent);
  const std::optional<std::string> pay_channel = channel_rule(channel);
  const std::optional<std::string> text = optional_text("description", description, 1000);
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  if (metadata) {
    meta = metadata->get();
    // A trial run whose result is dropped: metadata that cannot be written as JSON is reported
    // here as a validation error, rather than surfacing as a ValueError when the whole body is
    // written.
    try {
      (void)protocol::compact_json_text(meta);
    } catch (const protocol::ValueError&) {
      invalid("metadata must be JSON serializable");
    }
    if (!meta.is_object()) invalid("metadata must be an object");
  }

  // Order and separators are part of what is signed. Order "A1" for 500 cents without a channel
  // starts "A1|500||", followed by the callback URL, "|" and the return URL.
  const std::string cents_text = std::to_string(cents);
  const std::string line = joined(
      {order_no, cents_text, pay_channel.value_or(""), *config_.callback_url, *config_.return_url},
      "|");
  // Absent optional values are written as null rather than left out, so the set of members and
  // their order stay fixed. Without metadata an empty object is sent.
  nlohmann::ordered_json body = {
      {"merchantOrderNo", order_no},
      {"amountCent", cents},
      {"currency", CASHIER_CURRENCY},
      {"channel", pay_channel ? nlohmann::ordered_json(*pay_channel) : nullptr},
      {"subject", CASHIER_DISPLAY_NAME},
      {"description", text ? nlohmann::ordered_json(*text) : nullptr},
      {"callbackUrl", *config_.callback_url},
      {"returnUrl", *config_.return_url},
      {"expireMinutes", config_.expire_minutes},
      {"metadata", std::move(meta)},
  };
  return signed_request("POST", "/pay/orders", line, protocol::compact_json_text(body));
}

// Only the path carries the escaped order number; the signature is made over the plain trimmed
// text.
CashierSignedRequest CashierAdapter::create_order_query_request(std::string_view order_no) const {
  require_available();
  const std::string number = required_text("order_no", order_no, 128);
  return signed_request("GET", "/pay/orders/" + platform::percent_encode(number), number,
                        std::nullopt);
}

CashierSignedRequest CashierAdapter::create_refund_request(
    std::string_view order_no, std::string_view merchant_refund_no, std::int64_t amount_cent,
    std::optional<std::string_view> reason) const {
  require_available();
  const std::string number = required_text("order_no", order_no, 128);
  const std::string refund_no = required_text("merchant_refund_no", merchant_refund_no, 128);
  const std::int64_t cents = positive_cents("amount_cent", amount_cent);
  const std::optional<std::string> why = optional_text("reason", reason, 500);

  const std::string cents_text = std::to_string(cents);
  // Without a reason the line ends in its separator, as in "A1|R1|500|", while the body carries
  // null.
  const std::string line = joined({number, refund_no, cents_text, why.value_or("")}, "|");
  nlohmann::ordered_json body = {
      {"merchantRefundNo", refund_no},
      {"amountCent", cents},
      {"reason", why ? nlohmann::ordered_json(*why) : nullptr},
  };
  return signed_request("POST", "/pay/orders/" + platform::percent_encode(number) + "/refunds",
                        line, protocol::compact_json_text(body));
}

// Failures up to and including the signature comparison raise CashierSignatureError; the field
// checks after it raise CashierValidationError. Keep that order, so that no body content is
// interpreted before its signature matches.
VerifiedCashierCallback CashierAdapter::verify_callback(std::string_view raw_body,
                                                        const platform::Headers& headers) const {
  require_available();
  if (raw_body.empty()) untrusted("Cashier callback body is empty");
  // A header that is present but blank counts as missing. The trimmed text is copied out because
  // the view ends with the local value.
  auto header = [&](std::string_view name) {
    const auto value = headers.get(name);
    const std::string_view text = value ? ascii_trim(*value) : std::string_view();
    if (text.empty())
      untrusted("Cashier callback header " + protocol::ascii_lower(name) + " is missing");
    return std::string(text);
  };
  const std::string app_name = header(kHeaderAppName);
  const std::string timestamp = header(kHeaderTimestamp);
  const std::string nonce = header(kHeaderNonce);
  const std::string signature = header(kHeaderSignature);
  if (app_name != config_.app_name) untrusted("Cashier callback appName does not match");
  const auto stamp = callback_millis(timestamp);
  if (!stamp) untrusted("Cashier callback timestamp is invalid");
  if (outside_window(clock_->unix_millis(), *stamp)) {
    untrusted("Cashier callback signature has expired");
  }
  // Signs the timestamp text as received, apart from trimming, not the parsed milliseconds,
  // because the sender's digest was made over its text.
  const std::string expected =
      cashier_signature(*config_.app_secret, app_name, timestamp, nonce, raw_body);
  // Lower-casing lets a signature in upper-case hex match. The constant-time comparison avoids
  // revealing through timing how much of a wrong signature was right.
  if (!protocol::constant_time_equals(expected, protocol::ascii_lower(signature))) {
    untrusted("Cashier callback signature is invalid");
  }

  // Only the members read are built, but the text is judged whole as the
  // document parser judges it: every byte sequence that is not UTF-8
  // (overlong forms and surrogates included) is refused, so no pass of its
  // own is needed.
  const Json body = protocol::parse_json_members(raw_body, kCallbackMembers);
  if (body.is_discarded()) invalid("Cashier callback body is invalid JSON");
  if (!body.is_object()) invalid("Cashier callback body must be an object");
  // Numbers are accepted where text is expected, so an orderNo of 123 reads as "123". A missing
  // member gives empty text, which required_text then refuses.
  auto text_of = [&](std::string_view name) { return value_text(member(body, name)); };
  auto optional_of = [&](std::string_view name) -> std::optional<std::string> {
    const Json& value = member(body, name);
    if (value.is_null()) return std::nullopt;
    return value_text(value);
  };
  // The name must match in the signed body as well as in the header; case counts in both.
  if (ascii_trim(text_of("appName")) != config_.app_name) {
    invalid("Cashier callback body appName does not match");
  }
  VerifiedCashierCallback out;
  out.event_type = required_text("eventType", text_of("eventType"), 64);
  out.order_status = required_text("orderStatus", text_of("orderStatus"), 32);
  // Both conditions must hold, so a success event with an unlisted order status is refused.
  if (out.event_type != kPaymentSuccessEvent || !one_of(out.order_status, kPaidOrderStatuses)) {
    invalid("Cashier callback is not a successful payment event");
  }
  out.currency = upper(required_text("currency", text_of("currency"), 16));
  if (out.currency != CASHIER_CURRENCY) invalid("Cashier callback currency is not supported");
  out.app_name = config_.app_name;
  out.order_no = required_text("orderNo", text_of("orderNo"), 128);
  out.merchant_order_no = required_text("merchantOrderNo", text_of("merchantOrderNo"), 128);
  const auto channel_text = optional_of("channel");
  // A missing channel is accepted, but one that is given must be a known channel.
  out.channel = channel_rule(optional_text("channel", channel_text, 16));
  // Zero, negative, fractional, oversized and missing amounts all arrive here as nothing or fail
  // the bound, and so share one error.
  out.amount_cent =
      positive_cents("amountCent", cashier_detail::positive_integer(member(body, "amountCent")));
  const auto trade_text = optional_of("externalTradeNo");
  out.external_trade_no = optional_text("externalTradeNo", trade_text, 128);
  const auto paid_text = optional_of("paidAt");
  // Kept as text; whether it is a readable time is decided only in to_payment_adapter_event.
  out.paid_at = optional_text("paidAt", paid_text, 64);
  return out;
}

// Never rounds: 20000 micros give 2 cents, while 15000 give nothing because 5000 would be left
// over.
std::optional<std::int64_t> micros_to_cents(std::int64_t amount_micros) {
  if (amount_micros <= 0 || amount_micros % MICROS_PER_CENT != 0) return std::nullopt;
  return amount_micros / MICROS_PER_CENT;
}

}  // namespace tessaron::relay::services
