/*
 * Runs redis-server as a child process in a temporary directory of its own and treats it as
 * started once it answers a PING on its Unix socket. The directory and socket path last as long as
 * the object, so the server can be stopped and started again at the same URL. A shared instance is
 * created on first request and released in the test environment's teardown. Key prefixes keep the
 * data of tests on one server apart.
 */
#include "test_support/redis_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/unique_fd.hpp"
#include "test_support/program_runner.hpp"

namespace tessaron::testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(5);

// PATH comes first, in its own order, then three usual directories in case PATH is unset or short.
// Empty PATH entries are skipped.
std::string find_redis_server() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  dirs.insert(dirs.end(), {"/usr/bin", "/usr/sbin", "/usr/local/bin"});
  for (const auto& dir : dirs) {
    auto candidate = dir + "/redis-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("redis-server is not installed (scripts/setup installs it)");
}

// A Unix socket path has about 100 bytes of room, so a long TMPDIR gives way
// to /tmp.
std::string make_directory() {
  std::string base = std::filesystem::temp_directory_path().string();
  // At most 60 bytes of base, 22 of directory name and 11 for "/redis.sock" make 93, plus the
  // terminating null. answers_ping copies the path into sun_path without a length check and relies
  // on this limit.
  if (base.size() > 60) base = "/tmp";
  std::string pattern = base + "/tessaron-redis-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a directory for redis-server: " +
                             std::string(std::strerror(errno)));
  }
  return pattern;
}

// One PING by hand, not through the client the tests check.
bool answers_ping(const std::string& socket_path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  constexpr std::string_view kPing = "PING\r\n";
  if (::send(fd.get(), kPing.data(), kPing.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kPing.size())) {
    return false;
  }
  std::string answer;
  // The reply may arrive in pieces, so reading goes on until the line ends. Any other reply, such
  // as an error while the server is loading, returns false and wait_ready asks again.
  while (answer.find("\r\n") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char buf[64];
    auto n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer == "+PONG\r\n";
}

// Gives an empty string when the log does not exist yet, so error messages can include it
// unconditionally.
std::string log_text(const std::string& directory) {
  std::ifstream in(directory + "/redis.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns the shared server; registered at the first use, so a binary whose
// tests never ask starts no server.
class SharedRedisEnvironment : public ::testing::Environment {
 public:
  RedisServer& server() {
    std::lock_guard lock(mutex_);
    // If the constructor throws, server_ stays empty and the next caller tries again.
    if (!server_) server_ = std::make_unique<RedisServer>();
    return *server_;
  }
  void TearDown() override {
    std::lock_guard lock(mutex_);
    server_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<RedisServer> server_;
};

}  // namespace

RedisServer::RedisServer(Options options) : directory_(make_directory()) {
  socket_path_ = directory_ + "/redis.sock";
  // A free port can be taken by someone else before the server binds it.
  for (int attempt = 0;; ++attempt) {
    // With TCP, each of up to three attempts picks a new port; without it, the first failure is
    // final.
    if (options.tcp) tcp_port_ = unused_loopback_port();
    try {
      start();
      return;
    } catch (const std::exception&) {
      if (!options.tcp || attempt == 2) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        std::filesystem::remove_all(directory_);
        throw;
      }
    }
  }
}

RedisServer::~RedisServer() {
  // The server must end first, since it works inside the directory being removed. The error code
  // keeps remove_all from throwing out of the destructor.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void RedisServer::start() {
  if (run_) return;
  // clang-format off
  std::vector<std::string> args{
      "--port", std::to_string(tcp_port_),
      "--unixsocket", socket_path_,
      "--unixsocketperm", "700",
      "--save", "",
      "--appendonly", "no",
      "--dir", directory_,
      "--logfile", directory_ + "/redis.log"};
  // clang-format on
  if (tcp_port_ != 0) args.insert(args.end(), {"--bind", "127.0.0.1"});
  // The child gets an empty environment, and the program is given by its full path because
  // ProgramRun does not search PATH.
  run_ = std::make_unique<ProgramRun>(find_redis_server(), args, std::vector<std::string>{});
  try {
    wait_ready();
  } catch (...) {
    // Clearing run_ kills the child and lets a later start() try again instead of returning at
    // once.
    run_.reset();
    throw;
  }
}

void RedisServer::wait_ready() {
  const auto until = std::chrono::steady_clock::now() + kStartDeadline;
  // Each wait_exit also drains the child's output pipes, so a talkative server cannot block on a
  // full one.
  while (!answers_ping(socket_path_)) {
    // The short wait is for the child's exit, which ends it early.
    if (auto status = run_->wait_exit(std::chrono::milliseconds(10))) {
      // A child ended by a signal shows as 128 plus its number, so SIGKILL gives 137.
      throw std::runtime_error("redis-server exited with status " + std::to_string(*status) + ": " +
                               log_text(directory_) + run_->err());
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("redis-server did not answer PING: " + log_text(directory_));
    }
  }
}

void RedisServer::stop() {
  if (!run_) return;
  // SIGTERM lets the server shut down by itself, for at most kStopDeadline.
  run_->terminate();
  run_->wait_exit(kStopDeadline);
  run_.reset();  // kills by PID if it has not exited
}

// Tells whether a child is held, not whether it is alive: one that died by itself counts as
// running until stop().
bool RedisServer::running() const { return run_ != nullptr; }

pid_t RedisServer::pid() const { return run_ ? run_->pid() : -1; }

std::string RedisServer::url() const { return "unix://" + socket_path_; }

RedisServer& RedisServer::shared() {
  static std::mutex mutex;
  static SharedRedisEnvironment* environment = nullptr;
  std::lock_guard lock(mutex);
  if (environment == nullptr) {
    // GoogleTest takes ownership of the environment, so the pointer is not deleted here.
    environment = static_cast<SharedRedisEnvironment*>(
        ::testing::AddGlobalTestEnvironment(new SharedRedisEnvironment));
  }
  return environment->server();
}

std::string RedisServer::key_prefix() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-tests";
  // The counter runs across the whole process, so two calls in one test differ, as in
  // "test:Suite.Name:1" and "test:Suite.Name:2".
  return "test:" + name + ":" + std::to_string(++counter);
}

}  // namespace tessaron::testing
