// Rules every body shares, whatever its family: strict types, null only
// where declared, unknown keys ignored, hidden values never echoed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/accounts_records.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/billing_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/api/team_records.hpp"
#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;

// A row without a field and type must be accepted; the other rows must fail with exactly one
// issue, located at the body and then the named field. The rest of a refused body therefore has to
// be valid, or a second issue would fail the row.
TEST(CrossRecordTest, StrictTypes) {
  // Nothing is coerced: 8000.0 has a whole value, but the JSON library stores it as a float, so it
  // gives int_type just as the string and true do. A default covers only an absent key, so an
  // explicit null is still a type error.
  testing::check_body_cases({
      {"string for an int",
       parse_as<BillingOrderCreateRequest>,
       {{"amount_micros", "10000000"}, {"idempotency_key", "topup-000001"}},
       "amount_micros",
       "int_type"},
      {"true for an int",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", "QA"}, {"monthly_token_budget", true}},
       "monthly_token_budget",
       "int_type"},
      {"a whole float for an int",
       parse_as<UserRegisterRequest>,
       {{"max_tokens_per_request", 8000.0}},
       "max_tokens_per_request",
       "int_type"},
      {"a number for a text",
       parse_as<AuditVerifyRequest>,
       {{"request_id", 7}},
       "request_id",
       "string_type"},
      {"1 for a bool",
       parse_as<AdminBillingPriceCreateRequest>,
       {{"model_alias", "m"},
        {"input_price_micros_per_million", 0},
        {"output_price_micros_per_million", 0},
        {"source", "manual"},
        {"activate", 1}},
       "activate",
       "bool_type"},
      {"null for a text with a default",
       parse_as<UserRegisterRequest>,
       {{"default_model", nullptr}},
       "default_model",
       "string_type"},
      {"null for an int with a default",
       parse_as<TeamWorkspaceCreateRequest>,
       {{"name", "QA"}, {"monthly_token_budget", nullptr}},
       "monthly_token_budget",
       "int_type"},
      {"null for a one-of text with a default",
       parse_as<AdminUpstreamCredentialRequest>,
       {{"upstream_base_url", "u"}, {"upstream_api_key", "sk-12345"}, {"provider", nullptr}},
       "provider",
       "string_type"},
      {"null for a bool with a default",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "user_pro"}, {"force", nullptr}},
       "force",
       "bool_type"},
      {"null for a required text",
       parse_as<PortalUserDefaultModelRequest>,
       {{"model", nullptr}},
       "model",
       "string_type"},
      {"unknown keys are ignored",
       parse_as<PortalLoginRequest>,
       {{"email", "a@b"}, {"password", "pw"}, {"remember_me", true}, {"role", 5}}},
  });
}

// Both inputs fail before the fields are looked at, so one issue is expected rather than one for
// each required field.
TEST(CrossRecordTest, NotAnObjectOrNotJson) {
  try {
    (void)parse_record<PortalLoginRequest>(json::array(), {"body"});
    // Reached only if nothing was thrown; without it a parser that accepts the list would pass
    // unnoticed. ADD_FAILURE does not return, so the second half still runs.
    ADD_FAILURE() << "a list accepted as a body";
  } catch (const ValidationError& e) {
    // ASSERT leaves the test on a mismatch, so the next line never indexes an empty list.
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].type, "model_type");
  }
  // The text stops after a comma with no closing brace. The syntax error is reported alone, with
  // no extra entry for the absent password.
  try {
    (void)parse_record_text<PortalLoginRequest>(R"({"email": "a@b", )", {"body"});
    ADD_FAILURE() << "broken JSON accepted";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].type, "json_invalid");
  }
}

// Parsing must go on after the first violation: "steal" breaks the pattern, 0 is under the least
// amount, "short" has too few characters, and a required field is absent.
TEST(CrossRecordTest, EveryViolationIsListed) {
  try {
    (void)parse_record<AdminCreditActionRequest>(
        json{{"action", "steal"}, {"amount_micros", 0}, {"idempotency_key", "short"}}, {"body"});
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    std::vector<std::string> types;
    for (const auto& issue : e.issues()) types.push_back(issue.type);
    // Comparing whole vectors fixes the count and the order, with the absent field last.
    EXPECT_EQ(types, (std::vector<std::string>{"string_pattern_mismatch", "greater_than_equal",
                                               "string_too_short", "missing"}));
  }
}

// A refused hidden value must not come back in the 422 detail, whichever
// rule refused it.
TEST(CrossRecordTest, RefusedSecretsAreNotEchoed) {
  // Holds the text to search for instead of an expected field and type, since here the rule that
  // refuses the body does not matter.
  struct Case {
    const char* what;
    testing::Parser parse;
    json body;
    const char* secret;
  };
  // The long key has 9 + 4096 = 4105 characters, but only its start is searched for, so a
  // shortened echo is caught too. SEC is searched with its quotes, to match a complete JSON string
  // and not three letters inside another word. The last key is an object, so echoing the whole
  // refused input would reveal the nested text.
  const Case cases[] = {
      {"vendor token too short",
       parse_as<TenantUpsertRequest>,
       {{"tenant_id", "t"}, {"vendor_token", "SECRET7"}, {"upstream_model", "m"}},
       "SECRET7"},
      {"password too short",
       parse_as<PortalRegisterRequest>,
       {{"role", "user"}, {"email", "a@b"}, {"password", "pw-SECRET"}},
       "pw-SECRET"},
      {"API key too long",
       parse_as<AdminUpstreamCredentialRequest>,
       {{"upstream_base_url", "u"}, {"upstream_api_key", "sk-SECRET" + std::string(4096, 'x')}},
       "sk-SECRET"},
      {"reference too short",
       parse_as<PaymentAdapterEventRequest>,
       {{"provider_event_id", "evt_0001"},
        {"event_type", "payment_succeeded"},
        {"order_id", "ord_0001"},
        {"amount_micros", 1},
        {"currency", "CNY"},
        {"provider_reference", "SEC"},
        {"occurred_at", 1}},
       "\"SEC\""},
      {"phone sign-in with a key of the wrong type",
       parse_as<PortalPhoneLoginRequest>,
       {{"phone", "13800000000"}, {"code", "1234"}, {"upstream_api_key", {{"k", "sk-SECRET"}}}},
       "sk-SECRET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.parse(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The error has two text forms, the detail and what(), and a value kept out of one could
      // still appear in the other, so both are searched.
      EXPECT_EQ(e.detail_json().find(c.secret), std::string::npos) << e.detail_json();
      EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos);
    }
  }
}

TEST(CrossRecordTest, ParsedSecretsReachTheRouteButNotTheDebugForm) {
  const auto login =
      parse_record<PortalLoginRequest>(json{{"email", "a@b"}, {"password", "pw-MARKER-secret"}});
  // Hiding applies to the debug text only; the parsed member keeps the full value.
  EXPECT_EQ(login.password, "pw-MARKER-secret");
  // The exact comparison shows that the password key is left out as well, not just its value
  // masked.
  EXPECT_EQ(record_debug_text(login), R"({"email":"a@b"})");

  const auto reg = parse_record<ChannelRegisterRequest>(
      json{{"upstream_base_url", "https://api.example.test"}, {"upstream_api_key", "sk-MARKER1"}});
  EXPECT_EQ(reg.upstream_api_key, "sk-MARKER1");
  // The value and the key name are searched separately, because a masked value would pass the
  // first check and fail the second.
  EXPECT_EQ(record_debug_text(reg).find("sk-MARKER1"), std::string::npos);
  EXPECT_EQ(record_debug_text(reg).find("upstream_api_key"), std::string::npos);
}

}  // namespace
}  // namespace tessaron::protocol
