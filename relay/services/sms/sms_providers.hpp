#pragma once

// Internal to the SMS sender: the two providers' calls and what they share.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/services/sms/sms.hpp"

namespace tessaron::relay::services::sms_detail {

// The variable trimmed; unset reads as empty.
std::string env_value(const platform::Environment& environment, const std::string& name);

// Refuses a variable that goes into a request header and holds a control
// character: the transport would only fail to send it, which hides the
// configuration fault. The message names the variable, never its value.
void require_header_safe(const platform::Environment& environment, std::string_view label,
                         const std::string& name);

// SmsError "…配置缺失: " + the names of the empty required values, when any.
struct RequiredValue {
  std::string_view name;
  const std::string& value;
};
void require_configured(std::string_view label, std::initializer_list<RequiredValue> values);

// The provider's call with the context's host, path "/", https only and one
// total time-out for the whole exchange.
platform::HttpAnswer post(const SmsSendContext& context, const std::string& host,
                          std::vector<platform::Header> headers, std::string body);

// A provider's answer as a JSON object; any other text reads as {}.
nlohmann::json answer_object(const std::string& body);
// A member that is non-empty text, or nothing.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name);

void send_aliyun_sms(const SmsSendContext& context, std::string_view phone, std::string_view code);
void send_tencent_sms(const SmsSendContext& context, std::string_view phone, std::string_view code);

}  // namespace tessaron::relay::services::sms_detail
