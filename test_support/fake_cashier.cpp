#include "test_support/fake_cashier.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http_server.hpp"
#include "protocol/json_text.hpp"
#include "test_support/fake_signing.hpp"

namespace tessaron::testing {
namespace {

using Json = nlohmann::ordered_json;
using Fault = FakeCashier::Fault;

constexpr std::int64_t kWindowMillis = 300'000;

std::string field_text(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

platform::Response answer(const Json& body, int status = 200) {
  return platform::Response::json_text(protocol::compact_json_text(body), status);
}

platform::Response refusal(int status, std::string_view message) {
  return answer(Json{{"success", false}, {"message", message}}, status);
}

std::string iso_utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  return std::string(out, std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+08:00", &tm));
}

}  // namespace

struct FakeCashier::Impl {
  std::string app_name;
  std::string app_secret;
  const platform::Clock& clock;

  mutable std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::deque<Fault> faults;
  std::vector<Received> received;
  std::map<std::string, std::string> order_by_merchant_no;   // merchantOrderNo -> orderNo
  std::map<std::string, std::string> refund_by_merchant_no;  // merchantRefundNo -> refundNo
  std::size_t next_number = 1;

  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;

  Impl(std::string name, std::string secret, const platform::Clock& c)
      : app_name(std::move(name)), app_secret(std::move(secret)), clock(c) {}

  std::string new_number(std::string_view prefix) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06zu", next_number++);
    return std::string(prefix) + digits;
  }

  // Checks the headers against the line the cashier rebuilds itself; the
  // request is recorded either way.
  bool verified(const platform::Request& request, const std::string& signed_line) {
    const std::string name(request.header("X-Pay-App-Name").value_or(""));
    const std::string stamp(request.header("X-Pay-Timestamp").value_or(""));
    const std::string nonce(request.header("X-Pay-Nonce").value_or(""));
    const std::string sig(request.header("X-Pay-Signature").value_or(""));
    bool ok = name == app_name && !nonce.empty() && !stamp.empty() &&
              stamp.find_first_not_of("0123456789") == std::string::npos && stamp.size() < 19;
    if (ok) {
      const std::int64_t millis = std::stoll(stamp);
      const std::int64_t now = clock.unix_millis();
      ok = millis >= now - kWindowMillis && millis <= now + kWindowMillis;
    }
    ok = ok && sig == signature(app_secret, name, stamp, nonce, signed_line);
    std::lock_guard lock(mu);
    received.push_back({request.method(), request.target(), request.headers(), request.body(), ok});
    return ok;
  }

  std::optional<Fault> next_fault() {
    std::lock_guard lock(mu);
    if (faults.empty()) return std::nullopt;
    const Fault f = faults.front();
    faults.pop_front();
    return f;
  }

  // The faults every route plays the same way; nothing when the route answers.
  std::optional<platform::Response> common_fault(std::optional<Fault> fault) {
    if (!fault) return std::nullopt;
    switch (*fault) {
      case Fault::kSuccessFalse:
        return refusal(200, "rejected by script");
      case Fault::kNotJson:
        return platform::Response::html("<html><body>gateway</body></html>", 200);
      case Fault::kServerError:
        return refusal(500, "internal error");
      case Fault::kHang: {
        std::unique_lock lock(mu);
        released_cv.wait(lock, [&] { return released; });
        return refusal(503, "released");
      }
      default:
        return std::nullopt;
    }
  }

  platform::Response create(platform::Request& request) {
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object()) return refusal(400, "body must be a JSON object");
    const std::string merchant_no = field_text(body, "merchantOrderNo");
    const std::string line = merchant_no + "|" + field_text(body, "amountCent") + "|" +
                             field_text(body, "channel") + "|" + field_text(body, "callbackUrl") +
                             "|" + field_text(body, "returnUrl");
    if (!verified(request, line)) return refusal(401, "signature invalid");
    const auto fault = next_fault();
    if (auto r = common_fault(fault)) return std::move(*r);

    std::string order_no;
    {
      std::lock_guard lock(mu);
      auto it = order_by_merchant_no.find(merchant_no);
      if (it == order_by_merchant_no.end() || fault == Fault::kFreshOrderNumber) {
        order_no = new_number("PC");
        order_by_merchant_no[merchant_no] = order_no;
      } else {
        order_no = it->second;
      }
    }
    const std::int64_t amount = body.value("amountCent", std::int64_t{0});
    const std::int64_t minutes = body.value("expireMinutes", std::int64_t{15});
    Json data = {
        {"orderNo", order_no},
        {"merchantOrderNo",
         fault == Fault::kWrongOrderNumber ? merchant_no + "-other" : merchant_no},
        {"amountCent", fault == Fault::kAmountOffByOne ? amount + 1 : amount},
        {"currency", "CNY"},
        {"status", "PENDING"},
        {"cashierUrl", std::string(fault == Fault::kHttpCashierUrl ? "http" : "https") +
                           "://cashier.test/pay/" + order_no},
        {"expireAt", iso_utc(clock.unix_seconds() + minutes * 60 + 8 * 3600)},
    };
    if (fault == Fault::kDataArray) data = Json::array();
    return answer(Json{{"success", true}, {"data", std::move(data)}});
  }

  platform::Response query(platform::Request& request) {
    const std::string order_no = request.param("order_no");
    if (!verified(request, order_no)) return refusal(401, "signature invalid");
    if (auto r = common_fault(next_fault())) return std::move(*r);
    std::lock_guard lock(mu);
    for (const auto& [merchant_no, number] : order_by_merchant_no) {
      if (number == order_no) {
        return answer(
            Json{{"success", true},
                 {"data",
                  {{"orderNo", number}, {"merchantOrderNo", merchant_no}, {"status", "PENDING"}}}});
      }
    }
    return refusal(404, "order not found");
  }

  platform::Response refund(platform::Request& request) {
    const std::string order_no = request.param("order_no");
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object()) return refusal(400, "body must be a JSON object");
    const std::string refund_no = field_text(body, "merchantRefundNo");
    const std::string line = order_no + "|" + refund_no + "|" + field_text(body, "amountCent") +
                             "|" + field_text(body, "reason");
    if (!verified(request, line)) return refusal(401, "signature invalid");
    const auto fault = next_fault();
    if (auto r = common_fault(fault)) return std::move(*r);

    std::string cashier_refund_no;
    {
      std::lock_guard lock(mu);
      bool known = false;
      for (const auto& entry : order_by_merchant_no) known = known || entry.second == order_no;
      if (!known) return refusal(404, "order not found");
      auto [it, inserted] = refund_by_merchant_no.try_emplace(refund_no);
      if (inserted) it->second = new_number("RF");
      cashier_refund_no = it->second;
    }
    const std::int64_t amount = body.value("amountCent", std::int64_t{0});
    Json data = {
        {"orderNo", fault == Fault::kWrongOrderNumber ? order_no + "-other" : order_no},
        {"merchantRefundNo", fault == Fault::kWrongRefundNumber ? refund_no + "-other" : refund_no},
        {"amountCent", fault == Fault::kAmountOffByOne ? amount + 1 : amount},
        {"refundStatus", fault == Fault::kProcessing ? "PROCESSING" : "SUCCESS"},
        {"refundNo", cashier_refund_no},
    };
    if (fault == Fault::kDataArray) data = Json::array();
    return answer(Json{{"success", true}, {"data", std::move(data)}});
  }
};

FakeCashier::FakeCashier(std::string app_name, std::string app_secret, const platform::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(app_name), std::move(app_secret), clock)) {
  auto* impl = impl_.get();
  impl->router.post("/api/pay/orders", [impl](platform::Request& r) { return impl->create(r); });
  impl->router.get("/api/pay/orders/{order_no}",
                   [impl](platform::Request& r) { return impl->query(r); });
  impl->router.post("/api/pay/orders/{order_no}/refunds",
                    [impl](platform::Request& r) { return impl->refund(r); });
  impl->server = fake_signing::start_loopback_server(impl->router);
}

FakeCashier::~FakeCashier() {
  release();
  impl_->server->stop();
}

std::uint16_t FakeCashier::port() const { return impl_->server->port(); }

std::string FakeCashier::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCashier::push_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(fault);
}

void FakeCashier::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

std::vector<FakeCashier::Received> FakeCashier::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::string FakeCashier::signature(std::string_view app_secret, std::string_view app_name,
                                   std::string_view timestamp, std::string_view nonce,
                                   std::string_view signed_text) {
  std::string message;
  message.append(app_name).append("\n").append(timestamp).append("\n").append(nonce).append("\n");
  message.append(signed_text);
  return fake_signing::hex_of(fake_signing::hmac(EVP_sha256(), app_secret, message));
}

std::vector<platform::Header> FakeCashier::signed_callback(std::string_view body,
                                                           std::string_view app_name,
                                                           std::string_view app_secret,
                                                           std::string_view timestamp,
                                                           std::string_view nonce) {
  return {{"X-Pay-App-Name", std::string(app_name)},
          {"X-Pay-Timestamp", std::string(timestamp)},
          {"X-Pay-Nonce", std::string(nonce)},
          {"X-Pay-Signature", signature(app_secret, app_name, timestamp, nonce, body)}};
}

}  // namespace tessaron::testing
