/*
 * Helpers for the desktop tests: throwaway directories, file access, real TCP listeners, process
 * state checks, and test doubles for the port probe and the application handle. The doubles guard
 * their state with a mutex, so code under test may call them from other threads while the test
 * sets answers or reads counters.
 */
#include "desktop/tests/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessaron::desktop::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessaron-desktop-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so the path may be stored only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A final line feed adds no empty entry: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type bits: a regular file with mode 0100600 gives 0600.
  return info.st_mode & 07777;
}

// Port 0 lets the kernel pick a free port; `getsockname` then reads the real number back into
// `address`, so the returned `port` is never just the requested 0.
Listener listen_on(std::uint16_t port, const std::string& host) {
  Listener out;
  out.fd = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Ports that earlier tests used may linger in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(out.fd.get(), 64) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  out.port = ntohs(address.sin_port);
  return out;
}

// The kernel picks the first port and the following ones are tried in turn. If one is taken, the
// whole run is dropped and a new start is tried, up to 50 times.
std::vector<Listener> consecutive_listeners(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<Listener> run;
    run.push_back(listen_on(0));
    const std::uint16_t first = run.front().port;
    // Keeps `first + i` within 16 bits: for a count of 3, a start above 65532 is given up.
    if (first > 65535 - count) continue;
    try {
      for (int i = 1; i < count; ++i)
        run.push_back(listen_on(static_cast<std::uint16_t>(first + i)));
      return run;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no run of consecutive free ports");
}

void ScriptedProbe::set_health(std::uint16_t port, ConnectorHealth health) {
  std::lock_guard lock(mutex_);
  health_[port] = std::move(health);
}

void ScriptedProbe::set_open(std::uint16_t port, std::deque<bool> answers) {
  std::lock_guard lock(mutex_);
  open_[port] = std::move(answers);
}

std::vector<std::string> ScriptedProbe::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedProbe::health_calls(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  // Compares the whole entry, so port 80 does not also count calls for 8080.
  for (const auto& call : calls_) count += call == "health " + std::to_string(port);
  return count;
}

// Answers by port alone and ignores the host. The call is logged even when no answer was scripted.
ConnectorHealth ScriptedProbe::health(std::string_view, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  calls_.push_back("health " + std::to_string(port));
  const auto it = health_.find(port);
  if (it != health_.end()) return it->second;
  return connector_health_state(false, kStatusStarting, kDetailStarting, false);
}

bool ScriptedProbe::port_open(std::string_view, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open " + std::to_string(port));
  auto it = open_.find(port);
  if (it == open_.end() || it->second.empty()) return false;
  const bool answer = it->second.front();
  // The last answer stays in the queue and repeats: {true, false} yields true, false, false and so
  // on.
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

GatedApplication::GatedApplication(std::filesystem::path resources, std::filesystem::path data,
                                   int free_passes)
    : resources_(std::move(resources)), data_(std::move(data)), free_passes_(free_passes) {}

// Lets the first `free_passes_` calls through and blocks later ones until `release()`. Waiting
// gives up the lock, so `held()` can report the blocked callers meanwhile.
std::filesystem::path GatedApplication::resource_dir() const {
  std::unique_lock lock(mutex_);
  if (free_passes_ > 0) {
    --free_passes_;
    return resources_;
  }
  ++held_;
  released_.wait(lock, [&] { return open_; });
  --held_;
  return resources_;
}

// The gate stays open afterwards, so later calls no longer wait.
void GatedApplication::release() {
  std::lock_guard lock(mutex_);
  open_ = true;
  released_.notify_all();
}

int GatedApplication::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

ConnectorHealth ready_health() {
  return connector_health_state(true, kStatusReady, kDetailReady, false);
}
ConnectorHealth stale_health() {
  return connector_health_state(false, kStatusStaleConnector, kDetailStale, true);
}
ConnectorHealth conflict_health() {
  return connector_health_state(false, kStatusPortConflict, kDetailNotConnector, false);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself contain blanks or `)`, so the last `)`
  // is searched. The state letter follows one blank later; Z marks a zombie, which counts as not
  // alive.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

ChildState child_state(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    // `WNOWAIT` leaves an ended child to be reaped by its owner. With `WNOHANG` a running child
    // gives success and leaves `si_pid` at 0, which the last line relies on.
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == ECHILD) return ChildState::Reaped;
    throw std::runtime_error("waitid failed for " + std::to_string(pid));
  }
  return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
}

}  // namespace tessaron::desktop::testing
