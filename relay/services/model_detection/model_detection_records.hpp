/*
 * Plain data records for model detection: the outcome of one probe, the verdict on how current it
 * is, a summary over many probes, and the operator routes' request and response bodies. A probe
 * produces a ModelDetectionResult, which is turned into JSON for storage and later parsed back to
 * build history items. Optional members are left unset when there is nothing to report, which
 * keeps an unknown value apart from a real zero.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::relay::services {

inline constexpr const char* kModelDetectionFormat = "tessaron-model-detection-v1";
inline constexpr const char* kModelDetectionFreshnessFormat =
    "tessaron-model-detection-freshness-v1";
inline constexpr const char* kModelDetectionHistoryFormat =
    "tessaron-model-detection-history-summary-v1";

struct DetectionDimension {
  std::string category;
  std::string status;
  std::string code;
  std::string summary;
  static const protocol::RecordDescriptor& descriptor();
};

// An unset token count means no figure was observed, while 0 is a reported count. A default object
// therefore claims nothing.
struct UsageObservation {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  bool complete = false;
  static const protocol::RecordDescriptor& descriptor();
};

// The counts start at 0 but the latencies start unset, because a stream without a first chunk has
// no first-chunk latency to give.
struct StreamObservation {
  std::optional<std::int64_t> first_chunk_latency_ms;
  std::optional<std::int64_t> total_latency_ms;
  std::int64_t chunk_count = 0;
  std::int64_t incremental_chunk_count = 0;
  bool done_received = false;
  static const protocol::RecordDescriptor& descriptor();
};

// Stored rows hold this record as JSON and are read back later, so a changed member type or a
// newly mandatory member makes older rows unreadable, and the history listing then leaves them
// out.
struct ModelDetectionResult {
  std::string format = kModelDetectionFormat;
  std::string status;
  std::string checked_at;
  std::string requested_model;
  std::optional<std::string> listed_model;
  std::optional<std::string> returned_model;
  // Order matters: the runner saves the first entry as the schedule's last error code, so {"a",
  // "b"} is remembered as "a" and an empty list as no error.
  std::vector<std::string> failure_categories;
  std::vector<DetectionDimension> dimensions;
  StreamObservation stream;
  UsageObservation usage;
  static const protocol::RecordDescriptor& descriptor();
};

struct ModelDetectionFreshness {
  std::string format = kModelDetectionFreshnessFormat;
  std::string status;
  std::string reason;
  std::optional<std::int64_t> age_seconds;
  std::optional<std::int64_t> max_age_seconds;
  std::optional<std::int64_t> valid_until;
  static const protocol::RecordDescriptor& descriptor();
};

struct ModelDetectionHistorySummary {
  std::string format = kModelDetectionHistoryFormat;
  std::string source = "observed_detection_history";
  std::string scope = "latest_consistent_target_series";
  std::int64_t window_size = 0;
  std::int64_t sample_count = 0;
  std::int64_t passed_count = 0;
  std::int64_t failed_count = 0;
  // Unset by default, since a ratio over zero samples has no value and 0 would read as every probe
  // having failed.
  std::optional<double> observed_pass_ratio;
  bool low_sample = true;
  std::optional<std::string> latest_streak_status;
  std::int64_t latest_streak_count = 0;
  std::optional<std::string> latest_checked_at;
  std::optional<double> median_first_chunk_latency_ms;
  std::string disclaimer = "Irregular point-in-time probes; not uptime, availability, or an SLA.";
  static const protocol::RecordDescriptor& descriptor();
};

// The operator routes' bodies and answers.
struct AdminModelDetectionRequest {
  std::string base_url;
  std::string api_key;  // hidden
  std::string model;
  // Fractions are allowed; the runner rounds to whole milliseconds, so 2.5 becomes 2500 ms.
  double timeout_seconds = 30;
  static const protocol::RecordDescriptor& descriptor();
};

struct AdminModelDetectionResponse {
  std::string catalog_model_code;
  ModelDetectionResult result;
  static const protocol::RecordDescriptor& descriptor();
};

// Body for creating or replacing a schedule. The key may be left out only when a schedule is
// already stored for the model code; a blank key is treated like an absent one.
struct AdminModelDetectionScheduleRequest {
  std::string base_url;
  std::optional<std::string> api_key;  // hidden; absent keeps the stored key
  std::string model;
  // 360 minutes means one run every six hours.
  std::int64_t interval_minutes = 360;
  double timeout_seconds = 30;
  // False still saves the schedule, with status "paused" instead of "active".
  bool enabled = true;
  static const protocol::RecordDescriptor& descriptor();
};

inline constexpr const char* kAdminModelDetectionScheduleFormat =
    "tessaron-admin-model-detection-schedule-v1";
inline constexpr const char* kAdminModelDetectionHistoryFormat =
    "tessaron-admin-model-detection-history-v1";

// The defaults form the answer for a model code without a schedule: configured is false and the
// optional members are unset. The key itself is not returned, only whether one is stored.
struct AdminModelDetectionScheduleResponse {
  std::string format = kAdminModelDetectionScheduleFormat;
  std::string catalog_model_code;
  bool configured = false;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::int64_t> interval_minutes;
  std::optional<double> timeout_seconds;
  bool enabled = false;
  bool key_configured = false;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error_code;
  // Worked out from the lease when the response is built, so it can turn false with no write to
  // the schedule once the lease time passes.
  bool running = false;
  static const protocol::RecordDescriptor& descriptor();
};

struct AdminModelDetectionScheduleRunResponse {
  std::string catalog_model_code;
  ModelDetectionResult result;
  AdminModelDetectionScheduleResponse schedule;
  static const protocol::RecordDescriptor& descriptor();
};

struct AdminModelDetectionHistoryItem {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  // True when base URL hash, key hash and requested model all equal those of the newest readable
  // row.
  bool same_target_as_latest = false;
  ModelDetectionResult result;
  static const protocol::RecordDescriptor& descriptor();
};

struct AdminModelDetectionHistoryResponse {
  std::string format = kAdminModelDetectionHistoryFormat;
  std::string catalog_model_code;
  ModelDetectionHistorySummary summary;
  std::vector<AdminModelDetectionHistoryItem> items;
  static const protocol::RecordDescriptor& descriptor();
};

// The one reading of a stored result document: nothing when any member the
// result declares has the wrong type or value. Unknown keys are ignored and
// missing `stream`/`usage` members take their defaults.
std::optional<ModelDetectionResult> parse_model_detection_result(const nlohmann::json& value);
// ordered_json keeps insertion order and is a different type from the sorted json, so this
// overload lets callers pass either without converting.
std::optional<ModelDetectionResult> parse_model_detection_result(
    const nlohmann::ordered_json& value);

// Field-order JSON of a result, as it is stored and served.
nlohmann::ordered_json model_detection_result_json(const ModelDetectionResult& result);

std::optional<ModelDetectionFreshness> parse_model_detection_freshness(
    const nlohmann::ordered_json& value);
nlohmann::ordered_json model_detection_freshness_json(const ModelDetectionFreshness& freshness);
nlohmann::ordered_json model_detection_history_json(const ModelDetectionHistorySummary& summary);
// The history summary written by model_detection_history_json, read back with
// the same strictness as a result.
std::optional<ModelDetectionHistorySummary> parse_model_detection_history(
    const nlohmann::ordered_json& value);

}  // namespace tessaron::relay::services
