/*
 * Holds the catalogue's wording and fixed figures as tables that are built on first use and handed
 * out by const reference. Each accessor wraps a function-local static: the first call builds it,
 * once even when threads race to it, and later calls return the same object. Rows carry the keys
 * by which they can be found, such as a model code, a state or a status with its reason. Nothing
 * here picks a locale or fills a placeholder: texts leave in both languages, with marks such as
 * {n} still in them. The strings are literals, so views into them stay valid for the whole run.
 */
#include "relay/services/catalog/public_catalog_texts.hpp"

namespace tessaron::relay::services::catalog_texts {
namespace {

// The hosts end without a slash and the paths in the tables begin with one, so a host and a path
// joined directly have exactly one slash between them. A trailing slash added here would double
// it.
constexpr std::string_view kDeepSeekDocs = "https://api-docs.deepseek.com";
constexpr std::string_view kOpenAiDocs = "https://platform.openai.com";
constexpr std::string_view kVolcengineDocs = "https://www.volcengine.com";

// Pairs that more than one row needs are kept once, so that an edit reaches all their users. As
// compile-time constants they are ready before the first table is built, whichever accessor is
// called first.
constexpr Bilingual kCodingReasoning{"Coding and reasoning", "编程与推理"};
constexpr Bilingual kDeepSeekPricingLabel{"DeepSeek official models and pricing",
                                          "DeepSeek 官方模型与价格"};
constexpr Bilingual kOpenAiCatalogLabel{"OpenAI model catalog (verification pending)",
                                        "OpenAI 模型目录（待核对）"};
// The path is the same in both languages, but source_path is a Bilingual, so it is given twice.
constexpr Bilingual kOpenAiModelsPath{"/docs/models", "/docs/models"};
// Shared by three entries, one of them an image model, so the wording must not name a model or a
// modality.
constexpr Bilingual kOpenAiSummary{
    "OpenAI integration candidate; official listing, Tessaron route, native streaming, and "
    "pricing remain to be verified.",
    "OpenAI 模型接入项；官网目录、Tessaron 路由、真实流式和价格仍待核对。"};
// Shared by a text model and a video model of different providers; wording that fits just one of
// them belongs in that entry's own row.
constexpr Bilingual kOfficialCatalogSummary{
    "Official catalog entry; Tessaron route, native streaming, and price checks are pending.",
    "模型名称已按官网目录核对；Tessaron 路由、真实流式和价格仍待验证。"};
// Serves both as the pricing label in preview() and as the note of the commercial rows that have
// no prices yet. Rewording it changes both places.
constexpr Bilingual kPriceAwaitingSync{"Price awaiting sync", "价格待同步"};
// Quotes the exchange rate as text. The rate is also the default of cny_per_usd and is worked into
// the figures of commercial_terms(), so a new rate has to be carried into all three.
constexpr Bilingual kDeepSeekConvertedNote{"DeepSeek official USD price converted at 7.2 CNY/USD.",
                                           "DeepSeek 官网美元价按 7.2 汇率换算。"};
// Labels the stale_passed column of evidence() twice, as detection label and as trust label, and
// also every stale row of freshness_states(). The reader therefore sees one label for expired
// evidence, while the detail text tells the causes apart.
constexpr Bilingual kEvidenceExpired{"Evidence expired", "检测已过期"};
// Used by the availability row and by entry_terms(), so a model under maintenance carries the same
// label in both.
constexpr Bilingual kUnderMaintenance{"Under maintenance", "维护中"};
constexpr Bilingual kHistoryNotice{
    "Irregular point-in-time probes for the latest consistent target; not uptime or an SLA.",
    "仅统计最近一致目标的不定期主动检测，不代表可用率或 SLA。"};

}  // namespace

// The code is the key that joins an entry to its row in commercial_terms(). Both tables hold the
// same seven codes but in a different order: the own-key entry is second here and third there.
// Matching them by index would give that entry the prices of another model. The provider name does
// not identify an entry either, since the own-key row shares it with two platform models; its
// provider_code is what differs.
const std::vector<EntryRow>& entries() {
  // Rows are filled by position and must follow the member order of EntryRow. Neighbours of the
  // same type, such as provider, provider_code and logo, can be swapped without a compile error.
  // An empty list at the end means that the entry has no reference prices.
  static const std::vector<EntryRow> rows = {
      {"deepseek-v4-flash",
       {"DeepSeek V4 Flash", "DeepSeek V4 Flash"},
       "DeepSeek",
       "deepseek",
       "DS",
       {"coding", "reasoning"},
       "text",
       kCodingReasoning,
       kDeepSeekPricingLabel,
       kDeepSeekDocs,
       {"/quick_start/pricing", "/zh-cn/quick_start/pricing"},
       {"DeepSeek's current official Flash model for coding and reasoning workloads.",
        "DeepSeek 官网当前的 Flash 模型，面向编程与推理任务。"},
       {{"Cache-miss input: $0.14 / 1M tokens", "未命中缓存输入：$0.14 / 1M Token"},
        {"Cache-hit input: $0.0028 / 1M tokens", "命中缓存输入：$0.0028 / 1M Token"},
        {"Output: $0.28 / 1M tokens", "输出：$0.28 / 1M Token"}}},
      {"byok-deepseek-v4-flash",
       {"My Model (BYOK)", "我的模型（BYOK）"},
       "DeepSeek",
       "byok",
       "BYOK",
       {"coding", "reasoning"},
       "text",
       {"Private DeepSeek access", "私有 DeepSeek 接入"},
       {"DeepSeek official API documentation", "DeepSeek 官方 API 文档"},
       kDeepSeekDocs,
       {"/", "/"},
       {"Uses your encrypted hosted provider Key and does not consume Tessaron platform-model "
        "balance.",
        "使用你加密托管的厂商 Key，不扣除 Tessaron 平台模型额度。"},
       {}},
      {"deepseek-v4-pro",
       {"DeepSeek V4 Pro", "DeepSeek V4 Pro"},
       "DeepSeek",
       "deepseek",
       "DS",
       {"coding", "reasoning"},
       "text",
       kCodingReasoning,
       kDeepSeekPricingLabel,
       kDeepSeekDocs,
       {"/quick_start/pricing", "/quick_start/pricing"},
       kOfficialCatalogSummary,
       {{"Cache-miss input: $0.435 / 1M tokens", "未命中缓存输入：$0.435 / 1M Token"},
        {"Cache-hit input: $0.003625 / 1M tokens", "命中缓存输入：$0.003625 / 1M Token"},
        {"Output: $0.87 / 1M tokens", "输出：$0.87 / 1M Token"}}},
      {"gpt-5.5",
       {"GPT-5.5", "GPT-5.5"},
       "OpenAI",
       "openai",
       "OA",
       {"general", "reasoning", "coding"},
       "text",
       {"General, reasoning, and coding", "通用、推理与编程"},
       kOpenAiCatalogLabel,
       kOpenAiDocs,
       kOpenAiModelsPath,
       kOpenAiSummary,
       {}},
      {"gpt-5.6-sol",
       {"GPT-5.6 SOL", "GPT-5.6 SOL"},
       "OpenAI",
       "openai",
       "OA",
       {"reasoning", "coding"},
       "text",
       {"Reasoning and coding", "推理与编程"},
       kOpenAiCatalogLabel,
       kOpenAiDocs,
       kOpenAiModelsPath,
       kOpenAiSummary,
       {}},
      {"gpt-image-2",
       {"GPT Image 2", "GPT Image 2"},
       "OpenAI",
       "openai",
       "OA",
       {"image", "multimodal"},
       "image",
       {"Image generation", "图像生成"},
       kOpenAiCatalogLabel,
       kOpenAiDocs,
       kOpenAiModelsPath,
       kOpenAiSummary,
       {}},
      {"seedance-2.0",
       {"Seedance 2.0", "Seedance 2.0"},
       "ByteDance",
       "bytedance",
       "BD",
       {"video", "multimodal"},
       "video",
       {"Video generation", "视频生成"},
       {"Volcengine official model pricing", "火山引擎官方模型价格"},
       kVolcengineDocs,
       {"/docs/82379/1544106", "/docs/82379/1544106"},
       kOfficialCatalogSummary,
       {}},
  };
  return rows;
}

const std::vector<CommercialRow>& commercial_terms() {
  // The numbers stand in the order input, output, cache read, context window. That differs from
  // the price list in entries(), where the cache-hit price comes before the output price, so
  // copying figures across line by line would swap two of them. A nullopt means unknown or not
  // applicable, which a 0 could not express. The image and video rows name their media unit
  // although they have no price yet.
  static const std::vector<CommercialRow> rows = {
      {"deepseek-v4-flash",
       1.008,
       2.016,
       0.02016,
       1'000'000,
       std::nullopt,
       {"DeepSeek official USD price converted at 7.2 CNY/USD; the checkout and ledger prevail.",
        "DeepSeek 官网美元价按 7.2 汇率换算；最终以结算页和账本为准。"}},
      {"deepseek-v4-pro", 3.132, 6.264, 0.0261, 1'000'000, std::nullopt, kDeepSeekConvertedNote},
      {"byok-deepseek-v4-flash",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"BYOK usage is settled through the provider account; no Tessaron platform-model price "
        "applies.",
        "BYOK 用量由厂商账户结算，不适用 Tessaron 平台模型价格。"}},
      {"gpt-5.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       kPriceAwaitingSync},
      {"gpt-5.6-sol", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       kPriceAwaitingSync},
      {"gpt-image-2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "image",
       kPriceAwaitingSync},
      {"seedance-2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "second",
       kPriceAwaitingSync},
  };
  return rows;
}

// What an entry says before a probe has been recorded for it. The texts state what is missing and
// claim no result, and an edit has to keep it so: a promise made here would appear on models that
// were not tested.
const PreviewTexts& preview() {
  // Nearly all members are Bilingual, so a pair inserted or dropped in the wrong place can shift
  // the following texts to other labels. The one exception is pricing_items, the nested list of
  // two lines in the middle.
  static const PreviewTexts texts = {
      {"Information preview", "资料预览"},
      {"Catalog status", "目录状态"},
      {"Preview", "预览"},
      {"Task focus", "任务方向"},
      {"Live checks", "真实检测"},
      {"No record", "暂无记录"},
      {"Awaiting detection", "待检测"},
      {"No live target-provider probe has been recorded for this catalog entry.",
       "该目录项尚无真实目标厂商探测记录。"},
      {"Pending", "待检测"},
      {"Native streaming not yet tested", "真实流式待检测"},
      {"Tessaron has not yet verified that incremental chunks originate at the target provider; "
       "this entry does not claim native streaming support.",
       "Tessaron 尚未验证增量数据块是否由目标厂商直接产生；当前不声明支持真实流式。"},
      kPriceAwaitingSync,
      {{"Official unit price pending review", "官方单价待核对"},
       {"Currency and effective date not recorded", "币种与生效时间未记录"}},
      {"This is the provider's reference page. Tessaron has not recorded a price sync time yet.",
       "该链接仅作为厂商资料入口，Tessaron 尚未记录价格同步时间。"},
      {"Use the provider's current terms until a dated price snapshot is available in Tessaron.",
       "在 Tessaron 提供带日期的价格快照前，请以厂商当前条款为准。"},
      {"Tessaron preview catalog configuration", "Tessaron 预览目录配置"},
      {"Provides the catalog alias, provider name, and task categories only; it is not a live "
       "test result.",
       "仅提供目录别名、厂商名称和任务分类，不代表实时检测结果。"},
      {"The model name comes from the provider's current catalog; Tessaron route, capability, "
       "and price verification remain separate.",
       "模型名称来自厂商当前目录；Tessaron 路由、能力和价格仍需独立核验。"},
      {"Missing: verified upstream model identity, dated detection result, native-streaming "
       "evidence, and a dated price snapshot.",
       "缺失数据：上游模型身份核验、带时间的检测结果、真实流式证据和带日期的价格快照。"},
      {"Get started", "立即使用"},
  };
  return texts;
}

// Maps the categories of a probe to the codes that are published. The two differ in the first row,
// where connectivity becomes endpoint, so a stored result has to be looked up by category and
// published under public_code. A category without a row here has no label or detail text to show.
const std::vector<DimensionRow>& dimensions() {
  // The first detail of a row is for a check not yet made, the second for one that passed. Marks
  // such as {chunks} and {latency} must be spelled alike in both languages and match the names the
  // filling code uses; a misspelled mark would reach the reader as it stands. The connectivity row
  // has no marks, so its text can be used directly.
  static const std::vector<DimensionRow> rows = {
      {"connectivity",
       "endpoint",
       {"Endpoint connectivity", "目标端点连通性"},
       {"No active request has been sent from a Tessaron detection job to the target endpoint.",
        "尚未由 Tessaron 检测任务向目标端点发起主动请求。"},
       {"The target models endpoint returned a successful response.",
        "目标模型列表端点已成功响应。"}},
      {"model_identity",
       "model_identity",
       {"Model identity", "模型身份一致性"},
       {"The returned model identifier has not been checked against this catalog alias.",
        "尚未核对上游返回的模型标识与当前目录别名是否一致。"},
       {"The target listed and returned model identity {model}.",
        "目标端点已列出并返回模型标识 {model}。"}},
      {"true_streaming",
       "true_streaming",
       {"Provider-native streaming", "目标厂商真实流式"},
       {"Upstream first-byte timing and incremental SSE chunks have not been observed.",
        "尚未观测上游首包时间和连续增量 SSE 数据块。"},
       {"Observed {chunks} SSE data chunks, including {incremental} incremental chunks; first "
        "chunk latency was {latency} ms.",
        "观测到 {chunks} 个 SSE 数据块，其中 {incremental} 个为增量块；首包耗时 {latency} ms。"}},
      {"usage_reporting",
       "usage_reporting",
       {"Token usage reporting", "Token 用量返回"},
       {"Input and output token fields have not been checked for completeness.",
        "尚未核对输入、输出 Token 字段是否完整返回。"},
       {"The target reported {input} input tokens and {output} output tokens.",
        "目标端点返回输入 Token {input}、输出 Token {output}。"}},
  };
  return rows;
}

// Covers the two outcomes for which a dimension has no text of its own. The {label} mark takes the
// dimension's label in the same language, so with "Model identity" the English text begins "Model
// identity did not pass", followed by the code in brackets. A skipped check gets the first text,
// which keeps it from being counted as a failure of its own.
const ResultDetailTexts& result_details() {
  static const ResultDetailTexts texts = {
      {"This check did not run because a prerequisite failed.", "前置检测未通过，本项未执行。"},
      {"{label} did not pass ({code}).", "{label}未通过（{code}）。"},
  };
  return texts;
}

// The expired label is separate from the failed one because an old pass is no longer proof, yet it
// is not a failure either.
const DimensionStatusLabels& dimension_status_labels() {
  static const DimensionStatusLabels texts = {
      {"Passed", "已通过"},
      {"Failed", "未通过"},
      {"Not run", "未执行"},
      {"Expired evidence", "证据已过期"},
  };
  return texts;
}

// Gives one column for a current pass, one for a pass that has gone stale and one for a failure.
// The stale column is published as pending, not passed, and drops the trust level from connected
// to preview, so an old success stops vouching for the model.
const EvidenceTexts& evidence() {
  // A column takes the detection label before the trust label. The failed column shows why the
  // order matters: its English labels differ, "Detection failed" and then "Detection incomplete",
  // while the Chinese ones are the same, so a swap would show in one language alone.
  static const EvidenceTexts texts = {
      {"passed",
       "connected",
       {"Connected", "已接入"},
       {"Connected", "已接入"},
       {"The endpoint, model identity, native streaming, and token usage checks passed.",
        "目标端点、模型身份、真实流式和 Token 用量检测均已通过。"},
       {"Remaining gap: a dated price snapshot and sustained availability history.",
        "仍缺失：带日期的价格快照和持续可用率历史。"}},
      {"pending",
       "preview",
       kEvidenceExpired,
       kEvidenceExpired,
       {"The previous successful probe is historical; run a new probe for current status.",
        "上一次检测曾通过，但已不能代表当前状态，请重新检测。"},
       {"A new active probe is required before this model can be recommended again.",
        "需要新的主动检测结果，才能恢复该模型的推荐状态。"}},
      {"failed",
       "preview",
       {"Detection failed", "检测未通过"},
       {"Detection incomplete", "检测未通过"},
       {"The latest active detection did not fully pass; review the failed dimensions.",
        "最近一次主动检测未完全通过，请查看未通过维度。"},
       {"Detection evidence is incomplete; this entry is not marked as connected.",
        "检测证据尚不完整，当前目录项不标记为已接入。"}},
  };
  return texts;
}

// Four labels for the state of the streaming check, then one detail text for when no evidence was
// recorded. Expired evidence has its own label, so a model tested long ago does not look like one
// that was not tested at all.
const StreamingTexts& streaming() {
  static const StreamingTexts texts = {
      {"Native streaming verified", "真实流式已验证"},
      {"Streaming check failed", "流式检测未通过"},
      {"Streaming evidence expired", "流式证据已过期"},
      {"Native streaming not tested", "真实流式待检测"},
      {"No streaming evidence was recorded.", "暂无流式检测证据。"},
  };
  return texts;
}

// The active source has a label and a note, the history source just a label. The note promises
// that the recorded observations are sanitized, so it has to be read again whenever more is
// recorded.
const EvidenceSourceTexts& evidence_sources() {
  static const EvidenceSourceTexts texts = {
      {"Tessaron active target probe", "Tessaron 目标端点主动检测"},
      {"Records only sanitized connectivity, identity, SSE, latency, and token observations.",
       "仅记录脱敏后的连通性、模型身份、SSE、延迟和 Token 观测结果。"},
      {"Tessaron recent active-probe summary", "Tessaron 近期主动检测摘要"},
  };
  return texts;
}

// One row for each of the seven AvailabilityState values. The published status is coarser than the
// state: pending, available and unavailable each stand for two states, so the state cannot be
// recovered from the status. The label and the two flags carry the difference.
const std::vector<AvailabilityRow>& availability_states() {
  // The two flags are selectable, then recommended. A recommended row must also be selectable, and
  // one row has both set. Under observation a model can still be chosen by hand; paused and
  // maintenance rows turn both flags off. The {n} in the paused reason takes the length of the
  // failure streak, so a streak of 2 gives "failed 2 consecutive active probes".
  static const std::vector<AvailabilityRow> rows = {
      {AvailabilityState::awaiting_verification,
       "pending",
       {"Awaiting verification", "待验证"},
       true,
       false,
       {"No active target probe has been recorded; manual preview testing remains available.",
        "尚无目标厂商主动检测记录，仅开放手动预览测试。"},
       {"Point-in-time probes guide catalog recommendations; they are not uptime or an SLA.",
        "点状主动检测只用于目录推荐判断，不代表可用率或 SLA。"}},
      {AvailabilityState::recommended,
       "available",
       {"Recommended", "推荐使用"},
       true,
       true,
       {"The latest endpoint, identity, native-streaming, and usage checks passed.",
        "最近一次端点、模型身份、真实流式和 Token 用量检测均已通过。"},
       {"A later failed probe can move this entry to observation or pause new selection.",
        "后续检测失败时会进入观察，连续失败会暂停新的模型选择。"}},
      {AvailabilityState::awaiting_new_probe,
       "pending",
       {"Awaiting a new probe", "等待重新检测"},
       true,
       false,
       {"The previous successful probe is no longer current and cannot support a "
        "recommendation.",
        "上一次成功检测已不再有效，当前不作为推荐依据。"},
       {"Existing API traffic is not interrupted; a new passing probe restores recommendation.",
        "已有 API 调用不会被中断；新的检测通过后自动恢复推荐。"}},
      {AvailabilityState::under_observation,
       "degraded",
       {"Under observation", "观察中"},
       true,
       false,
       {"The latest active probe failed; manual selection remains available while awaiting "
        "confirmation.",
        "最近一次主动检测未通过，等待下一次检测确认期间仍可手动选择。"},
       {"A second consecutive failure pauses new selection; a passing probe restores "
        "recommendation.",
        "再次连续失败将暂停新的模型选择；检测恢复通过后重新进入推荐。"}},
      {AvailabilityState::selection_paused,
       "unavailable",
       {"Selection paused", "暂停选择"},
       false,
       false,
       {"The latest consistent target failed {n} consecutive active probes.",
        "最近一致目标已连续 {n} 次主动检测未通过。"},
       {"Existing API traffic is not interrupted by this catalog policy; a passing probe "
        "restores selection.",
        "该目录策略不强制中断现有 API 调用；后续检测通过后自动恢复选择。"}},
      {AvailabilityState::under_maintenance,
       "unavailable",
       kUnderMaintenance,
       false,
       false,
       {"Catalog information is visible, but the model route is not open for calls.",
        "已展示目录信息，但当前模型路由尚未开放调用。"},
       {"Selection opens only after model identity, pricing, streaming, and route checks.",
        "完成模型身份、价格、流式和路由验证后再开放选择。"}},
      {AvailabilityState::own_key,
       "available",
       {"Available", "可用"},
       true,
       false,
       {"Available after the account has an encrypted hosted provider Key.",
        "账号完成厂商 Key 加密托管后即可使用。"},
       {"Provider usage is billed by the provider; Tessaron platform-model balance is not "
        "charged.",
        "厂商用量由厂商侧结算，不扣除 Tessaron 平台模型额度。"}},
  };
  return rows;
}

// Status and reason together form the key. An empty reason occurs in three rows, under fresh,
// stale and unknown, so a search by reason alone would stop at the fresh row and present expired
// evidence as current.
const std::vector<FreshnessRow>& freshness_states() {
  // The stale row without a reason comes after the named ones. A lookup that takes the first row
  // whose reason is equal or empty depends on that order: moved up, this row would hide the
  // specific explanations below it.
  static const std::vector<FreshnessRow> rows = {
      {"fresh",
       std::nullopt,
       {"Current evidence", "检测有效"},
       {"The latest probe is still inside its observation window.",
        "最近一次检测仍在当前观察窗口内。"}},
      {"stale",
       "expired",
       kEvidenceExpired,
       {"The latest probe has exceeded its observation window.",
        "最近一次检测已超过当前观察窗口。"}},
      {"stale",
       "scheduler_disabled",
       kEvidenceExpired,
       {"Scheduled monitoring is not running; the previous result no longer supports a "
        "recommendation.",
        "周期检测当前未运行，旧结果不再作为推荐依据。"}},
      {"stale",
       "scheduler_error",
       kEvidenceExpired,
       {"The latest scheduled check did not complete; a new result is required.",
        "最近一次周期检测未能完成，需要重新获得检测结果。"}},
      {"stale",
       "schedule_overdue",
       kEvidenceExpired,
       {"The next scheduled result is overdue; the previous result is no longer current.",
        "周期检测已逾期未更新，旧结果不再视为当前状态。"}},
      // A stale reason without a row of its own.
      {"stale",
       std::nullopt,
       kEvidenceExpired,
       {"A new active probe is required.", "需要执行新的主动检测。"}},
      {"unknown",
       std::nullopt,
       {"No current evidence", "暂无有效检测"},
       {"No valid dated probe is available for a current recommendation.",
        "当前没有可用于推荐判断的有效检测记录。"}},
  };
  return rows;
}

// With few samples the text gives bare counts, as in "2/3 passed; more samples needed", since a
// percentage would suggest more certainty than three probes allow. With enough, 9 passes of 10
// read "9/10 recent probes passed (90%)". The percent sign is part of the text, so {percent} takes
// a bare number.
const HistoryTexts& history() {
  static const HistoryTexts texts = {
      {"No recent probes", "暂无近期检测"},
      {"No active detection history has been recorded.", "尚未记录主动检测历史。"},
      {"{passed}/{samples} passed; more samples needed",
       "近期 {passed}/{samples} 次通过，样本不足"},
      {"{passed}/{samples} recent probes passed ({percent}%)",
       "近期 {passed}/{samples} 次通过（{percent}%）"},
      kHistoryNotice,
  };
  return texts;
}

// The day of the price check appears three times: in both languages of the source note and again
// as the separate updated_at value. They have to be changed together, and only when the dollar
// prices in entries() have been compared with the provider's page again.
const ReferencePricingTexts& reference_pricing() {
  static const ReferencePricingTexts texts = {
      {"Official reference", "官网参考价"},
      "/quick_start/pricing",
      {"Official provider snapshot checked on 2026-07-14.",
       "官方厂商资料快照，核对日期 2026-07-14。"},
      "2026-07-14",
      {"Provider prices can change; Tessaron checkout and ledger determine the final charge.",
       "厂商价格可能调整；Tessaron 最终扣费以结算页和账本为准。"},
  };
  return texts;
}

// Replaces the usual pricing texts for the entry that runs on the account's own provider key. It
// holds no figure, which matches that entry's commercial row, where the prices are empty.
const OwnKeyPricingTexts& own_key_pricing() {
  static const OwnKeyPricingTexts texts = {
      {"Provider account billing", "厂商账户结算"},
      {"Tessaron platform-model pricing does not apply", "不适用 Tessaron 平台模型价格"},
      {"Tessaron BYOK billing policy", "Tessaron BYOK 计费规则"},
      {"The provider account owns the model usage charges.", "模型用量费用归属用户的厂商账户。"},
      {"Tessaron subscription and security-service fees remain separate from provider usage.",
       "Tessaron 订阅及安全服务费与厂商模型用量独立。"},
  };
  return texts;
}

// The second notice explains what a check records and says that a pending status implies no
// result. It lists the same four checks as dimensions(), so a new dimension needs a mention here.
const CatalogNotices& catalog_notices() {
  static const CatalogNotices texts = {
      {"Preview catalog: static provider references, platform configuration, and dated active "
       "detection evidence are shown separately.",
       "预览目录：静态厂商资料、平台配置和带时间的真实检测证据（主动检测）分开展示。"},
      {"An active check calls the target endpoint and records connectivity, returned model "
       "identity, provider-native SSE chunks, and token usage fields. No such result is implied "
       "when a status is pending.",
       "主动检测会请求目标端点，并记录连通性、返回模型身份、目标厂商原生 SSE 增量块和 Token "
       "用量字段；状态为待检测时不代表已通过。"},
  };
  return texts;
}

// Short terms that depend on the kind of entry. The own-key members replace the general trust
// label, missing-data notice, status label and call to action, because such an entry waits for the
// account's key and not for a platform check.
const EntryTermTexts& entry_terms() {
  static const EntryTermTexts texts = {
      {"Official", "官网"},
      {"Verification pending", "待核对"},
      {"Account private", "账号私有"},
      {"Integration candidate", "接入候选"},
      {"My model", "我的模型"},
      {"Configure and verify the account's hosted provider Key before use.",
       "使用前请完成账号厂商 Key 托管与连接检测。"},
      {"Available", "可用"},
      {"Use model", "立即使用"},
      kUnderMaintenance,
      {"Latest detection", "最近检测"},
  };
  return texts;
}

// The yearly price is written out, not derived: 590 is ten times 59 and 1,290 is ten times 129, so
// a new monthly price does not move it. One plan is marked as featured.
const std::vector<PlanRow>& plans() {
  // The two feature lists of a plan are independent and may differ in length: the team plan has
  // five lines in English and three in Chinese. They must not be paired by index. The seat range
  // and the history periods are plain text here, so a change to the real limits has to be repeated
  // in both languages.
  static const std::vector<PlanRow> rows = {
      {"free",
       "user_free",
       {"Free", "Free"},
       {"Personal Free", "个人免费版"},
       "¥0",
       "¥0",
       {"/month", "/月"},
       false,
       {"Start free", "免费开始"},
       {"For long-term personal use with platform models, hosted BYOK, and Client access.",
        "适合使用平台模型、托管 BYOK 模型和本地 Client 的个人用户。"},
       {"Mainstream tool configurations", "1 active device",
        "Hosted BYOK, platform credits, and local Client", "Token and balance visibility",
        "Basic Proof viewing in the workspace", "7-day usage history"},
       {"主流工具配置", "1 台活跃设备", "托管 BYOK、平台额度与本地 Client", "Token 与余额可见",
        "工作台内查看基础 Proof", "7 天调用记录"}},
      {"pro",
       "user_pro",
       {"Pro", "Pro"},
       {"Pro", "专业版"},
       "¥59",
       "¥590",
       {"/month", "/月 · /年"},
       true,
       {"Choose Pro", "选择专业版"},
       {"For professional workflows that need more devices, history, and exports.",
        "适合需要更多设备、记录和导出能力的专业用户。"},
       {"Everything in Free", "5 active devices", "Full Proof export",
        "Signed monthly statements (CSV/JSON)", "90-day records and cost analysis"},
       {"免费版全部能力", "5 台活跃设备", "完整 Proof 导出", "签名月结单（CSV/JSON）",
        "90 天记录与费用分析"}},
      {"team",
       "user_team",
       {"Team", "Team"},
       {"Team", "团队版"},
       "¥129",
       "¥1,290",
       {"/user/month", "/人/月 · /人/年"},
       false,
       {"Create team", "创建团队"},
       {"For groups that need shared access, visibility, and consistent controls.",
        "适合 5 人以上的研发和业务团队。"},
       {"Everything in Pro", "Shared team workspace", "Member and budget controls",
        "180-day centralized audit history", "5-10 seats"},
       {"5-10 席团队空间", "成员和预算管理", "180 天集中审计记录"}},
  };
  return rows;
}

// Says that expired evidence does not stay recommended, which holds as long as the
// awaiting_new_probe row keeps its recommended flag off.
const Bilingual& status_notice() {
  static const Bilingual text = {
      "Statuses use dated point-in-time probes and freshness windows; expired evidence does not "
      "remain recommended. This is not uptime monitoring or an SLA.",
      "状态来自带时间的点状主动检测和有效窗口；过期证据不会继续保持推荐。该状态不代表持续可用率或 "
      "SLA。"};
  return text;
}

}  // namespace tessaron::relay::services::catalog_texts
