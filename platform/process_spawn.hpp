#pragma once

// Starting a program without a shell, for everything that runs other
// programs (the desktop client's connector, the clipboard and browser
// helpers): no command line is ever parsed, no PATH is searched, and the
// child inherits nothing but the descriptors it is given.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessaron::platform {

struct SpawnOptions {
  // argv[0] is the program's path and is run as given.
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // "KEY=VALUE" entries, the whole environment
  // The descriptors that become the child's 0, 1 and 2; -1 leaves that one
  // as this process has it.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::filesystem::path working_dir;  // empty: this process's
  bool new_session = false;           // setsid in the child, so it outlives our terminal
};

// posix_spawn with every inherited descriptor above 2 closed, an empty signal
// mask and every signal at its default. Returns the child's pid; the caller
// reaps it. Throws std::invalid_argument for an empty program or a NUL byte
// in an argument or environment entry (which would silently cut it short),
// and std::system_error with the system's error when the child cannot be
// started.
pid_t spawn_without_shell(const SpawnOptions& options);

}  // namespace tessaron::platform
