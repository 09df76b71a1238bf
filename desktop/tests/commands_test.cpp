/*
 * Covers the page commands below the command table: the JSON they produce, the error texts they
 * throw and the diagnostics they leave on standard error or in the log file. Each fixture test
 * builds a ConnectorRuntime over temporary directories, with a scripted probe in place of the
 * network. The application handle decides whether resolving the settings succeeds, fails or waits
 * at a gate.
 */
#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include "desktop/tests/test_support.hpp"

namespace tessaron::desktop {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(CommandJson, CompactCamelCaseInFieldOrder) {
  EXPECT_EQ(connector_health_json({true, "ready", "本地 Connector 已就绪。", false}),
            R"({"ready":true,"status":"ready","detail":"本地 Connector 已就绪。","stale":false})");
  EXPECT_EQ(
      connector_endpoint_json(connector_endpoint_for("127.0.0.1", 18998)),
      R"({"host":"127.0.0.1","port":18998,"baseUrl":"http://127.0.0.1:18998","apiUrl":"http://127.0.0.1:18998/v1"})");
  EXPECT_EQ(
      startup_status_json({ConnectorStartupPhase::Failed, "本地服务启动超时，请重试。", true}),
      R"({"phase":"failed","detail":"本地服务启动超时，请重试。","canRetry":true})");
  EXPECT_EQ(command_error_json(CommandError("无法读取本地服务地址，请稍后重试。")),
            R"("无法读取本地服务地址，请稍后重试。")");
}

class CommandsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectorRuntime> make_runtime(std::shared_ptr<const ApplicationHandle> app) {
    SupervisorDependencies deps;
    deps.application = std::move(app);
    deps.probe = probe_;
    deps.spawner = std::make_shared<PosixSpawner>();
    deps.clock = std::make_shared<SteadySupervisorClock>();
    // Background runs can report from their own thread, so the lines are collected under the mutex
    // and read back as a copy.
    deps.standard_error = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      stderr_lines_.emplace_back(line);
    };
    return std::make_shared<ConnectorRuntime>(std::move(deps));
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mutex_);
    return stderr_lines_;
  }

  // Declared ahead of the paths derived from it, because members are initialised in declaration
  // order.
  testing::TempDir temp_;
  fs::path resources_ = temp_.path() / "app";
  fs::path data_ = temp_.path() / "data";
  std::shared_ptr<testing::ScriptedProbe> probe_ = std::make_shared<testing::ScriptedProbe>();
  std::mutex mutex_;
  std::vector<std::string> stderr_lines_;
};

TEST_F(CommandsTest, HealthAndEndpointResolveAndProbe) {
  fs::create_directories(resources_ / "bin");
  write_file(resources_ / ".env.example", "SECURE_CONNECTOR_PORT=19004\n");
  // The probe answers for port 19004, so a ready result also shows that the port from .env.example
  // was the one asked about.
  probe_->set_health(19004, testing::ready_health());
  const auto runtime = make_runtime(std::make_shared<FixedApplicationHandle>(resources_, data_));
  EXPECT_EQ(connector_startup_status(*runtime),
            R"({"phase":"preparing","detail":"正在准备本地服务。","canRetry":false})");
  EXPECT_EQ(connector_health(*runtime),
            R"({"ready":true,"status":"ready","detail":"本地 Connector 已就绪。","stale":false})");
  EXPECT_EQ(
      connector_endpoint(*runtime),
      R"({"host":"127.0.0.1","port":19004,"baseUrl":"http://127.0.0.1:19004","apiUrl":"http://127.0.0.1:19004/v1"})");
  // The data directory had no settings before; resolving them has created its .env.
  EXPECT_TRUE(fs::exists(data_ / ".env"));
}

TEST_F(CommandsTest, ResolutionFailuresAnswerTheirOwnTexts) {
  write_file(temp_.path() / "file", "");
  // The parent of the data directory is a regular file, so the system reports "Not a directory".
  // No log file can exist there either, which is why the text is checked on standard error.
  const auto runtime = make_runtime(
      std::make_shared<FixedApplicationHandle>(resources_, temp_.path() / "file" / "d"));
  struct Case {
    const char* context;
    std::string (*command)(const ConnectorRuntime&);
    std::string text;
  };
  const Case cases[] = {
      {"connector health", &connector_health, "无法检查本地服务状态，请稍后重试。"},
      {"connector endpoint", &connector_endpoint, "无法读取本地服务地址，请稍后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    try {
      c.command(*runtime);
      ADD_FAILURE() << "no error";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(stderr_lines().back(),
              "Tessaron Client " + std::string(c.context) + " failed: Not a directory");
  }
}

TEST_F(CommandsTest, EndpointFailureIsLoggedWhereTheLogCanBeWritten) {
  // The data directory exists, but the resources are missing.
  const auto runtime = make_runtime(std::make_shared<FixedApplicationHandle>(resources_, data_));
  EXPECT_THROW(connector_endpoint(*runtime), CommandError);
  EXPECT_EQ(
      testing::read_lines(data_ / "tessaron-client.log"),
      std::vector<std::string>{"connector endpoint failed: client resources not found under " +
                               resources_.string()});
}

TEST_F(CommandsTest, RestartAnswersPreparingWhileTheRunIsUnderWay) {
  // The gate holds the background run while it resolves, so the answer below cannot race with a
  // later phase.
  auto app = std::make_shared<testing::GatedApplication>(resources_, data_);
  const auto runtime = make_runtime(app);
  EXPECT_EQ(restart_connector(runtime),
            R"({"phase":"preparing","detail":"正在准备本地服务。","canRetry":false})");
  // The resource directory was never created, so the released run ends in a configuration failure.
  app->release();
  ASSERT_TRUE(testing::eventually(
      [&] { return runtime->status().phase == ConnectorStartupPhase::Failed; }));
  EXPECT_EQ(connector_startup_status(*runtime),
            R"({"phase":"failed","detail":"本地服务配置加载失败，请重试。","canRetry":true})");
  runtime->shutdown();
  // The background run holds a reference and reports through a callback into this fixture; it has
  // to be gone before the fixture is.
  ASSERT_TRUE(testing::eventually([&] { return runtime.use_count() == 1; }));
}

}  // namespace
}  // namespace tessaron::desktop
