// Orders and subscriptions: idempotent creation, the order state machine
// with its append-only event trail, development and verified payments and
// refunds, subscription expiry and plan alignment, and the operator's
// reconciliation of orders against the ledger.
//
// Every operation that changes an order begins with BEGIN IMMEDIATE: its
// status checks and the conditional update that follows them then see no
// other writer, so a concurrent duplicate reads the first one's result
// instead of writing a second transition (or failing on the unique key).

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/random_source.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"
#include "relay/plans/plans.hpp"
#include "relay/store/billing_internal.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/credit_internal.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tenants.hpp"

namespace tessaron::relay::store {

namespace {

using billing_detail::ORDER_COLUMNS;
using billing_detail::order_item;
using billing_detail::order_row;
using billing_detail::seat_count_or_one;
using credit_detail::checked_add;
using nlohmann::json;
using protocol::BillingOrderItem;

// A provider's clock may run somewhat ahead of ours; a payment dated further
// ahead than this is no payment that has happened.
constexpr std::int64_t PAYMENT_EVENT_MAX_AHEAD_SECONDS = 86'400;

// The welcome grant is booked in this currency whatever currency the subscription was ordered in,
// because pay_subscription_db takes it from here and not from the order.
constexpr std::string_view WELCOME_CREDIT_CURRENCY = "CNY";
constexpr std::string_view WELCOME_CREDIT_DESCRIPTION = "首次订阅模型体验额度";
// This text and the four after it are prefixes: append_order_entry puts the order id straight
// behind them, which is why each ends in a separator. The welcome text above is stored whole,
// without an order id.
constexpr std::string_view DEVELOPMENT_TOPUP_DESCRIPTION = "开发演示充值 · ";
constexpr std::string_view VERIFIED_TOPUP_DESCRIPTION = "支付到账 · ";
constexpr std::string_view DEVELOPMENT_REFUND_DESCRIPTION = "开发演示退款 · ";
constexpr std::string_view REFUND_HOLD_DESCRIPTION = "退款处理中 · ";
constexpr std::string_view VERIFIED_REFUND_DESCRIPTION = "统一收银台退款 · ";

// These are the fixed detail texts of a reconciliation. A top-up that does not match has no
// constant here, because reconcile builds its text from the three amounts it compared.
constexpr std::string_view DETAIL_AWAITING_PAYMENT = "等待支付结果";
constexpr std::string_view DETAIL_TOPUP_MATCHED = "订单与额度流水一致";
constexpr std::string_view DETAIL_SUBSCRIPTION_MATCHED = "订阅状态与事件一致";
constexpr std::string_view DETAIL_SUBSCRIPTION_MISMATCH = "缺少对应订阅状态或支付事件";

// Both random ids of this code use this length: order ids, which start with "ord_", and order
// event ids, which start with "ore_".
constexpr std::size_t ID_RANDOM_BYTES = 12;

// The key depends on the order id alone, so the development payment and the verified payment of
// one order arrive at the same key: order ord_1 gives "billing-order-paid:ord_1". With another
// prefix, an entry already in the ledger would no longer share its key with a repeat for the same
// order.
std::string paid_ledger_key(std::string_view order_id) {
  return "billing-order-paid:" + std::string(order_id);
}
// Names the entry of a refund that goes straight from paid to refunded, by the development
// provider or by a verified refund that was not prepared first.
std::string refunded_ledger_key(std::string_view order_id) {
  return "billing-order-refunded:" + std::string(order_id);
}
// Names the entry that takes the credit when a verified refund is prepared. Completing that refund
// adds no second entry, so this key, not the refunded one, is where a prepared refund is found in
// the ledger.
std::string refund_held_ledger_key(std::string_view order_id) {
  return "billing-order-refund-held:" + std::string(order_id);
}

// " Development_Demo " becomes "development_demo". Refunds and payment events compare this form
// with the provider on the order, which the create operations store exactly as given, so an order
// has to be created with a trimmed, lower-case provider name for the two to match.
std::string normalize_provider(std::string_view provider) {
  return protocol::ascii_lower(protocol::ascii_trim(provider));
}

// A missing plan code and the free plan both give false. The paths that pay a subscription test
// this first, because pay_subscription_db copies the order's plan code to the account without
// looking at it.
bool is_subscription_plan(const std::optional<std::string>& plan) {
  return plan && (*plan == plans::PLAN_USER_PRO || *plan == plans::PLAN_USER_TEAM);
}

// The two type tests are not complements: an order whose type is neither of the known ones fails
// both, and the refund and payment paths refuse it in a last branch of their own.
bool is_topup(const BillingOrderRow& order) {
  return order.item.order_type == ORDER_TYPE_CREDIT_TOPUP;
}
bool is_subscription(const BillingOrderRow& order) {
  return order.item.order_type == ORDER_TYPE_SUBSCRIPTION;
}

// A paid subscription without an expiry has no time left.
bool subscription_ended(const BillingOrderRow& order, std::int64_t now) {
  return order.item.subscription_expires_at.value_or(0) <= now;
}

// A period counts as yearly only on an exact match; a missing or different value gets the monthly
// length. The lengths are fixed, 365 days and 30 days, not calendar steps. The CASE in
// move_back_stacked_subscriptions_db repeats this choice in SQL and has to be changed together
// with it.
std::int64_t subscription_period_seconds(const std::optional<std::string>& period) {
  return period == BILLING_PERIOD_YEARLY ? YEARLY_SUBSCRIPTION_SECONDS
                                         : MONTHLY_SUBSCRIPTION_SECONDS;
}

// Valid UTF-8 of at most `limit` characters.
bool within_characters(std::string_view text, std::size_t limit) {
  // The count goes up in the loop header, after a whole character was stepped over, while the
  // position moves by that character's bytes, so a three-byte character counts once.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto step = protocol::next_utf8_step(text, at);
    // The limit is tested when one more character begins. With a limit of 2, "ab" leaves the loop
    // at a count of 2 and passes, while "abc" finds the count already at 2 when it reaches the "c"
    // and fails. Empty text passes, so the caller tests for that itself.
    if (!step.valid || count == limit) return false;
    at += step.length;
  }
  return true;
}

// An absent value becomes a JSON null and its key stays in the metadata, so events of one kind
// have the same set of keys whether or not the order holds the value.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The account is part of the search, so another account's order looks the same to the caller as an
// order that does not exist.
std::optional<BillingOrderRow> find_order(Connection& db, std::string_view tenant_id,
                                          std::string_view order_id) {
  const auto row = db.query_one(
      "SELECT " + ORDER_COLUMNS + " FROM billing_orders WHERE order_id = ?1 AND tenant_id = ?2",
      {order_id, tenant_id});
  if (!row) return std::nullopt;
  return order_row(*row);
}

// Searches without the account. It serves rereads of an order whose row was just written and
// payment events, which name an order but no account; operations called for an account go through
// find_order or owned_order.
std::optional<BillingOrderRow> find_order_by_id(Connection& db, std::string_view order_id) {
  const auto row = db.query_one(
      "SELECT " + ORDER_COLUMNS + " FROM billing_orders WHERE order_id = ?1", {order_id});
  if (!row) return std::nullopt;
  return order_row(*row);
}

// Turns a missing order into an exception, so the operations built on it can use the row without a
// test. An order of another account ends in the same NotFoundError, carrying just the order id
// that was asked for.
BillingOrderRow owned_order(Connection& db, std::string_view tenant_id, std::string_view order_id) {
  auto order = find_order(db, tenant_id, order_id);
  if (!order) throw NotFoundError(std::string(order_id));
  return std::move(*order);
}

// The order as this transaction left it; `missing` names what was not
// persisted when it cannot be read back.
BillingOrderItem reread(Connection& db, std::string_view order_id, std::string_view missing) {
  // The steps before this change the table and leave the order they were given as it was read, so
  // answering with that struct would show the old status and times.
  auto order = find_order_by_id(db, order_id);
  if (!order) throw InternalError(std::string(missing));
  return std::move(order->item);
}

// The key is looked up over all accounts, not within one. The create operations therefore compare
// the account of the row found before they hand it back, and a key another account has used ends
// in a conflict.
std::optional<BillingOrderRow> find_order_by_key(Connection& db, std::string_view key) {
  const auto row = db.query_one(
      "SELECT " + ORDER_COLUMNS + " FROM billing_orders WHERE idempotency_key = ?1", {key});
  if (!row) return std::nullopt;
  return order_row(*row);
}

// An absent from_status is stored as NULL and marks the event of the order's creation; later
// events get theirs from transition. The to_status and created_at written here are read again:
// reconciliation looks for an event that led to the present status, and subscription_stopped_at
// for the time a refund was prepared.
void write_order_event(Connection& db, platform::RandomSource& random, std::string_view order_id,
                       std::string_view tenant_id, std::optional<std::string_view> from_status,
                       std::string_view to_status, std::string_view provider, const json& metadata,
                       std::int64_t now) {
  db.execute(
      "INSERT INTO billing_order_events (event_id, order_id, tenant_id, from_status, to_status, "
      "provider, metadata_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {"ore_" + random.hex(ID_RANDOM_BYTES), order_id, tenant_id,
       from_status ? Value(*from_status) : Value(), to_status, provider,
       protocol::canonical_json_text(metadata), now});
}

// Columns a status change sets besides status and updated_at; absent ones
// keep their value.
struct TransitionColumns {
  // The empty initialisers let a caller name just the columns it sets, as in {.refunded_at = now}.
  // An absent value means "leave it", so a stored value cannot be cleared to NULL through this
  // struct.
  std::optional<std::int64_t> paid_at{};
  std::optional<std::int64_t> refunded_at{};
  std::optional<std::int64_t> subscription_expires_at{};
  std::optional<std::string> provider_reference_hash{};
};

// Moves the order from the status it was read in to `to_status` and writes
// the one event of that change. The update is conditional on the status
// read: when it changes no row, nothing is written and `conflict` is the
// refusal.
void transition(Connection& db, platform::RandomSource& random, const BillingOrderRow& order,
                std::string_view to_status, const TransitionColumns& set, const json& metadata,
                std::int64_t now, StoreRefusal conflict) {
  // An absent column is bound as NULL, and COALESCE then falls back to the stored value. A refund
  // that sets just refunded_at therefore leaves paid_at and the subscription's expiry in the row.
  const auto changed = db.execute(
      "UPDATE billing_orders SET status = ?3, updated_at = ?4, paid_at = COALESCE(?5, paid_at), "
      "refunded_at = COALESCE(?6, refunded_at), "
      "subscription_expires_at = COALESCE(?7, subscription_expires_at), "
      "provider_reference_hash = COALESCE(?8, provider_reference_hash) "
      "WHERE order_id = ?1 AND status = ?2",
      {order.item.order_id, order.item.status, to_status, now, set.paid_at, set.refunded_at,
       set.subscription_expires_at, set.provider_reference_hash});
  // The refusal comes before the event is written, so the trail holds no change that did not
  // happen. It has to be an exception: some callers have already appended a ledger entry in this
  // transaction and must not go on to return an order.
  if (changed != 1) throw ValueError(conflict);
  write_order_event(db, random, order.item.order_id, order.tenant_id, order.item.status, to_status,
                    order.item.provider, metadata, now);
}

// The caller gives the change with its sign: a top-up is positive, a refund or a hold negative.
// For an order of 5,000,000 micros the payment passes 5,000,000 and the refund -5,000,000, and the
// order's own currency is used for both.
void append_order_entry(Connection& db, platform::RandomSource& random,
                        const BillingOrderRow& order, std::string_view entry_type,
                        std::int64_t delta, std::string key, std::string_view description,
                        json metadata, std::int64_t now) {
  NewCreditEntry entry;
  entry.tenant_id = order.tenant_id;
  entry.idempotency_key = std::move(key);
  entry.entry_type = std::string(entry_type);
  entry.delta_available_micros = delta;
  entry.currency = order.item.currency;
  entry.description = std::string(description) + order.item.order_id;
  entry.metadata = std::move(metadata);
  entry.created_at = now;
  append_credit_entry_db(db, random, now, entry);
}

// The refund takes the whole amount back, so credit already spent or held
// for a running call must not be refunded.
void require_refundable_credit(Connection& db, const BillingOrderRow& order, std::int64_t now) {
  // Runs before the reserved amount is read below, so that a preauthorization that has run out
  // does not count against the refund.
  expire_credit_preauthorizations_db(db, now);
  // No credit account has nothing to refund from; the check must not
  // create one.
  const auto account = db.query_one(
      "SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {order.tenant_id});
  // With 10,000,000 available and 4,000,000 reserved, 6,000,000 can be refunded: an order of
  // 6,000,000 passes and one of 8,000,000 is refused. If more is reserved than available, the
  // result is held at zero.
  const std::int64_t spendable =
      account ? std::max<std::int64_t>(0, account->integer("available_micros") -
                                              reserved_micros_db(db, order.tenant_id))
              : 0;
  if (spendable < order.item.amount_micros) {
    throw ValueError(StoreRefusal::RefundSpendableInsufficient);
  }
}

// The development operations write no payment event that could confirm them, so they are kept to
// orders created under the development provider. The stored name is compared as it is, without
// being trimmed or lowered.
void require_development_provider(const BillingOrderRow& order) {
  if (order.item.provider != PAYMENT_PROVIDER_DEVELOPMENT_DEMO) {
    throw ValueError(StoreRefusal::ProviderNotDevelopment);
  }
}

void require_development_topup(const BillingOrderRow& order) {
  require_development_provider(order);
  if (!is_topup(order)) throw ValueError(StoreRefusal::NotACreditTopup);
}

// The development provider's payment and refund of a top-up: one step
// from `from_status` to `to_status` with its ledger entry.
struct DevelopmentTopupStep {
  // A step starts from this one status. An order already in to_status is answered unchanged, and
  // any other status raises the refusal below.
  std::string_view from_status;
  std::string_view to_status;
  StoreRefusal refusal;  // for any status but these two
  std::string_view entry_type;
  // Beyond the sign of the ledger entry, a negative value makes the step a refund:
  // development_topup_step then checks the spendable credit first and sets refunded_at instead of
  // paid_at.
  int sign;  // of the entry's change
  // The key contains the order id, which is not known when the constant step is defined, so the
  // step holds the function that builds it.
  std::string (*ledger_key)(std::string_view order_id);
  std::string_view description;
  // Raised by transition when its update changes no row, as distinct from the refusal above, which
  // answers a status seen when the order was read.
  StoreRefusal conflict;
  std::string_view missing;
};

BillingOrderItem development_topup_step(Connection& db, platform::RandomSource& random,
                                        std::string_view tenant_id, std::string_view order_id,
                                        std::int64_t now, const DevelopmentTopupStep& step) {
  // Reads the order within the caller's transaction, checks it, appends the ledger entry and then
  // moves the status. Payment and refund differ only in the values of the step.
  const auto order = owned_order(db, tenant_id, order_id);
  require_development_topup(order);
  // This test comes before the one for from_status, so repeating a finished payment or refund
  // gives back the order and adds neither a ledger entry nor an event.
  if (order.item.status == step.to_status) return order.item;
  if (order.item.status != step.from_status) throw ValueError(step.refusal);
  const bool refund = step.sign < 0;
  if (refund) require_refundable_credit(db, order, now);
  // One key serves twice: it identifies the ledger entry and goes into the metadata of the order
  // event, so the event can be traced to the entry that moved the credit.
  const std::string key = step.ledger_key(order.item.order_id);
  append_order_entry(
      db, random, order, step.entry_type, step.sign * order.item.amount_micros, key,
      step.description,
      {{"order_id", order.item.order_id}, {"provider", PAYMENT_PROVIDER_DEVELOPMENT_DEMO}}, now);
  transition(db, random, order, step.to_status,
             refund ? TransitionColumns{.refunded_at = now} : TransitionColumns{.paid_at = now},
             {{"ledger_idempotency_key", key}}, now, step.conflict);
  return reread(db, order.item.order_id, step.missing);
}

// The expiry must lie after now: one equal to now has ended, as in subscription_ended. A NULL
// expiry fails the comparison and is left out, and so is a subscription whose refund is being
// prepared, since its status is no longer paid. The order id settles equal expiries, in the same
// direction as in reconcile_subscription.
std::optional<BillingOrderRow> valid_subscription(Connection& db, std::string_view tenant_id,
                                                  std::int64_t now) {
  const auto row =
      db.query_one("SELECT " + ORDER_COLUMNS +
                       " FROM billing_orders WHERE tenant_id = ?1 AND order_type = 'subscription' "
                       "AND status = 'paid' AND subscription_expires_at > ?2 "
                       "ORDER BY subscription_expires_at DESC, order_id DESC LIMIT 1",
                   {tenant_id, now});
  if (!row) return std::nullopt;
  return order_row(*row);
}

// SQLite counts a row that an UPDATE matches even when the value stays the same, so setting the
// plan an account already has still gives 1. A count of zero means that there is no such account.
void set_plan(Connection& db, std::string_view tenant_id, std::string_view plan_code) {
  if (db.execute("UPDATE tenants SET plan_code = ?2 WHERE tenant_id = ?1",
                 {tenant_id, plan_code}) != 1) {
    throw NotFoundError(std::string(tenant_id));
  }
}

// Built from the order as read before its refund, so the event records the expiry the subscription
// had then.
json subscription_refund_metadata(const BillingOrderRow& order) {
  return {{"order_type", order.item.order_type},
          {"plan_code", optional_json(order.item.plan_code)},
          {"seat_count", seat_count_or_one(order.item)},
          {"subscription_expires_at", optional_json(order.item.subscription_expires_at)}};
}

// Checks shared by the verified refund's check and preparation. Gives
// true when the order is already refunded or being refunded: the caller
// answers it unchanged.
bool check_verified_refund(Connection& db, const BillingOrderRow& order, std::string_view provider,
                           std::int64_t now) {
  // The provider is compared before the status, so naming the wrong provider is refused even for
  // an order that is already refunded.
  if (order.item.provider != normalize_provider(provider)) {
    throw ValueError(StoreRefusal::RefundProviderMismatch);
  }
  if (order.item.status == ORDER_STATUS_REFUNDED ||
      order.item.status == ORDER_STATUS_REFUND_PENDING) {
    return true;
  }
  if (order.item.status != ORDER_STATUS_PAID) {
    throw ValueError(StoreRefusal::OnlyPaidOrdersRefundable);
  }
  // What makes an order refundable depends on its type: a top-up needs its whole amount still
  // spendable, a subscription needs time left. A type that is neither is refused, not passed
  // through.
  if (is_topup(order)) {
    require_refundable_credit(db, order, now);
  } else if (is_subscription(order)) {
    if (subscription_ended(order, now)) {
      throw ValueError(StoreRefusal::ExpiredSubscriptionNotRefundable);
    }
  } else {
    throw ValueError(StoreRefusal::OrderTypeNotRefundable);
  }
  // The order is paid and may be refunded as far as this transaction can see; nothing has moved
  // its status yet.
  return false;
}

// The same table gives the column names of the SELECT in find_payment_event and the fields they
// are read into, so a column added here reaches both at once. The INSERT in
// apply_verified_payment_event spells out its own list.
const TableColumns kPaymentEventColumns{
    column("provider", &protocol::PaymentAdapterEventItem::provider),
    column("provider_event_id_hash", &protocol::PaymentAdapterEventItem::provider_event_id_hash),
    column("event_type", &protocol::PaymentAdapterEventItem::event_type),
    column("order_id", &protocol::PaymentAdapterEventItem::order_id),
    column("amount_micros", &protocol::PaymentAdapterEventItem::amount_micros),
    column("currency", &protocol::PaymentAdapterEventItem::currency),
    column("provider_reference_hash", &protocol::PaymentAdapterEventItem::provider_reference_hash),
    column("payload_hash", &protocol::PaymentAdapterEventItem::payload_hash),
    column("resulting_order_status", &protocol::PaymentAdapterEventItem::resulting_order_status),
    column("occurred_at", &protocol::PaymentAdapterEventItem::occurred_at),
    column("created_at", &protocol::PaymentAdapterEventItem::created_at),
};

// The provider is part of the search, so two providers may use the same event id without one being
// taken for a repeat of the other.
std::optional<protocol::PaymentAdapterEventItem> find_payment_event(
    Connection& db, std::string_view provider, std::string_view event_id_hash) {
  const auto row = db.query_one(
      "SELECT " + kPaymentEventColumns.list() +
          " FROM payment_adapter_events WHERE provider = ?1 AND provider_event_id_hash = ?2",
      {provider, event_id_hash});
  if (!row) return std::nullopt;
  return kPaymentEventColumns.read(*row);
}

// --- Reconciliation ---

// What one order is reconciled against.
struct ReconciliationInputs {
  // Both sums are in micros and positive in the normal case: refunds and holds are stored as
  // negative changes and negated when they are summed.
  std::int64_t credited = 0;
  std::int64_t refunded = 0;
  std::int64_t provider_event_count = 0;
  // Decides the result for subscriptions; for top-ups reconciled does not look at it, and the
  // listing's SQL gives 0 there.
  bool has_current_status_event = false;
};

// The columns of an order its reconciliation reads.
struct OrderFacts {
  // The text members are views and own nothing. They point into an order item or a result row,
  // which has to stay alive and in place for as long as the facts are used.
  std::string_view tenant_id;
  std::string_view order_id;
  std::string_view order_type;
  std::string_view status;
  std::string_view provider;
  std::int64_t amount_micros = 0;
};

OrderFacts facts_of(const protocol::BillingOrderItem& item, std::string_view tenant_id) {
  return {tenant_id,   item.order_id, item.order_type,
          item.status, item.provider, item.amount_micros};
}

enum class Reconciled { pending, matched, mismatch };

// This one rule serves the single-order check, the operator's listing and the summary; they differ
// only in how they gather the inputs.
Reconciled reconciled(const OrderFacts& order, const ReconciliationInputs& in) {
  // Pending is decided before any figures are compared, so an order waiting for payment is not
  // reported as a mismatch for having no ledger entry.
  if (order.status == ORDER_STATUS_PENDING) return Reconciled::pending;
  // The development operations write no row to payment_adapter_events, so their orders count as
  // confirmed without one. Any other provider needs at least one event.
  const bool provider_confirmed =
      order.provider == PAYMENT_PROVIDER_DEVELOPMENT_DEMO || in.provider_event_count > 0;
  if (order.order_type == ORDER_TYPE_CREDIT_TOPUP) {
    // A refund being prepared already has its hold in the ledger, so the amount is expected back
    // in that status too. For a top-up of 5,000,000, paid needs 5,000,000 credited and 0 refunded,
    // while refund_pending and refunded need 5,000,000 of each.
    const bool refund_expected =
        order.status == ORDER_STATUS_REFUNDED || order.status == ORDER_STATUS_REFUND_PENDING;
    const std::int64_t expected_refund = refund_expected ? order.amount_micros : 0;
    return in.credited == order.amount_micros && in.refunded == expected_refund &&
                   provider_confirmed
               ? Reconciled::matched
               : Reconciled::mismatch;
  }
  // A subscription's price does not pass through the credit ledger, so it is judged by its trail:
  // some event must have led to the status it has now. An expired one matches through the event
  // reconcile_subscription wrote.
  return in.has_current_status_event && provider_confirmed ? Reconciled::matched
                                                           : Reconciled::mismatch;
}

OrderReconciliation reconcile(const OrderFacts& order, const ReconciliationInputs& in) {
  OrderReconciliation out;
  out.provider_event_count = in.provider_event_count;
  const bool topup = order.order_type == ORDER_TYPE_CREDIT_TOPUP;
  switch (reconciled(order, in)) {
    case Reconciled::pending:
      out.status = std::string(RECONCILIATION_PENDING);
      out.detail = std::string(DETAIL_AWAITING_PAYMENT);
      break;
    case Reconciled::matched:
      out.status = std::string(RECONCILIATION_MATCHED);
      out.detail = std::string(topup ? DETAIL_TOPUP_MATCHED : DETAIL_SUBSCRIPTION_MATCHED);
      break;
    case Reconciled::mismatch:
      out.status = std::string(RECONCILIATION_MISMATCH);
      // Shows the three figures in micros, in the order ordered, credited and refunded, so that
      // the side that differs can be read off. A paid top-up of 5,000,000 without a ledger entry
      // shows 5000000, 0 and 0.
      out.detail = topup ? "订单 " + std::to_string(order.amount_micros) + "，入账 " +
                               std::to_string(in.credited) + "，退款 " + std::to_string(in.refunded)
                         : std::string(DETAIL_SUBSCRIPTION_MISMATCH);
      break;
  }
  return out;
}

// Whether an order event led to the order's present status, as a column
// of a statement over billing_orders named o. Only subscriptions are
// reconciled by it, so top-ups skip the lookup.
constexpr std::string_view HAS_STATUS_EVENT_COLUMN =
    "CASE WHEN o.order_type = 'credit_topup' THEN 0 ELSE EXISTS (SELECT 1 FROM "
    "billing_order_events e WHERE e.order_id = o.order_id AND e.to_status = o.status) END "
    "AS has_status_event";

// The NUL between the parts keeps different pairs apart: without it, "ab" with "c" and "a" with
// "bc" would both give "abc". ReconciliationSources::inputs puts the same form together in its own
// buffer, so the two have to stay alike.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

// What a listing of orders is reconciled against, read with one statement
// per source however many orders there are: the top-up and refund entries
// summed per account and order, and the payment events counted per order.
// Given the listed orders, only theirs are read (their ids and accounts
// bound as JSON arrays); without, everything. The sums are checked: an
// overflow is a value error.
class ReconciliationSources {
 public:
  ReconciliationSources(Connection& db, const std::vector<OrderFacts>* listed) {
    const auto add_entry = [&](const Row& row) {
      // Entries whose metadata names no order belong to none.
      const auto& order_id = row["order_id"];
      if (!order_id.is_text()) return;
      auto& sums = ledger_[pair_key(row.text("tenant_id"), order_id.text())];
      const std::int64_t delta = row.integer("delta_available_micros");
      // The query lets through three entry types, so whatever is not a top-up here is a refund or
      // a hold. Their changes are negative, and negating them turns -5,000,000 into 5,000,000
      // refunded.
      if (row.text("entry_type") == "topup") {
        sums.first = checked_add(sums.first, delta);
      } else {
        sums.second = checked_add(sums.second, -delta);
      }
    };
    const auto add_count = [&](const Row& row) {
      // Assigning is enough, since GROUP BY gives one row per order.
      payment_events_[row.text("order_id")] = row.integer("n");
    };
    const std::string ledger =
        "SELECT tenant_id, order_id, entry_type, delta_available_micros FROM credit_ledger "
        "WHERE order_id IS NOT NULL AND entry_type IN ('topup', 'refund', 'refund_hold')";
    const std::string payments = "SELECT order_id, COUNT(*) AS n FROM payment_adapter_events";
    // A null list asks for every order, an empty one for none. In the first case the entries are
    // read without building lists of ids.
    if (!listed) {
      db.for_each(ledger, {}, add_entry);
      db.for_each(payments + " GROUP BY order_id", {}, add_count);
      return;
    }
    // Each list is bound as one JSON text, so the statement stays the same and needs no more
    // parameters however many orders are listed. An account with several orders appears several
    // times, which makes no difference to IN.
    json orders = json::array();
    json tenants = json::array();
    for (const auto& order : *listed) {
      orders.push_back(order.order_id);
      tenants.push_back(order.tenant_id);
    }
    const Value tenant_list[] = {protocol::canonical_json_text(tenants)};
    const Value order_list[] = {protocol::canonical_json_text(orders)};
    // The accounts come first because the ledger statement reads them as ?1 and the orders as ?2.
    // The two conditions are independent of each other; it is the key of account and order
    // together that assigns each entry to its order.
    const Value ledger_lists[] = {tenant_list[0], order_list[0]};
    db.for_each(ledger +
                    " AND tenant_id IN (SELECT value FROM json_each(?1)) "
                    "AND order_id IN (SELECT value FROM json_each(?2))",
                ledger_lists, add_entry);
    db.for_each(payments + " WHERE order_id IN (SELECT value FROM json_each(?1)) GROUP BY order_id",
                order_list, add_count);
  }

  // `has_status_event` comes with the order's own row.
  ReconciliationInputs inputs(const OrderFacts& order, bool has_status_event) const {
    ReconciliationInputs in;
    // Has to give the same bytes as pair_key, or the sums stored by the constructor are not found.
    // The buffer is a mutable member, so this const method still writes to the object, and two
    // threads must not call it on the same one at once.
    key_ = order.tenant_id;
    key_.push_back('\0');
    key_.append(order.order_id);
    // An order without entries keeps the zeros of the inputs, which reconciled then compares like
    // any other sums.
    if (const auto it = ledger_.find(key_); it != ledger_.end()) {
      in.credited = it->second.first;
      in.refunded = it->second.second;
    }
    key_.assign(order.order_id);
    if (const auto it = payment_events_.find(key_); it != payment_events_.end()) {
      in.provider_event_count = it->second;
    }
    in.has_current_status_event = has_status_event;
    return in;
  }

 private:
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> ledger_;
  std::unordered_map<std::string, std::int64_t> payment_events_;
  // Reused for lookups, so finding an order allocates nothing.
  mutable std::string key_;
};

}  // namespace

namespace billing_detail {

std::int64_t seat_count_or_one(const protocol::BillingOrderItem& item) {
  return item.seat_count.value_or(1);
}

}  // namespace billing_detail

std::int64_t pay_subscription_db(Connection& db, platform::RandomSource& random,
                                 const BillingOrderRow& order, std::int64_t now) {
  // MAX without GROUP BY gives one row even when no order matches, with a NULL that is read as 0
  // below, so the result can be used without a test. The order being paid is still pending and is
  // not among those counted.
  const auto latest = db.query_one(
      "SELECT MAX(subscription_expires_at) AS latest FROM billing_orders "
      "WHERE tenant_id = ?1 AND order_type = 'subscription' AND status = 'paid'",
      {order.tenant_id});
  // Stacks the new period on the time already paid for. At 1,000 with a latest expiry of 5,000, a
  // monthly order runs from 5,000 to 2,597,000; had the latest ended at 400, it would run from
  // 1,000 to 2,593,000.
  const std::int64_t start = std::max(now, latest->optional_integer("latest").value_or(0));
  const std::int64_t expires_at =
      checked_add(start, subscription_period_seconds(order.item.billing_period));
  // The account gets this plan now, even when the order's own period begins later. The plan code
  // is expected to be present and a subscription plan; both callers check that before they come
  // here.
  set_plan(db, order.tenant_id, order.item.plan_code.value_or(""));
  NewCreditEntry welcome;
  welcome.tenant_id = order.tenant_id;
  // The key names the account and not the order, so each later subscription of the account
  // presents the same key again. That is what ties the grant to the first one; a key with the
  // order id in it would ask for a new grant on every payment.
  welcome.idempotency_key = "subscription-welcome:" + order.tenant_id;
  welcome.entry_type = "grant";
  welcome.delta_available_micros = SUBSCRIPTION_WELCOME_CREDIT_MICROS;
  welcome.currency = std::string(WELCOME_CREDIT_CURRENCY);
  welcome.description = std::string(WELCOME_CREDIT_DESCRIPTION);
  welcome.metadata = json{{"source", "first_subscription"}};
  welcome.created_at = now;
  append_credit_entry_db(db, random, now, welcome);
  return expires_at;
}

namespace {

// A subscription paid while another ran begins at that one's end. The
// refund of the earlier one gives back the time it had left from when it
// stopped counting (all of it when it had not begun), so everything stacked
// at or after its end moves back by that much; a subscription that began
// before its end was not stacked on it.
void move_back_stacked_subscriptions_db(Connection& db, const BillingOrderRow& refunded,
                                        std::int64_t stopped_at, std::int64_t now) {
  // Without an expiry the order held no period, so there is nothing to take back from the others.
  if (!refunded.item.subscription_expires_at) return;
  const std::int64_t end = *refunded.item.subscription_expires_at;
  // The start is not stored and is worked out backwards from the end: a monthly subscription that
  // ends at 3,000,000 began at 408,000.
  const std::int64_t start = end - subscription_period_seconds(refunded.item.billing_period);
  // Continuing that example, stopping at 1,000,000 gives back 2,000,000 seconds, and stopping at
  // 100,000, before the start, gives back the whole 2,592,000. Stopping at or after the end gives
  // zero or less, and nothing moves.
  const std::int64_t removed = end - std::max(stopped_at, start);
  if (removed <= 0) return;
  // A start at or after the refunded end marks an order as stacked. In the example a monthly order
  // ending at 5,592,000 began at 3,000,000, so it moves to 3,592,000 and now begins at 1,000,000,
  // where the refunded one stopped. Orders being refunded move too, because their own refund will
  // later work from their expiry.
  db.execute(
      "UPDATE billing_orders SET subscription_expires_at = subscription_expires_at - ?3, "
      "updated_at = ?4 WHERE tenant_id = ?1 AND order_id <> ?2 AND order_type = 'subscription' "
      "AND status IN ('paid', 'refund_pending') AND subscription_expires_at IS NOT NULL "
      "AND subscription_expires_at - CASE billing_period WHEN ?5 THEN ?6 ELSE ?7 END >= ?8",
      {refunded.tenant_id, refunded.item.order_id, removed, now, BILLING_PERIOD_YEARLY,
       YEARLY_SUBSCRIPTION_SECONDS, MONTHLY_SUBSCRIPTION_SECONDS, end});
}

// When a subscription refunded now stopped counting: at the preparation of
// a cashier refund, else now.
std::int64_t subscription_stopped_at(Connection& db, const BillingOrderRow& order,
                                     std::int64_t now) {
  // Relies on the status the order had when it was read: the caller asks after the row has moved
  // to refunded but passes the struct from before. With the new status the answer would be now,
  // and the time since the preparation would be lost.
  if (order.item.status != ORDER_STATUS_REFUND_PENDING) return now;
  const auto prepared = db.query_one(
      "SELECT MAX(created_at) AS at FROM billing_order_events "
      "WHERE order_id = ?1 AND to_status = ?2",
      {order.item.order_id, ORDER_STATUS_REFUND_PENDING});
  // MAX gives a NULL when no event of the preparation exists, and now is used in its place.
  return prepared ? prepared->optional_integer("at").value_or(now) : now;
}

}  // namespace

void plan_after_subscription_refund_db(Connection& db, std::string_view tenant_id,
                                       std::int64_t now) {
  // The refunded order must have left "paid" and the stacked ones must have been moved back before
  // this runs. Otherwise the search could find the refunded order itself, or judge another one by
  // an expiry it no longer has.
  const auto valid = valid_subscription(db, tenant_id, now);
  const std::string plan =
      valid ? valid->item.plan_code.value_or("") : std::string(plans::PLAN_USER_FREE);
  set_plan(db, tenant_id, plan);
  // Uses the plan just set, so the devices are trimmed to what the account has after the refund.
  trim_devices_by_plan_db(db, tenant_id, plan, now);
}

OrderReconciliation order_reconciliation_db(Connection& db, const BillingOrderRow& order) {
  // Gathers for one order, with three lookups, what ReconciliationSources gathers for many. The
  // entry types and the signs of the sums have to agree in both places, or an order would show one
  // result in a listing and another by itself.
  ReconciliationInputs in;
  // The WHERE clause lets in just three entry types, so everything that is not a top-up counts as
  // refunded. With no entries the sums are NULL, which COALESCE turns into 0, and there is still
  // exactly one row to read.
  const auto ledger = db.query_one(
      "SELECT COALESCE(SUM(CASE WHEN entry_type = 'topup' THEN delta_available_micros "
      "ELSE 0 END), 0) AS credited, COALESCE(SUM(CASE WHEN entry_type = 'topup' THEN 0 "
      "ELSE -delta_available_micros END), 0) AS refunded FROM credit_ledger "
      "WHERE tenant_id = ?1 AND entry_type IN ('topup', 'refund', 'refund_hold') "
      "AND order_id = ?2",
      {order.tenant_id, order.item.order_id});
  in.credited = ledger->integer("credited");
  in.refunded = ledger->integer("refunded");
  in.provider_event_count =
      db.query_one("SELECT COUNT(*) AS n FROM payment_adapter_events WHERE order_id = ?1",
                   {order.item.order_id})
          ->integer("n");
  in.has_current_status_event =
      db.query_one(
            "SELECT 1 AS found FROM billing_order_events WHERE order_id = ?1 "
            "AND to_status = ?2 LIMIT 1",
            {order.item.order_id, order.item.status})
          .has_value();
  return reconcile(facts_of(order.item, order.tenant_id), in);
}

BillingOrderItem RelayStore::create_billing_order(std::string_view tenant_id,
                                                  std::int64_t amount_micros,
                                                  std::string_view currency,
                                                  std::string_view idempotency_key,
                                                  std::string_view provider) {
  if (amount_micros <= 0) throw ValueError(StoreRefusal::BillingOrderAmountNotPositive);
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    // A repeated request is answered with the order as it stands now, which may be paid or
    // refunded by then, and writes nothing. The lookup and the insert share one immediate
    // transaction, so two equal requests cannot both find the key unused.
    if (auto existing = find_order_by_key(db, idempotency_key)) {
      if (existing->tenant_id == tenant_id && existing->item.amount_micros == amount_micros &&
          existing->item.currency == currency) {
        return std::move(existing->item);
      }
      throw ValueError(StoreRefusal::BillingOrderIdempotencyConflict);
    }
    const std::string order_id = "ord_" + random_->hex(ID_RANDOM_BYTES);
    db.execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'credit_topup', ?4, ?5, 'pending', ?6, ?7, ?7)",
        {order_id, tenant_id, idempotency_key, amount_micros, currency, provider, now});
    // The absent from_status marks the start of the trail. The event is written in the transaction
    // of the insert, so the two belong together.
    write_order_event(db, *random_, order_id, tenant_id, std::nullopt, ORDER_STATUS_PENDING,
                      provider, {{"amount_micros", amount_micros}, {"currency", currency}}, now);
    return reread(db, order_id, "billing order was not persisted");
  });
}

BillingOrderItem RelayStore::create_subscription_order(
    std::string_view tenant_id, std::string_view plan_code, std::string_view billing_period,
    std::int64_t seat_count, std::int64_t amount_micros, std::string_view currency,
    std::string_view idempotency_key, std::string_view provider) {
  if (plan_code != plans::PLAN_USER_PRO && plan_code != plans::PLAN_USER_TEAM) {
    throw ValueError(StoreRefusal::UnsupportedSubscriptionPlan);
  }
  if (billing_period != BILLING_PERIOD_YEARLY && billing_period != BILLING_PERIOD_MONTHLY) {
    throw ValueError(StoreRefusal::UnsupportedBillingPeriod);
  }
  // The seat rules depend on the plan: Pro takes exactly one seat, Team takes 5 to 10, so 4 and 11
  // are refused. They are checked before the transaction opens, which means a bad request is
  // refused without taking the write lock.
  if (plan_code == plans::PLAN_USER_PRO && seat_count != 1) {
    throw ValueError(StoreRefusal::ProRequiresOneSeat);
  }
  if (plan_code == plans::PLAN_USER_TEAM &&
      (seat_count < TEAM_SUBSCRIPTION_MIN_SEATS || seat_count > TEAM_MEMBER_LIMIT)) {
    throw ValueError(StoreRefusal::TeamRequiresSeats);
  }
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    if (auto existing = find_order_by_key(db, idempotency_key)) {
      const auto& item = existing->item;
      // A repeat must agree in account, type, plan, period, seats, amount and currency; a
      // difference in any of them is a conflict. A stored order without a seat count compares as
      // one seat.
      if (existing->tenant_id == tenant_id && is_subscription(*existing) &&
          item.plan_code == plan_code && item.billing_period == billing_period &&
          seat_count_or_one(item) == seat_count && item.amount_micros == amount_micros &&
          item.currency == currency) {
        return std::move(existing->item);
      }
      throw ValueError(StoreRefusal::BillingOrderIdempotencyConflict);
    }
    const std::string order_id = "ord_" + random_->hex(ID_RANDOM_BYTES);
    db.execute(
        "INSERT INTO billing_orders (order_id, tenant_id, idempotency_key, order_type, "
        "amount_micros, currency, status, provider, created_at, updated_at, plan_code, "
        "billing_period, seat_count) "
        "VALUES (?1, ?2, ?3, 'subscription', ?4, ?5, 'pending', ?6, ?7, ?7, ?8, ?9, ?10)",
        {order_id, tenant_id, idempotency_key, amount_micros, currency, provider, now, plan_code,
         billing_period, seat_count});
    // Records the terms as they were ordered. The later events of the order repeat some of them,
    // but the amount and the currency are in this one.
    write_order_event(db, *random_, order_id, tenant_id, std::nullopt, ORDER_STATUS_PENDING,
                      provider,
                      {{"order_type", ORDER_TYPE_SUBSCRIPTION},
                       {"plan_code", plan_code},
                       {"billing_period", billing_period},
                       {"seat_count", seat_count},
                       {"amount_micros", amount_micros},
                       {"currency", currency}},
                      now);
    return reread(db, order_id, "subscription order was not persisted");
  });
}

BillingOrderItem RelayStore::complete_development_billing_order(std::string_view tenant_id,
                                                                std::string_view order_id) {
  // Takes a pending top-up to paid with a positive entry. Repeating it on a paid order gives back
  // that order, while a refunded one raises OrderNotPayable.
  static constexpr DevelopmentTopupStep pay{
      .from_status = ORDER_STATUS_PENDING,
      .to_status = ORDER_STATUS_PAID,
      .refusal = StoreRefusal::OrderNotPayable,
      .entry_type = "topup",
      .sign = 1,
      .ledger_key = paid_ledger_key,
      .description = DEVELOPMENT_TOPUP_DESCRIPTION,
      .conflict = StoreRefusal::PaymentTransitionConflict,
      .missing = "paid billing order was not persisted",
  };
  return transaction(TxBegin::immediate, [&](Connection& db) {
    return development_topup_step(db, *random_, tenant_id, order_id, clock_->unix_seconds(), pay);
  });
}

BillingOrderItem RelayStore::refund_development_billing_order(std::string_view tenant_id,
                                                              std::string_view order_id) {
  // The reverse of the payment step, from paid to refunded in one go without a hold in between.
  // The negative sign brings in the check that the whole amount can still be spent.
  static constexpr DevelopmentTopupStep refund{
      .from_status = ORDER_STATUS_PAID,
      .to_status = ORDER_STATUS_REFUNDED,
      .refusal = StoreRefusal::OnlyPaidOrdersRefundable,
      .entry_type = "refund",
      .sign = -1,
      .ledger_key = refunded_ledger_key,
      .description = DEVELOPMENT_REFUND_DESCRIPTION,
      .conflict = StoreRefusal::RefundTransitionConflict,
      .missing = "refunded billing order was not persisted",
  };
  return transaction(TxBegin::immediate, [&](Connection& db) {
    return development_topup_step(db, *random_, tenant_id, order_id, clock_->unix_seconds(),
                                  refund);
  });
}

BillingOrderItem RelayStore::activate_development_subscription_order(std::string_view tenant_id,
                                                                     std::string_view order_id) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    require_development_provider(order);
    // The plan is checked here because the payment below makes the order's plan code the account's
    // plan without a test of its own.
    if (!is_subscription(order) || !is_subscription_plan(order.item.plan_code)) {
      throw ValueError(StoreRefusal::NotASupportedSubscription);
    }
    // Answering a repeat here, before pay_subscription_db, keeps a second call from stacking
    // another period.
    if (order.item.status == ORDER_STATUS_PAID) return order.item;
    if (order.item.status != ORDER_STATUS_PENDING) {
      throw ValueError(StoreRefusal::SubscriptionNotPayable);
    }
    // Payment comes before the transition because the expiry it works out is written by the same
    // update that sets the status to paid.
    const std::int64_t expires_at = pay_subscription_db(db, *random_, order, now);
    transition(db, *random_, order, ORDER_STATUS_PAID,
               {.paid_at = now, .subscription_expires_at = expires_at},
               {{"plan_code", optional_json(order.item.plan_code)},
                {"billing_period", optional_json(order.item.billing_period)},
                {"seat_count", seat_count_or_one(order.item)},
                {"subscription_expires_at", expires_at}},
               now, StoreRefusal::PaymentTransitionConflict);
    return reread(db, order.item.order_id, "subscription activation was not persisted");
  });
}

BillingOrderItem RelayStore::refund_development_subscription_order(std::string_view tenant_id,
                                                                   std::string_view order_id) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    require_development_provider(order);
    if (!is_subscription(order)) throw ValueError(StoreRefusal::NotASubscription);
    if (order.item.status == ORDER_STATUS_REFUNDED) return order.item;
    if (order.item.status != ORDER_STATUS_PAID) {
      throw ValueError(StoreRefusal::OnlyPaidSubscriptionsRefundable);
    }
    // A subscription that has run out is refused even while its stored status is still paid, which
    // lasts until reconcile_subscription marks it expired.
    if (subscription_ended(order, now)) {
      throw ValueError(StoreRefusal::ExpiredSubscriptionNotRefundable);
    }
    // The order of these three steps matters: the subscription first leaves "paid", then those
    // stacked on it move back, and then the plan is chosen from what is valid. There is no
    // preparation here, so the time stopped counting now.
    transition(db, *random_, order, ORDER_STATUS_REFUNDED, {.refunded_at = now},
               subscription_refund_metadata(order), now, StoreRefusal::RefundTransitionConflict);
    move_back_stacked_subscriptions_db(db, order, now, now);
    plan_after_subscription_refund_db(db, order.tenant_id, now);
    return reread(db, order.item.order_id, "refunded subscription order was not persisted");
  });
}

std::optional<BillingOrderItem> RelayStore::reconcile_subscription(std::string_view tenant_id,
                                                                   std::optional<std::int64_t> at) {
  // A caller may give the time to judge by; the same value then decides what has ended and dates
  // the events written below.
  const std::int64_t now = at.value_or(clock_->unix_seconds());
  return transaction(TxBegin::immediate, [&](Connection& db) -> std::optional<BillingOrderItem> {
    const auto tenant =
        db.query_one("SELECT plan_code FROM tenants WHERE tenant_id = ?1", {tenant_id});
    if (!tenant) return std::nullopt;
    // An account holds few subscription orders: one read of all of them
    // answers what has run out, what is valid and whether any exists.
    std::vector<BillingOrderRow> ended;
    std::optional<BillingOrderRow> valid;
    bool any_subscription = false;
    for (const auto& row : db.query("SELECT " + ORDER_COLUMNS +
                                        " FROM billing_orders WHERE tenant_id = ?1 "
                                        "AND order_type = 'subscription'",
                                    {tenant_id})) {
      // Set before the status is looked at, so a pending or refunded order counts as well. It is
      // what later separates an account whose subscriptions are over from one that never had any.
      any_subscription = true;
      auto order = order_row(row);
      if (order.item.status != ORDER_STATUS_PAID || !order.item.subscription_expires_at) continue;
      // Of those still running, the one with the greatest pair of expiry and order id wins. That
      // is the first row of the ORDER BY in valid_subscription, so both choose the same order.
      const auto expires_at = *order.item.subscription_expires_at;
      if (expires_at <= now) {
        ended.push_back(std::move(order));
      } else if (!valid ||
                 std::pair(expires_at, order.item.order_id) >
                     std::pair(*valid->item.subscription_expires_at, valid->item.order_id)) {
        valid = std::move(order);
      }
    }
    // The query gives the orders in no set order. Sorting by expiry, then by id, makes their
    // events appear in the trail in the order in which the subscriptions ran out.
    std::sort(ended.begin(), ended.end(), [](const BillingOrderRow& a, const BillingOrderRow& b) {
      return std::pair(*a.item.subscription_expires_at, a.item.order_id) <
             std::pair(*b.item.subscription_expires_at, b.item.order_id);
    });
    for (const auto& order : ended) {
      // No column is set besides the status and updated_at, so the row keeps the expiry that ended
      // it.
      transition(db, *random_, order, ORDER_STATUS_EXPIRED, {},
                 {{"plan_code", optional_json(order.item.plan_code)},
                  {"subscription_expires_at", optional_json(order.item.subscription_expires_at)}},
                 now, StoreRefusal::ExpiryTransitionConflict);
    }
    std::string plan = tenant->text("plan_code");
    // The plan is written only when it differs from the account's present one.
    if (valid && valid->item.plan_code && *valid->item.plan_code != plan) {
      plan = *valid->item.plan_code;
      set_plan(db, tenant_id, plan);
    } else if (!valid && any_subscription &&
               (plan == plans::PLAN_USER_PRO || plan == plans::PLAN_USER_TEAM)) {
      // Reached when the account has subscription orders but none is valid. An account with a paid
      // plan and no subscription order at all keeps its plan, since nothing here shows that it ran
      // out.
      plan = std::string(plans::PLAN_USER_FREE);
      set_plan(db, tenant_id, plan);
    }
    // Runs even when the plan has not changed, with the plan that is in force after the steps
    // above.
    trim_devices_by_plan_db(db, tenant_id, plan, now);
    if (!valid) return std::nullopt;
    return std::move(valid->item);
  });
}

std::vector<BillingOrderItem> RelayStore::billing_orders(std::string_view tenant_id,
                                                         std::int64_t limit) {
  // A limit of 0 or less becomes 1, and 1,000 becomes 100. The lower bound matters because SQLite
  // reads a negative LIMIT as no limit at all.
  limit = std::clamp<std::int64_t>(limit, 1, BILLING_ORDERS_MAX_LIMIT);
  auto lease = connect();
  std::vector<BillingOrderItem> items;
  const Value params[] = {tenant_id, limit};
  // Orders created in the same second are told apart by their id, so the listing has one fixed
  // order from call to call.
  lease->for_each("SELECT " + ORDER_COLUMNS +
                      " FROM billing_orders WHERE tenant_id = ?1 "
                      "ORDER BY created_at DESC, order_id DESC LIMIT ?2",
                  params, [&](const Row& row) { items.push_back(order_item(row)); });
  return items;
}

std::optional<BillingOrderItem> RelayStore::billing_order(std::string_view tenant_id,
                                                          std::string_view order_id) {
  auto lease = connect();
  auto order = find_order(*lease, tenant_id, order_id);
  if (!order) return std::nullopt;
  return std::move(order->item);
}

std::optional<BillingOrderItem> RelayStore::active_subscription(std::string_view tenant_id) {
  // This is a plain read: a subscription that has run out is left out by its expiry, and its
  // stored status stays as it is. Marking it expired is the work of reconcile_subscription.
  auto lease = connect();
  auto order = valid_subscription(*lease, tenant_id, clock_->unix_seconds());
  if (!order) return std::nullopt;
  return std::move(order->item);
}

BillingOrderItem RelayStore::bind_billing_order_provider_order(std::string_view tenant_id,
                                                               std::string_view order_id,
                                                               std::string_view provider_order_id) {
  const std::string_view id = protocol::ascii_trim(provider_order_id);
  if (id.empty() || !within_characters(id, PROVIDER_ORDER_ID_MAX_CHARS)) {
    throw ValueError(StoreRefusal::ProviderOrderIdInvalid);
  }
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    // The id is bound once. Binding the same one again gives back the order unchanged, and a
    // different one is refused, so a later call cannot point the order at another order of the
    // provider.
    if (order.item.provider_order_id) {
      if (*order.item.provider_order_id != id) {
        throw ValueError(StoreRefusal::ProviderOrderIdConflict);
      }
      return order.item;
    }
    // The account does not appear in this condition because owned_order has checked it in the same
    // transaction.
    db.execute(
        "UPDATE billing_orders SET provider_order_id = ?2, updated_at = ?3 WHERE order_id = ?1",
        {order.item.order_id, id, now});
    return reread(db, order.item.order_id, "billing order provider binding was not persisted");
  });
}

BillingOrderItem RelayStore::validate_verified_billing_refund(std::string_view tenant_id,
                                                              std::string_view order_id,
                                                              std::string_view provider) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    // The result is dropped on purpose: an order already refunded or being refunded is answered as
    // it is, just like one that may be refunded, and what matters here is the exceptions.
    // prepare_verified_billing_refund repeats the check in an immediate transaction, so passing
    // here reserves nothing.
    check_verified_refund(db, order, provider, now);
    return order.item;
  });
}

BillingOrderItem RelayStore::prepare_verified_billing_refund(std::string_view tenant_id,
                                                             std::string_view order_id,
                                                             std::string_view provider) {
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    // True means that the refund is done or under way, and a second preparation must not take the
    // credit again.
    if (check_verified_refund(db, order, provider, now)) return order.item;
    // The credit is taken now, while the provider's refund is still open, so it cannot be spent in
    // the meantime. A subscription's price was not credited, so there is nothing to hold for it.
    if (is_topup(order)) {
      append_order_entry(db, *random_, order, "refund_hold", -order.item.amount_micros,
                         refund_held_ledger_key(order.item.order_id), REFUND_HOLD_DESCRIPTION,
                         {{"order_id", order.item.order_id}, {"provider", order.item.provider}},
                         now);
    }
    // From here on the subscription no longer counts as paid or valid. The time of this event is
    // what subscription_stopped_at later reads as the moment its time stopped running. The
    // account's plan is not touched in this step.
    transition(db, *random_, order, ORDER_STATUS_REFUND_PENDING, {},
               {{"order_type", order.item.order_type}}, now,
               StoreRefusal::RefundTransitionConflict);
    return reread(db, order.item.order_id, "billing refund preparation was not persisted");
  });
}

BillingOrderItem RelayStore::apply_verified_billing_refund(
    std::string_view tenant_id, std::string_view order_id, std::string_view provider,
    std::string_view provider_refund_reference) {
  const std::string normalized_provider = normalize_provider(provider);
  const std::string_view reference = protocol::ascii_trim(provider_refund_reference);
  if (normalized_provider.empty() || reference.empty()) {
    throw ValueError(StoreRefusal::RefundProviderDataIncomplete);
  }
  // The order event records this hash and not the reference itself.
  const std::string reference_hash = hash_secret(reference);
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto order = owned_order(db, tenant_id, order_id);
    if (order.item.provider != normalized_provider) {
      throw ValueError(StoreRefusal::RefundProviderMismatch);
    }
    if (order.item.status == ORDER_STATUS_REFUNDED) return order.item;
    // There are two ways in: straight from paid, where credit and expiry are still to be checked,
    // or from a prepared refund, where that was done in advance.
    const bool still_paid = order.item.status == ORDER_STATUS_PAID;
    if (!still_paid && order.item.status != ORDER_STATUS_REFUND_PENDING) {
      throw ValueError(StoreRefusal::NotAwaitingVerifiedRefund);
    }
    if (is_topup(order)) {
      // A prepared refund already took the amount through its hold entry.
      if (still_paid) {
        require_refundable_credit(db, order, now);
        append_order_entry(db, *random_, order, "refund", -order.item.amount_micros,
                           refunded_ledger_key(order.item.order_id), VERIFIED_REFUND_DESCRIPTION,
                           {{"order_id", order.item.order_id},
                            {"provider", order.item.provider},
                            {"provider_refund_reference_hash", reference_hash}},
                           now);
      }
    } else if (is_subscription(order)) {
      // Only a refund not yet under way is held to the expiry: a prepared
      // one was checked while the subscription was valid, and the provider
      // may well report it done after the end.
      if (still_paid && subscription_ended(order, now)) {
        throw ValueError(StoreRefusal::ExpiredSubscriptionNotRefundable);
      }
    } else {
      throw ValueError(StoreRefusal::OrderTypeNotRefundable);
    }
    // The status moves before the stacked subscriptions and the plan are dealt with below. In the
    // metadata a subscription without a stored seat count shows one seat, while a top-up without
    // one shows null.
    transition(db, *random_, order, ORDER_STATUS_REFUNDED, {.refunded_at = now},
               {{"order_type", order.item.order_type},
                {"plan_code", optional_json(order.item.plan_code)},
                {"seat_count", is_subscription(order) ? json(seat_count_or_one(order.item))
                                                      : optional_json(order.item.seat_count)},
                {"provider_refund_reference_hash", reference_hash}},
               now, StoreRefusal::RefundTransitionConflict);
    if (is_subscription(order)) {
      // The order passed on is the one read at the start, and its old status tells
      // subscription_stopped_at whether the refund was prepared. A refund prepared at 1,000,000
      // and reported done at 1,200,000 gives back the time from 1,000,000.
      move_back_stacked_subscriptions_db(db, order, subscription_stopped_at(db, order, now), now);
      plan_after_subscription_refund_db(db, order.tenant_id, now);
    }
    return reread(db, order.item.order_id, "verified billing refund was not persisted");
  });
}

namespace {

// The stored answer to an event the provider sent again; the same event
// id with other contents is refused.
std::optional<protocol::PaymentAdapterEventResponse> replayed_payment_event(
    Connection& db, const std::string& normalized_provider, const std::string& event_id_hash,
    const std::string& payload_hash) {
  if (auto stored = find_payment_event(db, normalized_provider, event_id_hash)) {
    // The hash covers all the fields of the event, including its time, so resending an event id
    // with another amount or another occurred_at is a conflict and not a repeat.
    if (stored->payload_hash != payload_hash) {
      throw ValueError(StoreRefusal::PaymentEventIdempotencyConflict);
    }
    // The order is read afresh, so a replay shows its status of today, perhaps refunded, while the
    // stored event still names the status it led to.
    auto order = find_order_by_id(db, stored->order_id);
    if (!order) throw InternalError("payment event order is missing");
    protocol::PaymentAdapterEventResponse response;
    response.idempotent_replay = true;
    response.event = std::move(*stored);
    response.order = std::move(order->item);
    return response;
  }
  return std::nullopt;
}

// The order a new payment event pays, once its provider, amount and
// currency match and it still waits for payment.
BillingOrderRow pending_order_for_payment(Connection& db, const std::string& normalized_provider,
                                          const std::string& reference_hash,
                                          std::string_view order_id, std::int64_t amount_micros,
                                          std::string_view currency) {
  // A provider's payment reference can pay one order only. Without this test, the same payment
  // sent under a second event id could pay another order of the same amount.
  if (db.query_one("SELECT 1 AS used FROM payment_adapter_events "
                   "WHERE provider = ?1 AND provider_reference_hash = ?2",
                   {normalized_provider, reference_hash})) {
    throw ValueError(StoreRefusal::PaymentReferenceUsed);
  }
  auto found = find_order_by_id(db, order_id);
  if (!found) throw NotFoundError(std::string(order_id));
  // Provider, amount and currency must each equal the order's, so a payment of part of the amount
  // or of more than it is refused and not booked in part.
  if (found->item.provider != normalized_provider) {
    throw ValueError(StoreRefusal::PaymentProviderMismatch);
  }
  if (found->item.amount_micros != amount_micros) {
    throw ValueError(StoreRefusal::PaymentAmountMismatch);
  }
  if (found->item.currency != currency) throw ValueError(StoreRefusal::PaymentCurrencyMismatch);
  if (found->item.status != ORDER_STATUS_PENDING) {
    throw ValueError(StoreRefusal::OrderNotPendingPayment);
  }
  return std::move(*found);
}

// Does what the payment is for and, for a subscription, puts the new expiry into `paid`. It
// therefore has to run before the transition that writes those columns.
void credit_paid_order(Connection& db, platform::RandomSource& random, const BillingOrderRow& order,
                       TransitionColumns& paid, std::int64_t now) {
  if (is_topup(order)) {
    append_order_entry(db, random, order, "topup", order.item.amount_micros,
                       paid_ledger_key(order.item.order_id), VERIFIED_TOPUP_DESCRIPTION,
                       {{"order_id", order.item.order_id}, {"provider", order.item.provider}}, now);
  } else if (is_subscription(order) && is_subscription_plan(order.item.plan_code)) {
    paid.subscription_expires_at = pay_subscription_db(db, random, order, now);
  } else {
    throw ValueError(StoreRefusal::UnsupportedOrderType);
  }
}

}  // namespace

protocol::PaymentAdapterEventResponse RelayStore::apply_verified_payment_event(
    std::string_view provider, std::string_view provider_event_id, std::string_view event_type,
    std::string_view order_id, std::int64_t amount_micros, std::string_view currency,
    std::string_view provider_reference, std::int64_t occurred_at,
    const std::function<OperatorAuditNote(const protocol::PaymentAdapterEventResponse&)>& note) {
  if (event_type != PAYMENT_EVENT_PAYMENT_SUCCEEDED) {
    throw ValueError(StoreRefusal::UnsupportedPaymentEventType);
  }
  const std::string normalized_provider = normalize_provider(provider);
  if (normalized_provider.empty() || provider_event_id.empty() || provider_reference.empty()) {
    throw ValueError(StoreRefusal::PaymentEventIncomplete);
  }
  const std::int64_t now = clock_->unix_seconds();
  // The first comparison means the subtraction runs only for a time after now. A payment dated
  // exactly 86,400 seconds ahead is accepted, and one dated 86,401 ahead is refused. No bound is
  // set on how old a payment may be.
  if (occurred_at > now && occurred_at - now > PAYMENT_EVENT_MAX_AHEAD_SECONDS) {
    throw ValueError(StoreRefusal::PaymentEventInFuture);
  }
  const std::string event_id_hash = hash_secret(provider_event_id);
  const std::string reference_hash = hash_secret(provider_reference);
  // The normalized provider goes in, so its spelling does not change the hash. Adding, dropping or
  // renaming a field here would change the hash of events already stored, and a resend of one of
  // those would then be refused as a conflict.
  const std::string payload_hash = event_hash({{"provider", normalized_provider},
                                               {"provider_event_id_hash", event_id_hash},
                                               {"event_type", event_type},
                                               {"order_id", order_id},
                                               {"amount_micros", amount_micros},
                                               {"currency", currency},
                                               {"provider_reference_hash", reference_hash},
                                               {"occurred_at", occurred_at}});
  return transaction(TxBegin::immediate, [&](Connection& db) {
    // Replays are answered before the order is checked: after the first delivery the order is no
    // longer pending, so the checks below would refuse a resend that deserves its stored answer.
    if (auto replay =
            replayed_payment_event(db, normalized_provider, event_id_hash, payload_hash)) {
      return std::move(*replay);
    }
    const auto order = pending_order_for_payment(db, normalized_provider, reference_hash, order_id,
                                                 amount_micros, currency);
    // The order's paid_at is the time the event was taken in. The provider's own time is kept
    // beside it in the event row, as occurred_at.
    TransitionColumns paid{.paid_at = now, .provider_reference_hash = reference_hash};
    credit_paid_order(db, *random_, order, paid, now);
    transition(
        db, *random_, order, ORDER_STATUS_PAID, paid,
        {{"provider_event_id_hash", event_id_hash}, {"provider_reference_hash", reference_hash}},
        now, StoreRefusal::PaymentTransitionConflict);
    // Written in the same transaction as the credit and the status change. This row is what later
    // marks a resend as a replay, blocks a second use of the reference and confirms the order in
    // reconciliation.
    db.execute(
        "INSERT INTO payment_adapter_events (provider, provider_event_id_hash, event_type, "
        "order_id, amount_micros, currency, provider_reference_hash, payload_hash, "
        "resulting_order_status, occurred_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'paid', ?9, ?10)",
        {normalized_provider, event_id_hash, event_type, order.item.order_id, amount_micros,
         currency, reference_hash, payload_hash, occurred_at, now});
    auto stored = find_payment_event(db, normalized_provider, event_id_hash);
    auto paid_order = find_order_by_id(db, order.item.order_id);
    if (!stored || !paid_order) throw InternalError("verified payment event was not persisted");
    protocol::PaymentAdapterEventResponse response;
    response.idempotent_replay = false;
    response.event = std::move(*stored);
    response.order = std::move(paid_order->item);
    // The note is built from the finished response and stored in this transaction. A replay has
    // returned further up, so resending an event adds no second audit entry. The callback runs
    // while the write transaction is open, so it should be quick.
    if (note) insert_operator_audit_event_in(db, note(response));
    return response;
  });
}

std::int64_t RelayStore::admin_billing_order_count() {
  auto lease = connect();
  return lease->query_one("SELECT COUNT(*) AS n FROM billing_orders")->integer("n");
}

std::vector<protocol::AdminBillingOrderItem> RelayStore::admin_billing_orders(
    std::optional<std::int64_t> limit) {
  // Without a limit the page is -1, which SQLite's LIMIT reads as all rows. A given limit is held
  // between 1 and 500, so a caller's 0 or negative number cannot turn into "all".
  const std::int64_t page =
      limit ? std::clamp<std::int64_t>(*limit, 1, ADMIN_BILLING_ORDERS_MAX_LIMIT) : -1;
  // One snapshot: the orders and what they are reconciled against must be
  // read at the same moment.
  return transaction(TxBegin::lazy, [&](Connection& db) {
    return with_savepoint(db, [&](Connection& snapshot) {
      // Items are large: growing the list by copies would cost more than
      // counting the orders first.
      const std::int64_t expected =
          page >= 0 ? page
                    : snapshot.query_one("SELECT COUNT(*) AS n FROM billing_orders")->integer("n");
      std::vector<protocol::AdminBillingOrderItem> items;
      // With a limit this is an upper bound and not a count; there may be fewer orders than were
      // reserved for.
      items.reserve(static_cast<std::size_t>(expected));
      std::vector<bool> status_events;
      status_events.reserve(static_cast<std::size_t>(expected));
      const Value params[] = {page};
      snapshot.for_each("SELECT " + ORDER_COLUMNS + ", " + std::string(HAS_STATUS_EVENT_COLUMN) +
                            " FROM billing_orders o ORDER BY created_at DESC, order_id DESC "
                            "LIMIT ?1",
                        params, [&](const Row& row) {
                          auto& item = items.emplace_back();
                          // Assigns just the base part of the item. The account comes from the
                          // same row, and the reconciliation fields are filled in by the last
                          // loop.
                          static_cast<BillingOrderItem&>(item) = order_item(row);
                          item.account_id = row.text("tenant_id");
                          // Kept in step with the items: position i of both lists belongs to the
                          // same order, which the last loop relies on.
                          status_events.push_back(row.integer("has_status_event") != 0);
                        });
      // Built only after the list is complete, because the facts view the strings inside the
      // items, and a list that grew could move them. The last loop writes other members of the
      // items, so the views stay good.
      std::vector<OrderFacts> facts;
      facts.reserve(items.size());
      for (const auto& item : items) facts.push_back(facts_of(item, item.account_id));
      // A limited page reads just the ledger entries and payment events of its own orders. The
      // full listing passes null and reads them all, without building lists of every id.
      const ReconciliationSources sources(snapshot, page < 0 ? nullptr : &facts);
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto reconciliation = reconcile(facts[i], sources.inputs(facts[i], status_events[i]));
        items[i].reconciliation_status = std::move(reconciliation.status);
        items[i].reconciliation_detail = std::move(reconciliation.detail);
        items[i].provider_event_count = reconciliation.provider_event_count;
      }
      return items;
    });
  });
}

protocol::AdminBillingReconciliationResponse RelayStore::billing_reconciliation_summary() {
  protocol::AdminBillingReconciliationResponse summary;
  summary.generated_at = clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    with_savepoint(db, [&](Connection& snapshot) {
      const ReconciliationSources sources(snapshot, nullptr);
      // The map is sorted by provider, which gives the summaries their order. The transparent
      // comparison lets a provider be looked up by its view, without making a string for each row.
      std::map<std::string, protocol::BillingProviderSummary, std::less<>> providers;
      snapshot.for_each(
          "SELECT order_id, tenant_id, order_type, amount_micros, status, provider, " +
              std::string(HAS_STATUS_EVENT_COLUMN) + " FROM billing_orders o",
          {}, [&](const Row& row) {
            // These facts view the text of the current row, so the provider's name is copied into
            // the map and its summary when it is first seen.
            const OrderFacts order{row.text("tenant_id"),  row.text("order_id"),
                                   row.text("order_type"), row.text("status"),
                                   row.text("provider"),   row.integer("amount_micros")};
            auto it = providers.find(order.provider);
            if (it == providers.end()) {
              it =
                  providers.emplace(std::string(order.provider), protocol::BillingProviderSummary{})
                      .first;
              it->second.provider = std::string(order.provider);
            }
            auto& provider = it->second;
            ++summary.total_orders;
            ++provider.total;
            // An order in refund_pending adds to the totals alone, and an expired one has no count
            // per provider, so the counts by status need not add up to the total.
            if (order.status == ORDER_STATUS_PENDING) {
              ++summary.pending_orders;
              ++provider.pending;
            } else if (order.status == ORDER_STATUS_PAID) {
              ++summary.paid_orders;
              ++provider.paid;
            } else if (order.status == ORDER_STATUS_REFUNDED) {
              ++summary.refunded_orders;
              ++provider.refunded;
            } else if (order.status == ORDER_STATUS_EXPIRED) {
              ++summary.expired_orders;
            }
            // Uses the bare result and not reconcile, because the summary needs no detail text and
            // would build one for each order for nothing.
            const auto result =
                reconciled(order, sources.inputs(order, row.integer("has_status_event") != 0));
            if (result == Reconciled::matched) {
              ++summary.matched_orders;
            } else if (result == Reconciled::mismatch) {
              // Only a mismatch is also counted per provider. Pending results are not counted
              // here, as those orders were counted by their status above.
              ++summary.mismatch_orders;
              ++provider.mismatch;
            }
          });
      for (auto& [code, provider] : providers) {
        summary.provider_summaries.push_back(std::move(provider));
      }
    });
  });
  return summary;
}

}  // namespace tessaron::relay::store
