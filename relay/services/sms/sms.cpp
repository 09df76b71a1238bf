/*
 * Normalises phones and scenes, draws verification codes and passes them to the SMS provider named
 * in the environment. send_sms_code first lets the settings decide between a dry run and a real
 * send, and only then looks at the provider. The sms_detail helpers are what the provider calls
 * are built from: they read variables, report missing ones, post over https and pick text out of
 * the answer. Refusals are thrown as SmsError, so a returned result means that nothing was
 * refused.
 */
#include "relay/services/sms/sms.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/http_text.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/sms/sms_providers.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::services {

using protocol::ascii_lower;
using protocol::ascii_trim;

namespace {

using K = BusinessErrorKind;

constexpr std::string_view kProviderUnsupported = "不支持的短信服务商: ";
constexpr std::string_view kConfigInvalid = "配置无效: ";
constexpr std::string_view kConfigMissing = "配置缺失: ";
constexpr std::string_view kConfigInvalidCode = "SMS_CONFIG_INVALID";
constexpr std::string_view kDryRun = "dry-run";

[[noreturn]] void config_invalid(std::string_view label, const std::string& name) {
  throw SmsError(K::SmsConfigInvalid, std::string(kConfigInvalidCode),
                 std::string(label) + std::string(kConfigInvalid) + name);
}

// Unset or blank: the default. A sign and digits: clamped, so a huge value
// reads as the upper bound. Anything else names the variable.
int clamped_setting(const platform::Environment& environment, const std::string& name, int fallback,
                    int low, int high) {
  const auto raw = environment.get(name);
  const std::string_view text = raw ? ascii_trim(*raw) : std::string_view();
  if (text.empty()) return fallback;
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  // Only one sign was removed, so "+-5" still holds a "-" and is refused, as is a lone "+".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    config_invalid("短信", name);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // With nothing but digits left, parsing can fail only by overflow. A code length of
    // 99999999999999999999 therefore becomes the 64-bit maximum and is clamped to 8.
    value = std::numeric_limits<std::int64_t>::max();
  }
  // Right only while low is not below zero, as with the 4 and 60 passed in this file. With a low
  // of -10, "-3" would read as -10.
  if (negative) return low;
  return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

bool is_true(std::string_view text) {
  const std::string value = ascii_lower(ascii_trim(text));
  // Any other text, such as "y" or "enabled", reads as false without an error.
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace

namespace sms_detail {

std::string env_value(const platform::Environment& environment, const std::string& name) {
  const auto raw = environment.get(name);
  return raw ? std::string(ascii_trim(*raw)) : std::string();
}

void require_header_safe(const platform::Environment& environment, std::string_view label,
                         const std::string& name) {
  const auto raw = environment.get(name);
  if (!raw) return;
  // The raw value is checked, not the trimmed one, so a trailing newline is refused even though
  // env_value would drop it. The unsigned type matters: as signed char, the bytes of UTF-8 text
  // would be negative and pass for control characters.
  for (const unsigned char c : *raw) {
    if (c < 0x20 || c == 0x7F) config_invalid(label, name);
  }
}

// Collects all the empty values before throwing, so one error lists them together, for example
// "SignName,TemplateCode". The values are held by reference and must outlive the call.
void require_configured(std::string_view label, std::initializer_list<RequiredValue> values) {
  std::string missing;
  for (const auto& v : values) {
    if (!v.value.empty()) continue;
    if (!missing.empty()) missing += ",";
    missing += v.name;
  }
  if (!missing.empty()) {
    throw SmsError(K::SmsConfigInvalid, std::string(kConfigInvalidCode),
                   std::string(label) + std::string(kConfigMissing) + missing);
  }
}

platform::HttpAnswer post(const SmsSendContext& context, const std::string& host,
                          std::vector<platform::Header> headers, std::string body) {
  platform::HttpCall call;
  call.method = "POST";
  call.url = "https://" + host + "/";
  call.headers = std::move(headers);
  call.body = std::move(body);
  call.connect_timeout = context.timeout;
  call.idle_timeout = context.timeout;
  // The total limit bounds the exchange as a whole; connecting and idling get the same figure, so
  // neither can outlast it.
  call.total_timeout = context.timeout;
  call.protocols = platform::AllowedProtocols::kHttpsOnly;
  call.max_body_bytes = 1024 * 1024;
  return context.transport.send(call);
}

nlohmann::json answer_object(const std::string& body) {
  nlohmann::json value = protocol::parse_json_text(body);
  // Arrays, numbers and other non-objects become {}, so callers can look up members without
  // checking the type first.
  return value.is_object() ? value : nlohmann::json::object();
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  // The type is tested before get_ref, which throws on anything but a string. A numeric member
  // therefore reads as absent, and the caller's fallback applies.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace sms_detail

std::string normalize_phone(std::string_view phone) {
  std::string digits;
  for (const char c : ascii_trim(phone)) {
    if (c != ' ' && c != '-') digits.push_back(c);
  }
  // Separators are gone by now, so "+86 100-0000-0000" ends as "10000000000". A bare "86" prefix
  // is kept and makes the number too long.
  if (digits.starts_with("+86")) digits.erase(0, 3);
  // The size is compared first, so front() is never called on an empty string.
  const bool valid = digits.size() == 11 && digits.front() == '1' &&
                     digits.find_first_not_of("0123456789") == std::string::npos;
  if (!valid) throw SmsError(K::SmsPhoneInvalid, "PHONE_INVALID");
  return digits;
}

std::string normalize_sms_scene(std::optional<std::string_view> scene) {
  const std::string value = scene ? ascii_lower(ascii_trim(*scene)) : std::string();
  for (const auto s : SMS_SCENES) {
    if (value == s) return value;
  }
  // The first entry of SMS_SCENES is the default, so reordering that array changes what an unknown
  // scene means.
  return std::string(SMS_SCENES[0]);
}

int sms_code_length(const platform::Environment& environment) {
  return clamped_setting(environment, "SMS_CODE_LENGTH", 6, 4, 8);
}

int sms_code_ttl_seconds(const platform::Environment& environment) {
  return clamped_setting(environment, "SMS_CODE_TTL_SECONDS", 300, 60, 1800);
}

std::string generate_sms_code(const platform::Environment& environment,
                              platform::RandomSource& random) {
  const auto length = static_cast<std::size_t>(sms_code_length(environment));
  std::string code;
  code.reserve(length);
  // 250 is the largest multiple of 10 a byte can hold; bytes above it are
  // drawn again, so every digit is equally likely.
  while (code.size() < length) {
    // Each pass asks only for the digits still missing, so the code cannot grow too long. Byte 137
    // gives 7 and byte 253 is dropped. If 250 to 255 were kept, 0 to 5 would each come from 26
    // byte values and 6 to 9 from 25.
    for (const std::uint8_t b : random.bytes(length - code.size())) {
      if (b < 250) code.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return code;
}

SmsSendResult send_sms_code(const settings::Settings& settings, const SmsSendContext& context,
                            std::string_view phone, std::string_view code,
                            std::string_view /*scene: both scenes use one template*/) {
  const std::string provider =
      ascii_lower(sms_detail::env_value(context.environment, "SMS_PROVIDER"));
  // The settings alone decide this, before the provider is judged, so an empty or unsupported
  // SMS_PROVIDER does no harm in a dry run.
  if (!settings.sends_real_sms()) {
    return {.provider = std::string(kDryRun), .dry_run_code = std::string(code)};
  }
  const bool forced_dry_run = is_true(sms_detail::env_value(context.environment, "SMS_DRY_RUN"));
  // Where real messages are due, a request for a dry run is an error, so the code is never handed
  // back to the caller there.
  if (provider == kDryRun || forced_dry_run) {
    throw SmsError(K::SmsDryRunNotAllowed, "SMS_DRY_RUN_NOT_ALLOWED");
  }
  if (provider.empty()) throw SmsError(K::SmsProviderRequired, "SMS_PROVIDER_REQUIRED");
  if (provider == "aliyun") {
    sms_detail::send_aliyun_sms(context, phone, code);
  } else if (provider == "tencent") {
    sms_detail::send_tencent_sms(context, phone, code);
  } else {
    throw SmsError(K::SmsProviderUnsupported, "SMS_PROVIDER_UNSUPPORTED",
                   std::string(kProviderUnsupported) + provider);
  }
  return {.provider = provider, .dry_run_code = std::nullopt};
}

}  // namespace tessaron::relay::services
