/*
 * Converts detection results, freshness verdicts and history summaries to and from JSON, and
 * describes the record types for the protocol layer. The parsers are strict: a wrong type or an
 * unknown status or category rejects the whole document, while a missing optional key keeps the
 * default of the struct. The writers emit a fixed set of keys, using null for unset values, which
 * the optional readers take back as unset. The descriptors state names and limits a second time
 * for the same structs, so a changed field or allowed value usually has to be edited in the
 * parser, the writer and the descriptor.
 */
#include "relay/services/model_detection/model_detection_records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/record.hpp"

namespace tessaron::relay::services {
namespace {

// Used by the parser; kCategoryNames below repeats the list for the descriptors and must hold the
// same names.
constexpr std::array<std::string_view, 4> kCategories = {"connectivity", "model_identity",
                                                         "true_streaming", "usage_reporting"};
constexpr std::array<std::string_view, 3> kDimensionStatuses = {"passed", "failed", "not_run"};

// Compares exactly, including case, so "Passed" is not accepted for "passed".
template <std::size_t N>
bool one_of(const std::string& text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Each reader leaves `out` alone and reports false on a type mismatch; an
// absent key is left to the caller's default.
template <class Json>
bool read_text(const Json& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  // Only a missing key is excused when the text is not required. A null is a type mismatch here,
  // unlike in read_optional_text.
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

template <class Json>
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // Missing and null mean the same, which lets the nulls written by nullable() be read back.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// Tells whether the value fits a signed 64-bit integer. The unsigned case needs its own test,
// because a value such as 9223372036854775808 would turn negative in the later get. Fractions and
// booleans are refused, even 5.0.
template <class Json>
bool is_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.template get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

template <class Json>
bool read_int(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  // The caller's value stands when the key is missing, but a null is refused, since these counts
  // have no unset state.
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
  // Only true and false count; 0 and 1 are refused.
  if (!it->is_boolean()) return false;
  out = it->template get<bool>();
  return true;
}

// A document without "format" is accepted as the expected one, while a present but different value
// is refused. This makes the field a guard against mixing up document kinds, not a required key.
template <class Json>
bool read_format(const Json& object, const char* format) {
  auto it = object.find("format");
  return it == object.end() || (it->is_string() && it->template get<std::string>() == format);
}

// A template because nlohmann::json and ordered_json are different types; the two public overloads
// share this code. Fields are filled as the checks go along, and on any failure the partly filled
// result is dropped.
template <class Json>
std::optional<ModelDetectionResult> parse_result(const Json& value) {
  if (!value.is_object() || !read_format(value, kModelDetectionFormat)) return std::nullopt;
  ModelDetectionResult r;
  // The chain stops at the first failure, so the status is compared only after it has been read.
  // The time is taken as plain text: whether it is a real timestamp is found out by
  // evaluate_model_detection_freshness, which answers "invalid_timestamp" if not.
  if (!read_text(value, "status", r.status, true) ||
      (r.status != "passed" && r.status != "failed") ||
      !read_text(value, "checked_at", r.checked_at, true) ||
      !read_text(value, "requested_model", r.requested_model, true) ||
      !read_optional_text(value, "listed_model", r.listed_model) ||
      !read_optional_text(value, "returned_model", r.returned_model)) {
    return std::nullopt;
  }
  auto categories = value.find("failure_categories");
  // A missing list leaves the categories empty. The list is taken as stored and is not compared
  // with the dimensions further down.
  if (categories != value.end()) {
    if (!categories->is_array()) return std::nullopt;
    for (const auto& item : *categories) {
      if (!item.is_string()) return std::nullopt;
      auto text = item.template get<std::string>();
      if (!one_of(text, kCategories)) return std::nullopt;
      r.failure_categories.push_back(std::move(text));
    }
  }
  auto dimensions = value.find("dimensions");
  // A probe writes four dimensions on every path, including those it could not reach, so another
  // count means a foreign or damaged document.
  if (dimensions == value.end() || !dimensions->is_array() || dimensions->size() != 4) {
    return std::nullopt;
  }
  for (const auto& item : *dimensions) {
    if (!item.is_object()) return std::nullopt;
    DetectionDimension d;
    // All four texts are required. The category and status must be known values, while code and
    // summary may be any text, so new codes need no change here.
    if (!read_text(item, "category", d.category, true) || !one_of(d.category, kCategories) ||
        !read_text(item, "status", d.status, true) || !one_of(d.status, kDimensionStatuses) ||
        !read_text(item, "code", d.code, true) || !read_text(item, "summary", d.summary, true)) {
      return std::nullopt;
    }
    r.dimensions.push_back(std::move(d));
  }
  auto stream = value.find("stream");
  // A missing stream or usage object leaves the defaults in place, but one that is present must be
  // an object, so null is refused.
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

// Takes whole numbers as well as fractions, since a ratio of 1 or a median of 270 may be stored
// without a decimal point.
template <class Json>
bool read_optional_number(const Json& object, const char* key, std::optional<double>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->template get<double>();
  return true;
}

// Writes null instead of dropping the key, so readers see the same keys whether or not a value is
// known.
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

nlohmann::ordered_json model_detection_result_json(const ModelDetectionResult& r) {
  // Started as an array on purpose: without any dimensions it is written as [], where a default
  // JSON value would be null and fail the parser's array check.
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::array();
  for (const auto& d : r.dimensions) {
    dimensions.push_back(
        {{"category", d.category}, {"status", d.status}, {"code", d.code}, {"summary", d.summary}});
  }
  // An ordered_json object keeps its keys in the order of insertion, so the order of these lines
  // is the order in the text.
  nlohmann::ordered_json out;
  out["format"] = r.format;
  out["status"] = r.status;
  out["checked_at"] = r.checked_at;
  out["requested_model"] = r.requested_model;
  out["listed_model"] = nullable(r.listed_model);
  out["returned_model"] = nullable(r.returned_model);
  out["failure_categories"] = r.failure_categories;
  out["dimensions"] = std::move(dimensions);
  // A braced list whose entries are all pairs starting with a text becomes an object. An entry of
  // another shape would turn the whole value into an array.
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

std::optional<ModelDetectionFreshness> parse_model_detection_freshness(
    const nlohmann::ordered_json& value) {
  static constexpr std::array<std::string_view, 3> kStatuses = {"fresh", "stale", "unknown"};
  // These are the reasons evaluate_model_detection_freshness can give. One added there must be
  // added here too, or its verdicts will no longer parse once written out.
  static constexpr std::array<std::string_view, 8> kReasons = {
      "within_window", "no_result",          "invalid_timestamp", "future_timestamp",
      "expired",       "scheduler_disabled", "scheduler_error",   "schedule_overdue"};
  if (!value.is_object() || !read_format(value, kModelDetectionFreshnessFormat)) {
    return std::nullopt;
  }
  ModelDetectionFreshness f;
  // Status and reason are each checked against their own list, not as a pair. The three numbers
  // may be missing or null, as they are for "unknown" verdicts, which carry none.
  if (!read_text(value, "status", f.status, true) || !one_of(f.status, kStatuses) ||
      !read_text(value, "reason", f.reason, true) || !one_of(f.reason, kReasons) ||
      !read_optional_int(value, "age_seconds", f.age_seconds) ||
      !read_optional_int(value, "max_age_seconds", f.max_age_seconds) ||
      !read_optional_int(value, "valid_until", f.valid_until)) {
    return std::nullopt;
  }
  return f;
}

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

nlohmann::ordered_json model_detection_history_json(const ModelDetectionHistorySummary& s) {
  nlohmann::ordered_json out;
  out["format"] = s.format;
  out["source"] = s.source;
  out["scope"] = s.scope;
  out["window_size"] = s.window_size;
  out["sample_count"] = s.sample_count;
  out["passed_count"] = s.passed_count;
  out["failed_count"] = s.failed_count;
  // Null when there are too few samples, which tells "not enough data" apart from a real ratio of
  // 0.
  out["observed_pass_ratio"] = nullable(s.observed_pass_ratio);
  out["low_sample"] = s.low_sample;
  // The streak status, the check time and the median are null when the history gave no value for
  // them; the counts are plain numbers.
  out["latest_streak_status"] = nullable(s.latest_streak_status);
  out["latest_streak_count"] = s.latest_streak_count;
  out["latest_checked_at"] = nullable(s.latest_checked_at);
  out["median_first_chunk_latency_ms"] = nullable(s.median_first_chunk_latency_ms);
  out["disclaimer"] = s.disclaimer;
  return out;
}

std::optional<ModelDetectionHistorySummary> parse_model_detection_history(
    const nlohmann::ordered_json& value) {
  if (!value.is_object() || !read_format(value, kModelDetectionHistoryFormat)) {
    return std::nullopt;
  }
  ModelDetectionHistorySummary s;
  // Source, scope and disclaimer are read as not required, so older or shorter documents keep the
  // default texts. The counts and the flag may be missing as well, but not null.
  if (!read_text(value, "source", s.source, false) || !read_text(value, "scope", s.scope, false) ||
      !read_int(value, "window_size", s.window_size) ||
      !read_int(value, "sample_count", s.sample_count) ||
      !read_int(value, "passed_count", s.passed_count) ||
      !read_int(value, "failed_count", s.failed_count) ||
      !read_optional_number(value, "observed_pass_ratio", s.observed_pass_ratio) ||
      !read_bool(value, "low_sample", s.low_sample) ||
      !read_optional_text(value, "latest_streak_status", s.latest_streak_status) ||
      !read_int(value, "latest_streak_count", s.latest_streak_count) ||
      !read_optional_text(value, "latest_checked_at", s.latest_checked_at) ||
      !read_optional_number(value, "median_first_chunk_latency_ms",
                            s.median_first_chunk_latency_ms) ||
      !read_text(value, "disclaimer", s.disclaimer, false)) {
    return std::nullopt;
  }
  // Tested after reading, because unset is allowed and only a present value has to be one of the
  // two.
  if (s.latest_streak_status && *s.latest_streak_status != "passed" &&
      *s.latest_streak_status != "failed") {
    return std::nullopt;
  }
  // read_int takes any signed number, so negative counts have to be refused separately: a
  // sample_count of -1 gets through the chain above and fails here.
  if (s.sample_count < 0 || s.passed_count < 0 || s.failed_count < 0 || s.latest_streak_count < 0) {
    return std::nullopt;
  }
  return s;
}

namespace {
using protocol::field;
using protocol::RecordDescriptor;
// The descriptors take strings, not the string views of kCategories; both lists need the same
// change when a category is added or renamed.
const std::vector<std::string> kCategoryNames = {"connectivity", "model_identity", "true_streaming",
                                                 "usage_reporting"};
}  // namespace

// Like the other descriptors below, it is built on the first call and then shared, so the
// reference stays valid for later callers. None of its fields is marked as having a default, in
// line with the parser, which requires all four.
const RecordDescriptor& DetectionDimension::descriptor() {
  using R = DetectionDimension;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "DetectionDimension",
      {
          field<&R::category>("category").pattern_one_of(kCategoryNames),
          field<&R::status>("status").pattern_one_of({"passed", "failed", "not_run"}),
          field<&R::code>("code"),
          field<&R::summary>("summary"),
      });
  return d;
}

const RecordDescriptor& UsageObservation::descriptor() {
  using R = UsageObservation;
  // Each field has a default, matching the parser, where an empty usage object is valid and leaves
  // the values as they were.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UsageObservation", {
                              field<&R::input_tokens>("input_tokens").has_default(),
                              field<&R::output_tokens>("output_tokens").has_default(),
                              field<&R::complete>("complete").has_default(),
                          });
  return d;
}

const RecordDescriptor& StreamObservation::descriptor() {
  using R = StreamObservation;
  // The member pointers are checked by the compiler, but the quoted names are not: they have to
  // equal the keys in the parser and in model_detection_result_json.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "StreamObservation",
      {
          field<&R::first_chunk_latency_ms>("first_chunk_latency_ms").has_default(),
          field<&R::total_latency_ms>("total_latency_ms").has_default(),
          field<&R::chunk_count>("chunk_count").has_default(),
          field<&R::incremental_chunk_count>("incremental_chunk_count").has_default(),
          field<&R::done_received>("done_received").has_default(),
      });
  return d;
}

const RecordDescriptor& ModelDetectionResult::descriptor() {
  using R = ModelDetectionResult;
  // The fields without a default are the ones parse_result requires: status, checked_at,
  // requested_model and dimensions. The rule of exactly four dimensions is not stated here; the
  // parser enforces it.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ModelDetectionResult",
      {
          field<&R::format>("format").pattern_one_of({kModelDetectionFormat}).has_default(),
          field<&R::status>("status").pattern_one_of({"passed", "failed"}),
          field<&R::checked_at>("checked_at"),
          field<&R::requested_model>("requested_model"),
          field<&R::listed_model>("listed_model").has_default(),
          field<&R::returned_model>("returned_model").has_default(),
          field<&R::failure_categories>("failure_categories")
              .pattern_one_of(kCategoryNames)
              .has_default(),
          field<&R::dimensions>("dimensions"),
          field<&R::stream>("stream").has_default(),
          field<&R::usage>("usage").has_default(),
      });
  return d;
}

const RecordDescriptor& ModelDetectionFreshness::descriptor() {
  using R = ModelDetectionFreshness;
  // The three numbers are not marked as having a default, although they can be unset; the writer
  // emits them as null in that case. The reason is listed as plain text here, and its allowed
  // values stand in the parser.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ModelDetectionFreshness",
      {
          field<&R::format>("format")
              .pattern_one_of({kModelDetectionFreshnessFormat})
              .has_default(),
          field<&R::status>("status").pattern_one_of({"fresh", "stale", "unknown"}),
          field<&R::reason>("reason"),
          field<&R::age_seconds>("age_seconds"),
          field<&R::max_age_seconds>("max_age_seconds"),
          field<&R::valid_until>("valid_until"),
      });
  return d;
}

const RecordDescriptor& ModelDetectionHistorySummary::descriptor() {
  using R = ModelDetectionHistorySummary;
  // Only the fixed texts are marked as having a default. The parser is more lenient, since it also
  // accepts a summary without the counts.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ModelDetectionHistorySummary",
      {
          field<&R::format>("format").pattern_one_of({kModelDetectionHistoryFormat}).has_default(),
          field<&R::source>("source").has_default(),
          field<&R::scope>("scope").has_default(),
          field<&R::window_size>("window_size"),
          field<&R::sample_count>("sample_count"),
          field<&R::passed_count>("passed_count"),
          field<&R::failed_count>("failed_count"),
          field<&R::observed_pass_ratio>("observed_pass_ratio"),
          field<&R::low_sample>("low_sample"),
          field<&R::latest_streak_status>("latest_streak_status")
              .pattern_one_of({"passed", "failed"}),
          field<&R::latest_streak_count>("latest_streak_count"),
          field<&R::latest_checked_at>("latest_checked_at"),
          field<&R::median_first_chunk_latency_ms>("median_first_chunk_latency_ms"),
          field<&R::disclaimer>("disclaimer").has_default(),
      });
  return d;
}

const RecordDescriptor& AdminModelDetectionRequest::descriptor() {
  using R = AdminModelDetectionRequest;
  // The model limit of 200 equals kMaxModelIdentifierLength. These limits cover length only: which
  // characters a name may hold and what makes a base URL usable is decided in
  // detect_openai_compatible_model, which answers with an "invalid_configuration" result.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminModelDetectionRequest",
      {
          field<&R::base_url>("base_url").max_length(500),
          field<&R::api_key>("api_key").length(8, 4096).hidden(),
          field<&R::model>("model").length(1, 200),
          field<&R::timeout_seconds>("timeout_seconds").range(3.0, 90.0).has_default(),
      });
  return d;
}

const RecordDescriptor& AdminModelDetectionResponse::descriptor() {
  using R = AdminModelDetectionResponse;
  // The result is nested as a whole record, so its own descriptor governs its fields.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminModelDetectionResponse", {
                                         field<&R::catalog_model_code>("catalog_model_code"),
                                         field<&R::result>("result"),
                                     });
  return d;
}

const RecordDescriptor& AdminModelDetectionScheduleRequest::descriptor() {
  using R = AdminModelDetectionScheduleRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminModelDetectionScheduleRequest",
      {
          field<&R::base_url>("base_url").max_length(500),
          field<&R::api_key>("api_key").length(8, 4096).hidden().has_default(),
          field<&R::model>("model").length(1, 200),
          field<&R::interval_minutes>("interval_minutes").range(15, 10080).has_default(),
          field<&R::timeout_seconds>("timeout_seconds").range(3.0, 90.0).has_default(),
          field<&R::enabled>("enabled").has_default(),
      });
  return d;
}

const RecordDescriptor& AdminModelDetectionScheduleResponse::descriptor() {
  using R = AdminModelDetectionScheduleResponse;
  // Only the model code and the configured flag lack a default, so a model without a schedule can
  // be answered with those two. The key is reported through key_configured alone; there is no
  // field for its text.
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminModelDetectionScheduleResponse",
                              {
                                  field<&R::format>("format")
                                      .pattern_one_of({kAdminModelDetectionScheduleFormat})
                                      .has_default(),
                                  field<&R::catalog_model_code>("catalog_model_code"),
                                  field<&R::configured>("configured"),
                                  field<&R::base_url>("base_url").has_default(),
                                  field<&R::model>("model").has_default(),
                                  field<&R::interval_minutes>("interval_minutes").has_default(),
                                  field<&R::timeout_seconds>("timeout_seconds").has_default(),
                                  field<&R::enabled>("enabled").has_default(),
                                  field<&R::key_configured>("key_configured").has_default(),
                                  field<&R::next_run_at>("next_run_at").has_default(),
                                  field<&R::last_run_at>("last_run_at").has_default(),
                                  field<&R::last_status>("last_status")
                                      .pattern_one_of({"passed", "failed", "error"})
                                      .has_default(),
                                  field<&R::last_error_code>("last_error_code").has_default(),
                                  field<&R::running>("running").has_default(),
                              });
  return d;
}

const RecordDescriptor& AdminModelDetectionScheduleRunResponse::descriptor() {
  using R = AdminModelDetectionScheduleRunResponse;
  // Returns the schedule next to the result, so the caller sees both from one answer.
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminModelDetectionScheduleRunResponse",
                              {
                                  field<&R::catalog_model_code>("catalog_model_code"),
                                  field<&R::result>("result"),
                                  field<&R::schedule>("schedule"),
                              });
  return d;
}

const RecordDescriptor& AdminModelDetectionHistoryItem::descriptor() {
  using R = AdminModelDetectionHistoryItem;
  // The flag tells whether an item shares its target with the latest one. This matters because
  // summarize_model_detection_history leaves rows of other targets out, so the items can outnumber
  // the samples in the summary.
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminModelDetectionHistoryItem",
                              {
                                  field<&R::id>("id"),
                                  field<&R::created_at>("created_at"),
                                  field<&R::same_target_as_latest>("same_target_as_latest"),
                                  field<&R::result>("result"),
                              });
  return d;
}

const RecordDescriptor& AdminModelDetectionHistoryResponse::descriptor() {
  using R = AdminModelDetectionHistoryResponse;
  // The format names the response as a whole; the nested summary carries a format of its own, with
  // a different constant.
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminModelDetectionHistoryResponse",
                              {
                                  field<&R::format>("format")
                                      .pattern_one_of({kAdminModelDetectionHistoryFormat})
                                      .has_default(),
                                  field<&R::catalog_model_code>("catalog_model_code"),
                                  field<&R::summary>("summary"),
                                  field<&R::items>("items"),
                              });
  return d;
}

}  // namespace tessaron::relay::services
