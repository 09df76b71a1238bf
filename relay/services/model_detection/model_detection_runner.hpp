#pragma once

// Runs model detection probes for the operator routes and the background
// scheduler, records each result with its operator event, and gathers the
// stored evidence (history summaries and freshness per public code) that the
// public catalogue reads.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "relay/services/model_detection/model_detection_records.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::store {
class RelayStore;
}  // namespace tessaron::relay::store

namespace tessaron::relay::services {

// base URL, key, model, time-out, stop: the probe's inputs.
using ProbeFunction =
    std::function<ModelDetectionResult(std::string_view, std::string_view, std::string_view,
                                       std::chrono::milliseconds, std::stop_token)>;

inline constexpr std::string_view kDetectEventType = "marketplace_model_detected";
inline constexpr std::string_view kScheduleUpsertEventType =
    "marketplace_model_detection_schedule_upsert";
inline constexpr std::string_view kRunNowEventType =
    "marketplace_model_scheduled_detection_run_now";
inline constexpr std::string_view kScheduledEventType = "marketplace_model_scheduled_detection";
inline constexpr std::string_view kSchedulerActor = "model-detection-scheduler";
inline constexpr std::string_view kSchedulerSource = "background-worker";

inline constexpr std::string_view kCatalogModelNotFound = "catalog model not found";
inline constexpr std::string_view kBaseUrlAndModelRequired = "base_url and model are required";
inline constexpr std::string_view kApiKeyRequiredForNewSchedule =
    "api_key is required for a new schedule";
inline constexpr std::string_view kScheduleNotConfigured =
    "model detection schedule is not configured";
inline constexpr std::string_view kScheduleAlreadyRunning =
    "model detection schedule is already running";
inline constexpr std::string_view kScheduleRunning = "model detection schedule is running";
inline constexpr std::string_view kScheduledCredentialUnavailable =
    "scheduled model detection credential is unavailable";

inline constexpr std::int64_t kScheduleLeaseSeconds = 300;
inline constexpr std::int64_t kSchedulerCodesPerPass = 3;

// The AAD of a schedule's sealed key.
std::string model_detection_schedule_aad(std::string_view catalog_model_code);

// What logs name a failure by: a relay error's own type name, else the
// exception's type. Never its message.
std::string detection_error_type(std::exception_ptr error);

// One code of a scheduler pass whose run failed outside the probe.
struct SchedulerFailure {
  std::string catalog_model_code;
  std::string error_type;
};

// A manual run that could not complete (its schedule is marked error).
struct ManualRunFailure {
  std::string error_type;
};

class ModelDetectionRunner {
 public:
  ModelDetectionRunner(store::RelayStore& store, AdminService& admin,
                       const protocol::SecretBoxKey& secretbox_key,
                       const settings::Settings& settings, platform::HttpTransport& transport,
                       const platform::Clock& clock, ProbeFunction probe = {});

  // Probes with the given values as they are (untrimmed), stores the result
  // and records one operator event.
  ModelDetectionResult execute_model_detection(std::string_view catalog_model_code,
                                               std::string_view base_url, std::string_view api_key,
                                               std::string_view model, double timeout_seconds,
                                               const OperationOrigin& origin,
                                               std::string_view event_type,
                                               std::stop_token stop = {});
  // Opens the schedule's sealed key, then runs as above. protocol::ValueError
  // when the key cannot be opened.
  ModelDetectionResult execute_scheduled_model_detection(
      const store::ModelDetectionScheduleRow& schedule, const OperationOrigin& origin,
      std::string_view event_type, std::stop_token stop = {});

  AdminModelDetectionScheduleResponse model_detection_schedule_response(
      std::string_view catalog_model_code,
      const std::optional<store::ModelDetectionScheduleRow>& schedule) const;
  // The stored schedule's view.
  AdminModelDetectionScheduleResponse model_detection_schedule_response(
      std::string_view catalog_model_code);

  // Each public code's freshness given its newest result (from `latest`)
  // and its schedule.
  std::map<std::string, ModelDetectionFreshness> detection_freshness(
      const std::map<std::string, protocol::JsonObject>& latest);
  // The three evidence maps the public views read, gathered in one go.
  ModelEvidence public_model_evidence();

  // The route operations. Refusals are BusinessError kinds of their
  // own (CatalogModelNotFound, DetectionScheduleRunning, ...).
  AdminModelDetectionHistoryResponse detection_history(std::string_view catalog_model_code,
                                                       std::int64_t limit);
  AdminModelDetectionScheduleResponse configure_schedule(
      std::string_view catalog_model_code, const AdminModelDetectionScheduleRequest& request,
      const OperationOrigin& origin);
  // `on_failure` hears about a run that failed outside the probe before the
  // 503 is thrown, so the caller can log it.
  AdminModelDetectionScheduleRunResponse run_schedule_now(
      std::string_view catalog_model_code, const OperationOrigin& origin,
      const std::function<void(const ManualRunFailure&)>& on_failure = {},
      std::stop_token stop = {});

  // At most three due codes, one after another. A cancelled probe ends the
  // pass at once (ModelDetectionCancelled goes on); every other per-code
  // failure marks that schedule and is reported.
  std::vector<SchedulerFailure> run_scheduler_pass(std::stop_token stop = {});

 private:
  store::RelayStore& store_;
  AdminService& admin_;
  protocol::SecretBoxKey key_;
  settings::Settings settings_;
  const platform::Clock& clock_;
  ProbeFunction probe_;
};

// 404 "catalog model not found" unless the code is one of the public codes
// exactly as written.
void require_public_model_code(std::string_view catalog_model_code);

}  // namespace tessaron::relay::services
