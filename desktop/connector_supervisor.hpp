#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/child_process.hpp"
#include "desktop/health_probe.hpp"
#include "desktop/launch_environment.hpp"

namespace tessaron::desktop {

enum class ConnectorStartupPhase { Preparing, Starting, Ready, Failed };

// "preparing", "starting", "ready", "failed".
std::string_view phase_text(ConnectorStartupPhase phase);

struct ConnectorStartupStatus {
  ConnectorStartupPhase phase = ConnectorStartupPhase::Preparing;
  std::string detail;
  bool can_retry = false;

  bool operator==(const ConnectorStartupStatus&) const = default;
};

ConnectorStartupStatus startup_status(ConnectorStartupPhase phase, std::string_view detail);

inline constexpr std::string_view kDetailPreparing = "正在准备本地服务。";
inline constexpr std::string_view kDetailStartingService = "正在启动本地服务。";
inline constexpr std::string_view kDetailServiceReady = "本地服务已就绪。";
inline constexpr std::string_view kDetailRestartFailed = "本地服务无法重新启动，请稍后重试。";
inline constexpr std::string_view kDetailConfigLoadFailed = "本地服务配置加载失败，请重试。";
inline constexpr std::string_view kDetailConfigSaveFailed = "本地服务配置保存失败，请重试。";
inline constexpr std::string_view kDetailPortUnavailable =
    "本地服务端口不可用，请关闭占用程序后重试。";
inline constexpr std::string_view kDetailComponentMissing = "本地服务组件缺失，请重新安装客户端。";
inline constexpr std::string_view kDetailStartFailed = "本地服务启动失败，请重试。";
inline constexpr std::string_view kDetailStartTimedOut = "本地服务启动超时，请重试。";

struct StartupFailure {
  std::string error;   // technical, logged
  std::string detail;  // one of the fixed texts, shown
};

// Time for the start-up poll: tests move it instead of waiting.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SteadySupervisorClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override;
};

struct SupervisorOptions {
  std::chrono::milliseconds poll_interval{500};
  std::chrono::seconds ready_limit{45};
  // Fallback ports run from max(fallback_floor, configured port + 1) to fallback_last.
  std::uint16_t fallback_floor = 18998;
  std::uint16_t fallback_last = 19020;
};

struct SupervisorDependencies {
  std::shared_ptr<const ApplicationHandle> application;
  std::shared_ptr<ConnectorProbe> probe;
  std::shared_ptr<ProcessSpawner> spawner;
  std::shared_ptr<SupervisorClock> clock;
  EnvMap client_environment;
  // Receives each line meant for standard error (without its line feed).
  std::function<void(std::string_view)> standard_error;
  SupervisorOptions options;
};

// The real composition: XDG directories, socket probe, posix_spawn, steady clock.
SupervisorDependencies default_supervisor_dependencies(EnvMap client_environment,
                                                       std::filesystem::path resource_dir);

// Appends one line to the client's log; every failure is ignored.
void append_log(const std::filesystem::path& log_path, std::string_view line);

// The supervisor's shared state: one per process, shared by the shell and the
// start-up threads. Lock order: startup lock first, then either the status
// lock or the child lock, never those two together. A run holds the startup
// lock until the child it started is ready; from then on it takes the lock
// once per poll tick to look at the child, until the generation moves on.
class ConnectorRuntime {
 public:
  explicit ConnectorRuntime(SupervisorDependencies dependencies);
  ConnectorRuntime(const ConnectorRuntime&) = delete;
  ConnectorRuntime& operator=(const ConnectorRuntime&) = delete;

  // Stops and reaps the child this client started, if any. Throws ProcessError
  // ("failed to inspect / stop / wait for connector process: ...").
  void stop_child();
  void set_status_if_current(std::uint64_t generation, const ConnectorStartupStatus& status);
  ConnectorStartupStatus status() const;
  // Invalidates every run, waits for a running one, and stops the child.
  void shutdown();

  const SupervisorDependencies& dependencies() const { return dependencies_; }

 private:
  friend void start_connector_in_background(const std::shared_ptr<ConnectorRuntime>& runtime);
  friend void run_connector_startup(ConnectorRuntime& runtime, std::uint64_t generation);
  friend void spawn_connector_process(ConnectorRuntime& runtime,
                                      const std::filesystem::path& program,
                                      const std::filesystem::path& working_dir,
                                      const EnvMap& child_env,
                                      const std::filesystem::path& log_path);
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }
  // During the poll: a failure text when the child is gone or cannot be
  // inspected; `log_it` tells whether the run logs it itself.
  std::optional<std::string> poll_child(bool& log_it);
  // The steps of a run that started the child: false from the wait when
  // the run failed; the watch goes on until the child ends or the run is
  // overtaken.
  bool wait_until_ready(std::uint64_t generation, const std::string& host, std::uint16_t port,
                        const std::filesystem::path& log_path);
  void watch_child_after_ready(std::uint64_t generation, const std::filesystem::path& log_path);

  SupervisorDependencies dependencies_;
  mutable std::mutex status_lock_;
  ConnectorStartupStatus published_status_;
  std::mutex startup_lock_;
  std::mutex child_lock_;
  std::unique_ptr<ChildProcess> child_;
  std::atomic<std::uint64_t> generation_{0};
};

// Requests a start and returns at once; the run happens on a detached thread.
void start_connector_in_background(const std::shared_ptr<ConnectorRuntime>& runtime);

// One start-up run (the body of the background thread). When it started the
// child, it goes on watching it after Ready and publishes Failed if it ends.
void run_connector_startup(ConnectorRuntime& runtime, std::uint64_t generation);

// Throws ProcessError with the technical text.
void spawn_connector_process(ConnectorRuntime& runtime, const std::filesystem::path& program,
                             const std::filesystem::path& working_dir, const EnvMap& child_env,
                             const std::filesystem::path& log_path);

void finish_startup_failure(ConnectorRuntime& runtime, std::uint64_t generation,
                            const StartupFailure& failure);

// "Tessaron Client {context} failed: {error}" on standard error, and the
// message without the product prefix in the log.
void log_internal_error(const ConnectorRuntime& runtime, std::string_view context,
                        std::string_view error);

}  // namespace tessaron::desktop
