#pragma once

// A stand-in for the hosted payment cashier on a loopback port. It serves
// the three routes the relay calls under "/api" (create order, query order,
// refund), checks each request's signature with code of its own (the signed
// line rebuilt from the body and path, HMAC-SHA256 by OpenSSL directly, the
// app name and a 300-second window on its clock), keeps one cashier order
// per merchant order number and one refund per merchant refund number, and
// plays scripted faults. Every request is recorded with its verdict.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http.hpp"

namespace tessaron::testing {

class FakeCashier {
 public:
  // Each fault is used up by the next request whose signature verifies.
  enum class Fault {
    kSuccessFalse,       // {"success":false}
    kNotJson,            // an HTML page with status 200
    kServerError,        // status 500
    kHang,               // no answer until release() or destruction
    kAmountOffByOne,     // amountCent one cent more than asked
    kWrongOrderNumber,   // create: another merchantOrderNo; refund: another orderNo
    kWrongRefundNumber,  // refund: another merchantRefundNo
    kFreshOrderNumber,   // create: a new orderNo for a merchant order it already knows
    kHttpCashierUrl,     // create: a cashierUrl with scheme http
    kDataArray,          // "data" is an array
    kProcessing,         // refund: refundStatus "PROCESSING"
  };
  struct Received {
    std::string method;
    std::string target;
    platform::Headers headers;
    std::string body;
    bool signature_valid = false;
  };

  FakeCashier(std::string app_name, std::string app_secret, const platform::Clock& clock);
  ~FakeCashier();
  FakeCashier(const FakeCashier&) = delete;
  FakeCashier& operator=(const FakeCashier&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void push_fault(Fault fault);
  // Lets a hanging request answer (503).
  void release();
  std::vector<Received> received() const;

  // The four callback headers for `body`, signed as the cashier signs
  // (independently of the relay's adapter).
  static std::vector<platform::Header> signed_callback(std::string_view body,
                                                       std::string_view app_name,
                                                       std::string_view app_secret,
                                                       std::string_view timestamp,
                                                       std::string_view nonce);
  // The signature itself: lower-case hex HMAC-SHA256 of
  // app name, timestamp and nonce (each then "\n") and the signed text.
  static std::string signature(std::string_view app_secret, std::string_view app_name,
                               std::string_view timestamp, std::string_view nonce,
                               std::string_view signed_text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
