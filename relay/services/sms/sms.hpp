#pragma once

// SMS verification codes: the phone and scene rules, the code's length and
// lifetime, its generation, and the sender (a dry run outside production,
// Aliyun SMS or Tencent Cloud SMS in production). Every SMS variable is read
// from the environment at each use. Messages are the user's (Chinese).

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/random_source.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::settings {
struct Settings;
}

namespace tessaron::relay::services {

inline constexpr std::array<std::string_view, 2> SMS_SCENES = {"login", "register"};
inline constexpr std::string_view DEFAULT_ALIYUN_SMS_HOST = "dysmsapi.aliyuncs.com";
inline constexpr std::string_view DEFAULT_TENCENT_SMS_HOST = "sms.tencentcloudapi.com";

struct SmsSendResult {
  std::string provider;  // "dry-run", "aliyun" or "tencent"
  std::optional<std::string> dry_run_code;
};

// What a send uses besides its arguments. Tests point the hosts at loopback
// fakes and shorten the time-out; programs keep the defaults.
struct SmsSendContext {
  const platform::Environment& environment;
  platform::HttpTransport& transport;
  const platform::Clock& clock;
  platform::RandomSource& random;
  std::string aliyun_host{DEFAULT_ALIYUN_SMS_HOST};
  std::string tencent_host{DEFAULT_TENCENT_SMS_HOST};
  std::chrono::milliseconds timeout{10'000};
};

// 11 digits beginning with 1, without "+86", spaces or "-"; else SmsError
// SmsPhoneInvalid ("PHONE_INVALID").
std::string normalize_phone(std::string_view phone);
// "login" or "register"; anything else, or nothing, reads as "login".
std::string normalize_sms_scene(std::optional<std::string_view> scene);
// SMS_CODE_LENGTH clamped to 4..8 (6 when unset or empty) and
// SMS_CODE_TTL_SECONDS clamped to 60..1800 (300). A value that is not a
// whole number is a configuration failure (SmsError SmsConfigInvalid
// naming the variable, never its value).
int sms_code_length(const platform::Environment& environment);
int sms_code_ttl_seconds(const platform::Environment& environment);
// Uniform decimal digits, leading zeros kept.
std::string generate_sms_code(const platform::Environment& environment,
                              platform::RandomSource& random);

// Sends `code` to the normalised `phone`. Outside production nothing is
// sent and the code comes back as `dry_run_code`. A provider call that
// times out or cannot connect is no SmsError: it stays the transport's
// failure.
SmsSendResult send_sms_code(const settings::Settings& settings, const SmsSendContext& context,
                            std::string_view phone, std::string_view code, std::string_view scene);

}  // namespace tessaron::relay::services
