#pragma once

// The relay's named background threads (the audit upkeep, the detection
// scheduler), kept apart so that only their owners parse a thread and a
// stop-aware wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/log.hpp"

namespace tessaron::relay::http {

// One named background thread. Its body sleeps only through wait_for, so
// stopping it never waits for a sleep to run out.
class BackgroundTask {
 public:
  using Body = std::function<void(BackgroundTask&)>;

  // Starts the thread at once. A body that throws ends the task; the kind of
  // the failure, never its text, goes to `logger`'s server channel.
  BackgroundTask(std::string name, Body body, platform::Logger logger);
  ~BackgroundTask();  // stop()
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  const std::string& name() const { return name_; }
  // Called by the body only. Waits up to `duration`; false as soon as a
  // stop is requested (then at once on every later call), true when the
  // time ran out.
  bool wait_for(std::chrono::milliseconds duration);
  bool stop_requested() const;
  // Called by the body only: the token a stop triggers, for work the body
  // hands it to.
  std::stop_token stop_token() const { return token_; }
  // Requests the stop and waits for the body to return. Safe to call twice.
  void stop();

 private:
  void run(std::stop_token token, Body body);

  std::string name_;
  platform::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_token token_;  // the thread's own, set before the body runs
  std::jthread thread_;    // last: it starts once the rest exists
};

}  // namespace tessaron::relay::http
