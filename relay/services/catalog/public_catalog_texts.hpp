/*
 * Declares the row types and accessors through which the catalogue gets its fixed texts. A caller
 * takes a table by reference, finds the row by its key, picks the language with Bilingual::in()
 * and then fills in the marks in braces that some texts contain. The rows hold views, not strings,
 * so whatever they point to has to outlive them; text put together at run time must not be stored
 * in them. The structs are filled by position, so reordering members here means reordering the
 * data as well.
 */
#pragma once

// Every fixed text of the public catalogue, in both locales, one table per
// table of the product's catalogue definition. Only public_catalog.cpp reads
// these.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "relay/services/catalog/public_catalog.hpp"

namespace tessaron::relay::services::catalog_texts {

struct Bilingual {
  std::string_view en_us;
  std::string_view zh_cn;
  // Chinese is the fallback: a locale other than en_us gets zh_cn, including one added to the enum
  // later. The result is a view, so code that fills in marks has to make its own string first.
  std::string_view in(CatalogLocale locale) const {
    return locale == CatalogLocale::en_us ? en_us : zh_cn;
  }
};

struct EntryRow {
  std::string_view code;
  Bilingual name;
  std::string_view provider;
  std::string_view provider_code;
  std::string_view logo;
  std::vector<std::string_view> categories;
  std::string_view modality;
  Bilingual focus;
  Bilingual source_label;
  // Kept apart from source_path because the path can differ by language while the host does not.
  std::string_view source_host;
  Bilingual source_path;
  Bilingual summary;
  // The reference price items of entries with official pricing; empty for
  // the others.
  std::vector<Bilingual> reference_prices;
};

struct CommercialRow {
  std::string_view code;
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> cache_read_per_million;
  std::optional<std::int64_t> context_window_tokens;
  // Can be set while the prices are empty: it names the unit of sale, such as an image or a
  // second, and not an amount.
  std::optional<std::string_view> media_unit_label;
  Bilingual note;
};

struct PreviewTexts {
  Bilingual trust_label;
  Bilingual catalog_status_fact;
  Bilingual catalog_status_value;
  Bilingual task_focus_fact;
  Bilingual live_checks_fact;
  Bilingual live_checks_value;
  Bilingual detection_status_label;
  Bilingual detection_summary;
  Bilingual pending_dimension_label;
  Bilingual streaming_label;
  Bilingual streaming_detail;
  Bilingual pricing_label;
  // The one list among the single texts; its length may change without touching the struct.
  std::vector<Bilingual> pricing_items;
  Bilingual pricing_source_note;
  Bilingual pricing_note;
  Bilingual configuration_source_label;
  Bilingual configuration_source_note;
  Bilingual provider_source_note;
  Bilingual missing_data_notice;
  Bilingual call_to_action;
};

struct DimensionRow {
  std::string_view category;  // the probe's
  std::string_view public_code;
  Bilingual label;
  Bilingual pending_detail;
  Bilingual passed_detail;  // filled in from the stored result
};

// Texts for a dimension that has a result but did not pass; the passed text comes from the
// dimension's own row.
struct ResultDetailTexts {
  Bilingual not_run;
  Bilingual failed;  // {label}, {code}
};

struct DimensionStatusLabels {
  Bilingual passed;
  Bilingual failed;
  Bilingual not_run;
  Bilingual expired;
};

struct EvidenceColumn {
  std::string_view status;
  std::string_view trust_level;
  Bilingual detection_label;
  Bilingual trust_label;
  Bilingual summary;
  Bilingual missing_data_notice;
};

struct EvidenceTexts {
  EvidenceColumn current;
  EvidenceColumn stale_passed;
  EvidenceColumn failed;
};

struct StreamingTexts {
  Bilingual verified;
  Bilingual failed;
  Bilingual stale_pending;
  Bilingual pending;
  Bilingual no_evidence_detail;
};

struct EvidenceSourceTexts {
  Bilingual active_label;
  Bilingual active_note;
  Bilingual history_label;
};

// Finer than the published status, which repeats between states. A new value needs a row in
// availability_states(), because the compiler does not notice a missing one.
enum class AvailabilityState {
  awaiting_verification,
  recommended,
  awaiting_new_probe,
  under_observation,
  selection_paused,
  under_maintenance,
  own_key,
};

struct AvailabilityRow {
  AvailabilityState state;
  std::string_view status;
  Bilingual label;
  bool selectable;
  bool recommended;
  Bilingual reason;  // {n} in the paused state
  Bilingual policy_notice;
};

// The reason is part of the key: several rows share the status stale and differ in nothing else
// that could be searched for.
struct FreshnessRow {
  std::string_view status;
  std::optional<std::string_view> reason;  // a stale row's reason; none for the others
  Bilingual label;
  Bilingual detail;
};

// The label depends on the number of samples: none, too few for a percentage, or enough.
struct HistoryTexts {
  Bilingual none_label;
  Bilingual none_notice;
  Bilingual low_sample_label;  // {passed}, {samples}
  Bilingual percent_label;     // {passed}, {samples}, {percent}
  Bilingual notice;
};

struct ReferencePricingTexts {
  Bilingual label;
  // A single view, unlike EntryRow::source_path, so both languages lead to the same page.
  std::string_view path;
  Bilingual source_note;
  std::string_view updated_at;
  Bilingual note;
};

struct OwnKeyPricingTexts {
  Bilingual label;
  Bilingual item;
  Bilingual source_label;
  Bilingual source_note;
  Bilingual note;
};

struct CatalogNotices {
  Bilingual catalog_notice;
  Bilingual detection_method_notice;
};

struct EntryTermTexts {
  Bilingual official;
  Bilingual verification_pending;
  Bilingual account_private;
  Bilingual integration_candidate;
  Bilingual own_key_trust_label;
  Bilingual own_key_missing_data_notice;
  Bilingual own_key_status_label;
  Bilingual own_key_call_to_action;
  Bilingual under_maintenance;
  Bilingual latest_detection_fact;
};

// The prices are display text with their currency sign. The code is the published name and
// plan_code the internal one, for example pro and user_pro, so a lookup with the wrong one finds
// nothing.
struct PlanRow {
  std::string_view code;
  std::string_view plan_code;  // the plan whose sales metadata completes it
  Bilingual eyebrow;
  Bilingual name;
  std::string_view monthly_price;
  std::string_view yearly_price;
  Bilingual billing_suffix;
  bool featured;
  Bilingual cta_label;
  Bilingual summary;
  std::vector<std::string_view> features_en_us;
  std::vector<std::string_view> features_zh_cn;
};

// The accessors return references to objects that last for the whole run. Callers can keep the
// reference and need not copy the rows.
const std::vector<EntryRow>& entries();
const std::vector<CommercialRow>& commercial_terms();
const PreviewTexts& preview();
const std::vector<DimensionRow>& dimensions();
const ResultDetailTexts& result_details();
const DimensionStatusLabels& dimension_status_labels();
const EvidenceTexts& evidence();
const StreamingTexts& streaming();
const EvidenceSourceTexts& evidence_sources();
const std::vector<AvailabilityRow>& availability_states();
const std::vector<FreshnessRow>& freshness_states();
const HistoryTexts& history();
const ReferencePricingTexts& reference_pricing();
const OwnKeyPricingTexts& own_key_pricing();
const CatalogNotices& catalog_notices();
const EntryTermTexts& entry_terms();
const std::vector<PlanRow>& plans();
// Declared inline, so the sources that include this header share one definition of it.
inline constexpr std::string_view kCallToActionHref = "/user-login";
const Bilingual& status_notice();

}  // namespace tessaron::relay::services::catalog_texts
