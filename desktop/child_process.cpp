/*
 * Owns a child process from its start to its reaping and turns system errors into ProcessError.
 * The spawner hands out a handle around the new pid; the handle is then polled, killed or waited
 * for until one call collects the wait status. From that moment reaped_ bars further use of the
 * pid, because the system may give the number to another process. A collected status can be put
 * into words with exit_status_text.
 */
#include "desktop/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/process_spawn.hpp"

namespace tessaron::desktop {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

ChildProcess::~ChildProcess() {
  // Signalling a pid that was already collected could hit an unrelated process.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Only an interrupted wait is repeated; any other error ends the loop quietly, since a
  // destructor must not throw.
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
  // With WNOHANG, 0 means that the child is still running.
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
  // Set only after a successful wait, so after a failure the destructor still kills and collects
  // the child.
  reaped_ = true;
  return status;
}

std::string exit_status_text(int wait_status) {
  // The argument is the raw wait status, not an exit code: on Linux a child that exits with 3
  // yields 768, which prints as "exit status: 3".
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal_number);
    // The name is null for a number without an abbreviation; the text then shows the number alone.
    if (const char* name = ::sigabbrev_np(signal_number)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

std::unique_ptr<ChildProcess> PosixSpawner::spawn(const SpawnRequest& request) {
  platform::SpawnOptions options;
  options.argv = {request.program.string()};
  options.environment = request.environment;
  options.stdout_fd = request.stdout_fd;
  options.stderr_fd = request.stderr_fd;
  options.working_dir = request.working_dir;
  // Both kinds of failure become ProcessError, so callers need a single catch.
  try {
    return std::make_unique<ChildProcess>(platform::spawn_without_shell(options));
  } catch (const std::system_error& e) {
    throw ProcessError(e.code().message());
  } catch (const std::invalid_argument& e) {
    throw ProcessError(e.what());
  }
}

}  // namespace tessaron::desktop
