/*
 * Turns a billing order into a signed cashier request, sends it, and accepts the answer only after
 * comparing it with what was sent. Both flows take one path: the amount in cents, the request from
 * the adapter, the exchange in successful_data, then checks on the echoed numbers and amount. The
 * store call comes last, so a throw at an earlier step leaves the stored order as it was.
 */
#include "relay/services/billing/cashier_flows.hpp"

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/billing/cashier_json.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

using cashier_detail::member;
using cashier_detail::positive_integer;
using cashier_detail::value_text;
using Json = nlohmann::json;
using protocol::ascii_trim;

constexpr std::string_view kRefundReason = "用户申请退款";
// Put before the order id to form the merchant refund number: order A17 gives tn_ref_A17, and
// nothing extra has to be stored to repeat it.
constexpr std::string_view kRefundNumberPrefix = "tn_ref_";

// The cashier's `data` object after the answer passed the common checks:
// Failure when it did not arrive as a successful JSON answer, InvalidData
// when its `data` is no object. Both name the order.
template <class Failure, class InvalidData>
Json successful_data(const CashierSignedRequest& request, platform::HttpTransport& transport,
                     const CashierCallOptions& options, const std::string& order_id) {
  platform::HttpCall call;
  call.method = request.method();
  call.url = request.url();
  call.headers = request.headers();
  call.body = request.body();
  // Connect and idle get the same limit as the total, so neither can end the call before the total
  // does.
  call.connect_timeout = options.timeout;
  call.idle_timeout = options.timeout;
  call.total_timeout = options.timeout;
  call.protocols = platform::AllowedProtocols::kHttpsOnly;
  platform::HttpAnswer answer;
  try {
    answer = transport.send(call);
  } catch (const platform::HttpClientError&) {
    throw Failure(order_id);
  }
  const Json reply = protocol::parse_json_text(answer.body);
  // The flag has to be the JSON boolean true: the number 1 or the text "true" compares unequal and
  // counts as a failure, whatever the HTTP status.
  const bool done = answer.status >= 200 && answer.status < 300 && reply.is_object() &&
                    member(reply, "success") == true;
  if (!done) throw Failure(order_id);
  const Json& data = member(reply, "data");
  if (!data.is_object()) throw InvalidData(order_id);
  // Returned by value, since data refers into reply, which ends with this function.
  return data;
}

std::string trimmed_text(const Json& value) { return std::string(ascii_trim(value_text(value))); }

std::int64_t cents_of(const protocol::BillingOrderItem& order) {
  const auto cents = micros_to_cents(order.amount_micros);
  if (!cents) throw CashierOrderAmountInvalid(order.order_id);
  return *cents;
}

bool is_https_page(std::string_view url) {
  const auto parts = platform::split_url(url);
  return parts && parts->scheme == "https" && !parts->host.empty();
}

}  // namespace

protocol::BillingOrderItem create_cashier_checkout(
    const CashierAdapter& adapter, platform::HttpTransport& transport, store::RelayStore& store,
    const protocol::BillingOrderItem& order, std::string_view tenant_id,
    std::string_view description, CashierCallOptions options) {
  if (!adapter.available()) throw PaymentProviderNotConfigured(order.order_id);
  const std::int64_t cents = cents_of(order);
  // The account goes out as a short hash rather than its id. A missing plan code is sent as null,
  // so the key is present either way.
  const nlohmann::ordered_json metadata = {
      {"source", "tessaron"},
      {"orderType", order.order_type},
      {"planCode", order.plan_code ? nlohmann::ordered_json(*order.plan_code) : nullptr},
      {"accountHash", protocol::short_hash(tenant_id)},
  };
  std::optional<CashierSignedRequest> request;
  try {
    request = adapter.create_order_request(order.order_id, cents, "ALIPAY", description,
                                           protocol::JsonObject(metadata));
  } catch (const CashierError&) {
    throw CashierOrderCreationFailed(order.order_id);
  }
  const Json data = successful_data<CashierOrderCreationFailed, CashierOrderResponseInvalid>(
      *request, transport, options, order.order_id);
  if (trimmed_text(member(data, "merchantOrderNo")) != order.order_id) {
    throw CashierOrderResponseMismatch(order.order_id);
  }
  // A missing or unreadable amount gives an empty optional, which never equals cents, so it is a
  // mismatch too. For 1250 cents, 1250 and "1250" pass while 1250.0 is refused.
  if (positive_integer(member(data, "amountCent")) != cents) {
    throw CashierOrderAmountMismatch(order.order_id);
  }
  // A cashierUrl that is no string reads as empty and fails the page check. That check stands
  // before the binding, so no order is bound without a page to pay on.
  const Json& page = member(data, "cashierUrl");
  const std::string cashier_url = page.is_string() ? trimmed_text(page) : std::string();
  if (!is_https_page(cashier_url)) throw CashierCheckoutUrlInvalid(order.order_id);

  protocol::BillingOrderItem bound;
  try {
    bound = store.bind_billing_order_provider_order(tenant_id, order.order_id,
                                                    trimmed_text(member(data, "orderNo")));
  } catch (const store::NotFoundError&) {
    throw CashierOrderBindingFailed(order.order_id);
  } catch (const store::ValueError&) {
    throw CashierOrderBindingFailed(order.order_id);
  }
  // The page and its expiry go on the returned record; the binding call above is not given them.
  bound.checkout_url = cashier_url;
  const std::string expires = value_text(member(data, "expireAt"));
  if (!expires.empty()) bound.checkout_expires_at = expires;
  return bound;
}

protocol::BillingOrderItem create_cashier_refund(const CashierAdapter& adapter,
                                                 platform::HttpTransport& transport,
                                                 store::RelayStore& store,
                                                 const protocol::BillingOrderItem& order,
                                                 std::string_view tenant_id,
                                                 CashierCallOptions options) {
  // An absent, empty or blank number ends as empty text here. value_or yields a temporary, so the
  // trimmed part is copied into a string of its own.
  const std::string cashier_order_no(ascii_trim(order.provider_order_id.value_or("")));
  if (cashier_order_no.empty()) throw CashierOrderNotLinked(order.order_id);
  const std::int64_t cents = cents_of(order);
  const std::string refund_no = std::string(kRefundNumberPrefix) + order.order_id;
  std::optional<CashierSignedRequest> request;
  try {
    request = adapter.create_refund_request(cashier_order_no, refund_no, cents, kRefundReason);
  } catch (const CashierError&) {
    throw CashierRefundPending(order.order_id);
  }
  const Json data = successful_data<CashierRefundPending, CashierRefundResponseInvalid>(
      *request, transport, options, order.order_id);
  if (trimmed_text(member(data, "orderNo")) != cashier_order_no ||
      trimmed_text(member(data, "merchantRefundNo")) != refund_no) {
    throw CashierRefundResponseMismatch(order.order_id);
  }
  if (positive_integer(member(data, "amountCent")) != cents) {
    throw CashierRefundAmountMismatch(order.order_id);
  }
  // Letter case is ignored, so SUCCESS passes. Another status, or none, throws before the store is
  // touched, and a later call can ask again under the same refund number.
  if (protocol::ascii_lower(value_text(member(data, "refundStatus"))) != "success") {
    throw CashierRefundProcessing(order.order_id);
  }
  // The cashier's own refund number is preferred; without one the merchant refund number is
  // recorded.
  std::string reference = trimmed_text(member(data, "refundNo"));
  if (reference.empty()) reference = refund_no;
  try {
    return store.apply_verified_billing_refund(tenant_id, order.order_id, CASHIER_PROVIDER,
                                               reference);
  } catch (const store::NotFoundError&) {
    throw CashierRefundOrderNotFound(order.order_id);
  } catch (const store::ValueError& e) {
    throw CashierRefundNotRecorded(e.what());
  }
}

}  // namespace tessaron::relay::services
