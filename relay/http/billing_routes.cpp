#include "relay/http/billing_routes.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/record.hpp"
#include "relay/http/billing_statement.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/payment_routes.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/cashier.hpp"
#include "relay/services/cashier_flows.hpp"
#include "relay/services/errors.hpp"
#include "relay/services/plan_service.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::http {
namespace {

using platform::refuse;
using platform::Request;
using platform::Response;
using services::AnswerContext;

constexpr std::string_view kStatementFilePrefix = "tessaron-billing-";
constexpr std::string_view kStatementEntitlement = "billing_statement_export";
constexpr std::int64_t kMicrosPerYuan = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

struct StatementQuery {
  std::optional<std::string> month;
  std::string format = "json";
  static const protocol::RecordDescriptor& descriptor();
};

bool is_month_shape(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

const protocol::RecordDescriptor& StatementQuery::descriptor() {
  using R = StatementQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "StatementQuery",
      {protocol::field<&R::month>("month").has_default().pattern("^\\d{4}-\\d{2}$", is_month_shape),
       protocol::field<&R::format>("format").has_default().one_of({"json", "csv"})});
  return d;
}

// The signed-in user and the relay account the portal account is linked to.
struct BillingUser {
  store::PortalSessionAccount session;
  std::string account_id;
};

BillingUser require_billing_user(const RelayRuntime& runtime, const Request& request) {
  auto session = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  if (!session.account.linked_account_id || session.account.linked_account_id->empty()) {
    refuse(409, USER_ACCOUNT_NOT_LINKED_DETAIL);
  }
  std::string account_id = *session.account.linked_account_id;
  return {std::move(session), std::move(account_id)};
}

// fn(runtime, user, request[, record]) behind the guard.
template <typename F>
platform::Handler plain(RuntimeSlot& slot, F fn) {
  return [&slot, fn = std::move(fn)](Request& request) {
    const auto held = slot.runtime();
    const BillingUser user = require_billing_user(*held, request);
    return fn(*held, user, request);
  };
}

template <typename Body, typename F>
platform::Handler with_user_body(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    const auto held = slot.runtime();
    const BillingUser user = require_billing_user(*held, request);
    return fn(*held, user, body);
  });
}

std::string_view required_provider(const RelayRuntime& runtime) {
  const auto provider = billing_payment_provider(runtime);
  if (!provider) refuse(503, services::PAYMENT_PROVIDER_NOT_CONFIGURED_DETAIL);
  return *provider;
}

std::string order_key(std::string_view account_id, std::string_view client_key) {
  return std::string(account_id) + ":" + std::string(client_key);
}

// A double click after payment repeats the key: the stored order comes back
// paid, and a second checkout would let the user pay twice. Only a pending
// order goes to the cashier.
protocol::BillingOrderItem with_checkout(const RelayRuntime& runtime, std::string_view provider,
                                         const protocol::BillingOrderItem& order,
                                         std::string_view account_id) {
  if (provider != services::CASHIER_PROVIDER || order.status != store::ORDER_STATUS_PENDING) {
    return order;
  }
  return services::create_cashier_checkout(*runtime.cashier, *runtime.transport, *runtime.store,
                                           order, account_id, cashier_order_description(order));
}

Response create_topup(const RelayRuntime& runtime, const BillingUser& user,
                      const protocol::BillingOrderCreateRequest& body) {
  const std::string_view provider = required_provider(runtime);
  if (std::find(TOPUP_AMOUNTS_MICROS.begin(), TOPUP_AMOUNTS_MICROS.end(), body.amount_micros) ==
      TOPUP_AMOUNTS_MICROS.end()) {
    refuse(422, UNSUPPORTED_TOPUP_AMOUNT_DETAIL);
  }
  const auto order = runtime.store->create_billing_order(
      user.account_id, body.amount_micros, body.currency,
      order_key(user.account_id, body.idempotency_key), provider);
  return Response::record(with_checkout(runtime, provider, order, user.account_id));
}

std::int64_t required_team_seats(const RelayRuntime& runtime, const BillingUser& user) {
  const auto workspace = runtime.store->team_workspace_for_account(user.session.account.id);
  if (!workspace) return store::TEAM_SUBSCRIPTION_MIN_SEATS;
  if (workspace->current_role != store::TEAM_ROLE_OWNER) refuse(409, TEAM_OWNER_ONLY_DETAIL);
  const auto occupied =
      static_cast<std::int64_t>(workspace->members.size() + workspace->invitations.size());
  return std::max(store::TEAM_SUBSCRIPTION_MIN_SEATS, occupied);
}

Response create_subscription(const RelayRuntime& runtime, const BillingUser& user,
                             const protocol::SubscriptionOrderCreateRequest& body) {
  const std::string_view provider = required_provider(runtime);
  if (body.plan_code == plans::PLAN_USER_PRO) {
    if (body.seat_count != 1) refuse(409, PRO_REQUIRES_ONE_SEAT_DETAIL);
  } else {
    const std::int64_t required = required_team_seats(runtime, user);
    if (body.seat_count < required) {
      refuse(409, std::string(TEAM_SEATS_DETAIL_PREFIX) + std::to_string(required) +
                      std::string(TEAM_SEATS_DETAIL_SUFFIX));
    }
  }
  const std::int64_t amount =
      subscription_amount_micros(body.plan_code, body.billing_period, body.seat_count);
  const auto order = runtime.store->create_subscription_order(
      user.account_id, body.plan_code, body.billing_period, body.seat_count, amount,
      protocol::DEFAULT_CURRENCY, order_key(user.account_id, body.idempotency_key), provider);
  return Response::record(with_checkout(runtime, provider, order, user.account_id));
}

Response list_orders(const RelayRuntime& runtime, const BillingUser& user) {
  runtime.store->reconcile_subscription(user.account_id);
  protocol::BillingOrderListResponse answer;
  answer.items =
      runtime.store->billing_orders(user.account_id, store::BILLING_ORDERS_DEFAULT_LIMIT);
  return Response::record(answer);
}

protocol::BillingOrderItem owned_order(const RelayRuntime& runtime, const BillingUser& user,
                                       const Request& request) {
  auto order = runtime.store->billing_order(user.account_id, request.param("order_id"));
  if (!order) refuse(404, services::BILLING_ORDER_NOT_FOUND_DETAIL);
  return std::move(*order);
}

Response retry_checkout(const RelayRuntime& runtime, const BillingUser& user,
                        const Request& request) {
  const auto order = owned_order(runtime, user, request);
  if (order.provider != services::CASHIER_PROVIDER) refuse(409, ORDER_NOT_CASHIER_DETAIL);
  return Response::record(
      with_checkout(runtime, services::CASHIER_PROVIDER, order, user.account_id));
}

Response refund_cashier_order(const RelayRuntime& runtime, const BillingUser& user,
                              const Request& request) {
  const std::string order_id(request.param("order_id"));
  const auto checked = runtime.store->validate_verified_billing_refund(user.account_id, order_id,
                                                                       services::CASHIER_PROVIDER);
  if (checked.status == store::ORDER_STATUS_REFUNDED) return Response::record(checked);
  // An order never bound to a cashier order (paid through the adapter
  // route) cannot be refunded by the cashier; preparing it first would hold
  // a top-up's credit with no way to release it.
  if (protocol::ascii_trim(checked.provider_order_id.value_or("")).empty()) {
    refuse(409, services::CASHIER_ORDER_NOT_LINKED_DETAIL);
  }
  const auto prepared = runtime.store->prepare_verified_billing_refund(user.account_id, order_id,
                                                                       services::CASHIER_PROVIDER);
  return Response::record(services::create_cashier_refund(
      *runtime.cashier, *runtime.transport, *runtime.store, prepared, user.account_id));
}

using DevelopmentStep = protocol::BillingOrderItem (store::RelayStore::*)(std::string_view,
                                                                          std::string_view);

platform::Handler development_route(RuntimeSlot& slot, DevelopmentStep step,
                                    std::string_view disabled_detail) {
  return plain(slot, [step, disabled_detail](const RelayRuntime& runtime, const BillingUser& user,
                                             const Request& request) {
    if (!development_billing_enabled(runtime.settings)) refuse(503, disabled_detail);
    return Response::record(
        (runtime.store.get()->*step)(user.account_id, request.param("order_id")));
  });
}

Response billing_statement(const RelayRuntime& runtime, const BillingUser& user,
                           const StatementQuery& query) {
  runtime.store->reconcile_subscription(user.account_id);
  const auto plan = runtime.plans->account_plan(user.account_id);
  const auto& entitlements = plan.entitlements.get();
  const auto grant = entitlements.find(kStatementEntitlement);
  if (grant == entitlements.end() || *grant != true) {
    refuse(403, STATEMENT_EXPORT_NOT_ALLOWED_DETAIL);
  }
  const std::int64_t now = runtime.clock->unix_seconds();
  const auto window = billing_month_window(query.month, now);
  ensure_user_billing(runtime, user.account_id);
  const auto data =
      runtime.store->billing_statement(user.account_id, window.starts_at, window.ends_at);
  const StatementSigner signer{runtime.report_signing_private_key, runtime.report_key_id,
                               runtime.report_signing_public_key,
                               runtime.report_signing_persistent};
  const auto statement = build_user_billing_statement(data, user.account_id, window, now, signer);
  const std::string file = std::string(kStatementFilePrefix) + window.month;
  Response response =
      query.format == "csv"
          ? Response::bytes(build_user_billing_statement_csv(statement), "text/csv; charset=utf-8")
          : Response::bytes(safe_report_json(statement), "application/json");
  response.attachment(file + (query.format == "csv" ? ".csv" : ".json"));
  response.header("Cache-Control", "no-store");
  return response;
}

std::int64_t period_price(const SubscriptionPrices& price, std::string_view billing_period) {
  return billing_period == store::BILLING_PERIOD_YEARLY ? price.yearly : price.monthly;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string month_text(std::int64_t year, std::int64_t month) {
  std::string out = std::to_string(year);
  out.insert(0, 4 - std::min<std::size_t>(4, out.size()), '0');
  out += month < 10 ? "-0" : "-";
  out += std::to_string(month);
  return out;
}

std::int64_t number_of(std::string_view digits) {
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

std::optional<std::string_view> billing_payment_provider(const RelayRuntime& runtime) {
  if (development_billing_enabled(runtime.settings))
    return store::PAYMENT_PROVIDER_DEVELOPMENT_DEMO;
  if (runtime.cashier && runtime.cashier->available()) return services::CASHIER_PROVIDER;
  return std::nullopt;
}

std::string_view billing_payment_mode(const RelayRuntime& runtime) {
  return billing_payment_provider(runtime).value_or(PAYMENT_MODE_UNAVAILABLE);
}

std::int64_t subscription_amount_micros(std::string_view plan_code, std::string_view billing_period,
                                        std::int64_t seat_count) {
  if (plan_code != plans::PLAN_USER_TEAM) {
    return period_price(PRO_SUBSCRIPTION_PRICE_MICROS, billing_period);
  }
  std::int64_t amount = 0;
  if (__builtin_mul_overflow(period_price(TEAM_SUBSCRIPTION_PRICE_MICROS, billing_period),
                             seat_count, &amount)) {
    throw store::ValueError("subscription amount is too large");
  }
  return amount;
}

std::string cashier_order_description(const protocol::BillingOrderItem& order) {
  if (order.order_type != store::ORDER_TYPE_SUBSCRIPTION) {
    return "Tessaron AI 统一额度充值 ¥" + std::to_string(order.amount_micros / kMicrosPerYuan);
  }
  const bool team = order.plan_code == plans::PLAN_USER_TEAM;
  std::string text = "Tessaron AI ";
  text += team ? "团队版" : "专业版";
  text += order.billing_period == store::BILLING_PERIOD_YEARLY ? "年付" : "月付";
  if (team) text += " · " + std::to_string(order.seat_count.value_or(1)) + " 席";
  return text;
}

BillingMonthWindow billing_month_window(std::optional<std::string_view> month, std::int64_t now) {
  std::int64_t year = 0;
  std::int64_t number = 0;
  if (!month) {
    // The civil date of `now`, by the inverse of days_from_civil.
    const std::int64_t days = (now >= 0 ? now : now - (kSecondsPerDay - 1)) / kSecondsPerDay;
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    number = mp < 10 ? mp + 3 : mp - 9;
    year = yoe + era * 400 + (number <= 2 ? 1 : 0);
  } else {
    const std::size_t dash = month->find('-');
    year = number_of(month->substr(0, dash));
    number = number_of(month->substr(dash + 1));
  }
  const std::int64_t next_year = number == 12 ? year + 1 : year;
  const std::int64_t next_month = number == 12 ? 1 : number + 1;
  if (year < 1 || number < 1 || number > 12 || next_year > 9999) {
    refuse(422, INVALID_BILLING_MONTH_DETAIL);
  }
  return {.month = month_text(year, number),
          .starts_at = days_from_civil(year, number, 1) * kSecondsPerDay,
          .ends_at = days_from_civil(next_year, next_month, 1) * kSecondsPerDay};
}

void register_billing_routes(platform::Router& router, RuntimeSlot& slot) {
  // A missing order reads as every money route words it; the cashier
  // routes wait on the cashier.
  const auto answers =
      answers_as(AnswerContext::kPortalUser, services::BILLING_ORDER_NOT_FOUND_DETAIL);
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
  router.get("/v1/portal/user/billing/orders",
             plain(slot, [](const RelayRuntime& runtime, const BillingUser& user,
                            const Request&) { return list_orders(runtime, user); }),
             answers);
  router.post("/v1/portal/user/billing/subscriptions",
              with_user_body<protocol::SubscriptionOrderCreateRequest>(slot, create_subscription),
              cashier_call);
  router.post("/v1/portal/user/billing/orders/{order_id}/checkout", plain(slot, retry_checkout),
              cashier_call);
  router.post("/v1/portal/user/billing/orders/{order_id}/refund", plain(slot, refund_cashier_order),
              cashier_call);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-activate-subscription",
              development_route(slot, &store::RelayStore::activate_development_subscription_order,
                                DEVELOPMENT_PAYMENT_DISABLED_DETAIL),
              answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-refund-subscription",
              development_route(slot, &store::RelayStore::refund_development_subscription_order,
                                DEVELOPMENT_REFUND_DISABLED_DETAIL),
              answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-pay",
              development_route(slot, &store::RelayStore::complete_development_billing_order,
                                DEVELOPMENT_PAYMENT_DISABLED_DETAIL),
              answers);
  router.post("/v1/portal/user/billing/orders/{order_id}/development-refund",
              development_route(slot, &store::RelayStore::refund_development_billing_order,
                                DEVELOPMENT_REFUND_DISABLED_DETAIL),
              answers);
}

}  // namespace tessaron::relay::http
