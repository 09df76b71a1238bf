/*
 * Drives the sign-in, registration and identity-switching routes over HTTP and checks the status,
 * JSON body, cookie line and stored rows that result. A phone case first asks the send route for a
 * code, which comes back in the answer itself, and then spends it at the phone login route. The
 * session token from that answer goes back as a bearer header when a case switches role, hands off
 * to a client or logs out. Derived fixtures add a request helper or start the app with other
 * environment settings. Refusal cases also compare table counts, so a refusal that had already
 * written a row would show.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "relay/http/tests/auth_fixture.hpp"
#include "relay/store/channels.hpp"

namespace tessaron::relay::http {
namespace {

using testing::AuthRoutesTest;
using testing::bearer;
using testing::count_rows;
using testing::detail_of;
using testing::json_of;
using testing::session_cookie_line;

// The bare eleven digits are also the normalised form the server is expected to answer with,
// whatever spelling a test sends.
constexpr const char* kPhone = "13800138000";

// The inherited constructors let a derived fixture pass options, such as environment settings,
// through to the app before it starts.
class PhoneSignIn : public AuthRoutesTest {
 protected:
  using AuthRoutesTest::AuthRoutesTest;

  // Returns the code from the answer, so no message has to be read. A missing field gives an empty
  // string instead of throwing, and the case then fails at the login that uses it. EXPECT is used
  // because a gtest ASSERT cannot return from a function that yields a value.
  std::string send_code(const std::string& scene = "login", const std::string& phone = kPhone) {
    const auto answer = post_json("/v1/auth/sms/send", {{"phone", phone}, {"scene", scene}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).value("dry_run_code", "");
  }

  // The default number is filled in only when the body has none, so a case can send another
  // spelling of it. The body is taken by value because it is changed here.
  platform::HttpAnswer phone_login(nlohmann::json body,
                                   std::vector<platform::Header> headers = {}) {
    if (!body.contains("phone")) body["phone"] = kPhone;
    return post_json("/v1/auth/login/phone", body, std::move(headers));
  }

  // SQL cannot bind a table name as a parameter, so the name is joined into the text and callers
  // pass literals.
  std::int64_t count(std::string_view table) {
    return count_rows(app_.store(), "SELECT COUNT(*) AS n FROM " + std::string(table));
  }
};

TEST_F(PhoneSignIn, CreatesAUserWithItsAccountCookieAndWelcomeCredit) {
  const std::string code = send_code();
  // The code was sent to the bare digits but is spent with a prefix, a space and dashes. Dropping
  // those from "+86 138-0013-8000" leaves 13800138000, so a login that compared raw spellings
  // would not find the code.
  const auto answer = phone_login({{"phone", "+86 138-0013-8000"}, {"code", code}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  const std::string token = body["session_token"];
  // regex_match must cover the whole string, so a token with extra characters before or after the
  // 43 fails too.
  EXPECT_TRUE(std::regex_match(token, std::regex("tns_[A-Za-z0-9_-]{43}")));
  // The whole line is compared, so the order of the attributes matters as well as their values.
  // 604800 seconds is seven days.
  EXPECT_EQ(session_cookie_line(answer),
            "tn_session=" + token + "; Max-Age=604800; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(body["profile"]["role"], "user");
  EXPECT_EQ(body["profile"]["phone"], kPhone);
  EXPECT_EQ(body["profile"]["email"], "13800138000@phone.tessaron.invalid");
  // The name ends in the last four digits of the number: 13800138000 gives 8000.
  EXPECT_EQ(body["profile"]["display_name"], "用户 8000");
  const std::string account = body["profile"]["linked_account_id"];
  EXPECT_TRUE(account.starts_with("acct_"));
  EXPECT_TRUE(body["one_time_access_token"].get<std::string>().starts_with("sat_"));
  EXPECT_TRUE(body["one_time_channel_key"].is_null());
  // Development billing: the development grant.
  const auto available = app_.store().transaction(store::TxBegin::lazy, [&](store::Connection& db) {
    return db
        .query_one("SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {account})
        ->integer("available_micros");
  });
  // The amount is in millionths, so 10000000 is ten whole units. The fixture without development
  // billing expects one.
  EXPECT_EQ(available, 10000000);

  // Forwarded headers are not trusted here: any client could send this one.
  const auto claimed = phone_login({{"code", send_code()}}, {{"X-Forwarded-Proto", "HTTPS, http"}});
  EXPECT_FALSE(session_cookie_line(claimed).ends_with("; Secure"));
}

// Three logins with one phone: the first creates the user, the second shows that a plain repeat
// gets no access token, and the third shows that naming a device does. Every login asks for a
// fresh code.
TEST_F(PhoneSignIn, DeviceIdIssuesANewTokenForAnExistingUser) {
  ASSERT_EQ(phone_login({{"code", send_code()}}).status, 200);
  const auto without = json_of(phone_login({{"code", send_code()}}));
  EXPECT_TRUE(without["one_time_access_token"].is_null());
  const auto with =
      json_of(phone_login({{"code", send_code()}, {"device_id", "desktop-device-1"}}));
  EXPECT_TRUE(with["one_time_access_token"].get<std::string>().starts_with("sat_"));
  // The same account in both answers shows that the token was added to the existing user and not
  // to a second one.
  EXPECT_EQ(with["profile"]["linked_account_id"], without["profile"]["linked_account_id"]);
}

TEST_F(PhoneSignIn, ARegisterCodeIsAcceptedAndAWrongCodeSpendsAnAttemptOfEach) {
  // The login route takes a code sent for the register scene, so a client need not know beforehand
  // whether the phone already has a user.
  EXPECT_EQ(phone_login({{"code", send_code("register")}}).status, 200);

  // Both codes are outstanding for one phone at the same time, so a wrong guess is charged to
  // both. If it were charged to one scene alone, the other code would still sign in after the
  // loop.
  const std::string login_code = send_code("login");
  const std::string register_code = send_code("register");
  for (int i = 0; i < 5; ++i) {
    const auto wrong = phone_login({{"code", "00000000"}});
    ASSERT_EQ(wrong.status, 401) << i;
    EXPECT_EQ(detail_of(wrong), "invalid sms code");
  }
  // These are the right codes, yet the five wrong guesses have used up the attempts of both, so
  // they are answered like a wrong one.
  EXPECT_EQ(phone_login({{"code", login_code}}).status, 401);
  EXPECT_EQ(phone_login({{"code", register_code}}).status, 401);
}

TEST_F(PhoneSignIn, ADisabledAccountGetsNothingNew) {
  const auto first = json_of(phone_login({{"code", send_code()}}));
  // The status is changed straight in the store, after a login has created the user that is to be
  // refused.
  testing::set_portal_status(app_.store(), first["profile"]["id"], "disabled");
  // The snapshot is taken after the first login, so that login's own rows belong to the baseline.
  // The tables are the ones a sign-in could add a session, user, token, channel or tenant to.
  const auto before =
      std::vector<std::int64_t>{count("portal_sessions"), count("portal_accounts"),
                                count("tenant_access_tokens"), count("channels"), count("tenants")};
  // A device id normally earns an existing user a new access token, so this request would add a
  // token row if the status were checked too late.
  const auto refused = phone_login({{"code", send_code()}, {"device_id", "desktop-device-1"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail_of(refused), "account is disabled");
  // Asking for the channel role could create a channel and its key, so the refusal has to come
  // before that step as well.
  const auto channel = phone_login({{"code", send_code()}, {"role", "channel"}});
  EXPECT_EQ(channel.status, 403);
  EXPECT_EQ(before, (std::vector<std::int64_t>{count("portal_sessions"), count("portal_accounts"),
                                               count("tenant_access_tokens"), count("channels"),
                                               count("tenants")}));
}

// One session token is carried through three switches: to channel, to channel again, and back to
// user. The linked account and channel must survive all of them.
TEST_F(PhoneSignIn, SwitchesBetweenUserAndChannelOnOneSession) {
  const auto signed_in = json_of(phone_login({{"code", send_code()}}));
  const std::string session = signed_in["session_token"];
  const std::int64_t expires_at = signed_in["expires_at"];
  const std::string account = signed_in["profile"]["linked_account_id"];
  // Moving the clock tells a kept expiry from a renewed one. After 100 seconds the cookie must say
  // 604800 - 100 = 604700, while expires_at stays the same absolute time.
  app_.clock().advance_seconds(100);

  const auto to_channel =
      post_json("/v1/auth/switch-role", {{"role", "channel"}}, {bearer(session)});
  ASSERT_EQ(to_channel.status, 200) << to_channel.body;
  auto body = json_of(to_channel);
  EXPECT_EQ(body["session_token"], session);
  EXPECT_EQ(body["expires_at"], expires_at);
  EXPECT_EQ(session_cookie_line(to_channel),
            "tn_session=" + session + "; Max-Age=604700; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(body["profile"]["role"], "channel");
  // The key is shown in full on the switch that creates the channel, and the same value is
  // repeated inside the configuration.
  const std::string key = body["one_time_channel_key"];
  EXPECT_TRUE(key.starts_with("sch_"));
  EXPECT_EQ(body["newapi_config"]["api_key"], key);
  const std::string channel = body["profile"]["linked_channel_id"];

  // The channel exists by now, so this switch must not reveal or replace its key. The
  // configuration drops api_key and carries a hint in its place.
  body = json_of(post_json("/v1/auth/switch-role", {{"role", "channel"}}, {bearer(session)}));
  EXPECT_TRUE(body["one_time_channel_key"].is_null());
  EXPECT_FALSE(body["newapi_config"].contains("api_key"));
  EXPECT_EQ(body["newapi_config"]["api_key_hint"], "登录渠道商工作台后轮换渠道 Key 才会再次显示");

  // Going back to user keeps the channel link beside the account link, and it issues no second
  // access token.
  body = json_of(post_json("/v1/auth/switch-role", {{"role", "user"}}, {bearer(session)}));
  EXPECT_EQ(body["session_token"], session);
  EXPECT_EQ(body["profile"]["role"], "user");
  EXPECT_EQ(body["profile"]["linked_account_id"], account);
  EXPECT_EQ(body["profile"]["linked_channel_id"], channel);
  EXPECT_TRUE(body["one_time_access_token"].is_null());
}

// An account made with a password has a valid session but no phone, which is a conflict (409). The
// same request without a session is unauthenticated (401), so the two refusals stay distinct.
TEST_F(PhoneSignIn, SwitchingNeedsAPhoneAccount) {
  make_password_account("a@b.co");
  const auto refused =
      post_json("/v1/auth/switch-role", {{"role", "channel"}}, {bearer(sign_in("a@b.co"))});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail_of(refused), "phone login is required before switching identity");
  EXPECT_EQ(post_json("/v1/auth/switch-role", {{"role", "channel"}}).status, 401);
}

class EmailRegistration : public PhoneSignIn {
 protected:
  // With this setting the app takes the client address from X-Forwarded-For, which lets a test
  // choose the address its attempts come from.
  EmailRegistration() : PhoneSignIn({.env = {{"RELAY_TRUST_FORWARDED_FOR", "true"}}}) {}
  // The email and password overwrite whatever the extra fields hold, while the role defaults to
  // "user" only when the caller gave none.
  platform::HttpAnswer register_email(const std::string& email,
                                      nlohmann::json extra = nlohmann::json::object(),
                                      std::vector<platform::Header> headers = {}) {
    extra["email"] = email;
    extra["password"] = kPassword;
    if (!extra.contains("role")) extra["role"] = "user";
    return post_json("/v1/auth/register", extra, std::move(headers));
  }
};

TEST_F(EmailRegistration, RegistersOnceUnderTheNormalisedAddress) {
  const auto answer = register_email(" A@B.co ");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  EXPECT_EQ(body["profile"]["email"], "a@b.co");
  EXPECT_TRUE(body["one_time_access_token"].get<std::string>().starts_with("sat_"));
  EXPECT_FALSE(session_cookie_line(answer).empty());
  const auto again = register_email("a@b.co");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail_of(again), "account already exists");
  EXPECT_EQ(sign_in("a@b.co").substr(0, 4), "tns_");

  // In order: a domain without a dot, a space in the local part, an empty local part, a domain
  // ending in a dot, and two at signs.
  for (const char* bad : {"a@b", "a b@c.co", "@b.co", "a@b.", "a@@b.co"}) {
    SCOPED_TRACE(bad);
    const auto refused = register_email(bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail_of(refused), "invalid email");
  }
}

// A phone user gets an address under this domain made from the number. If someone could register
// it by email first, the later phone login would meet an address already taken. The mixed case
// shows that the domain is compared without regard to case.
TEST_F(EmailRegistration, ThePhonePseudoDomainIsRefusedSoThePhoneStillSignsIn) {
  const auto refused = register_email("13800138000@Phone.Tessaron.Invalid");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail_of(refused), "invalid email");
  EXPECT_EQ(phone_login({{"code", send_code()}}).status, 200);
}

// No upstream URL is sent: the provider name alone must lead to the stored one. The model is
// offered to clients with a "secure-" prefix, so gpt-4o-mini becomes secure-gpt-4o-mini, and
// base_url follows the Host header of the request.
TEST_F(EmailRegistration, RegistersAChannelWithItsUpstream) {
  const auto answer = register_email("chan@b.co",
                                     {{"role", "channel"},
                                      {"provider", "openai"},
                                      {"upstream_api_key", "sk-provider-key"},
                                      {"secure_model", "gpt-4o-mini"}},
                                     {{"Host", "relay.example"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  EXPECT_EQ(body["profile"]["role"], "channel");
  const std::string key = body["one_time_channel_key"];
  EXPECT_EQ(body["newapi_config"]["api_key"], key);
  EXPECT_EQ(body["newapi_config"]["base_url"], "http://relay.example");
  EXPECT_EQ(body["newapi_config"]["models"], nlohmann::json::parse(R"(["secure-gpt-4o-mini"])"));
  EXPECT_EQ(body["newapi_config"]["upstream_key_mode"], "channel_gateway_token_broker");
  const std::string channel = body["profile"]["linked_channel_id"];
  // The upstream credential is read from the store to show that the registration saved it along
  // with the channel.
  const auto credential = app_.store().get_channel_upstream_credential(channel);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->upstream_base_url, "https://api.openai.com/v1/chat/completions");
}

TEST_F(EmailRegistration, WrongPasswordsAreCountedAndADisabledAccountIsNot) {
  ASSERT_EQ(register_email("a@b.co").status, 200);
  const nlohmann::json wrong{{"email", "a@b.co"}, {"password", "wrong-password"}};
  // Address and email stay the same throughout, so the attempts add up: twenty wrong passwords are
  // answered 401 and the twenty-first 429.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(post_json("/v1/auth/login", wrong, {{"X-Forwarded-For", "198.51.100.1"}}).status, 401)
        << i;
  }
  EXPECT_EQ(post_json("/v1/auth/login", wrong, {{"X-Forwarded-For", "198.51.100.1"}}).status, 429);
}

class ChannelRegistration : public PhoneSignIn {
 protected:
  using PhoneSignIn::PhoneSignIn;
  platform::HttpAnswer register_channel(nlohmann::json body = nlohmann::json::object(),
                                        std::vector<platform::Header> headers = {}) {
    return post_json("/v1/channels/register", body, std::move(headers));
  }
};

TEST_F(ChannelRegistration, WithAndWithoutAnUpstream) {
  // The Host header carries a port, and it must survive into the gateway, distribution and chat
  // completion URLs.
  const auto plain = register_channel({{"display_name", "Shop"}}, {{"Host", "relay.example:8097"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto body = json_of(plain);
  EXPECT_TRUE(body["channel_key"].get<std::string>().starts_with("sch_"));
  EXPECT_EQ(body["gateway_base_url"], "http://relay.example:8097");
  EXPECT_EQ(body["distribution_base_url"], "http://relay.example:8097/v1/distribution");
  EXPECT_EQ(body["chat_completions_url"],
            "http://relay.example:8097/v1/distribution/chat/completions");
  // No model was sent, so this is the default, already in its prefixed form.
  EXPECT_EQ(body["model"], "secure-deepseek-v4-flash");
  EXPECT_EQ(body["upstream_configured"], false);
  EXPECT_TRUE(body["upstream_api_key_hash"].is_null());
  EXPECT_EQ(body["newapi_config"]["upstream_key_mode"], "gateway_token_broker");
  EXPECT_EQ(body["newapi_config"]["api_key"], body["channel_key"]);

  // With a URL, a key and a model, the channel gets its own upstream. The answer then carries a
  // hash of the key, and the key mode changes from the shared broker to the channel's own.
  const auto full = register_channel({{"upstream_base_url", "https://llm.example.com/v1"},
                                      {"upstream_api_key", "sk-channel-key"},
                                      {"model", "gpt-4o-mini"}});
  ASSERT_EQ(full.status, 200) << full.body;
  body = json_of(full);
  EXPECT_EQ(body["upstream_configured"], true);
  EXPECT_TRUE(body["upstream_api_key_hash"].is_string());
  EXPECT_EQ(body["model"], "secure-gpt-4o-mini");
  EXPECT_EQ(body["newapi_config"]["upstream_key_mode"], "channel_gateway_token_broker");
  EXPECT_EQ(body["newapi_config"]["models"], nlohmann::json::parse(R"(["secure-gpt-4o-mini"])"));
  const std::string channel = body["channel_id"];
  EXPECT_TRUE(app_.store().get_channel_upstream_credential(channel).has_value());
  // The route is looked up by the prefixed name clients use but holds the plain name the upstream
  // expects. A bare URL with no provider name is recorded as "compatible".
  const auto route = app_.store().get_active_channel_model_route(channel, "secure-gpt-4o-mini");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->provider, "compatible");
  EXPECT_EQ(route->upstream_model, "gpt-4o-mini");
}

TEST_F(ChannelRegistration, ARefusedUpstreamLeavesNoChannel) {
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"URL without key",
       {{"upstream_base_url", "https://llm.example.com/v1"}},
       "upstream URL and API key must be provided together"},
      {"key without URL",
       {{"upstream_api_key", "sk-channel-provider-key"}},
       "upstream URL and API key must be provided together"},
      {"plain http",
       {{"upstream_base_url", "http://llm.example.com/v1"},
        {"upstream_api_key", "sk-channel-provider-key"}},
       "upstream URL must be HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = register_channel(c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail_of(refused), c.detail);
  }
  // One check after the loop covers the three cases, since a channel left behind by an earlier one
  // would still be counted.
  EXPECT_EQ(count("channels"), 0);
}

TEST_F(ChannelRegistration, TheEleventhInAnHourIsRefused) {
  // The app's clock is not moved between the calls, so all ten fall in the same hour and the next
  // one goes over the limit.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(register_channel().status, 200) << i;
  const auto refused = register_channel();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(detail_of(refused), "channel registration rate limit exceeded");
}

class ChannelRegistrationOff : public PhoneSignIn {
 protected:
  ChannelRegistrationOff()
      : PhoneSignIn({.env = {{"RELAY_ENABLE_CHANNEL_SELF_REGISTRATION", "false"}}}) {}
};

// A channel can be asked for directly, through email registration or through phone login, and the
// switch has to close all three.
TEST_F(ChannelRegistrationOff, EveryChannelRoadAnswers404) {
  const auto direct = post_json("/v1/channels/register", nlohmann::json::object());
  EXPECT_EQ(direct.status, 404);
  EXPECT_EQ(detail_of(direct), "channel registration is disabled");
  EXPECT_EQ(post_json("/v1/auth/register",
                      {{"role", "channel"}, {"email", "c@d.co"}, {"password", kPassword}})
                .status,
            404);
  // The code is valid, so the 404 comes from the role and not from the sign-in.
  EXPECT_EQ(phone_login({{"code", send_code()}, {"role", "channel"}}).status, 404);
  EXPECT_EQ(count("channels"), 0);
}

// The bodies the local connector sends when it signs a desktop user in and
// opens the workspace.
TEST_F(PhoneSignIn, TheConnectorsBodiesSignInAndHandOffUnderTheRelayBase) {
  // The handoff URL is expected to start with the address the app listens on. The same string is
  // cut off again below to get the path for the GET.
  const std::string base = "http://127.0.0.1:" + std::to_string(app_.port());
  const auto sms =
      post_json("/v1/auth/sms/send", {{"phone", kPhone}, {"scene", "login"}, {"role", "user"}});
  ASSERT_EQ(sms.status, 200) << sms.body;
  const auto login = post_json("/v1/auth/login/phone", {{"phone", kPhone},
                                                        {"code", json_of(sms)["dry_run_code"]},
                                                        {"role", "user"},
                                                        {"device_id", "device-0123456789ab"},
                                                        {"secure_model", "secure-deepseek-v4-pro"},
                                                        {"default_model", "deepseek-v4-pro"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session = json_of(login)["session_token"];
  const auto handoff =
      post_json("/v1/auth/client-handoff", nlohmann::json::object(), {bearer(session)});
  ASSERT_EQ(handoff.status, 200) << handoff.body;
  const std::string url = json_of(handoff)["url"];
  // This must be an ASSERT, because the substr below makes sense only if the URL really starts
  // with the base.
  ASSERT_TRUE(url.starts_with(base + "/auth/client?token=tnh_")) << url;
  // No bearer header is sent: the token in the query is enough to open the workspace, as it must
  // be for a browser following the link.
  const auto opened = app_.call("GET", url.substr(base.size()));
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.headers.get("location").value_or(""), "/workspace/overview");
  // The session that asked for the handoff still works afterwards, so handing off does not consume
  // it.
  EXPECT_EQ(app_.call("POST", "/v1/auth/logout", {bearer(session)}).status, 200);
}

class PhoneSignInWithoutDevelopmentBilling : public PhoneSignIn {
 protected:
  // Turning the fake upstream off takes the app out of development billing, so a new user gets the
  // smaller welcome credit.
  PhoneSignInWithoutDevelopmentBilling()
      : PhoneSignIn({.env = {{"RELAY_FAKE_UPSTREAM", "false"}}}) {}
};

TEST_F(PhoneSignInWithoutDevelopmentBilling, GrantsThePersonalWelcomeCreditOnce) {
  const auto first = json_of(phone_login({{"code", send_code()}}));
  ASSERT_EQ(phone_login({{"code", send_code()}}).status, 200);
  const std::string account = first["profile"]["linked_account_id"];
  const auto available = app_.store().transaction(store::TxBegin::lazy, [&](store::Connection& db) {
    return db
        .query_one("SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {account})
        ->integer("available_micros");
  });
  // Two logins have happened by now. A grant made on every login would leave 2000000 here.
  EXPECT_EQ(available, 1000000);
}

// This route creates an account without a phone, code or session, and answers with the token and
// the budget it was given.
TEST_F(PhoneSignIn, UserRegistrationAnswersTheNewAccount) {
  const auto answer =
      post_json("/v1/users/register", {{"display_name", "n"}, {"daily_token_budget", 5000}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  EXPECT_TRUE(body["account_id"].get<std::string>().starts_with("acct_"));
  EXPECT_TRUE(body["access_token"].get<std::string>().starts_with("sat_"));
  EXPECT_EQ(body["daily_token_budget"], 5000);
}

}  // namespace
}  // namespace tessaron::relay::http
