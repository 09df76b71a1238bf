/*
 * Ends the process when its parent goes away, which shows as a changed parent process id because
 * the system then gives the orphan a new parent.
 */
#include "connector/parent_watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "connector/connector_settings.hpp"
#include "protocol/ascii_text.hpp"

namespace tessaron::connector {

bool start_parent_watchdog(const std::optional<std::string>& expected_parent_pid) {
  if (!expected_parent_pid) return false;
  auto pid = protocol::parse_whole_number(*expected_parent_pid);
  if (!pid) return false;
  // The number is captured by value because the detached thread outlives this call and its
  // argument.
  std::thread([expected = *pid] {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(),
                       std::string("tessaron-parent-watchdog").substr(0, 15).c_str());
    while (true) {
      if (static_cast<long long>(::getppid()) != expected) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
  return true;
}

}  // namespace tessaron::connector
