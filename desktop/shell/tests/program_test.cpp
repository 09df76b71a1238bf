// The tessaron-client program itself, without a display: asking for help
// must not need one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/program_runner.hpp"

namespace tessaron::desktop::shell {
namespace {

namespace fs = std::filesystem;

TEST(ClientProgram, HelpAndUnknownArgumentsAnswerWithoutADisplayOrAnyFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
    std::string error = "";  // the last line on standard error
  };
  const std::vector<Case> cases = {
      {"--help", {"--help"}, 0, true},
      {"-h", {"-h"}, 0, true},
      {"an unknown option", {"--version"}, 2, false, "unrecognized argument: --version"},
      {"an option with a value",
       {"--data-dir=/tmp/x"},
       2,
       false,
       "unrecognized argument: --data-dir"},
      {"--help with something after it",
       {"--help", "now"},
       2,
       false,
       "unrecognized positional argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir =
        fs::temp_directory_path() / ("client-program-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // No DISPLAY and no WAYLAND_DISPLAY: a program that reached the shell
    // would fail to open one; its data directory would appear under HOME.
    const std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + dir.string(),
        "XDG_RUNTIME_DIR=" + dir.string(),
    };
    tessaron::testing::ProgramRun run(TESSARON_CLIENT_PROGRAM, c.args, env, dir);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(10)), c.exit_code) << run.out() << run.err();
    const std::string& usage = c.usage_on_stdout ? run.out() : run.err();
    const std::string& other = c.usage_on_stdout ? run.err() : run.out();
    EXPECT_NE(usage.find("Usage: tessaron-client [-h | --help]"), std::string::npos) << usage;
    EXPECT_NE(usage.find("TESSARON_CONNECTOR_BINARY"), std::string::npos) << usage;
    EXPECT_EQ(other, "");
    if (!c.error.empty()) {
      EXPECT_TRUE(run.err().ends_with("\ntessaron-client: error: " + c.error + "\n")) << run.err();
    }
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tessaron::desktop::shell
