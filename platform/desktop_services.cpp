#include "platform/desktop_services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process_spawn.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tessaron::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A child that has not been reaped yet is killed and reaped when this goes.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The wait status once the child has exited, else none.
  std::optional<int> poll_exit() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    pid_ = -1;
    return got < 0 ? -1 : status;
  }

 private:
  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_;
};

constexpr std::string_view kConnectorSettingsPrefix = "SECURE_CONNECTOR_";

// Starts argv[0] with `in` as standard input and the null device as output
// and error; nothing else is inherited. None when it cannot be started.
std::optional<pid_t> spawn_program(const std::vector<std::string>& argv, int in, int null_fd,
                                   bool new_session) {
  SpawnOptions options;
  options.argv = argv;
  options.stdin_fd = in;
  options.stdout_fd = null_fd;
  options.stderr_fd = null_fd;
  options.new_session = new_session;
  // The connector's settings, its tokens and keys among them, live in its
  // environment; a clipboard program or a browser has no use for them and
  // would hand them on to everything it starts.
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with(kConnectorSettingsPrefix)) continue;
    options.environment.emplace_back(*entry);
  }
  try {
    return spawn_without_shell(options);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Descriptors 0 to 2 of this process may be closed, and a new descriptor
// that lands on one of them would be dup2'ed onto itself, keeping its
// close-on-exec flag: keep ours above 2.
int above_standard_fds(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

int open_null() { return above_standard_fds(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

// Rounded up, so the limit is never cut short by the part of a millisecond
// that a truncation would drop.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Writes all of `text` before the deadline. A writer that exits without
// reading must not kill us with SIGPIPE, so the signal is blocked on this
// thread for the writes and one it raised is taken back.
bool write_all(int fd, std::string_view text, Clock::time_point deadline) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  bool broke = false;
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = remaining(deadline);
      if (left.count() == 0) {
        ok = false;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    broke = n < 0 && errno == EPIPE;
    ok = false;
    break;
  }
  if (broke && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool run_clipboard_writer(const std::vector<std::string>& argv, std::string_view text,
                          Clock::time_point deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(above_standard_fds(fds[0]));
  UniqueFd write_end(above_standard_fds(fds[1]));
  UniqueFd null_fd(open_null());
  if (read_end.get() < 0 || write_end.get() < 0 || null_fd.get() < 0) return false;
  auto pid = spawn_program(argv, read_end.get(), null_fd.get(), /*new_session=*/false);
  if (!pid) return false;
  Child child(*pid);
  read_end.reset();
  null_fd.reset();
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
  if (!write_all(write_end.get(), text, deadline)) return false;
  write_end.reset();
  while (true) {
    if (auto status = child.poll_exit()) return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (remaining(deadline).count() == 0) return false;  // ~Child kills and reaps it
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    // An empty entry means the working directory; a desktop service never
    // runs whatever happens to lie there.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

DesktopPrograms default_desktop_programs(const Environment& env) {
  auto set = [&](const char* key) {
    auto value = env.get(key);
    return value && !value->empty();
  };
  std::string path_list = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  DesktopPrograms programs;
  auto add_writer = [&](const char* name, std::vector<std::string> args) {
    if (auto program = find_on_path(name, path_list)) {
      args.insert(args.begin(), *program);
      programs.clipboard_writers.push_back(std::move(args));
    }
  };
  if (set("WAYLAND_DISPLAY")) add_writer("wl-copy", {});
  if (set("DISPLAY")) {
    add_writer("xclip", {"-selection", "clipboard", "-i"});
    add_writer("xsel", {"--clipboard", "--input"});
  }
  if (auto opener = find_on_path("xdg-open", path_list)) programs.url_opener = {*opener};
  return programs;
}

DesktopServices::DesktopServices(DesktopPrograms programs) : programs_(std::move(programs)) {}

bool DesktopServices::write_clipboard(std::string_view text) const {
  // One limit for the whole write, however many writers are tried.
  const auto deadline = Clock::now() + programs_.clipboard_timeout;
  for (const auto& writer : programs_.clipboard_writers) {
    if (remaining(deadline).count() == 0) break;
    if (run_clipboard_writer(writer, text, deadline)) return true;
  }
  return false;
}

bool DesktopServices::open_url(const std::string& url) const {
  if (programs_.url_opener.empty()) return false;
  UniqueFd null_fd(open_null());
  if (null_fd.get() < 0) return false;
  auto argv = programs_.url_opener;
  argv.push_back(url);
  auto pid = spawn_program(argv, null_fd.get(), null_fd.get(), /*new_session=*/true);
  if (!pid) return false;
  // Not waited for by the caller, but never left a zombie.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tessaron::platform
