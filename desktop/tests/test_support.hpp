#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/health_probe.hpp"
#include "desktop/launch_environment.hpp"
#include "platform/unique_fd.hpp"
#include "test_support/eventually.hpp"

namespace tessaron::desktop::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
std::vector<std::string> read_lines(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);

// A bound, listening loopback socket that never accepts.
struct Listener {
  platform::UniqueFd fd;
  std::uint16_t port = 0;
};
// Port 0 picks an ephemeral port. Throws when the port cannot be bound.
Listener listen_on(std::uint16_t port, const std::string& host = "127.0.0.1");
// `count` consecutive bound ports (from the ephemeral range).
std::vector<Listener> consecutive_listeners(int count);

// A probe with answers set per port; unknown ports answer "starting" and
// count as closed. Records every call as "health P" or "open P".
class ScriptedProbe final : public ConnectorProbe {
 public:
  void set_health(std::uint16_t port, ConnectorHealth health);
  // Answers of the port test in turn; the last one repeats.
  void set_open(std::uint16_t port, std::deque<bool> answers);
  std::vector<std::string> calls() const;
  int health_calls(std::uint16_t port) const;

  ConnectorHealth health(std::string_view host, std::uint16_t port) override;
  bool port_open(std::string_view host, std::uint16_t port) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, ConnectorHealth> health_;
  std::map<std::uint16_t, std::deque<bool>> open_;
  std::vector<std::string> calls_;
};

// Lets the first `free_passes` resolutions through and holds every later one
// in resource_dir() until released, so a test can catch a run mid-way.
class GatedApplication final : public ApplicationHandle {
 public:
  GatedApplication(std::filesystem::path resources, std::filesystem::path data,
                   int free_passes = 0);
  std::filesystem::path resource_dir() const override;
  std::filesystem::path app_data_dir() const override { return data_; }
  void release();
  // Resolutions held at the gate right now.
  int held() const;

 private:
  std::filesystem::path resources_;
  std::filesystem::path data_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable int free_passes_;
  mutable int held_ = 0;
  bool open_ = false;
};

ConnectorHealth ready_health();
ConnectorHealth stale_health();
ConnectorHealth conflict_health();

// The process exists and is not a zombie.
bool process_alive(pid_t pid);

// What a child of this process has become, looked at without reaping it.
enum class ChildState {
  Running,
  Ended,   // a zombie that nobody has waited for yet
  Reaped,  // waited for: no longer this process's child
};
ChildState child_state(pid_t pid);

using tessaron::testing::eventually;

}  // namespace tessaron::desktop::testing
