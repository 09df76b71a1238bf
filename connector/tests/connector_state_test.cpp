// connector-state.json, the .env pruning at sign-out and the provider key at
// start.

#include "connector/connector_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "connector/tests/app_fixture.hpp"

namespace tessaron::connector {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own under the system's temporary path, named after the
// process id and the test, so parallel runs do not touch each other's files. State file, .env and
// temporary files all live in it.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("connector-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a directory with the same name if the process id was
    // reused, so it is emptied before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& name, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the code under test opens the file. Binary mode keeps CR LF and invalid UTF-8 as
    // given.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string read(const fs::path& name) { return testing::read_text_file((dir_ / name).string()); }
  // Returns the permission bits, or -1 when the file cannot be examined, so a missing file fails a
  // comparison with 0600 instead of passing by accident.
  int mode(const fs::path& name) {
    struct stat st {};
    return ::stat((dir_ / name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // The env values stand for what the environment supplied. When a test finds "env-model"
  // afterwards, the state file did not override that field.
  ConnectorSettings settings() {
    ConnectorSettings s;
    s.state_path = (dir_ / "connector-state.json").string();
    s.access_mode = "managed";
    s.provider_base_url = "https://env.test/v1";
    s.provider_model = "env-model";
    return s;
  }

  fs::path dir_;
};

TEST_F(StateDir, RestoreTable) {
  struct Case {
    const char* name;
    std::string content;
    const char* access_mode;
    const char* provider_base_url;
    const char* provider_model;
  };
  const Case cases[] = {
      {"every value taken",
       R"({"format":"tessaron-connector-state-v1","access_mode":"local_byok","provider_base_url":"http://p.test/v1//","provider_model":"  m1 "})",
       "local_byok", "http://p.test/v1", "m1"},
      {"wrong format", R"({"format":"tessaron-connector-state-v2","access_mode":"local_byok"})",
       "managed", "https://env.test/v1", "env-model"},
      {"no format", R"({"access_mode":"local_byok"})", "managed", "https://env.test/v1",
       "env-model"},
      {"not JSON", "format=tessaron-connector-state-v1", "managed", "https://env.test/v1",
       "env-model"},
      {"not an object", R"(["tessaron-connector-state-v1"])", "managed", "https://env.test/v1",
       "env-model"},
      {"not UTF-8", "{\"format\":\"tessaron-connector-state-v1\",\"provider_model\":\"\xff\"}",
       "managed", "https://env.test/v1", "env-model"},
      {"capitals are not folded here",
       R"({"format":"tessaron-connector-state-v1","access_mode":"LOCAL_BYOK","provider_model":"m2"})",
       "managed", "https://env.test/v1", "m2"},
      {"control characters are skipped like any unusable value",
       R"({"format":"tessaron-connector-state-v1","access_mode":"local_byok","provider_base_url":"http://p.test/v1\r\nX-Injected: 1","provider_model":"m\u0000x"})",
       "local_byok", "https://env.test/v1", "env-model"},
      {"unusable values are skipped one by one",
       R"({"format":"tessaron-connector-state-v1","access_mode":5,"provider_base_url":"ftp://p.test","provider_model":"   "})",
       "managed", "https://env.test/v1", "env-model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates the file, so each case replaces the content of the one before
    // it.
    write("connector-state.json", c.content);
    auto s = restore_connector_state(settings());
    EXPECT_EQ(s.access_mode, c.access_mode);
    EXPECT_EQ(s.provider_base_url, c.provider_base_url);
    EXPECT_EQ(s.provider_model, c.provider_model);
  }
}

// A first start has no state file, and a connector may have no state path at all. Both are normal
// and must leave the settings as the environment gave them.
TEST_F(StateDir, RestoreWithoutAFileOrAPathChangesNothing) {
  auto s = restore_connector_state(settings());
  EXPECT_EQ(s.provider_model, "env-model");
  ConnectorSettings no_path;
  no_path.provider_model = "x";
  EXPECT_EQ(restore_connector_state(no_path).provider_model, "x");
}

// Checks that building the app performs the restore, not just that the function works when called
// directly. The saved choices win over the environment's values.
TEST_F(StateDir, TheAppRestoresOwnProviderChoicesOverTheEnvironment) {
  write(
      "connector-state.json",
      R"({"format":"tessaron-connector-state-v1","access_mode":"local_byok","provider_base_url":"https://p.test/v1","provider_model":"m1"})");
  auto app = testing::make_app({.settings = settings()});
  EXPECT_EQ(app.runtime->settings()->access_mode, "local_byok");
  EXPECT_EQ(app.runtime->settings()->provider_model, "m1");
}

TEST_F(StateDir, PersistWritesOneCompactLineWithMode0600AndNoSecret) {
  auto s = settings();
  // Blanks and capitals must be folded when writing, because the restore does not fold them: a
  // stored "LOCAL_BYOK" would be ignored at the next start and the choice lost.
  s.access_mode = " LOCAL_BYOK ";
  s.provider_model = "模型";
  s.provider_api_key = "sk-secret";
  s.account_access_token = "sat_secret";
  s.local_api_key = "slc_secret";
  // A stale temporary file with loose permissions must not leak its mode.
  write("connector-state.json.tmp", "stale");
  ::chmod((dir_ / "connector-state.json.tmp").c_str(), 0644);
  persist_connector_state(s);
  EXPECT_EQ(read("connector-state.json"),
            "{\"format\":\"tessaron-connector-state-v1\",\"access_mode\":\"local_byok\","
            "\"provider_base_url\":\"https://env.test/v1\",\"provider_model\":\"模型\"}\n");
  EXPECT_EQ(mode("connector-state.json"), 0600);
  EXPECT_FALSE(fs::exists(dir_ / "connector-state.json.tmp"));
}

// Missing parent directories are created on the way, so a fresh state path needs no preparation. A
// leading "~" is replaced by HOME, while an absolute path is left alone.
TEST_F(StateDir, PersistCreatesMissingDirectoriesAndExpandsHome) {
  auto s = settings();
  s.state_path = (dir_ / "a" / "b" / "connector-state.json").string();
  persist_connector_state(s);
  EXPECT_EQ(mode("a/b/connector-state.json"), 0600);
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(expanded_state_path("~/x/connector-state.json"), dir_ / "x" / "connector-state.json");
  EXPECT_EQ(expanded_state_path("/abs/connector-state.json"),
            fs::path("/abs/connector-state.json"));
}

// Four keys are removed: account id, account token, distributor key and portal session token. A
// key is the text before the first equals sign, trimmed and compared whole, so the "_OLD" name and
// the commented line stay. The local API key also stays, since it is not among the four. White
// space at the very end is cut and replaced by one newline, which is why the last CR LF line "B= 2
// \r\n" becomes "B= 2\n" while earlier lines keep their CR.
TEST(EnvPruning, KeepsEveryOtherLineByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"session keys go, the rest stays in order",
       "# "
       "Tessaron\nSECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_ACCOUNT_ID=acct_1\n\nSECURE_"
       "CONNECTOR_ACCOUNT_TOKEN=sat_x\n"
       "SECURE_CONNECTOR_LOCAL_API_KEY=slc_k\nSECURE_CONNECTOR_DISTRIBUTOR_API_KEY=sch_y\n"
       "SECURE_CONNECTOR_PORTAL_SESSION_TOKEN=tns_z\n# end\n",
       "# Tessaron\nSECURE_CONNECTOR_HOST=127.0.0.1\n\nSECURE_CONNECTOR_LOCAL_API_KEY=slc_k\n# "
       "end\n"},
      {"blanks around the key and the equals sign",
       "  SECURE_CONNECTOR_ACCOUNT_ID  =  acct_1\nA=1\n", "A=1\n"},
      {"a key line without a value", "SECURE_CONNECTOR_ACCOUNT_TOKEN\nB=2", "B=2\n"},
      {"only session keys", "SECURE_CONNECTOR_ACCOUNT_ID=a\nSECURE_CONNECTOR_ACCOUNT_TOKEN=b\n",
       "\n"},
      {"trailing white space trimmed once at the end", "A=1\n\n\n  \n", "A=1\n"},
      {"CR LF lines keep their bytes", "A=1\r\nSECURE_CONNECTOR_ACCOUNT_ID=x\r\nB= 2 \r\n",
       "A=1\r\nB= 2\n"},
      {"a similar key stays", "SECURE_CONNECTOR_ACCOUNT_ID_OLD=x\n#SECURE_CONNECTOR_ACCOUNT_ID=y\n",
       "SECURE_CONNECTOR_ACCOUNT_ID_OLD=x\n#SECURE_CONNECTOR_ACCOUNT_ID=y\n"},
      {"values with equals signs and non-ASCII", "X=a=b=c\nNAME=名字\n", "X=a=b=c\nNAME=名字\n"},
      {"bytes that are not UTF-8 pass through",
       "A=\xff\x80\nSECURE_CONNECTOR_ACCOUNT_ID=\xfe\n\xc3=1\n", "A=\xff\x80\n\xc3=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pruned_env_text(c.input), c.expected);
  }
}

// The .env is looked for in the state file's directory. It starts at mode 0644 and must end at
// 0600, so the rewrite tightens the permissions instead of copying the old ones.
TEST_F(StateDir, SignOutPrunesTheEnvBesideTheStateFile) {
  write(".env", "SECURE_CONNECTOR_ACCOUNT_ID=acct_1\nSECURE_CONNECTOR_PORT=18997\n");
  ::chmod((dir_ / ".env").c_str(), 0644);
  clear_persisted_connector_session(settings());
  EXPECT_EQ(read(".env"), "SECURE_CONNECTOR_PORT=18997\n");
  EXPECT_EQ(mode(".env"), 0600);
  EXPECT_FALSE(fs::exists(dir_ / ".env.tmp"));
}

// Runs each case under both policies for an .env that cannot be read. The two differ in the last
// case alone: kIgnore stays silent and kReport throws StateFileError. Invalid UTF-8 does not count
// as unreadable, because pruning works on bytes.
TEST_F(StateDir, SignOutReadingNeverFailsUnlessAskedToReport) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::optional<std::string> env_after;  // none: no .env file afterwards
    bool reported;                         // the kReport form throws
  };
  const Case cases[] = {
      {"no .env: nothing is created", [](const fs::path&) {}, std::nullopt, false},
      {"not UTF-8: pruned, every other byte kept",
       [](const fs::path& env) {
         std::ofstream(env, std::ios::binary)
             << "NAME=\xff\xfe\nSECURE_CONNECTOR_ACCOUNT_ID=\xc3\n# \x80\n";
       },
       "NAME=\xff\xfe\n# \x80\n", false},
      {"unreadable: left alone",
       [](const fs::path& env) { fs::create_directories(env / "inside"); }, std::nullopt, true},
  };
  for (auto unreadable : {UnreadableEnv::kIgnore, UnreadableEnv::kReport}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (unreadable == UnreadableEnv::kReport ? " (reported)" : " (ignored)"));
      // The previous case may have left a file or a directory here, and the first case depends on
      // finding neither.
      fs::remove_all(dir_ / ".env");
      c.prepare(dir_ / ".env");
      if (unreadable == UnreadableEnv::kReport && c.reported) {
        EXPECT_THROW(clear_persisted_connector_session(settings(), unreadable), StateFileError);
      } else {
        EXPECT_NO_THROW(clear_persisted_connector_session(settings(), unreadable));
      }
      if (c.env_after) {
        EXPECT_EQ(read(".env"), *c.env_after);
      } else {
        // Asks for a regular file and not for mere existence, because in the unreadable case the
        // directory named .env is still there.
        EXPECT_FALSE(fs::is_regular_file(dir_ / ".env"));
      }
      EXPECT_FALSE(fs::exists(dir_ / ".env.tmp"));
    }
  }
  fs::remove_all(dir_ / ".env");
  fs::create_directories(dir_ / ".env");
  ConnectorSettings no_path;
  // Without a state path there is no directory in which to look for .env, so even the reporting
  // form has nothing to report.
  EXPECT_NO_THROW(clear_persisted_connector_session(no_path, UnreadableEnv::kReport));
}

// The policy covers reading alone. If the pruned text cannot be written, both forms throw, because
// the session's secrets are still on disk and the caller has to know.
TEST_F(StateDir, SignOutReportsAFailedRewriteInBothForms) {
  for (auto unreadable : {UnreadableEnv::kIgnore, UnreadableEnv::kReport}) {
    write(".env", "SECURE_CONNECTOR_ACCOUNT_TOKEN=sat_a\n");
    // A non-empty directory takes the temporary file's name, so that file cannot be created and
    // the rewrite fails before .env is replaced.
    fs::create_directories(dir_ / ".env.tmp" / "blocker");
    EXPECT_THROW(clear_persisted_connector_session(settings(), unreadable), StateFileError);
    // The old content has to survive whole: a failed sign-out may leave the token behind, but it
    // must not cost the user the other settings in the file.
    EXPECT_EQ(read(".env"), "SECURE_CONNECTOR_ACCOUNT_TOKEN=sat_a\n");
    fs::remove_all(dir_ / ".env.tmp");
  }
}

// The environment's key wins over a stored one, and the keychain is not consulted for a key when
// it is disabled. If the keyring cannot be opened or read, the start goes on without a key and the
// storage name says that it is unavailable.
TEST(ProviderKeyAtStart, Table) {
  // The settings below keep their default service and account, so these names must equal those
  // defaults or the stored keys would not be found.
  const std::string service = "com.orvanta.tessaron.client.provider-key";
  struct Case {
    const char* name;
    bool keychain_enabled;
    std::optional<std::string> env_key;
    std::optional<std::string> stored;
    int backend;  // 0 memory, 1 unreachable, 2 failing
    std::optional<std::string> key;
    const char* storage;
    bool store_kept;
  };
  const Case cases[] = {
      {"off: memory only", false, "sk-env", "sk-stored", 0, "sk-env", "process_memory_only", false},
      {"on: the stored key", true, std::nullopt, "sk-stored", 0, "sk-stored", "macos_keychain",
       true},
      {"on: the environment wins", true, "sk-env", "sk-stored", 0, "sk-env", "macos_keychain",
       true},
      {"on: an empty item is no key", true, std::nullopt, "", 0, std::nullopt, "macos_keychain",
       true},
      {"on: nothing stored", true, std::nullopt, std::nullopt, 0, std::nullopt, "macos_keychain",
       true},
      {"on: no keyring answers", true, std::nullopt, std::nullopt, 1, std::nullopt,
       "macos_keychain_unavailable", false},
      {"on: loading fails", true, std::nullopt, std::nullopt, 2, std::nullopt,
       "macos_keychain_unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<platform::MemoryPasswordStore>();
    if (c.stored) memory->set_password(service, "default", *c.stored);
    // The two broken backends fail at different moments: the first while being opened, the second
    // after opening, when a key is loaded. Both must end in the same state, with no store kept.
    PasswordStoreOpener opener = [&]() -> std::shared_ptr<platform::PasswordStore> {
      if (c.backend == 1) throw platform::KeyStoreError("no bus");
      if (c.backend == 2) return std::make_shared<platform::FailingPasswordStore>();
      return memory;
    };
    ConnectorSettings s;
    s.keychain_enabled = c.keychain_enabled;
    s.provider_api_key = c.env_key;
    auto out = load_provider_key_at_start(s, opener);
    EXPECT_EQ(out.settings.provider_api_key, c.key);
    EXPECT_EQ(out.settings.provider_key_storage, c.storage);
    // A store is returned only when the keyring answered, even if it held no key, so one can still
    // be saved later.
    EXPECT_EQ(out.store.has_value(), c.store_kept);
    EXPECT_EQ(memory->get_password(service, "default"), c.stored)
        << "a key from the environment is not written";
  }
}

TEST(LocalSecretStore, SaveLoadClear) {
  auto memory = std::make_shared<platform::MemoryPasswordStore>();
  // The opener returns the same memory store that the test holds, so what was saved can be checked
  // from outside through its service and account names.
  auto store = macos_keychain_store(
      "svc", "acct", [memory] { return std::shared_ptr<platform::PasswordStore>(memory); });
  EXPECT_EQ(store.load(), std::nullopt);
  store.save("sk-1");
  EXPECT_EQ(store.load(), "sk-1");
  EXPECT_EQ(memory->get_password("svc", "acct"), "sk-1");
  try {
    // An empty secret is refused on saving, while an empty item already in the keyring is read as
    // no key at start. The two rules together keep an empty string from passing as a credential.
    store.save("");
    ADD_FAILURE() << "an empty secret was accepted";
  } catch (const SecretStoreError& e) {
    EXPECT_STREQ(e.what(), "secret must not be empty");
  }
  store.clear();
  store.clear();  // a missing item is no error
  EXPECT_EQ(store.load(), std::nullopt);
  try {
    // The opener runs while the store is being made, not at the first load, so its failure shows
    // at once. Its runtime_error is turned into a SecretStoreError with a fixed message, and the
    // inner text "x" is dropped.
    macos_keychain_store("svc", "acct", []() -> std::shared_ptr<platform::PasswordStore> {
      throw std::runtime_error("x");
    });
    ADD_FAILURE() << "no store expected";
  } catch (const SecretStoreError& e) {
    EXPECT_STREQ(e.what(), "macOS Keychain is unavailable on this platform");
  }
}

}  // namespace
}  // namespace tessaron::connector
