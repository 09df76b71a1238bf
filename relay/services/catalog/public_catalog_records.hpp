/*
 * Plain value types that carry the public catalogue's answers, from whole responses down to the
 * facts nested in them. A model catalogue, a status overview and a plan list sit at the top and
 * own their nested records by value, so copying a response copies the whole tree beneath it. The
 * static descriptor() of a type describes it to the record layer, so a struct and its descriptor
 * have to change together. Defaults stand until a builder overwrites them, and an empty optional
 * marks a value that is not known.
 */
#pragma once

// The public catalogue's answers: the model catalogue, one entry, the
// marketplace status and the plan price list. Field declarations live in
// public_catalog_records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::relay::services {

using protocol::RecordDescriptor;

struct PublicModelFact {
  std::string label;
  std::string value;
  static const RecordDescriptor& descriptor();
};

struct PublicModelSource {
  std::string kind;
  std::string label;
  std::optional<std::string> url;
  std::string note;
  static const RecordDescriptor& descriptor();
};

struct PublicDetectionDimension {
  std::string code;
  std::string label;
  std::string status;
  std::string status_label;
  std::string detail;
  static const RecordDescriptor& descriptor();
};

struct PublicDetectionFreshness {
  std::string status;
  std::string status_label;
  // Empty means that no age is known. A 0 would claim a probe made this very second, so the two
  // must stay apart.
  std::optional<std::int64_t> age_seconds;
  std::optional<std::int64_t> max_age_seconds;
  std::optional<std::int64_t> valid_until;
  std::string detail;
  static const RecordDescriptor& descriptor();
};

struct PublicDetectionHistorySummary {
  std::string source = "observed_detection_history";
  std::int64_t sample_count = 0;
  std::int64_t passed_count = 0;
  std::int64_t failed_count = 0;
  // With sample_count at 0 there is nothing to divide by, so the ratio stays empty; 0.0 would read
  // as probes that had failed throughout.
  std::optional<double> observed_pass_ratio;
  // Starts true because a new summary has zero samples; whoever fills the counts has to clear it
  // when there are enough.
  bool low_sample = true;
  std::optional<std::string> latest_streak_status;
  std::int64_t latest_streak_count = 0;
  std::optional<std::string> latest_checked_at;
  std::optional<double> median_first_chunk_latency_ms;
  std::string status_label;
  std::string notice;
  static const RecordDescriptor& descriptor();
};

struct PublicModelDetection {
  std::string status;
  std::string status_label;
  std::optional<std::string> checked_at;
  std::string summary;
  std::vector<PublicDetectionDimension> dimensions;
  PublicDetectionHistorySummary history;
  PublicDetectionFreshness freshness;
  static const RecordDescriptor& descriptor();
};

struct PublicStreamingSupport {
  std::string status;
  std::string status_label;
  std::string transport = "SSE";
  std::string detail;
  static const RecordDescriptor& descriptor();
};

struct PublicModelPricing {
  std::string status;
  std::string status_label;
  std::vector<std::string> items;
  PublicModelSource source;
  std::optional<std::string> updated_at;
  std::string note;
  static const RecordDescriptor& descriptor();
};

struct PublicModelAvailability {
  std::string status;
  std::string status_label;
  // This flag and the next start false, so an availability record that was not filled in does not
  // offer the model.
  bool selectable = false;
  bool recommended = false;
  std::int64_t latest_failure_streak = 0;
  // Agrees with the under_observation policy text in public_catalog_texts.cpp, which says that a
  // second consecutive failure pauses selection. Another threshold needs that wording changed too.
  std::int64_t pause_threshold = 2;
  std::string reason;
  std::string policy_notice;
  static const RecordDescriptor& descriptor();
};

// Yuan per million tokens, converted from the providers' dollar prices.
struct PublicModelCommercial {
  std::string currency = "CNY";
  // Empty means no price is held; a 0 would tell the reader that the model is free.
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> cache_read_per_million;
  // CommercialRow has no column for this or for media_unit_price, so the commercial table cannot
  // supply either value.
  std::optional<double> cache_write_per_million;
  std::optional<std::int64_t> context_window_tokens;
  std::optional<double> media_unit_price;
  std::optional<std::string> media_unit_label;
  // The prices in commercial_terms() are already multiplied by this rate, for example 0.14 dollars
  // x 7.2 = 1.008 yuan. Changing the number here converts nothing: the table and the notes that
  // quote 7.2 have to follow.
  double cny_per_usd = 7.2;
  std::string note;
  static const RecordDescriptor& descriptor();
};

struct PublicModel {
  std::string code;
  std::string name;
  std::string provider;
  std::string logo;
  std::string trust_level;
  std::string trust_label;
  std::string status;
  std::string status_label;
  std::string summary;
  std::vector<std::string> categories;
  std::vector<PublicModelFact> facts;
  std::vector<std::string> prices;
  std::vector<std::string> tags;
  std::vector<PublicModelSource> data_sources;
  PublicModelDetection detection;
  PublicStreamingSupport streaming;
  PublicModelPricing pricing;
  PublicModelAvailability availability;
  std::string missing_data_notice;
  std::string cta_label;
  std::string cta_href;
  std::string provider_code;
  std::string trust_source = "official";
  std::string trust_source_label = "官网";
  std::string modality = "text";
  PublicModelCommercial commercial;
  static const RecordDescriptor& descriptor();
};

struct PublicModelCatalogResponse {
  std::string format = "tessaron-public-model-catalog-v1";
  std::string catalog_status = "preview";
  std::string locale;
  std::string catalog_notice;
  std::string detection_method_notice;
  std::vector<PublicModel> models;
  static const RecordDescriptor& descriptor();
};

struct PublicModelStatusCounts {
  std::int64_t provider_models = 0;
  std::int64_t recommended = 0;
  std::int64_t observing = 0;
  std::int64_t paused = 0;
  std::int64_t pending = 0;
  std::int64_t fresh = 0;
  std::int64_t stale = 0;
  std::int64_t unknown = 0;
  std::int64_t excluded_not_applicable = 0;
  static const RecordDescriptor& descriptor();
};

// A flat extract of what PublicModel nests: selectable sits in its availability, sample_count in
// its detection history and age_seconds in its freshness. The two answers can disagree about a
// model unless both are filled from the same facts.
struct PublicModelStatusItem {
  std::string code;
  std::string name;
  std::string provider;
  std::string availability_status;
  std::string availability_label;
  bool selectable = false;
  bool recommended = false;
  std::string freshness_status;
  std::string freshness_label;
  std::optional<std::int64_t> age_seconds;
  std::optional<std::string> latest_checked_at;
  std::optional<std::string> latest_streak_status;
  std::int64_t latest_streak_count = 0;
  std::int64_t sample_count = 0;
  static const RecordDescriptor& descriptor();
};

struct PublicModelStatusResponse {
  std::string format = "tessaron-public-model-status-v1";
  std::string locale;
  std::int64_t generated_at = 0;
  std::optional<std::string> latest_checked_at;
  PublicModelStatusCounts counts;
  std::string notice;
  std::vector<PublicModelStatusItem> models;
  static const RecordDescriptor& descriptor();
};

struct PublicPlan {
  std::string code;
  std::string eyebrow;
  std::string name;
  std::string summary;
  // Finished display text with its currency sign and, in larger sums, a thousands separator, as in
  // ¥1,290. It is not a number to calculate with.
  std::string monthly_price;
  std::string yearly_price;
  std::string billing_suffix;
  std::vector<std::string> features;
  bool featured = false;
  std::string cta_label;
  std::string cta_href;
  // PlanRow has no column for this, for model_access_modes or for the seat limits, so the plan
  // table alone leaves them at these defaults.
  std::string sales_status = "available";
  std::vector<std::string> model_access_modes;
  std::int64_t min_seats = 1;
  std::int64_t max_seats = 1;
  static const RecordDescriptor& descriptor();
};

struct PublicPlanCatalogResponse {
  std::string format = "tessaron-public-plan-catalog-v1";
  std::string locale;
  std::vector<PublicPlan> plans;
  static const RecordDescriptor& descriptor();
};

}  // namespace tessaron::relay::services
