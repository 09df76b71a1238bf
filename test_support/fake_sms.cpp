#include "test_support/fake_sms.hpp"

#include <cctype>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http_server.hpp"
#include "test_support/fake_signing.hpp"

namespace tessaron::testing {
namespace {

using fake_signing::hex_of;
using fake_signing::hmac;
using fake_signing::sha256_hex;

// RFC 3986 unreserved characters stay; every other byte is "%XX" in upper case.
std::string aliyun_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string json_reply(const nlohmann::ordered_json& value) { return value.dump(); }

}  // namespace

struct FakeSmsServer::Impl {
  mutable std::mutex mu;
  std::optional<FakeSmsReply> reply;
  std::vector<FakeSmsReceived> received;
  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;
};

FakeSmsServer::FakeSmsServer() : impl_(std::make_unique<Impl>()) {}

FakeSmsServer::~FakeSmsServer() { stop(); }

void FakeSmsServer::start() {
  impl_->router.post("/", [this](platform::Request& request) {
    const Verdict verdict = judge(request);
    FakeSmsReply answer = verdict.answer;
    {
      std::lock_guard lock(impl_->mu);
      impl_->received.push_back(
          {request.method(), request.target(), request.headers(), request.body(), verdict.valid});
      if (verdict.valid && impl_->reply) answer = *impl_->reply;
    }
    return platform::Response::bytes(answer.body, "application/json;charset=utf-8", answer.status);
  });
  impl_->server = fake_signing::start_loopback_server(impl_->router);
}

void FakeSmsServer::stop() {
  if (impl_->server) impl_->server->stop();
}

std::uint16_t FakeSmsServer::port() const { return impl_->server->port(); }

std::string FakeSmsServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeSmsServer::set_reply(FakeSmsReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}

std::vector<FakeSmsReceived> FakeSmsServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

FakeAliyunSms::FakeAliyunSms(std::string access_key_id, std::string access_key_secret)
    : access_key_id_(std::move(access_key_id)), access_key_secret_(std::move(access_key_secret)) {
  start();
}

FakeAliyunSms::~FakeAliyunSms() { stop(); }

std::map<std::string, std::string> FakeAliyunSms::form_of(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view pair(body.data() + start, end - start);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      form[form_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return form;
}

FakeSmsServer::Verdict FakeAliyunSms::judge(const platform::Request& request) const {
  auto form = form_of(request.body());
  const std::string received_signature = form["Signature"];
  form.erase("Signature");
  std::string canonical;
  for (const auto& [name, value] : form) {
    if (!canonical.empty()) canonical += '&';
    canonical += aliyun_encode(name) + "=" + aliyun_encode(value);
  }
  const std::string string_to_sign = "POST&" + aliyun_encode("/") + "&" + aliyun_encode(canonical);
  const std::string mac = hmac(EVP_sha1(), access_key_secret_ + "&", string_to_sign);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()),
                                static_cast<int>(mac.size()));
  const bool content_type_ok =
      request.header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded");
  const bool valid = content_type_ok && form["AccessKeyId"] == access_key_id_ &&
                     form["SignatureMethod"] == "HMAC-SHA1" && form["SignatureVersion"] == "1.0" &&
                     received_signature == std::string(reinterpret_cast<const char*>(b64), n);
  if (!valid) {
    return {
        false,
        {400, json_reply({{"RequestId", "fake-request"},
                          {"Message", "Specified signature is not matched with our calculation."},
                          {"Recommend", ""},
                          {"HostId", "dysmsapi.aliyuncs.com"},
                          {"Code", "SignatureDoesNotMatch"}})}};
  }
  return {true,
          {200, json_reply({{"RequestId", "fake-request"},
                            {"Message", "OK"},
                            {"BizId", "900000000000000000^0"},
                            {"Code", "OK"}})}};
}

FakeTencentSms::FakeTencentSms(std::string secret_id, std::string secret_key)
    : secret_id_(std::move(secret_id)), secret_key_(std::move(secret_key)) {
  start();
}

FakeTencentSms::~FakeTencentSms() { stop(); }

FakeSmsServer::Verdict FakeTencentSms::judge(const platform::Request& request) const {
  const std::string content_type(request.header("Content-Type").value_or(""));
  const std::string host(request.header("Host").value_or(""));
  std::string action(request.header("X-TC-Action").value_or(""));
  for (char& c : action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string stamp(request.header("X-TC-Timestamp").value_or(""));
  bool valid = !stamp.empty() && stamp.size() < 15 &&
               stamp.find_first_not_of("0123456789") == std::string::npos;
  std::string expected;
  if (valid) {
    const std::time_t t = static_cast<std::time_t>(std::stoll(stamp));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    const std::string day(date, std::strftime(date, sizeof date, "%Y-%m-%d", &tm));
    const std::string canonical_request =
        "POST\n/\n\ncontent-type:" + content_type + "\nhost:" + host + "\nx-tc-action:" + action +
        "\n\ncontent-type;host;x-tc-action\n" + sha256_hex(request.body());
    const std::string scope = day + "/sms/tc3_request";
    const std::string to_sign =
        "TC3-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256_hex(canonical_request);
    const std::string k_date = hmac(EVP_sha256(), "TC3" + secret_key_, day);
    const std::string k_service = hmac(EVP_sha256(), k_date, "sms");
    const std::string k_signing = hmac(EVP_sha256(), k_service, "tc3_request");
    const std::string sig = hmac(EVP_sha256(), k_signing, to_sign);
    expected = "TC3-HMAC-SHA256 Credential=" + secret_id_ + "/" + scope +
               ", SignedHeaders=content-type;host;x-tc-action, Signature=" + hex_of(sig);
  }
  valid = valid && request.header("Authorization").value_or("") == expected &&
          request.header("X-TC-Version").value_or("") == "2021-01-11" &&
          !request.header("X-TC-Region").value_or("").empty();
  if (!valid) {
    return {false,
            {200, json_reply({{"Response",
                               {{"Error",
                                 {{"Code", "AuthFailure.SignatureFailure"},
                                  {"Message", "The provided credentials could not be validated."}}},
                                {"RequestId", "fake-request"}}}})}};
  }
  const auto body = nlohmann::json::parse(request.body(), nullptr, false);
  std::string phone;
  if (body.is_object() && body.contains("PhoneNumberSet") && body["PhoneNumberSet"].is_array() &&
      !body["PhoneNumberSet"].empty() && body["PhoneNumberSet"][0].is_string()) {
    phone = body["PhoneNumberSet"][0].get<std::string>();
  }
  return {true,
          {200, json_reply({{"Response",
                             {{"SendStatusSet",
                               {{{"SerialNo", "fake-serial"},
                                 {"PhoneNumber", phone},
                                 {"Fee", 1},
                                 {"Code", "Ok"},
                                 {"Message", "send success"},
                                 {"IsoCode", "CN"}}}},
                              {"RequestId", "fake-request"}}}})}};
}

}  // namespace tessaron::testing
