/*
 * Exercises SMS sending from phone and scene normalisation through code generation to the signed
 * provider requests. Sends go through SmsSendTest::send, which joins the fixture's manual clock
 * and scripted random source with the transport a test hands in. A ScriptedTransport records the
 * call so that its exact bytes can be compared, while SmsProviderTest routes the same request to
 * local fakes that check the signature. Errors are turned into values by sms_error_of, then judged
 * by their code and by the status and text of business_error_answer. Time and random bytes are
 * fixed because both end up inside the signed requests.
 */
#include "relay/services/sms/sms.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "relay/settings/relay_settings.hpp"
#include "test_support/fake_sms.hpp"
#include "test_support/host_map_transport.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::services::sms_test {
namespace {

// The Aliyun known answer carries this moment as its Timestamp and signs it, so another value here
// needs a newly computed signature there.
constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// The given bytes, then 0, 1, 2, ... so every later draw is known too.
class ScriptedRandom final : public platform::RandomSource {
 public:
  // With no scripted bytes the first sixteen drawn are 00 to 0f, which is the SignatureNonce
  // written out in the Aliyun known answer.
  explicit ScriptedRandom(std::vector<std::uint8_t> first = {}) : first_(std::move(first)) {}
  void fill(std::span<std::uint8_t> out) override {
    // The position is kept between calls, so two short fills yield the same bytes as one long one.
    // The counter is eight bits wide and goes from 255 back to 0.
    for (auto& b : out) b = next_ < first_.size() ? first_[next_++] : counter_++;
  }

 private:
  std::vector<std::uint8_t> first_;
  std::size_t next_ = 0;
  std::uint8_t counter_ = 0;
};

// The SmsError a call raises, or nothing when it returns.
std::optional<SmsError> sms_error_of(const std::function<void()>& call) {
  // Only SmsError becomes a value. Any other exception passes through and fails the test, so a
  // transport failure cannot be taken for a refusal. The error is returned as a copy that outlives
  // the handler.
  try {
    call();
  } catch (const SmsError& e) {
    return e;
  }
  return std::nullopt;
}

settings::Settings settings_in(std::string environment) {
  settings::Settings s;
  s.environment = std::move(environment);
  return s;
}

// A complete configuration, from which failing cases are derived by with(). The key id and secret
// must equal those given to FakeAliyunSms below, and the known signature was computed from them.
const std::map<std::string, std::string> kAliyunEnv = {
    {"SMS_PROVIDER", "aliyun"},
    {"ALIYUN_SMS_ACCESS_KEY_ID", "LTAI5tTestKeyId"},
    {"ALIYUN_SMS_ACCESS_KEY_SECRET", "testSecretValue123"},
    {"ALIYUN_SMS_SIGN_NAME", "阿里云短信测试"},
    {"ALIYUN_SMS_TEMPLATE_CODE", "SMS_154950909"},
};

// No region is set here, so the "ap-guangzhou" expected in the X-TC-Region header is the default.
const std::map<std::string, std::string> kTencentEnv = {
    {"SMS_PROVIDER", "tencent"},
    {"TENCENT_SMS_SECRET_ID", "AKIDtestSecretId"},
    {"TENCENT_SMS_SECRET_KEY", "testSecretKey"},
    {"TENCENT_SMS_SDK_APP_ID", "1400006666"},
    {"TENCENT_SMS_SIGN_NAME", "腾讯云测试"},
    {"TENCENT_SMS_TEMPLATE_ID", "1234567"},
};

// Both maps are taken by value, so the shared constants stay as they are. A change overwrites or
// adds a variable but cannot remove one; cases that need a value gone set it to an empty or blank
// string.
std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        std::map<std::string, std::string> changes) {
  for (auto& [k, v] : changes) env[k] = v;
  return env;
}

// Spaces, dashes and a leading "+86" are dropped, and what is left must be eleven ASCII digits
// beginning with 1. " +86 138-0013-8000 " therefore gives 13800138000, while the same digits after
// a bare 86 count thirteen and are refused.
TEST(SmsTest, PhoneNumbersNormaliseToElevenDigits) {
  struct Case {
    std::string input;
    std::optional<std::string> phone;
  };
  const Case cases[] = {
      {"13800138000", "13800138000"},
      {" +86 138-0013-8000 ", "13800138000"},
      {"+8613800138000", "13800138000"},
      {"138 0013 8000", "13800138000"},
      {"1380013800", std::nullopt},     // ten digits
      {"138001380001", std::nullopt},   // twelve
      {"23800138000", std::nullopt},    // not beginning with 1
      {"8613800138000", std::nullopt},  // country code without "+"
      {"1380013800a", std::nullopt},
      {"138\t00138000", std::nullopt},           // only spaces and "-" are dropped
      {"１３８００１３８０００", std::nullopt},  // full-width digits are not ASCII
      {"+86", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.phone) {
      EXPECT_EQ(normalize_phone(c.input), *c.phone);
      continue;
    }
    const auto error = sms_error_of([&] { (void)normalize_phone(c.input); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(business_error_answer(*error).detail, "手机号格式不正确");
    EXPECT_EQ(business_error_answer(*error).status, 400);
    EXPECT_EQ(error->code(), "PHONE_INVALID");
  }
}

// Case and surrounding spaces are ignored, and an unknown scene such as "signup" falls back to
// login instead of raising an error.
TEST(SmsTest, ScenesReadAsLoginUnlessRegister) {
  EXPECT_EQ(normalize_sms_scene(" REGISTER "), "register");
  EXPECT_EQ(normalize_sms_scene("login"), "login");
  EXPECT_EQ(normalize_sms_scene(std::nullopt), "login");
  EXPECT_EQ(normalize_sms_scene(""), "login");
  EXPECT_EQ(normalize_sms_scene("signup"), "login");
  EXPECT_EQ(SMS_SCENES.size(), 2u);
}

// Length is held to 4 to 8 with a default of 6, lifetime to 60 to 1800 seconds with a default of
// 300. Blank counts as unset. A number too large for an int is still a number and clamps to 8,
// whereas "6.5" and "10m" are refused rather than cut to their leading digits.
TEST(SmsTest, CodeLengthAndLifetimeAreClampedAndRefuseNonIntegers) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::optional<int> expected;  // none: a configuration failure
  };
  const Case cases[] = {
      {"SMS_CODE_LENGTH", std::nullopt, 6},
      {"SMS_CODE_LENGTH", "", 6},
      {"SMS_CODE_LENGTH", "  ", 6},
      {"SMS_CODE_LENGTH", "3", 4},
      {"SMS_CODE_LENGTH", "12", 8},
      {"SMS_CODE_LENGTH", " 7 ", 7},
      {"SMS_CODE_LENGTH", "-2", 4},
      {"SMS_CODE_LENGTH", "99999999999999999999999", 8},
      {"SMS_CODE_LENGTH", "six", std::nullopt},
      {"SMS_CODE_LENGTH", "6.5", std::nullopt},
      {"SMS_CODE_TTL_SECONDS", std::nullopt, 300},
      {"SMS_CODE_TTL_SECONDS", "30", 60},
      {"SMS_CODE_TTL_SECONDS", "7200", 1800},
      {"SMS_CODE_TTL_SECONDS", "600", 600},
      {"SMS_CODE_TTL_SECONDS", "10m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>"));
    platform::MapEnvironment env;
    if (c.value) env.set(c.variable, *c.value);
    auto read = [&] {
      // The variable is a C string, so it is wrapped in std::string to compare the text and not
      // the pointers.
      return std::string(c.variable) == "SMS_CODE_LENGTH" ? sms_code_length(env)
                                                          : sms_code_ttl_seconds(env);
    };
    if (c.expected) {
      EXPECT_EQ(read(), *c.expected);
      continue;
    }
    const auto error = sms_error_of([&] { (void)read(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(business_error_answer(*error).status, 500);
    EXPECT_EQ(error->code(), "SMS_CONFIG_INVALID");
    EXPECT_EQ(business_error_answer(*error).detail, "短信配置无效: " + std::string(c.variable));
  }
}

TEST(SmsTest, CodesAreDrawnByRejectionSampling) {
  platform::MapEnvironment env(std::map<std::string, std::string>{{"SMS_CODE_LENGTH", "4"}});
  // 250 to 255 would favour 0 to 5; each is drawn again.
  ScriptedRandom forced({250, 251, 252, 253, 254, 255, 7, 249, 10, 99});
  // Bytes 0 to 249 hold every digit 25 times, so the remainder by ten is even over them. Here the
  // first six bytes are rejected, then 7, 249, 10 and 99 give 7, 9, 0 and 9.
  EXPECT_EQ(generate_sms_code(env, forced), "7909");
  ScriptedRandom zeros({0, 10, 200, 240});
  EXPECT_EQ(generate_sms_code(env, zeros), "0000");

  platform::MapEnvironment six;
  platform::SystemRandom random;
  std::array<int, 10> counts{};
  for (int i = 0; i < 10'000; ++i) {
    const std::string code = generate_sms_code(six, random);
    ASSERT_EQ(code.size(), 6u);
    for (const char c : code) {
      // This has to be an ASSERT: a character outside the digits would index past the ends of
      // counts on the next line.
      ASSERT_TRUE(c >= '0' && c <= '9') << code;
      ++counts[static_cast<std::size_t>(c - '0')];
    }
  }
  // 60,000 digits: each expected 6,000 times with a deviation of about 73.
  for (int d = 0; d < 10; ++d) {
    // The bounds lie 500 away from the expected count, nearly seven deviations, so an even
    // generator practically cannot fail by chance.
    EXPECT_GT(counts[d], 5'500) << d;
    EXPECT_LT(counts[d], 6'500) << d;
  }
}

struct SmsSendTest : ::testing::Test {
  testing::ManualClock clock{kNow};
  ScriptedRandom random;
  platform::ScriptedTransport scripted;

  SmsSendResult send(const settings::Settings& settings, const platform::Environment& env,
                     platform::HttpTransport& transport) {
    SmsSendContext context{
        .environment = env, .transport = transport, .clock = clock, .random = random};
    // The code begins with a zero on purpose. It is text all the way, and a step that turned it
    // into a number would show up as 12345 in the expected request bodies.
    return send_sms_code(settings, context, "13800138000", "012345", "login");
  }
};

TEST_F(SmsSendTest, DecidesWhetherAndWhereToSend) {
  struct Case {
    const char* name;
    std::string environment;
    std::map<std::string, std::string> env;
    std::string provider_or_message;  // the result's provider, or the error's message
    std::string code = "";            // the error's code; empty when the send succeeds
    std::size_t calls = 0;
  };
  // Outside production even a complete Aliyun configuration ends in a dry run; in production a dry
  // run is an error, whether named as provider or forced by SMS_DRY_RUN. Missing settings are
  // reported together in one message. An empty TENCENT_SMS_SDK_APP_ID gives way to
  // TENCENT_SMS_APP_ID. A line break in a value bound for a header is refused, since it would end
  // that header early.
  const Case cases[] = {
      {"development sends nothing", "development", kAliyunEnv, "dry-run"},
      {"development without any provider", "development", {}, "dry-run"},
      {"production without a provider",
       "production",
       {},
       "短信服务商未配置",
       "SMS_PROVIDER_REQUIRED"},
      {"production named dry-run",
       "production",
       {{"SMS_PROVIDER", " Dry-Run "}},
       "生产环境不允许使用 dry-run 短信",
       "SMS_DRY_RUN_NOT_ALLOWED"},
      {"production forced dry run", " Production ", with(kAliyunEnv, {{"SMS_DRY_RUN", "Yes "}}),
       "生产环境不允许使用 dry-run 短信", "SMS_DRY_RUN_NOT_ALLOWED"},
      {"dry run switched off", "production", with(kAliyunEnv, {{"SMS_DRY_RUN", "0"}}), "aliyun", "",
       1},
      {"unknown provider",
       "production",
       {{"SMS_PROVIDER", "Twilio"}},
       "不支持的短信服务商: twilio",
       "SMS_PROVIDER_UNSUPPORTED"},
      {"Aliyun with only the key id",
       "production",
       {{"SMS_PROVIDER", "aliyun"}, {"ALIYUN_SMS_ACCESS_KEY_ID", "LTAI5tTestKeyId"}},
       "阿里云短信配置缺失: AccessKeySecret,SignName,TemplateCode",
       "SMS_CONFIG_INVALID"},
      {"Aliyun with a blank secret", "production",
       with(kAliyunEnv, {{"ALIYUN_SMS_ACCESS_KEY_SECRET", "  "}}),
       "阿里云短信配置缺失: AccessKeySecret", "SMS_CONFIG_INVALID"},
      {"Tencent with nothing",
       "production",
       {{"SMS_PROVIDER", "tencent"}},
       "腾讯云短信配置缺失: secret_id,secret_key,sdk_app_id,sign_name,template_id",
       "SMS_CONFIG_INVALID"},
      {"Tencent with the older app id name", "production",
       with(with(kTencentEnv, {{"TENCENT_SMS_APP_ID", "1400007777"}}),
            {{"TENCENT_SMS_SDK_APP_ID", ""}}),
       "tencent", "", 1},
      {"Tencent secret id holding a line feed", "production",
       with(kTencentEnv, {{"TENCENT_SMS_SECRET_ID", "\n"}}),
       "腾讯云短信配置无效: TENCENT_SMS_SECRET_ID", "SMS_CONFIG_INVALID"},
      {"Tencent region with a header smuggled in", "production",
       with(kTencentEnv, {{"TENCENT_SMS_REGION", "ap-guangzhou\r\nX-Evil: 1"}}),
       "腾讯云短信配置无效: TENCENT_SMS_REGION", "SMS_CONFIG_INVALID"},
      {"provider written in capitals", "production",
       with(kTencentEnv, {{"SMS_PROVIDER", " TENCENT "}}), "tencent", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScriptedTransport transport;
    // One reply serves both providers: Aliyun reports success by a top-level Code of OK, Tencent
    // by a Response without an Error. Cases that send nothing leave it unused.
    transport.push({.status = 200, .blocks = {R"({"Code":"OK","Response":{}})"}});
    platform::MapEnvironment env(c.env);
    std::optional<SmsSendResult> result;
    const auto error =
        sms_error_of([&] { result = send(settings_in(c.environment), env, transport); });
    // Checked before the branch, so a refused case also proves that its error came before any
    // request went out.
    EXPECT_EQ(transport.calls().size(), c.calls);
    if (c.code.empty()) {
      ASSERT_FALSE(error.has_value()) << error->what();
      EXPECT_EQ(result->provider, c.provider_or_message);
      const bool dry_run = c.provider_or_message == "dry-run";
      // The code comes back to the caller only from a dry run; after a real send the result must
      // not contain it.
      EXPECT_EQ(result->dry_run_code,
                dry_run ? std::optional<std::string>("012345") : std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(business_error_answer(*error).detail, c.provider_or_message);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(business_error_answer(*error).status, 500);
  }
}

// Known answers computed with Python (urllib.parse.quote with safe="-_.~",
// hmac, hashlib, base64) from the same inputs.
TEST_F(SmsSendTest, AliyunRequestMatchesKnownAnswer) {
  platform::MapEnvironment env(kAliyunEnv);
  scripted.push({.status = 200, .blocks = {R"({"Code":"OK","Message":"OK"})"}});
  EXPECT_EQ(send(settings_in("production"), env, scripted).provider, "aliyun");
  const auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1u);
  const platform::HttpCall& call = calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, "https://dysmsapi.aliyuncs.com/");
  EXPECT_EQ(call.protocols, platform::AllowedProtocols::kHttpsOnly);
  EXPECT_EQ(call.total_timeout, std::chrono::milliseconds(10'000));
  ASSERT_EQ(call.headers.size(), 1u);
  EXPECT_EQ(call.headers[0].name, "Content-Type");
  EXPECT_EQ(call.headers[0].value, "application/x-www-form-urlencoded");
  // The parameters stand in byte order, which puts SignName before SignatureMethod because "N"
  // sorts before "a". Signature comes last since it is computed over the others, and its base64
  // "+" and "=" are percent-encoded.
  EXPECT_EQ(call.body,
            "AccessKeyId=LTAI5tTestKeyId&Action=SendSms&Format=JSON&PhoneNumbers=13800138000&"
            "RegionId=cn-hangzhou&SignName=%E9%98%BF%E9%87%8C%E4%BA%91%E7%9F%AD%E4%BF%A1%E6%B5%8B%"
            "E8%AF%95&SignatureMethod=HMAC-SHA1&SignatureNonce=000102030405060708090a0b0c0d0e0f&"
            "SignatureVersion=1.0&TemplateCode=SMS_154950909&TemplateParam=%7B%22code%22%3A%"
            "22012345%22%7D&Timestamp=2026-01-01T00%3A00%3A00Z&Version=2017-05-25&Signature="
            "Ukb784eOdaw%2BbdW5oKexUo7EAHc%3D");
}

// At 23:59:59 UTC it is already the next day in Shanghai; the signed date
// must still be the UTC one.
TEST_F(SmsSendTest, TencentRequestMatchesKnownAnswerUnderAnotherProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied into a string before the change, because setenv may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  clock.set_unix_seconds(1'767'311'999);  // 2026-01-01T23:59:59Z
  platform::MapEnvironment env(kTencentEnv);
  scripted.push({.status = 200, .blocks = {R"({"Response":{"RequestId":"r"}})"}});
  const SmsSendResult result = send(settings_in("production"), env, scripted);
  // The zone belongs to the whole process, so it is put back before the first check; a failing
  // ASSERT returns at once and would leave Shanghai time to later tests.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(result.provider, "tencent");
  EXPECT_EQ(result.dry_run_code, std::nullopt);
  const auto calls = scripted.calls();
  ASSERT_EQ(calls.size(), 1u);
  const platform::HttpCall& call = calls[0];
  EXPECT_EQ(call.url, "https://sms.tencentcloudapi.com/");
  EXPECT_EQ(call.body,
            R"({"PhoneNumberSet":["+8613800138000"],"SmsSdkAppId":"1400006666",)"
            R"("SignName":"腾讯云测试","TemplateId":"1234567","TemplateParamSet":["012345"]})");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization",
       "TC3-HMAC-SHA256 Credential=AKIDtestSecretId/2026-01-01/sms/tc3_request, "
       "SignedHeaders=content-type;host;x-tc-action, "
       "Signature=ed24ec859f1a67c433b652b0d7a26cfff3dc23a2a7ad0a898c4d3b8526fa5b5d"},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Host", "sms.tencentcloudapi.com"},
      {"X-TC-Action", "SendSms"},
      {"X-TC-Timestamp", "1767311999"},
      {"X-TC-Version", "2021-01-11"},
      {"X-TC-Region", "ap-guangzhou"},
  };
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : call.headers) headers.emplace_back(h.name, h.value);
  // Comparing vectors fixes the order and number of the headers as well as their values.
  EXPECT_EQ(headers, expected);
}

// Real requests over loopback sockets, judged by the fakes' own signature
// code; the provider names are mapped to the fakes.
struct SmsProviderTest : SmsSendTest {
  testing::FakeAliyunSms aliyun{"LTAI5tTestKeyId", "testSecretValue123"};
  testing::FakeTencentSms tencent{"AKIDtestSecretId", "testSecretKey"};
  testing::HostMapTransport transport;

  SmsProviderTest() {
    // Only the connection is redirected. The request keeps the provider's real host name, which is
    // why the Tencent fake still receives "sms.tencentcloudapi.com" as its Host.
    transport.map("dysmsapi.aliyuncs.com", aliyun.port());
    transport.map("sms.tencentcloudapi.com", tencent.port());
  }
};

TEST_F(SmsProviderTest, EachFakeAcceptsTheRealRequest) {
  platform::MapEnvironment aliyun_env(kAliyunEnv);
  EXPECT_EQ(send(settings_in("production"), aliyun_env, transport).provider, "aliyun");
  ASSERT_EQ(aliyun.received().size(), 1u);
  EXPECT_TRUE(aliyun.received()[0].signature_valid);
  const auto form = testing::FakeAliyunSms::form_of(aliyun.received()[0].body);
  EXPECT_EQ(form.at("SignName"), "阿里云短信测试");
  EXPECT_EQ(form.at("TemplateParam"), R"({"code":"012345"})");

  platform::MapEnvironment tencent_env(kTencentEnv);
  EXPECT_EQ(send(settings_in("production"), tencent_env, transport).provider, "tencent");
  ASSERT_EQ(tencent.received().size(), 1u);
  EXPECT_TRUE(tencent.received()[0].signature_valid);
  EXPECT_EQ(tencent.received()[0].headers.get("Host"), "sms.tencentcloudapi.com");
}

// A message from the provider is passed on unchanged. Without one the relay's own wording is used,
// and without a code as well, as with an empty body, the code becomes SMS_SEND_FAILED.
TEST_F(SmsProviderTest, ProviderRefusalsReachTheUserAsTheyAreWorded) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(SmsProviderTest&)> script;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"Aliyun code without a message", kAliyunEnv,
       [](SmsProviderTest& t) {
         t.aliyun.set_reply({200, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","RequestId":"r"})"});
       },
       "阿里云短信发送失败", "isv.BUSINESS_LIMIT_CONTROL"},
      {"Aliyun code with a message", kAliyunEnv,
       [](SmsProviderTest& t) {
         t.aliyun.set_reply(
             {200, R"({"Code":"isv.MOBILE_NUMBER_ILLEGAL","Message":"非法手机号"})"});
       },
       "非法手机号", "isv.MOBILE_NUMBER_ILLEGAL"},
      {"Aliyun HTTP 500 with an empty body", kAliyunEnv,
       [](SmsProviderTest& t) {
         t.aliyun.set_reply({500, ""});
       },
       "阿里云短信发送失败", "SMS_SEND_FAILED"},
      {"Aliyun refusing a wrong secret",
       with(kAliyunEnv, {{"ALIYUN_SMS_ACCESS_KEY_SECRET", "wrongSecret"}}), nullptr,
       "Specified signature is not matched with our calculation.", "SignatureDoesNotMatch"},
      {"Tencent error", kTencentEnv,
       [](SmsProviderTest& t) {
         t.tencent.set_reply(
             {200, R"({"Response":{"Error":{"Code":"LimitExceeded.PhoneNumberDailyLimit",)"
                   R"("Message":"单个手机号日下发条数超过设定的上限"},"RequestId":"r"}})"});
       },
       "单个手机号日下发条数超过设定的上限", "LimitExceeded.PhoneNumberDailyLimit"},
      {"Tencent HTTP 500 with an empty body", kTencentEnv,
       [](SmsProviderTest& t) {
         t.tencent.set_reply({500, ""});
       },
       "腾讯云短信发送失败", "SMS_SEND_FAILED"},
      {"Tencent refusing a wrong key", with(kTencentEnv, {{"TENCENT_SMS_SECRET_KEY", "wrong"}}),
       nullptr, "The provided credentials could not be validated.", "AuthFailure.SignatureFailure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null script makes an empty std::function, and calling that would throw. Those cases need
    // no prepared reply: the wrong key in their environment makes the fake's signature check
    // refuse.
    if (c.script) c.script(*this);
    platform::MapEnvironment env(c.env);
    const auto error = sms_error_of([&] { (void)send(settings_in("production"), env, transport); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(business_error_answer(*error).detail, c.message);
    EXPECT_EQ(error->code(), c.code);
    // A provider's refusal answers 502, while the configuration errors tested above answer 500.
    EXPECT_EQ(business_error_answer(*error).status, 502);
  }
}

TEST_F(SmsProviderTest, ConnectionRefusedIsTheTransportsFailure) {
  std::uint16_t closed_port = 0;
  {
    // The fake lives just long enough to be given a port. Its destruction at the end of the block
    // leaves that port without a listener, so the connection is refused.
    testing::FakeAliyunSms gone{"id", "secret"};
    closed_port = gone.port();
  }
  transport.map("dysmsapi.aliyuncs.com", closed_port);
  platform::MapEnvironment env(kAliyunEnv);
  try {
    (void)send(settings_in("production"), env, transport);
    ADD_FAILURE() << "no error";
  } catch (const SmsError& e) {
    // Listed apart so that a wrapped failure is reported by name: a lost connection must keep its
    // HttpClientError type and not look like a provider's refusal.
    ADD_FAILURE() << "an SmsError: " << e.what();
  } catch (const platform::HttpClientError& e) {
    EXPECT_EQ(e.kind(), platform::HttpClientError::Kind::kConnect);
  }
}

}  // namespace
}  // namespace tessaron::relay::services::sms_test
