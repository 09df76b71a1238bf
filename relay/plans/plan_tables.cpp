#include "relay/plans/plan_tables.hpp"

namespace tessaron::relay::plans::tables {
namespace {

const Codes kUserArtifacts = {"/download/client/manifest", "/download/client/tool-configs",
                              "/download/client/evidence-template"};
const Codes kUserDeliveryChecks = {"ready", "cloud_user_openai_compatible_smoke",
                                   "connector_tool_compatibility", "encrypted_business_smoke"};
const Codes kChannelSideAccess = {"openai_compatible_distribution", "hmac_headers",
                                  "channel_workspace"};

}  // namespace

const std::vector<MarketPackageRow>& market_packages() {
  static const std::vector<MarketPackageRow> rows = {
      {"user_free", "personal_free_available", "long-term free personal plan",
       "self-serve activation", "single user, 7-day call records", kUserArtifacts, "user_pro"},
      {"user_pro", "professional_self_service", "monthly or yearly personal subscription",
       "self-service upgrade from free workspace", "one professional user subscription",
       kUserArtifacts, "user_team"},
      {"user_team", "team_workspace_preview", "per-seat monthly or yearly subscription",
       "self-service team creation with assisted expansion", "active team members", kUserArtifacts,
       std::nullopt},
      {"channel_pilot",
       "channel_pilot",
       "pilot package / single secure model route",
       "partner engineering guided rollout",
       "one active secure model route and one channel credential",
       {"/download/client/tool-configs", "/download/channel/distribution-configs",
        "/download/client/evidence-template"},
       "channel_standard"},
      {"channel_standard",
       "standard_channel_rollout",
       "subscription / multi-route channel operations",
       "channel success rollout with monthly acceptance report",
       "up to five active secure model routes",
       {"/download/client/tool-configs", "/download/channel/distribution-configs",
        "/v1/product/delivery-readiness"},
       "channel_growth_enterprise"},
      {"channel_growth_enterprise",
       "enterprise_security_package",
       "enterprise package / expanded route quota",
       "security review, batch proof export, acceptance report",
       "route quota, proof export volume, and channel credentials",
       {"/v1/portal/channel/proofs/report?format=html",
        "/v1/portal/channel/proofs/report?format=json", "/download/client/evidence-template"},
       "private_deployment"},
      {"private_deployment",
       "private_deployment",
       "project pricing / dedicated deployment",
       "solution architecture, deployment acceptance, security sign-off",
       "dedicated environment, support scope, and compliance add-ons",
       {"/v1/product/delivery-readiness", "docs/DEPLOYMENT-ZH.md", "docs/MACOS-SIGNING-ZH.md"},
       std::nullopt},
  };
  return rows;
}

const std::vector<PlanProductRow>& plan_products() {
  static const std::vector<PlanProductRow> rows = {
      {"user_free",
       "需要长期使用基础安全接入的个人用户",
       "提供个人工作台、托管 BYOK 模型、本地 Client、基础云端安全调用和工作台内 Proof 查看。",
       {"workspace_user", "local_connector", "multi_tool_config", "basic_proof_view"},
       {},
       kUserDeliveryChecks},
      {"user_pro",
       "每天使用多个 AI 工具的专业用户",
       "提供多工具配置、统一模型额度和 90 天费用分析。",
       {"workspace_user", "local_connector", "multi_tool_config", "single_proof_export",
        "usage_cost_analysis"},
       {},
       kUserDeliveryChecks},
      {"user_team",
       "需要成员、预算和统一用量管理的协作团队",
       "提供团队成员、角色、月度预算和统一用量管理。",
       {"workspace_user", "local_connector", "multi_tool_config", "team_workspace",
        "team_budget_controls", "usage_cost_analysis"},
       {},
       kUserDeliveryChecks},
      {"channel_pilot",
       "首个渠道试点和单模型安全验收",
       "用 1 条 secure-* 路由完成渠道接入、HMAC 自测和分发层验收。",
       {"workspace_user", "local_connector", "distribution_smoke"},
       kChannelSideAccess,
       {"ready", "cloud_user_openai_compatible_smoke", "channel_handoff", "channel_auth_probe",
        "distribution_openai_compatible_smoke"}},
      {"channel_standard",
       "多模型渠道上线和常规运营交付",
       "支持多模型上架、渠道托管上游 Key 和稳定运营交付。",
       {"workspace_user", "local_connector", "distribution_smoke"},
       kChannelSideAccess,
       {"ready", "cloud_user_openai_compatible_smoke", "channel_auth_probe",
        "connector_tool_compatibility", "distribution_openai_compatible_smoke"}},
      {"channel_growth_enterprise",
       "规模渠道、企业安全版和审计型客户",
       "提供批量 proof、验收报告和渠道安全卖点包装。",
       {"workspace_user", "local_connector", "batch_proof_export"},
       {"openai_compatible_distribution", "hmac_headers", "channel_workspace", "acceptance_report"},
       {"ready", "cloud_user_openai_compatible_smoke", "channel_auth_probe",
        "distribution_openai_compatible_smoke", "encrypted_business_smoke"}},
      {"private_deployment",
       "独立环境、高合规客户和私有化项目",
       "面向专属部署、外部锚定、备份恢复和发布验收。",
       {"workspace_user", "local_connector", "private_endpoint"},
       {"openai_compatible_distribution", "hmac_headers", "channel_workspace", "external_anchor"},
       {"ready", "cloud_user_openai_compatible_smoke", "channel_auth_probe",
        "distribution_openai_compatible_smoke", "encrypted_business_smoke", "config_check"}},
  };
  return rows;
}

const Codes& compatible_tools() {
  static const Codes rows = {"WorkBuddy",  "Codex",    "Cherry Studio",
                             "Open WebUI", "LobeChat", "Continue"};
  return rows;
}

const Codes& distribution_targets() {
  static const Codes rows = {"NewAPI", "One API", "OpenAI-compatible channel"};
  return rows;
}

const Codes& upstream_targets() {
  static const Codes rows = {"OpenAI", "DeepSeek", "NewAPI", "One API",
                             "OpenAI-compatible upstream"};
  return rows;
}

const std::vector<ToolRow>& tool_rows() {
  static const std::vector<ToolRow> rows = {
      {"workbuddy",
       "WorkBuddy",
       "OpenAI-compatible custom provider",
       {"user string content", "SSE content type and DONE"}},
      {"codex",
       "Codex",
       "OpenAI-compatible custom model provider",
       {"developer role", "SSE content type and DONE"}},
      {"cherry_studio",
       "Cherry Studio",
       "OpenAI-compatible custom service provider",
       {"content array", "stream_options and DONE"}},
  };
  return rows;
}

const Codes& tool_acceptance_evidence_required() {
  static const Codes rows = {"non-stream Request ID + offline Proof",
                             "SSE Request ID + offline Proof",
                             "client version + published time + artifact SHA-256"};
  return rows;
}

const std::vector<ReleaseGateRow>& release_gates() {
  constexpr std::string_view kPassed = "<passed|failed|not-run>";
  static const std::vector<ReleaseGateRow> rows = {
      {"production_config_check",
       "Production config check",
       {"base_security_and_interaction"},
       std::nullopt,
       kPassed,
       {"production_profile", "secret_free_report"},
       "report_id",
       "<config-check-report-id>"},
      {"worm_audit_retention",
       "WORM or object-store audit retention",
       {"base_security_and_interaction"},
       std::nullopt,
       kPassed,
       {"object_store_or_worm_mount_observed", "retention_policy_observed"},
       "evidence_id",
       "<worm-retention-evidence-id>"},
      {"customer_smoke_pack",
       "Customer-facing smoke evidence pack",
       {"feature_gap_closure"},
       std::nullopt,
       kPassed,
       {"sanitized_evidence_collected", "no_customer_plaintext_or_secrets"},
       "evidence_id",
       "<customer-smoke-evidence-id>"},
      {"launch_blocker_closure",
       "Launch blocker closure",
       {"feature_gap_closure"},
       std::nullopt,
       kPassed,
       {"launch_blockers_zero_or_accepted", "deferrals_have_owner"},
       "decision_reference",
       "<launch-decision-reference>"},
      {"ux_browser_smoke",
       "Portal, workspace, admin, and client setup UX smoke",
       {"ux_layout"},
       std::nullopt,
       kPassed,
       {"portal_workspace_admin_checked", "no_text_overlap", "no_secret_values_visible"},
       "screenshot_bundle_id",
       "<screenshot-bundle-id>"},
      {"market_packaging_approval",
       "Market editions, pricing, and legal approval",
       {"market_editions"},
       std::nullopt,
       "<approved|failed|not-run>",
       {"edition_catalog_reviewed", "pricing_approved", "legal_approved"},
       "approval_reference",
       "<approval-ticket-or-document-id>"},
      {"parallel_execution_lanes",
       "Parallel development and smoke-test lanes",
       {"parallel_dev_and_test"},
       std::nullopt,
       kPassed,
       {"lane_owners_assigned", "client_channel_upstream_lanes_parallelized",
        "consolidated_report_ready"},
       "report_id",
       "<parallel-execution-report-id>"},
      {"macos_signing_notarization",
       "macOS package signing and notarization",
       {},
       "packaged_macos_release",
       kPassed,
       {"signed_artifact_verified", "notarization_checked", "checksum_matches_manifest"},
       "artifact_id",
       "<signed-artifact-id>"},
      {"cloud_release_smoke",
       "Cloud release smoke",
       {},
       "cloud_release",
       kPassed,
       {"production_url_reachable", "health_ready_passed", "rollback_owner_assigned"},
       "release_id",
       "<cloud-release-id>"},
      {"kms_tee_attestation",
       "KMS/HSM/TEE attestation",
       {},
       "enterprise_attestation_environment",
       kPassed,
       {"kms_or_hsm_key_custody_enabled", "attestation_report_reviewed",
        "raw_keys_absent_from_logs"},
       "evidence_id",
       "<attestation-evidence-id>"},
  };
  return rows;
}

const std::vector<ObjectiveRow>& delivery_objectives() {
  static const std::vector<ObjectiveRow> rows = {
      {"user_side_access",
       "用户侧接入",
       {"product_version_catalog", "client_release_artifacts"},
       {"cloud_user_openai_compatible_smoke", "connector_tool_compatibility"},
       {},
       {"At least one real WorkBuddy request succeeds.",
        "At least one real Codex request succeeds.",
        "At least one real Cherry Studio request succeeds."}},
      {"channel_side_access_three_paths",
       "渠道侧三种接入",
       {"product_version_catalog"},
       {"channel_handoff", "channel_auth_probe", "distribution_openai_compatible_smoke"},
       {},
       {"NewAPI distribution route returns encrypted SSE chunks.",
        "One API distribution route returns encrypted SSE chunks.",
        "A channel API using HMAC headers rejects replayed nonces."}},
      {"base_security_and_interaction",
       "底层能力和交互能力",
       {"ready"},
       {"channel_auth_probe", "encrypted_business_smoke", "connector_tool_compatibility",
        "distribution_openai_compatible_smoke"},
       {"production_config_check", "worm_audit_retention"},
       {"Production config-check passes against the release environment.",
        "WORM/object-store audit retention is mounted and observed."}},
      {"feature_gap_closure",
       "功能缺失检查与补齐",
       {"product_version_catalog", "client_release_artifacts"},
       {"channel_handoff", "encrypted_business_smoke"},
       {"customer_smoke_pack", "launch_blocker_closure"},
       {"Customer-facing smoke evidence is collected without secrets.",
        "Open issues for launch-blocking gaps are empty or accepted as scoped deferrals."}},
      {"target_tools_and_upstreams",
       "工具和上游目标",
       {"product_version_catalog", "client_release_artifacts"},
       {"cloud_user_openai_compatible_smoke", "connector_tool_compatibility",
        "distribution_openai_compatible_smoke", "channel_upstream_probe", "account_upstream_probe"},
       {},
       {"WorkBuddy, Codex, and Cherry Studio are tested against the same release.",
        "NewAPI and One API are tested both as distribution targets and trusted upstreams."}},
      {"ux_layout",
       "功能梳理、体验和排版",
       {"client_release_artifacts", "product_version_catalog"},
       {"connector_tool_compatibility"},
       {"ux_browser_smoke"},
       {"Portal, workspace, admin, and client setup screens are smoke-tested in browser.",
        "Customer handoff screenshots show no overlapping text or secret values."}},
      {"market_editions",
       "市场版本和套餐建立",
       {"product_version_catalog"},
       {},
       {"market_packaging_approval"},
       {"Pricing/legal packaging is approved outside this codebase."}},
      {"parallel_dev_and_test",
       "并行开发和测试效率",
       {"product_version_catalog"},
       {},
       {"parallel_execution_lanes"},
       {"External smoke plan lanes are assigned to owners and executed in parallel."}},
  };
  return rows;
}

const std::vector<LaneRow>& parallel_execution_lanes() {
  static const std::vector<LaneRow> rows = {
      {"client_tool_smokes", {"WorkBuddy", "Codex", "Cherry Studio"}},
      {"channel_distribution_smokes", {"NewAPI", "One API", "OpenAI-compatible channel API"}},
      {"trusted_upstream_smokes", {"NewAPI", "One API", "OpenAI-compatible upstream"}},
      {"release_gate_evidence", {}},
  };
  return rows;
}

}  // namespace tessaron::relay::plans::tables
