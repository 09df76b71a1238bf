#include "relay/http/public_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/record.hpp"
#include "relay/http/downloads.hpp"
#include "relay/http/page_routes.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/plans/product_catalogs.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "relay/services/common/relay_health.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using Json = nlohmann::ordered_json;

// Texts of the trust status, English and Chinese side by side.
struct Bilingual {
  std::string_view en;
  std::string_view zh;
  std::string_view in(bool english) const { return english ? en : zh; }
};

constexpr std::string_view kOperational = "operational";
constexpr std::string_view kLimited = "limited";

constexpr Bilingual kPortalLabel{"Website and workspace", "官网与工作台"};
constexpr Bilingual kAvailableLabel{"Available", "可用"};
constexpr Bilingual kPortalDetail{
    "Public pages, phone sign-in, and the user workspace are available.",
    "公共页面、手机登录和用户工作台当前可访问。"};
constexpr Bilingual kGatewayLabel{"Secure model access", "安全模型访问"};
constexpr Bilingual kGatewayReadyLabel{"Configured", "已配置"};
constexpr Bilingual kGatewayMissingLabel{"Setup required", "等待配置"};
constexpr Bilingual kGatewayReadyDetail{
    "The secure access path is configured; use the model catalog for model-specific status.",
    "安全访问链路已配置；具体模型状态请以可信模型目录为准。"};
constexpr Bilingual kGatewayMissingDetail{
    "The secure access path is awaiting a target model configuration.",
    "安全访问链路正在等待目标模型配置。"};
constexpr Bilingual kStreamingLabel{"Streaming protocol", "流式协议能力"};
constexpr Bilingual kSupportedLabel{"Supported", "已支持"};
constexpr Bilingual kStreamingDetail{
    "OpenAI SSE is supported; provider-native streaming is shown by each model's latest "
    "detection.",
    "支持 OpenAI SSE；目标厂商真实流式以各模型最近检测记录为准。"};
constexpr Bilingual kAuditLabel{"Usage and Proof", "用量与 Proof"};
constexpr Bilingual kAuditDetail{
    "Account-scoped Token, route, response-format, and Proof records are available.",
    "可按账号查看 Token、路由、响应格式和 Proof 脱敏记录。"};
constexpr std::string_view kClientLabel = "macOS Client";
constexpr Bilingual kClientAvailableLabel{"Download available", "可下载"};
constexpr Bilingual kClientPreviewLabel{"Preview only", "仅预览"};
constexpr Bilingual kClientAvailableDetail{"A macOS download artifact is available.",
                                           "当前已配置 macOS 下载文件。"};
constexpr Bilingual kClientPreviewDetail{
    "A signed macOS artifact is not configured; only quickstart materials are available.",
    "尚未配置正式 macOS 文件，当前仅提供 quickstart 资料。"};
constexpr Bilingual kVerificationLabel{"Model verification", "模型验证"};
// {recommended}, then {recommended} {observing} {paused} {pending} {stale}.
constexpr Bilingual kVerificationStatusLabel{"{} recommended", "{} 个推荐"};
constexpr Bilingual kVerificationDetail{
    "{} recommended, {} under observation, {} paused, and {} await verification; {} have "
    "expired evidence.",
    "{} 个推荐，{} 个观察中，{} 个已暂停，{} 个待验证；{} 个检测已过期。"};
constexpr Bilingual kOperationalLabel{"Core path configured", "核心链路已配置"};
constexpr Bilingual kLimitedLabel{"Limited availability", "部分能力受限"};
constexpr Bilingual kTrustNotice{
    "This is a current capability snapshot, not historical uptime or an SLA.",
    "这是当前能力配置摘要，不代表历史可用率或 SLA。"};

// Each "{}" of `pattern` replaced by the next count, in order.
std::string fill_counts(std::string_view pattern, std::initializer_list<std::int64_t> counts) {
  std::string out;
  auto next = counts.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    if (pattern.compare(at, 2, "{}") == 0 && next != counts.end()) {
      out += std::to_string(*next++);
      at += 2;
    } else {
      out += pattern[at++];
    }
  }
  return out;
}

struct LocaleQuery {
  std::string locale = std::string(DEFAULT_PUBLIC_LOCALE);
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& LocaleQuery::descriptor() {
  using R = LocaleQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "LocaleQuery", {protocol::field<&R::locale>("locale").has_default()});
  return d;
}

std::string_view managed_upstream_label(const RelayRuntime& runtime) {
  return upstream_readiness_label(runtime.settings,
                                  runtime.health->has_managed_upstream_credential());
}

// Read afresh for every request: the newest result of every code, and the
// history and freshness of each public code.
services::ModelEvidence read_model_evidence(const RelayRuntime& runtime) {
  return runtime.model_detection->public_model_evidence();
}

Json health_document(const RelayRuntime& runtime) {
  const auto& settings = runtime.settings;
  return Json{
      {"ok", true},
      {"database", settings.database_path},
      {"fake_upstream", settings.fake_upstream},
      {"model_detection_scheduler",
       settings.model_detection_scheduler_enabled ? "enabled" : "disabled"},
      {"report_signing_trust", runtime.report_signing_persistent ? "persistent_key_configured"
                                                                 : "runtime_signed_unpinned"}};
}

// Readiness means a call could be served now: the database takes a write
// (it may have filled up or failed since the last one) and the configured
// Redis answers.
void check_state_ready(const RelayRuntime& runtime) {
  switch (runtime.health->state_fault(READINESS_LOCK_WAIT)) {
    case services::StateFault::kDatabaseNotWritable:
      refuse(Refusal::DatabaseNotWritable);
    case services::StateFault::kRedisUnavailable:
      refuse(Refusal::RedisUnavailable);
    case services::StateFault::kNone:
      break;
  }
}

Response readiness(const RelayRuntime& runtime) {
  check_database_ready(runtime);
  check_state_ready(runtime);
  const std::string_view upstream = managed_upstream_label(runtime);
  if (upstream == "missing") {
    refuse(Refusal::UpstreamNotConfigured);
  }
  const auto& settings = runtime.settings;
  return Response::json(Json{
      {"ok", true},
      {"database", "ready"},
      {"upstream", upstream},
      {"require_channel_auth", settings.require_channel_auth},
      {"environment", settings.environment},
      {"site_region", settings.site_region},
      {"email_configured", settings.infra_email_configured},
      {"email_region", settings.infra_email_region},
      {"email_host", settings.infra_email_host ? Json(*settings.infra_email_host) : Json(nullptr)},
      {"production_config", production_config_label(settings)}});
}

std::string_view verification_status(const services::PublicModelStatusCounts& counts) {
  if (counts.paused > 0 || counts.observing > 0 || counts.stale > 0) return "attention";
  if (counts.recommended > 0) return "verified";
  return "pending";
}

}  // namespace

void check_database_ready(const RelayRuntime& runtime) { runtime.health->check_database(); }

bool trust_status_in_english(std::string_view locale) {
  return protocol::ascii_lower(locale).starts_with("en");
}

protocol::PublicTrustStatusResponse public_trust_status(const RelayRuntime& runtime,
                                                        const DownloadPlaces& downloads,
                                                        std::string_view locale) {
  const bool en = trust_status_in_english(locale);
  check_database_ready(runtime);
  const bool upstream_ready = managed_upstream_label(runtime) != "missing";
  const std::int64_t now = runtime.clock->unix_seconds();
  const auto status = services::public_model_status(locale, read_model_evidence(runtime), now);
  const auto& counts = status.counts;
  const bool client_available = packaged_client_download_file(downloads).has_value();
  const bool operational = upstream_ready && counts.recommended > 0;

  protocol::PublicTrustStatusResponse out;
  out.generated_at = now;
  out.overall_status = std::string(operational ? kOperational : kLimited);
  out.overall_status_label = std::string((operational ? kOperationalLabel : kLimitedLabel).in(en));
  out.notice = std::string(kTrustNotice.in(en));
  auto item = [&](std::string_view code, std::string_view label, std::string_view state,
                  std::string status_label, std::string_view detail) {
    out.services.push_back({std::string(code), std::string(label), std::string(state),
                            std::move(status_label), std::string(detail)});
  };
  item("portal", kPortalLabel.in(en), kOperational, std::string(kAvailableLabel.in(en)),
       kPortalDetail.in(en));
  item("secure_gateway", kGatewayLabel.in(en), upstream_ready ? kOperational : kLimited,
       std::string((upstream_ready ? kGatewayReadyLabel : kGatewayMissingLabel).in(en)),
       (upstream_ready ? kGatewayReadyDetail : kGatewayMissingDetail).in(en));
  item("streaming", kStreamingLabel.in(en), "supported", std::string(kSupportedLabel.in(en)),
       kStreamingDetail.in(en));
  item("audit", kAuditLabel.in(en), kOperational, std::string(kAvailableLabel.in(en)),
       kAuditDetail.in(en));
  item("client", kClientLabel, client_available ? "available" : "preview",
       std::string((client_available ? kClientAvailableLabel : kClientPreviewLabel).in(en)),
       (client_available ? kClientAvailableDetail : kClientPreviewDetail).in(en));
  item("model_verification", kVerificationLabel.in(en), verification_status(counts),
       fill_counts(kVerificationStatusLabel.in(en), {counts.recommended}),
       fill_counts(kVerificationDetail.in(en), {counts.recommended, counts.observing, counts.paused,
                                                counts.pending, counts.stale}));
  return out;
}

void register_public_routes(platform::Router& router, RuntimeSlot& slot,
                            const DownloadPlaces& downloads) {
  const platform::RouteOptions probe{.probe = true};
  // Health reads only the settings the runtime was built with.
  router.get("/health",
             [&slot](Request&) { return Response::json(health_document(*slot.runtime())); },
             {.probe = true, .non_blocking = true});
  router.get(
      "/ready", [&slot](Request&) { return readiness(*slot.runtime()); }, probe);
  router.get("/v1/product/versions", [](Request&) {
    return Response::record(plans::product_version_catalog(APP_VERSION));
  });
  router.get("/v1/product/public-plans",
             platform::with_query<LocaleQuery>([](Request&, LocaleQuery query) {
               return Response::record(services::public_plan_catalog(query.locale));
             }));
  router.get(
      "/v1/product/trust-status",
      platform::with_query<LocaleQuery>([&slot, downloads](Request&, LocaleQuery query) {
        return Response::record(public_trust_status(*slot.runtime(), downloads, query.locale));
      }));
  router.get("/v1/marketplace/models",
             platform::with_query<LocaleQuery>([&slot](Request&, LocaleQuery query) {
               return Response::record(services::public_model_catalog(
                   query.locale, read_model_evidence(*slot.runtime())));
             }));
  router.get("/v1/marketplace/status",
             platform::with_query<LocaleQuery>([&slot](Request&, LocaleQuery query) {
               const auto& runtime = *slot.runtime();
               return Response::record(services::public_model_status(
                   query.locale, read_model_evidence(runtime), runtime.clock->unix_seconds()));
             }));
  router.get("/v1/marketplace/models/{model_code}",
             platform::with_query<LocaleQuery>([&slot](Request& request, LocaleQuery query) {
               auto entry = services::public_model_detail(request.param("model_code"), query.locale,
                                                          read_model_evidence(*slot.runtime()));
               if (!entry) {
                 refuse(Refusal::MarketplaceModelNotFound);
               }
               return Response::record(*entry);
             }));
  router.get("/v1/product/delivery-readiness", [](Request&) {
    return Response::record(plans::product_delivery_readiness_catalog(APP_VERSION));
  });
}

void register_site_routes(platform::Router& router, RuntimeSlot& slot, const SitePlaces& site,
                          bool trust_forwarded) {
  register_public_routes(router, slot, site.downloads);
  register_page_routes(router, site.static_dir);
  register_download_routes(router, site.downloads, trust_forwarded);
}

}  // namespace tessaron::relay::http
