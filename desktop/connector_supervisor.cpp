/*
 * Brings up a local connector, either by adopting one that already answers or by starting a child,
 * and publishes the progress as a status. Each start takes a new generation number and runs on its
 * own thread; a run whose number is out of date stops at its next check and can no longer publish.
 * startup_lock_ lets one run at a time change the child, child_lock_ guards the handle and
 * status_lock_ the published status. A run stops the old child, picks a port, spawns, waits for
 * health and then watches the child.
 */
#include "desktop/connector_supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"

namespace tessaron::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoPortFound = "no available local Connector port found";
constexpr std::string_view kHandleMissing = "connector process handle is missing";

std::string supervisor_errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string endpoint_text(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// Counts from the configured port even when a remembered one is in use, so a
// run that finds the remembered port taken starts low in the range again.
std::optional<std::uint16_t> find_fallback_port(ConnectorProbe& probe, std::string_view host,
                                                std::uint16_t configured_port,
                                                const SupervisorOptions& options) {
  // The search starts above the configured port but not below the floor: with a floor of 9000,
  // port 8000 starts it at 9000 and port 9500 at 9501. Port 65535 has no successor, so it stands
  // for itself.
  const int first =
      configured_port == 65535 ? 65535 : std::max<int>(options.fallback_floor, configured_port + 1);
  // The counter is an int because a 16-bit one would wrap to 0 after 65535 and the loop might not
  // end.
  for (int candidate = first; candidate <= options.fallback_last; ++candidate) {
    const auto candidate_port = static_cast<std::uint16_t>(candidate);
    if (!probe.port_open(host, candidate_port)) return candidate_port;
  }
  return std::nullopt;
}

std::optional<fs::path> choose_program(const EnvMap& client_environment,
                                       const fs::path& resources_dir) {
  std::error_code ec;
  const auto named = client_environment.find(std::string(kConnectorBinaryVariable));
  if (named != client_environment.end() && !named->second.empty()) {
    // The child is started in the data directory, where a relative path would
    // name another file; it is meant relative to where the client runs.
    const fs::path program = fs::absolute(named->second, ec);
    // A named program that is missing or no regular file is not an error; the choice falls through
    // to the bundled one.
    if (!ec && fs::is_regular_file(program, ec)) return program;
  }
  const fs::path bundled = resources_dir / "bin" / "tessaron-connector";
  if (fs::is_regular_file(bundled, ec)) return bundled;
  return std::nullopt;
}

std::vector<std::string> child_environment(const EnvMap& client_environment,
                                           const EnvMap& child_env) {
  EnvMap merged = client_environment;
  // The child's entries are laid over the client's, so if both set the port, the child sees the
  // value chosen for it. The map also keeps each name from appearing twice.
  for (const auto& [key, value] : child_env) merged[key] = value;
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [key, value] : merged) {
    // A nameless entry cannot be looked up by the child; leave it out.
    if (!key.empty()) entries.push_back(key + "=" + value);
  }
  return entries;
}

}  // namespace

std::string_view phase_text(ConnectorStartupPhase phase) {
  switch (phase) {
    case ConnectorStartupPhase::Preparing:
      return "preparing";
    case ConnectorStartupPhase::Starting:
      return "starting";
    case ConnectorStartupPhase::Ready:
      return "ready";
    case ConnectorStartupPhase::Failed:
      return "failed";
  }
  // Reached only for a value outside the enumeration, which is reported as a failure.
  return "failed";
}

// Builds a status that cannot be retried; finish_startup_failure switches that on for failures.
ConnectorStartupStatus startup_status(ConnectorStartupPhase phase, std::string_view detail) {
  return ConnectorStartupStatus{phase, std::string(detail), false};
}

void SteadySupervisorClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

SupervisorDependencies default_supervisor_dependencies(EnvMap client_environment,
                                                       fs::path resource_dir) {
  SupervisorDependencies deps;
  deps.application =
      std::make_shared<XdgApplicationHandle>(client_environment, std::move(resource_dir));
  deps.probe = std::make_shared<SocketProbe>();
  deps.spawner = std::make_shared<PosixSpawner>();
  deps.clock = std::make_shared<SteadySupervisorClock>();
  // The move has to come last, because the application handle above is built from the same map.
  deps.client_environment = std::move(client_environment);
  deps.standard_error = [](std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return deps;
}

void append_log(const fs::path& log_path, std::string_view line) {
  const platform::UniqueFd fd(
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  // A log that cannot be opened is passed over, so that trouble with logging does not stop a
  // startup.
  if (!fd) return;
  const std::string text = std::string(line) + "\n";
  // One write, so lines of concurrent writers and of the child never interleave.
  (void)!::write(fd.get(), text.data(), text.size());
}

ConnectorRuntime::ConnectorRuntime(SupervisorDependencies dependencies)
    : dependencies_(std::move(dependencies)),
      published_status_(startup_status(ConnectorStartupPhase::Preparing, kDetailPreparing)) {}

// Leaves child_ empty on success. When a step throws, the handle stays in place, so a later call
// can try again. The lock is held through the wait, so poll_child cannot look at a child that is
// half stopped.
void ConnectorRuntime::stop_child() {
  std::lock_guard lock(child_lock_);
  if (!child_) return;
  try {
    // A child that has already ended is collected here; calling kill() on it afterwards would
    // throw.
    if (child_->try_wait()) {
      child_.reset();
      return;
    }
  } catch (const ProcessError& e) {
    throw ProcessError(std::string("failed to inspect connector process: ") + e.what());
  }
  try {
    child_->kill();
  } catch (const ProcessError& e) {
    throw ProcessError(std::string("failed to stop connector process: ") + e.what());
  }
  try {
    child_->wait();
  } catch (const ProcessError& e) {
    throw ProcessError(std::string("failed to wait for connector process: ") + e.what());
  }
  child_.reset();
}

void ConnectorRuntime::set_status_if_current(std::uint64_t generation,
                                             const ConnectorStartupStatus& status) {
  std::lock_guard lock(status_lock_);
  // Compared under the same lock that guards the status. When run 5 begins while run 4 is
  // finishing, the number moves on before Preparing is published, so run 4's result is either
  // overwritten or, as 4 is not 5, dropped.
  if (generation_.load() == generation) published_status_ = status;
}

ConnectorStartupStatus ConnectorRuntime::status() const {
  std::lock_guard lock(status_lock_);
  return published_status_;
}

void ConnectorRuntime::shutdown() {
  // The number moves on before the lock is requested. A run that is waiting for health then sees
  // it is out of date and gives up the lock; in the other order, shutdown could wait for the whole
  // ready limit.
  generation_.fetch_add(1);
  std::lock_guard startup(startup_lock_);
  try {
    stop_child();
  } catch (const ProcessError& e) {
    // Failure is only reported here and not passed on to the caller.
    dependencies_.standard_error(std::string("Tessaron Client shutdown failed: ") + e.what());
  }
}

// Returns nullopt while the child runs, otherwise the reason it is gone. log_it tells the caller
// whether to append that text to the connector's log: it is false when the inspection itself
// failed.
std::optional<std::string> ConnectorRuntime::poll_child(bool& log_it) {
  std::lock_guard lock(child_lock_);
  log_it = true;
  if (!child_) return std::string(kHandleMissing);
  try {
    const auto exited = child_->try_wait();
    if (!exited) return std::nullopt;
    // The child has been collected, so the handle is dropped and the cleanup that follows has
    // nothing left to stop.
    child_.reset();
    return "connector process exited early with " + exit_status_text(*exited);
  } catch (const ProcessError& e) {
    log_it = false;
    // The handle is kept here, so finish_startup_failure still tries to stop the child.
    return std::string("failed to inspect connector process: ") + e.what();
  }
}

void start_connector_in_background(const std::shared_ptr<ConnectorRuntime>& runtime) {
  // fetch_add returns the old value, so adding 1 gives this run its own number: a counter at 4
  // makes this run 5.
  const std::uint64_t generation = runtime->generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(runtime->status_lock_);
    runtime->published_status_ = startup_status(ConnectorStartupPhase::Preparing, kDetailPreparing);
  }
  try {
    // The thread is detached and nobody joins it; the captured shared_ptr keeps the runtime alive
    // until the run returns.
    std::thread([runtime, generation] { run_connector_startup(*runtime, generation); }).detach();
  } catch (const std::system_error& e) {
    finish_startup_failure(
        *runtime, generation,
        {std::string("failed to create the connector startup thread: ") + e.what(),
         std::string(kDetailStartFailed)});
  }
}

namespace {

// How every step of a run that cannot go on ends it.
void fail_run(ConnectorRuntime& runtime, std::uint64_t generation, std::string error,
              std::string_view detail) {
  finish_startup_failure(runtime, generation, {std::move(error), std::string(detail)});
}

// The configured port serves no ready connector: keeps it when nothing
// holds it, else moves to a free fallback, and writes down the port the
// child is to use. False when the run failed.
bool choose_listening_port(ConnectorRuntime& runtime, std::uint64_t generation,
                           ConnectorEnvironment& env, const ConnectorHealth& first,
                           const std::string& host, const fs::path& log_path, std::uint16_t& port) {
  const SupervisorDependencies& deps = runtime.dependencies();
  ConnectorProbe& probe = *deps.probe;
  try {
    // A stale connector rules the port out whatever the port check would say. Otherwise the port
    // is kept if nothing listens on it, as when no connector has been started yet.
    if (first.status != kStatusStaleConnector && !probe.port_open(host, port)) {
      write_runtime_endpoint(env.app_data_dir, host, port);
    } else if (const auto fallback =
                   find_fallback_port(probe, host, env.configured_endpoint.port, deps.options)) {
      append_log(log_path, "Port " + endpoint_text(host, port) + " is unavailable (" +
                               first.status + "); starting on fallback port " +
                               std::to_string(*fallback) + ".");
      port = *fallback;
      // The child's environment was prepared for the first port. Without these two entries the
      // child would listen there while the supervisor probes the fallback.
      env.child_env[std::string(kHostKey)] = host;
      env.child_env[std::string(kPortKey)] = std::to_string(port);
      write_runtime_endpoint(env.app_data_dir, host, port);
    } else {
      append_log(log_path, "Port " + endpoint_text(host, port) +
                               " is unavailable and no fallback port is free.");
      fail_run(runtime, generation, std::string(kNoPortFound), kDetailPortUnavailable);
      return false;
    }
  } catch (const LaunchError& e) {
    // Either write of the endpoint can end up here, and the page is then told that the
    // configuration could not be saved.
    fail_run(runtime, generation, e.what(), kDetailConfigSaveFailed);
    return false;
  }
  return true;
}

// Starts the bundled connector unless a ready one already answers on the
// chosen port; `started` tells whether it did. False when the run failed.
bool start_child_unless_ready(ConnectorRuntime& runtime, std::uint64_t generation,
                              const ConnectorEnvironment& env, const std::string& host,
                              std::uint16_t port, const fs::path& log_path, bool& started) {
  const SupervisorDependencies& deps = runtime.dependencies();
  ConnectorProbe& probe = *deps.probe;
  // Health is asked again because the port may have changed since the first probe. If a connector
  // is ready there, nothing is spawned, `started` stays false and the caller publishes Ready
  // directly.
  if (!probe.health(host, port).ready) {
    // Something listens without being a ready connector, so a child could not bind the port.
    if (probe.port_open(host, port)) {
      append_log(log_path, "Fallback port " + endpoint_text(host, port) + " is already in use.");
      fail_run(runtime, generation,
               "port " + endpoint_text(host, port) + " is already in use by another process",
               kDetailPortUnavailable);
      return false;
    }
    const auto program = choose_program(deps.client_environment, env.resources_dir);
    if (!program) {
      fail_run(runtime, generation,
               "bundled connector binary is missing from " + (env.resources_dir / "bin").string(),
               kDetailComponentMissing);
      return false;
    }
    append_log(log_path, "Starting bundled Tessaron Connector: " + program->string());
    try {
      spawn_connector_process(runtime, *program, env.app_data_dir, env.child_env, log_path);
    } catch (const ProcessError& e) {
      fail_run(runtime, generation, e.what(), kDetailStartFailed);
      return false;
    }
    started = true;
  }
  return true;
}

}  // namespace

void run_connector_startup(ConnectorRuntime& runtime, std::uint64_t generation) {
  // A unique_lock rather than a lock_guard, because it is released by hand before the long watch
  // at the end.
  std::unique_lock startup(runtime.startup_lock_);
  const SupervisorDependencies& deps = runtime.dependencies_;
  ConnectorProbe& probe = *deps.probe;
  const auto fail = [&](std::string error, std::string_view detail) {
    fail_run(runtime, generation, std::move(error), detail);
  };

  // A run may have waited here behind another one. If a newer start or a shutdown came meanwhile,
  // it leaves before touching the child.
  if (!runtime.is_current(generation)) return;
  try {
    runtime.stop_child();
  } catch (const ProcessError& e) {
    return fail(e.what(), kDetailRestartFailed);
  }
  // Stopping a child can block, so the number is checked again before the environment is resolved.
  if (!runtime.is_current(generation)) return;

  ConnectorEnvironment env;
  try {
    env = connector_environment(*deps.application, probe);
  } catch (const std::exception& e) {
    return fail(e.what(), kDetailConfigLoadFailed);
  }
  const fs::path log_path = env.app_data_dir / kLogFileName;
  const std::string host = env.endpoint.host;
  std::uint16_t port = env.endpoint.port;

  bool started = false;
  // This runtime's own child was stopped above, so a ready answer comes from a connector it does
  // not own. That one is used as it is and is not watched.
  const ConnectorHealth first = probe.health(host, port);
  if (!first.ready) {
    if (!choose_listening_port(runtime, generation, env, first, host, log_path, port)) return;
    if (!start_child_unless_ready(runtime, generation, env, host, port, log_path, started)) {
      return;
    }
  }

  // A child spawned by now stays in child_; the newer run or the shutdown that made this one out
  // of date stops it once it gets the startup lock.
  if (!runtime.is_current(generation)) return;
  if (!started) {
    runtime.set_status_if_current(
        generation, startup_status(ConnectorStartupPhase::Ready, kDetailServiceReady));
    return;
  }

  runtime.set_status_if_current(
      generation, startup_status(ConnectorStartupPhase::Starting, kDetailStartingService));
  if (!runtime.wait_until_ready(generation, host, port, log_path)) return;

  // A child killed or crashed after it was ready would stay a zombie, and the
  // page would go on reading Ready, so the poll goes on looking at the child.
  // It does so off the startup lock: a restart or shutdown takes the lock
  // without waiting for a tick, and each tick holds it only to look, so it
  // never races a newer run's stop and spawn of the child.
  startup.unlock();
  runtime.watch_child_after_ready(generation, log_path);
}

// Returns false only after it has published a failure. True means that the connector is ready or
// that the run is out of date; in the second case the watch that follows ends at its first check.
bool ConnectorRuntime::wait_until_ready(std::uint64_t generation, const std::string& host,
                                        std::uint16_t port, const fs::path& log_path) {
  const SupervisorDependencies& deps = dependencies_;
  ConnectorProbe& probe = *deps.probe;
  const auto started_at = deps.clock->now();
  const auto limit = deps.options.ready_limit;
  while (is_current(generation)) {
    const ConnectorHealth health = probe.health(host, port);
    if (health.ready) {
      set_status_if_current(generation,
                            startup_status(ConnectorStartupPhase::Ready, kDetailServiceReady));
      break;
    }
    bool log_it = true;
    // Looking at the child on each round reports an early exit at the next poll, without sitting
    // out the ready limit.
    if (const auto gone = poll_child(log_it)) {
      if (log_it) append_log(log_path, *gone);
      fail_run(*this, generation, *gone, kDetailStartFailed);
      return false;
    }
    // Elapsed time is cut to whole seconds: with a limit of 30, 29.9 s counts as 29 and allows
    // another round. Health is asked before the time is checked, so a connector that becomes ready
    // during the last sleep still counts.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(deps.clock->now() - started_at);
    if (elapsed < limit) {
      deps.clock->sleep_for(deps.options.poll_interval);
      continue;
    }
    const std::string timed_out = "connector health check timed out after " +
                                  std::to_string(limit.count()) + "s; last status was " +
                                  health.status;
    append_log(log_path, timed_out);
    fail_run(*this, generation, timed_out, kDetailStartTimedOut);
    return false;
  }
  return true;
}

void ConnectorRuntime::watch_child_after_ready(std::uint64_t generation, const fs::path& log_path) {
  const SupervisorDependencies& deps = dependencies_;
  while (is_current(generation)) {
    deps.clock->sleep_for(deps.options.poll_interval);
    // Only tries the lock, since waiting for it could hold this thread through a newer run's
    // entire startup. It is released at the end of each round, before the next sleep.
    const std::unique_lock look(startup_lock_, std::try_to_lock);
    // Held elsewhere: by shutdown or a newer run, which have moved the
    // generation on, or for a moment by an older run on its way out.
    if (!look.owns_lock() || !is_current(generation)) continue;
    bool log_it = true;
    if (const auto gone = poll_child(log_it)) {
      if (log_it) append_log(log_path, *gone);
      // The startup lock is still held here, so the cleanup cannot stop a child that a newer run
      // has just spawned.
      return fail_run(*this, generation, *gone, kDetailStartFailed);
    }
  }
}

// Expects child_ to be empty, as stop_child leaves it: storing a new handle over a live one would
// destroy that handle and so kill its process. The caller holds the startup lock meanwhile.
void spawn_connector_process(ConnectorRuntime& runtime, const fs::path& program,
                             const fs::path& working_dir, const EnvMap& child_env,
                             const fs::path& log_path) {
  // Append mode sends the child's output and the supervisor's own lines to the end of the same
  // file, so neither overwrites the other.
  const platform::UniqueFd out(
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!out)
    throw ProcessError("failed to open " + log_path.string() + ": " + supervisor_errno_text(errno));
  // The duplicate shares the open file with the first descriptor, so standard output and standard
  // error go to one log.
  const platform::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err)
    throw ProcessError("failed to clone " + log_path.string() + ": " +
                       supervisor_errno_text(errno));

  SpawnRequest request;
  request.program = program;
  request.working_dir = working_dir;
  request.environment = child_environment(runtime.dependencies_.client_environment, child_env);
  // The request carries bare descriptor numbers; out and err keep them open until the spawn has
  // returned and close this process's copies afterwards.
  request.stdout_fd = out.get();
  request.stderr_fd = err.get();
  std::unique_ptr<ChildProcess> child;
  try {
    child = runtime.dependencies_.spawner->spawn(request);
  } catch (const ProcessError& e) {
    throw ProcessError(std::string("failed to start client process: ") + e.what());
  }
  // Taken only to store the handle, so the spawn itself does not block those who look at the
  // child.
  std::lock_guard lock(runtime.child_lock_);
  runtime.child_ = std::move(child);
}

// Ends a failed run in a fixed order: log the cause, stop the child, then publish Failed. The page
// is thus offered a retry only after the cleanup has been attempted.
void finish_startup_failure(ConnectorRuntime& runtime, std::uint64_t generation,
                            const StartupFailure& failure) {
  log_internal_error(runtime, "connector startup", failure.error);
  try {
    runtime.stop_child();
  } catch (const ProcessError& e) {
    // A failed cleanup is logged as well but does not hold back the status, or the page would keep
    // showing a startup in progress.
    log_internal_error(runtime, "connector cleanup", e.what());
  }
  ConnectorStartupStatus failed = startup_status(ConnectorStartupPhase::Failed, failure.detail);
  failed.can_retry = true;
  runtime.set_status_if_current(generation, failed);
}

void log_internal_error(const ConnectorRuntime& runtime, std::string_view context,
                        std::string_view error) {
  const std::string message = std::string(context) + " failed: " + std::string(error);
  // Standard error comes first because it does not depend on the data directory, which may be the
  // very thing that failed.
  runtime.dependencies().standard_error("Tessaron Client " + message);
  fs::path data_dir;
  try {
    data_dir = runtime.dependencies().application->app_data_dir();
  } catch (const std::exception&) {
    return;
  }
  std::error_code ignored;
  // The failure may have come before the directory was made. An error here is ignored, as
  // append_log passes over a file it cannot open.
  fs::create_directories(data_dir, ignored);
  append_log(data_dir / kLogFileName, message);
}

}  // namespace tessaron::desktop
