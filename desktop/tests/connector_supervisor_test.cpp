/*
 * Runs ConnectorRuntime against a fake connector program and checks the published status, the log,
 * the remembered port and the child processes. A test writes .env with configure(), adjusts
 * options_, builds the runtime with make_runtime() and starts a background run, then polls until
 * the expected state appears. Options and client environment are copied when the runtime is built,
 * so later changes to those members do not reach it. Supervised fake connectors leave one record
 * file per process, which gives tests their pids and environment. Scripted probes and substitute
 * clocks replace real sockets and time where order or duration matters.
 */
#include "desktop/connector_supervisor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/tests/canned_server.hpp"
#include "desktop/tests/health_answers.hpp"
#include "desktop/tests/test_support.hpp"

namespace tessaron::desktop {
namespace {

namespace fs = std::filesystem;
using testing::CannedServer;
using testing::ChildState;
using testing::eventually;
using testing::process_alive;
using testing::read_file;
using testing::read_lines;
using testing::write_file;
using namespace std::chrono_literals;

const ConnectorStartupStatus kReadyStatus{ConnectorStartupPhase::Ready, "本地服务已就绪。", false};
const std::string kStartFailed = "本地服务启动失败，请重试。";
const std::string kPortUnavailable = "本地服务端口不可用，请关闭占用程序后重试。";

// The last field is canRetry; the failures expected through this helper all offer a retry.
ConnectorStartupStatus failed(const std::string& detail) {
  return {ConnectorStartupPhase::Failed, detail, true};
}

// Moves only when the supervisor sleeps, so the 45-second limit passes at once.
class SteppingClock final : public SupervisorClock {
 public:
  // The run's thread moves the clock while the test thread reads the sleep count, so both go
  // through the mutex.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
    ++sleeps_;
  }
  int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
};

// The listener is a temporary that ends with this statement, so the returned number is free again
// but not reserved.
std::uint16_t free_port() { return testing::listen_on(0).port; }

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources_ / "bin");
    write_file(resources_ / ".env.example", "SECURE_CONNECTOR_HOST=127.0.0.1\n");
    fs::create_directories(record_);
    // SHARED is set here and, in one test, also in .env with another value, to show which source
    // wins; CLIENT_ONLY shows that the client's own variables reach the child.
    client_env_ = {{"PATH", "/usr/bin:/bin"},
                   {"TESSARON_CONNECTOR_BINARY", TESSARON_FAKE_CONNECTOR},
                   {"FAKE_CONNECTOR_RECORD", record_.string()},
                   {"CLIENT_ONLY", "client"},
                   {"SHARED", "from-client"}};
    options_.poll_interval = 50ms;
    options_.ready_limit = 10s;
    // A floor of 0 never raises the start of the search, so fallback begins right after the
    // configured port.
    options_.fallback_floor = 0;
  }

  void TearDown() override {
    if (!runtime_) return;
    runtime_->shutdown();
    // Background runs hold the runtime; wait until every one has ended.
    EXPECT_TRUE(eventually([&] { return runtime_.use_count() == 1; }));
  }

  // .env with the given port and extra lines; fallback range port+1..port+3.
  void configure(std::uint16_t port, const std::string& extra) {
    write_file(data_ / ".env", "SECURE_CONNECTOR_PORT=" + std::to_string(port) + "\n" + extra);
    // The sum is computed as int, so a port near the top is capped and does not wrap: 65534 + 3
    // gives 65535.
    options_.fallback_last = static_cast<std::uint16_t>(std::min(65535, port + 3));
  }

  // A null argument selects the real part: sockets for the probe, steady time for the clock and
  // the fixture's directories for the application.
  ConnectorRuntime& make_runtime(std::shared_ptr<ConnectorProbe> probe = nullptr,
                                 std::shared_ptr<SupervisorClock> clock = nullptr,
                                 std::shared_ptr<const ApplicationHandle> application = nullptr) {
    SupervisorDependencies deps;
    deps.application =
        application ? application : std::make_shared<FixedApplicationHandle>(resources_, data_);
    deps.probe = probe ? probe : std::make_shared<SocketProbe>();
    deps.spawner = std::make_shared<PosixSpawner>();
    deps.clock = clock ? clock : std::make_shared<SteadySupervisorClock>();
    deps.client_environment = client_env_;
    deps.standard_error = [this](std::string_view line) {
      std::lock_guard lock(stderr_mutex_);
      stderr_lines_.emplace_back(line);
    };
    deps.options = options_;
    // This replaces the previous runtime, so a test that loops has to shut the old one down and
    // wait for its runs before calling again.
    runtime_ = std::make_shared<ConnectorRuntime>(std::move(deps));
    return *runtime_;
  }

  // Waiting accepts any Ready or Failed status it finds, so a restart depends on the new request
  // having replaced the previous final status by the time the start call returns.
  ConnectorStartupStatus start_and_wait() {
    start_connector_in_background(runtime_);
    return wait_final();
  }

  ConnectorStartupStatus wait_final() {
    EXPECT_TRUE(eventually([&] {
      const auto phase = runtime_->status().phase;
      return phase == ConnectorStartupPhase::Ready || phase == ConnectorStartupPhase::Failed;
    }));
    return runtime_->status();
  }

  // Processes of the fake connector that this test's supervisor started.
  std::vector<pid_t> recorded_pids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(record_)) {
      // A record is named after its process: 4711.txt yields pid 4711. Sorting is by number and
      // says nothing about which process started first, so restart tests look for the pid they
      // don't yet know.
      pids.push_back(std::stoi(entry.path().stem().string()));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  std::vector<std::string> record_of(pid_t pid) const {
    return read_lines(record_ / (std::to_string(pid) + ".txt"));
  }

  std::vector<std::string> log_lines() const { return read_lines(data_ / "tessaron-client.log"); }

  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(stderr_mutex_);
    return stderr_lines_;
  }

  // Comes first because the paths below are initialised from it. Members are destroyed in reverse,
  // so the directory also outlives the runtime.
  testing::TempDir temp_;
  fs::path resources_ = temp_.path() / "app";
  fs::path data_ = temp_.path() / "data";
  fs::path record_ = temp_.path() / "record";
  EnvMap client_env_;
  SupervisorOptions options_;
  std::shared_ptr<ConnectorRuntime> runtime_;
  std::mutex stderr_mutex_;
  std::vector<std::string> stderr_lines_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(SupervisorTest, StatusBeforeAnyStartIsPreparing) {
  const auto& runtime = make_runtime();
  EXPECT_EQ(runtime.status(), (ConnectorStartupStatus{ConnectorStartupPhase::Preparing,
                                                      "正在准备本地服务。", false}));
  EXPECT_EQ(phase_text(ConnectorStartupPhase::Preparing), "preparing");
  EXPECT_EQ(phase_text(ConnectorStartupPhase::Starting), "starting");
  EXPECT_EQ(phase_text(ConnectorStartupPhase::Ready), "ready");
  EXPECT_EQ(phase_text(ConnectorStartupPhase::Failed), "failed");
}

TEST_F(SupervisorTest, ConnectorThatExitsAtOnceFailsWithItsExitStatus) {
  const std::uint16_t port = free_port();
  configure(port, "FAKE_CONNECTOR_MODE=exit\n");
  make_runtime();
  EXPECT_EQ(start_and_wait(), failed(kStartFailed));

  const std::string program = TESSARON_FAKE_CONNECTOR;
  // The child's own two lines stand between the start line and the exit line, so its output goes
  // into the same log. Standard error, checked next, receives the final failure and none of the
  // child's text.
  const std::vector<std::string> expected_log = {
      "Starting bundled Tessaron Connector: " + program,
      "fake connector: invalid SECURE_CONNECTOR_PORT",
      "fake connector: giving up",
      "connector process exited early with exit status: 3",
      "connector startup failed: connector process exited early with exit status: 3",
  };
  EXPECT_EQ(log_lines(), expected_log);
  EXPECT_EQ(stderr_lines(), std::vector<std::string>{"Tessaron Client connector startup failed: "
                                                     "connector process exited early with exit "
                                                     "status: 3"});
  // The chosen endpoint is written although the connector then failed, here with the configured
  // port itself.
  EXPECT_EQ(
      read_file(data_ / "connector-runtime.env"),
      "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=" + std::to_string(port) + "\n");
}

TEST_F(SupervisorTest, ConnectorThatNeverAnswersTimesOutAndIsKilled) {
  configure(free_port(), "FAKE_CONNECTOR_MODE=silent\n");
  // The limit also appears in the message, so 1s here must come back as "after 1s" below.
  options_.ready_limit = 1s;
  make_runtime();
  EXPECT_EQ(start_and_wait(), failed("本地服务启动超时，请重试。"));
  const std::string timed_out =
      "connector health check timed out after 1s; last status was starting";
  EXPECT_TRUE(contains(log_lines(), timed_out));
  EXPECT_TRUE(contains(log_lines(), "connector startup failed: " + timed_out));
  const auto pids = recorded_pids();
  // One record means one start and no second try; the process must be dead once the failure is
  // published.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_alive(pids[0]));
}

TEST_F(SupervisorTest, DefaultLimitAllowsFortyFiveSecondsOfPolling) {
  const std::uint16_t port = free_port();
  configure(port, "FAKE_CONNECTOR_MODE=silent\n");
  options_.poll_interval = 500ms;
  options_.ready_limit = 45s;
  // Nothing is scripted for this port, so it looks closed and its health stays at starting. The
  // run therefore polls until the limit while the stepping clock makes each wait instant.
  auto probe = std::make_shared<testing::ScriptedProbe>();
  auto clock = std::make_shared<SteppingClock>();
  make_runtime(probe, clock);
  EXPECT_EQ(start_and_wait(), failed("本地服务启动超时，请重试。"));
  // Polls at 0, 0.5, ..., 45.0 s: the check after the probe at 45.0 s is the
  // first whose whole seconds exceed 44. Two probes come before the poll.
  EXPECT_EQ(probe->health_calls(port), 2 + 91);
  // Ninety sleeps of 500 ms lie between the 91 polls and add up to 45 s; no sleep follows the poll
  // that gives up.
  EXPECT_EQ(clock->sleeps(), 90);
  EXPECT_TRUE(contains(log_lines(),
                       "connector health check timed out after 45s; last status was starting"));
}

TEST_F(SupervisorTest, StaleConnectorOnConfiguredPortMovesToTheNextPort) {
  // Two ports found free together: an ephemeral port whose neighbour another
  // process holds would send the fallback one further and fail the test.
  std::uint16_t port = 0;
  {
    // Both listeners close at the end of this block, which frees the first port for the stale
    // server and the second for the fake connector.
    const auto pair = testing::consecutive_listeners(2);
    port = pair[0].port;
  }
  // The health body differs from a current one in its build id, so the port is classed as a stale
  // connector and not as a foreign program.
  CannedServer stale(
      {{testing::http_answer("HTTP/1.1 200 OK", testing::health_body_with(
                                                    [](auto& b) { b.build_id = "development"; }))}},
      "127.0.0.1", port);
  const std::uint16_t next = port + 1;
  configure(port, "FAKE_CONNECTOR_MODE=ready\n");
  auto& runtime = make_runtime();
  EXPECT_EQ(start_and_wait(), kReadyStatus);

  EXPECT_TRUE(contains(log_lines(), "Port 127.0.0.1:" + std::to_string(port) +
                                        " is unavailable (stale_connector); starting on fallback "
                                        "port " +
                                        std::to_string(next) + "."));
  EXPECT_EQ(
      read_file(data_ / "connector-runtime.env"),
      "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=" + std::to_string(next) + "\n");
  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(contains(record_of(pids[0]), "env=SECURE_CONNECTOR_PORT=" + std::to_string(next)));

  SocketProbe probe;
  // Resolving again shows the remembered port in use: endpoint follows connector-runtime.env,
  // while configured_endpoint still reports what .env says.
  const auto env = connector_environment(*runtime.dependencies().application, probe);
  EXPECT_EQ(env.endpoint.port, next);
  EXPECT_EQ(env.configured_endpoint.port, port);
}

TEST_F(SupervisorTest, EveryPortTakenFailsWithoutStarting) {
  // Four listeners cover the configured port and the three fallback candidates that configure()
  // allows, for example 30000 and 30001 to 30003.
  const auto taken = testing::consecutive_listeners(4);
  configure(taken[0].port, "FAKE_CONNECTOR_MODE=ready\n");
  make_runtime();
  EXPECT_EQ(start_and_wait(), failed(kPortUnavailable));
  const std::vector<std::string> expected_log = {
      "Port 127.0.0.1:" + std::to_string(taken[0].port) +
          " is unavailable and no fallback port is free.",
      "connector startup failed: no available local Connector port found",
  };
  EXPECT_EQ(log_lines(), expected_log);
  // Without a usable port nothing is spawned and no endpoint is remembered, so a later start
  // begins again from .env.
  EXPECT_TRUE(recorded_pids().empty());
  EXPECT_FALSE(fs::exists(data_ / "connector-runtime.env"));
}

// Checks where the fallback search starts and ends, using a scripted probe and no real sockets.
// The recorded order of port tests shows the path taken, and the outcome shows which port was
// chosen.
TEST_F(SupervisorTest, FallbackSearchBounds) {
  struct Case {
    const char* name;
    std::uint16_t configured;
    std::uint16_t floor;
    std::uint16_t last;
    std::vector<std::uint16_t> taken;
    std::optional<std::uint16_t> chosen;
    std::vector<std::string> port_tests;
    std::optional<std::uint16_t> remembered = std::nullopt;  // in connector-runtime.env
  };
  // In the first row 18000 is taken and lies below the floor, so the search tries 18998, then
  // 18999; the repeated 18999 is the second look before starting. Port 65535 has no successor, so
  // it is tested again as its own candidate and fails. From 19020 the next port would be 19021,
  // past the last one, so no further test happens. In the last row the search goes to 18998, not
  // 19006.
  const Case cases[] = {
      {"below the floor the search starts at the floor",
       18000,
       18998,
       19020,
       {18000, 18998},
       18999,
       {"open 18000", "open 18998", "open 18999", "open 18999"}},
      {"highest port stays itself",
       65535,
       18998,
       65535,
       {65535},
       std::nullopt,
       {"open 65535", "open 65535"}},
      {"configured at the last port has no candidate",
       19020,
       18998,
       19020,
       {19020},
       std::nullopt,
       {"open 19020"}},
      // The configured port is taken, so the remembered one is the endpoint;
      // it is taken too, and the search counts from the configured port.
      {"a taken remembered port searches from the configured port",
       18997,
       18998,
       19020,
       {18997, 19005},
       18998,
       {"open 18997", "open 19005", "open 18998", "open 18998"},
       19005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A fresh data directory for each case keeps a remembered port or log from one row out of the
    // next.
    data_ = dir.path() / "data";
    client_env_.erase("TESSARON_CONNECTOR_BINARY");  // stop before starting anything
    write_file(data_ / ".env", "SECURE_CONNECTOR_PORT=" + std::to_string(c.configured) + "\n");
    if (c.remembered) {
      write_file(data_ / "connector-runtime.env",
                 "SECURE_CONNECTOR_HOST=127.0.0.1\n"
                 "SECURE_CONNECTOR_PORT=" +
                     std::to_string(*c.remembered) + "\n");
    }
    options_.fallback_floor = c.floor;
    options_.fallback_last = c.last;
    auto probe = std::make_shared<testing::ScriptedProbe>();
    for (const auto port : c.taken) {
      // The port accepts connections but its health reports a conflict, so it cannot be reused as
      // a running connector.
      probe->set_open(port, {true});
      probe->set_health(port, testing::conflict_health());
    }
    make_runtime(probe);
    const auto status = start_and_wait();
    std::vector<std::string> port_tests;
    for (const auto& call : probe->calls()) {
      // Health probes are left out, so the comparison covers the port tests and their order alone.
      if (call.starts_with("open")) port_tests.push_back(call);
    }
    EXPECT_EQ(port_tests, c.port_tests);
    if (c.chosen) {
      // With no program to start, a successful search still ends in failure, but with the
      // missing-component text and not the port text. That difference tells the two outcomes
      // apart.
      EXPECT_EQ(status, failed("本地服务组件缺失，请重新安装客户端。"));
      // The log names the endpoint that was given up: 19005 in the row with a remembered port, the
      // configured port otherwise.
      EXPECT_EQ(log_lines().front(),
                "Port 127.0.0.1:" + std::to_string(c.remembered.value_or(c.configured)) +
                    " is unavailable (port_conflict); starting on fallback "
                    "port " +
                    std::to_string(*c.chosen) + ".");
      // The chosen port is remembered before the program is looked up, so the file exists even
      // though nothing could start.
      EXPECT_EQ(read_file(data_ / "connector-runtime.env"),
                "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=" +
                    std::to_string(*c.chosen) + "\n");
      EXPECT_EQ(log_lines().back(),
                "connector startup failed: bundled connector binary is "
                "missing from " +
                    (resources_ / "bin").string());
    } else {
      EXPECT_EQ(status, failed(kPortUnavailable));
    }
    // The run has to be over before dir is deleted at the end of this pass and runtime_ is
    // replaced in the next.
    runtime_->shutdown();
    ASSERT_TRUE(eventually([&] { return runtime_.use_count() == 1; }));
  }
}

TEST_F(SupervisorTest, PortTakenAtTheSecondLookFails) {
  // A fixed number is enough here, since the scripted probe answers and no socket is bound.
  const std::uint16_t port = 20001;
  configure(port, "");
  auto probe = std::make_shared<testing::ScriptedProbe>();
  // The answers are used in order: free at the first look, taken at the second, as if another
  // program had bound the port in between.
  probe->set_open(port, {false, true});
  make_runtime(probe);
  EXPECT_EQ(start_and_wait(), failed(kPortUnavailable));
  const std::vector<std::string> expected_log = {
      "Fallback port 127.0.0.1:20001 is already in use.",
      "connector startup failed: port 127.0.0.1:20001 is already in use by another process",
  };
  EXPECT_EQ(log_lines(), expected_log);
}

// Runs the client from another directory for one scope.
class ScopedWorkingDirectory {
 public:
  // The old directory is read before the change. The working directory belongs to the whole
  // process, so it has to be put back for the tests that follow.
  explicit ScopedWorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() { fs::current_path(previous_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

TEST_F(SupervisorTest, ProgramChoice) {
  const fs::path bundled = resources_ / "bin" / "tessaron-connector";
  // Only the client's working directory holds this name; the child's does not.
  const fs::path client_dir = fs::canonical(temp_.path());
  // A relative name is resolved against the current directory, which the system reports without
  // symbolic links; the canonical path above keeps the expected log text equal to that.
  fs::create_symlink(TESSARON_FAKE_CONNECTOR, client_dir / "own-connector");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool bundled_present;
    std::optional<std::string> started;  // program named in the log, or a missing-program failure
    bool run_in_client_dir = false;
  };
  // The variable wins when it names a file. A directory or a missing file falls through to the
  // bundled program, and if that is absent too the start fails without a child.
  const Case cases[] = {
      {"variable names a file", std::string(TESSARON_FAKE_CONNECTOR), true,
       std::string(TESSARON_FAKE_CONNECTOR)},
      {"relative variable is taken from where the client runs", std::string("own-connector"), true,
       (client_dir / "own-connector").string(), true},
      {"variable names a directory", temp_.path().string(), true, bundled.string()},
      {"variable names a missing file", (temp_.path() / "absent").string(), true, bundled.string()},
      {"no variable, bundled program", std::nullopt, true, bundled.string()},
      {"nothing to start", (temp_.path() / "absent").string(), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty unless the case asks for it; when set, it restores the directory at the end of
    // the pass, after the run has ended.
    std::optional<ScopedWorkingDirectory> working_dir;
    if (c.run_in_client_dir) working_dir.emplace(client_dir);
    // Removing a symbolic link deletes the link and not the fake connector it points to.
    fs::remove(bundled);
    if (c.bundled_present) fs::create_symlink(TESSARON_FAKE_CONNECTOR, bundled);
    // The log is appended to across runs of this directory, so it is removed to make front()
    // belong to the current case; removing a file that does not exist is no error.
    fs::remove(data_ / "tessaron-client.log");
    if (c.variable) {
      client_env_["TESSARON_CONNECTOR_BINARY"] = *c.variable;
    } else {
      client_env_.erase("TESSARON_CONNECTOR_BINARY");
    }
    configure(free_port(), "FAKE_CONNECTOR_MODE=exit\n");
    make_runtime();
    const auto status = start_and_wait();
    // A set value is the program the log must name; an empty one means the missing-component
    // failure is expected.
    if (c.started) {
      EXPECT_EQ(status, failed(kStartFailed));
      EXPECT_EQ(log_lines().front(), "Starting bundled Tessaron Connector: " + *c.started);
      // The program ran (a failed start would fail the same way).
      EXPECT_TRUE(contains(log_lines(), "connector process exited early with exit status: 3"));
    } else {
      EXPECT_EQ(status, failed("本地服务组件缺失，请重新安装客户端。"));
      EXPECT_EQ(log_lines(), std::vector<std::string>{"connector startup failed: bundled connector "
                                                      "binary is missing from " +
                                                      (resources_ / "bin").string()});
    }
    runtime_->shutdown();
    ASSERT_TRUE(eventually([&] { return runtime_.use_count() == 1; }));
  }
}

TEST_F(SupervisorTest, EnvironmentFailureIsAConfigurationFailure) {
  // The bin directory is still there, so the absent .env.example alone makes the resources count
  // as not found.
  fs::remove(resources_ / ".env.example");
  make_runtime();
  EXPECT_EQ(start_and_wait(), failed("本地服务配置加载失败，请重试。"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"connector startup failed: client resources not "
                                                  "found under " +
                                                  resources_.string()});
}

TEST_F(SupervisorTest, ChildGetsItsEnvironmentDirectoryAndOnlyStandardDescriptors) {
  const std::uint16_t port = free_port();
  // The .env deliberately sets a build id and a keychain switch that differ from the client's. The
  // expected list below has the client's values for these two, while SHARED shows .env winning
  // over the client's environment.
  configure(port,
            "FAKE_CONNECTOR_MODE=ready\nSHARED=from-env\nSECURE_CONNECTOR_BUILD_ID=other\n"
            "SECURE_CONNECTOR_KEYCHAIN_ENABLED=false\n");
  // Inherited without close-on-exec: the child must still not see it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  make_runtime();
  // The extra descriptor stays open until the child has started and recorded its own; closing it
  // earlier would prove nothing.
  const auto status = start_and_wait();
  ::close(leaked);
  EXPECT_EQ(status, kReadyStatus);

  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  std::vector<std::string> fds;
  std::vector<std::string> env;
  std::string cwd;
  for (const auto& line : record_of(pids[0])) {
    if (line.starts_with("fd=")) fds.push_back(line.substr(3));
    if (line.starts_with("env=")) env.push_back(line.substr(4));
    if (line.starts_with("cwd=")) cwd = line.substr(4);
  }
  // The child reports its directory with symbolic links resolved, so the expected path is made
  // canonical as well.
  EXPECT_EQ(cwd, fs::canonical(data_).string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::sort(env.begin(), env.end());
  // The comparison is on the full sorted list, so a variable too many fails the test just as a
  // missing one does.
  const std::vector<std::string> expected_env = {
      "CLIENT_ONLY=client",
      "FAKE_CONNECTOR_MODE=ready",
      "FAKE_CONNECTOR_RECORD=" + record_.string(),
      "PATH=/usr/bin:/bin",
      "SECURE_CONNECTOR_BUILD_ID=0575a5aed9849a12d560",
      "SECURE_CONNECTOR_HOST=127.0.0.1",
      "SECURE_CONNECTOR_KEYCHAIN_ACCOUNT=default",
      "SECURE_CONNECTOR_KEYCHAIN_ENABLED=true",
      "SECURE_CONNECTOR_KEYCHAIN_SERVICE=com.orvanta.tessaron.client.provider-key",
      "SECURE_CONNECTOR_PORT=" + std::to_string(port),
      "SECURE_CONNECTOR_STATE_PATH=" + (data_ / "connector-state.json").string(),
      "SHARED=from-env",
      "TESSARON_CONNECTOR_BINARY=" + std::string(TESSARON_FAKE_CONNECTOR),
  };
  EXPECT_EQ(env, expected_env);
  EXPECT_TRUE(
      contains(log_lines(), "fake connector listening on 127.0.0.1:" + std::to_string(port)));
}

TEST_F(SupervisorTest, RestartWhileReadyStartsANewProcessOnTheSamePort) {
  const std::uint16_t port = free_port();
  configure(port, "FAKE_CONNECTOR_MODE=ready\n");
  make_runtime();
  ASSERT_EQ(start_and_wait(), kReadyStatus);
  const auto first = recorded_pids();
  ASSERT_EQ(first.size(), 1u);

  // The second start has to stop the first child before it looks at the port; otherwise the port
  // would still be occupied and the new connector could not come up on it.
  ASSERT_EQ(start_and_wait(), kReadyStatus);
  const auto both = recorded_pids();
  ASSERT_EQ(both.size(), 2u);
  // The pids are sorted by number, so the new one is whichever differs from the first.
  const pid_t second = both[0] == first[0] ? both[1] : both[0];
  EXPECT_FALSE(process_alive(first[0]));
  EXPECT_TRUE(process_alive(second));
  EXPECT_TRUE(contains(record_of(second), "env=SECURE_CONNECTOR_PORT=" + std::to_string(port)));
  EXPECT_EQ(connector_health_report("127.0.0.1", port).status, "ready");
}

// Parks every poll sleep while closed (as it starts); while open it sleeps
// for real. step() lets one parked sleep through, so one tick happens.
class HeldClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::unique_lock lock(mutex_);
      ++parked_;
      // Waits with the count raised, so parked() shows a held sleep. While the clock is open the
      // mutex is not released between raising and lowering the count, so a sleep that passes
      // straight through is never seen as parked.
      opened_.wait(lock, [&] { return open_ || steps_ > 0; });
      // A step is used up only while closed, so one step() lets exactly one held sleep go.
      if (!open_) --steps_;
      --parked_;
    }
    // The real sleep happens outside the lock, so the test can still open, close or step the clock
    // meanwhile.
    std::this_thread::sleep_for(duration);
  }
  int parked() {
    std::lock_guard lock(mutex_);
    return parked_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Affects the next sleep; one that is already past the gate finishes normally.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void step() {
    std::lock_guard lock(mutex_);
    ++steps_;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int parked_ = 0;
  int steps_ = 0;
  bool open_ = false;
};

TEST_F(SupervisorTest, QuickRestartsLeaveOnlyTheNewestRunsChild) {
  const std::uint16_t port = free_port();
  configure(port, "FAKE_CONNECTOR_MODE=silent\n");
  // This clock reports real time even while sleeps are parked, so a long limit keeps the first run
  // from timing out during the test.
  options_.ready_limit = 60s;
  auto clock = std::make_shared<HeldClock>();
  // The first run resolves freely; the newest one is held before it starts anything.
  auto app = std::make_shared<testing::GatedApplication>(resources_, data_, 1);
  make_runtime(nullptr, clock, app);
  // Whatever fails below, no run may stay parked past the test (shutdown waits for it).
  struct Unpark {
    HeldClock& clock;
    testing::GatedApplication& gate;
    // Runs whenever the test body is left, including through a failed ASSERT, and so before
    // TearDown calls shutdown.
    ~Unpark() {
      clock.open();
      gate.release();
    }
  } unpark{*clock, *app};

  start_connector_in_background(runtime_);
  // Parked in its first poll sleep: the child runs and Starting is published.
  ASSERT_TRUE(eventually([&] { return clock->parked() == 1; }));
  EXPECT_EQ(runtime_->status(),
            (ConnectorStartupStatus{ConnectorStartupPhase::Starting, "正在启动本地服务。", false}));
  ASSERT_TRUE(eventually([&] { return recorded_pids().size() == 1; }));
  const pid_t first = recorded_pids()[0];
  ASSERT_TRUE(process_alive(first));

  // The new mode is in place before either restart, so a ready child can only come from a later
  // run and not from the first.
  write_file(data_ / ".env",
             "SECURE_CONNECTOR_PORT=" + std::to_string(port) + "\nFAKE_CONNECTOR_MODE=ready\n");
  start_connector_in_background(runtime_);
  // The second request follows at once and makes the one before it obsolete while the first run is
  // still parked.
  start_connector_in_background(runtime_);
  // Lets the first run wake and find that it has been replaced.
  clock->open();

  // The first run has left and the newest has stopped its child before
  // resolving; nothing but the newest request's Preparing is published.
  ASSERT_TRUE(eventually([&] { return app->held() == 1; }));
  EXPECT_FALSE(process_alive(first));
  EXPECT_EQ(runtime_->status(), (ConnectorStartupStatus{ConnectorStartupPhase::Preparing,
                                                        "正在准备本地服务。", false}));

  app->release();
  EXPECT_EQ(wait_final(), kReadyStatus);
  // Only the newest run is left, watching its ready child.
  ASSERT_TRUE(eventually([&] { return runtime_.use_count() == 2; }));
  EXPECT_EQ(runtime_->status(), kReadyStatus);
  const auto pids = recorded_pids();
  // Three requests but two processes: the middle request was overtaken before it started a child.
  ASSERT_EQ(pids.size(), 2u);
  const pid_t newest = pids[0] == first ? pids[1] : pids[0];
  EXPECT_FALSE(process_alive(first));
  EXPECT_TRUE(process_alive(newest));
  EXPECT_TRUE(contains(record_of(newest), "env=FAKE_CONNECTOR_MODE=ready"));
}

TEST_F(SupervisorTest, ConnectorKilledAfterReadyIsReapedAndFailsUntilRestarted) {
  const std::uint16_t port = free_port();
  configure(port, "FAKE_CONNECTOR_MODE=ready\n");
  auto clock = std::make_shared<HeldClock>();
  // The clock starts open, so the run reaches Ready without being held; the gate is needed only
  // for the kill.
  clock->open();
  make_runtime(nullptr, clock);
  struct Unpark {
    HeldClock& clock;
    ~Unpark() { clock.open(); }
  } unpark{*clock};
  ASSERT_EQ(start_and_wait(), kReadyStatus);
  ASSERT_EQ(recorded_pids().size(), 1u);
  const pid_t killed = recorded_pids()[0];

  // The kill lands between two ticks of the watch, so only the next tick can reap it.
  clock->close();
  // Once the watch is parked it cannot check the child until step() is called.
  EXPECT_TRUE(eventually([&] { return clock->parked() == 1; }));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // The child has ended but has not been reaped, which shows that no one collected it before the
  // next tick.
  ASSERT_TRUE(eventually([&] { return testing::child_state(killed) == ChildState::Ended; }));
  clock->step();
  EXPECT_TRUE(eventually([&] { return runtime_->status() == failed(kStartFailed); }));
  // After that tick the exit status has been collected and no zombie is left behind.
  EXPECT_EQ(testing::child_state(killed), ChildState::Reaped);
  const std::string exited = "connector process exited early with signal: 9 (SIGKILL)";
  EXPECT_TRUE(contains(log_lines(), exited));
  EXPECT_TRUE(contains(log_lines(), "connector startup failed: " + exited));

  // Without opening the clock again, the polls and the watch of the restarted run would park.
  clock->open();
  ASSERT_EQ(start_and_wait(), kReadyStatus);
  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 2u);
  const pid_t restarted = pids[0] == killed ? pids[1] : pids[0];
  EXPECT_TRUE(process_alive(restarted));
  EXPECT_EQ(connector_health_report("127.0.0.1", port).status, "ready");
}

TEST_F(SupervisorTest, ShutdownDuringThePollReturnsWithinOneCycle) {
  configure(free_port(), "FAKE_CONNECTOR_MODE=silent\n");
  options_.poll_interval = 300ms;
  options_.ready_limit = 60s;
  make_runtime();
  start_connector_in_background(runtime_);
  ASSERT_TRUE(
      eventually([&] { return runtime_->status().phase == ConnectorStartupPhase::Starting; }));
  const auto began = std::chrono::steady_clock::now();
  runtime_->shutdown();
  // The bound is far above the 300 ms poll interval to allow for stopping the child, yet far below
  // the 60 s a run that missed the shutdown could keep polling.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_alive(pids[0]));
  // The obsolete run publishes nothing on its way out.
  EXPECT_EQ(runtime_->status().phase, ConnectorStartupPhase::Starting);
}

TEST_F(SupervisorTest, ChildIsGoneAfterShutdown) {
  configure(free_port(), "FAKE_CONNECTOR_MODE=ready\n");
  make_runtime();
  ASSERT_EQ(start_and_wait(), kReadyStatus);
  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_alive(pids[0]));
  runtime_->shutdown();
  EXPECT_FALSE(process_alive(pids[0]));
  runtime_->shutdown();  // the exit hook may call it twice
  // A requested stop is not a failure, so nothing is reported on standard error.
  EXPECT_TRUE(stderr_lines().empty());
}

TEST_F(SupervisorTest, ReusesACurrentConnectorAndLeavesItRunning) {
  const std::uint16_t port = free_port();
  configure(port, "");
  PosixSpawner spawner;
  SpawnRequest request;
  request.program = TESSARON_FAKE_CONNECTOR;
  request.working_dir = temp_.path();
  // The build id equals the one the supervisor gives its own children, which makes this process
  // count as current. FAKE_CONNECTOR_RECORD is left out, so recorded_pids() stays empty unless the
  // runtime starts something itself.
  request.environment = {"FAKE_CONNECTOR_MODE=ready", "SECURE_CONNECTOR_HOST=127.0.0.1",
                         "SECURE_CONNECTOR_PORT=" + std::to_string(port),
                         "SECURE_CONNECTOR_BUILD_ID=0575a5aed9849a12d560"};
  request.stdout_fd = STDOUT_FILENO;
  request.stderr_fd = STDERR_FILENO;
  const auto other = spawner.spawn(request);
  ASSERT_TRUE(eventually([&] { return is_port_open("127.0.0.1", port); }));

  make_runtime();
  EXPECT_EQ(start_and_wait(), kReadyStatus);
  // The running connector was adopted: no child was started, no endpoint remembered and no log
  // written.
  EXPECT_TRUE(recorded_pids().empty());
  EXPECT_FALSE(fs::exists(data_ / "connector-runtime.env"));
  EXPECT_FALSE(fs::exists(data_ / "tessaron-client.log"));
  runtime_->shutdown();
  // Shutdown stops the runtime's own child and leaves alone a connector it merely found.
  EXPECT_TRUE(process_alive(other->pid()));
}

// Binds the real connector ports; CTest gives this suite a resource lock.
class FixedConnectorPorts : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    // Replaces the fixture's narrowed options with the defaults, so the real floor and last
    // fallback port apply; the short poll interval just saves time.
    options_ = SupervisorOptions{};
    options_.poll_interval = 50ms;
  }
};

TEST_F(FixedConnectorPorts, StaleConnectorOnTheDefaultPortFallsBackTo18998) {
  // The optional lets construction be tried inside the block while the server stays alive until
  // the test ends.
  std::optional<CannedServer> stale;
  try {
    stale.emplace(testing::CannedScript{{testing::http_answer(
                      "HTTP/1.1 200 OK",
                      testing::health_body_with([](auto& b) { b.build_id = "development"; }))}},
                  "127.0.0.1", 18997);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 18997 is held by another program";
  }
  if (is_port_open("127.0.0.1", 18998)) GTEST_SKIP() << "port 18998 is held by another program";
  // No port is set here or in .env.example, so the default port applies.
  write_file(data_ / ".env", "FAKE_CONNECTOR_MODE=ready\n");
  auto& runtime = make_runtime();
  EXPECT_EQ(start_and_wait(), kReadyStatus);
  EXPECT_TRUE(contains(log_lines(),
                       "Port 127.0.0.1:18997 is unavailable (stale_connector); "
                       "starting on fallback port 18998."));
  EXPECT_EQ(read_file(data_ / "connector-runtime.env"),
            "SECURE_CONNECTOR_HOST=127.0.0.1\nSECURE_CONNECTOR_PORT=18998\n");
  SocketProbe probe;
  EXPECT_EQ(connector_environment(*runtime.dependencies().application, probe).endpoint.port, 18998);
}

TEST_F(FixedConnectorPorts, EveryFallbackPortTaken) {
  std::vector<testing::Listener> taken;
  try {
    // Covers the default port 18997 and the candidates 18998 to 19020, 24 in total. The vector
    // outside the block keeps them all occupied for the rest of the test.
    for (int port = 18997; port <= 19020; ++port) {
      taken.push_back(testing::listen_on(static_cast<std::uint16_t>(port)));
    }
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "a connector port is held by another program";
  }
  write_file(data_ / ".env", "FAKE_CONNECTOR_MODE=ready\n");
  make_runtime();
  EXPECT_EQ(start_and_wait(), failed(kPortUnavailable));
  EXPECT_EQ(log_lines().front(),
            "Port 127.0.0.1:18997 is unavailable and no fallback port is free.");
  EXPECT_TRUE(recorded_pids().empty());
}

}  // namespace
}  // namespace tessaron::desktop
