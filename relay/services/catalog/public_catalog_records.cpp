/*
 * Builds, for the public catalogue, status and plan records, the tables that tie C++ members to
 * their field names and to the values those fields may hold. Each descriptor() here works the same
 * way: the first call assembles a RecordDescriptor from a record name and a list of fields, and
 * later calls return that same object. Vocabularies needed by more than one record live in the
 * constants at the top; the others are written beside their field. The first call to a descriptor
 * that uses those constants must come after they are constructed, so it must not come from a
 * static initialiser in another source file.
 */
#include "relay/services/catalog/public_catalog_records.hpp"

namespace tessaron::relay::services {
namespace {

using protocol::field;

// Shared by the dimension, detection and model descriptors, so a word added here becomes
// acceptable in all three. Streaming keeps its own list, where the good outcome is "verified"
// rather than "passed".
const std::vector<std::string> kDetectionStatuses = {"pending", "passed", "failed",
                                                     "not_applicable"};
// Used for both the full availability record and the flat status row. One constant keeps the two
// in step, so that a value valid in one is valid in the other.
const std::vector<std::string> kAvailabilityStatuses = {"pending", "available", "degraded",
                                                        "unavailable", "not_applicable"};
// Covers the freshness record inside a detection and the freshness_status column of a status row.
const std::vector<std::string> kFreshnessStatuses = {"fresh", "stale", "unknown"};
// A streak is a run of finished checks with the same outcome, so the "pending" and
// "not_applicable" of kDetectionStatuses have no place here.
const std::vector<std::string> kStreakStatuses = {"passed", "failed"};

}  // namespace

// Both fields are free text: no vocabulary, default or range is attached, so wording can change
// without touching the descriptor.
const RecordDescriptor& PublicModelFact::descriptor() {
  using R = PublicModelFact;
  // A function-local static is built on the first call, and the language makes that safe when
  // threads race to it. The member pointer is checked by the compiler but the quoted name is not,
  // so renaming a member leaves the field name as it was, and a typing slip in the string still
  // compiles.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelFact", {field<&R::label>("label"), field<&R::value>("value")});
  // The reference stays good until static destruction, so callers may hold on to it without
  // copying the descriptor.
  return d;
}

// Describes where a statement about a model comes from. Only kind is restricted; label, url and
// note are left open.
const RecordDescriptor& PublicModelSource::descriptor() {
  using R = PublicModelSource;
  // The kind "observed_detection_history" is also the single source accepted by
  // PublicDetectionHistorySummary. The two are separate literals, so a change of spelling has to
  // be made in both.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelSource", {
                               field<&R::kind>("kind").pattern_one_of(
                                   {"provider_documentation", "platform_configuration",
                                    "active_detection", "observed_detection_history", "contract"}),
                               field<&R::label>("label"),
                               field<&R::url>("url"),
                               field<&R::note>("note"),
                           });
  return d;
}

// One row of a detection result. The code field names which check the row is about, while status
// takes the same words as the whole detection.
const RecordDescriptor& PublicDetectionDimension::descriptor() {
  using R = PublicDetectionDimension;
  // The check codes are a closed set of four, so a new kind of check needs its code added here
  // before a row can carry it.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicDetectionDimension",
      {
          field<&R::code>("code").pattern_one_of(
              {"endpoint", "model_identity", "true_streaming", "usage_reporting"}),
          field<&R::label>("label"),
          field<&R::status>("status").pattern_one_of(kDetectionStatuses),
          field<&R::status_label>("status_label"),
          field<&R::detail>("detail"),
      });
  return d;
}

// The age, its limit and the expiry are separate fields, and nothing in this list ties them to
// status. The code that fills the record has to keep them in agreement.
const RecordDescriptor& PublicDetectionFreshness::descriptor() {
  using R = PublicDetectionFreshness;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("PublicDetectionFreshness",
                              {
                                  field<&R::status>("status").pattern_one_of(kFreshnessStatuses),
                                  field<&R::status_label>("status_label"),
                                  field<&R::age_seconds>("age_seconds"),
                                  field<&R::max_age_seconds>("max_age_seconds"),
                                  field<&R::valid_until>("valid_until"),
                                  field<&R::detail>("detail"),
                              });
  return d;
}

// Describes what public_detection_history returns. The counts, the ratio and low_sample carry no
// rule here, so their consistency rests on the code that fills them: 3 passed and 1 failed beside
// a sample_count of 5 would break no rule in this list.
const RecordDescriptor& PublicDetectionHistorySummary::descriptor() {
  using R = PublicDetectionHistorySummary;
  // The streak length is marked with a default but the streak status is not. In
  // PublicModelStatusItem the same count has no default, so the two declarations are not
  // interchangeable.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicDetectionHistorySummary",
      {
          field<&R::source>("source").pattern_one_of({"observed_detection_history"}),
          field<&R::sample_count>("sample_count"),
          field<&R::passed_count>("passed_count"),
          field<&R::failed_count>("failed_count"),
          field<&R::observed_pass_ratio>("observed_pass_ratio"),
          field<&R::low_sample>("low_sample"),
          field<&R::latest_streak_status>("latest_streak_status").pattern_one_of(kStreakStatuses),
          field<&R::latest_streak_count>("latest_streak_count").has_default(),
          field<&R::latest_checked_at>("latest_checked_at"),
          field<&R::median_first_chunk_latency_ms>("median_first_chunk_latency_ms"),
          field<&R::status_label>("status_label"),
          field<&R::notice>("notice"),
      });
  return d;
}

// Gathers the overall verdict with its dimensions, history and freshness. The status limits set
// here apply to the overall verdict only; each nested record has its own descriptor with its own
// limits.
const RecordDescriptor& PublicModelDetection::descriptor() {
  using R = PublicModelDetection;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelDetection", {
                                  field<&R::status>("status").pattern_one_of(kDetectionStatuses),
                                  field<&R::status_label>("status_label"),
                                  field<&R::checked_at>("checked_at"),
                                  field<&R::summary>("summary"),
                                  field<&R::dimensions>("dimensions"),
                                  field<&R::history>("history"),
                                  field<&R::freshness>("freshness"),
                              });
  return d;
}

// Transport has a single accepted word, "SSE", so another transport needs a change here as well as
// in the code that fills the record.
const RecordDescriptor& PublicStreamingSupport::descriptor() {
  using R = PublicStreamingSupport;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicStreamingSupport",
      {
          field<&R::status>("status").pattern_one_of(
              {"pending", "verified", "failed", "unsupported", "not_applicable"}),
          field<&R::status_label>("status_label"),
          field<&R::transport>("transport").pattern_one_of({"SSE"}),
          field<&R::detail>("detail"),
      });
  return d;
}

// The status says what sort of price is shown, and shares only "pending" and "not_applicable" with
// the detection words. A detection status such as "passed" is therefore not valid here.
const RecordDescriptor& PublicModelPricing::descriptor() {
  using R = PublicModelPricing;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelPricing", {
                                field<&R::status>("status").pattern_one_of(
                                    {"pending", "reference", "quote", "not_applicable"}),
                                field<&R::status_label>("status_label"),
                                field<&R::items>("items"),
                                field<&R::source>("source"),
                                field<&R::updated_at>("updated_at"),
                                field<&R::note>("note"),
                            });
  return d;
}

// Selectable and recommended are fields of their own beside status, so a reader should use them
// rather than work them out from the status word.
const RecordDescriptor& PublicModelAvailability::descriptor() {
  using R = PublicModelAvailability;
  // The range for pause_threshold has 2 at both ends, which pins the field to one value: 2 fits, 1
  // and 3 do not. Changing the threshold where it is filled in means changing this range too.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelAvailability",
      {
          field<&R::status>("status").pattern_one_of(kAvailabilityStatuses),
          field<&R::status_label>("status_label"),
          field<&R::selectable>("selectable"),
          field<&R::recommended>("recommended"),
          field<&R::latest_failure_streak>("latest_failure_streak").has_default(),
          field<&R::pause_threshold>("pause_threshold").range(2, 2),
          field<&R::reason>("reason"),
          field<&R::policy_notice>("policy_notice"),
      });
  return d;
}

// Currency is fixed to "CNY", so the amounts cannot be labelled with another one. Token prices and
// media prices sit side by side as separate fields, with media_unit_label to name the unit of the
// latter.
const RecordDescriptor& PublicModelCommercial::descriptor() {
  using R = PublicModelCommercial;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelCommercial", {
                                   field<&R::currency>("currency").pattern_one_of({"CNY"}),
                                   field<&R::input_per_million>("input_per_million"),
                                   field<&R::output_per_million>("output_per_million"),
                                   field<&R::cache_read_per_million>("cache_read_per_million"),
                                   field<&R::cache_write_per_million>("cache_write_per_million"),
                                   field<&R::context_window_tokens>("context_window_tokens"),
                                   field<&R::media_unit_price>("media_unit_price"),
                                   field<&R::media_unit_label>("media_unit_label"),
                                   field<&R::cny_per_usd>("cny_per_usd"),
                                   field<&R::note>("note").has_default(),
                               });
  return d;
}

// The full catalogue entry, which preview_model_entry starts and the two apply steps then
// complete. Its own status uses the same words as the nested detection, but they are two fields,
// and code that changes one must see to the other.
const RecordDescriptor& PublicModel::descriptor() {
  using R = PublicModel;
  // "image", "video" and "multimodal" occur both in categories and in modality, from separate
  // literals. Adding a modality does not add a category, so extend both lists when both are meant.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModel", {
                         field<&R::code>("code"),
                         field<&R::name>("name"),
                         field<&R::provider>("provider"),
                         field<&R::logo>("logo"),
                         field<&R::trust_level>("trust_level")
                             .pattern_one_of({"preview", "connected", "enterprise"}),
                         field<&R::trust_label>("trust_label"),
                         field<&R::status>("status").pattern_one_of(kDetectionStatuses),
                         field<&R::status_label>("status_label"),
                         field<&R::summary>("summary"),
                         field<&R::categories>("categories")
                             .pattern_one_of({"coding", "reasoning", "general", "enterprise",
                                              "image", "video", "multimodal"}),
                         field<&R::facts>("facts"),
                         field<&R::prices>("prices"),
                         field<&R::tags>("tags"),
                         field<&R::data_sources>("data_sources"),
                         field<&R::detection>("detection"),
                         field<&R::streaming>("streaming"),
                         field<&R::pricing>("pricing"),
                         field<&R::availability>("availability"),
                         field<&R::missing_data_notice>("missing_data_notice"),
                         field<&R::cta_label>("cta_label"),
                         field<&R::cta_href>("cta_href"),
                         field<&R::provider_code>("provider_code").has_default(),
                         field<&R::trust_source>("trust_source")
                             .pattern_one_of({"official", "certified_third_party"})
                             .has_default(),
                         field<&R::trust_source_label>("trust_source_label").has_default(),
                         field<&R::modality>("modality")
                             .pattern_one_of({"text", "multimodal", "image", "video"})
                             .has_default(),
                         field<&R::commercial>("commercial"),
                     });
  return d;
}

// The accepted locale tags are the two full forms, so "en" is not valid here. The tag should come
// from locale_name after catalog_locale has settled the requested text, not from the request
// itself.
const RecordDescriptor& PublicModelCatalogResponse::descriptor() {
  using R = PublicModelCatalogResponse;
  // Format is a one-word vocabulary that acts as a version tag. A new version must change here
  // together with the code that writes it.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelCatalogResponse",
      {
          field<&R::format>("format").pattern_one_of({"tessaron-public-model-catalog-v1"}),
          field<&R::catalog_status>("catalog_status").pattern_one_of({"preview"}),
          field<&R::locale>("locale").pattern_one_of({"zh-CN", "en-US"}),
          field<&R::catalog_notice>("catalog_notice"),
          field<&R::detection_method_notice>("detection_method_notice"),
          field<&R::models>("models"),
      });
  return d;
}

// Holds only plain tallies with no rule between them. The names mix availability and freshness, so
// one model may count in more than one tally, and the numbers should not be assumed to add up to a
// total.
const RecordDescriptor& PublicModelStatusCounts::descriptor() {
  using R = PublicModelStatusCounts;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelStatusCounts", {
                                     field<&R::provider_models>("provider_models"),
                                     field<&R::recommended>("recommended"),
                                     field<&R::observing>("observing"),
                                     field<&R::paused>("paused"),
                                     field<&R::pending>("pending"),
                                     field<&R::fresh>("fresh"),
                                     field<&R::stale>("stale"),
                                     field<&R::unknown>("unknown"),
                                     field<&R::excluded_not_applicable>("excluded_not_applicable"),
                                 });
  return d;
}

// A flat row that takes fields from several parts of a model entry. The prefixes keep the two
// statuses apart: status in the availability record becomes availability_status here, and status
// in the freshness record becomes freshness_status.
const RecordDescriptor& PublicModelStatusItem::descriptor() {
  using R = PublicModelStatusItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelStatusItem",
      {
          field<&R::code>("code"),
          field<&R::name>("name"),
          field<&R::provider>("provider"),
          field<&R::availability_status>("availability_status")
              .pattern_one_of(kAvailabilityStatuses),
          field<&R::availability_label>("availability_label"),
          field<&R::selectable>("selectable"),
          field<&R::recommended>("recommended"),
          field<&R::freshness_status>("freshness_status").pattern_one_of(kFreshnessStatuses),
          field<&R::freshness_label>("freshness_label"),
          field<&R::age_seconds>("age_seconds"),
          field<&R::latest_checked_at>("latest_checked_at"),
          field<&R::latest_streak_status>("latest_streak_status").pattern_one_of(kStreakStatuses),
          field<&R::latest_streak_count>("latest_streak_count"),
          field<&R::sample_count>("sample_count"),
      });
  return d;
}

// Carries two different times: generated_at is the `now` passed to public_model_status, while
// latest_checked_at concerns the checks themselves. A recent answer can thus report old evidence.
const RecordDescriptor& PublicModelStatusResponse::descriptor() {
  using R = PublicModelStatusResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicModelStatusResponse",
      {
          field<&R::format>("format").pattern_one_of({"tessaron-public-model-status-v1"}),
          field<&R::locale>("locale").pattern_one_of({"zh-CN", "en-US"}),
          field<&R::generated_at>("generated_at"),
          field<&R::latest_checked_at>("latest_checked_at"),
          field<&R::counts>("counts"),
          field<&R::notice>("notice"),
          field<&R::models>("models"),
      });
  return d;
}

// Monthly and yearly prices are independent fields, so changing one does not move the other.
const RecordDescriptor& PublicPlan::descriptor() {
  using R = PublicPlan;
  // The sales status, access modes and seat limits are marked with defaults, unlike the fields
  // before them. No rule here compares min_seats with max_seats, so whoever fills a plan must keep
  // them in order.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicPlan", {
                        field<&R::code>("code"),
                        field<&R::eyebrow>("eyebrow"),
                        field<&R::name>("name"),
                        field<&R::summary>("summary"),
                        field<&R::monthly_price>("monthly_price"),
                        field<&R::yearly_price>("yearly_price"),
                        field<&R::billing_suffix>("billing_suffix"),
                        field<&R::features>("features"),
                        field<&R::featured>("featured"),
                        field<&R::cta_label>("cta_label"),
                        field<&R::cta_href>("cta_href"),
                        field<&R::sales_status>("sales_status")
                            .pattern_one_of({"available", "coming_soon"})
                            .has_default(),
                        field<&R::model_access_modes>("model_access_modes")
                            .pattern_one_of({"platform_credits", "hosted_byok", "local_client"})
                            .has_default(),
                        field<&R::min_seats>("min_seats").has_default(),
                        field<&R::max_seats>("max_seats").has_default(),
                    });
  return d;
}

// Uses its own format tag, distinct from the catalogue and status ones, so a reader can tell the
// three answers apart by that field alone.
const RecordDescriptor& PublicPlanCatalogResponse::descriptor() {
  using R = PublicPlanCatalogResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PublicPlanCatalogResponse",
      {
          field<&R::format>("format").pattern_one_of({"tessaron-public-plan-catalog-v1"}),
          field<&R::locale>("locale").pattern_one_of({"zh-CN", "en-US"}),
          field<&R::plans>("plans"),
      });
  return d;
}

}  // namespace tessaron::relay::services
