/*
 * Plain records for one model probe, for how fresh that probe is and for a summary of many probes,
 * with functions that turn them into JSON. Results and freshness records can also be read back
 * from JSON, while the history summary is only written. Each top-level record sets its own format
 * string by default, so a newly made one already names its format. Optional members keep "not
 * observed" apart from a real zero.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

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
};

struct UsageObservation {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  bool complete = false;
};

struct StreamObservation {
  std::optional<std::int64_t> first_chunk_latency_ms;
  std::optional<std::int64_t> total_latency_ms;
  std::int64_t chunk_count = 0;
  std::int64_t incremental_chunk_count = 0;
  bool done_received = false;
};

struct ModelDetectionResult {
  std::string format = kModelDetectionFormat;
  std::string status;
  std::string checked_at;
  std::string requested_model;
  std::optional<std::string> listed_model;
  std::optional<std::string> returned_model;
  std::vector<std::string> failure_categories;
  std::vector<DetectionDimension> dimensions;
  StreamObservation stream;
  UsageObservation usage;
};

struct ModelDetectionFreshness {
  std::string format = kModelDetectionFreshnessFormat;
  std::string status;
  std::string reason;
  std::optional<std::int64_t> age_seconds;
  std::optional<std::int64_t> max_age_seconds;
  std::optional<std::int64_t> valid_until;
};

struct ModelDetectionHistorySummary {
  std::string format = kModelDetectionHistoryFormat;
  std::string source = "observed_detection_history";
  std::string scope = "latest_consistent_target_series";
  std::int64_t window_size = 0;
  std::int64_t sample_count = 0;
  std::int64_t passed_count = 0;
  std::int64_t failed_count = 0;
  // Starts empty, not 0: with no samples there is no ratio, and a 0 would read as every probe
  // having failed.
  std::optional<double> observed_pass_ratio;
  // Starts true because a summary without samples is low on them; it stays so until the code that
  // fills in the counts clears it.
  bool low_sample = true;
  std::optional<std::string> latest_streak_status;
  std::int64_t latest_streak_count = 0;
  std::optional<std::string> latest_checked_at;
  std::optional<double> median_first_chunk_latency_ms;
  std::string disclaimer = "Irregular point-in-time probes; not uptime, availability, or an SLA.";
};

// The one reading of a stored result document: nothing when any member the
// result declares has the wrong type or value. Unknown keys are ignored and
// missing `stream`/`usage` members take their defaults.
std::optional<ModelDetectionResult> parse_model_detection_result(const nlohmann::json& value);
// nlohmann::json and ordered_json are separate types, so this overload lets a caller pass an
// ordered document without first making a key-sorted copy.
std::optional<ModelDetectionResult> parse_model_detection_result(
    const nlohmann::ordered_json& value);

// Field-order JSON of a result, as it is stored and served.
nlohmann::ordered_json model_detection_result_json(const ModelDetectionResult& result);

// An empty return means the document was not accepted, so test it before reading the record.
std::optional<ModelDetectionFreshness> parse_model_detection_freshness(
    const nlohmann::ordered_json& value);
nlohmann::ordered_json model_detection_freshness_json(const ModelDetectionFreshness& freshness);
nlohmann::ordered_json model_detection_history_json(const ModelDetectionHistorySummary& summary);

}  // namespace tessaron::relay::services
