/*
 * Checks the public model and plan catalogues: which entries come out for a given locale and set
 * of detection evidence, and how they are worded, priced and counted. The builders start from one
 * passing detection result and change parts of it, and evidence_for files a result, history and
 * freshness under a model code as the catalogue expects. Some tests compare whole entries with
 * golden JSON files, others check single labels and numbers. An entry is built in steps, preview,
 * then evidence, then terms, and a later step may overwrite what an earlier one set.
 */
#include "relay/services/catalog/public_catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "test_support/golden_file.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::ordered_json;

// The directory comes from a macro, so a build that does not define it fails to compile instead of
// failing to find the files at run time.
const std::filesystem::path kGoldens = TESSARON_SERVICES_GOLDEN_DIR;
// Results and histories share this time, and the status tests expect it back as the latest check.
constexpr const char* kCheckedAt = "2026-12-16T09:30:00+00:00";

// The summary is the same for every dimension. The details expected further down do not contain
// it, because the catalogue words them from the category, status, code and observed values.
DetectionDimension dim(std::string category, std::string status, std::string code) {
  return {std::move(category), std::move(status), std::move(code), "probe summary"};
}

// The order of the four dimensions matters: the failing variants below replace them by index, 2
// for streaming and 3 for usage, and the detail test also replaces 0 and 1.
ModelDetectionResult passed_result(const std::string& model) {
  ModelDetectionResult r;
  r.status = "passed";
  r.checked_at = kCheckedAt;
  r.requested_model = model;
  r.listed_model = model;
  r.returned_model = model;
  r.dimensions = {dim("connectivity", "passed", "models_endpoint_reachable"),
                  dim("model_identity", "passed", "model_listed"),
                  dim("true_streaming", "passed", "native_sse_observed"),
                  dim("usage_reporting", "passed", "usage_complete")};
  // Filled by position, so the order of the fields matters. The 6 chunks, 5 of them incremental,
  // and the 12 input tokens below are the numbers that the detail texts repeat.
  r.stream = {412, 980, 6, 5, true};
  r.usage = {12, 1, true};
  return r;
}

// A failed stream also keeps the usage check from running. That check is marked not_run with
// dependency_failed and stays out of failure_categories, which names just the check that really
// failed.
ModelDetectionResult streaming_failed_result() {
  ModelDetectionResult r = passed_result("deepseek-v4-flash");
  r.status = "failed";
  r.returned_model.reset();
  r.failure_categories = {"true_streaming"};
  r.dimensions[2] = dim("true_streaming", "failed", "no_incremental_stream");
  r.dimensions[3] = dim("usage_reporting", "not_run", "dependency_failed");
  r.stream = {std::nullopt, 300, 1, 0, true};
  // Back to the defaults, since the passing result's token counts would not fit a usage check that
  // did not run.
  r.usage = {};
  return r;
}

// Streaming stays passed here and usage alone fails: the input count is there but the output count
// is missing.
ModelDetectionResult usage_failed_result() {
  ModelDetectionResult r = passed_result("deepseek-v4-flash");
  r.status = "failed";
  r.failure_categories = {"usage_reporting"};
  r.dimensions[3] = dim("usage_reporting", "failed", "usage_incomplete");
  r.usage = {12, std::nullopt, false};
  return r;
}

// The age and window are fixed and nothing is computed from them. A stale value built here still
// has an age of 1800 against a maximum of 7200, so the tests steer the catalogue by the status.
ModelDetectionFreshness freshness(std::string status, std::string reason) {
  ModelDetectionFreshness f;
  f.status = std::move(status);
  f.reason = std::move(reason);
  f.age_seconds = 1800;
  f.max_age_seconds = 7200;
  f.valid_until = 1781608200;
  return f;
}

// Passed must not exceed samples, since the failed count is the difference: 6 samples with 5
// passed gives 1 failed. A missing ratio stands for too few samples and sets low_sample, so
// callers choose that case by passing nullopt, whatever the sample count.
ModelDetectionHistorySummary history(std::int64_t samples, std::int64_t passed,
                                     std::optional<double> ratio, std::string streak_status,
                                     std::int64_t streak) {
  ModelDetectionHistorySummary h;
  h.window_size = 20;
  h.sample_count = samples;
  h.passed_count = passed;
  h.failed_count = samples - passed;
  h.observed_pass_ratio = ratio;
  h.low_sample = !ratio.has_value();
  h.latest_streak_status = std::move(streak_status);
  h.latest_streak_count = streak;
  h.latest_checked_at = kCheckedAt;
  h.median_first_chunk_latency_ms = 412.5;
  return h;
}

// Evidence for one code; the result goes in as its stored JSON document so
// that the catalogue reads it the way the routes hand it over.
ModelEvidence evidence_for(const std::string& code, const ModelDetectionResult& result,
                           std::optional<ModelDetectionHistorySummary> summary,
                           std::optional<ModelDetectionFreshness> fresh) {
  // Each map is itself optional and has to be created before a code can go in. When no history or
  // freshness is passed, its map stays absent altogether.
  ModelEvidence e;
  e.results.emplace();
  e.results->emplace(code, protocol::JsonObject(model_detection_result_json(result)));
  if (summary) {
    e.histories.emplace();
    e.histories->emplace(code, *summary);
  }
  if (fresh) {
    e.freshness.emplace();
    e.freshness->emplace(code, protocol::JsonObject(model_detection_freshness_json(*fresh)));
  }
  return e;
}

// Returns a copy, so the catalogue passed in may be a temporary. A missing code is recorded as a
// failure and gives a default entry, because the fatal assertions cannot be used in a function
// that returns a value.
PublicModel entry_of(const PublicModelCatalogResponse& catalog, std::string_view code) {
  for (const auto& model : catalog.models) {
    if (model.code == code) return model;
  }
  ADD_FAILURE() << "no entry " << code;
  return {};
}

// The name is also the stem of the golden file, so renaming a case means renaming its file for
// each locale.
struct GoldenCase {
  const char* name;
  const char* code;
  ModelEvidence evidence;
};

// The cases differ in one respect where they can: fresh against stale for the same pass, and a
// failing streak of 3 against 1 for the same failure. The byok case files its evidence under the
// byok code while the result itself names deepseek-v4-flash, so the code looked up and the model
// probed are not the same.
std::vector<GoldenCase> golden_cases() {
  const std::string flash = "deepseek-v4-flash";
  return {
      {"flash_fresh_pass", "deepseek-v4-flash",
       evidence_for(flash, passed_result(flash), history(5, 5, 1.0, "passed", 5),
                    freshness("fresh", "within_window"))},
      {"flash_stale_pass", "deepseek-v4-flash",
       evidence_for(flash, passed_result(flash), history(5, 5, 1.0, "passed", 5),
                    freshness("stale", "expired"))},
      {"flash_failed_streak_3", "deepseek-v4-flash",
       evidence_for(flash, streaming_failed_result(), history(6, 3, 0.5, "failed", 3),
                    freshness("fresh", "within_window"))},
      {"flash_failed_streak_1", "deepseek-v4-flash",
       evidence_for(flash, streaming_failed_result(), history(6, 5, 5.0 / 6.0, "failed", 1),
                    freshness("fresh", "within_window"))},
      {"flash_failed_no_history", "deepseek-v4-flash",
       evidence_for(flash, streaming_failed_result(), std::nullopt, std::nullopt)},
      {"flash_usage_failed", "deepseek-v4-flash",
       evidence_for(flash, usage_failed_result(), history(2, 1, std::nullopt, "failed", 1),
                    freshness("fresh", "within_window"))},
      {"pro_fresh_pass", "deepseek-v4-pro",
       evidence_for("deepseek-v4-pro", passed_result("deepseek-v4-pro"),
                    history(5, 5, 1.0, "passed", 5), freshness("fresh", "within_window"))},
      {"byok_with_result", "byok-deepseek-v4-flash",
       evidence_for("byok-deepseek-v4-flash", passed_result("deepseek-v4-flash"),
                    history(5, 5, 1.0, "passed", 5), freshness("fresh", "within_window"))},
  };
}

TEST(PublicCatalogTest, EntriesMatchTheirReviewedGoldens) {
  // Each locale needs one golden for the catalogue without results and one for each of the eight
  // cases, 18 files in all.
  for (const char* locale : {"en-US", "zh-CN"}) {
    SCOPED_TRACE(locale);
    EXPECT_TRUE(test_support::matches_golden(
        kGoldens / (std::string("catalog_no_results.") + locale + ".json"),
        protocol::to_json(public_model_catalog(locale))));
    for (const GoldenCase& c : golden_cases()) {
      SCOPED_TRACE(c.name);
      const auto entry = public_model_detail(c.code, locale, c.evidence);
      // Fatal, because the entry is dereferenced on the next line.
      ASSERT_TRUE(entry.has_value());
      EXPECT_TRUE(test_support::matches_golden(
          kGoldens / (std::string(c.name) + "." + locale + ".json"), protocol::to_json(*entry)));
    }
  }
}

// A result that cannot be read must leave no trace in the entry. The whole entry is compared as
// JSON text with the preview, so a single changed label or an added data source would show.
TEST(PublicCatalogTest, UnreadableEvidenceLeavesThePreview) {
  const PublicModel preview = entry_of(public_model_catalog("en-US"), "deepseek-v4-flash");
  ordered_json broken = model_detection_result_json(passed_result("deepseek-v4-flash"));
  // Leaves three dimensions where four are expected, with each remaining one still well formed.
  broken["dimensions"].erase(0);
  ordered_json wrong_type = model_detection_result_json(passed_result("deepseek-v4-flash"));
  // The right number in the wrong type: text is not converted, and the whole result is rejected.
  wrong_type["stream"]["chunk_count"] = "6";
  for (const ordered_json& document :
       {broken, wrong_type, ordered_json("passed"), ordered_json::object()}) {
    SCOPED_TRACE(document.dump());
    ModelEvidence e;
    e.results.emplace();
    e.results->emplace("deepseek-v4-flash", protocol::JsonObject(document));
    EXPECT_EQ(
        protocol::record_json_text(entry_of(public_model_catalog("en-US", e), "deepseek-v4-flash")),
        protocol::record_json_text(preview));
  }
}

// Bad freshness is handled differently from a bad result. The unknown status is dropped in favour
// of fresh with an age of 0, and the passing result still makes the model available and
// recommended.
TEST(PublicCatalogTest, UnreadableFreshnessCountsAsFresh) {
  ModelEvidence e = evidence_for("deepseek-v4-flash", passed_result("deepseek-v4-flash"),
                                 std::nullopt, std::nullopt);
  e.freshness.emplace();
  e.freshness->emplace("deepseek-v4-flash",
                       protocol::JsonObject(ordered_json{{"status", "ancient"}}));
  const PublicModel entry = *public_model_detail("deepseek-v4-flash", "en-US", e);
  EXPECT_EQ(entry.detection.freshness.status, "fresh");
  EXPECT_EQ(entry.detection.freshness.age_seconds, 0);
  EXPECT_EQ(entry.availability.status, "available");
  EXPECT_TRUE(entry.availability.recommended);
}

// Covers both the code lookup and the locale fallback. Codes match after trimming and lowering the
// case, a blank code finds nothing, and a code outside the catalogue gives an empty optional
// rather than an error.
TEST(PublicCatalogTest, DetailFindsTheEntryByTrimmedLowerCaseCode) {
  struct Case {
    const char* code;
    const char* locale;
    std::optional<std::string> found;
    const char* locale_of_name;
  };
  const Case cases[] = {
      {" DeepSeek-V4-Flash ", "en-US", "deepseek-v4-flash", "en-US"},
      {"byok-deepseek-v4-flash", "en", "byok-deepseek-v4-flash", "zh-CN"},
      {"", "en-US", std::nullopt, ""},
      {"   ", "en-US", std::nullopt, ""},
      {"gpt-4", "en-US", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto entry = public_model_detail(c.code, c.locale);
    // Compares presence first, so the skip below covers just the expected misses, and c.found is
    // known to hold a value once an entry was found.
    ASSERT_EQ(entry.has_value(), c.found.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->code, *c.found);
    // The byok case asks for "en" and must get the Chinese name, which shows the fallback in the
    // entry's text as well.
    if (std::string(c.locale_of_name) == "zh-CN") {
      EXPECT_EQ(entry->name, "我的模型（BYOK）");
    }
  }
  // A locale has to match exactly, with its region and letter case; both "en" and "en-us" fall
  // back to zh-CN.
  EXPECT_EQ(public_model_catalog("en").locale, "zh-CN");
  EXPECT_EQ(public_model_catalog("en-us").locale, "zh-CN");
  EXPECT_EQ(public_model_catalog("en-US").locale, "en-US");
}

// The eighths are exact in binary, so they are true ties: 12.5 becomes 12, 37.5 becomes 38 and
// 62.5 becomes 62. Rounding halves up would give 13 and 63 instead. A missing ratio drops the
// percentage and asks for more samples, even when 2 of 2 passed.
TEST(PublicCatalogTest, HistoryLabelsRoundThePercentHalfToEven) {
  struct Case {
    std::int64_t samples, passed;
    std::optional<double> ratio;
    const char* en_us;
    const char* zh_cn;
  };
  const Case cases[] = {
      {2, 2, std::nullopt, "2/2 passed; more samples needed", "近期 2/2 次通过，样本不足"},
      {3, 2, 2.0 / 3.0, "2/3 recent probes passed (67%)", "近期 2/3 次通过（67%）"},
      {8, 1, 0.125, "1/8 recent probes passed (12%)", "近期 1/8 次通过（12%）"},
      {8, 3, 0.375, "3/8 recent probes passed (38%)", "近期 3/8 次通过（38%）"},
      {8, 5, 0.625, "5/8 recent probes passed (62%)", "近期 5/8 次通过（62%）"},
      {20, 20, 1.0, "20/20 recent probes passed (100%)", "近期 20/20 次通过（100%）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en_us);
    const auto h = history(c.samples, c.passed, c.ratio, "passed", 1);
    EXPECT_EQ(public_detection_history(&h, CatalogLocale::en_us).status_label, c.en_us);
    EXPECT_EQ(public_detection_history(&h, CatalogLocale::zh_cn).status_label, c.zh_cn);
  }
  // No history at all and a history with zero samples must read the same to the user.
  const auto none = public_detection_history(nullptr, CatalogLocale::en_us);
  EXPECT_EQ(none.status_label, "No recent probes");
  EXPECT_TRUE(none.low_sample);
  const auto empty = history(0, 0, std::nullopt, "passed", 0);
  EXPECT_EQ(public_detection_history(&empty, CatalogLocale::zh_cn).status_label, "暂无近期检测");
}

// A missing observation must still give a complete sentence. The model name falls back from the
// returned to the listed to the requested one, and missing latency or token counts are written as
// 0.
TEST(PublicCatalogTest, DimensionDetailsFillInTheObservedValues) {
  ModelDetectionResult r = passed_result("deepseek-v4-flash");
  r.returned_model.reset();
  r.listed_model = "deepseek-v4-flash-listed";
  r.stream.first_chunk_latency_ms.reset();
  r.usage.output_tokens.reset();
  // Copied before its listed model is removed, so r keeps the listed name and this one has just
  // the requested name left.
  ModelDetectionResult requested_only = r;
  requested_only.listed_model.reset();
  ModelDetectionResult failing = r;
  failing.status = "failed";
  // A failed dimension shows its code in brackets, while one that did not run gets a fixed
  // sentence without it. The other two stay passed and keep their normal wording although the
  // result as a whole failed.
  failing.dimensions[0] = dim("connectivity", "failed", "http_status");
  failing.dimensions[1] = dim("model_identity", "not_run", "dependency_failed");

  struct Case {
    const char* name;
    ModelDetectionResult result;
    CatalogLocale locale;
    std::vector<std::string> details;
  };
  const Case cases[] = {
      {"listed model, null latency and output",
       r,
       CatalogLocale::en_us,
       {"The target models endpoint returned a successful response.",
        "The target listed and returned model identity deepseek-v4-flash-listed.",
        "Observed 6 SSE data chunks, including 5 incremental chunks; first chunk latency was 0 "
        "ms.",
        "The target reported 12 input tokens and 0 output tokens."}},
      {"requested model in Chinese",
       requested_only,
       CatalogLocale::zh_cn,
       {"目标模型列表端点已成功响应。", "目标端点已列出并返回模型标识 deepseek-v4-flash。",
        "观测到 6 个 SSE 数据块，其中 5 个为增量块；首包耗时 0 ms。",
        "目标端点返回输入 Token 12、输出 Token 0。"}},
      {"failed and not run",
       failing,
       CatalogLocale::en_us,
       {"Endpoint connectivity did not pass (http_status).",
        "This check did not run because a prerequisite failed.",
        "Observed 6 SSE data chunks, including 5 incremental chunks; first chunk latency was 0 "
        "ms.",
        "The target reported 12 input tokens and 0 output tokens."}},
      {"failed in Chinese",
       failing,
       CatalogLocale::zh_cn,
       {"目标端点连通性未通过（http_status）。", "前置检测未通过，本项未执行。",
        "观测到 6 个 SSE 数据块，其中 5 个为增量块；首包耗时 0 ms。",
        "目标端点返回输入 Token 12、输出 Token 0。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicModel entry = preview_model_entry("deepseek-v4-flash", c.locale);
    // No history and no freshness are passed, so the details can come from the result alone.
    apply_detection_evidence(entry, c.result, nullptr, std::nullopt, c.locale);
    // Fatal, because the loop below indexes both lists up to 4.
    ASSERT_EQ(entry.detection.dimensions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(entry.detection.dimensions[i].detail, c.details[i]) << i;
    }
  }
}

// Runs the steps one at a time to show which of them sets what. The order used is preview,
// evidence, terms.
TEST(PublicCatalogTest, OneEntryThroughTheThreeSteps) {
  const auto result = passed_result("deepseek-v4-pro");
  const auto fresh = freshness("fresh", "within_window");
  PublicModel entry = preview_model_entry("deepseek-v4-pro", CatalogLocale::en_us);
  EXPECT_EQ(entry.availability.status_label, "Awaiting verification");
  EXPECT_EQ(entry.data_sources.size(), 2u);
  // Prices are absent until the terms are applied; the last line of the test sees them filled in.
  EXPECT_EQ(entry.commercial.input_per_million, std::nullopt);

  apply_detection_evidence(entry, result, nullptr, fresh, CatalogLocale::en_us);
  EXPECT_EQ(entry.availability.status_label, "Recommended");
  EXPECT_EQ(entry.status, "passed");
  EXPECT_EQ(entry.trust_level, "connected");
  // Two preview sources and two evidence sources.
  EXPECT_EQ(entry.data_sources.size(), 4u);
  EXPECT_EQ(entry.tags.front(), "Recommended");

  apply_entry_terms(entry, CatalogLocale::en_us);
  // The terms have the last word on availability: the model passed detection and was recommended a
  // moment ago, yet it can no longer be selected. The detection status and the leading tag stay as
  // the evidence step left them.
  EXPECT_EQ(entry.availability.status_label, "Under maintenance");
  EXPECT_FALSE(entry.availability.selectable);
  EXPECT_EQ(entry.status_label, "Under maintenance");
  EXPECT_EQ(entry.detection.status, "passed");
  EXPECT_EQ(entry.tags.front(), "Recommended");
  EXPECT_EQ(entry.pricing.status, "reference");
  EXPECT_EQ(entry.prices.front(), "Official unit price pending review");
  EXPECT_EQ(entry.commercial.input_per_million, 3.132);
}

// The pricing source is the same page in both locales, while the second data source follows the
// locale.
TEST(PublicCatalogTest, FlashPricingAndProviderPagesPerLocale) {
  for (const char* locale : {"en-US", "zh-CN"}) {
    SCOPED_TRACE(locale);
    const PublicModel entry = *public_model_detail("deepseek-v4-flash", locale);
    EXPECT_EQ(entry.pricing.source.url, "https://api-docs.deepseek.com/quick_start/pricing");
    EXPECT_EQ(entry.data_sources[1].url,
              std::string(locale) == "en-US"
                  ? "https://api-docs.deepseek.com/quick_start/pricing"
                  : "https://api-docs.deepseek.com/zh-cn/quick_start/pricing");
  }
}

// Checks the serialized text instead of the parsed values, because a price such as 1.008 must be
// written with just those digits, and absent prices must appear as null rather than be left out.
// The fragments also fix the order of the keys, and the closing comma keeps 0.0261 from matching a
// longer number.
TEST(PublicCatalogTest, CommercialNumbersKeepTheirWrittenForm) {
  const std::string flash =
      protocol::record_json_text(public_model_detail("deepseek-v4-flash", "en-US")->commercial);
  EXPECT_NE(flash.find(R"("input_per_million":1.008,"output_per_million":2.016,)"
                       R"("cache_read_per_million":0.02016,"cache_write_per_million":null,)"
                       R"("context_window_tokens":1000000,"media_unit_price":null,)"
                       R"("media_unit_label":null,"cny_per_usd":7.2,)"),
            std::string::npos)
      << flash;
  const std::string pro =
      protocol::record_json_text(public_model_detail("deepseek-v4-pro", "en-US")->commercial);
  EXPECT_NE(pro.find(R"("input_per_million":3.132,"output_per_million":6.264,)"
                     R"("cache_read_per_million":0.0261,)"),
            std::string::npos)
      << pro;
}

TEST(PublicCatalogTest, StatusCountsFollowTheEvidence) {
  struct Case {
    const char* name;
    ModelEvidence evidence;
    PublicModelStatusCounts counts;
    std::optional<std::string> latest_checked_at;
  };
  const std::string flash = "deepseek-v4-flash";
  // The counts are given by position. The first is the total of 7; the second to fifth add up to
  // that total, and so do the last four, so a model that moves takes one from one count and adds
  // one to another. A failing streak of 1 lands in the third count, while a streak of 2 moves the
  // model to the fourth, from 1 and 5 to 0 and 6.
  const Case cases[] = {
      {"no results", {}, {7, 1, 0, 5, 1, 0, 0, 7, 0}, std::nullopt},
      {"fresh flash pass",
       evidence_for(flash, passed_result(flash), history(5, 5, 1.0, "passed", 5),
                    freshness("fresh", "within_window")),
       {7, 2, 0, 5, 0, 1, 0, 6, 0},
       kCheckedAt},
      {"stale flash pass",
       evidence_for(flash, passed_result(flash), std::nullopt, freshness("stale", "expired")),
       {7, 1, 0, 5, 1, 0, 1, 6, 0},
       kCheckedAt},
      {"flash failing once",
       evidence_for(flash, streaming_failed_result(), history(3, 2, std::nullopt, "failed", 1),
                    freshness("fresh", "within_window")),
       {7, 1, 1, 5, 0, 1, 0, 6, 0},
       kCheckedAt},
      {"flash paused",
       evidence_for(flash, streaming_failed_result(), history(3, 1, std::nullopt, "failed", 2),
                    freshness("fresh", "within_window")),
       {7, 1, 0, 6, 0, 1, 0, 6, 0},
       kCheckedAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is passed in and must come back as generated_at, so the result does not depend on
    // the real clock.
    const auto status = public_model_status("en-US", c.evidence, 1781600000);
    // Compared as JSON text, so a mismatch prints every count under its key.
    EXPECT_EQ(protocol::record_json_text(status.counts), protocol::record_json_text(c.counts));
    EXPECT_EQ(status.latest_checked_at, c.latest_checked_at);
    EXPECT_EQ(status.generated_at, 1781600000);
    EXPECT_EQ(status.models.size(), 7u);
  }
}

TEST(PublicCatalogTest, StatusTakesTheNewestCheckTimeAcrossEntries) {
  ModelEvidence e = evidence_for("deepseek-v4-flash", passed_result("deepseek-v4-flash"),
                                 std::nullopt, std::nullopt);
  ModelDetectionResult later = passed_result("deepseek-v4-pro");
  later.checked_at = "2026-12-16T11:00:00+00:00";
  // Goes in as the result record itself, without the JSON step that evidence_for takes. Its 11:00
  // is the latest time in this evidence, so the expected answer depends on it being read.
  e.results->emplace("deepseek-v4-pro", later);
  // A code with history but no result reports the history's check time.
  e.histories.emplace();
  auto h = history(1, 1, std::nullopt, "passed", 1);
  h.latest_checked_at = "2026-12-16T10:00:00+00:00";
  e.histories->emplace("gpt-5.5", h);
  const auto status = public_model_status("zh", e, 0);
  EXPECT_EQ(status.latest_checked_at, "2026-12-16T11:00:00+00:00");
  EXPECT_EQ(status.locale, "zh-CN");
  EXPECT_EQ(status.models[3].latest_checked_at, std::nullopt);
}

// The golden's name uses the locale as requested, "zh", and not the zh-CN it resolves to. An
// unsupported locale such as fr-FR gets the Chinese catalogue too.
TEST(PublicCatalogTest, PlanCataloguesMatchTheirReviewedGoldens) {
  for (const char* locale : {"en-US", "zh"}) {
    SCOPED_TRACE(locale);
    EXPECT_TRUE(
        test_support::matches_golden(kGoldens / (std::string("plan_catalog.") + locale + ".json"),
                                     protocol::to_json(public_plan_catalog(locale))));
  }
  const auto zh = public_plan_catalog("fr-FR");
  EXPECT_EQ(zh.locale, "zh-CN");
  ASSERT_EQ(zh.plans.size(), 3u);
  EXPECT_EQ(zh.plans[2].features.size(), 3u);
  for (const auto& plan : zh.plans) {
    SCOPED_TRACE(plan.code);
    EXPECT_EQ(plan.sales_status, "available");
    EXPECT_EQ(plan.model_access_modes,
              (std::vector<std::string>{"platform_credits", "hosted_byok", "local_client"}));
    // The team plan is sold for 5 to 10 seats; the others are fixed at one.
    EXPECT_EQ(plan.min_seats, plan.code == "team" ? 5 : 1);
    EXPECT_EQ(plan.max_seats, plan.code == "team" ? 10 : 1);
  }
}

}  // namespace
}  // namespace tessaron::relay::services
