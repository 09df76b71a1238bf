/*
 * Checks the client's command table from end to end: client_commands builds it over a real
 * ConnectorRuntime, and run_command turns each result or failure into a reply whose exact bytes
 * are compared. No start is requested, so no connector process is involved, and a silent probe
 * stands in for the network.
 */
#include "desktop/shell/client_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/commands.hpp"

namespace tessaron::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Answers every probe with "nothing listens"; no sockets.
class SilentProbe final : public ConnectorProbe {
 public:
  ConnectorHealth health(std::string_view, std::uint16_t) override {
    return connector_health_state(false, kStatusStarting, kDetailStarting, false);
  }
  bool port_open(std::string_view, std::uint16_t) override { return false; }
};

// Lays out a resource directory with an example configuration, plus a plain file named blocker. A
// data directory placed below that file cannot be created, which gives the failure test its cause.
class ClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("client-commands-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "app" / "bin");
    std::ofstream(root_ / "app" / ".env.example") << "SECURE_CONNECTOR_PORT=19007\n";
    std::ofstream(root_ / "blocker") << "";
  }
  void TearDown() override {
    // The runtime is stopped before the directories it works in are deleted.
    if (runtime_) runtime_->shutdown();
    fs::remove_all(root_);
  }
  std::shared_ptr<ConnectorRuntime> make_runtime(const fs::path& data_dir) {
    SupervisorDependencies deps;
    deps.application = std::make_shared<FixedApplicationHandle>(root_ / "app", data_dir);
    deps.probe = std::make_shared<SilentProbe>();
    deps.spawner = std::make_shared<PosixSpawner>();
    deps.clock = std::make_shared<SteadySupervisorClock>();
    deps.standard_error = [](std::string_view) {};
    runtime_ = std::make_shared<ConnectorRuntime>(std::move(deps));
    return runtime_;
  }

  fs::path root_;
  std::shared_ptr<ConnectorRuntime> runtime_;
};

TEST_F(ClientCommands, TheFourNamesAnswerTheirExactBytes) {
  const CommandTable table = client_commands(make_runtime(root_ / "data"));
  std::vector<std::string> names;
  // The map iterates in key order, so the expected names are alphabetical, whatever order they
  // were registered in.
  for (const auto& entry : table) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"connector_endpoint", "connector_health",
                                             "connector_startup_status", "restart_connector"}));

  struct Case {
    const char* name;
    CommandReply reply;
  };
  // Port 19007 comes from .env.example, as the data directory starts out without settings. The
  // last row shows that an unknown name becomes a rejection and does not throw.
  const Case cases[] = {
      {"connector_startup_status",
       {true, R"({"phase":"preparing","detail":"正在准备本地服务。","canRetry":false})"}},
      {"connector_endpoint",
       {true,
        R"({"host":"127.0.0.1","port":19007,"baseUrl":"http://127.0.0.1:19007","apiUrl":"http://127.0.0.1:19007/v1"})"}},
      {"connector_health",
       {true,
        R"({"ready":false,"status":"starting","detail":"本地 Connector 尚未监听端口。","stale":false})"}},
      {"no_such_command", {false, R"("unknown command: no_such_command")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_command(table, c.name), c.reply);
  }
}

TEST_F(ClientCommands, ResolutionFailuresRejectWithTheirChineseText) {
  // root_/blocker is a regular file, so resolving the settings fails for both commands, each with
  // its own text.
  const CommandTable table = client_commands(make_runtime(root_ / "blocker" / "data"));
  EXPECT_EQ(run_command(table, "connector_endpoint"),
            (CommandReply{false, R"("无法读取本地服务地址，请稍后重试。")"}));
  EXPECT_EQ(run_command(table, "connector_health"),
            (CommandReply{false, R"("无法检查本地服务状态，请稍后重试。")"}));
}

}  // namespace
}  // namespace tessaron::desktop::shell
