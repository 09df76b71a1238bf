#pragma once

// A real redis-server for tests: no persistence, listening on a Unix socket
// in a temporary directory of its own (and, when asked, on a loopback TCP
// port). It is started by argument vector and stopped by its PID. A missing
// redis-server binary is a failure, never a skip.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tessaron::testing {

class ProgramRun;

struct RedisServerOptions {
  bool tcp = false;  // also listen on a free loopback port
};

class RedisServer {
 public:
  using Options = RedisServerOptions;

  // Returns once the server answers PING; throws when it cannot start.
  explicit RedisServer(Options options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // SIGTERM to the PID, then waits for the exit (SIGKILL past 5 seconds).
  void stop();
  // Starts again on the same socket and port, with an empty data set.
  void start();
  bool running() const;
  pid_t pid() const;  // -1 while stopped

  std::string url() const;  // unix://<socket path>
  const std::string& socket_path() const { return socket_path_; }
  std::uint16_t tcp_port() const { return tcp_port_; }  // 0 without TCP

  // The server the whole test binary shares: started at the first call, by a
  // GoogleTest environment that stops it when the tests end.
  static RedisServer& shared();
  // A key prefix for the running test, "test:<suite>.<test>:<n>", with n
  // counting up per call: no two calls in a process get the same one, so a
  // test asks once and keeps it.
  static std::string key_prefix();

 private:
  void wait_ready();

  std::string directory_;
  std::string socket_path_;
  std::uint16_t tcp_port_ = 0;
  std::unique_ptr<ProgramRun> run_;
};

}  // namespace tessaron::testing
