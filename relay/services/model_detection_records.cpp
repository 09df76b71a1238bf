/*
 * Turns detection results and freshness records into JSON and back, and history summaries into
 * JSON. Reading is all or nothing: small typed readers fill a local record field by field, and the
 * first wrong type or unknown word makes the parser return nothing, so a caller never receives a
 * half-filled record. Absent optional keys keep the record type's own defaults. The writers emit
 * keys in a fixed order and write an unset optional as null, which the optional readers take back
 * as unset.
 */
#include "relay/services/model_detection_records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tessaron::relay::services {
namespace {

// The closed vocabulary for both failure_categories and a dimension's category. A result that uses
// a new word is refused as a whole until the word is added here.
constexpr std::array<std::string_view, 4> kCategories = {"connectivity", "model_identity",
                                                         "true_streaming", "usage_reporting"};
constexpr std::array<std::string_view, 3> kDimensionStatuses = {"passed", "failed", "not_run"};

template <std::size_t N>
bool one_of(const std::string& text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Each reader leaves `out` alone and reports false on a type mismatch; an
// absent key is left to the caller's default.
template <class Json>
bool read_text(const Json& object, const char* key, std::string& out, bool required) {
  // An absent key fails only when required is set. A null is present but not a string, so it fails
  // either way.
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// Unlike read_text, this takes null as absent, which matches how nullable writes an unset value.
template <class Json>
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// True when the number fits a signed 64-bit integer. The library keeps signed and unsigned
// integers apart, so an unsigned one is compared with the int64 maximum first; 9223372036854775808
// is refused instead of wrapping to a negative number. Floating-point numbers such as 3.0 are
// refused too.
template <class Json>
bool is_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.template get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// For counters that always have a value: an absent key keeps the default, but null is a mismatch.
// Negative numbers pass, as only the type and the width are checked.
template <class Json>
bool read_int(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!is_int64(*it)) return false;
  out = it->template get<std::int64_t>();
  return true;
}

template <class Json>
bool read_optional_int(const Json& object, const char* key, std::optional<std::int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!is_int64(*it)) return false;
  out = it->template get<std::int64_t>();
  return true;
}

template <class Json>
bool read_bool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->template get<bool>();
  return true;
}

// An absent format is accepted, and the record then keeps its own default. A format that is
// present must be exactly the expected string, so a record in another format is not read as this
// one.
template <class Json>
bool read_format(const Json& object, const char* format) {
  auto it = object.find("format");
  return it == object.end() || (it->is_string() && it->template get<std::string>() == format);
}

// Shared by both public overloads, since json and ordered_json are distinct types with the same
// interface. Keys it does not look up are ignored. The checked_at text is taken as it is, without
// being parsed as a time.
template <class Json>
std::optional<ModelDetectionResult> parse_result(const Json& value) {
  if (!value.is_object() || !read_format(value, kModelDetectionFormat)) return std::nullopt;
  ModelDetectionResult r;
  if (!read_text(value, "status", r.status, true) ||
      (r.status != "passed" && r.status != "failed") ||
      !read_text(value, "checked_at", r.checked_at, true) ||
      !read_text(value, "requested_model", r.requested_model, true) ||
      !read_optional_text(value, "listed_model", r.listed_model) ||
      !read_optional_text(value, "returned_model", r.returned_model)) {
    return std::nullopt;
  }
  // An absent list leaves failure_categories empty, while null or one unknown entry refuses the
  // whole result.
  auto categories = value.find("failure_categories");
  if (categories != value.end()) {
    if (!categories->is_array()) return std::nullopt;
    for (const auto& item : *categories) {
      if (!item.is_string()) return std::nullopt;
      auto text = item.template get<std::string>();
      if (!one_of(text, kCategories)) return std::nullopt;
      r.failure_categories.push_back(std::move(text));
    }
  }
  // Unlike the failure list, dimensions must be present and hold exactly four entries; three or
  // five refuse the result.
  auto dimensions = value.find("dimensions");
  if (dimensions == value.end() || !dimensions->is_array() || dimensions->size() != 4) {
    return std::nullopt;
  }
  for (const auto& item : *dimensions) {
    if (!item.is_object()) return std::nullopt;
    DetectionDimension d;
    // Category and status must come from the fixed lists, while code and summary may be any
    // strings.
    if (!read_text(item, "category", d.category, true) || !one_of(d.category, kCategories) ||
        !read_text(item, "status", d.status, true) || !one_of(d.status, kDimensionStatuses) ||
        !read_text(item, "code", d.code, true) || !read_text(item, "summary", d.summary, true)) {
      return std::nullopt;
    }
    r.dimensions.push_back(std::move(d));
  }
  // The stream and usage blocks may be left out, and so may each key inside them. Once present, a
  // block must be an object, and null is refused. Values already written into r before a failure
  // are dropped with it.
  auto stream = value.find("stream");
  if (stream != value.end()) {
    if (!stream->is_object() ||
        !read_optional_int(*stream, "first_chunk_latency_ms", r.stream.first_chunk_latency_ms) ||
        !read_optional_int(*stream, "total_latency_ms", r.stream.total_latency_ms) ||
        !read_int(*stream, "chunk_count", r.stream.chunk_count) ||
        !read_int(*stream, "incremental_chunk_count", r.stream.incremental_chunk_count) ||
        !read_bool(*stream, "done_received", r.stream.done_received)) {
      return std::nullopt;
    }
  }
  auto usage = value.find("usage");
  if (usage != value.end()) {
    if (!usage->is_object() || !read_optional_int(*usage, "input_tokens", r.usage.input_tokens) ||
        !read_optional_int(*usage, "output_tokens", r.usage.output_tokens) ||
        !read_bool(*usage, "complete", r.usage.complete)) {
      return std::nullopt;
    }
  }
  return r;
}

// Both branches name the JSON type because the conditional operator needs one common type. Writing
// null keeps the key present, so the output has the same keys whether or not a value was measured.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<ModelDetectionResult> parse_model_detection_result(const nlohmann::json& value) {
  return parse_result(value);
}

std::optional<ModelDetectionResult> parse_model_detection_result(
    const nlohmann::ordered_json& value) {
  return parse_result(value);
}

// ordered_json keeps insertion order, so the order of the assignments below is the order of the
// keys in the output.
nlohmann::ordered_json model_detection_result_json(const ModelDetectionResult& r) {
  // Starting from an explicit array makes a result without dimensions write [] rather than null.
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::array();
  for (const auto& d : r.dimensions) {
    // A braced list of pairs that each begin with a string becomes an object, so every push adds
    // one object with four keys.
    dimensions.push_back({{"category", d.category},
                          {"status", d.status},
                          {"code", d.code},
                          {"summary", d.summary}});
  }
  nlohmann::ordered_json out;
  out["format"] = r.format;
  out["status"] = r.status;
  out["checked_at"] = r.checked_at;
  out["requested_model"] = r.requested_model;
  out["listed_model"] = nullable(r.listed_model);
  out["returned_model"] = nullable(r.returned_model);
  out["failure_categories"] = r.failure_categories;
  out["dimensions"] = std::move(dimensions);
  out["stream"] = {{"first_chunk_latency_ms", nullable(r.stream.first_chunk_latency_ms)},
                   {"total_latency_ms", nullable(r.stream.total_latency_ms)},
                   {"chunk_count", r.stream.chunk_count},
                   {"incremental_chunk_count", r.stream.incremental_chunk_count},
                   {"done_received", r.stream.done_received}};
  out["usage"] = {{"input_tokens", nullable(r.usage.input_tokens)},
                  {"output_tokens", nullable(r.usage.output_tokens)},
                  {"complete", r.usage.complete}};
  return out;
}

// Status and reason are each checked against their own list, not against each other. The age,
// limit and expiry may be absent or null, and both leave the field at its default.
std::optional<ModelDetectionFreshness> parse_model_detection_freshness(
    const nlohmann::ordered_json& value) {
  static constexpr std::array<std::string_view, 3> kStatuses = {"fresh", "stale", "unknown"};
  static constexpr std::array<std::string_view, 8> kReasons = {
      "within_window",   "no_result",          "invalid_timestamp", "future_timestamp",
      "expired",         "scheduler_disabled", "scheduler_error",   "schedule_overdue"};
  if (!value.is_object() || !read_format(value, kModelDetectionFreshnessFormat)) {
    return std::nullopt;
  }
  ModelDetectionFreshness f;
  if (!read_text(value, "status", f.status, true) || !one_of(f.status, kStatuses) ||
      !read_text(value, "reason", f.reason, true) || !one_of(f.reason, kReasons) ||
      !read_optional_int(value, "age_seconds", f.age_seconds) ||
      !read_optional_int(value, "max_age_seconds", f.max_age_seconds) ||
      !read_optional_int(value, "valid_until", f.valid_until)) {
    return std::nullopt;
  }
  return f;
}

// Writes the keys that parse_model_detection_freshness reads, so a record with a listed status and
// reason can be read back from this output.
nlohmann::ordered_json model_detection_freshness_json(const ModelDetectionFreshness& f) {
  nlohmann::ordered_json out;
  out["format"] = f.format;
  out["status"] = f.status;
  out["reason"] = f.reason;
  out["age_seconds"] = nullable(f.age_seconds);
  out["max_age_seconds"] = nullable(f.max_age_seconds);
  out["valid_until"] = nullable(f.valid_until);
  return out;
}

// An unset ratio, streak status, latest time or median is written as null, so a reader can tell a
// value that does not exist from a measured zero. The counts are plain numbers and are written
// even when zero.
nlohmann::ordered_json model_detection_history_json(const ModelDetectionHistorySummary& s) {
  nlohmann::ordered_json out;
  out["format"] = s.format;
  out["source"] = s.source;
  out["scope"] = s.scope;
  out["window_size"] = s.window_size;
  out["sample_count"] = s.sample_count;
  out["passed_count"] = s.passed_count;
  out["failed_count"] = s.failed_count;
  out["observed_pass_ratio"] = nullable(s.observed_pass_ratio);
  out["low_sample"] = s.low_sample;
  out["latest_streak_status"] = nullable(s.latest_streak_status);
  out["latest_streak_count"] = s.latest_streak_count;
  out["latest_checked_at"] = nullable(s.latest_checked_at);
  out["median_first_chunk_latency_ms"] = nullable(s.median_first_chunk_latency_ms);
  out["disclaimer"] = s.disclaimer;
  return out;
}

}  // namespace tessaron::relay::services
