#include "desktop/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessaron::desktop {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Releases the posix_spawn helper objects whatever happens.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

void check(int error) {
  if (error != 0) throw ProcessError(errno_text(error));
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::try_wait() {
  if (reaped_) throw ProcessError("the process has already been reaped");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw ProcessError(errno_text(errno));
  if (got == 0) return std::nullopt;
  reaped_ = true;
  return status;
}

void ChildProcess::kill() {
  if (reaped_) throw ProcessError("the process has already been reaped");
  if (::kill(pid_, SIGKILL) != 0) throw ProcessError(errno_text(errno));
}

int ChildProcess::wait() {
  if (reaped_) throw ProcessError("the process has already been reaped");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw ProcessError(errno_text(errno));
  reaped_ = true;
  return status;
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal_number);
    if (const char* name = ::sigabbrev_np(signal_number)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

std::unique_ptr<ChildProcess> PosixSpawner::spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions));
  setup.actions_ready = true;
  check(posix_spawn_file_actions_adddup2(&setup.actions, request.stdout_fd, STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(&setup.actions, request.stderr_fd, STDERR_FILENO));
  // Runs after the dup2 actions, so only the child's own 0, 1 and 2 survive.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  check(posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str()));

  check(posix_spawnattr_init(&setup.attributes));
  setup.attributes_ready = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
  check(
      posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  for (const std::string& entry : request.environment) {
    if (entry.find('\0') != std::string::npos) {
      throw ProcessError("environment entry contains a NUL byte");
    }
  }
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string program = request.program.string();
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  check(posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, envp.data()));
  return std::make_unique<ChildProcess>(pid);
}

}  // namespace tessaron::desktop
