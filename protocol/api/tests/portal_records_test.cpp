/*
 * Feeds portal request bodies to the record parser and checks where each limit falls, what absent
 * fields become and which values stay out of the debug text. Small valid bodies serve as bases,
 * and a row changes one or two keys of a copy, so a refusal can be traced to one field. Answer
 * records are checked in the other direction, by writing default-constructed ones and looking at
 * their keys and values. The last test writes records holding a marker in both the JSON and the
 * debug form and compares the two.
 */
#include "protocol/api/portal_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;
using testing::with;

// Sits on the lower edges: the password has exactly 10 characters and the e-mail exactly 3, so one
// character less in either is refused. Optional keys are left out, which also makes this body fit
// for testing defaults.
const json kRegister = {{"role", "user"}, {"email", "a@b"}, {"password", "0123456789"}};
// The code has the least length allowed, 4. The role is absent on purpose, because this request
// has a default for it while registration does not.
const json kPhone = {{"phone", "13800000000"}, {"code", "1234"}};
const json kSwitch = {{"role", "channel"}};
// The slash in the model is deliberate, as it must be allowed here. The API key has 8 characters,
// and the provider is left out so that its default can be read.
const json kByok = {{"upstream_base_url", "https://api.example.test"},
                    {"upstream_api_key", "sk-12345"},
                    {"upstream_model", "deepseek/chat"}};

// Limits differ between requests for the same kind of value. Registration needs a password of at
// least 10 characters, while login takes 1 to 200, so a limit moved from one to the other would
// fail a row here.
TEST(PortalRecordsTest, RequestLimits) {
  // A value that breaks a pattern is kept within the length limits, so that only one issue arises:
  // "device 0001" has 11 characters and fails for its space alone, while "dev_001" has allowed
  // characters and fails for its length of 7. Closed lists come in two kinds: a wrong role or
  // status gives string_pattern_mismatch, a wrong tool or event gives literal_error. Null passes
  // for the optional upstream key and device id. The with() helper takes its body by value, so
  // nested calls change two keys and leave the shared constants untouched.
  testing::check_body_cases({
      {"register: password of 10 characters", parse_as<PortalRegisterRequest>, kRegister},
      {"register: password of 9 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "password", "012345678"), "password", "string_too_short"},
      {"register: role admin", parse_as<PortalRegisterRequest>, with(kRegister, "role", "admin"),
       "role", "string_pattern_mismatch"},
      {"register: role is required", parse_as<PortalRegisterRequest>,
       json{{"email", "a@b"}, {"password", "0123456789"}}, "role", "missing"},
      {"register: e-mail of 2 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "email", "ab"), "email", "string_too_short"},
      {"register: e-mail of 255 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "email", std::string(255, 'e')), "email", "string_too_long"},
      {"register: provider outside the list", parse_as<PortalRegisterRequest>,
       with(kRegister, "provider", "mistral"), "provider", "string_pattern_mismatch"},
      {"register: upstream key of 7 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "upstream_api_key", "sk-1234"), "upstream_api_key", "string_too_short"},
      {"register: upstream key null", parse_as<PortalRegisterRequest>,
       with(kRegister, "upstream_api_key", nullptr)},
      {"register: upstream URL of 501 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "upstream_base_url", std::string(501, 'u')), "upstream_base_url",
       "string_too_long"},
      // The account set up here takes a display name of up to 120, not the
      // 80 of open registration.
      {"register: display name and secure model of 120 characters", parse_as<PortalRegisterRequest>,
       with(with(kRegister, "display_name", std::string(120, 'd')), "secure_model",
            std::string(120, 's'))},
      {"register: display name of 121 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "display_name", std::string(121, 'd')), "display_name", "string_too_long"},
      {"register: secure model of 121 characters", parse_as<PortalRegisterRequest>,
       with(kRegister, "secure_model", std::string(121, 's')), "secure_model", "string_too_long"},
      {"login: password of one character",
       parse_as<PortalLoginRequest>,
       {{"email", "a@b"}, {"password", "x"}}},
      {"login: password of 200 characters",
       parse_as<PortalLoginRequest>,
       {{"email", "a@b"}, {"password", std::string(200, 'p')}}},
      {"login: password of 201 characters",
       parse_as<PortalLoginRequest>,
       {{"email", "a@b"}, {"password", std::string(201, 'p')}},
       "password",
       "string_too_long"},
      {"login: empty password",
       parse_as<PortalLoginRequest>,
       {{"email", "a@b"}, {"password", ""}},
       "password",
       "string_too_short"},
      {"sms: scene other than login and register",
       parse_as<PortalSmsSendRequest>,
       {{"phone", "13800000000"}, {"scene", "reset"}},
       "scene",
       "string_pattern_mismatch"},
      {"sms: register as a channel",
       parse_as<PortalSmsSendRequest>,
       {{"phone", "13800000000"}, {"scene", "register"}, {"role", "channel"}}},
      {"sms: phone of 6 characters", parse_as<PortalSmsSendRequest>, {{"phone", "138000"}}},
      {"sms: phone of 32 characters",
       parse_as<PortalSmsSendRequest>,
       {{"phone", std::string(32, '1')}}},
      {"sms: phone of 5 characters",
       parse_as<PortalSmsSendRequest>,
       {{"phone", "13800"}},
       "phone",
       "string_too_short"},
      {"sms: phone of 33 characters",
       parse_as<PortalSmsSendRequest>,
       {{"phone", std::string(33, '1')}},
       "phone",
       "string_too_long"},
      {"phone: phone of 5 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "phone", "13800"), "phone", "string_too_short"},
      {"phone: phone of 33 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "phone", std::string(33, '1')), "phone", "string_too_long"},
      {"phone: code of 3 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "code", "123"), "code", "string_too_short"},
      {"phone: code of 9 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "code", "123456789"), "code", "string_too_long"},
      {"phone: code of 8 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "code", "12345678")},
      {"phone: device id with a space", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", "device 0001"), "device_id", "string_pattern_mismatch"},
      {"phone: device id of 7 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", "dev_001"), "device_id", "string_too_short"},
      {"phone: device id with every allowed character", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", "Dev.key_01:ab-Z")},
      {"phone: device id with a slash", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", "dev/key_0001"), "device_id", "string_pattern_mismatch"},
      {"phone: device id null", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", nullptr)},
      {"phone: device id of 160 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", std::string(160, 'd'))},
      {"phone: device id of 161 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "device_id", std::string(161, 'd')), "device_id", "string_too_long"},
      {"phone: display name and secure model of 120 characters", parse_as<PortalPhoneLoginRequest>,
       with(with(kPhone, "display_name", std::string(120, 'd')), "secure_model",
            std::string(120, 's'))},
      {"phone: display name of 121 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "display_name", std::string(121, 'd')), "display_name", "string_too_long"},
      {"phone: secure model of 121 characters", parse_as<PortalPhoneLoginRequest>,
       with(kPhone, "secure_model", std::string(121, 's')), "secure_model", "string_too_long"},
      {"switch role: role is required", parse_as<PortalSwitchRoleRequest>, json::object(), "role",
       "missing"},
      {"switch role: display name and secure model of 120 characters",
       parse_as<PortalSwitchRoleRequest>,
       with(with(kSwitch, "display_name", std::string(120, 'd')), "secure_model",
            std::string(120, 's'))},
      {"switch role: display name of 121 characters", parse_as<PortalSwitchRoleRequest>,
       with(kSwitch, "display_name", std::string(121, 'd')), "display_name", "string_too_long"},
      {"switch role: secure model of 121 characters", parse_as<PortalSwitchRoleRequest>,
       with(kSwitch, "secure_model", std::string(121, 's')), "secure_model", "string_too_long"},
      {"byok: model with a slash", parse_as<PortalUserByokModelRequest>, kByok},
      {"byok: model with a space", parse_as<PortalUserByokModelRequest>,
       with(kByok, "upstream_model", "deepseek chat"), "upstream_model", "string_pattern_mismatch"},
      {"byok: model of 161 characters", parse_as<PortalUserByokModelRequest>,
       with(kByok, "upstream_model", std::string(161, 'm')), "upstream_model", "string_too_long"},
      {"byok: API key is required", parse_as<PortalUserByokModelRequest>,
       json{{"upstream_base_url", "https://x.test"}, {"upstream_model", "m"}}, "upstream_api_key",
       "missing"},
      {"distribution: status paused",
       parse_as<UserDistributionConfigRequest>,
       {{"distributor_base_url", "https://gw.test"}, {"status", "paused"}},
       "status",
       "string_pattern_mismatch"},
      {"distribution: empty model",
       parse_as<UserDistributionConfigRequest>,
       {{"distributor_base_url", "https://gw.test"}, {"model", ""}},
       "model",
       "string_too_short"},
      {"distribution: key of 4097 characters",
       parse_as<UserDistributionConfigRequest>,
       {{"distributor_base_url", "https://gw.test"},
        {"distributor_api_key", std::string(4097, 'k')}},
       "distributor_api_key",
       "string_too_long"},
      {"distribution: base URL of 500 characters",
       parse_as<UserDistributionConfigRequest>,
       {{"distributor_base_url", std::string(500, 'u')}}},
      {"distribution: base URL of 501 characters",
       parse_as<UserDistributionConfigRequest>,
       {{"distributor_base_url", std::string(501, 'u')}},
       "distributor_base_url",
       "string_too_long"},
      {"default model: empty",
       parse_as<PortalUserDefaultModelRequest>,
       {{"model", ""}},
       "model",
       "string_too_short"},
      {"default model: 120 characters",
       parse_as<PortalUserDefaultModelRequest>,
       {{"model", std::string(120, 'm')}}},
      {"default model: 121 characters",
       parse_as<PortalUserDefaultModelRequest>,
       {{"model", std::string(121, 'm')}},
       "model",
       "string_too_long"},
      {"activation: each listed tool",
       parse_as<PortalActivationEventRequest>,
       {{"event_type", "tool_config_copied"}, {"tool", "Cherry Studio"}}},
      {"activation: tool in another letter case",
       parse_as<PortalActivationEventRequest>,
       {{"event_type", "tool_config_copied"}, {"tool", "codex"}},
       "tool",
       "literal_error"},
      {"activation: another event",
       parse_as<PortalActivationEventRequest>,
       {{"event_type", "tool_opened"}, {"tool", "Codex"}},
       "event_type",
       "literal_error"},
  });
}

// The three requests that can create an account give it the same defaults.
template <typename R>
void expect_account_defaults(const json& body) {
  // The body must hold just the required fields; a key given for one of the members below would
  // hide its default. R must have all of these members, or the template does not compile.
  const auto r = parse_record<R>(body);
  // Without a display name the member stays empty, so code using it can tell an absent name from
  // one that was sent.
  EXPECT_EQ(r.display_name, std::nullopt);
  EXPECT_EQ(r.default_model, "deepseek-v4-flash");
  EXPECT_EQ(r.max_tokens_per_request, 8000);
  // An absent daily budget is no value rather than 0, unlike the limit per request, which gets a
  // number.
  EXPECT_EQ(r.daily_token_budget, std::nullopt);
  EXPECT_EQ(r.provider, "deepseek");
  // The URL and the key stay empty even though the provider has a default, so a provider name
  // alone does not mean that upstream access was supplied.
  EXPECT_EQ(r.upstream_base_url, std::nullopt);
  EXPECT_EQ(r.upstream_api_key, std::nullopt);
  // A separate default from default_model, with its own prefix; changing one model name does not
  // change the other.
  EXPECT_EQ(r.secure_model, "secure-deepseek-v4-flash");
}

// A default changed in one request but not in the other two fails here.
TEST(PortalRecordsTest, AccountCreatingRequestsShareDefaults) {
  {
    // The helper's checks sit on the same lines for each type, so the trace is what tells which
    // request failed. The braces end it before the next one starts.
    SCOPED_TRACE("register");
    expect_account_defaults<PortalRegisterRequest>(kRegister);
  }
  {
    SCOPED_TRACE("phone sign-in");
    expect_account_defaults<PortalPhoneLoginRequest>(kPhone);
    // Parsed again because the helper keeps its record to itself, and these two members are not
    // among the shared ones.
    const auto phone = parse_record<PortalPhoneLoginRequest>(kPhone);
    EXPECT_EQ(phone.role, "user");
    EXPECT_EQ(phone.device_id, std::nullopt);
  }
  {
    // The role is given here because this request refuses a body without it.
    SCOPED_TRACE("switch role");
    expect_account_defaults<PortalSwitchRoleRequest>(json{{"role", "channel"}});
  }
  // A phone number alone is enough, and it means a login as a user. A caller who wants to register
  // or act as a channel has to say so.
  const auto sms = parse_record<PortalSmsSendRequest>(json{{"phone", "13800000000"}});
  EXPECT_EQ(sms.scene, "login");
  EXPECT_EQ(sms.role, "user");
  EXPECT_EQ(parse_record<PortalUserByokModelRequest>(kByok).provider, "deepseek");
}

// Answers have defaults too, so a route that leaves a member unset still sends a definite value.
// These checks fix what a client then sees.
TEST(PortalRecordsTest, AnswerDefaults) {
  PortalUserCallItem call;
  // Writing a record with nothing set shows the defaults as they appear in JSON, not just as
  // members.
  const json written = to_json(call);
  EXPECT_EQ(written.at("billing_status"), "pending_price");
  // The label is a default of its own beside the status, so the two must be changed together to
  // keep them in agreement.
  EXPECT_EQ(written.at("billing_status_label"), "价格版本待同步");
  EXPECT_EQ(written.at("cost_micros"), 0);
  EXPECT_EQ(written.at("token_usage_source"), "upstream_reported");
  // An unset code is written as null, not left out. If the key were dropped, at() would throw and
  // the test would fail.
  EXPECT_TRUE(written.at("failure_status_code").is_null());
  // Counts the keys of the whole item, so a field added or removed has to be matched here, even
  // when no check above names it.
  EXPECT_EQ(written.size(), 39u);

  // Only the account and the configured flag are given. The status must then come out as disabled
  // and the key as not configured, so an answer with little in it does not look like a working
  // setup.
  const auto distribution = parse_record<UserDistributionConfigResponse>(
      json{{"account_id", "a"}, {"configured", false}});
  EXPECT_EQ(distribution.model, "secure-deepseek-v4-flash");
  EXPECT_EQ(distribution.status, "disabled");
  EXPECT_FALSE(distribution.distributor_api_key_configured);

  const auto byok = parse_record<PortalUserByokModelResponse>(json{{"configured", false}});
  // With nothing configured there is no price to report, and the default says so instead of
  // leaving the text empty.
  EXPECT_EQ(byok.pricing_status, "not_applicable");
  // The ok flag is absent from the body and still reads as true, so success is the default for
  // this answer.
  EXPECT_TRUE(parse_record<PortalSmsSendResponse>(
                  json{{"scene", "login"}, {"expires_in_seconds", 300}, {"provider", "dry-run"}})
                  .ok);
  // The record is empty, yet all six keys are written, in this order. Clients can count on the
  // keys being present even when no one-time secret was issued.
  EXPECT_EQ(
      testing::written_keys(PortalAuthResponse{}),
      (std::vector<std::string>{"session_token", "expires_at", "profile", "one_time_access_token",
                                "one_time_channel_key", "newapi_config"}));
}

// Each line passes a pointer to a member. The helper sets it to a marker in a fresh record, then
// requires the marker in the JSON form and forbids it in the debug form. A new secret member needs
// its own line here, since nothing finds it automatically.
TEST(PortalRecordsTest, SecretsStayOutOfTheDebugForm) {
  testing::expect_member_hidden(&PortalRegisterRequest::password);
  testing::expect_member_hidden(&PortalRegisterRequest::upstream_api_key);
  testing::expect_member_hidden(&PortalLoginRequest::password);
  // Answers carry secrets as well: this code and the tokens below have to reach the client but
  // stay out of the debug text.
  testing::expect_member_hidden(&PortalSmsSendResponse::dry_run_code);
  testing::expect_member_hidden(&PortalPhoneLoginRequest::upstream_api_key);
  testing::expect_member_hidden(&PortalSwitchRoleRequest::upstream_api_key);
  testing::expect_member_hidden(&PortalAuthResponse::session_token);
  testing::expect_member_hidden(&PortalAuthResponse::one_time_access_token);
  testing::expect_member_hidden(&PortalAuthResponse::one_time_channel_key);
  testing::expect_member_hidden(&UserDistributionConfigRequest::distributor_api_key);
  testing::expect_member_hidden(&PortalUserByokModelRequest::upstream_api_key);

  // This member holds a JSON object, while the helper assigns a plain string, so the record is
  // filled by hand with the marker one level down.
  PortalAuthResponse auth;
  auth.newapi_config = JsonObject(json{{"api_key", "sch_MARKER_channel_key"}});
  testing::expect_hidden(auth, "sch_MARKER_channel_key");
  // The whole member must be absent, including its name; hiding only the nested api_key would not
  // be enough.
  EXPECT_EQ(record_debug_text(auth).find("newapi_config"), std::string::npos);
}

}  // namespace
}  // namespace tessaron::protocol
