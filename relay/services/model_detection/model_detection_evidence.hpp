#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/services/model_detection/model_detection_records.hpp"
#include "relay/store/operator_records.hpp"

namespace tessaron::relay::services {

// What freshness reads of a detection schedule. Run times are read
// leniently from JSON: booleans and anything but whole numbers (or their
// text) count as absent.
struct DetectionScheduleEvidence {
  std::optional<std::int64_t> interval_minutes;
  std::string status;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
};

DetectionScheduleEvidence schedule_evidence(const store::ModelDetectionScheduleRow& row);
DetectionScheduleEvidence schedule_evidence(const nlohmann::ordered_json& schedule);

inline constexpr std::int64_t kDefaultSchedulerPollSeconds = 30;
inline constexpr std::int64_t kDetectionHistoryWindow = 20;

// `result` is the stored result document, or null when there is none.
ModelDetectionFreshness evaluate_model_detection_freshness(
    const nlohmann::ordered_json* result, const DetectionScheduleEvidence* schedule,
    bool scheduler_enabled, std::int64_t scheduler_poll_seconds, std::int64_t now);

// `records` newest first.
ModelDetectionHistorySummary summarize_model_detection_history(
    const std::vector<store::ModelDetectionResultRow>& records,
    std::int64_t window_size = kDetectionHistoryWindow);

}  // namespace tessaron::relay::services
