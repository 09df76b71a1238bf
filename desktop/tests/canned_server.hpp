#pragma once

// A loopback server that answers every connection with fixed bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tessaron::desktop::testing {

struct CannedScript {
  std::vector<std::string> chunks;   // written in order, each with its own write
  std::chrono::milliseconds gap{0};  // pause between two chunks
  bool hold_open = false;            // keep the connection after the last chunk
};

class CannedServer {
 public:
  explicit CannedServer(CannedScript script, const std::string& host = "127.0.0.1",
                        std::uint16_t port = 0);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string last_request() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();

  CannedScript script_;
  platform::UniqueFd listener_;
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace tessaron::desktop::testing
