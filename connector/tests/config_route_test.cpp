// POST /config: the validation table, the clear flags, the key store step,
// the state file write before the swap, and the sign-in flag.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "connector/connector_routes.hpp"
#include "connector/connector_state.hpp"
#include "connector/tests/app_fixture.hpp"

namespace tessaron::connector {
namespace {

using testing::AppBuild;
using testing::call;
using testing::detail_of;
using testing::make_app;

// Posts with the application's own admin token as cookie. The body goes out as raw text, so a case
// can send something that is not JSON.
platform::Response post_config(const ConnectorApp& app, const std::string& body) {
  return call(*app.router, {.method = "POST",
                            .target = "/config",
                            .headers = {{"Cookie", testing::admin_cookie(app)}},
                            .body = body});
}

// Old values that differ from those the payloads send, so a check can tell a kept field from a
// replaced one. Fields not set here, such as default_model, stay at their defaults, and some
// checks compare with those.
ConnectorSettings base_settings() {
  ConnectorSettings s;
  s.account_id = "acct_old";
  s.max_tokens = 1024;
  s.distributor_api_key = "sch_old";
  s.local_api_key = "slc_old";
  s.provider_api_key = "sk-old";
  return s;
}

// Calls the update function directly, with no route, key store or state file involved. Each case
// starts from a new base_settings(), so no case sees the result of another.
TEST(ConfigUpdate, FieldRulesTable) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const ConnectorSettings&)> check;
  };
  // Numbers are clamped into 1 to 128000: 500000 becomes 128000 and 0 becomes 1. The twenty-digit
  // number does not fit 64 bits, so the JSON library holds it as a floating-point value; it must
  // still end at the upper bound. A value that is no number at all keeps the old 1024.
  const Case cases[] = {
      {"max_tokens above the bound", R"({"max_tokens":500000})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 128000); }},
      {"max_tokens zero", R"({"max_tokens":0})", [](auto& s) { EXPECT_EQ(s.max_tokens, 1); }},
      {"max_tokens a word keeps the old value", R"({"max_tokens":"many"})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 1024); }},
      {"max_tokens whole-number text", R"({"max_tokens":" 77 "})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 77); }},
      {"max_tokens integral float", R"({"max_tokens":12.0})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 12); }},
      {"max_tokens null keeps", R"({"max_tokens":null})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 1024); }},
      {"max_tokens huge", R"({"max_tokens":99999999999999999999})",
       [](auto& s) { EXPECT_EQ(s.max_tokens, 128000); }},
      {"access mode folded", R"({"access_mode":"  Local_BYOK "})",
       [](auto& s) { EXPECT_EQ(s.access_mode, "local_byok"); }},
      {"provider URL loses its trailing slashes",
       R"({"provider_base_url":" https://p.test/v1// "})",
       [](auto& s) { EXPECT_EQ(s.provider_base_url, "https://p.test/v1"); }},
      {"text stripped", R"({"account_id":"  acct_new "})",
       [](auto& s) { EXPECT_EQ(s.account_id, "acct_new"); }},
      {"blank text leaves the field", R"({"account_id":"   ","default_model":""})",
       [](auto& s) {
         EXPECT_EQ(s.account_id, "acct_old");
         // base_settings() does not set this field, so the kept value is the default.
         EXPECT_EQ(s.default_model, "secure-deepseek-v4-flash");
       }},
      {"non-text leaves the field", R"({"account_id":5,"gateway_base_url":null})",
       [](auto& s) {
         EXPECT_EQ(s.account_id, "acct_old");
         EXPECT_EQ(s.gateway_base_url, "http://127.0.0.1:8097");
       }},
      {"other URLs are taken without a check",
       R"({"gateway_base_url":"relay.test","distributor_base_url":"x"})",
       [](auto& s) {
         // Stored as sent although there is no scheme: the http or https rule holds for the
         // provider URL alone. Control characters are still refused here, as the control character
         // test shows.
         EXPECT_EQ(s.gateway_base_url, "relay.test");
         EXPECT_EQ(s.distributor_base_url, "x");
       }},
      {"secrets replaced, stripped",
       R"({"local_api_key":" slc_new ","distributor_api_key":"sch_new","account_access_token":"sat_new"})",
       [](auto& s) {
         // value_or lets a missing key fail the comparison instead of reading an empty optional.
         // The access token is a plain string and needs no such step.
         EXPECT_EQ(s.local_api_key.value_or(""), "slc_new");
         EXPECT_EQ(s.distributor_api_key.value_or(""), "sch_new");
         EXPECT_EQ(s.account_access_token, "sat_new");
       }},
      {"clear flags win over new values",
       R"({"provider_api_key":"sk-new","clear_provider_api_key":true,"distributor_api_key":"sch_new","clear_distributor_api_key":true,"clear_local_api_key":true})",
       [](auto& s) {
         // These test presence, not content: a cleared key is an unset optional. The payload also
         // carries sk-new, so neither the new value nor the old sk-old may remain.
         EXPECT_FALSE(s.provider_api_key);
         EXPECT_FALSE(s.distributor_api_key);
         EXPECT_FALSE(s.local_api_key);
       }},
      {"clear flags only when exactly true",
       R"({"clear_local_api_key":"true","clear_provider_api_key":1})",
       [](auto& s) {
         // The text "true" and the number 1 are not the JSON boolean true, so both old keys stay.
         EXPECT_TRUE(s.local_api_key);
         EXPECT_TRUE(s.provider_api_key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = updated_connector_settings(base_settings(), nlohmann::json::parse(c.body));
    c.check(next);
  }
}

// Sends each bad payload through the route and checks the answer, the running settings and the
// disk. Two of the cases pair a valid account_id with the bad field, which would show up if the
// payload were applied field by field.
TEST(ConfigUpdate, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    const char* detail;
  };
  // Text that does not parse gets the same answer as valid JSON that is no object, so the caller
  // sees one message for both.
  const Case cases[] = {
      {"a list", "[]", "config payload must be an object"},
      {"a string", R"("x")", "config payload must be an object"},
      {"not JSON at all", "{max_tokens:", "config payload must be an object"},
      {"an unknown access mode", R"({"account_id":"acct_new","access_mode":"direct"})",
       "access_mode must be managed or local_byok"},
      {"an access mode that is no text", R"({"access_mode":1})",
       "access_mode must be managed or local_byok"},
      {"another scheme", R"({"account_id":"acct_new","provider_base_url":"ftp://p.test"})",
       "provider base URL must start with http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("cfg-refusal-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto s = base_settings();
    // The test never creates this directory, so a state file found there later can only come from
    // the route.
    s.state_path = (dir / "connector-state.json").string();
    auto app = make_app({.settings = s});
    auto r = post_config(app, c.body);
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(detail_of(r), c.detail);
    EXPECT_EQ(app.runtime->settings()->account_id, "acct_old");
    EXPECT_FALSE(std::filesystem::exists(dir / "connector-state.json")) << "nothing written";
    std::filesystem::remove_all(dir);
  }
}

// A stored CR or LF would go out in a header or a URL later (the portal
// hand-off, the bearer of every call), where the server layer refuses it and
// the route fails; so the value is refused where it comes in.
TEST(ConfigUpdate, ControlCharactersInTextValuesAreRefusedAndNothingIsStored) {
  // One text setting and how it is attacked: with "acct", "_new" and CR the posted value is
  // "acct\r_new". The character sits in the middle because surrounding white space is stripped,
  // and a CR at either end could vanish before the check.
  struct Field {
    const char* key;
    const char* value_before;  // the control character goes between the halves
    const char* value_after;
    // True for the two model names alone; the other fields refuse a tab like the rest of the
    // control characters.
    bool tab_allowed;
    // The provider URL answers with its scheme message even though the scheme is right; the other
    // fields are named in the answer.
    const char* detail;
  };
  const Field fields[] = {
      {"gateway_base_url", "http://relay.test", "/v1", false,
       "invalid configuration value: gateway_base_url"},
      {"distributor_base_url", "http://dist.test", "/v1", false,
       "invalid configuration value: distributor_base_url"},
      {"provider_base_url", "https://p.test", "/v1", false,
       "provider base URL must start with http or https"},
      {"account_id", "acct", "_new", false, "invalid configuration value: account_id"},
      {"account_access_token", "sat", "_new", false,
       "invalid configuration value: account_access_token"},
      {"local_api_key", "slc", "_new", false, "invalid configuration value: local_api_key"},
      {"provider_api_key", "sk-", "new", false, "invalid configuration value: provider_api_key"},
      {"distributor_api_key", "sch", "_new", false,
       "invalid configuration value: distributor_api_key"},
      {"default_model", "secure-deep", "seek", true, "invalid configuration value: default_model"},
      {"provider_model", "deep", "seek", true, "invalid configuration value: provider_model"},
  };
  struct Control {
    const char* name;
    // A std::string, since one entry is a whole sequence and another is a NUL, which a C string
    // could not carry.
    std::string character;
  };
  // NUL is built with an explicit length: the literal "\0" would convert to an empty string and
  // the case would test nothing.
  const Control controls[] = {{"CR", "\r"},
                              {"LF", "\n"},
                              {"NUL", std::string(1, '\0')},
                              {"TAB", "\t"},
                              {"CR LF and a header", "\r\nX-Injected: 1\r\n"},
                              {"DEL", "\x7f"}};
  auto dir = std::filesystem::temp_directory_path() / ("cfg-control-" + std::to_string(::getpid()));
  for (const auto& f : fields) {
    for (const auto& c : controls) {
      SCOPED_TRACE(std::string(f.key) + " with " + c.name);
      // Needed for each pair, not just once: an accepted tab writes the state file, and the next
      // pair would then fail its "nothing written" check.
      std::filesystem::remove_all(dir);
      auto s = base_settings();
      s.state_path = (dir / "connector-state.json").string();
      auto app = make_app({.settings = s});
      const std::string value = f.value_before + c.character + f.value_after;
      // max_tokens is a valid change that rides along. It must become 77 when the text is accepted
      // and stay 1024 when it is refused, which shows that a payload is taken whole or not at all.
      // dump() escapes the control characters below 0x20, so the route receives valid JSON and
      // meets them only after parsing.
      nlohmann::json payload = {{f.key, value}, {"max_tokens", 77}};
      auto r = post_config(app, payload.dump());
      const auto after = app.runtime->settings();
      if (c.character == "\t" && f.tab_allowed) {
        EXPECT_EQ(r.status(), 200) << r.body();
        EXPECT_EQ(after->max_tokens, 77);
        // A tab inside a model name is kept as sent, neither stripped nor replaced.
        EXPECT_EQ(testing::body_json(r)[f.key], value);
        continue;
      }
      EXPECT_EQ(r.status(), 400) << r.body();
      EXPECT_EQ(detail_of(r), f.detail);
      EXPECT_EQ(after->max_tokens, 1024) << "nothing else of the payload is taken either";
      EXPECT_EQ(after->account_id, "acct_old");
      EXPECT_EQ(after->local_api_key.value_or(""), "slc_old");
      EXPECT_EQ(after->provider_api_key.value_or(""), "sk-old");
      // base_settings() leaves this field and provider_model at their defaults, so a new default
      // record gives the expected values.
      EXPECT_EQ(after->gateway_base_url, ConnectorSettings{}.gateway_base_url);
      EXPECT_EQ(after->provider_model, ConnectorSettings{}.provider_model);
      EXPECT_FALSE(std::filesystem::exists(dir / "connector-state.json")) << "nothing written";
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ConfigUpdate, AnAcceptedChangeIsWrittenSwappedAndAnswered) {
  auto dir = std::filesystem::temp_directory_path() / ("cfg-accept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ConnectorSettings s;
  // Neither the directory nor its "nested" child exists, so the write has to create both.
  s.state_path = (dir / "nested" / "connector-state.json").string();
  auto app = make_app({.settings = s});
  auto r = post_config(
      app,
      R"({"access_mode":"local_byok","provider_base_url":"https://p.test/v1/","provider_model":"m1","provider_api_key":"sk-x","local_api_key":"slc_k"})");
  // Fatal, because the lines below read a configuration body that a refusal would not have.
  ASSERT_EQ(r.status(), 200) << r.body();
  auto body = testing::body_json(r);
  EXPECT_EQ(body["access_mode"], "local_byok");
  EXPECT_EQ(body["provider_chat_url"], "https://p.test/v1/chat/completions");
  EXPECT_EQ(body["local_auth_enabled"], true);
  // The answer may say that local authentication is on, but must not repeat either key.
  EXPECT_EQ(r.body().find("sk-x"), std::string::npos);
  EXPECT_EQ(r.body().find("slc_k"), std::string::npos);
  EXPECT_FALSE(body.contains("portal_authenticated"))
      << "the configuration body, not the health body";

  auto path = dir / "nested" / "connector-state.json";
  // Compares the exact bytes, so field order and the final newline count too. The two keys of the
  // payload must not reach the file, and settings the payload left alone, such as max_tokens, do
  // not appear either.
  EXPECT_EQ(
      testing::read_text_file(path.string()),
      R"({"format":"tessaron-connector-state-v1","access_mode":"local_byok","provider_base_url":"https://p.test/v1","provider_model":"m1"})"
      "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The text is first written under this name and then renamed, so a finished write leaves no such
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "connector-state.json.tmp"));
  EXPECT_EQ(app.runtime->settings()->provider_model, "m1");
  std::filesystem::remove_all(dir);
}

// The state file is written before the settings are swapped, so a failed write must leave the
// running settings as they were. Both cases block the write through the shape of the file system,
// not through permissions, which would not stop a test running as root.
TEST(ConfigUpdate, AFailedStateWriteKeepsTheOldSettings) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Puts the obstacle in place before the application is built.
    std::function<void(const fs::path& dir)> arrange;
    fs::path state_file;  // relative to the case's directory
  };
  const Case cases[] = {
      // A directory where the file should go makes the rename fail.
      {"a directory where the file should go",
       [](const fs::path& dir) { fs::create_directories(dir / "connector-state.json" / "x"); },
       "connector-state.json"},
      // The state directory cannot even be made.
      {"the state directory replaced by a file",
       [](const fs::path& dir) {
         // The temporary stream closes at the end of the statement, so the file is complete before
         // the application starts.
         std::ofstream(dir / "state", std::ios::binary) << "not a directory";
       },
       fs::path("state") / "connector-state.json"},
  };
  const auto dir = fs::temp_directory_path() / ("cfg-fail-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.arrange(dir);
    ConnectorSettings s;
    s.state_path = (dir / c.state_file).string();
    auto app = make_app({.settings = s});
    auto r = post_config(app, R"({"provider_model":"m2","account_id":"acct_secret_looking"})");
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(detail_of(r), kSettingsNotSavedDetail);
    EXPECT_EQ(r.body().find(dir.string()), std::string::npos) << "no path in the answer";
    EXPECT_EQ(r.body().find("acct_secret_looking"), std::string::npos) << "no value in the answer";
    EXPECT_EQ(app.runtime->settings()->provider_model, "deepseek-chat");
    // This test starts from default settings, not base_settings(), so the old account is empty.
    EXPECT_EQ(app.runtime->settings()->account_id, "");
    // Reads the settings back through the route as well, so that its answer and the runtime must
    // agree on the old model.
    auto config = call(*app.router, {.target = "/config"});
    EXPECT_EQ(testing::body_json(config)["provider_model"], "deepseek-chat");
    // In the second case the parent "state" is a regular file; exists() then reports false and
    // does not throw.
    EXPECT_FALSE(fs::exists(dir / (c.state_file.string() + ".tmp")));
  }
  fs::remove_all(dir);
}

// The flag is stored state, while readiness is worked out from the current settings. The first
// post supplies account, token and distributor key and turns the flag on; the second removes the
// key from the same application, so readiness is lost but the flag stays.
TEST(ConfigUpdate, TheSignInFlagTurnsOnWhenReadyAndNeverOff) {
  auto app = make_app();
  EXPECT_FALSE(app.runtime->portal_authenticated());
  ASSERT_EQ(
      post_config(
          app,
          R"({"account_id":"acct_1","account_access_token":"sat_1","distributor_api_key":"sch_1"})")
          .status(),
      200);
  EXPECT_TRUE(app.runtime->portal_authenticated());
  ASSERT_EQ(post_config(app, R"({"clear_distributor_api_key":true})").status(), 200);
  EXPECT_TRUE(app.runtime->portal_authenticated());
  EXPECT_FALSE(connector_workspace_ready(*app.runtime->settings()));
}

// Reads work, every change fails: a keyring that answers but refuses writes.
class RefusingWrites final : public platform::PasswordStore {
 public:
  // Reports "no such item", not a failure, so reading the key store gives no key and only a change
  // can fail.
  std::optional<std::string> get_password(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void set_password(const std::string&, const std::string&, const std::string&) override {
    throw platform::KeyStoreError("locked");
  }
  void delete_password(const std::string&, const std::string&) override {
    throw platform::KeyStoreError("locked");
  }
};

// Runs the route against a working, an unreachable and a refusing key store, and checks three
// things for each: the answer, the stored item and the key in the running settings. On a 503 none
// of them may have moved.
TEST(ConfigUpdate, KeyStoreStepTable) {
  using Opener = PasswordStoreOpener;
  auto memory = std::make_shared<platform::MemoryPasswordStore>();
  // Captures the one shared store, so the application works on the same object that the test fills
  // and inspects.
  Opener memory_opener = [memory] { return std::shared_ptr<platform::PasswordStore>(memory); };
  // Fails while opening, whereas `refusing` opens and fails on the change; the two lead to
  // different 503 texts.
  Opener unreachable = []() -> std::shared_ptr<platform::PasswordStore> {
    throw platform::KeyStoreError("none");
  };
  Opener refusing = [] {
    return std::shared_ptr<platform::PasswordStore>(std::make_shared<RefusingWrites>());
  };
  // With the account "default" this names the item the application uses; under any other name the
  // seeded key would not be found.
  const std::string service = "com.orvanta.tessaron.client.provider-key";
  struct Case {
    const char* name;
    bool keychain_enabled;
    Opener opener;
    std::string body;
    int status;
    const char* detail;
    // Checked for every case. Where the application was given another store, this one must still
    // hold the seeded sk-stored.
    std::optional<std::string> item_after;  // what the memory store holds afterwards
    // Whether the running settings hold a key at the end. It can differ from the store: with the
    // key store off, sk-new is in memory while sk-stored stays untouched in the store.
    bool key_in_memory_after;
  };
  const Case cases[] = {
      {"a new key is saved stripped", true, memory_opener, R"({"provider_api_key":"  sk-new  "})",
       200, "", "sk-new", true},
      {"clearing deletes the item", true, memory_opener, R"({"clear_provider_api_key":true})", 200,
       "", std::nullopt, false},
      {"both: no item and no key", true, memory_opener,
       R"({"provider_api_key":"sk-new","clear_provider_api_key":true})", 200, "", std::nullopt,
       false},
      {"a blank key changes nothing", true, memory_opener, R"({"provider_api_key":"  "})", 200, "",
       "sk-stored", true},
      {"no keyring: setting answers 503", true, unreachable, R"({"provider_api_key":"sk-new"})",
       503, "macOS Keychain is unavailable; provider Key was not changed", "sk-stored", false},
      {"no keyring: clearing answers 503", true, unreachable, R"({"clear_provider_api_key":true})",
       503, "macOS Keychain is unavailable; provider Key was not changed", "sk-stored", false},
      {"no keyring: other changes pass", true, unreachable, R"({"provider_model":"m"})", 200, "",
       "sk-stored", false},
      {"a refusing keyring answers 503", true, refusing, R"({"provider_api_key":"sk-new"})", 503,
       "macOS Keychain operation failed; provider Key was not changed", "sk-stored", false},
      {"key store off: the key lives in memory only", false, memory_opener,
       R"({"provider_api_key":"sk-new"})", 200, "", "sk-stored", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds the item again for each case, since earlier ones replace or delete it. It comes before
    // the application is built because the blank key case expects sk-stored to have been picked
    // up, although the settings passed in have no key.
    memory->set_password(service, "default", "sk-stored");
    ConnectorSettings s;
    s.keychain_enabled = c.keychain_enabled;
    auto app = make_app({.settings = s, .open_password_store = c.opener});
    auto r = post_config(app, c.body);
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status != 200) {
      EXPECT_EQ(detail_of(r), c.detail);
      EXPECT_EQ(app.runtime->settings()->provider_model, "deepseek-chat") << "nothing changed";
    }
    EXPECT_EQ(memory->get_password(service, "default"), c.item_after);
    EXPECT_EQ(app.runtime->settings()->provider_api_key.has_value(), c.key_in_memory_after);
  }
}

}  // namespace
}  // namespace tessaron::connector
