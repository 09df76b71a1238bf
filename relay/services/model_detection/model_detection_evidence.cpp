/*
 * Judges stored model detection results: whether the latest one can still be relied on, and how a
 * recent series of them went. A schedule, read from a store row or a JSON object, is first reduced
 * to DetectionScheduleEvidence, so both sources meet the same freshness rules. Those rules run in
 * a fixed order, and the first that applies decides the status, the reason and the time limit. The
 * history summary works from the rows alone, without a clock or schedule. Nothing is kept between
 * calls.
 */
#include "relay/services/model_detection/model_detection_evidence.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "relay/services/common/iso_time.hpp"

namespace tessaron::relay::services {
namespace {

// With now at 1000, a check stamped 1300 still counts, while 1301 is reported as
// "future_timestamp".
constexpr std::int64_t kFutureToleranceSeconds = 300;
constexpr std::int64_t kDefaultIntervalSeconds = 43'200;
// These two bounds equal 15 and 10080 minutes, the range AdminModelDetectionScheduleRequest gives
// interval_minutes.
constexpr std::int64_t kMinIntervalSeconds = 900;
constexpr std::int64_t kMaxIntervalSeconds = 604'800;
constexpr std::int64_t kUnscheduledMaxAgeSeconds = 86'400;
constexpr std::int64_t kMinRatioSamples = 3;

std::optional<std::int64_t> lenient_seconds(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    // A larger unsigned value would turn negative in the conversion below, so it counts as absent.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "120" gives 120, while "120s", " 120" and "" count as
    // absent.
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) return value;
  }
  return std::nullopt;
}

// interval_minutes × 60 saturates at the clamp's bounds instead of wrapping.
std::int64_t interval_seconds(const DetectionScheduleEvidence* schedule) {
  if (schedule == nullptr || !schedule->interval_minutes) return kDefaultIntervalSeconds;
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(*schedule->interval_minutes, std::int64_t{60}, &seconds)) {
    seconds = *schedule->interval_minutes > 0 ? kMaxIntervalSeconds : kMinIntervalSeconds;
  }
  return std::clamp(seconds, kMinIntervalSeconds, kMaxIntervalSeconds);
}

// Check times come from parsed text, so a sum near the int64 edge saturates.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

ModelDetectionFreshness verdict(const char* status, const char* reason) {
  ModelDetectionFreshness f;
  f.status = status;
  f.reason = reason;
  return f;
}

}  // namespace

DetectionScheduleEvidence schedule_evidence(const store::ModelDetectionScheduleRow& row) {
  // The values are matched to DetectionScheduleEvidence by position, so they must follow its field
  // order.
  return {row.interval_minutes, row.status, row.next_run_at, row.last_run_at, row.last_status};
}

DetectionScheduleEvidence schedule_evidence(const nlohmann::ordered_json& schedule) {
  DetectionScheduleEvidence out;
  if (!schedule.is_object()) return out;
  auto interval = schedule.find("interval_minutes");
  if (interval != schedule.end() && interval->is_number_integer() &&
      !interval->is_number_unsigned()) {
    out.interval_minutes = interval->get<std::int64_t>();
  }
  auto status = schedule.find("status");
  // Without a status the text stays empty, which is not "active", so the scheduler checks of the
  // freshness rules are skipped.
  if (status != schedule.end() && status->is_string()) out.status = status->get<std::string>();
  out.next_run_at = lenient_seconds(schedule, "next_run_at");
  out.last_run_at = lenient_seconds(schedule, "last_run_at");
  auto last = schedule.find("last_status");
  if (last != schedule.end() && last->is_string()) out.last_status = last->get<std::string>();
  return out;
}

ModelDetectionFreshness evaluate_model_detection_freshness(
    const nlohmann::ordered_json* result, const DetectionScheduleEvidence* schedule,
    bool scheduler_enabled, std::int64_t scheduler_poll_seconds, std::int64_t now) {
  std::optional<ModelDetectionResult> parsed;
  if (result != nullptr) parsed = parse_model_detection_result(*result);
  if (!parsed) return verdict("unknown", "no_result");
  auto checked = parse_iso8601_utc(parsed->checked_at);
  if (!checked) return verdict("unknown", "invalid_timestamp");
  if (*checked > saturating_add(now, kFutureToleranceSeconds)) {
    return verdict("unknown", "future_timestamp");
  }

  const std::int64_t interval = interval_seconds(schedule);
  // Two intervals are allowed, but at least an hour: 43200 gives 86400, while 900 gives 1800,
  // which is raised to 3600.
  const std::int64_t max_age =
      schedule == nullptr ? kUnscheduledMaxAgeSeconds : std::max<std::int64_t>(3'600, 2 * interval);
  const std::int64_t age = std::max<std::int64_t>(0, saturating_add(now, -*checked));
  // Slack for a run that comes late. With interval 43200 and poll 30 the candidates are 300, 3600
  // and 90, so 3600 wins; with interval 900, half of it wins at 450. Clamping the poll lifts zero
  // or less to 1 and keeps the multiplication by 3 from overflowing.
  const std::int64_t grace =
      std::max({std::int64_t{300}, std::min<std::int64_t>(3'600, interval / 2),
                3 * std::clamp<std::int64_t>(scheduler_poll_seconds, 1,
                                             std::numeric_limits<std::int64_t>::max() / 3)});
  std::int64_t valid_until = saturating_add(*checked, max_age);
  auto stale = [&](const char* reason, std::int64_t until) {
    auto f = verdict("stale", reason);
    f.age_seconds = age;
    f.max_age_seconds = max_age;
    f.valid_until = until;
    return f;
  };

  // A schedule that is not active skips this block, though its interval has already set the
  // maximum age.
  if (schedule != nullptr && schedule->status == "active") {
    if (!scheduler_enabled) return stale("scheduler_disabled", *checked);
    const auto& last_run = schedule->last_run_at;
    // An error outdates the result only if it came at or after the check; after an earlier error,
    // this result is the newer news. An error without a run time is taken as the newer one.
    if (schedule->last_status == "error" && (!last_run || *last_run >= *checked)) {
      return stale("scheduler_error", (!last_run || *last_run == 0) ? *checked : *last_run);
    }
    if (!schedule->next_run_at) return stale("schedule_overdue", *checked);
    // With a check at 100000, interval 43200, next run 140000 and grace 3600, the deadline is
    // 143200 + 3600 = 146800. A now equal to the deadline is still in time.
    const std::int64_t deadline =
        saturating_add(std::max(*schedule->next_run_at, saturating_add(*checked, interval)), grace);
    if (now > deadline) return stale("schedule_overdue", deadline);
    // The earlier limit wins: in that example 146800, not the 186400 that the maximum age alone
    // would allow.
    valid_until = std::min(valid_until, deadline);
  }
  if (age > max_age) return stale("expired", valid_until);

  auto f = verdict("fresh", "within_window");
  f.age_seconds = age;
  f.max_age_seconds = max_age;
  f.valid_until = valid_until;
  return f;
}

ModelDetectionHistorySummary summarize_model_detection_history(
    const std::vector<store::ModelDetectionResultRow>& records, std::int64_t window_size) {
  ModelDetectionHistorySummary summary;
  const std::int64_t window = std::clamp<std::int64_t>(window_size, 1, kDetectionHistoryWindow);
  summary.window_size = window;

  struct Kept {
    const store::ModelDetectionResultRow* row;
    ModelDetectionResult result;
  };
  std::vector<Kept> kept;
  // The window is cut before parsing, so unreadable rows use up places: 20 rows with 3 unreadable
  // ones leave 17.
  const auto take = std::min<std::size_t>(records.size(), static_cast<std::size_t>(window));
  for (std::size_t i = 0; i < take; ++i) {
    if (auto parsed = parse_model_detection_result(records[i].result.get())) {
      kept.push_back({&records[i], std::move(*parsed)});
    }
  }
  if (kept.empty()) return summary;

  // The newest readable row picks the target, key and model to summarize; rows of another
  // combination are skipped without ending the series. The series holds pointers into kept, which
  // must not grow from here on.
  const auto& newest = kept.front();
  std::vector<const ModelDetectionResult*> series;
  for (const auto& k : kept) {
    if (k.row->target_base_url_hash == newest.row->target_base_url_hash &&
        k.row->api_key_hash == newest.row->api_key_hash &&
        k.result.requested_model == newest.result.requested_model) {
      series.push_back(&k.result);
    }
  }

  summary.sample_count = static_cast<std::int64_t>(series.size());
  std::vector<std::int64_t> latencies;
  for (const auto* r : series) {
    if (r->status == "passed") {
      ++summary.passed_count;
      if (r->stream.first_chunk_latency_ms && *r->stream.first_chunk_latency_ms >= 0) {
        latencies.push_back(*r->stream.first_chunk_latency_ms);
      }
    }
  }
  // The parser admits only "passed" and "failed", so whatever did not pass has failed.
  summary.failed_count = summary.sample_count - summary.passed_count;

  summary.latest_streak_status = series.front()->status;
  // Statuses passed, passed, failed, passed, newest first, give a streak of 2.
  for (const auto* r : series) {
    if (r->status != series.front()->status) break;
    ++summary.latest_streak_count;
  }
  summary.latest_checked_at = series.front()->checked_at;

  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto mid = latencies.size() / 2;
    // Latencies 120, 200, 340 and 500 give (200 + 340) / 2 = 270; with an odd count the middle one
    // is taken.
    summary.median_first_chunk_latency_ms =
        latencies.size() % 2 == 1
            ? static_cast<double>(latencies[mid])
            : (static_cast<double>(latencies[mid - 1]) + static_cast<double>(latencies[mid])) / 2.0;
  }
  summary.low_sample = summary.sample_count < kMinRatioSamples;
  // Below three samples the ratio stays unset, so one lucky pass is not shown as 100 percent.
  if (!summary.low_sample) {
    summary.observed_pass_ratio =
        static_cast<double>(summary.passed_count) / static_cast<double>(summary.sample_count);
  }
  return summary;
}

}  // namespace tessaron::relay::services
