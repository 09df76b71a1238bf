/*
 * Builds the public model catalogue, model details, status list and plan catalogue by joining
 * fixed text tables with detection evidence handed in by the caller. Each model entry is made in
 * layers: preview_model_entry fills in pending values, apply_detection_evidence overwrites them
 * when a result can be read, and apply_entry_terms sets commercial terms and has the last word on
 * availability. The layers depend on that order, since later ones reuse or replace what earlier
 * ones wrote. The detail and status answers are drawn from the same built catalogue, so the three
 * agree for the same evidence. No state is kept between calls.
 */
#include "relay/services/catalog/public_catalog.hpp"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/ascii_text.hpp"
#include "relay/plans/product_catalogs.hpp"
#include "relay/services/catalog/public_catalog_texts.hpp"

namespace tessaron::relay::services {
namespace {

namespace texts = catalog_texts;
using texts::AvailabilityState;
using texts::Bilingual;

std::string str(std::string_view text) { return std::string(text); }

// Replaces each occurrence of a placeholder with its value: "{passed}/{samples}" with 2 and 3
// becomes "2/3". The pairs are applied in the order given, each to the text the previous ones
// left. Names the pattern lacks are ignored, so callers can pass more than a text uses. A name
// must not be empty, as it would match at each position.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(pattern);
  for (const auto& [name, value] : values) {
    for (std::size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + value.size())) {
      out.replace(at, name.size(), value);
    }
  }
  return out;
}

// The returned reference points into the table. A code without a row throws, so a public model
// code needs a row here and in the commercial terms, or building the whole catalogue fails.
const texts::EntryRow& entry_row(std::string_view code) {
  for (const auto& row : texts::entries()) {
    if (row.code == code) return row;
  }
  throw std::invalid_argument("not a public model code");
}

const texts::CommercialRow& commercial_row(std::string_view code) {
  for (const auto& row : texts::commercial_terms()) {
    if (row.code == code) return row;
  }
  throw std::invalid_argument("not a public model code");
}

// Returns null where the two lookups above throw, because the caller skips a dimension it has no
// row for.
const texts::DimensionRow* dimension_row(std::string_view category) {
  for (const auto& row : texts::dimensions()) {
    if (row.category == category) return &row;
  }
  return nullptr;
}

// The streak matters only to the {n} placeholder in the reason text; states whose reason has no
// such placeholder can leave it at 0. A state missing from the table is a programming error and
// throws.
PublicModelAvailability availability(AvailabilityState state, CatalogLocale locale,
                                     std::int64_t streak = 0) {
  for (const auto& row : texts::availability_states()) {
    if (row.state != state) continue;
    PublicModelAvailability out;
    out.status = row.status;
    out.status_label = row.label.in(locale);
    out.selectable = row.selectable;
    out.recommended = row.recommended;
    out.latest_failure_streak = streak;
    out.reason = fill(row.reason.in(locale), {{"{n}", std::to_string(streak)}});
    out.policy_notice = row.policy_notice.in(locale);
    return out;
  }
  throw std::logic_error("availability state without a row");
}

PublicDetectionFreshness public_freshness(const std::string& status, const std::string& reason,
                                          CatalogLocale locale) {
  const texts::FreshnessRow* chosen = nullptr;
  // The first match wins, and a row without a reason matches whatever reason is given. A row for
  // one particular reason therefore has to stand before the general row of the same status.
  for (const auto& row : texts::freshness_states()) {
    if (row.status != status) continue;
    if (row.reason && *row.reason != reason) continue;
    chosen = &row;
    break;
  }
  // A status with no matching row takes the last row, so the table must not be empty and its order
  // matters at the end too.
  if (chosen == nullptr) chosen = &texts::freshness_states().back();  // unknown
  PublicDetectionFreshness out;
  out.status = chosen->status;
  out.status_label = chosen->label.in(locale);
  out.detail = chosen->detail.in(locale);
  return out;
}

PublicModelSource source(std::string_view kind, std::string_view label,
                         std::optional<std::string> url, std::string_view note) {
  return {str(kind), str(label), std::move(url), str(note)};
}

// Host and path are joined as they are, without adding a slash, so the table rows have to supply
// it.
std::string page(const texts::EntryRow& row, std::string_view path) {
  return str(row.source_host) + str(path);
}

std::vector<std::string> localised(const std::vector<Bilingual>& items, CatalogLocale locale) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(str(item.in(locale)));
  return out;
}

// Half to even, in integers so that 2/3 and 1/8 cannot drift through a
// double: 67 and 12.
std::int64_t percent_half_even(std::int64_t passed, std::int64_t samples) {
  const std::int64_t scaled = passed * 100;
  std::int64_t q = scaled / samples;
  const std::int64_t r = scaled % samples;
  // Rounds up when the remainder is above half, or exactly half with an odd quotient. For 3 of 8,
  // 300 / 8 gives 37 with remainder 4; twice 4 equals 8 and 37 is odd, so the result is 38. The
  // number of samples must not be 0, which public_detection_history rules out before calling.
  if (2 * r > samples || (2 * r == samples && q % 2 != 0)) ++q;
  return q;
}

std::string whole_or_zero(const std::optional<std::int64_t>& value) {
  return std::to_string(value.value_or(0));
}

std::string dimension_detail(const DetectionDimension& dimension, const texts::DimensionRow& row,
                             const ModelDetectionResult& result, CatalogLocale locale) {
  if (dimension.status == "not_run") return str(texts::result_details().not_run.in(locale));
  // A status other than "not_run" and "failed" falls through to the passed text below.
  if (dimension.status == "failed") {
    return fill(texts::result_details().failed.in(locale),
                {{"{label}", str(row.label.in(locale))}, {"{code}", dimension.code}});
  }
  // Names the model the provider returned if there is one, then the one it listed, and the
  // requested name as a last resort.
  const std::string model =
      result.returned_model.value_or(result.listed_model.value_or(result.requested_model));
  // Measurements that are absent are written as 0 and not left as placeholders.
  return fill(row.passed_detail.in(locale),
              {{"{model}", model},
               {"{chunks}", std::to_string(result.stream.chunk_count)},
               {"{incremental}", std::to_string(result.stream.incremental_chunk_count)},
               {"{latency}", whole_or_zero(result.stream.first_chunk_latency_ms)},
               {"{input}", whole_or_zero(result.usage.input_tokens)},
               {"{output}", whole_or_zero(result.usage.output_tokens)}});
}

// Null both when no map was given and when the map lacks the code. The pointer refers into the
// caller's evidence and is valid as long as that map is unchanged.
template <class Value>
const Value* find_in(const std::optional<EvidenceByCode<Value>>& map, std::string_view code) {
  if (!map) return nullptr;
  const auto it = map->find(code);
  return it == map->end() ? nullptr : &it->second;
}

// Evidence arrives either as a typed record, which is copied, or as a JSON object, which goes
// through the parser. The two readers below follow the same pattern for history and freshness.
std::optional<ModelDetectionResult> read_result(const ResultEvidence* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* record = std::get_if<ModelDetectionResult>(value)) {
    return *record;
  }
  return parse_model_detection_result(std::get<protocol::JsonObject>(*value).get());
}

std::optional<ModelDetectionHistorySummary> read_history(const HistoryEvidence* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* record = std::get_if<ModelDetectionHistorySummary>(value)) return *record;
  return parse_model_detection_history(std::get<protocol::JsonObject>(*value).get());
}

std::optional<ModelDetectionFreshness> read_freshness(const FreshnessEvidence* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* record = std::get_if<ModelDetectionFreshness>(value)) return *record;
  return parse_model_detection_freshness(std::get<protocol::JsonObject>(*value).get());
}

// Decides wording alone: the entries named here get the verification-pending source label and the
// integration-candidate trust label in apply_entry_terms.
bool is_openai_entry(std::string_view code) {
  return code == "gpt-5.5" || code == "gpt-5.6-sol" || code == "gpt-image-2";
}

PublicModel build_entry(std::string_view code, CatalogLocale locale,
                        const ModelEvidence& evidence) {
  PublicModel entry = preview_model_entry(code, locale);
  // History and freshness are looked at only beside a readable result. A model that has a history
  // but no result keeps the pending preview, with its empty history and unknown freshness.
  if (const auto result = read_result(find_in(evidence.results, code))) {
    const auto history = read_history(find_in(evidence.histories, code));
    const auto freshness = read_freshness(find_in(evidence.freshness, code));
    apply_detection_evidence(entry, *result, history ? &*history : nullptr, freshness, locale);
  }
  // Runs with or without evidence, and after it, because it may replace the availability and
  // labels the evidence step chose.
  apply_entry_terms(entry, locale);
  return entry;
}

}  // namespace

// The match is exact: "en", "EN-US" and an empty text all give zh-CN.
CatalogLocale catalog_locale(std::string_view locale) {
  return locale == "en-US" ? CatalogLocale::en_us : CatalogLocale::zh_cn;
}

// The responses report this name, so a caller that asked for an unsupported locale sees which one
// was used.
std::string_view locale_name(CatalogLocale locale) {
  return locale == CatalogLocale::en_us ? "en-US" : "zh-CN";
}

PublicDetectionHistorySummary public_detection_history(const ModelDetectionHistorySummary* summary,
                                                       CatalogLocale locale) {
  const auto& t = texts::history();
  PublicDetectionHistorySummary out;
  // A null summary and one without samples read alike. Leaving here also keeps a zero sample count
  // away from the division in percent_half_even.
  if (summary == nullptr || summary->sample_count <= 0) {
    out.low_sample = true;
    out.status_label = t.none_label.in(locale);
    out.notice = t.none_notice.in(locale);
    return out;
  }
  out.sample_count = summary->sample_count;
  out.passed_count = summary->passed_count;
  out.failed_count = summary->failed_count;
  out.observed_pass_ratio = summary->observed_pass_ratio;
  out.low_sample = summary->low_sample;
  out.latest_streak_status = summary->latest_streak_status;
  out.latest_streak_count = summary->latest_streak_count;
  out.latest_checked_at = summary->latest_checked_at;
  out.median_first_chunk_latency_ms = summary->median_first_chunk_latency_ms;
  const std::string passed = std::to_string(summary->passed_count);
  const std::string samples = std::to_string(summary->sample_count);
  // Without a ratio the label gives the bare counts, such as 2 of 3, and no percentage.
  if (!summary->observed_pass_ratio) {
    out.status_label =
        fill(t.low_sample_label.in(locale), {{"{passed}", passed}, {"{samples}", samples}});
  } else {
    // Worked out from the counts again and not from the stored ratio, which serves here only to
    // tell whether a percentage may be shown.
    const std::int64_t percent = percent_half_even(summary->passed_count, summary->sample_count);
    out.status_label = fill(
        t.percent_label.in(locale),
        {{"{passed}", passed}, {"{samples}", samples}, {"{percent}", std::to_string(percent)}});
  }
  out.notice = t.notice.in(locale);
  return out;
}

// Gives a complete entry that is valid without evidence: its checks, streaming and pricing are
// pending. The later steps overwrite parts of it and leave the rest, so a field they do not touch
// keeps the text set here.
PublicModel preview_model_entry(std::string_view code, CatalogLocale locale) {
  const texts::EntryRow& row = entry_row(code);
  const texts::PreviewTexts& p = texts::preview();
  const std::string provider_page = page(row, row.source_path.in(locale));
  PublicModel entry;
  entry.code = row.code;
  entry.name = row.name.in(locale);
  entry.provider = row.provider;
  entry.logo = row.logo;
  entry.trust_level = "preview";
  entry.trust_label = p.trust_label.in(locale);
  entry.status = "pending";
  entry.status_label = p.detection_status_label.in(locale);
  entry.summary = row.summary.in(locale);
  for (std::string_view category : row.categories) entry.categories.push_back(str(category));
  // The order matters: apply_detection_evidence keeps the first two facts and replaces the third
  // with the time of the latest check.
  entry.facts = {
      {str(p.catalog_status_fact.in(locale)), str(p.catalog_status_value.in(locale))},
      {str(p.task_focus_fact.in(locale)), str(row.focus.in(locale))},
      {str(p.live_checks_fact.in(locale)), str(p.live_checks_value.in(locale))},
  };
  entry.prices = localised(p.pricing_items, locale);

  entry.streaming.status = "pending";
  entry.streaming.status_label = p.streaming_label.in(locale);
  entry.streaming.detail = p.streaming_detail.in(locale);

  entry.pricing.status = "pending";
  entry.pricing.status_label = p.pricing_label.in(locale);
  entry.pricing.items = entry.prices;
  entry.pricing.source = source("provider_documentation", row.source_label.in(locale),
                                provider_page, p.pricing_source_note.in(locale));
  entry.pricing.note = p.pricing_note.in(locale);

  entry.tags = {entry.streaming.status_label, entry.pricing.status_label};
  // The evidence step appends its two sources to these, so configuration and documentation stay
  // first in the list.
  entry.data_sources = {
      source("platform_configuration", p.configuration_source_label.in(locale), std::nullopt,
             p.configuration_source_note.in(locale)),
      source("provider_documentation", row.source_label.in(locale), provider_page,
             p.provider_source_note.in(locale)),
  };

  entry.detection.status = "pending";
  entry.detection.status_label = p.detection_status_label.in(locale);
  entry.detection.summary = p.detection_summary.in(locale);
  // One pending row for each dimension in the table, so the entry shows what will be checked
  // before a probe has run.
  for (const auto& dimension : texts::dimensions()) {
    entry.detection.dimensions.push_back(
        {str(dimension.public_code), str(dimension.label.in(locale)), "pending",
         str(p.pending_dimension_label.in(locale)), str(dimension.pending_detail.in(locale))});
  }
  entry.detection.history = public_detection_history(nullptr, locale);
  entry.detection.freshness = public_freshness("unknown", "no_result", locale);

  entry.availability = availability(AvailabilityState::awaiting_verification, locale);
  entry.missing_data_notice = p.missing_data_notice.in(locale);
  entry.cta_label = p.call_to_action.in(locale);
  entry.cta_href = texts::kCallToActionHref;
  return entry;
}

namespace {

PublicDetectionFreshness evidence_freshness(const std::optional<ModelDetectionFreshness>& freshness,
                                            CatalogLocale locale) {
  // Without a readable freshness the result is judged on its own: only a
  // stated window can withdraw a recommendation.
  PublicDetectionFreshness public_fresh;
  // The public status comes from the matched table row, not straight from the evidence. A status
  // the table does not know takes the last row, so a passed result beside it does not count as
  // current.
  if (freshness) {
    public_fresh = public_freshness(freshness->status, freshness->reason, locale);
    public_fresh.age_seconds = freshness->age_seconds;
    public_fresh.max_age_seconds = freshness->max_age_seconds;
    public_fresh.valid_until = freshness->valid_until;
  } else {
    public_fresh = public_freshness("fresh", "within_window", locale);
    public_fresh.age_seconds = 0;
  }
  return public_fresh;
}

// The public rows of the result's dimensions, and the streaming dimension
// with its detail, which the streaming verdict is drawn from.
std::vector<PublicDetectionDimension> public_dimensions(
    const ModelDetectionResult& result, bool stale_passed, CatalogLocale locale,
    const DetectionDimension*& streaming_dimension, std::string& streaming_detail) {
  const auto& labels = texts::dimension_status_labels();
  std::vector<PublicDetectionDimension> dimensions;
  for (const DetectionDimension& dimension : result.dimensions) {
    const texts::DimensionRow* row = dimension_row(dimension.category);
    if (row == nullptr) continue;  // a valid result only holds the four categories
    PublicDetectionDimension out;
    out.code = row->public_code;
    out.label = row->label.in(locale);
    // Once a passed result has gone stale, its rows all read as expired, whatever each one
    // measured.
    if (stale_passed) {
      out.status = "pending";
      out.status_label = labels.expired.in(locale);
    } else if (dimension.status == "passed" || dimension.status == "failed") {
      out.status = dimension.status;
      out.status_label = (dimension.status == "passed" ? labels.passed : labels.failed).in(locale);
    } else {
      out.status = "pending";
      out.status_label = labels.not_run.in(locale);
    }
    // The detail follows the dimension's own status even when the row is shown as expired, so the
    // old measurements stay readable.
    out.detail = dimension_detail(dimension, *row, result, locale);
    // The first streaming dimension is the one used. The pointer refers into result.dimensions, so
    // the result has to outlive its use by the caller.
    if (dimension.category == "true_streaming" && streaming_dimension == nullptr) {
      streaming_dimension = &dimension;
      streaming_detail = out.detail;
    }
    dimensions.push_back(std::move(out));
  }
  return dimensions;
}

// Recommends a current pass, asks for a new probe after a stale one, and otherwise treats the
// result as failed and lets the failure streak decide. The caller never sets both flags.
void apply_detection_availability(PublicModel& entry, const ModelDetectionHistorySummary* history,
                                  bool current, bool stale_passed, CatalogLocale locale) {
  if (stale_passed) {
    entry.availability = availability(AvailabilityState::awaiting_new_probe, locale);
  } else if (current) {
    entry.availability = availability(AvailabilityState::recommended, locale);
  } else {
    // The result at hand is itself one failure, so the streak starts at 1 and a smaller count
    // cannot lower it. A history whose latest streak is not a failing one is ignored. A streak of
    // 1 puts the model under observation; 2 or more pauses its selection.
    std::int64_t streak = 1;
    if (history != nullptr && history->latest_streak_status == "failed") {
      streak = std::max<std::int64_t>(history->latest_streak_count, 1);
    }
    entry.availability = availability(
        streak >= 2 ? AvailabilityState::selection_paused : AvailabilityState::under_observation,
        locale, streak);
  }
}

void apply_streaming_evidence(PublicModel& entry, bool current, bool stale_passed,
                              const DetectionDimension* streaming_dimension,
                              const std::string& streaming_detail, CatalogLocale locale) {
  const auto& st = texts::streaming();
  // Verified needs the whole result to be current, not just this dimension to have passed. If
  // streaming passed but another check failed the result, the streaming verdict stays pending.
  if (current && streaming_dimension != nullptr && streaming_dimension->status == "passed") {
    entry.streaming.status = "verified";
    entry.streaming.status_label = st.verified.in(locale);
  } else if (streaming_dimension != nullptr && streaming_dimension->status == "failed") {
    entry.streaming.status = "failed";
    entry.streaming.status_label = st.failed.in(locale);
  } else {
    entry.streaming.status = "pending";
    entry.streaming.status_label = (stale_passed ? st.stale_pending : st.pending).in(locale);
  }
  // The measured detail is shown even when the verdict is pending; the fixed text stands in only
  // when the result has no streaming dimension.
  entry.streaming.detail =
      streaming_dimension != nullptr ? streaming_detail : str(st.no_evidence_detail.in(locale));
}

}  // namespace

// Expects an entry fresh from preview_model_entry, since it keeps two of that entry's facts and
// appends to its sources. Applying it twice would add the evidence sources a second time.
void apply_detection_evidence(PublicModel& entry, const ModelDetectionResult& result,
                              const ModelDetectionHistorySummary* history,
                              const std::optional<ModelDetectionFreshness>& freshness,
                              CatalogLocale locale) {
  const PublicDetectionFreshness public_fresh = evidence_freshness(freshness, locale);

  // Three cases cover each result: a pass that is fresh, a pass that is not, and everything else,
  // which takes the failed column. Freshness therefore makes no difference to the case chosen for
  // a failed result.
  const bool passed = result.status == "passed";
  const bool current = passed && public_fresh.status == "fresh";
  const bool stale_passed = passed && !current;
  const texts::EvidenceTexts& ev = texts::evidence();
  const texts::EvidenceColumn& column =
      current ? ev.current : (stale_passed ? ev.stale_passed : ev.failed);

  // Both are filled in by public_dimensions and read by the streaming step further down, so the
  // rows have to be built first.
  const DetectionDimension* streaming_dimension = nullptr;
  std::string streaming_detail;
  auto dimensions =
      public_dimensions(result, stale_passed, locale, streaming_dimension, streaming_detail);

  entry.detection.status = column.status;
  entry.detection.status_label = column.detection_label.in(locale);
  entry.detection.summary = column.summary.in(locale);
  entry.detection.checked_at = result.checked_at;
  entry.detection.dimensions = std::move(dimensions);
  entry.detection.history = public_detection_history(history, locale);
  entry.detection.freshness = public_fresh;

  apply_detection_availability(entry, history, current, stale_passed, locale);
  apply_streaming_evidence(entry, current, stale_passed, streaming_dimension, streaming_detail,
                           locale);

  const auto& sources = texts::evidence_sources();
  entry.data_sources.push_back(source("active_detection", sources.active_label.in(locale),
                                      std::nullopt, sources.active_note.in(locale)));
  // Reuses the notice of the history block, which has to be set by this point.
  entry.data_sources.push_back(source("observed_detection_history",
                                      sources.history_label.in(locale), std::nullopt,
                                      entry.detection.history.notice));
  // Drops the preview's live-checks fact, so that the time of the latest check takes its place as
  // the third.
  entry.facts.resize(2);
  entry.facts.push_back(
      {str(texts::entry_terms().latest_detection_fact.in(locale)), result.checked_at});

  entry.trust_level = column.trust_level;
  entry.trust_label = column.trust_label.in(locale);
  entry.status = column.status;
  entry.status_label = entry.detection.status_label;
  entry.missing_data_notice = column.missing_data_notice.in(locale);
  // Has to follow the availability and streaming steps, whose labels it copies. Pricing still
  // carries the pending label, as evidence says nothing about prices.
  entry.tags = {entry.availability.status_label, entry.streaming.status_label,
                str(texts::preview().pricing_label.in(locale))};
}

// The last layer. It looks up its rows by the entry's own code, so the code must already be set,
// and it writes over earlier labels where the model's terms call for other ones.
void apply_entry_terms(PublicModel& entry, CatalogLocale locale) {
  const texts::EntryRow& row = entry_row(entry.code);
  const texts::CommercialRow& terms = commercial_row(entry.code);
  const texts::EntryTermTexts& t = texts::entry_terms();

  entry.provider_code = row.provider_code;
  entry.modality = row.modality;
  entry.commercial = PublicModelCommercial{};
  entry.commercial.input_per_million = terms.input_per_million;
  entry.commercial.output_per_million = terms.output_per_million;
  entry.commercial.cache_read_per_million = terms.cache_read_per_million;
  entry.commercial.context_window_tokens = terms.context_window_tokens;
  // Left unset for a model whose terms name no media unit.
  if (terms.media_unit_label) entry.commercial.media_unit_label = str(*terms.media_unit_label);
  entry.commercial.note = terms.note.in(locale);
  entry.trust_source = "official";

  const bool own_key = entry.code == "byok-deepseek-v4-flash";
  const bool openai = is_openai_entry(entry.code);
  entry.trust_source_label =
      (own_key ? t.account_private : (openai ? t.verification_pending : t.official)).in(locale);

  if (!row.reference_prices.empty()) {
    // Only the pricing block changes: the price items and tags keep the
    // pending texts the earlier steps gave them.
    const auto& ref = texts::reference_pricing();
    entry.pricing.status = "reference";
    entry.pricing.status_label = ref.label.in(locale);
    entry.pricing.items = localised(row.reference_prices, locale);
    entry.pricing.source = source("provider_documentation", row.source_label.in(locale),
                                  page(row, ref.path), ref.source_note.in(locale));
    entry.pricing.updated_at = str(ref.updated_at);
    entry.pricing.note = ref.note.in(locale);
  }
  // Replaces the trust label chosen from the evidence, while the trust level beside it stays as it
  // was.
  if (openai) entry.trust_label = t.integration_candidate.in(locale);

  // Stands after the reference prices so that it wins over them if a row has both. The price items
  // and tags are rewritten here as well, because the preview filled them with pending texts.
  if (own_key) {
    const auto& own = texts::own_key_pricing();
    entry.pricing.status = "not_applicable";
    entry.pricing.status_label = own.label.in(locale);
    entry.pricing.items = {str(own.item.in(locale))};
    entry.pricing.source = source("platform_configuration", own.source_label.in(locale),
                                  std::nullopt, own.source_note.in(locale));
    // Clears the date that the reference block may have set, as it would not belong to the pricing
    // given here.
    entry.pricing.updated_at.reset();
    entry.pricing.note = own.note.in(locale);
    entry.prices = entry.pricing.items;
    entry.tags = {entry.streaming.status_label, entry.pricing.status_label};
    entry.trust_label = t.own_key_trust_label.in(locale);
    entry.missing_data_notice = t.own_key_missing_data_notice.in(locale);
    // Replaces the availability drawn from evidence, so a failed or passed probe does not change
    // how this entry can be selected. The detection block still shows the evidence.
    entry.availability = availability(AvailabilityState::own_key, locale);
    entry.status_label = t.own_key_status_label.in(locale);
    entry.cta_label = t.own_key_call_to_action.in(locale);
  } else if (entry.code != "deepseek-v4-flash") {
    // Applies to the remaining codes whatever their evidence says, so deepseek-v4-flash alone
    // keeps the availability found by detection. The status, trust level and detection block are
    // left alone; the availability and the two labels change. The tags are not rebuilt and keep
    // the labels from the earlier steps.
    entry.availability = availability(AvailabilityState::under_maintenance, locale);
    entry.status_label = t.under_maintenance.in(locale);
    entry.cta_label = t.under_maintenance.in(locale);
  }
}

// Entries come out in the order of public_model_codes. A throw for one code ends the whole call,
// so there is no partial catalogue.
PublicModelCatalogResponse public_model_catalog(std::string_view locale_text,
                                                const ModelEvidence& evidence) {
  const CatalogLocale locale = catalog_locale(locale_text);
  const auto& notices = texts::catalog_notices();
  PublicModelCatalogResponse out;
  out.locale = locale_name(locale);
  out.catalog_notice = notices.catalog_notice.in(locale);
  out.detection_method_notice = notices.detection_method_notice.in(locale);
  for (std::string_view code : public_model_codes()) {
    out.models.push_back(build_entry(code, locale, evidence));
  }
  return out;
}

std::optional<PublicModel> public_model_detail(std::string_view code, std::string_view locale,
                                               const ModelEvidence& evidence) {
  // Surrounding blanks and letter case do not matter: " GPT-5.5 " finds gpt-5.5. A blank code is
  // turned away before the catalogue is built.
  const std::string wanted = protocol::ascii_lower(protocol::ascii_trim(code));
  if (wanted.empty()) return std::nullopt;
  // The loop binds to a member of the returned temporary, which keeps the whole response alive
  // until the loop ends. Moving the entry out is therefore fine, as nothing else uses that
  // response.
  for (PublicModel& model : public_model_catalog(locale, evidence).models) {
    if (model.code == wanted) return std::move(model);
  }
  return std::nullopt;
}

// Condenses the catalogue to one line for each model, with totals. The caller supplies the time,
// which is used for generated_at alone; the ages come from the evidence.
PublicModelStatusResponse public_model_status(std::string_view locale_text,
                                              const ModelEvidence& evidence, std::int64_t now) {
  const CatalogLocale locale = catalog_locale(locale_text);
  PublicModelStatusResponse out;
  out.locale = locale_name(locale);
  out.generated_at = now;
  out.notice = texts::status_notice().in(locale);
  for (const PublicModel& model : public_model_catalog(locale_text, evidence).models) {
    const PublicModelAvailability& a = model.availability;
    // Such an entry is counted apart and left out of the list, so provider_models equals the
    // number of listed models.
    if (a.status == "not_applicable") {
      ++out.counts.excluded_not_applicable;
      continue;
    }
    ++out.counts.provider_models;
    // An availability status outside these four still counts in provider_models, so the four
    // totals need not add up to it.
    if (a.status == "available") ++out.counts.recommended;
    if (a.status == "degraded") ++out.counts.observing;
    if (a.status == "unavailable") ++out.counts.paused;
    if (a.status == "pending") ++out.counts.pending;
    const PublicDetectionFreshness& f = model.detection.freshness;
    // Freshness is counted independently of availability: a model with a fresh result can also
    // count as paused or pending.
    if (f.status == "fresh") ++out.counts.fresh;
    if (f.status == "stale") ++out.counts.stale;
    if (f.status == "unknown") ++out.counts.unknown;

    PublicModelStatusItem item;
    item.code = model.code;
    item.name = model.name;
    item.provider = model.provider;
    item.availability_status = a.status;
    item.availability_label = a.status_label;
    item.selectable = a.selectable;
    item.recommended = a.recommended;
    item.freshness_status = f.status;
    item.freshness_label = f.status_label;
    item.age_seconds = f.age_seconds;
    // The time of the result shown takes precedence over the one in the history summary.
    item.latest_checked_at = model.detection.checked_at ? model.detection.checked_at
                                                        : model.detection.history.latest_checked_at;
    item.latest_streak_status = model.detection.history.latest_streak_status;
    item.latest_streak_count = model.detection.history.latest_streak_count;
    item.sample_count = model.detection.history.sample_count;
    // Every check time shares one ISO 8601 form, so text order is time order.
    if (item.latest_checked_at &&
        (!out.latest_checked_at || *item.latest_checked_at > *out.latest_checked_at)) {
      out.latest_checked_at = item.latest_checked_at;
    }
    out.models.push_back(std::move(item));
  }
  return out;
}

PublicPlanCatalogResponse public_plan_catalog(std::string_view locale_text) {
  const CatalogLocale locale = catalog_locale(locale_text);
  PublicPlanCatalogResponse out;
  out.locale = locale_name(locale);
  for (const texts::PlanRow& row : texts::plans()) {
    PublicPlan plan;
    plan.code = row.code;
    plan.eyebrow = row.eyebrow.in(locale);
    plan.name = row.name.in(locale);
    plan.summary = row.summary.in(locale);
    plan.monthly_price = row.monthly_price;
    plan.yearly_price = row.yearly_price;
    plan.billing_suffix = row.billing_suffix.in(locale);
    // Features are separate lists for the two languages, so they need not have the same length or
    // order.
    const auto& features = locale == CatalogLocale::en_us ? row.features_en_us : row.features_zh_cn;
    for (std::string_view feature : features) plan.features.push_back(str(feature));
    plan.featured = row.featured;
    plan.cta_label = row.cta_label.in(locale);
    plan.cta_href = texts::kCallToActionHref;
    // Sales terms are kept in another table and joined by plan code. A plan without a row there is
    // still listed, with the default sales fields. The search does not stop at a match, so a
    // second row for the same code would add its access modes and overwrite the other values;
    // codes should be unique there.
    for (const plans::PlanSalesMetadata& sales : plans::PLAN_SALES_METADATA) {
      if (sales.plan_code != row.plan_code) continue;
      plan.sales_status = sales.sales_status;
      for (std::string_view mode : sales.model_access_modes) {
        plan.model_access_modes.push_back(str(mode));
      }
      plan.min_seats = sales.min_seats;
      plan.max_seats = sales.max_seats;
    }
    out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace tessaron::relay::services
