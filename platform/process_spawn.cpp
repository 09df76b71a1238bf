/*
 * Starts a child process through posix_spawn with explicit descriptors, environment and signal
 * state. spawn_without_shell first refuses unusable strings, then fills the file actions and the
 * attributes, and only then spawns. Each library call goes through check, which throws, so
 * SpawnSetup does the releasing on every way out.
 */
#include "platform/process_spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace tessaron::platform {
namespace {

// Releases the posix_spawn helper objects whatever happens.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Set only after the matching init succeeds, because destroying an object that was never
  // initialised is undefined.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// The posix_spawn family returns its error number instead of setting errno.
void check(int error) {
  if (error != 0) throw std::system_error(error, std::generic_category());
}

void check_no_nul(const std::vector<std::string>& entries, const char* what) {
  for (const auto& entry : entries) {
    if (entry.find('\0') != std::string::npos) {
      throw std::invalid_argument(std::string(what) + " contains a NUL byte");
    }
  }
}

// The pointers borrow the strings' storage, so entries must outlive the result and stay
// unmodified. The closing nullptr marks the end of the array for exec.
std::vector<char*> pointers_to(const std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (const auto& entry : entries) out.push_back(const_cast<char*>(entry.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn_without_shell(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    throw std::invalid_argument("no program to start");
  }
  check_no_nul(options.argv, "argument");
  check_no_nul(options.environment, "environment entry");

  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions));
  setup.actions_ready = true;
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0)
      check(posix_spawn_file_actions_adddup2(&setup.actions, sources[i], targets[i]));
  }
  // Runs after the dup2 actions, so only the child's own 0, 1 and 2 survive.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  if (!options.working_dir.empty()) {
    // File actions run in the child before exec, so a relative argv[0] is looked up from
    // working_dir.
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str()));
  }

  check(posix_spawnattr_init(&setup.attributes));
  setup.attributes_ready = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without these flags the mask and default set given below are ignored, and the child would keep
  // this process's blocked and ignored signals across exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
  check(posix_spawnattr_setflags(&setup.attributes, flags));

  auto argv = pointers_to(options.argv);
  auto envp = pointers_to(options.environment);
  pid_t pid = 0;
  // glibc reports a failed exec here and reaps that child itself.
  check(posix_spawn(&pid, options.argv[0].c_str(), &setup.actions, &setup.attributes, argv.data(),
                    envp.data()));
  return pid;
}

}  // namespace tessaron::platform
