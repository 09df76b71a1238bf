/*
 * Checks how connector settings are read from environment variables and how other values are
 * derived from them. The earlier tests hand a MapEnvironment to load_connector_settings, env_bool
 * or connector_build_id, in place of the process environment, and expect either usable values or a
 * SettingsError. The later ones set fields on a ConnectorSettings by hand and check the functions
 * that turn them into modes, labels, addresses, readiness flags and CORS origins. Tables of cases
 * run in loops, with SCOPED_TRACE naming the row that failed. The tests share no state, so their
 * order does not matter.
 */
#include "connector/connector_settings.hpp"

#include <gtest/gtest.h>

#include "connector/connector_cli.hpp"

namespace tessaron::connector {
namespace {

using platform::MapEnvironment;
using Vars = std::map<std::string, std::string>;

// Pins what a start with no variables gives: a loopback listener, managed access and no keychain.
// A changed default shows up here first, before it reaches installations that rely on it.
TEST(LoadConnectorSettings, DefaultsWithAnEmptyEnvironment) {
  MapEnvironment env;
  auto s = load_connector_settings(env);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 18997);
  EXPECT_EQ(s.gateway_base_url, "http://127.0.0.1:8097");
  EXPECT_EQ(s.distributor_base_url, "http://127.0.0.1:8097/v1");
  EXPECT_FALSE(s.distributor_api_key);
  EXPECT_EQ(s.access_mode, "managed");
  // The provider address is checked by its scheme and its ending alone, so the host in between can
  // change without breaking this test.
  EXPECT_TRUE(s.provider_base_url.starts_with("https://")) << s.provider_base_url;
  EXPECT_TRUE(s.provider_base_url.ends_with("/v1")) << s.provider_base_url;
  EXPECT_EQ(s.provider_model, "deepseek-chat");
  EXPECT_FALSE(s.state_path);
  EXPECT_FALSE(s.keychain_enabled);
  EXPECT_EQ(s.keychain_service, "com.orvanta.tessaron.client.provider-key");
  EXPECT_EQ(s.keychain_account, "default");
  EXPECT_EQ(s.provider_key_storage, "process_memory_only");
  EXPECT_EQ(s.default_model, "secure-deepseek-v4-flash");
  EXPECT_EQ(s.max_tokens, 1024);
  EXPECT_EQ(s.timeout_seconds, 90.0);
  EXPECT_TRUE(s.cors_allow_localhost);
  // This is the text "null", which browsers send as the Origin of an opaque origin such as a local
  // file page. It does not mean that the list is absent.
  EXPECT_EQ(s.cors_allowed_origins, "null");
}

// An empty variable means different things by field. The optional key and state path become
// nullopt, while account_id and default_model take the empty string, so an empty default_model
// replaces the built-in model name instead of falling back to it.
TEST(LoadConnectorSettings, EmptyValuesFollowTheirFieldKind) {
  MapEnvironment env(Vars{{"SECURE_CONNECTOR_DISTRIBUTOR_API_KEY", ""},
                          {"SECURE_CONNECTOR_ACCOUNT_ID", ""},
                          {"SECURE_CONNECTOR_STATE_PATH", ""},
                          {"SECURE_CONNECTOR_DEFAULT_MODEL", ""},
                          {"SECURE_CONNECTOR_LOCAL_API_KEY", "slc_abc"}});
  auto s = load_connector_settings(env);
  EXPECT_FALSE(s.distributor_api_key) << "an empty optional secret is absent";
  EXPECT_EQ(s.account_id, "");
  EXPECT_FALSE(s.state_path);
  EXPECT_EQ(s.default_model, "") << "a text field takes an empty value as set";
  ASSERT_TRUE(s.local_api_key);
  EXPECT_EQ(*s.local_api_key, "slc_abc");
}

// The value is trimmed and compared without regard to case, so "  FALSE \t" counts as "false".
// Words outside the false set turn the flag on, including "disabled" and the empty string, so a
// variable has to be unset to get the default.
TEST(EnvBool, ReadsEveryValueButTheFourFalseWordsAsTrue) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  };
  const Case cases[] = {
      {"unset gives the default (false)", std::nullopt, false, false},
      {"unset gives the default (true)", std::nullopt, true, true},
      {"empty is true", "", false, true},
      {"FALSE in capitals with blanks", "  FALSE \t", true, false},
      {"0", "0", true, false},
      {"no", "No", true, false},
      {"off", "OFF", true, false},
      {"any other word", "disabled", false, true},
      {"1", "1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env;
    // The variable is set only when the case has a value. This keeps an unset variable, which
    // yields the default, apart from an empty one, which reads as true.
    if (c.value) env.set("X", *c.value);
    EXPECT_EQ(env_bool(env, "X", c.default_value), c.expected);
  }
}

// A number must use up the whole text apart from blanks around it: " 18001 " is accepted, while
// "12k" and "18.5" are refused for integer fields. Parsing and range are separate matters, so "-7"
// tokens parse here and are clamped afterwards. An empty port is an error and does not select the
// default.
TEST(LoadConnectorSettings, NumbersThatDoNotParseStopTheStart) {
  struct Case {
    const char* variable;
    const char* value;
    bool parses;
  };
  const Case cases[] = {
      {"SECURE_CONNECTOR_PORT", "18001", true},
      {"SECURE_CONNECTOR_PORT", " 18001 ", true},
      {"SECURE_CONNECTOR_PORT", "eighty", false},
      {"SECURE_CONNECTOR_PORT", "", false},
      {"SECURE_CONNECTOR_PORT", "18.5", false},
      {"SECURE_CONNECTOR_MAX_TOKENS", "-7", true},
      {"SECURE_CONNECTOR_MAX_TOKENS", "12k", false},
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "2.5", true},
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "30", true},
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "soon", false},
      // Not finite: no call could be given a limit from it.
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "nan", false},
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "inf", false},
      {"SECURE_CONNECTOR_TIMEOUT_SECONDS", "-infinity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    MapEnvironment env(Vars{{c.variable, c.value}});
    if (c.parses) {
      EXPECT_NO_THROW(load_connector_settings(env));
    } else {
      // A try block is used in place of EXPECT_THROW because the message matters too. It must
      // contain the variable's name, so that a failed start tells the user which setting to
      // correct.
      try {
        load_connector_settings(env);
        ADD_FAILURE() << "expected SettingsError";
      } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(c.variable), std::string::npos) << e.what();
      }
    }
  }
}

// Text fields are checked while loading, so a bad byte stops the start instead of surfacing later
// where the text is written as JSON. A new text variable belongs in this list as well.
TEST(LoadConnectorSettings, TextThatIsNotUtf8StopsTheStart) {
  const char* text_variables[] = {
      "SECURE_CONNECTOR_HOST",
      "SECURE_CONNECTOR_GATEWAY_BASE_URL",
      "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL",
      "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY",
      "SECURE_CONNECTOR_ACCESS_MODE",
      "SECURE_CONNECTOR_PROVIDER_BASE_URL",
      "SECURE_CONNECTOR_PROVIDER_API_KEY",
      "SECURE_CONNECTOR_PROVIDER_MODEL",
      "SECURE_CONNECTOR_STATE_PATH",
      "SECURE_CONNECTOR_KEYCHAIN_SERVICE",
      "SECURE_CONNECTOR_KEYCHAIN_ACCOUNT",
      "SECURE_CONNECTOR_ACCOUNT_ID",
      "SECURE_CONNECTOR_ACCOUNT_TOKEN",
      "SECURE_CONNECTOR_PORTAL_SESSION_TOKEN",
      "SECURE_CONNECTOR_LOCAL_API_KEY",
      "SECURE_CONNECTOR_DEFAULT_MODEL",
      "SECURE_CONNECTOR_CORS_ALLOWED_ORIGINS",
  };
  // In Latin-1 the byte E7 is a whole letter, but in UTF-8 it opens a three-byte sequence, and the
  // "r" after it is no continuation byte. The text is therefore invalid UTF-8.
  const std::string secret_in_latin1 = "sat_se\xE7ret";
  for (const char* variable : text_variables) {
    SCOPED_TRACE(variable);
    try {
      load_connector_settings(MapEnvironment(Vars{{variable, secret_in_latin1}}));
      ADD_FAILURE() << "expected SettingsError";
    } catch (const SettingsError& e) {
      // The whole message is compared, not just a part of it. Some of these variables hold
      // secrets, so the error may name the variable but must not repeat its value.
      EXPECT_EQ(std::string(e.what()), std::string(variable) + " must be valid UTF-8 text");
    }
    EXPECT_NO_THROW(load_connector_settings(MapEnvironment(Vars{{variable, "caf\xC3\xA9"}})))
        << "UTF-8 beyond ASCII is fine";
  }
  // The build id is read by its own function and not through load_connector_settings, so its UTF-8
  // check needs a case of its own.
  EXPECT_THROW(connector_build_id(MapEnvironment(Vars{{"SECURE_CONNECTOR_BUILD_ID", "b\xFF"}})),
               SettingsError);
}

// Values are pulled into the range 1 to 128000 instead of being refused: "0" and "-7" give 1,
// "500000" gives 128000. The 20-digit case is larger than an int64 can hold and must still end at
// the upper limit, neither wrapping round nor throwing.
TEST(LoadConnectorSettings, MaxTokensIsClampedToWhatASealedRequestAccepts) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case cases[] = {{"0", 1},           {"-7", 1},          {"1", 1},
                        {"128000", 128000}, {"500000", 128000}, {"99999999999999999999", 128000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MapEnvironment env(Vars{{"SECURE_CONNECTOR_MAX_TOKENS", c.value}});
    EXPECT_EQ(load_connector_settings(env).max_tokens, c.expected);
  }
}

// Blanks and newlines around the id are removed before the test for emptiness, so "  " falls back
// to "development" just as an unset variable does.
TEST(ConnectorBuildId, StrippedWithDevelopmentAsFallback) {
  EXPECT_EQ(connector_build_id(MapEnvironment()), "development");
  EXPECT_EQ(connector_build_id(MapEnvironment(Vars{{"SECURE_CONNECTOR_BUILD_ID", "  "}})),
            "development");
  EXPECT_EQ(connector_build_id(
                MapEnvironment(Vars{{"SECURE_CONNECTOR_BUILD_ID", " 0575a5aed9849a12d560\n"}})),
            "0575a5aed9849a12d560");
}

// The mode is trimmed and lower-cased, and then only "local_byok" selects the user's own provider.
// Other text, such as "byok" or "direct", falls back to "managed", so a misspelt mode never sends
// calls directly to a provider.
TEST(DerivedValues, AccessModeFolding) {
  struct Case {
    const char* access_mode;
    const char* expected;
  };
  const Case cases[] = {{"", "managed"},
                        {"managed", "managed"},
                        {"LOCAL_BYOK", "local_byok"},
                        {" local_byok ", "local_byok"},
                        {"Local_Byok", "local_byok"},
                        {"byok", "managed"},
                        {"direct", "managed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access_mode);
    ConnectorSettings s;
    s.access_mode = c.access_mode;
    EXPECT_EQ(connector_access_mode(s), c.expected);
    EXPECT_EQ(connector_access_mode_label(s), std::string(c.expected) == "local_byok"
                                                  ? "本地 Client 官方直连"
                                                  : "Tessaron 模型服务");
  }
}

TEST(DerivedValues, ChatCompletionsUrlJoining) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1/chat/completions"},
      {"https://gw.example.com/chat/completions", "https://gw.example.com/chat/completions"},
      {"https://gw.example.com/chat/completions/", "https://gw.example.com/chat/completions"},
      {"https://gw.example.com", "https://gw.example.com/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(chat_completions_url(c.base), c.expected);
  }
}

TEST(DerivedValues, LocalBaseUrlShowsWildcardHostsAsLoopback) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 18997, "http://127.0.0.1:18997/v1"},
      {"0.0.0.0", 18998, "http://127.0.0.1:18998/v1"},
      {"::", 19000, "http://127.0.0.1:19000/v1"},
      {"localhost", 18997, "http://localhost:18997/v1"},
      {"::1", 18997, "http://[::1]:18997/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ConnectorSettings s;
    s.host = c.host;
    s.port = c.port;
    EXPECT_EQ(local_openai_base_url(s), c.expected);
  }
}

// Unlike local_openai_base_url, the banner leaves wildcard hosts as they are, so the reader sees
// which interface the listener was given.
TEST(DerivedValues, BannerShowsTheHostAsConfigured) {
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"0.0.0.0", "http://0.0.0.0:18998"},
      {"localhost", "http://localhost:18998"},
      // Bracketed, or the printed address would not parse as a URL.
      {"::", "http://[::]:18998"},
      {"::1", "http://[::1]:18998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ConnectorSettings s;
    s.host = c.host;
    s.port = 18998;
    EXPECT_EQ(connector_banner(s), std::string("Tessaron Connector UI: ") + c.address +
                                       "/\nOpenAI-compatible Base URL: " + c.address + "/v1\n");
  }
}

// The access mode is looked at first: with "local_byok" neither the channel key nor the session
// has any effect. In managed mode the channel key beats the session, and with neither of them the
// mode is "unconfigured" although a distributor address is still returned.
TEST(DerivedValues, DistributionModeForEveryChannelKeyAndSessionCombination) {
  struct Case {
    const char* name;
    const char* access_mode;
    bool channel_key;
    bool session;
    const char* mode;
    const char* label;
    const char* transport;
  };
  const Case cases[] = {
      {"neither", "managed", false, false, "unconfigured", "未配置分发",
       "http://dist.test/v1/chat/completions"},
      {"channel key only", "managed", true, false, "local_direct", "本地直连分发入口",
       "http://dist.test/v1/chat/completions"},
      {"session only", "managed", false, true, "cloud_relay", "云端托管分发 Key",
       "http://relay.test/v1/portal/user/distribution-relay-chat/completions"},
      {"both: the channel key wins", "managed", true, true, "local_direct", "本地直连分发入口",
       "http://dist.test/v1/chat/completions"},
      {"own provider, neither", "local_byok", false, false, "local_byok", "本地 Client 官方直连",
       "https://provider.test/v1/chat/completions"},
      {"own provider, both", "local_byok", true, true, "local_byok", "本地 Client 官方直连",
       "https://provider.test/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    s.access_mode = c.access_mode;
    // The doubled slash here and the single one on the next line show that trailing slashes are
    // removed before a path is joined on. Otherwise the expected addresses would contain "//v1".
    s.gateway_base_url = "http://relay.test//";
    s.distributor_base_url = "http://dist.test/v1/";
    s.provider_base_url = "https://provider.test/v1";
    if (c.channel_key) s.distributor_api_key = "sch_key";
    if (c.session) s.portal_session_token = "tns_session";
    EXPECT_EQ(connector_distribution_mode(s), c.mode);
    EXPECT_EQ(connector_distribution_mode_label(connector_distribution_mode(s)), c.label);
    EXPECT_EQ(connector_transport_url(s), c.transport);
  }
  // A mode without a label comes back unchanged, so a newly added mode would show its raw name.
  EXPECT_EQ(connector_distribution_mode_label("something_else"), "something_else");
}

// A workspace needs an account, its token and a credential that fits the mode: a channel key or
// session when managed, a provider key for the user's own provider. A call also needs a provider
// base URL in the latter mode, which is why "own provider, no base URL" has a ready workspace but
// cannot call.
TEST(DerivedValues, ReadinessByMode) {
  struct Case {
    const char* name;
    const char* access_mode;
    bool account;
    bool token;
    bool channel_key;
    bool session;
    bool provider_key;
    const char* provider_base_url;
    bool workspace_ready;
    bool call_ready;
  };
  const Case cases[] = {
      {"managed, signed in with a session", "managed", true, true, false, true, false, "", true,
       true},
      {"managed, channel key", "managed", true, true, true, false, false, "", true, true},
      {"managed, no route", "managed", true, true, false, false, true, "x", false, false},
      {"managed, no token", "managed", true, false, true, true, false, "", false, false},
      {"own provider, complete", "local_byok", true, true, false, false, true, "https://p.test",
       true, true},
      {"own provider, no base URL", "local_byok", true, true, false, false, true, "", true, false},
      {"own provider, no key", "local_byok", true, true, true, true, false, "https://p.test", false,
       false},
      {"own provider, no account", "local_byok", false, true, false, false, true, "https://p.test",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    s.access_mode = c.access_mode;
    if (c.account) s.account_id = "acct_1";
    if (c.token) s.account_access_token = "sat_token";
    if (c.channel_key) s.distributor_api_key = "sch_key";
    if (c.session) s.portal_session_token = "tns_session";
    if (c.provider_key) s.provider_api_key = "sk-provider";
    s.provider_base_url = c.provider_base_url;
    // Credentials of the other mode do not count. "managed, no route" has a provider key and a
    // provider address, yet both flags stay false.
    EXPECT_EQ(connector_workspace_ready(s), c.workspace_ready);
    EXPECT_EQ(connector_call_ready(s), c.call_ready);
  }
}

TEST(DerivedValues, PublicModelFollowsTheMode) {
  ConnectorSettings s;
  s.default_model = "secure-x";
  s.provider_model = "deepseek-chat";
  EXPECT_EQ(connector_public_model(s), "secure-x");
  // Capitals are used on purpose: the model choice has to go through the same mode folding as the
  // other derived values, not compare the raw field.
  s.access_mode = "LOCAL_BYOK";
  EXPECT_EQ(connector_public_model(s), "deepseek-chat");
}

// Items are split at commas, trimmed and dropped when empty, in their original order. An empty
// setting gives an empty list, not a list with one empty origin.
TEST(CorsExtraOrigins, SplitsStripsAndDropsEmptyItems) {
  ConnectorSettings s;
  s.cors_allowed_origins = " null, app://tool ,,  ,http://x.test";
  EXPECT_EQ(cors_extra_origins(s),
            (std::vector<std::string>{"null", "app://tool", "http://x.test"}));
  s.cors_allowed_origins = "";
  EXPECT_TRUE(cors_extra_origins(s).empty());
}

}  // namespace
}  // namespace tessaron::connector
