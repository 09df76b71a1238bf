/*
 * Turns portal HTTP requests into billing service calls made for the signed-in user. A request
 * passes through platform parsing of its query or body where it has one, then the session guard,
 * which yields the portal account id and the linked relay account id, and then a small function
 * that forwards these to the service and wraps the result as a response. The statement route
 * differs in that it renders its result as a downloadable JSON or CSV file. Handlers keep a
 * reference to the runtime slot and ask it for the runtime on each request, so the slot must
 * outlive the router's handlers.
 */
#include "relay/http/billing_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/record.hpp"
#include "relay/http/billing_statement.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/payment_routes.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/billing/billing_service.hpp"
#include "relay/services/billing/cashier_flows.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::AnswerContext;

using DevelopmentStep = services::BillingService::DevelopmentStep;

constexpr std::string_view kStatementFilePrefix = "tessaron-billing-";

struct StatementQuery {
  std::optional<std::string> month;
  std::string format = "json";
  static const protocol::RecordDescriptor& descriptor();
};

// Checks the shape only, not the calendar: "2025-13" passes here, while "2025-1" fails on its
// length and "2025/01" on its fifth character.
bool is_month_shape(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

const protocol::RecordDescriptor& StatementQuery::descriptor() {
  using R = StatementQuery;
  // The pattern text and is_month_shape express one rule in two forms, so a change to either needs
  // the same change in the other. Both fields have defaults, so a request without a query is
  // accepted and yields no month and the JSON format.
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "StatementQuery",
      {protocol::field<&R::month>("month").has_default().pattern("^\\d{4}-\\d{2}$", is_month_shape),
       protocol::field<&R::format>("format").has_default().one_of({"json", "csv"})});
  return d;
}

// The signed-in user's portal account and the relay account it is linked to.
struct BillingUser {
  // Only subscription creation needs this id; the other calls identify the user by account_id
  // alone.
  std::int64_t portal_account_id = 0;
  std::string account_id;
};

// The guard in front of the routes here. An empty linked id counts as no link, so the service is
// never called with an empty account id. The return below dereferences the optional, which relies
// on refuse() not returning.
BillingUser require_billing_user(const RelayRuntime& runtime, const Request& request) {
  const auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  if (!session.account.linked_account_id || session.account.linked_account_id->empty()) {
    refuse(Refusal::UserAccountNotLinked);
  }
  return {session.account.id, *session.account.linked_account_id};
}

// fn(runtime, user, request[, record]) behind the guard.
template <typename F>
platform::Handler billing_user_handler(RuntimeSlot& slot, F fn) {
  // The runtime is fetched inside the handler, not captured at registration, so a request works
  // with the one the slot gives at that moment. The local stays in scope until fn has returned,
  // because fn receives a reference into it.
  return [&slot, fn = std::move(fn)](Request& request) {
    const auto held = slot.runtime();
    const BillingUser user = require_billing_user(*held, request);
    return fn(*held, user, request);
  };
}

// The counterpart for routes with a JSON record. The inner function receives a finished Body, so
// parsing comes before the session check, and fn gets that body in place of the request.
template <typename Body, typename F>
platform::Handler with_user_body(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    const auto held = slot.runtime();
    const BillingUser user = require_billing_user(*held, request);
    return fn(*held, user, body);
  });
}

Response create_topup(const RelayRuntime& runtime, const BillingUser& user,
                      const protocol::BillingOrderCreateRequest& body) {
  return Response::record(runtime.billing->create_topup(user.account_id, body));
}

// Takes both ids from the session's account, so the portal account and the relay account named in
// the call belong to the same user.
Response create_subscription(const RelayRuntime& runtime, const BillingUser& user,
                             const protocol::SubscriptionOrderCreateRequest& body) {
  return Response::record(
      runtime.billing->create_subscription(user.portal_account_id, user.account_id, body));
}

Response list_orders(const RelayRuntime& runtime, const BillingUser& user) {
  return Response::record(runtime.billing->list_orders(user.account_id));
}

// The order id comes from the path, so the user's account id is passed with it to tell the service
// for whom the order is wanted. The refund and development calls follow the same pattern.
Response retry_checkout(const RelayRuntime& runtime, const BillingUser& user,
                        const Request& request) {
  return Response::record(
      runtime.billing->retry_checkout(user.account_id, request.param("order_id")));
}

Response refund_cashier_order(const RelayRuntime& runtime, const BillingUser& user,
                              const Request& request) {
  return Response::record(
      runtime.billing->refund_cashier_order(user.account_id, request.param("order_id")));
}

// Binds the step by value when the route is registered, which lets one handler body serve the four
// development routes; the step cannot be chosen by the request.
platform::Handler development_route(RuntimeSlot& slot, DevelopmentStep step) {
  return billing_user_handler(
      slot, [step](const RelayRuntime& runtime, const BillingUser& user, const Request& request) {
        return Response::record(
            runtime.billing->development_step(step, user.account_id, request.param("order_id")));
      });
}

Response billing_statement(const RelayRuntime& runtime, const BillingUser& user,
                           const StatementQuery& query) {
  // The month in the file name is read back from the finished document, because the query may have
  // named none. A March 2025 statement in CSV form becomes "tessaron-billing-2025-03.csv".
  const auto statement = runtime.billing->statement(user.account_id, query.month);
  const std::string file =
      std::string(kStatementFilePrefix) + statement.at("period").at("month").get<std::string>();
  // Both formats are rendered from the one statement fetched above, so the CSV shows the digest
  // and signature of that same document. The descriptor admits only "json" and "csv", which is why
  // everything other than "csv" can be treated as JSON.
  Response response =
      query.format == "csv"
          ? Response::bytes(build_user_billing_statement_csv(statement), "text/csv; charset=utf-8")
          : Response::bytes(safe_report_json(statement), "application/json");
  response.attachment(file + (query.format == "csv" ? ".csv" : ".json"));
  // The file holds one user's financial data, so neither the browser nor a proxy should store it.
  response.header("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime) {
  return runtime.billing->payment_provider();
}

std::string_view billing_payment_mode(const RelayRuntime& runtime) {
  return billing_payment_provider(runtime).value_or(PAYMENT_MODE_UNAVAILABLE);
}

// The current time is a parameter, so the result depends on the arguments and not on a clock read
// here. The dereference after the check again needs refuse() to leave the function by throwing.
BillingMonthWindow billing_month_window(std::optional<std::string_view> month, std::int64_t now) {
  auto window = services::calendar_month_window(month, now);
  if (!window) refuse(Refusal::InvalidBillingMonth);
  return std::move(*window);
}

void register_billing_routes(platform::Router& router, RuntimeSlot& slot) {
  // A missing order reads as every money route words it; the cashier
  // routes wait on the cashier.
  const auto answers =
      answers_as(AnswerContext::kPortalUser, services::BILLING_ORDER_NOT_FOUND_DETAIL);
  // Same wording as above, but marked long-running for the order, checkout and refund calls that
  // may wait on the outside cashier.
  const auto cashier_call = answers_as(
      AnswerContext::kPortalUser, services::BILLING_ORDER_NOT_FOUND_DETAIL, {.long_running = true});
  router.get("/v1/portal/user/billing/statement",
             platform::with_query<StatementQuery>([&slot](Request& request, StatementQuery query) {
               const auto held = slot.runtime();
               const BillingUser user = require_billing_user(*held, request);
               return billing_statement(*held, user, query);
             }),
             answers);
  router.post("/v1/portal/user/billing/orders",
              with_user_body<protocol::BillingOrderCreateRequest>(slot, create_topup),
              cashier_call);
  // Listing needs nothing from the request, so the lambda drops that argument to fit the shape
  // billing_user_handler calls.
  router.get("/v1/portal/user/billing/orders",
             billing_user_handler(slot, [](const RelayRuntime& runtime, const BillingUser& user,
                                           const Request&) { return list_orders(runtime, user); }),
             answers);
  router.post("/v1/portal/user/billing/subscriptions",
              with_user_body<protocol::SubscriptionOrderCreateRequest>(slot, create_subscription),
              cashier_call);
  router.post("/v1/portal/user/billing/orders/{order_id}/checkout",
              billing_user_handler(slot, retry_checkout), cashier_call);
  router.post("/v1/portal/user/billing/orders/{order_id}/refund",
              billing_user_handler(slot, refund_cashier_order), cashier_call);
  // The development steps use the plain answers, without the long-running mark of the cashier
  // routes.
  router.post("/v1/portal/user/billing/orders/{order_id}/development-activate-subscription",
              development_route(slot, DevelopmentStep::kActivateSubscription), answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-refund-subscription",
              development_route(slot, DevelopmentStep::kRefundSubscription), answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-pay",
              development_route(slot, DevelopmentStep::kPay), answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-refund",
              development_route(slot, DevelopmentStep::kRefund), answers);
}

}  // namespace tessaron::relay::http
