/*
 * Runs a body on a jthread that first stores its stop token and names itself. The body's waits end
 * early once stop() triggers that token, and the destructor goes through stop(), which joins when
 * called from another thread.
 */
#include "relay/http/background_task.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace tessaron::relay::http {

BackgroundTask::BackgroundTask(std::string name, Body body, platform::Logger logger)
    : name_(std::move(name)),
      logger_(std::move(logger)),
      thread_([this, body = std::move(body)](std::stop_token token) mutable {
        run(std::move(token), std::move(body));
      }) {}

BackgroundTask::~BackgroundTask() { stop(); }

void BackgroundTask::run(std::stop_token token, Body body) {
  token_ = std::move(token);
  // Thread names are at most 15 bytes.
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  try {
    body(*this);
  } catch (...) {
    logger_.log(platform::LogLevel::error, platform::kServerLogChannel, "background_task_failed",
                {{"task", name_}, {"kind", platform::exception_kind(std::current_exception())}});
  }
}

bool BackgroundTask::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // The predicate is constantly false, so a notification or spurious wakeup cannot end the wait;
  // only the time limit or a stop can.
  cv_.wait_for(lock, token_, duration, [] { return false; });
  return !token_.stop_requested();
}

bool BackgroundTask::stop_requested() const { return thread_.get_stop_token().stop_requested(); }

void BackgroundTask::stop() {
  thread_.request_stop();
  // A thread cannot join itself, so a body that stops its own task only places the request.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tessaron::relay::http
