#include "relay/http/model_detection_routes.hpp"

#include <chrono>
#include <exception>

#include "relay/http/admin_route_support.hpp"
#include "relay/http/background_task.hpp"
#include "relay/services/model_detection/model_detection_probe.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::OperationOrigin;
using namespace admin_detail;

constexpr std::string_view kPrefix = "/v1/admin/marketplace/models/{catalog_model_code}";

struct DetectionHistoryQuery {
  std::int64_t limit = 20;
  static const protocol::RecordDescriptor& descriptor() {
    using R = DetectionHistoryQuery;
    static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
        "DetectionHistoryQuery", {protocol::field<&R::limit>("limit").range(1, 20).has_default()});
    return d;
  }
};

std::string path(std::string_view tail) { return std::string(kPrefix) + std::string(tail); }

// The code exactly as written in the path: unlike the public detail lookup,
// an operator names the code itself.
const std::string& catalog_code(Request& request) {
  const std::string& code = request.param("catalog_model_code");
  services::require_public_model_code(code);
  return code;
}

std::string failure_line(std::string_view prefix, std::string_view code,
                         std::string_view error_type) {
  return std::string(prefix) + " model=" + std::string(code) +
         " error_type=" + std::string(error_type);
}

}  // namespace

void register_model_detection_routes(platform::Router& router, RuntimeSlot& slot) {
  router.post(
      path("/detect"),
      with_admin_body<services::AdminModelDetectionRequest>(
          slot,
          [](const RelayRuntime& runtime, Request& request,
             const services::AdminModelDetectionRequest& body, const OperationOrigin& origin) {
            const std::string& code = catalog_code(request);
            services::AdminModelDetectionResponse out;
            out.catalog_model_code = code;
            out.result = runtime.model_detection->execute_model_detection(
                code, body.base_url, body.api_key, body.model, body.timeout_seconds, origin,
                services::kDetectEventType);
            return Response::record(out);
          }),
      platform::RouteOptions{.long_running = true});
  router.get(
      path("/detection-history"),
      with_admin_query<DetectionHistoryQuery>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const DetectionHistoryQuery& query, const OperationOrigin&) {
            const std::string& code = catalog_code(request);
            return Response::record(runtime.model_detection->detection_history(code, query.limit));
          }));
  router.get(
      path("/detection-schedule"),
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin&) {
        const std::string& code = catalog_code(request);
        return Response::record(runtime.model_detection->model_detection_schedule_response(code));
      }));
  router.put(path("/detection-schedule"),
             with_admin_body<services::AdminModelDetectionScheduleRequest>(
                 slot, [](const RelayRuntime& runtime, Request& request,
                          const services::AdminModelDetectionScheduleRequest& body,
                          const OperationOrigin& origin) {
                   const std::string& code = catalog_code(request);
                   return Response::record(
                       runtime.model_detection->configure_schedule(code, body, origin));
                 }));
  router.post(
      path("/detection-schedule/run"),
      plain(slot,
            [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
              const std::string& code = catalog_code(request);
              return Response::record(runtime.model_detection->run_schedule_now(
                  code, origin, [&](const services::ManualRunFailure& failure) {
                    runtime.log.warning(failure_line("Manual scheduled model detection failed",
                                                     code, failure.error_type));
                  }));
            }),
      platform::RouteOptions{.long_running = true});
}

void run_model_detection_scheduler(BackgroundTask& task, const SchedulerPass& pass,
                                   std::chrono::milliseconds poll, const RelayLog& log) {
  do {
    try {
      for (const auto& failure : pass(task.stop_token())) {
        log.warning(failure_line("Scheduled model detection failed", failure.catalog_model_code,
                                 failure.error_type));
      }
    } catch (const services::ModelDetectionCancelled&) {
      return;
    } catch (...) {
      // A store failure outside the per-code handling must not end the
      // scheduler: a later pass may well succeed.
      log.warning("Model detection scheduler pass failed error_type=" +
                  services::detection_error_type(std::current_exception()));
    }
  } while (task.wait_for(poll));
}

BackgroundTaskSpec model_detection_scheduler_task() {
  return {std::string(kModelDetectionSchedulerTask),
          [](BackgroundTask& task, const RelayRuntime& runtime) {
            run_model_detection_scheduler(
                task,
                [&runtime](std::stop_token stop) {
                  return runtime.model_detection->run_scheduler_pass(std::move(stop));
                },
                std::chrono::seconds(runtime.settings.model_detection_scheduler_poll_seconds),
                runtime.log);
          }};
}

}  // namespace tessaron::relay::http
