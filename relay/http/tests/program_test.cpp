/*
 * Runs the built relay executable as a child process and judges it from outside: by exit code, by
 * the text on its two output streams, by whether a port accepts connections and by the files it
 * leaves in a temporary directory. With port 0 the test waits for the first line on standard
 * output and takes the real port from it; where nothing may listen, an unused port is picked
 * beforehand and probed after the exit. The script tests, built only when a connector program is
 * configured, start both programs through bash and poll both ports before they send a request.
 */
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "protocol/keys.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/connector_walk.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "test_support/loopback_call.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http::program_test {
namespace {

using testing::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// The path comes from the build as a macro. RunScriptSetup climbs three parents from it to find
// the build directory, so the program's depth in the build tree matters.
const std::string kRelayProgram = TESSARON_RELAY_PROGRAM;

// The program's environment: the test relay's, plus a home and a database
// env file inside the directory, so nothing outside it is read.
std::vector<std::string> program_env(const std::filesystem::path& dir, Env overrides) {
  // try_emplace leaves a key that is already there, so the caller's value wins: an override of
  // RELAY_PORT stays, and without one the port is "0", which lets the system choose a free port.
  // The map is taken by value, so the caller's copy is not changed.
  overrides.try_emplace("RELAY_HOST", "127.0.0.1");
  overrides.try_emplace("RELAY_PORT", "0");
  overrides.try_emplace("RELAY_DATABASE_ENV_FILE", (dir / "no-database.env").string());
  overrides.try_emplace("HOME", dir.string());
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the test before the use.
  overrides.try_emplace("PATH",
                        std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  std::vector<std::string> out;
  for (const auto& [key, value] : testing::test_relay_environment(dir, overrides)) {
    out.push_back(key + "=" + value);
  }
  return out;
}

// One connection attempt without a retry and without sending a request. Callers that wait for a
// program to come up must loop around it.
bool accepts(std::uint16_t port) {
  try {
    tessaron::testing::RawSocket socket(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

platform::HttpAnswer get(std::uint16_t port, const std::string& path) {
  return tessaron::testing::loopback_call(port, "GET", path);
}

// Gives 0 when the line is absent, which cannot be mistaken for a result because no program
// listens on port 0. The pattern includes the newline, so a half-written line does not match and
// cannot yield a cut-off port; ":40123" followed by a newline gives 40123.
std::uint16_t listening_port(const std::string& out) {
  std::smatch m;
  static const std::regex line("^tessaron-relay listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
  if (!std::regex_search(out, m, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(RelayProgram, ServesFromItsEnvironmentAndStopsOnSigterm) {
  TempDir dir;
  tessaron::testing::ProgramRun run(kRelayProgram, {}, program_env(dir.path(), {}));
  // The listening line must be there before the port is parsed; reading the output earlier would
  // race with the child's start.
  ASSERT_TRUE(run.wait_for_stdout_lines(1)) << run.err();
  const std::uint16_t port = listening_port(run.out());
  ASSERT_NE(port, 0) << run.out();

  // An unknown path is enough here: the 404 shows that requests are answered, and the header shows
  // that error answers carry it too.
  const auto answer = get(port, "/nowhere");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.headers.get("X-Frame-Options").value_or(""), "DENY");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "relay.sqlite3"));

  const auto before = std::chrono::steady_clock::now();
  run.terminate();
  // The wait may last 20 seconds, but the next check passes only below 10, so a slow stop is
  // reported as such instead of as a missing exit code. The streams are searched after this wait,
  // when the child has finished writing.
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // One access record on standard output, the dry-run warning on error.
  EXPECT_NE(run.out().find("\"channel\":\"keelwire_relay.access\""), std::string::npos)
      << run.out();
  EXPECT_NE(run.err().find(SMS_DRY_RUN_WARNING), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("http_request method=GET path=/nowhere status_code=404"),
            std::string::npos)
      << run.err();
}

// Standard error is compared whole, so an extra log line or a second message before the exit would
// fail a case as surely as a wrong text.
TEST(RelayProgram, AStartFailurePrintsItsMessageAloneAndExitsOne) {
  // A report key revoked in an earlier life of the database.
  TempDir revoked;
  {
    // The first runtime puts the test environment's own report key into the database. The second
    // opens the same directory with another key configured, and through it the first key is
    // revoked. The block ends before the child starts, so the runtime is destroyed before the
    // program opens the same database.
    platform::MapEnvironment env(testing::test_relay_environment(revoked.path()));
    build_relay_runtime(testing::load_test_settings(env, revoked.path()));
    platform::MapEnvironment other(testing::test_relay_environment(
        revoked.path(),
        {{"RELAY_REPORT_ED25519_PRIVATE_KEY", "ycpLnD5Kp6BY9bST7pzK3Ygt76sg0y_m0tHe8BEt5-g"}}));
    auto runtime = build_relay_runtime(testing::load_test_settings(other, revoked.path()));
    runtime->store->revoke_report_signing_key("report-ed25519-v1-b02170b72470");
  }
  // The expected text is taken from the loader itself, so the case follows its wording. If the
  // loader did not throw, the text would stay empty and the case would fail.
  std::string loader_message;
  try {
    protocol::load_x25519_private_key("AQID");
  } catch (const std::exception& e) {
    loader_message = e.what();
  }
  const std::string dead_redis =
      "redis://127.0.0.1:" + std::to_string(tessaron::testing::unused_loopback_port());

  struct Case {
    const char* name;
    Env env;
    // Null gives the case a fresh directory. Otherwise it points into `revoked`, which must
    // outlive the cases.
    const std::filesystem::path* dir;
    std::string message;
  };
  // The last case has two reasons to fail. Its message shows that the settings are judged before
  // Redis is tried; the other order would print the Redis message.
  const std::vector<Case> cases = {
      {"a malformed key text",
       {{"RELAY_SERVER_X25519_PRIVATE_KEY", "AQID"}},
       nullptr,
       loader_message},
      {"a revoked report key", {}, &revoked.path(), "configured report signing key is revoked"},
      {"a required Redis that is dead",
       {{"RELAY_REDIS_URL", dead_redis}, {"RELAY_REDIS_REQUIRED", "1"}},
       nullptr,
       "Redis is required but unavailable"},
      {"bad production settings before a dead required Redis",
       {{"RELAY_ENVIRONMENT", "production"},
        {"RELAY_BOOTSTRAP_TENANT_ID", "acme"},
        {"RELAY_REDIS_URL", dead_redis},
        {"RELAY_REDIS_REQUIRED", "1"}},
       nullptr,
       "invalid production settings: RELAY_FAKE_UPSTREAM must be false in production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    const auto& dir = c.dir ? *c.dir : own.path();
    // A known port replaces the usual "0", because a start that fails prints no port and the probe
    // at the end needs one.
    const std::uint16_t port = tessaron::testing::unused_loopback_port();
    Env env = c.env;
    env["RELAY_PORT"] = std::to_string(port);
    tessaron::testing::ProgramRun run(kRelayProgram, {}, program_env(dir, env));
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 1);
    EXPECT_EQ(run.err(), c.message + "\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_FALSE(accepts(port));
  }
}

TEST(RelayProgram, ArgumentsOtherThanHelpAreRefusedBeforeAnythingIsReadOrMade) {
  // Run where the defaults would put ./data and read ./.env: nothing of the
  // sort may appear, and nothing may listen on the port the settings name.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 0 for help and 2 for refused arguments, which keeps them apart from the 1 of a failed start.
    int exit_code;
    bool usage_on_stdout;
    // The last line on standard error: what was refused, named unless it
    // may be a value (a secret typed in the wrong place).
    std::string error = "";
  };
  // "--port=1" is reported as "--port", without the part after the equals sign, and "serve" is not
  // repeated at all. Help counts only when it stands alone: with another argument after it the run
  // is refused.
  const std::vector<Case> cases = {
      {"--help", {"--help"}, 0, true},
      {"-h", {"-h"}, 0, true},
      {"--version", {"--version"}, 2, false, "unrecognized argument: --version"},
      {"a word", {"serve"}, 2, false, "unrecognized positional argument"},
      {"--help with something after it",
       {"--help", "--port=1"},
       2,
       false,
       "unrecognized argument: --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::uint16_t port = tessaron::testing::unused_loopback_port();
    // Written out by hand instead of through program_env, whose test settings would replace the
    // defaults this test wants in force.
    const std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + dir.path().string(),
        "RELAY_PORT=" + std::to_string(port),
        "RELAY_DATABASE_ENV_FILE=" + (dir.path() / "no-database.env").string(),
    };
    // The last argument is the working directory. Relative defaults such as ./data resolve there,
    // so the emptiness check below would catch them.
    tessaron::testing::ProgramRun run(kRelayProgram, c.args, env, dir.path());
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(5)), c.exit_code) << run.out() << run.err();
    EXPECT_FALSE(accepts(port));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Usage that was asked for goes to standard output, usage after a refusal to standard error,
    // and the stream not used must stay empty.
    const std::string& usage = c.usage_on_stdout ? run.out() : run.err();
    const std::string& other = c.usage_on_stdout ? run.err() : run.out();
    EXPECT_NE(usage.find("Usage: tessaron-relay [-h | --help]"), std::string::npos) << usage;
    EXPECT_NE(usage.find(".env"), std::string::npos) << usage;
    EXPECT_NE(usage.find("RELAY_PORT"), std::string::npos) << usage;
    EXPECT_NE(usage.find("(8088)"), std::string::npos) << usage;
    EXPECT_NE(usage.find("(./data/relay.sqlite3)"), std::string::npos) << usage;
    EXPECT_EQ(other, "");
    if (!c.error.empty()) {
      // The leading newline in the expected ending makes the error a line of its own after the
      // usage text.
      EXPECT_TRUE(run.err().ends_with("\ntessaron-relay: error: " + c.error + "\n")) << run.err();
    }
  }
}

// A port another program holds: the message names the program and the
// address it could not listen on.
TEST(RelayProgram, ATakenPortIsNamedWithTheProgram) {
  TempDir dir;
  tessaron::testing::ProgramRun first(kRelayProgram, {}, program_env(dir.path(), {}));
  ASSERT_TRUE(first.wait_for_stdout_lines(1)) << first.err();
  const std::uint16_t port = listening_port(first.out());
  ASSERT_NE(port, 0) << first.out();
  // A second directory leaves the port as the one thing the two programs contend for, so the
  // database cannot be the cause of the failure.
  TempDir other;
  tessaron::testing::ProgramRun second(
      kRelayProgram, {}, program_env(other.path(), {{"RELAY_PORT", std::to_string(port)}}));
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 1);
  EXPECT_EQ(second.err(), "tessaron-relay: cannot listen on http://127.0.0.1:" +
                              std::to_string(port) + ": bind: Address already in use\n");
}

#ifdef TESSARON_CONNECTOR_PROGRAM
// scripts/run from a directory of its own, on two ports chosen for it.
struct RunScriptSetup {
  // Members are initialized in the order they are declared: connector_port reads relay_port, and
  // env and command read those above them. Moving one up would make it read a member that is not
  // yet set.
  TempDir dir;
  std::uint16_t relay_port = tessaron::testing::unused_loopback_port();
  // The two picks are independent and may give the same number, so the second is repeated until it
  // differs.
  std::uint16_t connector_port = [this] {
    std::uint16_t port = tessaron::testing::unused_loopback_port();
    while (port == relay_port) port = tessaron::testing::unused_loopback_port();
    return port;
  }();
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + dir.path().string(),
      "RELAY_PORT=" + std::to_string(relay_port),
      "RELAY_DATABASE_ENV_FILE=" + (dir.path() / "no-database.env").string(),
      "SECURE_CONNECTOR_PORT=" + std::to_string(connector_port),
  };
  // exec replaces the shell with the script, so a signal sent to the run's pid reaches the script
  // itself. The quotes keep paths with spaces whole. Three parent steps turn /b/relay/http/program
  // into /b, which is passed as the script's first argument.
  std::string command =
      "cd '" + dir.path().string() + "' && exec '" + std::string(TESSARON_SOURCE_DIR) +
      "/scripts/run' '" +
      std::filesystem::path(kRelayProgram).parent_path().parent_path().parent_path().string() + "'";
};

TEST(RunScript, StartsBothProgramsAndAnInterruptStopsBoth) {
  RunScriptSetup setup;
  const auto& dir = setup.dir;
  const auto relay_port = setup.relay_port;
  const auto connector_port = setup.connector_port;
  const auto& env = setup.env;
  const auto& command = setup.command;

  // Up to 600 pauses of 50 ms, about 30 seconds, then the condition is evaluated once more for the
  // result.
  auto wait_until = [](auto condition) {
    for (int i = 0; i < 600 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
  };
  const auto keys = dir.path() / "data" / "relay-dev-keys.env";
  std::string first_keys;
  // Both rounds share one directory: the first has to create the key file, the second has to find
  // it and leave it as it is.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "second run");
    tessaron::testing::ProgramRun run("/bin/bash", {"-c", command}, env);
    ASSERT_TRUE(wait_until([&] { return accepts(relay_port) && accepts(connector_port); }))
        << run.err();
    EXPECT_EQ(get(relay_port, "/nowhere").status, 404);
    EXPECT_EQ(get(connector_port, "/health").status, 200);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "relay.sqlite3"));
    // Exactly 0600: the mask keeps the nine permission bits, so any access for group or others
    // fails.
    EXPECT_EQ(std::filesystem::status(keys).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream in(keys);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the first round the comparison below holds trivially; it tests something in the second.
    if (round == 0) first_keys = text;
    EXPECT_EQ(text, first_keys) << "the keys of the first run are kept";

    ::kill(run.pid(), SIGINT);
    // Only an end within the time counts here, not the exit code. The ports are probed afterwards,
    // so the script may not return while a program still listens.
    EXPECT_TRUE(run.wait_exit(std::chrono::seconds(30)).has_value());
    EXPECT_FALSE(accepts(relay_port));
    EXPECT_FALSE(accepts(connector_port));
    // The kept keys were used: no key was generated.
    EXPECT_EQ(run.err().find("RELAY_SERVER_X25519_PRIVATE_KEY is not configured"),
              std::string::npos)
        << run.err();
  }
  {
    SCOPED_TRACE("the connector ends at once: the relay is stopped too");
    // The extra option follows the build directory on the script's command line. The script must
    // end with 2 and have the relay's port closed by then.
    tessaron::testing::ProgramRun run("/bin/bash", {"-c", command + " --no-such-option"}, env);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 2) << run.err();
    EXPECT_FALSE(accepts(relay_port));
  }
  {
    SCOPED_TRACE("the relay cannot start: the connector is never started");
    // A copy, so the malformed key stays out of the shared environment. It is the text for which
    // the relay exits with 1 in the start-failure test, and the script must end with the same
    // code.
    std::vector<std::string> failing = env;
    failing.push_back("RELAY_SERVER_X25519_PRIVATE_KEY=AQID");
    tessaron::testing::ProgramRun run("/bin/bash", {"-c", command}, failing);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 1) << run.err();
    EXPECT_FALSE(accepts(connector_port));
  }
  // Two lines, one per key, each 43 base64url characters.
  EXPECT_TRUE(std::regex_match(first_keys,
                               std::regex("RELAY_SERVER_X25519_PRIVATE_KEY=[A-Za-z0-9_-]{43}\n"
                                          "RELAY_REPORT_ED25519_PRIVATE_KEY=[A-Za-z0-9_-]{43}\n")))
      << first_keys;
}

// What `make run` promises a newcomer: the connector signs in with the
// development SMS code and opens the workspace hand-off on the relay.
TEST(RunScript, TheConnectorSignsInWithTheDevelopmentCodeAndHandsOff) {
  RunScriptSetup setup;
  const auto relay_port = setup.relay_port;
  const auto connector_port = setup.connector_port;
  // These settings must be in the list before the run is created, since the child receives its
  // environment at the start.
  setup.env.push_back("SECURE_CONNECTOR_LOCAL_API_KEY=" + std::string(testing::kWalkLocalKey));
  setup.env.push_back("SECURE_CONNECTOR_KEYCHAIN_ENABLED=false");
  tessaron::testing::ProgramRun run("/bin/bash", {"-c", setup.command}, setup.env);
  for (int i = 0; i < 600 && !(accepts(relay_port) && accepts(connector_port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(accepts(relay_port) && accepts(connector_port)) << run.err();

  const std::string cookie = testing::walk_sign_in_and_open_workspace(connector_port, relay_port);
  ASSERT_FALSE(cookie.empty());
  // The cookie came out of the walk through the connector; sending it to the relay directly shows
  // that the hand-off ended in a session the relay accepts.
  const auto me =
      tessaron::testing::loopback_call(relay_port, "GET", "/v1/auth/me", {{"Cookie", cookie}});
  EXPECT_NE(me.body.find("\"authenticated\":true"), std::string::npos) << me.body;

  ::kill(run.pid(), SIGINT);
  EXPECT_TRUE(run.wait_exit(std::chrono::seconds(30)).has_value());
}
#endif

}  // namespace
}  // namespace tessaron::relay::http::program_test
