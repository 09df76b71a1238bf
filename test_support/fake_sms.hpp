#pragma once

// Stand-ins for the two SMS providers on loopback ports. Each recomputes
// the provider's signature from what arrived, with code of its own (Aliyun:
// the form's parameters, HMAC-SHA1 and base64; Tencent Cloud: the body, the
// signed headers including Host, TC3-HMAC-SHA256), and answers success, a
// refusal of a bad signature as the provider words it, or a scripted reply.
// Every request is recorded with its verdict.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace tessaron::testing {

struct FakeSmsReceived {
  std::string method;
  std::string target;
  platform::Headers headers;
  std::string body;
  bool signature_valid = false;
};

// A reply played instead of the provider's own answer to a signed request.
struct FakeSmsReply {
  int status = 200;
  std::string body;
};

class FakeSmsServer {
 public:
  virtual ~FakeSmsServer();
  FakeSmsServer(const FakeSmsServer&) = delete;
  FakeSmsServer& operator=(const FakeSmsServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Used by every later request whose signature verifies.
  void set_reply(FakeSmsReply reply);
  std::vector<FakeSmsReceived> received() const;

 protected:
  FakeSmsServer();
  struct Verdict {
    bool valid = false;
    FakeSmsReply answer;  // the answer when no reply is scripted (or the refusal)
  };
  // Runs on the server's threads; must not throw.
  virtual Verdict judge(const platform::Request& request) const = 0;
  void start();
  // Derived destructors stop the server before their members go, since
  // judge() may still be running on it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeAliyunSms final : public FakeSmsServer {
 public:
  FakeAliyunSms(std::string access_key_id, std::string access_key_secret);
  ~FakeAliyunSms() override;
  // The form of a received body, names and values decoded.
  static std::map<std::string, std::string> form_of(const std::string& body);

 private:
  Verdict judge(const platform::Request& request) const override;
  std::string access_key_id_;
  std::string access_key_secret_;
};

class FakeTencentSms final : public FakeSmsServer {
 public:
  FakeTencentSms(std::string secret_id, std::string secret_key);
  ~FakeTencentSms() override;

 private:
  Verdict judge(const platform::Request& request) const override;
  std::string secret_id_;
  std::string secret_key_;
};

}  // namespace tessaron::testing
