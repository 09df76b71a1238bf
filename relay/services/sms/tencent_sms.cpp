// Tencent Cloud SMS, SendSms of API 3.0 version 2021-01-11, signed with
// TC3-HMAC-SHA256 over a canonical request that names the content type, the
// host and the action.

#include "platform/http_text.hpp"
#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "relay/services/common/iso_time.hpp"
#include "relay/services/sms/sms_providers.hpp"

namespace tessaron::relay::services::sms_detail {
namespace {

constexpr std::string_view kTencentLabel = "腾讯云短信";
constexpr std::string_view kTencentSendFailed = "腾讯云短信发送失败";
// Both signed and sent as the header; the two must match to the byte.
constexpr std::string_view kContentType = "application/json; charset=utf-8";
// Names the signed headers in the order in which their lines stand in the canonical request.
// Adding a header means changing both places.
constexpr std::string_view kSignedHeaders = "content-type;host;x-tc-action";
constexpr std::string_view kAlgorithm = "TC3-HMAC-SHA256";

protocol::Bytes mac(protocol::ByteView key, std::string_view data) {
  return protocol::hmac_sha256(key, protocol::as_byte_view(data));
}

std::string sha256_hex(std::string_view data) {
  return protocol::sha256_hex(protocol::as_byte_view(data));
}

}  // namespace

void send_tencent_sms(const SmsSendContext& context, std::string_view phone,
                      std::string_view code) {
  const auto& env = context.environment;
  // These two values are written into headers as they are. The secret key is only used as key
  // material, and the other settings travel inside the JSON body.
  require_header_safe(env, kTencentLabel, "TENCENT_SMS_SECRET_ID");
  require_header_safe(env, kTencentLabel, "TENCENT_SMS_REGION");
  const std::string secret_id = env_value(env, "TENCENT_SMS_SECRET_ID");
  const std::string secret_key = env_value(env, "TENCENT_SMS_SECRET_KEY");
  std::string sdk_app_id = env_value(env, "TENCENT_SMS_SDK_APP_ID");
  // The second name is read only when the first is unset or blank, so TENCENT_SMS_SDK_APP_ID wins
  // when both are set.
  if (sdk_app_id.empty()) sdk_app_id = env_value(env, "TENCENT_SMS_APP_ID");
  const std::string sign_name = env_value(env, "TENCENT_SMS_SIGN_NAME");
  const std::string template_id = env_value(env, "TENCENT_SMS_TEMPLATE_ID");
  std::string region = env_value(env, "TENCENT_SMS_REGION");
  if (region.empty()) region = "ap-guangzhou";
  require_configured(kTencentLabel, {{"secret_id", secret_id},
                                     {"secret_key", secret_key},
                                     {"sdk_app_id", sdk_app_id},
                                     {"sign_name", sign_name},
                                     {"template_id", template_id}});

  // Read once and used for the date, the string to sign and the timestamp header. Separate
  // readings around midnight UTC could put the date and the timestamp on different days.
  const std::int64_t timestamp = context.clock.unix_seconds();
  const std::string date = format_utc(timestamp, "%Y-%m-%d");
  // The number gets back the "+86" that normalize_phone removes. Phone and code each go into a
  // list of one, and the code stays text to keep leading zeros.
  const nlohmann::ordered_json payload = {
      {"PhoneNumberSet", {"+86" + std::string(phone)}},
      {"SmsSdkAppId", sdk_app_id},
      {"SignName", sign_name},
      {"TemplateId", template_id},
      {"TemplateParamSet", {std::string(code)}},
  };
  // These exact bytes are hashed and sent.
  std::string body = protocol::compact_json_text(payload);
  const std::string& host = context.tencent_host;

  // Names are in lower case and each line ends with a newline. The action is lower-cased here as
  // well, although the header itself is sent as "SendSms".
  const std::string canonical_headers = "content-type:" + std::string(kContentType) + "\n" +
                                        "host:" + host + "\n" + "x-tc-action:sendsms\n";
  // The empty third line stands for the query string, which this call does not have. The extra
  // newline after the headers leaves the blank line that TC3 expects before the list of signed
  // headers.
  const std::string canonical_request = "POST\n/\n\n" + canonical_headers + "\n" +
                                        std::string(kSignedHeaders) + "\n" + sha256_hex(body);
  // The same scope goes into the string to sign and into the Credential part of the Authorization
  // header, so the two cannot differ.
  const std::string scope = date + "/sms/tc3_request";
  const std::string string_to_sign = std::string(kAlgorithm) + "\n" + std::to_string(timestamp) +
                                     "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each MAC becomes the key of the next: secret, then date, then service, then the closing
  // "tc3_request". The order is part of the scheme, and the result is a key good for one day and
  // one service.
  const std::string root_key = "TC3" + secret_key;
  const protocol::Bytes date_key = mac(protocol::as_byte_view(root_key), date);
  const protocol::Bytes service_key = mac(date_key, "sms");
  const protocol::Bytes signing_key = mac(service_key, "tc3_request");
  const std::string signature = protocol::hex_encode(mac(signing_key, string_to_sign));

  // Host is set explicitly because it was signed, and it has to equal the host being called. The
  // body can be moved now, as its hash was taken above.
  const platform::HttpAnswer answer =
      post(context, host,
           {{"Authorization", std::string(kAlgorithm) + " Credential=" + secret_id + "/" + scope +
                                  ", SignedHeaders=" + std::string(kSignedHeaders) +
                                  ", Signature=" + signature},
            {"Content-Type", std::string(kContentType)},
            {"Host", host},
            {"X-TC-Action", "SendSms"},
            {"X-TC-Timestamp", std::to_string(timestamp)},
            {"X-TC-Version", "2021-01-11"},
            {"X-TC-Region", region}},
           std::move(body));
  const nlohmann::json reply = answer_object(answer.body);
  const auto response = reply.find("Response");
  // Points into reply when set, so reply has to stay alive and unchanged until the throw below.
  const nlohmann::json* error = nullptr;
  if (response != reply.end() && response->is_object()) {
    const auto it = response->find("Error");
    if (it != response->end() && it->is_object()) error = &*it;
  }
  // Tencent reports refusals in Response.Error even with HTTP status 200, so either sign alone is
  // enough to fail the send.
  if (error != nullptr || answer.status >= 400) {
    // An empty object lets the lookups below work without an Error member: a bare status 500
    // yields "SMS_SEND_FAILED" and the general message.
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& e = error != nullptr ? *error : none;
    throw SmsError(BusinessErrorKind::SmsSendFailed,
                   text_member(e, "Code").value_or("SMS_SEND_FAILED"),
                   text_member(e, "Message").value_or(std::string(kTencentSendFailed)));
  }
}

}  // namespace tessaron::relay::services::sms_detail
