/*
 * Checks how the client works out the environment for its connector process, from parsing `.env`
 * text and ports up to the finished child environment. The plain tests call one function at a
 * time, mostly on throwaway directories, while the fixture runs `connector_environment` on a small
 * install tree with its own data directory. Where a result depends on what answers on a port, a
 * scripted probe supplies the answers and logs each question, so tests can check which ports were
 * asked and in what order.
 */
#include "desktop/launch_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/tests/test_support.hpp"

namespace tessaron::desktop {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

TEST(EnvFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string content;
    EnvMap expected;
  };
  const Case cases[] = {
      {"blanks around key, equals sign and value", "  KEY  =  value  \n", {{"KEY", "value"}}},
      {"double quotes keep inner blanks",
       "KEY=\"  spaced value \"\n",
       {{"KEY", "  spaced value "}}},
      {"every double quote at either end goes", "KEY=\"\"twice\"\"\n", {{"KEY", "twice"}}},
      {"single quotes stay", "KEY='single'\n", {{"KEY", "'single'"}}},
      {"equals signs in the value", "URL=http://h/?a=1&b=2\n", {{"URL", "http://h/?a=1&b=2"}}},
      {"lines without equals sign and comments are skipped",
       "# KEY=commented\nnot an assignment\n\n   # indented comment\nA=1\n",
       {{"A", "1"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"last line without a line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"the last of two equal keys wins", "A=first\nA=second\n", {{"A", "second"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"no export prefix or trailing comment handling",
       "export A=1 # note\n",
       {{"export A", "1 # note"}}},
      {"unicode blanks are trimmed", "\u3000A\u00a0=\u2003b\u3000\n", {{"A", "b"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir.path() / "x.env", c.content);
    EXPECT_EQ(read_env_file(dir.path() / "x.env"), c.expected);
  }
}

// The message must carry both the path and the cause. `ADD_FAILURE` is reached only when nothing
// was thrown, without which a silent success would pass the test.
TEST(EnvFile, ReadFailuresNameThePathAndTheCause) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.env";
  try {
    read_env_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const LaunchError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read " + missing.string() + ": No such file or directory");
  }
  const fs::path binary = dir.path() / "binary.env";
  // The byte 0xff never occurs in UTF-8, so this file opens normally and fails on its content,
  // unlike the missing file above, which fails with a system error.
  write_file(binary, "A=\xff\n");
  try {
    read_env_file(binary);
    ADD_FAILURE() << "no error";
  } catch (const LaunchError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read " + binary.string() + ": stream did not contain valid UTF-8");
  }
}

// One leading plus and leading zeros are accepted, and so is port 0, but blanks are not trimmed
// here. A number that is too large must give no port instead of wrapping: 65536 would become 0 in
// 16 bits, and the twenty nines overflow even 64 bits.
TEST(EnvFile, PortValues) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"19000", 19000},  {"+19000", 19000}, {"0", 0},       {"65535", 65535},
      {"019000", 19000}, {"65536", {}},     {"70000", {}},  {"-1", {}},
      {"abc", {}},       {"", {}},          {"+", {}},      {"++1", {}},
      {"19 000", {}},    {" 19000", {}},    {"19000x", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_port(c.value), c.port);
  }
}

TEST(Endpoint, UrlsUseTheHostUnchanged) {
  EXPECT_EQ(connector_endpoint_for("127.0.0.1", 18997),
            (ConnectorEndpoint{"127.0.0.1", 18997, "http://127.0.0.1:18997",
                               "http://127.0.0.1:18997/v1"}));
  EXPECT_EQ(connector_endpoint_for("::1", 80).base_url, "http://::1:80");
}

TEST(RuntimeEndpointFile, WritesTwoLines) {
  testing::TempDir dir;
  write_runtime_endpoint(dir.path(), "127.0.0.1", 18998);
  EXPECT_EQ(read_file(dir.path() / "connector-runtime.env"),
            "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=18998\n");
  // The second write must replace the file, not append to it; the shorter content also shows that
  // no tail of the first one is left.
  write_runtime_endpoint(dir.path(), "10.0.0.2", 7);
  EXPECT_EQ(read_file(dir.path() / "connector-runtime.env"),
            "SECURE_CONNECTOR_HOST=10.0.0.2\nSECURE_CONNECTOR_PORT=7\n");
  // The target directory is not created on demand, and the error names the file that could not be
  // written, not the absent directory.
  const fs::path absent = dir.path() / "absent";
  try {
    write_runtime_endpoint(absent, "127.0.0.1", 1);
    ADD_FAILURE() << "no error";
  } catch (const LaunchError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to write " +
                                         (absent / "connector-runtime.env").string() +
                                         ": No such file or directory");
  }
}

// Without a usable remembered port the configured endpoint is taken unprobed. Otherwise a ready
// connector on the remembered port wins at once. If it is not ready, the configured port is asked:
// a stale connector there, or anything else holding the port open, keeps the remembered endpoint,
// and a closed port gives the configured one.
TEST(RuntimeEndpoint, ChoosesRememberedOrConfigured) {
  const ConnectorEndpoint configured = connector_endpoint_for("127.0.0.1", 18997);
  const ConnectorEndpoint remembered = connector_endpoint_for("127.0.0.1", 18998);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    ConnectorHealth at_remembered;
    ConnectorHealth at_configured;
    bool configured_open;
    ConnectorEndpoint expected;
    // The exact probe log, order included. It shows where the decision stops: a stale answer from
    // 18997 settles the matter, so no "open 18997" follows.
    std::vector<std::string> calls;
  };
  // The same state the scripted probe gives for a port nobody set up, used here for a port where
  // no connector is ready.
  const auto starting = connector_health_state(false, kStatusStarting, kDetailStarting, false);
  const std::string both = "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=18998\n";
  const Case cases[] = {
      {"no file: configured, nothing probed",
       std::nullopt,
       starting,
       starting,
       false,
       configured,
       {}},
      {"file without entries",
       "# nothing\n",
       testing::ready_health(),
       starting,
       false,
       configured,
       {}},
      {"port not a port: configured, nothing probed",
       "SECURE_CONNECTOR_PORT=abc\n",
       testing::ready_health(),
       starting,
       false,
       configured,
       {}},
      {"host missing: default host",
       "SECURE_CONNECTOR_PORT=18998\n",
       testing::ready_health(),
       starting,
       false,
       remembered,
       {"health 18998"}},
      {"remembered ready although configured free",
       both,
       testing::ready_health(),
       starting,
       false,
       remembered,
       {"health 18998"}},
      {"remembered dead, configured free",
       both,
       starting,
       starting,
       false,
       configured,
       {"health 18998", "health 18997", "open 18997"}},
      {"remembered dead, configured stale",
       both,
       starting,
       testing::stale_health(),
       true,
       remembered,
       {"health 18998", "health 18997"}},
      {"remembered dead, configured taken",
       both,
       starting,
       testing::conflict_health(),
       true,
       remembered,
       {"health 18998", "health 18997", "open 18997"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // No value means the file is not created at all, which is a different case from a file that
    // holds no entries.
    if (c.file) write_file(dir.path() / "connector-runtime.env", *c.file);
    // A new probe for each case, so that the log compared below starts empty.
    testing::ScriptedProbe probe;
    probe.set_health(18998, c.at_remembered);
    probe.set_health(18997, c.at_configured);
    probe.set_open(18997, {c.configured_open});
    EXPECT_EQ(runtime_endpoint(dir.path(), configured, probe), c.expected);
    EXPECT_EQ(probe.calls(), c.calls);
  }
}

// Lays out an install directory with a template and names a data directory that does not exist
// yet, so tests can see it being created. A test that needs existing files there writes them
// before calling `resolve()`.
class LaunchEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources_ / "bin");
    write_file(resources_ / ".env.example", kTemplate);
  }
  // Builds a new handle and reads the directories afresh on each call, so a test may change files
  // between two calls and see the effect. Errors pass through to the caller.
  ConnectorEnvironment resolve() {
    return connector_environment(FixedApplicationHandle(resources_, data_), probe_);
  }

  static constexpr const char* kTemplate =
      "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=18997\n";
  // Must stay declared before the two paths below: members are initialized in declaration order,
  // and both initializers call `temp_.path()`.
  testing::TempDir temp_;
  fs::path resources_ = temp_.path() / "app";
  fs::path data_ = temp_.path() / "data" / "com.orvanta.tessaron.client";
  testing::ScriptedProbe probe_;
};

TEST_F(LaunchEnvironmentTest, ProvisionsAPrivateEnvFromTheTemplate) {
  const auto env = resolve();
  EXPECT_EQ(read_file(data_ / ".env"), kTemplate);
  // The template was written with ordinary permissions, so 0600 has to be set on the copy and
  // cannot come from the source file.
  EXPECT_EQ(file_mode(data_ / ".env"), 0600u);
  EXPECT_EQ(env.resources_dir, resources_);
  EXPECT_EQ(env.app_data_dir, data_);
  EXPECT_EQ(env.endpoint, connector_endpoint_for("127.0.0.1", 18997));
  // No `connector-runtime.env` exists, so the endpoint is settled without asking any port.
  EXPECT_TRUE(probe_.calls().empty());
}

TEST_F(LaunchEnvironmentTest, ExistingEnvIsKeptAndSecuredAgain) {
  // The mode is set explicitly below so that the test starts from 0644 whatever the umask is.
  write_file(data_ / ".env", "SECURE_CONNECTOR_PORT=19001\n");
  ::chmod((data_ / ".env").c_str(), 0644);
  EXPECT_EQ(resolve().configured_endpoint.port, 19001);
  EXPECT_EQ(read_file(data_ / ".env"), "SECURE_CONNECTOR_PORT=19001\n");
  EXPECT_EQ(file_mode(data_ / ".env"), 0600u);
}

// A port that does not parse falls back to 18997, but a host that is present and empty stays
// empty: the default host replaces only a missing key. Quotes are already gone when the port is
// parsed, so `"19005"` counts as 19005.
TEST_F(LaunchEnvironmentTest, ConfiguredEndpointFromEnv) {
  struct Case {
    std::string lines;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_PORT=+19000\n", "127.0.0.1", 19000},
      {"SECURE_CONNECTOR_PORT=70000\n", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_PORT=-1\n", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_PORT=abc\n", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_PORT=\n", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_PORT=19 000\n", "127.0.0.1", 18997},
      {"SECURE_CONNECTOR_HOST=\n", "", 18997},
      {"SECURE_CONNECTOR_HOST=::1\nSECURE_CONNECTOR_PORT=\"19005\"\n", "::1", 19005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    write_file(data_ / ".env", c.lines);
    const auto env = resolve();
    EXPECT_EQ(env.configured_endpoint, connector_endpoint_for(c.host, c.port));
    EXPECT_EQ(env.child_env.at("SECURE_CONNECTOR_HOST"), c.host);
    // The child gets the parsed number written out again, not the text of the file: `+19000`
    // arrives as `19000`, and `70000` as `18997`.
    EXPECT_EQ(env.child_env.at("SECURE_CONNECTOR_PORT"), std::to_string(c.port));
  }
}

// The file sets six of the seven forced keys to other values and leaves out the host, which must
// be added. The account id is not forced and passes through. Comparing whole maps also catches any
// extra key.
TEST_F(LaunchEnvironmentTest, ChildEnvironmentForcesSevenKeys) {
  write_file(data_ / ".env",
             "SECURE_CONNECTOR_KEYCHAIN_ENABLED=false\nSECURE_CONNECTOR_BUILD_ID=development\n"
             "SECURE_CONNECTOR_KEYCHAIN_SERVICE=x\nSECURE_CONNECTOR_KEYCHAIN_ACCOUNT=y\n"
             "SECURE_CONNECTOR_STATE_PATH=/elsewhere\nSECURE_CONNECTOR_ACCOUNT_ID=acct_1\n"
             "SECURE_CONNECTOR_PORT=19002\n");
  // The remembered endpoint is in use while the configured port is taken.
  write_file(data_ / "connector-runtime.env", "SECURE_CONNECTOR_PORT=19003\n");
  // Nothing is scripted for 19003, so it reports "starting" and the configured port is asked next.
  // 19002 is held by something that is no connector, which leaves the remembered 19003 in use.
  probe_.set_health(19002, testing::conflict_health());
  probe_.set_open(19002, {true});
  const EnvMap expected = {
      {"SECURE_CONNECTOR_ACCOUNT_ID", "acct_1"},
      {"SECURE_CONNECTOR_BUILD_ID", "0575a5aed9849a12d560"},
      {"SECURE_CONNECTOR_HOST", "127.0.0.1"},
      {"SECURE_CONNECTOR_KEYCHAIN_ACCOUNT", "default"},
      {"SECURE_CONNECTOR_KEYCHAIN_ENABLED", "true"},
      {"SECURE_CONNECTOR_KEYCHAIN_SERVICE", "com.orvanta.tessaron.client.provider-key"},
      {"SECURE_CONNECTOR_PORT", "19003"},
      {"SECURE_CONNECTOR_STATE_PATH", (data_ / "connector-state.json").string()},
  };
  const auto env = resolve();
  EXPECT_EQ(env.child_env, expected);
  // Both endpoints are kept: the child is given the one in use, while the configured one still
  // shows what `.env` asked for.
  EXPECT_EQ(env.endpoint.port, 19003);
  EXPECT_EQ(env.configured_endpoint.port, 19002);
}

TEST_F(LaunchEnvironmentTest, ResourceDirectoryChoice) {
  // A `resources` subdirectory that lacks the template does not count.
  fs::create_directories(resources_ / "resources" / "bin");
  EXPECT_EQ(resolve().resources_dir, resources_);
  // With a template of its own the nested directory wins, although the outer one still has its
  // template too.
  write_file(resources_ / "resources" / ".env.example", "A=1\n");
  EXPECT_EQ(resolve().resources_dir, resources_ / "resources");
}

TEST_F(LaunchEnvironmentTest, Failures) {
  {
    SCOPED_TRACE("no resources");
    // Removing the template is enough to make the directory unusable, even though `bin` is still
    // there.
    fs::remove(resources_ / ".env.example");
    try {
      resolve();
      ADD_FAILURE() << "no error";
    } catch (const LaunchError& e) {
      EXPECT_EQ(std::string(e.what()), "client resources not found under " + resources_.string());
    }
    EXPECT_TRUE(fs::is_directory(data_));  // made before the resources are looked for
  }
  {
    SCOPED_TRACE("data directory under a file");
    // A regular file stands where a parent directory is needed, so the data directory cannot be
    // created. The error here is the bare system message, without a path.
    write_file(temp_.path() / "file", "");
    try {
      connector_environment(FixedApplicationHandle(resources_, temp_.path() / "file" / "data"),
                            probe_);
      ADD_FAILURE() << "no error";
    } catch (const LaunchError& e) {
      EXPECT_EQ(std::string(e.what()), "Not a directory");
    }
  }
}

// An `XDG_DATA_HOME` that is relative or empty counts as unset, and `.local/share` under `HOME` is
// used. The variables are passed in as a map, so the test leaves its own process environment
// alone.
TEST(XdgDirectories, DataDirectoryFollowsTheEnvironment) {
  struct Case {
    EnvMap env;
    fs::path expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/com.orvanta.tessaron.client"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.orvanta.tessaron.client"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.orvanta.tessaron.client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EXPECT_EQ(XdgApplicationHandle(c.env, "/res").app_data_dir(), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::desktop
