/*
 * Tests how stored model detection results are parsed, judged for freshness and summarised as a
 * history. Small builders make a valid result document, a schedule or a stored row, and each test
 * then varies the part it is about. Freshness is checked with explicit times around one fixed
 * moment, which is also the default check time of the built documents, so no real clock is
 * involved. History tests pass rows newest first and look at which of them join the series, the
 * ratio, the streak and the median.
 */
#include "relay/services/model_detection/model_detection_evidence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace tessaron::relay::services {
namespace {

using nlohmann::ordered_json;

// The same moment as the default checked_at of result_doc, so a now of T + n means a result that
// is n seconds old.
constexpr std::int64_t T = 1'767'225'600;  // 2026-01-01T00:00:00+00:00

ordered_json dimension(const char* category, const char* status) {
  return {{"category", category}, {"status", status}, {"code", "c"}, {"summary", "s"}};
}

// Builds a document the parser accepts. It has no usage key and only two of the stream fields, so
// tests that use it unchanged also cover the defaults for what is left out.
ordered_json result_doc(const std::string& status = "passed",
                        const std::string& checked_at = "2026-01-01T00:00:00+00:00",
                        std::optional<std::int64_t> first_chunk = std::nullopt) {
  ordered_json doc;
  doc["format"] = "tessaron-model-detection-v1";
  doc["status"] = status;
  doc["checked_at"] = checked_at;
  doc["requested_model"] = "gpt-x";
  doc["listed_model"] = "gpt-x";
  doc["returned_model"] = nullptr;
  doc["failure_categories"] = ordered_json::array();
  // The elements are objects, so nlohmann reads this list as an array. A list whose elements are
  // all pairs starting with a string becomes an object instead, as for stream below.
  doc["dimensions"] = {dimension("connectivity", "passed"), dimension("model_identity", "passed"),
                       dimension("true_streaming", "passed"),
                       dimension("usage_reporting", "passed")};
  // The explicit ordered_json gives both branches one type, so an empty optional is written as
  // JSON null and the key stays present.
  doc["stream"] = {{"first_chunk_latency_ms", first_chunk ? ordered_json(*first_chunk) : nullptr},
                   {"chunk_count", 3}};
  return doc;
}

TEST(ModelDetectionResultParse, AcceptsOnlyWellTypedDocuments) {
  struct Case {
    const char* name;
    // Edits an otherwise valid document in place, so a rejection can be traced to that one edit.
    std::function<void(ordered_json&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](ordered_json&) {}, true},
      {"unknown key ignored",
       [](ordered_json& d) {
         // Becomes the array [1, 2], as its elements are not pairs with a string key.
         d["extra"] = {1, 2};
       },
       true},
      {"format absent", [](ordered_json& d) { d.erase("format"); }, true},
      {"stream and usage absent",
       [](ordered_json& d) {
         // The parser has to manage without both optional blocks. result_doc writes no usage, so
         // that erase changes nothing here and just states the case in full.
         d.erase("stream");
         d.erase("usage");
       },
       true},
      {"other format", [](ordered_json& d) { d["format"] = "v2"; }, false},
      {"status error", [](ordered_json& d) { d["status"] = "error"; }, false},
      {"checked_at number", [](ordered_json& d) { d["checked_at"] = 5; }, false},
      {"requested_model missing", [](ordered_json& d) { d.erase("requested_model"); }, false},
      {"listed_model number", [](ordered_json& d) { d["listed_model"] = 1; }, false},
      {"three dimensions", [](ordered_json& d) { d["dimensions"].erase(0); }, false},
      {"dimension category unknown",
       [](ordered_json& d) { d["dimensions"][0]["category"] = "speed"; }, false},
      {"dimension status unknown", [](ordered_json& d) { d["dimensions"][1]["status"] = "ok"; },
       false},
      {"dimension code missing", [](ordered_json& d) { d["dimensions"][2].erase("code"); }, false},
      {"failure category unknown", [](ordered_json& d) { d["failure_categories"] = {"x"}; }, false},
      {"failure category known",
       [](ordered_json& d) { d["failure_categories"] = {"usage_reporting"}; }, true},
      {"chunk_count float", [](ordered_json& d) { d["stream"]["chunk_count"] = 1.5; }, false},
      {"chunk_count bool", [](ordered_json& d) { d["stream"]["chunk_count"] = true; }, false},
      {"done_received text", [](ordered_json& d) { d["stream"]["done_received"] = "yes"; }, false},
      {"usage array", [](ordered_json& d) { d["usage"] = ordered_json::array(); }, false},
      {"input_tokens text",
       [](ordered_json& d) {
         // The double braces make an object with one key, so the rejection comes from the text
         // value and not from usage having the wrong type, which the case before covers.
         d["usage"] = {{"input_tokens", "12"}};
       },
       false},
      {"not an object", [](ordered_json& d) { d = ordered_json::array(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that edits do not pile up. The 120 gives first_chunk_latency_ms
    // a number where the default would be null.
    auto doc = result_doc("passed", "2026-01-01T00:00:00+00:00", 120);
    c.change(doc);
    EXPECT_EQ(parse_model_detection_result(doc).has_value(), c.valid);
  }
}

TEST(ModelDetectionResultParse, RoundTripsThroughTheStoredForm) {
  // Uses the Z form of the time to show that the text is kept as given: the output below still
  // ends in Z and is not rewritten to +00:00.
  auto parsed = parse_model_detection_result(result_doc("failed", "2026-01-01T00:00:00Z", 42));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->stream.first_chunk_latency_ms, 42);
  EXPECT_EQ(parsed->stream.chunk_count, 3);
  // The input had no usage, so complete falls back to false.
  EXPECT_FALSE(parsed->usage.complete);
  auto json = model_detection_result_json(*parsed);
  // Comparing the dumped text pins the key order as well as the values, since ordered_json keeps
  // insertion order. Fields the input lacked appear with defaults: null for total_latency_ms and
  // the token counts, 0 for incremental_chunk_count and false for the flags.
  EXPECT_EQ(
      json.dump(),
      R"({"format":"tessaron-model-detection-v1","status":"failed",)"
      R"("checked_at":"2026-01-01T00:00:00Z","requested_model":"gpt-x",)"
      R"("listed_model":"gpt-x","returned_model":null,"failure_categories":[],)"
      R"("dimensions":[{"category":"connectivity","status":"passed","code":"c","summary":"s"},)"
      R"({"category":"model_identity","status":"passed","code":"c","summary":"s"},)"
      R"({"category":"true_streaming","status":"passed","code":"c","summary":"s"},)"
      R"({"category":"usage_reporting","status":"passed","code":"c","summary":"s"}],)"
      R"("stream":{"first_chunk_latency_ms":42,"total_latency_ms":null,"chunk_count":3,)"
      R"("incremental_chunk_count":0,"done_received":false},)"
      R"("usage":{"input_tokens":null,"output_tokens":null,"complete":false}})");
  // What the writer produces, nulls included, must be accepted when it is read back.
  EXPECT_TRUE(parse_model_detection_result(json));
}

TEST(ModelDetectionFreshnessParse, ChecksEnumsAndNumbers) {
  // max_age_seconds is null on purpose: the numbers are optional, and a null has to survive the
  // round trip.
  ordered_json good = {{"format", "tessaron-model-detection-freshness-v1"},
                       {"status", "stale"},
                       {"reason", "expired"},
                       {"age_seconds", 5},
                       {"max_age_seconds", nullptr},
                       {"valid_until", 7}};
  auto parsed = parse_model_detection_freshness(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(model_detection_freshness_json(*parsed), good);
  for (auto change : {ordered_json{{"status", "old"}}, ordered_json{{"reason", "late"}},
                      ordered_json{{"age_seconds", 1.5}}, ordered_json{{"valid_until", "7"}},
                      ordered_json{{"format", "v0"}}}) {
    SCOPED_TRACE(change.dump());
    auto doc = good;
    // update overwrites the one key and leaves the other five valid, so each rejection belongs to
    // the changed value.
    doc.update(change);
    EXPECT_FALSE(parse_model_detection_freshness(doc));
  }
}

// The arguments are passed on by position: interval in minutes, status, next run, last run, last
// status. Times are epoch seconds, and an empty optional means that the value is not known.
DetectionScheduleEvidence schedule(std::int64_t minutes, const char* status,
                                   std::optional<std::int64_t> next,
                                   std::optional<std::int64_t> last_run = std::nullopt,
                                   std::optional<std::string> last_status = std::nullopt) {
  return {minutes, status, next, last_run, last_status};
}

// The cases walk through the rules on both sides of their limits. Without a schedule a result
// lasts 86,400 s. With one, the maximum age is twice the interval, held between 3,600 and
// 1,209,600 s: 360 minutes give 43,200, while 15 minutes would give 1,800 and are raised to 3,600.
// An active schedule also sets a deadline, the next run plus a grace time, and passing it makes
// the result stale before its maximum age is reached.
TEST(ModelDetectionFreshness, JudgesTheNewestResultAgainstItsSchedule) {
  struct Case {
    const char* name;
    // Empty and invalid documents both end as no_result. A readable document with a bad time gets
    // invalid_timestamp instead.
    std::optional<ordered_json> result;
    // For an active schedule the deadline counts from the next run, but not from earlier than
    // check time plus interval: a next run at T + 60 still gives T + 21,600 plus 3,600 of grace.
    // An error of the last run makes the result stale unless that run came before the check. A run
    // time of 0 is a real time, so it is compared and not taken as missing.
    std::optional<DetectionScheduleEvidence> schedule;
    // Switching the scheduler off matters for an active schedule, where validity then ends at the
    // check time. The paused case has it off too and is still judged by age alone.
    bool enabled;
    // A long poll widens the grace: with 2,000 s the 360-minute schedule gets 6,000 s in place of
    // 3,600, so its deadline moves from T + 25,200 to T + 27,600. At a poll of 30 the 15-minute
    // schedule gets 450 s, half its interval.
    std::int64_t poll;
    // A check time may lie up to 300 s ahead of now and then counts as age 0. At 301 s the result
    // is refused as future_timestamp.
    std::int64_t now;
    const char* status;
    const char* reason;
    // All three stay empty when the status is unknown. Otherwise valid_until is the last second
    // that still counts as fresh, so the cases come in pairs at the limit and one second past it.
    std::optional<std::int64_t> age, max_age, valid_until;
  };
  auto bad = result_doc();
  // Three dimensions make the document unparseable, which must read as no result and not as an
  // error.
  bad["dimensions"].erase(0);
  const auto none = std::nullopt;
  // The last case uses the largest interval an int64 holds. Turning it into seconds would
  // overflow, and the expected answer is the 1,209,600 s ceiling, not a wrapped number.
  const Case cases[] = {
      {"absent", none, none, true, 30, T, "unknown", "no_result", none, none, none},
      {"invalid document", bad, none, true, 30, T, "unknown", "no_result", none, none, none},
      {"unparseable time", result_doc("passed", "yesterday"), none, true, 30, T, "unknown",
       "invalid_timestamp", none, none, none},
      {"301 s ahead", result_doc(), none, true, 30, T - 301, "unknown", "future_timestamp", none,
       none, none},
      {"300 s ahead judged, age 0", result_doc(), none, true, 30, T - 300, "fresh", "within_window",
       0, 86'400, T + 86'400},
      {"no offset read as UTC", result_doc("failed", "2026-01-01T00:00:00"), none, true, 30, T + 10,
       "fresh", "within_window", 10, 86'400, T + 86'400},
      {"unscheduled at the limit", result_doc(), none, true, 30, T + 86'400, "fresh",
       "within_window", 86'400, 86'400, T + 86'400},
      {"unscheduled past the limit", result_doc(), none, true, 30, T + 86'401, "stale", "expired",
       86'401, 86'400, T + 86'400},
      {"360 min within grace", result_doc(), schedule(360, "active", T + 21'600), true, 30,
       T + 25'200, "fresh", "within_window", 25'200, 43'200, T + 25'200},
      {"360 min past grace", result_doc(), schedule(360, "active", T + 21'600), true, 30,
       T + 25'201, "stale", "schedule_overdue", 25'201, 43'200, T + 25'200},
      {"next run before check time + interval", result_doc(), schedule(360, "active", T + 60), true,
       30, T + 25'200, "fresh", "within_window", 25'200, 43'200, T + 25'200},
      {"scheduler switched off", result_doc(), schedule(360, "active", T + 21'600), false, 30,
       T + 10, "stale", "scheduler_disabled", 10, 43'200, T},
      {"error after the check", result_doc(), schedule(360, "active", T + 21'600, T + 10, "error"),
       true, 30, T + 100, "stale", "scheduler_error", 100, 43'200, T + 10},
      {"error before the check ignored", result_doc(),
       schedule(360, "active", T + 21'600, T - 10, "error"), true, 30, T + 100, "fresh",
       "within_window", 100, 43'200, T + 25'200},
      {"error without a run time", result_doc(), schedule(360, "active", T + 21'600, none, "error"),
       true, 30, T + 100, "stale", "scheduler_error", 100, 43'200, T},
      {"error at run time 0 not earlier than an epoch check",
       result_doc("passed", "1970-01-01T00:00:00Z"), schedule(360, "active", 21'600, 0, "error"),
       true, 30, 100, "stale", "scheduler_error", 100, 43'200, 0},
      {"active without a next run", result_doc(), schedule(360, "active", none), true, 30, T + 1,
       "stale", "schedule_overdue", 1, 43'200, T},
      {"15 min: grace 450 within", result_doc(), schedule(15, "active", T + 900), true, 30,
       T + 1'350, "fresh", "within_window", 1'350, 3'600, T + 1'350},
      {"15 min: grace 450 past", result_doc(), schedule(15, "active", T + 900), true, 30, T + 1'351,
       "stale", "schedule_overdue", 1'351, 3'600, T + 1'350},
      {"long poll widens grace", result_doc(), schedule(360, "active", T + 21'600), true, 2'000,
       T + 27'600, "fresh", "within_window", 27'600, 43'200, T + 27'600},
      {"paused sets only the age", result_doc(), schedule(15, "paused", none), false, 30, T + 3'601,
       "stale", "expired", 3'601, 3'600, T + 3'600},
      {"interval below the floor", result_doc(), schedule(1, "paused", none), true, 30, T, "fresh",
       "within_window", 0, 3'600, T + 3'600},
      {"interval multiply overflows to the ceiling", result_doc(),
       schedule(std::numeric_limits<std::int64_t>::max(), "paused", none), true, 30, T + 1'209'600,
       "fresh", "within_window", 1'209'600, 1'209'600, T + 1'209'600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes pointers, with null for an absent result or schedule, so the empty
    // optionals are turned into null here.
    auto f = evaluate_model_detection_freshness(c.result ? &*c.result : nullptr,
                                                c.schedule ? &*c.schedule : nullptr, c.enabled,
                                                c.poll, c.now);
    EXPECT_EQ(f.format, "tessaron-model-detection-freshness-v1");
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.age_seconds, c.age);
    EXPECT_EQ(f.max_age_seconds, c.max_age);
    EXPECT_EQ(f.valid_until, c.valid_until);
  }
}

// A next run is taken from an integer or from text made of digits. A bool or a float counts as
// absent, which for an active schedule means overdue from the check time on.
TEST(ModelDetectionFreshness, ReadsScheduleRunTimesLeniently) {
  const auto doc = result_doc();
  ordered_json base = {{"interval_minutes", 360}, {"status", "active"}};
  auto with_next = [&](ordered_json next) {
    auto s = base;
    s["next_run_at"] = std::move(next);
    // Kept in a local because the evaluation takes its address.
    auto evidence = schedule_evidence(s);
    return evaluate_model_detection_freshness(&doc, &evidence, true, 30, T + 100);
  };
  auto as_bool = with_next(true);
  // Shows that true was not read as the number 1: an early next run would be moved up to check
  // time plus interval, and the result would still be within its window.
  EXPECT_EQ(as_bool.reason, "schedule_overdue");
  EXPECT_EQ(as_bool.valid_until, T);
  auto as_float = with_next(1.5e9);
  // The float is a whole number and still counts as absent. Read as a time it would lie before the
  // check and give within_window, as an early next run does.
  EXPECT_EQ(as_float.reason, "schedule_overdue");
  // The text is T + 21,600, so it must give the same deadline as the integer below.
  auto as_text = with_next("1767247200");
  EXPECT_EQ(as_text.reason, "within_window");
  EXPECT_EQ(as_text.valid_until, T + 25'200);
  auto as_int = with_next(T + 21'600);
  EXPECT_EQ(as_int.valid_until, T + 25'200);

  auto s = base;
  s["next_run_at"] = T + 21'600;
  s["last_status"] = "error";
  s["last_run_at"] = false;  // read as absent, so the error counts
  auto evidence = schedule_evidence(s);
  auto f = evaluate_model_detection_freshness(&doc, &evidence, true, 30, T + 100);
  // Had false been read as time 0, the error would lie before the check and be ignored.
  EXPECT_EQ(f.reason, "scheduler_error");
  EXPECT_EQ(f.valid_until, T);
}

// Makes a stored row whose status column agrees with its document. The two hashes decide which
// rows belong to one series.
store::ModelDetectionResultRow record(const std::string& status, const std::string& url_hash,
                                      const std::string& key_hash,
                                      std::optional<std::int64_t> first_chunk = std::nullopt,
                                      const std::string& checked_at = "2026-01-01T00:00:00+00:00") {
  store::ModelDetectionResultRow row;
  row.status = status;
  row.result = result_doc(status, checked_at, first_chunk);
  row.target_base_url_hash = url_hash;
  row.api_key_hash = key_hash;
  return row;
}

TEST(ModelDetectionHistory, SummarisesTheNewestConsistentSeries) {
  // Newest first. Only the first row has a later check time, so latest_checked_at shows which row
  // was taken as the latest.
  std::vector<store::ModelDetectionResultRow> five = {
      record("failed", "u", "k", 900, "2026-01-05T00:00:00+00:00"), record("failed", "u", "k"),
      record("passed", "u", "k", 100), record("passed", "u", "k", 300),
      record("passed", "u", "k", 200)};
  auto s = summarize_model_detection_history(five);
  EXPECT_EQ(s.window_size, 20);
  EXPECT_EQ(s.sample_count, 5);
  EXPECT_EQ(s.passed_count, 3);
  EXPECT_EQ(s.failed_count, 2);
  // Three of five. An exact comparison holds because the division rounds to the same double as the
  // literal 0.6.
  EXPECT_EQ(s.observed_pass_ratio, 0.6);
  EXPECT_FALSE(s.low_sample);
  EXPECT_EQ(s.latest_streak_status, "failed");
  // Counts the leading rows of equal status and stops at the first passed one.
  EXPECT_EQ(s.latest_streak_count, 2);
  EXPECT_EQ(s.latest_checked_at, "2026-01-05T00:00:00+00:00");
  // Only passed results count: 100, 200, 300, not the failed 900.
  EXPECT_EQ(s.median_first_chunk_latency_ms, 200.0);
  auto json = model_detection_history_json(s).dump();
  // The target hash must not reach the output. The quotes belong to the search, as a bare u occurs
  // in ordinary keys.
  EXPECT_EQ(json.find("\"u\""), std::string::npos);
  EXPECT_NE(json.find("\"disclaimer\":\"Irregular point-in-time probes; not uptime, "
                      "availability, or an SLA.\""),
            std::string::npos);
}

TEST(ModelDetectionHistory, NewKeyOtherTargetsAndInvalidDocuments) {
  auto invalid = record("passed", "u", "new", 5);
  // Without dimensions the document does not parse, so the row is left out although its status
  // column says passed. If counted, its latency of 5 would make three samples with a median of
  // 101.
  invalid.result.get()["dimensions"] = ordered_json::array();
  std::vector<store::ModelDetectionResultRow> rows = {
      invalid,
      record("passed", "u", "new", 101),
      record("passed", "other", "new", 7),  // another target in between: skipped
      record("passed", "u", "new", 200),
      record("passed", "u", "old", 1),
      record("passed", "u", "old", 1)};
  // The older rows with another key for the same target end the series, so their latencies of 1
  // are not used. The row for another target is passed over without breaking the series or its
  // streak.
  auto s = summarize_model_detection_history(rows);
  EXPECT_EQ(s.sample_count, 2);
  EXPECT_EQ(s.passed_count, 2);
  // Two samples are too few for a ratio, so it is left empty and low_sample is set, unlike the
  // five samples above.
  EXPECT_FALSE(s.observed_pass_ratio);
  EXPECT_TRUE(s.low_sample);
  EXPECT_EQ(s.latest_streak_status, "passed");
  EXPECT_EQ(s.latest_streak_count, 2);
  // An even number of samples takes the mean of the middle two: (101 + 200) / 2.
  EXPECT_EQ(s.median_first_chunk_latency_ms, 150.5);
}

TEST(ModelDetectionHistory, WindowIsClampedAndEmptyGivesDefaults) {
  std::vector<store::ModelDetectionResultRow> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(record(i < 2 ? "failed" : "passed", "u", "k", -1));
  // A window of 0 is raised to 1, so just the newest row is read.
  auto one = summarize_model_detection_history(rows, 0);
  EXPECT_EQ(one.window_size, 1);
  EXPECT_EQ(one.sample_count, 1);
  auto capped = summarize_model_detection_history(rows, 50);
  EXPECT_EQ(capped.window_size, 20);
  EXPECT_EQ(capped.sample_count, 20);
  // The 20 newest rows hold the two failed ones and 18 passed ones. The ten oldest are cut off.
  EXPECT_EQ(capped.observed_pass_ratio, 18.0 / 20.0);
  EXPECT_FALSE(capped.median_first_chunk_latency_ms);  // negative latencies do not count

  auto empty = summarize_model_detection_history({}, 5);
  // The window is reported as asked for even when there are no rows.
  EXPECT_EQ(empty.window_size, 5);
  EXPECT_EQ(empty.sample_count, 0);
  EXPECT_TRUE(empty.low_sample);
  EXPECT_FALSE(empty.latest_streak_status);
  EXPECT_EQ(empty.latest_streak_count, 0);
  EXPECT_FALSE(empty.latest_checked_at);
}

}  // namespace
}  // namespace tessaron::relay::services
