/*
 * Drives AdminService through the fixture and checks each answer together with the operator event
 * it leaves behind. One long test walks through the operations in sequence, each step using
 * accounts, channels, prices or orders left by earlier ones, and then searches the answers and
 * logs for secrets. The other tests cover the opposite side: refusals, replays, lost races and
 * failed writes must add no event. The rest deals with how route names and keys are stored, how
 * issued keys decode, and how lists are counted.
 */
#include "relay/services/admin/admin_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/admin_fixture.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::relay::services {
namespace {

using std::chrono::milliseconds;
using Keys = std::set<std::string>;

class AdminServiceTest : public ::testing::Test, public AdminFixture {
 protected:
  // The metadata keys of the newest event, less the store's operation id.
  static Keys keys_of(const store::OperatorAuditEventRow& event) {
    // Comparing names only, and not values, lets one exact set describe an event even where values
    // such as latency change from run to run.
    Keys out;
    for (const auto& [k, v] : event.metadata.get().items()) {
      if (k != "operation_id") out.insert(k);
    }
    return out;
  }
  // Everything the operator and audit logs hold, as one text.
  std::string logged_text() {
    // The hash fields are included on purpose: a raw value stored in one of them by mistake would
    // turn up in the search.
    std::string out;
    for (const auto& e : operator_events()) {
      out +=
          e.event_type + e.actor_hash + e.source_hash + e.target_id_hash + e.metadata.get().dump();
    }
    for (const auto& item : store().admin_audit_events(std::nullopt, 10000, 0).items) {
      out += protocol::record_json_text(item);
    }
    return out;
  }
  // Takes the provider key as a parameter so that a test can search for that exact text
  // afterwards.
  protocol::TessaronKeyCreateRequest tessaron_request(std::string key) {
    protocol::TessaronKeyCreateRequest r;
    r.upstream_base_url = provider_url();
    r.upstream_api_key = std::move(key);
    return r;
  }
};

TEST_F(AdminServiceTest, EveryOperationWritesExactlyOneSanitisedEvent) {
  // The owner is the name of the step allowed to show the secret. The text "request only" matches
  // no step, so a secret marked with it may not appear in any recorded answer.
  std::map<std::string, std::string> secret_owner;  // secret value -> the answer that made it
  std::vector<std::pair<std::string, std::string>> answers;
  // Only answers passed to this function are searched for secrets at the end, so a step that
  // returns a new secret has to call it under its own step name.
  const auto answered = [&](const std::string& step, const std::string& text) {
    answers.emplace_back(step, text);
  };

  // These ids are made by the service or the store while the steps run. The lambdas capture the
  // variables by reference, so a later step sees the value an earlier one assigned.
  std::string route_id;
  std::string price_a;
  std::string price_b;
  std::string order_id;

  // Each step is an operation plus the event it must produce. The steps depend on one another, so
  // moving or removing one can break those after it.
  struct Step {
    const char* name;
    std::function<void()> run;
    const char* event_type;
    const char* target_type;
    // A function and not a string, because some ids are only known after run has finished.
    std::function<std::string()> target_id;
    // The full set of metadata names: an additional name fails the step just as an absent one
    // does.
    Keys keys;
  };
  // Wraps an id known in advance so that it fits target_id.
  const auto id = [](std::string v) { return [v] { return v; }; };
  const std::vector<Step> steps = {
      {"upsert_tenant",
       [&] {
         // The vendor token is supplied by the caller here, so it must not come back in the
         // answer; the event only has vendor_token_rotated.
         protocol::TenantUpsertRequest r{"acct_tenant", "vt_secret-vendor", "m", 100, 1000};
         secret_owner["vt_secret-vendor"] = "request only";
         answered("upsert_tenant", protocol::record_json_text(admin().upsert_tenant(r)));
       },
       "tenant.upsert",
       "account",
       id("acct_tenant"),
       {"default_model", "max_tokens_per_request", "daily_token_budget", "vendor_token_rotated"}},
      {"create_account",
       [&] {
         protocol::AdminAccountCreateRequest r;
         // The spaces are trimmed before the account is stored, and the event is looked up under
         // the trimmed id as well.
         r.account_id = "  acct_t ";
         const auto a = admin().create_account(r);
         EXPECT_EQ(a.account_id, "acct_t");
         // The answer to the creation is the one place where this token may be shown.
         secret_owner[a.access_token] = "create_account";
         answered("create_account", protocol::record_json_text(a));
       },
       "account.create",
       "account",
       id("acct_t"),
       {"default_model", "max_tokens_per_request", "daily_token_budget", "access_token_issued"}},
      {"update_policy",
       [&] {
         protocol::TenantPolicyUpdateRequest r;
         // Two fields are set, and the event names those two plus a flag on whether a reason was
         // given. The fields left unset do not appear in it.
         r.daily_token_budget = 5000;
         r.status = "active";
         const auto a = admin().update_policy("acct_t", r);
         EXPECT_EQ(a.daily_token_budget, 5000);
         EXPECT_EQ(a.disabled_reason, std::nullopt);
         answered("update_policy", protocol::record_json_text(a));
       },
       "account.policy.update",
       "account",
       id("acct_t"),
       {"daily_token_budget", "status", "disabled_reason_set"}},
      {"update_account_plan",
       [&] {
         protocol::PlanUpdateRequest r;
         r.plan_code = "user_pro";
         answered("update_account_plan",
                  protocol::record_json_text(admin().update_account_plan("acct_t", r)));
       },
       "account.plan.update",
       "account",
       id("acct_t"),
       {"plan_code", "entitlement_overrides_set"}},
      {"apply_credit_action",
       [&] {
         // The action becomes the last part of the event type, so a grant is recorded as
         // account.credit.grant. The reason text stays out of the metadata, which only has
         // reason_set.
         protocol::AdminCreditActionRequest r{"grant", 1'000'000, "CNY", "k1", "welcome"};
         const auto a = admin().apply_credit_action("acct_t", r);
         EXPECT_EQ(a.available_micros, 1'000'000);
         answered("apply_credit_action", protocol::record_json_text(a));
       },
       "account.credit.grant",
       "account",
       id("acct_t"),
       {"amount_micros", "currency", "reason_set"}},
      {"rotate_account_token",
       [&] {
         // From here on the token from create_account is replaced, but both stay in secret_owner
         // and both are searched for at the end.
         const auto a = admin().rotate_account_token("acct_t");
         secret_owner[a.access_token] = "rotate_account_token";
         answered("rotate_account_token", protocol::record_json_text(a));
       },
       "account.token.rotate",
       "account",
       id("acct_t"),
       {"access_token_issued"}},
      {"issue_account_device_token",
       [&] {
         // The event refers to the device by device_id_hash and not by the id passed in.
         const auto a = admin().issue_account_device_token("acct_t", "device-1");
         secret_owner[a.access_token] = "issue_account_device_token";
         answered("issue_account_device_token", protocol::record_json_text(a));
       },
       "account.device_token.issue",
       "account",
       id("acct_t"),
       {"device_token_issued", "device_id_hash", "max_active_devices"}},
      {"issue_account_portal_test_token",
       [&] {
         const auto a = admin().issue_account_portal_test_token("acct_t");
         secret_owner[a.access_token] = "issue_account_portal_test_token";
         answered("issue_account_portal_test_token", protocol::record_json_text(a));
       },
       "account.portal_test_token.issue",
       "account",
       id("acct_t"),
       {"portal_test_token_issued", "expires_in_seconds"}},
      {"upsert_upstream_credential",
       [&] {
         // Recorded without the spaces used in the call below, because the trimmed key is what
         // gets stored and hashed.
         secret_owner["sk-account-provider"] = "request only";
         const auto a = admin().upsert_upstream_credential(
             "acct_t", credential_request(provider_url(), "  sk-account-provider "));
         EXPECT_TRUE(a.configured);
         // The key hash is hex over the trimmed key, while the URL hash is base64url over the
         // completed address: /v1 has become /v1/chat/completions. Mixing up the two encodings or
         // hashing the raw input would fail here.
         EXPECT_EQ(a.upstream_api_key_hash,
                   protocol::sha256_hex(protocol::as_byte_view("sk-account-provider")));
         EXPECT_EQ(a.upstream_base_url_hash, protocol::sha256_b64url(protocol::as_byte_view(
                                                 "https://api.provider.test/v1/chat/completions")));
         answered("upsert_upstream_credential", protocol::record_json_text(a));
       },
       "upstream_credential.upsert",
       "upstream_credential",
       id("acct_t"),
       {"account_id_hash", "upstream_base_url_hash", "upstream_api_key_hash", "key_custody_mode",
        "credential_scope", "upstream_model", "status"}},
      {"test_account_upstream_credential",
       [&] {
         // Needs the credential from the step before. The probe goes through the mapped transport
         // to the fake upstream, with two seconds allowed.
         answered("test_account_upstream_credential",
                  protocol::record_json_text(
                      admin().test_account_upstream_credential("acct_t", "m", milliseconds(2000))));
       },
       "upstream_credential.test",
       "upstream_credential",
       id("acct_t"),
       {"account_id_hash", "provider", "model", "ok", "status", "probe_type",
        "plaintext_probe_sent", "latency_ms", "upstream_base_url_hash", "upstream_api_key_hash"}},
      {"delete_upstream_credential",
       [&] {
         // The answer reports an unconfigured credential, and the line below confirms that the
         // store row is really gone.
         EXPECT_FALSE(admin().delete_upstream_credential("acct_t").configured);
         EXPECT_FALSE(store().get_upstream_credential("acct_t").has_value());
       },
       "upstream_credential.delete",
       "upstream_credential",
       id("acct_t"),
       {"account_id_hash"}},
      {"create_channel",
       [&] {
         protocol::AdminChannelCreateRequest r;
         r.channel_id = "chn_t";
         r.display_name = "T";
         const auto a = admin().create_channel(r);
         EXPECT_TRUE(a.channel_key.starts_with("sch_"));
         // The plain key from the answer must be the one the store accepts, not merely something
         // with the right prefix.
         EXPECT_TRUE(store().validate_channel_key("chn_t", a.channel_key).has_value());
         secret_owner[a.channel_key] = "create_channel";
         answered("create_channel", protocol::record_json_text(a));
       },
       "channel.create",
       "channel",
       id("chn_t"),
       {"display_name_set", "status", "channel_key_issued"}},
      {"update_channel",
       [&] {
         protocol::AdminChannelUpdateRequest r;
         // Only the name is set, so the event must not have a status entry. The plan is still the
         // one the channel was created with.
         r.display_name = "U";
         const auto a = admin().update_channel("chn_t", r);
         EXPECT_EQ(a.display_name, "U");
         EXPECT_EQ(a.plan->code, "channel_pilot");
         answered("update_channel", protocol::record_json_text(a));
       },
       "channel.update",
       "channel",
       id("chn_t"),
       {"display_name_set"}},
      {"update_channel_plan",
       [&] {
         protocol::PlanUpdateRequest r;
         // Moves the channel off the pilot plan. The event always has the force and
         // disabled_route_count entries here, even though this request asks for neither.
         r.plan_code = "channel_standard";
         admin().update_channel_plan("chn_t", r);
       },
       "channel.plan.update",
       "channel",
       id("chn_t"),
       {"plan_code", "entitlement_overrides_set", "force", "disabled_route_count"}},
      {"bind_channel_account",
       [&] {
         // The padded account id is trimmed before the binding is made.
         protocol::AdminChannelBindingRequest r{" acct_t "};
         EXPECT_EQ(admin().bind_channel_account("chn_t", r).account_id, "acct_t");
       },
       "channel.account.bind",
       "channel",
       id("chn_t"),
       {"account_id_hash", "binding_created"}},
      {"bind_channel_account again",
       [&] { admin().bind_channel_account("chn_t", {"acct_t"}); },
       "channel.account.bind",
       "channel",
       id("chn_t"),
       {"account_id_hash", "binding_created"}},
      {"rotate_channel_key",
       [&] {
         // Replaces the key issued by create_channel; the new key may be shown in this answer and
         // in no other.
         const auto a = admin().rotate_channel_key("chn_t");
         secret_owner[a.channel_key] = "rotate_channel_key";
         answered("rotate_channel_key", protocol::record_json_text(a));
       },
       "channel.key.rotate",
       "channel",
       id("chn_t"),
       {"channel_key_issued"}},
      {"upsert_channel_upstream_credential",
       [&] {
         // This credential must be in place before the probe below and before the route step,
         // which brings no key of its own.
         secret_owner["sk-channel-provider"] = "request only";
         answered("upsert_channel_upstream_credential",
                  protocol::record_json_text(admin().upsert_channel_upstream_credential(
                      "chn_t", credential_request(provider_url(), "sk-channel-provider"))));
       },
       "channel.upstream_credential.upsert",
       "channel_upstream_credential",
       id("chn_t"),
       {"channel_id_hash", "upstream_base_url_hash", "upstream_api_key_hash", "key_custody_mode",
        "status"}},
      {"test_channel_upstream_credential",
       [&] {
         const auto a = admin().test_channel_upstream_credential("chn_t", "m", milliseconds(2000));
         // A channel probe names the channel and leaves the account empty, so the two kinds of
         // probe can be told apart in the answer.
         EXPECT_EQ(a.channel_id, "chn_t");
         EXPECT_EQ(a.account_id, std::nullopt);
         EXPECT_TRUE(a.ok);
         answered("test_channel_upstream_credential", protocol::record_json_text(a));
       },
       "channel.upstream_credential.test",
       "channel_upstream_credential",
       id("chn_t"),
       {"channel_id_hash", "provider", "model", "ok", "status", "probe_type",
        "plaintext_probe_sent", "latency_ms", "upstream_base_url_hash", "upstream_api_key_hash"}},
      {"create_tessaron_key",
       [&] {
         // Two secrets are in play: the provider key, which goes in and must never come back, and
         // the issued key, which may appear in this answer only. The provider key must not be
         // readable inside the issued one either.
         secret_owner["sk-tessaron-provider"] = "request only";
         const auto a =
             admin().create_tessaron_key("chn_t", tessaron_request("sk-tessaron-provider"));
         secret_owner[a.tessaron_key] = "create_tessaron_key";
         answered("create_tessaron_key", protocol::record_json_text(a));
       },
       "channel.tessaron_key.issue",
       "channel_upstream_credential",
       id("chn_t"),
       {"channel_id_hash", "upstream_base_url_hash", "upstream_api_key_hash", "key_custody_mode",
        "expires_at"}},
      {"create_channel_model_route",
       [&] {
         // No upstream_api_key is given, so the route counts as configured only because the
         // channel has an active credential.
         protocol::ChannelModelRouteCreateRequest r;
         r.secure_model = "deepseek-v4-flash";
         r.upstream_model = "byok-x";
         r.upstream_base_url = provider_url();
         const auto a = admin().create_channel_model_route("chn_t", r);
         // Kept for the update and disable steps, which address the route by this id.
         route_id = a.route_id;
         EXPECT_TRUE(a.upstream_configured);
         answered("create_channel_model_route", protocol::record_json_text(a));
       },
       "channel.model_route.create",
       "channel",
       id("chn_t"),
       {"route_id", "secure_model", "upstream_model", "provider", "key_custody_mode", "status"}},
      {"update_channel_model_route",
       [&] {
         protocol::ChannelModelRouteUpdateRequest r;
         // The provider is trimmed. The event also has the two change flags for URL and key,
         // although neither was part of the request.
         r.provider = " openai ";
         EXPECT_EQ(admin().update_channel_model_route("chn_t", route_id, r).provider, "openai");
       },
       "channel.model_route.update",
       "channel",
       id("chn_t"),
       {"route_id", "provider", "upstream_base_url_changed", "upstream_api_key_changed"}},
      {"disable_channel_model_route",
       [&] {
         // Disabling is recorded as an update that has a status entry, not as an event type of its
         // own.
         EXPECT_EQ(admin().disable_channel_model_route("chn_t", route_id).status, "disabled");
       },
       "channel.model_route.update",
       "channel",
       id("chn_t"),
       {"route_id", "upstream_base_url_changed", "upstream_api_key_changed", "status"}},
      {"delete_channel_upstream_credential",
       [&] { EXPECT_FALSE(admin().delete_channel_upstream_credential("chn_t").configured); },
       "channel.upstream_credential.delete",
       "channel_upstream_credential",
       id("chn_t"),
       {"channel_id_hash"}},
      {"unbind_channel_account",
       [&] { EXPECT_EQ(admin().unbind_channel_account("chn_t", "acct_t").account_id, "acct_t"); },
       "channel.account.unbind",
       "channel",
       id("chn_t"),
       {"account_id_hash", "binding_removed"}},
      {"create_billing_price (activated)",
       [&] {
         // The last field asks for activation. It makes the price active and approved at once, and
         // it also selects the event type billing.price.create_activate.
         protocol::AdminBillingPriceCreateRequest r{" secure-m ", "CNY", 1, 2, " list ", true};
         const auto a = admin().create_billing_price(r);
         price_a = a.price_version_id;
         EXPECT_TRUE(a.is_active);
         EXPECT_EQ(a.status, "approved");
         EXPECT_EQ(a.model_alias, "secure-m");
       },
       "billing.price.create_activate",
       "billing_price",
       [&] { return price_a; },
       {"model_alias", "currency", "input_price_micros_per_million",
        "output_price_micros_per_million", "price_source", "activated"}},
      {"create_billing_price (not activated)",
       [&] {
         // Same model without activation: the price is only stored, under the plainer event type,
         // and the next step activates it.
         protocol::AdminBillingPriceCreateRequest r{"secure-m", "CNY", 3, 4, "list", false};
         const auto a = admin().create_billing_price(r);
         price_b = a.price_version_id;
         EXPECT_FALSE(a.is_active);
       },
       "billing.price.create",
       "billing_price",
       [&] { return price_b; },
       {"model_alias", "currency", "input_price_micros_per_million",
        "output_price_micros_per_million", "price_source", "activated"}},
      {"activate_billing_price",
       [&] { EXPECT_TRUE(admin().activate_billing_price(price_b).is_active); },
       "billing.price.activate",
       "billing_price",
       [&] { return price_b; },
       {"model_alias", "price_source"}},
      {"deactivate_billing_price",
       [&] { EXPECT_TRUE(admin().deactivate_billing_price(" secure-m ").deactivated); },
       "billing.price.deactivate",
       "billing_price",
       id("secure-m"),
       {"model_alias"}},
      {"apply_payment_adapter_event",
       [&] {
         // The order is created directly in the store, so the payment is the only thing in this
         // step that writes an event.
         order_id = store()
                        .create_billing_order("acct_t", 10'000'000, "CNY", "order-key", "alipay")
                        .order_id;
         // Amount and currency repeat those of the order, and the time is the present one on the
         // fake clock.
         protocol::PaymentAdapterEventRequest r{
             "evt-1",        "payment_succeeded",   order_id, 10'000'000, "CNY",
             "ref-secret-1", clock().unix_seconds()};
         // The payment reference arrives from outside and may show up neither in a recorded answer
         // nor in a log.
         secret_owner["ref-secret-1"] = "request only";
         const auto a = admin().apply_payment_adapter_event("alipay", r, "203.0.113.9");
         EXPECT_FALSE(a.idempotent_replay);
       },
       "billing.payment_adapter.event",
       "billing_order",
       [&] { return order_id; },
       {"provider", "event_type", "provider_event_id_hash", "resulting_order_status"}},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Counting before and after each step ties the new event to that step, so a second event or
    // none is caught where it happens.
    const auto before = event_count();
    step.run();
    const auto events = operator_events();
    // Must stop the test on a mismatch, because the lines below take the last event to be this
    // step's.
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back();
    EXPECT_EQ(event.event_type, step.event_type);
    EXPECT_EQ(event.target_type, step.target_type);
    // Looks the event up by its plain target id, which runs only after the step so that ids made
    // during it are filled in. With a limit of 1 the store returns the newest match, which must be
    // the event just written.
    const auto by_target = store().operator_audit_events(step.target_type, step.target_id(), 1, 0);
    ASSERT_FALSE(by_target.items.empty());
    EXPECT_EQ(by_target.items.front().id, event.id);
    EXPECT_EQ(keys_of(event), step.keys);
  }
  // The payment event is recorded as the adapter's.
  const auto payment = operator_events().back();
  // Only a hash of the actor is stored, so a second event is written with the expected actor text
  // and the two hashes are compared. It comes after the loop and so does not disturb the counts.
  EXPECT_EQ(payment.actor_hash,
            store()
                .insert_operator_audit_event("x", "payment-adapter:alipay", "s", "t", "i", {})
                .actor_hash);

  // Secrets: only in the answer that made them; never in any log.
  const std::string logs = logged_text();
  for (const auto& [secret, owner] : secret_owner) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(logs.find(secret), std::string::npos);
    for (const auto& [step, text] : answers) {
      if (step == owner) {
        // Also guards the search itself: if the owner's answer did not contain the secret, its
        // absence elsewhere would prove nothing.
        EXPECT_NE(text.find(secret), std::string::npos) << step;
      } else {
        EXPECT_EQ(text.find(secret), std::string::npos) << step;
      }
    }
  }
}

// A verified payment and the operator event that records it commit as one:
// an event that cannot be written leaves the order unpaid and uncredited,
// so the provider's retry applies both.
TEST_F(AdminServiceTest, APaymentAndItsOperatorEventCommitTogether) {
  make_account("acct_p");
  const auto order = store().create_billing_order("acct_p", 10'000'000, "CNY", "pay", "alipay");
  const protocol::PaymentAdapterEventRequest payment{
      "evt-p", "payment_succeeded",   order.order_id, 10'000'000, "CNY",
      "ref-p", clock().unix_seconds()};
  // Counts rows for this order directly in the database, without going through the service. COUNT
  // always gives one row, so the result can be dereferenced.
  const auto rows = [&](const char* sql) {
    return store().connect()->query_one(sql, {order.order_id})->integer("n");
  };
  const char* kPayments = "SELECT COUNT(*) AS n FROM payment_adapter_events WHERE order_id = ?1";
  const char* kPaid =
      "SELECT COUNT(*) AS n FROM billing_orders WHERE order_id = ?1 AND status = 'paid'";
  const auto before = event_count();
  // Makes each insert of an operator event fail. The trigger is part of the database, so it also
  // applies to the connection the service uses.
  store().connect()->execute(
      "CREATE TRIGGER refuse_operator_events BEFORE INSERT ON operator_audit_events "
      "BEGIN SELECT RAISE(ABORT, 'operator events refused'); END");
  // The kind of exception does not matter here, only that the failure reaches the caller and is
  // not swallowed.
  EXPECT_ANY_THROW(admin().apply_payment_adapter_event("alipay", payment));
  EXPECT_EQ(rows(kPayments), 0) << "the payment event went with its operator event";
  // The order must not be marked as paid either; otherwise the retry would find a finished order
  // without its event.
  EXPECT_EQ(rows(kPaid), 0);
  EXPECT_EQ(event_count(), before);

  store().connect()->execute("DROP TRIGGER refuse_operator_events");
  // The same provider event id is sent again. It counts as a first delivery and not as a replay,
  // because the failed attempt left no payment row.
  EXPECT_FALSE(admin().apply_payment_adapter_event("alipay", payment).idempotent_replay);
  EXPECT_EQ(rows(kPayments), 1);
  EXPECT_EQ(rows(kPaid), 1);
  EXPECT_EQ(event_count(), before + 1);
}

// Everything that is valid happens before the baseline is taken. What follows is either refused or
// repeats something already done, so one comparison at the end covers all of it.
TEST_F(AdminServiceTest, RefusalsAndReplaysWriteNoEvent) {
  make_account("acct_r");
  make_channel("chn_r");
  // The idempotency key is used again further down, where the same request must be recognised as a
  // replay.
  protocol::AdminCreditActionRequest credit{"grant", 500, "CNY", "same-key", "r"};
  const auto first_credit = admin().apply_credit_action("acct_r", credit);
  const auto order = store().create_billing_order("acct_r", 10'000'000, "CNY", "ok", "alipay");
  protocol::PaymentAdapterEventRequest payment{
      "evt-r", "payment_succeeded",   order.order_id, 10'000'000, "CNY",
      "ref-r", clock().unix_seconds()};
  admin().apply_payment_adapter_event("alipay", payment);
  // The pilot plan allows one active route.
  protocol::ChannelModelRouteCreateRequest route;
  route.upstream_base_url = provider_url();
  // With a key of its own the route needs no channel credential, so the creation succeeds and
  // takes the only place in the plan.
  route.upstream_api_key = "sk-route";
  admin().create_channel_model_route("chn_r", route);
  // Taken after the setup, whose account, credit, payment and route events are therefore not
  // counted.
  const auto before = event_count();

  // Compares the message text exactly. An exception of another type is not caught here and fails
  // the test.
  const auto expect_validation = [](const std::function<void()>& call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no refusal";
    } catch (const AdminValidationError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  // The refusal is checked by the HTTP status it is turned into, which is what a caller of the
  // service gets to see.
  const auto expect_400 = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no refusal";
    } catch (const UpstreamCallError& e) {
      EXPECT_EQ(business_error_answer(e).status, 400);
    }
  };
  protocol::AdminAccountCreateRequest dup_account;
  dup_account.account_id = "acct_r";
  protocol::AdminAccountCreateRequest blank_account;
  // Only spaces, so trimming leaves nothing and the id counts as empty; the channel id below does
  // the same with a tab.
  blank_account.account_id = "   ";
  protocol::AdminChannelCreateRequest dup_channel;
  dup_channel.channel_id = "chn_r";
  protocol::AdminChannelCreateRequest blank_channel;
  blank_channel.channel_id = " \t";
  protocol::TenantPolicyUpdateRequest policy;
  policy.status = "disabled";
  protocol::PlanUpdateRequest plan;
  plan.plan_code = "user_pro";

  EXPECT_THROW(admin().create_account(dup_account), AccountAlreadyExists);
  EXPECT_THROW(admin().create_account(blank_account), EmptyAccountId);
  EXPECT_THROW(admin().create_channel(dup_channel), ChannelAlreadyExists);
  // A blank channel id raises the same error type as a blank account id.
  EXPECT_THROW(admin().create_channel(blank_channel), EmptyAccountId);
  EXPECT_THROW(admin().update_policy("acct_missing", policy), AccountNotFound);
  EXPECT_THROW(admin().update_account_plan("acct_missing", plan), AccountNotFound);
  EXPECT_THROW(admin().apply_credit_action("acct_missing", credit), AccountNotFound);
  EXPECT_THROW(admin().rotate_account_token("acct_missing"), AccountNotFound);
  EXPECT_THROW(admin().issue_account_portal_test_token("acct_missing"), AccountNotFound);
  EXPECT_THROW(
      admin().upsert_upstream_credential("acct_missing", credential_request(provider_url())),
      AccountNotFound);
  EXPECT_THROW(admin().delete_upstream_credential("acct_missing"), AccountNotFound);
  EXPECT_THROW(admin().get_account("acct_missing"), AccountNotFound);
  EXPECT_THROW(admin().update_channel("chn_missing", {}), ChannelNotFound);
  // Either side of a binding can be unknown, and each has its own error: here it is the channel,
  // in the next line the account.
  EXPECT_THROW(admin().bind_channel_account("chn_missing", {"acct_r"}), ChannelNotFound);
  EXPECT_THROW(admin().bind_channel_account("chn_r", {"acct_missing"}), AccountNotFound);
  EXPECT_THROW(admin().unbind_channel_account("chn_missing", "acct_r"), ChannelNotFound);
  // Both the channel and the account exist, but they were never bound, which is a different error
  // from an unknown channel.
  EXPECT_THROW(admin().unbind_channel_account("chn_r", "acct_r"), ChannelBindingNotFound);
  EXPECT_THROW(admin().list_channel_bindings("chn_missing"), ChannelNotFound);
  EXPECT_THROW(admin().rotate_channel_key("chn_missing"), ChannelNotFound);
  EXPECT_THROW(
      admin().upsert_channel_upstream_credential("chn_missing", credential_request(provider_url())),
      ChannelNotFound);
  EXPECT_THROW(admin().delete_channel_upstream_credential("chn_missing"), ChannelNotFound);
  EXPECT_THROW(admin().create_tessaron_key("chn_missing", tessaron_request("k")), ChannelNotFound);
  EXPECT_THROW(admin().create_channel_model_route("chn_missing", route), ChannelNotFound);
  // The channel is known and the route is not, so the error names the route.
  EXPECT_THROW(admin().update_channel_model_route("chn_r", "cmr_missing", {}),
               ChannelModelRouteNotFound);
  EXPECT_THROW(admin().list_channel_model_routes("chn_missing"), ChannelNotFound);
  // This is the same request that created the first route, so the name is taken as well; the plan
  // limit is the error that gets reported.
  EXPECT_THROW(admin().create_channel_model_route("chn_r", route), PlanLimitExceeded);
  expect_400([&] {
    // Refused for the scheme: the host is the mapped one, and the same address with https is
    // accepted elsewhere.
    admin().upsert_upstream_credential("acct_r", credential_request("http://api.provider.test/v1"));
  });
  expect_400([&] {
    // A loopback address is refused even with https.
    admin().upsert_channel_upstream_credential("chn_r", credential_request("https://127.0.0.1/v1"));
  });
  expect_400([&] {
    protocol::TessaronKeyCreateRequest r = tessaron_request("k");
    // The URL rule also applies when a key is issued, although nothing would be stored for it.
    r.upstream_base_url = "https://localhost/v1";
    admin().create_tessaron_key("chn_r", r);
  });
  expect_validation(
      [&] {
        // Alias and source are checked after trimming, so text made only of spaces counts as not
        // given.
        admin().create_billing_price({"  ", "CNY", 1, 1, "list", true});
      },
      "model_alias is required");
  expect_validation(
      [&] {
        admin().create_billing_price({"m", "CNY", 1, 1, " ", true});
      },
      "price source is required");
  expect_validation([&] { admin().deactivate_billing_price(" "); }, "model_alias is required");
  // An unknown price surfaces as the store's own error type, unlike the other unknown ids above.
  EXPECT_THROW(admin().activate_billing_price("price_missing"), store::NotFoundError);

  // Replays and a deactivation that finds nothing.
  const auto replay = admin().apply_credit_action("acct_r", credit);
  EXPECT_EQ(replay.ledger_entry.entry_id, first_credit.ledger_entry.entry_id);
  // A repeated provider event is answered normally and marked as a replay, so a provider that
  // retries does not get an error.
  EXPECT_TRUE(admin().apply_payment_adapter_event("alipay", payment).idempotent_replay);
  // A model without an active price is no error: the answer says that nothing was deactivated.
  const auto none = admin().deactivate_billing_price("secure-unpriced");
  EXPECT_FALSE(none.deactivated);
  EXPECT_EQ(none.model_alias, "secure-unpriced");

  EXPECT_EQ(event_count(), before);
}

TEST_F(AdminServiceTest, ACreateRaceHasOneWinnerAndOneEvent) {
  struct Case {
    const char* name;
    std::function<void()> create;
  };
  const Case cases[] = {
      {"account",
       [&] {
         protocol::AdminAccountCreateRequest r;
         r.account_id = "acct_race";
         admin().create_account(r);
       }},
      {"channel",
       [&] {
         protocol::AdminChannelCreateRequest r;
         r.channel_id = "chn_race";
         admin().create_channel(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = event_count();
    // Atomic because the two attempts may run on different threads. Together the three counters
    // account for every outcome.
    std::atomic<int> won{0};
    std::atomic<int> lost{0};
    std::atomic<int> other{0};
    // The outcomes are counted inside the callback, so it returns true each time and the helper's
    // own result is ignored.
    store::count_successes(2, 1, [&](int) {
      try {
        c.create();
        ++won;
      } catch (const AccountAlreadyExists&) {
        ++lost;
      } catch (const ChannelAlreadyExists&) {
        ++lost;
      } catch (...) {
        ++other;
      }
      return true;
    });
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(other.load(), 0);
    // The loser must not leave an event, even if it got past an early check for an existing id
    // before the winner finished.
    EXPECT_EQ(event_count(), before + 1);
  }
}

TEST_F(AdminServiceTest, RoutesNamesKeysAndClashes) {
  make_channel("chn_k");
  protocol::PlanUpdateRequest plan;
  // The pilot plan allows a single route, and this test needs three.
  plan.plan_code = "channel_standard";
  admin().update_channel_plan("chn_k", plan);

  // Without a key and with the channel's credential disabled.
  auto credential = credential_request(provider_url(), "sk-channel");
  // A disabled credential is stored, but its key cannot be borrowed by a route, so the creation
  // below fails as if there were none.
  credential.status = "disabled";
  admin().upsert_channel_upstream_credential("chn_k", credential);
  protocol::ChannelModelRouteCreateRequest r;
  r.secure_model = "deepseek-v4-flash";
  r.upstream_model = "byok-x";
  r.upstream_base_url = provider_url();
  EXPECT_THROW(admin().create_channel_model_route("chn_k", r),
               ChannelUpstreamCredentialNotConfigured);

  // The route's own key is enough, even while the channel credential is disabled. Its spaces are
  // trimmed before hashing and encrypting.
  r.upstream_api_key = "  sk-route-own ";
  const auto first = admin().create_channel_model_route("chn_k", r);
  // Both names are normalised: the secure name gains the prefix secure- and the upstream name
  // loses byok-, so byok-x becomes x.
  EXPECT_EQ(first.secure_model, "secure-deepseek-v4-flash");
  EXPECT_EQ(first.upstream_model, "x");
  EXPECT_TRUE(first.route_id.starts_with("cmr_"));
  EXPECT_EQ(first.upstream_api_key_hash,
            protocol::sha256_hex(protocol::as_byte_view("sk-route-own")));
  const auto row = store().get_channel_model_route(first.route_id);
  // Rebuilds the encrypted box from the two stored columns, so that it can be opened here with the
  // fixture's key.
  const protocol::SecretBox box{*row->api_key_nonce, *row->api_key_ciphertext};
  // The additional data contains the route id, which ties the ciphertext to its row. The same box
  // does not open with the channel credential's data or with another route's, so a ciphertext
  // copied between rows is useless.
  EXPECT_EQ(protocol::decrypt_secretbox(key(), box, channel_model_route_aad(first.route_id)),
            "sk-route-own");
  EXPECT_THROW(protocol::decrypt_secretbox(key(), box, channel_upstream_credential_aad("chn_k")),
               protocol::ValueError);
  EXPECT_THROW(protocol::decrypt_secretbox(key(), box, channel_model_route_aad("cmr_other")),
               protocol::ValueError);

  // Of everything up to the next comparison, only the creation of the second route should add an
  // event.
  const auto events = event_count();
  // With the prefix already present the name stays as it is and meets the first route, which was
  // requested without it. Clashes are judged on the normalised name.
  r.secure_model = "secure-deepseek-v4-flash";
  EXPECT_THROW(admin().create_channel_model_route("chn_k", r), ChannelModelRouteAlreadyExists);

  r.secure_model = "other-model";
  const auto second = admin().create_channel_model_route("chn_k", r);
  // The update contains a name that clashes and a key that would be valid. The whole request has
  // to fail, so the key must not be changed on its own.
  protocol::ChannelModelRouteUpdateRequest clash;
  clash.secure_model = "deepseek-v4-flash";
  clash.upstream_api_key = "sk-would-change";
  const auto second_before = store().get_channel_model_route(second.route_id);
  EXPECT_THROW(admin().update_channel_model_route("chn_k", second.route_id, clash),
               ChannelModelRouteAlreadyExists);
  const auto second_after = store().get_channel_model_route(second.route_id);
  // The second route keeps its name and its key hash, which shows that no part of the refused
  // update was applied.
  EXPECT_EQ(second_after->secure_model, "secure-other-model");
  EXPECT_EQ(second_after->api_key_hash, second_before->api_key_hash);
  EXPECT_EQ(second_after->updated_at, second_before->updated_at);
  // A route of another channel is not found through this one.
  make_channel("chn_other");
  // The update is empty, so the refusal can only come from the route belonging to a different
  // channel.
  EXPECT_THROW(admin().update_channel_model_route("chn_other", second.route_id, {}),
               ChannelModelRouteNotFound);
  // One event, for the second route. The two clashes and the foreign update add none, and
  // make_channel writes straight to the store.
  EXPECT_EQ(event_count(), events + 1);

  // A route without its own key takes the channel's active key.
  credential.status = "active";
  admin().upsert_channel_upstream_credential("chn_k", credential);
  r.secure_model = "third";
  // Clears the key left in the request from the earlier routes, so that the channel's key has to
  // be used.
  r.upstream_api_key = std::nullopt;
  const auto third = admin().create_channel_model_route("chn_k", r);
  const auto third_row = store().get_channel_model_route(third.route_id);
  // The channel's key is encrypted again for this route: it opens with the route's own additional
  // data, not with the channel's.
  EXPECT_EQ(protocol::decrypt_secretbox(key(),
                                        {*third_row->api_key_nonce, *third_row->api_key_ciphertext},
                                        channel_model_route_aad(third.route_id)),
            "sk-channel");

  const auto list = admin().list_channel_model_routes("chn_k");
  // Three routes were created and none disabled, so both counts are 3; the limit of 5 comes from
  // the standard plan.
  EXPECT_EQ(list.total, 3);
  EXPECT_EQ(list.active_count, 3);
  EXPECT_EQ(list.limit, 5);
}

TEST_F(AdminServiceTest, TessaronKeysNeedAnActiveChannelAndDecode) {
  make_channel("chn_tk");
  const auto issued = admin().create_tessaron_key("chn_tk", tessaron_request(" sk-tnk "));
  EXPECT_TRUE(issued.tessaron_key.starts_with("tnk_"));
  // The fixture's clock has not moved, so the issue time is exactly its start value and the expiry
  // is 1'800'604'800.
  EXPECT_EQ(issued.issued_at, 1'800'000'000);
  EXPECT_EQ(issued.expires_at, issued.issued_at + 604800);
  // The issued key can be opened with the service key alone. Channel, provider key, address and
  // expiry are all read back from it, and the clock is passed in so that its time can be judged.
  const auto opened = decode_tessaron_key(key(), issued.tessaron_key, clock());
  EXPECT_EQ(opened.channel_id, "chn_tk");
  // The spaces around the provider key were removed before it was sealed, and the address below
  // was completed to the full path.
  EXPECT_EQ(opened.upstream_api_key, "sk-tnk");
  EXPECT_EQ(opened.upstream_base_url, "https://api.provider.test/v1/chat/completions");
  EXPECT_EQ(opened.upstream_api_key_hash, issued.upstream_api_key_hash);
  EXPECT_EQ(opened.upstream_base_url_hash, issued.upstream_base_url_hash);
  EXPECT_EQ(opened.expires_at, issued.expires_at);
  EXPECT_EQ(opened.provider, "deepseek");
  // Nothing about the key is stored.
  EXPECT_FALSE(store().get_channel_upstream_credential("chn_tk").has_value());

  protocol::AdminChannelUpdateRequest disable;
  disable.status = "disabled";
  // Updating the channel writes an event of its own, so the baseline is taken after it.
  admin().update_channel("chn_tk", disable);
  const auto events = event_count();
  EXPECT_THROW(admin().create_tessaron_key("chn_tk", tessaron_request("sk-tnk")), ChannelDisabled);
  EXPECT_EQ(event_count(), events);
}

TEST_F(AdminServiceTest, ListsAndSummaries) {
  make_account("acct_b");
  make_account("acct_a");
  // A page of one: the total still counts both accounts, while the list has a single entry.
  const auto accounts = admin().list_accounts(1, 0, std::nullopt);
  EXPECT_EQ(accounts.total, 2);
  ASSERT_EQ(accounts.items.size(), 1u);
  EXPECT_EQ(accounts.items[0].plan->code, "user_free");
  const auto detail = admin().get_account("acct_a");
  EXPECT_EQ(detail.account_id, "acct_a");
  // No credential was stored for this account, so the detail must say so.
  EXPECT_FALSE(detail.upstream_credential_configured);
  EXPECT_TRUE(detail.billing.get().contains("available_micros"));

  make_channel("chn_s");
  admin().upsert_channel_upstream_credential("chn_s", credential_request(provider_url()));
  // The binding feeds the bound_account_count of 1 in the summary below.
  admin().bind_channel_account("chn_s", {"acct_a"});
  const auto channels = admin().list_channels();
  ASSERT_EQ(channels.total, 1);
  const auto& summary = channels.items[0];
  EXPECT_TRUE(summary.upstream_credential_configured);
  EXPECT_EQ(summary.upstream_credential_status, "active");
  EXPECT_EQ(summary.bound_account_count, 1);
  EXPECT_EQ(summary.plan->code, "channel_pilot");
  EXPECT_EQ(admin().list_channel_bindings("chn_s").total, 1);

  // Only the binding matches. The credential event has the target type
  // channel_upstream_credential, and make_channel wrote no event.
  const auto ops = admin().list_operation_audit_events("channel", "chn_s", 10, 0);
  EXPECT_EQ(ops.total, 1);
  EXPECT_EQ(ops.items[0].event_type, "channel.account.bind");
  // Without a filter there are four events: two accounts, one credential and one binding. Skipping
  // one still leaves enough for a full page of two.
  EXPECT_EQ(admin().list_operation_audit_events(std::nullopt, std::nullopt, 2, 1).items.size(), 2u);
  // Operator actions do not go into the request audit log, which stays empty because no request
  // was recorded.
  EXPECT_EQ(admin().list_audit_events(std::nullopt, 10, 0).total, 0);
}

}  // namespace
}  // namespace tessaron::relay::services
