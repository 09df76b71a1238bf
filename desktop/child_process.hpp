#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaron::desktop {

// A failed process operation; the text is the system's.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A child started by this process. Only its owner waits for it, so the pid
// cannot be recycled while the handle lives. Destroying a handle whose child
// still runs kills and reaps it: no connector outlives the object that owns it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  virtual ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The wait status when the child has ended (it is then reaped), else nothing.
  virtual std::optional<int> try_wait();
  virtual void kill();  // SIGKILL
  virtual int wait();   // blocks until reaped

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The platform's text of a wait status: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

struct SpawnRequest {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> environment;  // "KEY=VALUE" entries, the whole environment
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Throws ProcessError with the system's text.
  virtual std::unique_ptr<ChildProcess> spawn(const SpawnRequest& request) = 0;
};

// posix_spawn without a shell: no arguments, working directory changed in the
// child, every inherited descriptor above 2 closed, default signal handling.
class PosixSpawner final : public ProcessSpawner {
 public:
  std::unique_ptr<ChildProcess> spawn(const SpawnRequest& request) override;
};

}  // namespace tessaron::desktop
