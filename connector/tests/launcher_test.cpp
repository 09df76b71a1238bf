// The program as the desktop client starts it: environment in, two banner
// lines out, errors on standard error, and the parent watchdog.

#include <gtest/gtest.h>

#include <algorithm>

#include "connector/connector_cli.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::connector {
namespace {

using tessaron::testing::ProgramRun;
using tessaron::testing::unused_loopback_port;

// Gives the settings every launch here starts from. The port comes in through the environment, as
// the desktop client passes it, and a test appends or replaces entries before the launch.
std::vector<std::string> base_env(std::uint16_t port) {
  return {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
          "SECURE_CONNECTOR_PORT=" + std::to_string(port)};
}

std::string expected_banner(std::uint16_t port) {
  auto address = "http://127.0.0.1:" + std::to_string(port);
  return "Tessaron Connector UI: " + address + "/\nOpenAI-compatible Base URL: " + address +
         "/v1\n";
}

TEST(Launcher, PrintsExactlyTheBannerAndServesUntilStopped) {
  auto port = unused_loopback_port();
  auto env = base_env(port);
  // This value has to come back as runtime_build_id in the health body below, which ties the
  // answering server to the environment of this launch.
  env.push_back("SECURE_CONNECTOR_BUILD_ID=0575a5aed9849a12d560");
  ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {}, env);
  // Waiting for both lines comes first because the program starts on its own time: reading the
  // output or connecting at once would race with it. On failure the program's standard error
  // becomes the message.
  ASSERT_TRUE(run.wait_for_stdout_lines(2)) << run.err();
  EXPECT_EQ(run.out(), expected_banner(port));

  tessaron::testing::RawConnection probe(port);
  probe.send_all(tessaron::testing::probe_request(port));
  auto answer = probe.recv_once();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"runtime_build_id\":\"0575a5aed9849a12d560\""), std::string::npos);

  run.terminate();
  auto status = run.wait_exit();
  // An empty status means the process had not ended within the wait, so it must be ruled out
  // before the dereference below.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The same comparison as before the probe, repeated after the exit. Now the output is complete,
  // so a line printed while serving or stopping would show up too.
  EXPECT_EQ(run.out(), expected_banner(port)) << "nothing but the banner on standard output";
}

TEST(Launcher, CommandLineOverridesTheEnvironment) {
  // The environment names one port and the command line another. The banner and the probe both use
  // the second, so a program that listened on the environment's port would fail both.
  auto env_port = unused_loopback_port();
  auto port = unused_loopback_port();
  // The two options are written in the two accepted forms, name and value as separate arguments
  // and joined by an equals sign.
  ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {"--port", std::to_string(port), "--max-tokens=512"},
                 base_env(env_port));
  ASSERT_TRUE(run.wait_for_stdout_lines(2)) << run.err();
  EXPECT_EQ(run.out(), expected_banner(port));
  tessaron::testing::RawConnection probe(port);
  probe.send_all(tessaron::testing::probe_request(port));
  // Reading the limit back from the health body shows that the option reached the running server's
  // settings, beyond being accepted by the command-line reader.
  EXPECT_NE(probe.recv_once().find("\"max_tokens\":512"), std::string::npos);
}

TEST(Launcher, PortZeroPrintsThePortTheKernelChose) {
  // The environment holds a usable port here as well, so the program must treat the 0 on the
  // command line as a given value and not as "unset".
  ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {"--port", "0"}, base_env(unused_loopback_port()));
  ASSERT_TRUE(run.wait_for_stdout_lines(2)) << run.err();
  const std::string prefix = "Tessaron Connector UI: http://127.0.0.1:";
  ASSERT_TRUE(run.out().starts_with(prefix)) << run.out();
  const auto port_text =
      run.out().substr(prefix.size(), run.out().find('/', prefix.size()) - prefix.size());
  const int port = std::stoi(port_text);
  // A program that printed the port it was asked for, instead of the one it got, would show 0
  // here.
  ASSERT_GT(port, 0) << run.out();
  // The port was read from the first line alone. Rebuilding the whole banner from it checks that
  // the second line carries the same port.
  EXPECT_EQ(run.out(), expected_banner(static_cast<std::uint16_t>(port)));

  tessaron::testing::RawConnection probe(static_cast<std::uint16_t>(port));
  probe.send_all(tessaron::testing::probe_request(static_cast<std::uint16_t>(port)));
  auto answer = probe.recv_once();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"local_base_url\":\"http://127.0.0.1:" + port_text + "/v1\""),
            std::string::npos)
      << "the health body names the same port";
}

// Each case has one bad value and must end before any banner. A value the command-line reader
// cannot parse exits with 2, and a bad environment value exits with 1. Port 70000 is a whole
// number, so it passes the reader and is refused later for being above 65535, which also gives 1.
TEST(Launcher, RefusedStartsExitNonZeroWithTheErrorOnStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    const char* error_mentions;
    int exit_status;  // 2: the command-line reader's usage error
  };
  const Case cases[] = {
      {"bad port in the environment",
       {},
       {"SECURE_CONNECTOR_PORT=http"},
       "SECURE_CONNECTOR_PORT",
       1},
      {"bad max tokens in the environment",
       {},
       {"SECURE_CONNECTOR_MAX_TOKENS=many"},
       "SECURE_CONNECTOR_MAX_TOKENS",
       1},
      {"bad time-out in the environment",
       {},
       {"SECURE_CONNECTOR_TIMEOUT_SECONDS=later"},
       "SECURE_CONNECTOR_TIMEOUT_SECONDS",
       1},
      {"bad --port", {"--port", "eighty"}, {}, "--port", 2},
      {"bad --max-tokens", {"--max-tokens=1.5"}, {}, "--max-tokens", 2},
      {"unknown option", {"--colour"}, {}, "--colour", 2},
      {"port out of range", {"--port", "70000"}, {}, "port", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base environment is valid, so the value under test is the one reason for the refusal.
    auto port = unused_loopback_port();
    auto env = base_env(port);
    for (const auto& e : c.extra_env) {
      // getenv takes the first of two equal names, so replace, do not add.
      auto name = e.substr(0, e.find('=') + 1);
      // The name was cut with its equals sign, for example "SECURE_CONNECTOR_PORT=", so a variable
      // whose longer name merely begins the same way stays in place.
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    ProgramRun run(TESSARON_CONNECTOR_PROGRAM, c.args, env);
    auto status = run.wait_exit();
    // A failed assertion leaves the whole test, not just this case, since there is no status to
    // compare.
    ASSERT_TRUE(status) << "the program kept running";
    EXPECT_EQ(*status, c.exit_status);
    // A client that waits for the banner must not read one from a start that was refused.
    EXPECT_EQ(run.out(), "");
    EXPECT_NE(run.err().find(c.error_mentions), std::string::npos) << run.err();
  }
}

// A value in another encoding (a .env saved as Latin-1) would start and then
// break every answer that shows it; the start is refused instead, naming the
// variable and never repeating its bytes.
TEST(Launcher, TextThatIsNotUtf8StopsTheStartNamingOnlyTheVariable) {
  // In Latin-1 the byte E9 is a complete letter. In UTF-8 it opens a three-byte sequence, and the
  // hyphen after it cannot continue one, so the text is invalid.
  const std::string latin1 = "caf\xE9-value";
  const char* variables[] = {
      "SECURE_CONNECTOR_ACCOUNT_ID",       "SECURE_CONNECTOR_PROVIDER_MODEL",
      "SECURE_CONNECTOR_DEFAULT_MODEL",    "SECURE_CONNECTOR_BUILD_ID",
      "SECURE_CONNECTOR_GATEWAY_BASE_URL", "SECURE_CONNECTOR_CORS_ALLOWED_ORIGINS",
      "SECURE_CONNECTOR_ACCOUNT_TOKEN",
  };
  // One launch for each variable, with the other settings left alone, so the message can be
  // matched to the variable that caused it.
  for (const char* variable : variables) {
    SCOPED_TRACE(variable);
    auto env = base_env(unused_loopback_port());
    env.push_back(std::string(variable) + "=" + latin1);
    ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {}, env);
    auto status = run.wait_exit();
    ASSERT_TRUE(status) << "the program kept running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(run.out(), "");
    // Comparing the whole of standard error, and not searching in it, also proves that no part of
    // the value was printed.
    EXPECT_EQ(run.err(),
              "tessaron-connector: " + std::string(variable) + " must be valid UTF-8 text\n");
  }
  // The same bytes given as an option are caught by the command-line reader, hence status 2 here
  // and 1 for the variables above.
  ProgramRun option(TESSARON_CONNECTOR_PROGRAM, {"--account-id", latin1},
                    base_env(unused_loopback_port()));
  auto status = option.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_NE(option.err().find("argument --account-id: value is not valid UTF-8 text"),
            std::string::npos)
      << option.err();
  // Searching for the readable start of the value also catches a message that replaced just the
  // invalid byte and printed the rest.
  EXPECT_EQ(option.err().find("caf"), std::string::npos) << "the value is never repeated";
}

TEST(Launcher, StartsThatCannotListenExitOneWithOneErrorLineAndNoBanner) {
  auto port = unused_loopback_port();
  // This process holds the port for the whole test. Its banner is awaited before the second
  // launch, otherwise the second could bind first and the roles would swap.
  ProgramRun first(TESSARON_CONNECTOR_PROGRAM, {}, base_env(port));
  ASSERT_TRUE(first.wait_for_stdout_lines(2)) << first.err();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_starts;
  };
  const Case cases[] = {
      {"port taken by another connector",
       {},
       "tessaron-connector: cannot listen on 127.0.0.1:" + std::to_string(port) + ": bind: "},
      {"address of no interface here",
       {"--host", "192.0.2.1"},
       "tessaron-connector: cannot listen on 192.0.2.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun second(TESSARON_CONNECTOR_PROGRAM, c.args, base_env(port));
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << "a crash shows as 128 plus the signal";
    EXPECT_EQ(second.out(), "");
    EXPECT_TRUE(second.err().starts_with(c.error_starts)) << second.err();
    // Exactly one newline means one complete line, with no trace or second message after it.
    EXPECT_EQ(std::count(second.err().begin(), second.err().end(), '\n'), 1) << second.err();
  }
}

TEST(Launcher, SecretOptionsWarnByNameAndNeverShowTheValue) {
  auto port = unused_loopback_port();
  // One secret is given as a separate argument and one after an equals sign, so both forms must be
  // kept out of the warning. The plain --host option is there to show that it causes none.
  ProgramRun run(TESSARON_CONNECTOR_PROGRAM,
                 {"--local-api-key", "slc_0123456789abcdef", "--account-token=sat_verysecretvalue",
                  "--host", "127.0.0.1"},
                 base_env(port));
  ASSERT_TRUE(run.wait_for_stdout_lines(2)) << run.err();
  EXPECT_EQ(run.out(), expected_banner(port));
  run.terminate();
  // Standard error is read after the exit, when nothing more can be added to it, so the checks for
  // absent text below cover all of it.
  run.wait_exit();
  EXPECT_NE(run.err().find("--local-api-key"), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("--account-token"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("slc_0123456789abcdef"), std::string::npos);
  EXPECT_EQ(run.err().find("sat_verysecretvalue"), std::string::npos);
  EXPECT_EQ(run.err().find("--host"), std::string::npos) << "only secret options warn";
}

TEST(Launcher, WatchdogEndsTheProcessWhenTheParentIsNotTheExpectedOne) {
  auto port = unused_loopback_port();
  auto env = base_env(port);
  env.push_back("SECURE_CONNECTOR_PARENT_PID=1");  // the test process is the parent, never pid 1
  ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {}, env);
  auto status = run.wait_exit();
  ASSERT_TRUE(status) << "the watchdog did not end the process";
  // The watchdog's end counts as an orderly stop, with the same status as a requested one.
  EXPECT_EQ(*status, 0);
}

TEST(Launcher, WatchdogKeepsRunningForItsRealParentAndIgnoresAWord) {
  // The first value is this test's own process id, which is the real parent of the launched
  // program. The other two are not numbers, and the program has to start and keep serving with
  // them as well.
  for (std::string value : {std::to_string(::getpid()), std::string("parent"), std::string(" ")}) {
    SCOPED_TRACE(value);
    auto port = unused_loopback_port();
    auto env = base_env(port);
    env.push_back("SECURE_CONNECTOR_PARENT_PID=" + value);
    ProgramRun run(TESSARON_CONNECTOR_PROGRAM, {}, env);
    ASSERT_TRUE(run.wait_for_stdout_lines(2)) << run.err();
    // A second health answer after the first watchdog round shows it still runs.
    tessaron::testing::RawConnection probe(port);
    probe.send_all(tessaron::testing::probe_request(port));
    EXPECT_TRUE(probe.recv_once().starts_with("HTTP/1.1 200"));
    // The wait is expected to run out: an empty status after 1.5 seconds means that the process is
    // still alive.
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(1500))) << "the process ended";
    // A value that is no process id is passed over without a warning.
    EXPECT_EQ(run.err(), "");
  }
}

TEST(CommandLine, OptionsReplaceOnlyTheFieldsTheyName) {
  // Two fields are filled as if from the environment. The command line names the account, so that
  // one must change, and it does not name the provider model, so that one must survive.
  ConnectorSettings env_settings;
  env_settings.account_id = "acct_env";
  env_settings.provider_model = "kept";
  auto line = parse_command_line({"--host",
                                  "0.0.0.0",
                                  "--port=18998",
                                  "--gateway-base-url",
                                  "http://relay.test",
                                  "--distributor-base-url",
                                  "http://dist.test/v1",
                                  "--distributor-api-key",
                                  "sch_x",
                                  "--account-id",
                                  "acct_cli",
                                  "--account-token",
                                  "sat_y",
                                  "--portal-session-token",
                                  "tns_z",
                                  "--local-api-key",
                                  "slc_w",
                                  "--default-model",
                                  "secure-m",
                                  "--max-tokens",
                                  "200000",
                                  "--no-cors-allow-localhost",
                                  "--cors-allowed-origins",
                                  "app://tool"},
                                 env_settings);
  ASSERT_EQ(line.outcome, CommandLine::Outcome::kRun) << line.message;
  const auto& s = line.settings;
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 18998);
  EXPECT_EQ(s.gateway_base_url, "http://relay.test");
  EXPECT_EQ(s.distributor_base_url, "http://dist.test/v1");
  EXPECT_EQ(s.distributor_api_key.value_or(""), "sch_x");
  EXPECT_EQ(s.account_id, "acct_cli");
  EXPECT_EQ(s.account_access_token, "sat_y");
  EXPECT_EQ(s.portal_session_token.value_or(""), "tns_z");
  EXPECT_EQ(s.local_api_key.value_or(""), "slc_w");
  EXPECT_EQ(s.default_model, "secure-m");
  // The 200000 given above is lowered to the upper limit of 128000 and not refused.
  EXPECT_EQ(s.max_tokens, 128000);
  EXPECT_FALSE(s.cors_allow_localhost);
  EXPECT_EQ(s.cors_allowed_origins, "app://tool");
  EXPECT_EQ(s.provider_model, "kept");
  // The names come back in the order given and without their values, for the start-up warning. The
  // account id is an ordinary option and is missing from the list.
  EXPECT_EQ(line.secret_options,
            (std::vector<std::string>{"--distributor-api-key", "--account-token",
                                      "--portal-session-token", "--local-api-key"}));
}

TEST(CommandLine, FlagParsingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    bool cors_allow_localhost;
  };
  const Case cases[] = {
      {"no arguments keep the environment's value", {}, CommandLine::Outcome::kRun, false},
      {"positive flag", {"--cors-allow-localhost"}, CommandLine::Outcome::kRun, true},
      {"negative flag", {"--no-cors-allow-localhost"}, CommandLine::Outcome::kRun, false},
      {"last flag wins",
       {"--no-cors-allow-localhost", "--cors-allow-localhost"},
       CommandLine::Outcome::kRun,
       true},
      {"help", {"--help"}, CommandLine::Outcome::kHelp, false},
      {"value missing", {"--host"}, CommandLine::Outcome::kUsageError, false},
      {"value missing before another option",
       {"--host", "--port", "1"},
       CommandLine::Outcome::kUsageError,
       false},
      {"positional argument", {"serve"}, CommandLine::Outcome::kUsageError, false},
      {"negative max tokens are a whole number",
       {"--max-tokens", "-5"},
       CommandLine::Outcome::kRun,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings env_settings;
    // Starting from false makes the positive flag a visible change, and lets the case without
    // arguments show that the earlier value is kept.
    env_settings.cors_allow_localhost = false;
    auto line = parse_command_line(c.args, env_settings);
    EXPECT_EQ(line.outcome, c.outcome) << line.message;
    // Settings are compared just for a line that runs, so the flag column means nothing in the
    // help and error rows.
    if (c.outcome == CommandLine::Outcome::kRun) {
      EXPECT_EQ(line.settings.cors_allow_localhost, c.cors_allow_localhost);
    }
    if (c.outcome == CommandLine::Outcome::kUsageError) {
      EXPECT_TRUE(line.message.starts_with("usage: ")) << line.message;
    }
  }
  // The short form has to give the same kind of help text as --help in the table, with
  // descriptions of the options.
  auto help = parse_command_line({"-h"}, {});
  EXPECT_NE(help.message.find("Run the local Keelwire OpenAI connector"), std::string::npos);
  EXPECT_NE(help.message.find("Allow browser/WebView CORS from localhost, 127.0.0.1, and [::1]."),
            std::string::npos);
  EXPECT_NE(
      help.message.find("Comma-separated extra CORS origins, for example null or app://tool."),
      std::string::npos);
}

TEST(CommandLine, UsageErrorsNeverRepeatASecretValue) {
  auto line =
      parse_command_line({"--local-api-key=slc_secret", "--account-tokn=sat_secretvalue"}, {});
  // The misspelt option is not a known secret, so its value can be held back only by cutting the
  // argument at the equals sign. The correct option before it was already read, and its value must
  // stay out of the message too.
  ASSERT_EQ(line.outcome, CommandLine::Outcome::kUsageError);
  EXPECT_NE(line.message.find("--account-tokn"), std::string::npos) << line.message;
  EXPECT_EQ(line.message.find("sat_secretvalue"), std::string::npos) << line.message;
  EXPECT_EQ(line.message.find("slc_secret"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace tessaron::connector
