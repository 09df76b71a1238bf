#pragma once

// The operator routes that probe a public catalogue entry's target now,
// show its detection history, and configure and run its schedule; and the
// background task that runs due schedules.

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "platform/http.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view kModelDetectionSchedulerTask = "model-detection-scheduler";

void register_model_detection_routes(platform::Router& router, RuntimeSlot& slot);

// One pass, then a wait of the poll interval, until stopped. A stop cancels
// the running probe; a pass that fails as a whole is logged and the loop
// goes on.
BackgroundTaskSpec model_detection_scheduler_task();

using SchedulerPass = std::function<std::vector<services::SchedulerFailure>(std::stop_token)>;
// The task's loop over any pass, so the loop itself can be exercised.
void run_model_detection_scheduler(BackgroundTask& task, const SchedulerPass& pass,
                                   std::chrono::milliseconds poll, const RelayLog& log);

}  // namespace tessaron::relay::http
