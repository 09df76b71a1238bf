/*
 * Runs AccountService against the temporary store, fake clock and admin service that AdminFixture
 * supplies. Registration returns an account id and a token, and the tests then ask the store
 * whether a token still validates, so they check the stored effect and not just the answer. Usage
 * gets in as audit events, which the status and request list read back. The later tests send whole
 * secure actions and pin the order of the checks by making two of them fail at once and seeing
 * which error wins.
 */
#include "relay/services/account/account_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/services/common/errors.hpp"
#include "relay/services/tests/admin_fixture.hpp"
#include "relay/store/audit.hpp"

namespace tessaron::relay::services {
namespace {

// The fixture base is built before the members, so store(), clock() and random_ already exist when
// accounts_ is constructed from them.
class AccountServiceTest : public ::testing::Test, public AdminFixture {
 protected:
  AccountServiceTest() : accounts_(store(), settings_, clock(), random_) {}

  // Calls that leave out the source all count against the same address, so a test making more than
  // twenty registrations in an hour has to vary it.
  std::string register_one(std::string_view source = "203.0.113.1") {
    return accounts_.register_user({}, source).account_id;
  }
  // Puts usage in the way the service finds it, as an audit event whose token_usage is added up by
  // status(). The timestamp comes from the fake clock, so the event belongs to the day the test is
  // in.
  void use_tokens(const std::string& account, std::int64_t tokens, const std::string& request_id) {
    store().insert_audit_event(request_id, account,
                               nlohmann::json{{"request_id", request_id},
                                              {"model_alias", "secure-deepseek-v4-flash"},
                                              {"token_usage", tokens},
                                              {"timestamp", clock().unix_seconds()}});
  }
  bool token_works(const std::string& account, const std::string& token) {
    return store().validate_vendor_token(account, token).has_value();
  }

  // Must stay declared before accounts_, because members are built in declaration order and
  // accounts_ is constructed from it.
  settings::Settings settings_;
  AccountService accounts_;
};

TEST_F(AccountServiceTest, RegistrationIsLimitedPerSourceAndHour) {
  // These twenty must all pass, since an exception here would end the test. The next call is the
  // twenty-first from the same source and is the first to be refused.
  for (int i = 0; i < 20; ++i) register_one("198.51.100.7");
  EXPECT_THROW(register_one("198.51.100.7"), RegistrationRateLimited);
  EXPECT_NO_THROW(register_one("198.51.100.8"));
  // One second more than an hour, so all twenty earlier registrations have left the window.
  clock().advance_seconds(3601);
  EXPECT_NO_THROW(register_one("198.51.100.7"));
}

TEST_F(AccountServiceTest, RegistrationDefaultsAndTheRemainingBudget) {
  protocol::UserRegisterRequest request;
  request.display_name = "Ada";
  const auto made = accounts_.register_user(request, "src");
  EXPECT_EQ(made.daily_token_budget, 200000);
  EXPECT_EQ(made.default_model, "deepseek-v4-flash");
  EXPECT_EQ(made.max_tokens_per_request, 8000);
  EXPECT_TRUE(made.account_id.starts_with("acct_"));
  EXPECT_TRUE(made.access_token.starts_with("sat_"));
  EXPECT_TRUE(token_works(made.account_id, made.access_token));

  auto status = accounts_.status(made.account_id);
  EXPECT_EQ(status.daily_token_remaining, 200000);
  // An account that is not disabled has no reason at all, rather than an empty text.
  EXPECT_EQ(status.disabled_reason, std::nullopt);
  EXPECT_EQ(status.plan->code, "user_free");

  // Two requests of 150000 make 300000 used against a budget of 200000. The remainder is held at 0
  // and does not go to -100000.
  use_tokens(made.account_id, 150000, "req-a");
  use_tokens(made.account_id, 150000, "req-b");
  status = accounts_.status(made.account_id);
  EXPECT_EQ(status.daily_token_used, 300000);
  EXPECT_EQ(status.daily_token_remaining, 0);
  EXPECT_EQ(status.request_count, 2);
  EXPECT_EQ(accounts_.request_items(made.account_id).items.size(), 2u);
  // The second argument caps the list, so one of the two requests comes back.
  EXPECT_EQ(accounts_.request_items(made.account_id, 1).items.size(), 1u);

  // A budget named in the request replaces the default of 200000.
  request.daily_token_budget = 5000;
  EXPECT_EQ(accounts_.register_user(request, "src").daily_token_budget, 5000);
  EXPECT_THROW(accounts_.status("acct_missing"), AccountNotFound);

  // The model name is kept exactly as given, with its spaces and capitals; nothing is trimmed or
  // lowered on this path.
  const auto changed = accounts_.update_default_model(made.account_id, "  Custom-Model ");
  EXPECT_EQ(changed.default_model, "  Custom-Model ");
  EXPECT_THROW(accounts_.update_default_model("acct_missing", "m"), AccountNotFound);
}

TEST_F(AccountServiceTest, RotationEndsOnlyTheMainToken) {
  const auto made = accounts_.register_user({}, "src");
  // Both extra tokens are issued before the rotation, so they would be ended too if it reached
  // further than the main token.
  const auto device = admin().issue_account_device_token(made.account_id, "device-1");
  const auto test_token = admin().issue_account_portal_test_token(made.account_id);
  const auto rotated = accounts_.rotate_token(made.account_id);
  EXPECT_NE(rotated.access_token, made.access_token);
  EXPECT_FALSE(token_works(made.account_id, made.access_token));
  EXPECT_TRUE(token_works(made.account_id, rotated.access_token));
  EXPECT_TRUE(token_works(made.account_id, device.access_token));
  EXPECT_TRUE(token_works(made.account_id, test_token.access_token));
  EXPECT_THROW(accounts_.rotate_token("acct_missing"), AccountNotFound);
}

TEST_F(AccountServiceTest, ADeviceTokenUnderANullDeviceLimitGetsEight) {
  const std::string account = make_account("acct_devices");
  protocol::PlanUpdateRequest plan;
  plan.plan_code = "private_deployment";
  admin().update_account_plan(account, plan);
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    // Gives each token its own issue time, so which one is the oldest is never a tie.
    clock().advance_seconds(1);
    tokens.push_back(
        admin().issue_account_device_token(account, "device-" + std::to_string(i)).access_token);
  }
  // The newest event belongs to the ninth issue, and it shows the limit of 8 that was applied
  // under this plan.
  const auto event = operator_events().back();
  EXPECT_EQ(event.event_type, "account.device_token.issue");
  EXPECT_EQ(event.metadata.get().at("max_active_devices"), 8);
  // The ninth token pushes out the one for device-0. Those for device-1 to device-8 remain, which
  // is exactly eight.
  EXPECT_FALSE(token_works(account, tokens.front()));
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(token_works(account, tokens[i]));
  EXPECT_THROW(admin().issue_account_device_token("acct_missing", "d"), AccountNotFound);
}

class SecureActionTest : public AccountServiceTest {
 protected:
  SecureActionTest() {
    // Set after accounts_ was built, so these tests rely on the service seeing later changes to
    // settings_.
    settings_.account_action_limit_per_minute = 4;
    made_ = accounts_.register_user({}, "src");
  }
  protocol::PlainAccountPayload payload(std::string action, std::string token) {
    return {std::move(action), made_.account_id, std::move(token)};
  }
  // The key id is the same in every call, so passing another public_key presents a different key
  // under a known id. The request id is made from the nonce and changes with it.
  protocol::JsonObject act(std::string action, std::string token, std::string nonce,
                           std::string public_key = "pk-1") {
    return accounts_.handle_secure_action(payload(std::move(action), std::move(token)), "key-1",
                                          public_key, nonce, "req-" + nonce);
  }
  protocol::UserRegisterResponse made_;
};

TEST_F(SecureActionTest, RunsTheChosenAction) {
  const auto status = act("status", made_.access_token, "n1");
  EXPECT_EQ(status.get().at("account_id"), made_.account_id);
  EXPECT_EQ(status.get().at("daily_token_remaining"), 200000);
  EXPECT_TRUE(act("requests", made_.access_token, "n2").get().at("items").is_array());
  // Rotation comes last because it ends the token that the two calls before it needed.
  const auto rotated = act("rotate_token", made_.access_token, "n3");
  EXPECT_FALSE(token_works(made_.account_id, made_.access_token));
  EXPECT_TRUE(token_works(made_.account_id, rotated.get().at("access_token").get<std::string>()));
}

TEST_F(SecureActionTest, TheLimitComesBeforeTheTokenAndTheNonceAfterTheStatus) {
  act("status", made_.access_token, "n1");
  // A wrong token or a used nonce is refused only once the earlier checks pass.
  EXPECT_THROW(act("status", "sat_wrong", "n1"), InvalidAccountToken);
  // Third attempt of the minute. The token is right this time, so the check reached is the one on
  // the nonce spent by the first call.
  EXPECT_THROW(act("status", made_.access_token, "n1"), NonceAlreadyUsed);
  // The limit (4 a minute) is spent by every attempt, and then refuses a
  // wrong token before it is looked at.
  act("status", made_.access_token, "n2");
  // Fifth attempt, over the limit of 4. The same wrong token gave InvalidAccountToken earlier, so
  // the different error shows that the limit is checked first.
  EXPECT_THROW(act("status", "sat_wrong", "n3"), AccountActionRateLimited);
  clock().advance_seconds(61);

  store::TenantPolicyUpdate disable;
  disable.status = "disabled";
  store().update_tenant_policy(made_.account_id, disable);
  // Nonce n1 is already used, so AccountDisabled instead of NonceAlreadyUsed proves that the
  // status is checked before the nonce.
  EXPECT_THROW(act("status", made_.access_token, "n1"), AccountDisabled);
  store::TenantPolicyUpdate enable;
  enable.status = "active";
  store().update_tenant_policy(made_.account_id, enable);
  // Starts a new minute, which leaves room for the three attempts below.
  clock().advance_seconds(61);

  // The nonce is spent before the key: a conflicting key loses its nonce.
  EXPECT_THROW(act("status", made_.access_token, "n4", "pk-other"), DeviceKeyConflict);
  EXPECT_THROW(act("status", made_.access_token, "n4"), NonceAlreadyUsed);
  // The refused key did not replace the known one: pk-1 still works with a fresh nonce.
  EXPECT_NO_THROW(act("status", made_.access_token, "n5"));
}

}  // namespace
}  // namespace tessaron::relay::services
