// Aliyun SMS, SendSms of API version 2017-05-25 in its RPC form: the
// parameters sorted by name, signed with HMAC-SHA1 over "POST&%2F&" and the
// encoded canonical query, and posted as a form.

#include <map>

#include "platform/http_text.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "relay/services/common/iso_time.hpp"
#include "relay/services/sms/sms_providers.hpp"

namespace tessaron::relay::services::sms_detail {
namespace {

constexpr std::string_view kLabel = "阿里云短信";
constexpr std::string_view kSendFailed = "阿里云短信发送失败";

// The provider's encoder: every byte but letters, digits and "-._~" as
// "%XX" (so a space is "%20", never "+").
std::string query_of(const std::map<std::string, std::string>& parameters) {
  std::string out;
  // std::map iterates in byte order of the names, which gives the sorting the signature needs. For
  // example, b="x y" and a="1" become "a=1&b=x%20y".
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += platform::percent_encode(name) + "=" + platform::percent_encode(value);
  }
  return out;
}

}  // namespace

void send_aliyun_sms(const SmsSendContext& context, std::string_view phone, std::string_view code) {
  const auto& env = context.environment;
  const std::string key_id = env_value(env, "ALIYUN_SMS_ACCESS_KEY_ID");
  const std::string key_secret = env_value(env, "ALIYUN_SMS_ACCESS_KEY_SECRET");
  const std::string sign_name = env_value(env, "ALIYUN_SMS_SIGN_NAME");
  const std::string template_code = env_value(env, "ALIYUN_SMS_TEMPLATE_CODE");
  std::string region = env_value(env, "ALIYUN_SMS_REGION");
  // Filled in before the check below, so the region is never reported as missing.
  if (region.empty()) region = "cn-hangzhou";
  require_configured(kLabel, {{"AccessKeyId", key_id},
                              {"AccessKeySecret", key_secret},
                              {"SignName", sign_name},
                              {"TemplateCode", template_code}});

  // The code stays text, so a leading zero survives: 0427 is sent as "0427".
  const nlohmann::ordered_json template_param = {{"code", code}};
  // The nonce and timestamp are taken anew on each call, so sending the same code twice gives two
  // different signatures.
  std::map<std::string, std::string> parameters = {
      {"AccessKeyId", key_id},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"PhoneNumbers", std::string(phone)},
      {"RegionId", region},
      {"SignName", sign_name},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", context.random.hex(16)},
      {"SignatureVersion", "1.0"},
      {"TemplateCode", template_code},
      {"TemplateParam", protocol::compact_json_text(template_param)},
      {"Timestamp", format_utc(context.clock.unix_seconds(), "%Y-%m-%dT%H:%M:%SZ")},
      {"Version", "2017-05-25"},
  };
  // The same string is signed and posted. A parameter added to the map after this line would be
  // neither.
  const std::string canonical = query_of(parameters);
  // This encodes the query a second time: its "=" turns into "%3D", and a space already written as
  // "%20" turns into "%2520".
  const std::string string_to_sign = "POST&%2F&" + platform::percent_encode(canonical);
  // The RPC signing scheme ends the key with "&", even though nothing follows it.
  const std::string signing_key = key_secret + "&";
  const std::string signature = protocol::b64_encode(protocol::hmac_sha1(
      protocol::as_byte_view(signing_key), protocol::as_byte_view(string_to_sign)));

  // The signature goes in last because it cannot cover itself. Base64 may hold "+", "/" and "=",
  // which a form would misread, so it is percent-encoded.
  const platform::HttpAnswer answer =
      post(context, context.aliyun_host, {{"Content-Type", "application/x-www-form-urlencoded"}},
           canonical + "&Signature=" + platform::percent_encode(signature));
  const nlohmann::json reply = answer_object(answer.body);
  const std::optional<std::string> reply_code = text_member(reply, "Code");
  // An absent Code compares unequal to "OK", so a 200 answer without one also counts as a failure
  // and gets the fallback code and message.
  if (answer.status >= 400 || reply_code != "OK") {
    throw SmsError(BusinessErrorKind::SmsSendFailed, reply_code.value_or("SMS_SEND_FAILED"),
                   text_member(reply, "Message").value_or(std::string(kSendFailed)));
  }
}

}  // namespace tessaron::relay::services::sms_detail
