#pragma once

// The public model catalogue ("marketplace"), its status summary and the
// public plan price list. Pure: callers pass the evidence the relay holds
// (newest result, history summary and freshness per code) and every call
// builds the answer afresh from constant tables.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/record.hpp"
#include "relay/services/catalog/public_catalog_records.hpp"
#include "relay/services/model_detection/model_detection_records.hpp"

namespace tessaron::relay::services {

// The only model codes the relay shows, probes or lets users select, in the
// order the catalogue lists them.
inline constexpr std::array<std::string_view, 7> kPublicModelCodes = {
    "deepseek-v4-flash", "byok-deepseek-v4-flash",
    "deepseek-v4-pro",   "gpt-5.5",
    "gpt-5.6-sol",       "gpt-image-2",
    "seedance-2.0"};

constexpr const std::array<std::string_view, 7>& public_model_codes() { return kPublicModelCodes; }

enum class CatalogLocale { zh_cn, en_us };

// Exactly "en-US" is English; every other text, "en" included, is Chinese.
CatalogLocale catalog_locale(std::string_view locale);
std::string_view locale_name(CatalogLocale locale);

// Evidence is taken either as the typed value or as its stored JSON form; a
// JSON form that does not read as a valid value counts as missing.
using ResultEvidence = std::variant<ModelDetectionResult, protocol::JsonObject>;
using HistoryEvidence = std::variant<ModelDetectionHistorySummary, protocol::JsonObject>;
using FreshnessEvidence = std::variant<ModelDetectionFreshness, protocol::JsonObject>;

template <class Value>
using EvidenceByCode = std::map<std::string, Value, std::less<>>;

// Each map may be absent or lack codes.
struct ModelEvidence {
  std::optional<EvidenceByCode<ResultEvidence>> results;
  std::optional<EvidenceByCode<HistoryEvidence>> histories;
  std::optional<EvidenceByCode<FreshnessEvidence>> freshness;
};

PublicModelCatalogResponse public_model_catalog(std::string_view locale,
                                                const ModelEvidence& evidence = {});

// The entry whose code equals `code` trimmed and lower-cased; nothing for an
// empty or unknown code.
std::optional<PublicModel> public_model_detail(std::string_view code, std::string_view locale,
                                               const ModelEvidence& evidence = {});

// `now` is Unix seconds, written as `generated_at`.
PublicModelStatusResponse public_model_status(std::string_view locale,
                                              const ModelEvidence& evidence, std::int64_t now);

PublicPlanCatalogResponse public_plan_catalog(std::string_view locale);

// The three steps every entry goes through, in this order. Exposed so that a
// single entry can be followed from preview to its final terms.
//
// The entry as the static tables describe it, with no evidence; `code` is
// one of public_model_codes().
PublicModel preview_model_entry(std::string_view code, CatalogLocale locale);
// Lays a valid stored result over the entry. `history` may be null;
// `freshness` missing counts as fresh.
void apply_detection_evidence(PublicModel& entry, const ModelDetectionResult& result,
                              const ModelDetectionHistorySummary* history,
                              const std::optional<ModelDetectionFreshness>& freshness,
                              CatalogLocale locale);
// The entry's own commercial, pricing, trust and availability terms.
void apply_entry_terms(PublicModel& entry, CatalogLocale locale);

// The public reading of a history summary (null: none recorded).
PublicDetectionHistorySummary public_detection_history(const ModelDetectionHistorySummary* summary,
                                                       CatalogLocale locale);

}  // namespace tessaron::relay::services
