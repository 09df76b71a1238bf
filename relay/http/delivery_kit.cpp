/*
 * Builds the JSON documents, settings template, start scripts and guide for setting up the local
 * client, and packs all but the manifest into one ZIP. Constant tables hold nearly all the
 * wording; small helpers turn a table or row into an ordered_json block, and the payload functions
 * join blocks into a document. The gateway base URL is the main input, and gateway_base strips it
 * before it is joined to a path. The archive is made from the same payload functions, so a packed
 * catalog equals one built directly from the same base. The code keeps no changing state, so calls
 * may come in any order.
 */
#include "relay/http/delivery_kit.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/zip_archive.hpp"
#include "protocol/json_text.hpp"
#include "relay/http/downloads.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/plans/product_catalogs.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

// Each of these goes out as the "format" field of one kind of document, and ordered_json keeps
// fields in the order they are written, so it stays the first field. The suffixes are numbered
// apart from each other: the evidence template is at v2 while the other four are at v1.
constexpr std::string_view kManifestFormat = "tessaron-client-release-manifest-v1";
constexpr std::string_view kToolCatalogFormat = "tessaron-client-tool-config-catalog-v1";
constexpr std::string_view kChannelCatalogFormat =
    "tessaron-channel-distribution-config-catalog-v1";
constexpr std::string_view kEvidenceFormat = "tessaron-client-acceptance-evidence-template-v2";
constexpr std::string_view kToolTemplateFormat = "tessaron-openai-compatible-tool-template-v1";

// These paths go into the documents as they stand, with no gateway base in front, so a reader has
// to resolve them against the relay's own host. That is why the evidence template can be built
// without a gateway argument.
constexpr std::string_view kDownloadUrl = "/download/client";
constexpr std::string_view kChecksumUrl = "/download/client.sha256";
constexpr std::string_view kManifestUrl = "/download/client/manifest";
constexpr std::string_view kToolConfigsUrl = "/download/client/tool-configs";
constexpr std::string_view kChannelConfigsUrl = "/download/channel/distribution-configs";
constexpr std::string_view kEvidenceTemplateUrl = "/download/client/evidence-template";
constexpr std::string_view kDeliveryReadinessUrl = "/v1/product/delivery-readiness";
// The three file names serve the tool catalog, which lists each beside its URL, so that a reader
// of the unpacked archive can find the local copy. The archive entries must therefore carry
// exactly these names.
constexpr std::string_view kEvidenceTemplateFile = "acceptance-evidence.template.json";
constexpr std::string_view kDeliveryReadinessFile = "delivery-readiness.json";
constexpr std::string_view kChannelConfigsFile = "channel-distribution-configs.json";
// Used in two ways: the channel catalog puts the gateway base in front of it, while the evidence
// template gives it bare. The leading slash is needed for the first, since gateway_base leaves no
// slash at the end.
constexpr std::string_view kChannelWorkspacePath = "/workspace?role=channel";
constexpr std::string_view kProofReportUrl = "/v1/portal/channel/proofs/report?format=json";

// Listed in the manifest only. The first three have a row in kTools and so a template; the others
// are names without a template. The setup guide spells out the same ten names in its own text, so
// a change here needs one there.
constexpr std::string_view kCompatibleClients[] = {
    "WorkBuddy", "Codex",     "Cherry Studio", "Open WebUI",  "LobeChat",
    "Chatbox",   "LM Studio", "Jan",           "AnythingLLM", "Continue"};

constexpr std::string_view kCloudKeyScope = "user_access_token_sat";
// The two boundary texts differ because the roads differ: a cloud-user call reaches the relay's
// entry in plain text, while a local call is encrypted on the user's own computer before it
// leaves.
constexpr std::string_view kCloudPlaintextBoundary =
    "the user's tool process plus the Tessaron cloud user entry";
constexpr std::string_view kLocalKeyScope = "local_loopback_client_only";
constexpr std::string_view kLocalPlaintextBoundary =
    "127.0.0.1 local client and the user's tool process";
// This list only describes the connector's defaults in the catalog; nothing here enforces it. It
// has to agree with the two SECURE_CONNECTOR_CORS_ rows of kEnvLines, which allow localhost and
// add "null", and with the origins the setup guide names.
constexpr std::string_view kCorsOrigins[] = {"http://localhost:*", "http://127.0.0.1:*",
                                             "http://[::1]:*", "null"};
constexpr std::string_view kCorsPurpose =
    "Support browser/WebView-based local AI tools without exposing the loopback connector to "
    "arbitrary public origins.";
// An instruction takes the place of a key in the "api_key" field, so the catalog and the tool
// templates carry no key at all.
constexpr std::string_view kToolApiKey = "use the local Tessaron Client API key from the workspace";
constexpr std::string_view kToolHeader = "X-Tessaron-Client";
constexpr std::string_view kToolValidation[] = {
    "GET /v1/models lists the secure-* model",
    "POST /v1/chat/completions with stream=false returns plaintext to the local tool",
    "POST /v1/chat/completions with stream=true returns ordinary OpenAI SSE",
    "CORS preflight passes for localhost/WebView origins and blocks public origins",
    "The relay/distribution layer only receives secure-envelope-v1 and secure-chunk-v1 payloads",
};
constexpr std::string_view kToolEvidenceTail[] = {
    "non-streaming request id", "streaming request id", "proof verification result"};
constexpr std::string_view kToolSecurityNotes[] = {
    "Do not paste user access tokens, channel keys, upstream API keys, or admin tokens into the "
    "tool.",
    "The tool API key only unlocks the local loopback Tessaron Client.",
    "Use secure-* model names so the client can encrypt before crossing the distribution layer.",
    "Browser/WebView CORS preflight is limited to localhost/loopback and null origins by default.",
};

// One tool with a ready template. A row feeds the tool catalog through tool_entry and its own
// template file through tool_template.
struct ToolRow {
  std::string_view id;
  std::string_view label;
  std::string_view provider_type;
  std::string_view template_file;
  // Both the path inside the archive and the key of the map from client_tool_template_files, so it
  // must be unique: with a repeated path the map would keep only the first row's template, and the
  // archive would get two entries of one name.
  std::string_view header_value;
  // The one evidence line that differs by tool; tool_evidence puts it ahead of the shared
  // kToolEvidenceTail.
  std::string_view first_evidence;
};
// Row order is the order of the tools in the catalog and of the template files in the archive. A
// new row reaches both by itself, but kCompatibleClients, kEvidenceToolNames and the wording of
// kCompletionGate, which speaks of three tools, are kept by hand.
constexpr ToolRow kTools[] = {
    {"workbuddy", "WorkBuddy", "OpenAI-compatible custom provider",
     "tools/workbuddy-openai-compatible.template.json", "workbuddy",
     "sanitized tool configuration screenshot"},
    {"codex", "Codex", "OpenAI-compatible custom model provider",
     "tools/codex-openai-compatible.template.json", "codex",
     "sanitized provider configuration screenshot"},
    {"cherry_studio", "Cherry Studio", "OpenAI-compatible custom service provider",
     "tools/cherry-studio-openai-compatible.template.json", "cherry-studio",
     "sanitized service configuration screenshot"},
};

// Shared by the channel catalog and the distributor row of kEnvLines, so the address a channel is
// given and the one in the client's settings cannot drift apart. It starts with a slash because
// the base before it ends without one.
constexpr std::string_view kDistributionSuffix = "/v1/distribution";
constexpr std::string_view kSupportedGateways[] = {"NewAPI", "One API",
                                                   "OpenAI-compatible channel API"};
constexpr std::string_view kDistributionSetup[] = {
    "Configure NewAPI or One API as an OpenAI-compatible provider.",
    "Use secure-* model names from the channel workspace.",
    "Store upstream provider keys only in Tessaron channel custody."};
constexpr std::string_view kHmacSetup[] = {
    "Sign requests with X-Relay-Channel-* headers.",
    "Reject replayed nonces during channel acceptance.",
    "Use this path when the channel can inject custom headers."};
constexpr std::string_view kWorkspaceSetup[] = {"Rotate the distribution channel key.",
                                                "Configure channel upstream key custody.",
                                                "Export proof packages and acceptance reports."};
constexpr std::string_view kDistributionKeyPlaceholder =
    "<distribution-channel-api-key-from-rotate-flow>";
constexpr std::string_view kCiphertextVisibility = "ciphertext_only_request_and_response";
// NewAPI and One API appear in two roles. As distribution gateways (kSupportedGateways) they pass
// on ciphertext and hold a distribution channel key; as trusted upstreams they sit behind
// Tessaron, which keeps their key in custody. The texts of the two roles must not be mixed.
constexpr std::string_view kTrustedTargets[] = {"NewAPI", "One API", "OpenAI-compatible upstream"};
constexpr std::string_view kTrustedKeyRule =
    "When NewAPI or One API is used as a trusted upstream, store its key inside Tessaron channel "
    "or account custody, not in the distribution layer.";
constexpr std::string_view kChannelAcceptanceChecks[] = {
    "GET /models lists the secure model.",
    "Streaming /chat/completions returns encrypted secure-chunk-v1 payloads.",
    "Channel logs contain ciphertext markers only.",
    "A proof package verifies offline.",
    "No upstream provider key appears in distribution gateway configuration.",
};
constexpr std::string_view kChannelSecurityNotes[] = {
    "Do not paste upstream provider keys into NewAPI or One API distribution providers.",
    "Do not include raw user prompts or model responses in acceptance screenshots.",
    "Use the evidence template to record request ids and proof status without secrets.",
};

// A string and not a JSON boolean, so a field nobody filled in cannot be taken for an answer. The
// angle brackets matter too: the instructions below tell the user to replace every <placeholder>
// before setting template_only to false.
constexpr std::string_view kYesNo = "<true|false>";
constexpr std::string_view kRequestIdPlaceholder = "<request-id>";
constexpr std::string_view kEvidenceInstructions[] = {
    "Copy this file before filling customer evidence.",
    "Set template_only to false after replacing every <placeholder> value.",
    "Validate the filled file with keelwire-delivery-check --external-evidence-file.",
    "Before production release, add --require-production-release-ready so required release "
    "gates must be verified.",
};
constexpr std::string_view kNeverCollect[] = {"user access tokens",
                                              "local client API keys",
                                              "channel distribution keys",
                                              "admin tokens",
                                              "upstream provider keys",
                                              "raw customer prompts",
                                              "raw model responses that contain customer data"};
constexpr std::string_view kAllowedEvidence[] = {"sanitized screenshots",
                                                 "request ids",
                                                 "audit hashes",
                                                 "Merkle roots",
                                                 "proof verification status",
                                                 "download filename, size, and checksum"};
// Written out by hand rather than taken from kTools; the names equal the labels there. Each one
// yields a run in the evidence template, and the first line of kCompletionGate names the same
// three.
constexpr std::string_view kEvidenceToolNames[] = {"WorkBuddy", "Codex", "Cherry Studio"};
constexpr std::string_view kEvidenceGateways[] = {"NewAPI", "One API"};
// Plain sentences for the person filling in the evidence; nothing in this code evaluates them.
constexpr std::string_view kCompletionGate[] = {
    "WorkBuddy, Codex, and Cherry Studio each complete one non-streaming and one streaming "
    "request, with an offline-verified Proof bound to each Request ID.",
    "All three tools are tested against the client version, published time, and artifact "
    "SHA-256 recorded in release evidence.",
    "NewAPI and One API distribution routes return encrypted secure-chunk-v1 payloads.",
    "Channel workspace evidence covers key rotation, secure model route, upstream custody, and "
    "proof report export.",
    "Required release gates have status passed, approved, complete, or verified.",
    "All proof packages verify offline.",
    "The evidence bundle contains no raw secrets or customer plaintext.",
};

// Takes the table by reference to an array, so its length N is deduced and a table can grow
// without a count to update. The entries keep their order.
template <std::size_t N>
Json text_list(const std::string_view (&items)[N]) {
  Json out = Json::array();
  for (const auto item : items) out.push_back(item);
  return out;
}

Json artifact_json(const DownloadArtifact& artifact) {
  return Json{{"filename", artifact.filename},     {"media_type", artifact.media_type},
              {"platform", artifact.platform},     {"source", artifact.source},
              {"size_bytes", artifact.size_bytes}, {"sha256", artifact.sha256}};
}

// Expects a base that has been through gateway_base: "host" gives "host/v1/models", whereas
// "host/" would give "host//v1/models".
Json cloud_user_block(const std::string& gateway) {
  return Json{{"base_url", gateway + "/v1"},
              {"models_endpoint", gateway + "/v1/models"},
              {"chat_completions_endpoint", gateway + "/v1/chat/completions"},
              {"default_model", KIT_MODEL},
              {"api_key_scope", kCloudKeyScope},
              {"streaming", true},
              {"plaintext_boundary", kCloudPlaintextBoundary}};
}

// Takes no gateway, as the local client's address is the same for every user. The endpoint paths
// are joined straight to the constant with no "/v1" between them, unlike in cloud_user_block, so
// the constant itself must carry any version path and must not end in a slash.
Json local_block() {
  const std::string local(LOCAL_CONNECTOR_BASE_URL);
  return Json{{"base_url", local},
              {"models_endpoint", local + "/models"},
              {"chat_completions_endpoint", local + "/chat/completions"},
              {"default_model", KIT_MODEL},
              {"api_key_scope", kLocalKeyScope},
              {"streaming", true},
              {"plaintext_boundary", kLocalPlaintextBoundary},
              {"cors", Json{{"enabled", true},
                            {"allowed_by_default", text_list(kCorsOrigins)},
                            {"allow_credentials", false},
                            {"purpose", kCorsPurpose}}}};
}

// The one source of a tool's settings: tool_entry embeds it whole and tool_template copies its
// fields, so catalog and template show the same values. The header's single name and value pair
// becomes a JSON object, for example {"X-Tessaron-Client": "codex"}.
Json tool_setup(const ToolRow& tool) {
  return Json{{"base_url", LOCAL_CONNECTOR_BASE_URL},
              {"api_key", kToolApiKey},
              {"model", KIT_MODEL},
              {"stream", true},
              {"optional_headers", Json{{kToolHeader, tool.header_value}}}};
}

// For Codex this gives four lines: its provider configuration screenshot, then the three shared
// ones. Json::array is named outright so that the single first element starts a list.
Json tool_evidence(const ToolRow& tool) {
  Json out = Json::array({tool.first_evidence});
  for (const auto item : kToolEvidenceTail) out.push_back(item);
  return out;
}

Json tool_entry(const ToolRow& tool) {
  return Json{{"id", tool.id},
              {"label", tool.label},
              {"provider_type", tool.provider_type},
              {"template_file", tool.template_file},
              {"setup", tool_setup(tool)},
              {"validation", text_list(kToolValidation)},
              {"acceptance_evidence", tool_evidence(tool)}};
}

// Spreads the settings over the top level of the template instead of nesting them under "setup" as
// the catalog does. The caller builds the cloud and local blocks once and passes them to every
// tool.
Json tool_template(const ToolRow& tool, const Json& cloud, const Json& local) {
  // The lookups below read const objects, where operator[] cannot add a missing key and looking
  // one up is undefined behaviour. A key renamed in tool_setup or local_block must be renamed here
  // in the same change.
  const Json setup = tool_setup(tool);
  return Json{{"format", kToolTemplateFormat},
              {"tool", tool.label},
              {"template_only", true},
              {"provider_type", tool.provider_type},
              {"base_url", setup["base_url"]},
              {"api_key", setup["api_key"]},
              {"model", setup["model"]},
              {"stream", setup["stream"]},
              {"optional_headers", setup["optional_headers"]},
              {"models_endpoint", local["models_endpoint"]},
              {"chat_completions_endpoint", local["chat_completions_endpoint"]},
              {"cloud_user_entry", cloud},
              {"plaintext_boundary", local["plaintext_boundary"]},
              {"validation", text_list(kToolValidation)},
              {"acceptance_evidence", tool_evidence(tool)},
              {"security_notes", text_list(kToolSecurityNotes)}};
}

// Gives the endpoints twice, as full URLs and as paths relative to base_url, so it serves a
// gateway that asks for either. The NewAPI and One API blocks differ only in the "gateway" field.
Json distribution_gateway_block(const std::string& distribution, std::string_view gateway_name) {
  return Json{{"provider_type", "OpenAI-compatible"},
              {"base_url", distribution},
              {"models_endpoint", distribution + "/models"},
              {"chat_completions_endpoint", distribution + "/chat/completions"},
              {"api_key", kDistributionKeyPlaceholder},
              {"model", KIT_MODEL},
              {"streaming", true},
              {"visibility", kCiphertextVisibility},
              {"gateway", gateway_name},
              {"models_path", "/models"},
              {"chat_completions_path", "/chat/completions"}};
}

// Serves the two access paths that share the distribution base and differ in how a call is
// authenticated. The setup list is taken by value and moved in, so a caller can hand over a fresh
// text_list without a further copy.
Json endpoint_access_path(std::string_view code, std::string_view title, std::string_view auth_mode,
                          const std::string& distribution, Json setup) {
  return Json{{"code", code},
              {"title", title},
              {"auth_mode", auth_mode},
              {"base_url", distribution},
              {"models_endpoint", distribution + "/models"},
              {"chat_completions_endpoint", distribution + "/chat/completions"},
              {"setup", std::move(setup)}};
}

// The streaming and the non-streaming call each get a request id, a proof request id and a proof
// result. The proof id placeholder reads "<same-request-id>" because a proof counts only for the
// request it is bound to, as the completion gate demands.
Json client_tool_run(std::string_view tool) {
  return Json{
      {"tool", tool},
      {"setup", Json{{"provider_type", "OpenAI-compatible custom provider"},
                     {"base_url", LOCAL_CONNECTOR_BASE_URL},
                     {"model", KIT_MODEL},
                     {"streaming", "test both enabled and disabled"}}},
      {"evidence", Json{{"sanitized_configuration_screenshot", "<path-or-ticket-reference>"},
                        {"models_endpoint_lists_secure_model", kYesNo},
                        {"non_stream_request_id", kRequestIdPlaceholder},
                        {"non_stream_proof_request_id", "<same-request-id>"},
                        {"non_stream_proof_verified_offline", kYesNo},
                        {"stream_request_id", kRequestIdPlaceholder},
                        {"stream_proof_request_id", "<same-request-id>"},
                        {"stream_proof_verified_offline", kYesNo},
                        {"ordinary_openai_response_returned", kYesNo}}}};
}

Json distribution_gateway_run(std::string_view target) {
  return Json{{"target", target},
              {"setup", Json{{"provider_type", "OpenAI-compatible"},
                             {"base_url", "<relay-or-channel-distribution-base-url>"},
                             {"models_path", "/models"},
                             {"chat_path", "/chat/completions"},
                             {"model", KIT_MODEL}}},
              {"evidence", Json{{"models_endpoint_lists_secure_model", kYesNo},
                                {"streaming_chat_returns_secure_chunks", kYesNo},
                                {"logs_contain_ciphertext_only", kYesNo},
                                {"proof_request_id", kRequestIdPlaceholder}}}};
}

// The gates come from the plans catalog in its own order, so a gate is added there and not here.
// Starting from an empty array makes the field [] and not null when the catalog has no rows.
Json release_gate_runs() {
  Json out = Json::array();
  for (const auto& row : plans::release_gate_evidence_rows()) out.push_back(row.get());
  return out;
}

// Assignments of the settings template, in order; "" stands for the gateway
// base URL and "/v1/distribution" for the distribution base beneath it.
struct EnvLine {
  std::string_view name;
  std::string_view value;
  // When true, the gateway base is written in front of value. False by default, so rows with a
  // fixed value can leave it out.
  bool under_gateway = false;
};
// Several values are repeated elsewhere and must change together: port 18997 in kEnvComments and
// the setup guide, the model name in the guide, and the local API key in kOpenAiClientKey. The
// angle-bracket and "replace_with" values are for the user to overwrite after copying the file to
// .env.
constexpr EnvLine kEnvLines[] = {
    {"SECURE_CONNECTOR_HOST", "127.0.0.1"},
    {"SECURE_CONNECTOR_PORT", "18997"},
    {"SECURE_CONNECTOR_GATEWAY_BASE_URL", "", true},
    {"SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL", kDistributionSuffix, true},
    {"SECURE_CONNECTOR_DISTRIBUTOR_API_KEY", "<CHANNEL_DISTRIBUTION_KEY>"},
    {"SECURE_CONNECTOR_ACCOUNT_ID", "acct_replace_with_account_id"},
    {"SECURE_CONNECTOR_ACCOUNT_TOKEN", "<USER_ACCESS_TOKEN>"},
    {"SECURE_CONNECTOR_LOCAL_API_KEY", "local_replace_with_random_key"},
    {"SECURE_CONNECTOR_DEFAULT_MODEL", "secure-deepseek-v4-flash"},
    {"SECURE_CONNECTOR_MAX_TOKENS", "1024"},
    {"SECURE_CONNECTOR_CORS_ALLOW_LOCALHOST", "true"},
    {"SECURE_CONNECTOR_CORS_ALLOWED_ORIGINS", "null"},
};
// Each entry must stay on one line. quickstart_env_example puts "# " in front of an entry once, so
// text after a line break inside it would stand in the file without the mark, and the start
// scripts would read it as a setting if it held an equals sign.
constexpr std::string_view kEnvComments[] = {
    "Tessaron Client quickstart",
    "1. 登录 Tessaron 用户工作台，复制账号 ID 和用户访问令牌。",
    "2. 登录渠道商或向渠道商索取渠道分发 Key。",
    "3. 启动 Tessaron Client 后，先打开 http://127.0.0.1:18997/ 做可视化链路测试。",
    "4. 在 AI 客户端中使用 http://127.0.0.1:18997/v1。",
};

// Reads .env as NAME=value lines and never runs it: sourcing it would run
// any command substitution a copied line carries, and the angle-bracket
// placeholders of an unedited copy would parse as redirections.
constexpr std::string_view kShellScript = R"SH(#!/usr/bin/env bash
# Starts the Tessaron connector with the settings in .env beside this script.
set -euo pipefail

env_file="$(dirname "$0")/.env"
if [ -f "$env_file" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%$'\r'}"
    trimmed="${line#"${line%%[![:space:]]*}"}"
    case "$trimmed" in
      '' | '#'*) continue ;;
    esac
    case "$line" in
      *=*) ;;
      *) continue ;;
    esac
    name="${line%%=*}"
    value="${line#*=}"
    name="${name#"${name%%[![:space:]]*}"}"
    name="${name%"${name##*[![:space:]]}"}"
    value="${value#"${value%%[![:space:]]*}"}"
    value="${value%"${value##*[![:space:]]}"}"
    if [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
      export "$name=$value"
    fi
  done < "$env_file"
fi

exec tessaron-connector "$@"
)SH";

// The Windows twin of the shell script. Split with a limit of 2 cuts at the first equals sign
// only, so "A=b=c" sets A to "b=c". The "Process" scope lets the connector inherit the values
// without changing the user's stored environment, and the last line passes the connector's exit
// code on to the caller.
constexpr std::string_view kPowerShellScript =
    R"PS(# Starts the Tessaron connector with the settings in .env beside this script.
$ErrorActionPreference = "Stop"

$envFile = Join-Path $PSScriptRoot ".env"
if (Test-Path $envFile) {
  foreach ($line in Get-Content $envFile) {
    if ($line -match '^\s*#' -or -not $line.Contains('=')) { continue }
    $parts = $line.Split('=', 2)
    $name = $parts[0].Trim()
    $value = $parts[1].Trim()
    if ($name) { [Environment]::SetEnvironmentVariable($name, $value, "Process") }
  }
}

& tessaron-connector @args
exit $LASTEXITCODE
)PS";

// Fixed text into which nothing is filled, so it must be kept in step by hand with the port, the
// model name, the client list, the SECURE_CONNECTOR_LOCAL_API_KEY setting and the file names used
// in quickstart_archive_entries. It is packed as README-ZH.md.
constexpr std::string_view kSetupGuide = R"MD(# Tessaron Client 接入说明

Tessaron Client 运行在你自己的电脑上，对本机的 AI 工具提供 OpenAI 兼容 API。请求在本机加密，经过渠道商或安全网关的只有密文。

## 安装

运行环境：Linux 或 macOS，需要 OpenSSL 3、libcurl 和 Boost。

用 CMake 从 keelwire-relay 源码构建 tessaron-connector，并把它放进 PATH：

```bash
cmake -S keelwire-relay -B keelwire-relay/build -DCMAKE_BUILD_TYPE=Release
cmake --build keelwire-relay/build --target tessaron-connector
export PATH="$PWD/keelwire-relay/build/connector:$PATH"
cp .env.example .env
```

编辑 `.env` 后启动：

```bash
./start-connector.sh
```

启动后打开本地可视化测试页 http://127.0.0.1:18997/ ，输入一个测试问题，页面会显示 `secure-envelope-v1` 摘要、请求和响应密文哈希以及本地解密状态。

Windows PowerShell 使用：

```powershell
./start-connector.ps1
```

## 客户端配置

WorkBuddy、Codex、Cherry Studio、Open WebUI、LobeChat、Chatbox、LM Studio、Jan、AnythingLLM、Continue 等客户端填写：

- Base URL：`http://127.0.0.1:18997/v1`
- API Key：`.env` 中的 `SECURE_CONNECTOR_LOCAL_API_KEY`
- Model：`secure-deepseek-v4-flash`

Client 默认只允许 localhost、127.0.0.1、[::1] 和 null 来源通过 CORS，不要把它开放给公网域名。

`tool-configs.json` 和 `tools/` 目录下的模板不含任何密钥，用来对照填写各工具的配置，不替代各工具自己的导入格式。

`channel-distribution-configs.json` 是渠道侧的离线配置模板，覆盖 NewAPI、One API、OpenAI 兼容渠道 API、HMAC 签名请求头和渠道工作台。真实的渠道 Base URL 和一次性渠道 Key 来自运营交接或渠道工作台；示例中的值都是尖括号占位符。

## 检查密文链路

1. 工具到本地 Client 是本机明文调用，由 Client 负责加密。
2. Client 发往渠道或网关的请求携带 `secure-envelope-v1:...`。
3. 渠道返回的响应携带 `secure-response-v1:...`。
4. Client 在本机解密后，把普通回复返回给工具。
)MD";

// The same text as the SECURE_CONNECTOR_LOCAL_API_KEY row of kEnvLines, so the sample client file
// and an unedited settings file agree. A user who changes the key in .env has to change it in the
// client too.
constexpr std::string_view kOpenAiClientKey = "local_replace_with_random_key";
constexpr std::string_view kOpenAiClientVisibility = "plaintext_only_inside_local_client";
// 2026-01-01 00:00:00 UTC: a fixed stamp, so equal base URLs give equal bytes.
constexpr std::int64_t kArchiveStampUnixSeconds = 1767225600;

platform::ZipEntry json_entry(std::string name, const Json& document) {
  return platform::ZipEntry{std::move(name), protocol::pretty_json_text(document), 0644};
}

}  // namespace

// Drops every trailing slash: "host//" becomes "host", and "/" becomes empty. The empty check must
// come first, since back() on an empty view is undefined. A second pass changes nothing, so
// functions that strip their argument can be handed a base already stripped.
std::string gateway_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Builds the manifest from an artifact the caller already has. The hash appears under "artifact"
// and again under "verification", both read from the same field. The command is completed with the
// artifact's file name, so "kit.zip" gives "shasum -a 256 kit.zip", whose output the user compares
// with the hash beside it.
Json client_download_manifest_payload(const DownloadArtifact& artifact) {
  return Json{
      {"format", kManifestFormat},
      {"name", KIT_CLIENT_NAME},
      {"version", KIT_CLIENT_VERSION},
      {"artifact", artifact_json(artifact)},
      {"download_url", kDownloadUrl},
      {"checksum_url", kChecksumUrl},
      {"tool_configs_url", kToolConfigsUrl},
      {"channel_distribution_configs_url", kChannelConfigsUrl},
      {"evidence_template_url", kEvidenceTemplateUrl},
      {"delivery_readiness_url", kDeliveryReadinessUrl},
      {"compatible_clients", text_list(kCompatibleClients)},
      {"openai_compatible", Json{{"base_url", LOCAL_CONNECTOR_BASE_URL}, {"model", KIT_MODEL}}},
      {"verification",
       Json{{"sha256", artifact.sha256}, {"command", "shasum -a 256 " + artifact.filename}}}};
}

// The gateway base serves only to find the current artifact; it does not reach the manifest's own
// URLs. Stripping it first makes "host/" and "host" ask for the same artifact.
Json client_download_manifest_payload(const DownloadPlaces& places,
                                      std::string_view gateway_base_url) {
  return client_download_manifest_payload(
      current_client_download_artifact(places, gateway_base(gateway_base_url)));
}

// Offers both roads side by side: "cloud_user_openai_compatible" points at the gateway and takes
// the user's access token, while "openai_compatible" points at the local client and its loopback
// key. The base URL affects only the first.
Json client_tool_config_catalog_payload(std::string_view gateway_base_url) {
  const std::string gateway = gateway_base(gateway_base_url);
  Json tools = Json::array();
  for (const auto& tool : kTools) tools.push_back(tool_entry(tool));
  return Json{{"format", kToolCatalogFormat},
              {"client", KIT_CLIENT_NAME},
              {"version", KIT_CLIENT_VERSION},
              {"evidence_template_url", kEvidenceTemplateUrl},
              {"evidence_template_file", kEvidenceTemplateFile},
              {"delivery_readiness_url", kDeliveryReadinessUrl},
              {"delivery_readiness_file", kDeliveryReadinessFile},
              {"channel_distribution_configs_url", kChannelConfigsUrl},
              {"channel_distribution_configs_file", kChannelConfigsFile},
              {"cloud_user_openai_compatible", cloud_user_block(gateway)},
              {"openai_compatible", local_block()},
              {"tools", std::move(tools)},
              {"security_notes", text_list(kToolSecurityNotes)}};
}

// Derives every absolute URL from one stripped base: "host/" becomes "host", then
// "host/v1/distribution", then "host/v1/distribution/models".
Json channel_distribution_config_catalog_payload(std::string_view gateway_base_url) {
  const std::string gateway = gateway_base(gateway_base_url);
  const std::string distribution = gateway + std::string(kDistributionSuffix);
  Json access_paths = Json::array();
  access_paths.push_back(endpoint_access_path(
      "openai_compatible_distribution", "OpenAI-compatible distribution",
      "bearer_distribution_channel_key", distribution, text_list(kDistributionSetup)));
  access_paths.push_back(endpoint_access_path("hmac_headers", "HMAC signed channel API",
                                              "x-relay-channel-signature", distribution,
                                              text_list(kHmacSetup)));
  // Built by hand because the workspace is a web page reached with a portal session: it has no
  // models or chat endpoint, which endpoint_access_path would add.
  access_paths.push_back(Json{{"code", "channel_workspace"},
                              {"title", "Channel workspace"},
                              {"auth_mode", "portal_session"},
                              {"base_url", gateway + std::string(kChannelWorkspacePath)},
                              {"setup", text_list(kWorkspaceSetup)}});
  return Json{{"format", kChannelCatalogFormat},
              {"template_only", true},
              {"gateway_base_url", gateway},
              {"distribution_base_url", distribution},
              {"models", Json::array({KIT_MODEL})},
              {"supported_gateways", text_list(kSupportedGateways)},
              {"access_paths", std::move(access_paths)},
              {"newapi", distribution_gateway_block(distribution, "NewAPI")},
              {"oneapi", distribution_gateway_block(distribution, "One API")},
              {"trusted_upstream",
               Json{{"supported_targets", text_list(kTrustedTargets)},
                    {"base_url", "<trusted-upstream-base-url>"},
                    {"api_key", "<trusted-upstream-api-key-stored-in-tessaron-custody>"},
                    {"key_rule", kTrustedKeyRule}}},
              {"acceptance_checks", text_list(kChannelAcceptanceChecks)},
              {"security_notes", text_list(kChannelSecurityNotes)}};
}

// Takes no argument, since its links are bare paths and the rest is placeholders or fixed text.
// The "template_only" flag starts as true, and the instructions have the user turn it to false
// once the placeholders are replaced.
Json client_acceptance_evidence_template_payload() {
  Json tool_runs = Json::array();
  for (const auto tool : kEvidenceToolNames) tool_runs.push_back(client_tool_run(tool));
  Json gateway_runs = Json::array();
  for (const auto target : kEvidenceGateways)
    gateway_runs.push_back(distribution_gateway_run(target));
  const Json workspace_run{
      {"target", "Channel workspace"},
      {"setup", Json{{"workspace_url", kChannelWorkspacePath},
                     {"distribution_configs_url", kChannelConfigsUrl},
                     {"proof_report_url", kProofReportUrl}}},
      {"evidence", Json{{"key_rotation_confirmed", kYesNo},
                        {"secure_model_route_active", kYesNo},
                        {"upstream_credential_hash_present", kYesNo},
                        {"proof_report_exported", kYesNo},
                        {"no_raw_keys_in_report", kYesNo},
                        {"proof_report_reference", "<report-id-or-ticket-reference>"}}}};
  const Json trusted_run{{"target", "NewAPI or One API as trusted upstream"},
                         {"evidence", Json{{"upstream_probe_status", "<reachable|failed>"},
                                           {"credential_hash_present", kYesNo},
                                           {"raw_key_absent_from_report", kYesNo}}}};
  return Json{{"format", kEvidenceFormat},
              {"template_only", true},
              {"instructions", text_list(kEvidenceInstructions)},
              {"release", Json{{"status", "<candidate|published>"},
                               {"client_version", "<client-version>"},
                               {"published_at", "<iso-8601-published-time>"},
                               {"artifact_sha256", "<artifact-sha256>"},
                               {"manifest_url", kManifestUrl},
                               {"checksum_url", kChecksumUrl},
                               {"tool_configs_url", kToolConfigsUrl}}},
              {"redaction", Json{{"never_collect", text_list(kNeverCollect)},
                                 {"allowed_evidence", text_list(kAllowedEvidence)}}},
              {"client_tool_runs", std::move(tool_runs)},
              {"distribution_gateway_runs", std::move(gateway_runs)},
              {"channel_workspace_runs", Json::array({workspace_run})},
              {"trusted_upstream_runs", Json::array({trusted_run})},
              {"release_gate_runs", release_gate_runs()},
              {"completion_gate", text_list(kCompletionGate)}};
}

// Maps each template's archive path to its document. The map sorts by path, so its order is not
// that of kTools; a caller who needs the table's order has to walk kTools and look the paths up.
std::map<std::string, Json> client_tool_template_files(std::string_view gateway_base_url) {
  const Json cloud = cloud_user_block(gateway_base(gateway_base_url));
  const Json local = local_block();
  std::map<std::string, Json> out;
  for (const auto& tool : kTools)
    out.emplace(tool.template_file, tool_template(tool, cloud, local));
  return out;
}

}  // namespace tessaron::relay::http

namespace tessaron::relay::http {

// Writes the comment block, a blank line, then one NAME=value line per row. Both start scripts
// skip the comments and the blank line when they read the copied file.
std::string quickstart_env_example(std::string_view gateway_base_url) {
  const std::string gateway = gateway_base(gateway_base_url);
  std::string out;
  for (const auto comment : kEnvComments) {
    out += "# ";
    out += comment;
    out += '\n';
  }
  out += '\n';
  for (const auto& line : kEnvLines) {
    out += line.name;
    out += '=';
    // With base "host", the gateway row becomes "host" alone and the distributor row
    // "host/v1/distribution"; the other rows are written unchanged.
    if (line.under_gateway) out += gateway;
    out += line.value;
    out += '\n';
  }
  return out;
}

// The views returned here point at constants that live as long as the program, so a caller may
// keep them. The script cuts each line at the first equals sign and trims both sides, so " A = b=c
// " exports A as "b=c"; a name that is no valid shell identifier is skipped. Without a .env file
// the connector starts with the environment it inherits.
std::string_view quickstart_shell_script() { return kShellScript; }
std::string_view quickstart_powershell_script() { return kPowerShellScript; }
std::string_view quickstart_setup_guide() { return kSetupGuide; }

// Lists the archive's files in a fixed order, which is part of what makes equal input give equal
// bytes. The result is twelve entries: four texts, five JSON documents and one template for each
// of the three tools.
std::vector<platform::ZipEntry> quickstart_archive_entries(std::string_view gateway_base_url) {
  const std::string gateway = gateway_base(gateway_base_url);
  std::vector<platform::ZipEntry> entries;
  entries.push_back({"README-ZH.md", std::string(kSetupGuide), 0644});
  entries.push_back({".env.example", quickstart_env_example(gateway), 0644});
  // Mode 0755, not 0644, because the guide has the user run ./start-connector.sh directly, which
  // needs the execute bit.
  entries.push_back({"start-connector.sh", std::string(kShellScript), 0755});
  entries.push_back({"start-connector.ps1", std::string(kPowerShellScript), 0644});
  entries.push_back(
      json_entry("openai-compatible-client.json", Json{{"type", "openai-compatible"},
                                                       {"base_url", LOCAL_CONNECTOR_BASE_URL},
                                                       {"api_key", kOpenAiClientKey},
                                                       {"models", Json::array({KIT_MODEL})},
                                                       {"visibility", kOpenAiClientVisibility}}));
  entries.push_back(json_entry("tool-configs.json", client_tool_config_catalog_payload(gateway)));
  // Must stay equal to kChannelConfigsFile, the name the tool catalog gives for this document.
  entries.push_back(json_entry("channel-distribution-configs.json",
                               channel_distribution_config_catalog_payload(gateway)));
  entries.push_back(json_entry(std::string(kEvidenceTemplateFile),
                               client_acceptance_evidence_template_payload()));
  // Takes the relay's APP_VERSION, while the tool catalog and the manifest carry
  // KIT_CLIENT_VERSION.
  entries.push_back(
      json_entry(std::string(kDeliveryReadinessFile),
                 protocol::to_json(plans::product_delivery_readiness_catalog(APP_VERSION))));
  const auto templates = client_tool_template_files(gateway);
  // Walks kTools rather than the map, so the files come as WorkBuddy, Codex, Cherry Studio and not
  // sorted by path. The lookup with at() cannot fail, as the map was filled from the same rows.
  for (const auto& tool : kTools) {
    entries.push_back(
        json_entry(std::string(tool.template_file), templates.at(std::string(tool.template_file))));
  }
  return entries;
}

// ZIP keeps times as DOS time, in steps of two seconds; the fixed stamp is an even second and so
// loses nothing.
platform::DosTime quickstart_archive_stamp() {
  return platform::dos_time_utc(kArchiveStampUnixSeconds);
}

// Takes the base as the user gave it, since quickstart_archive_entries strips it. Every entry gets
// the same stamp, never the current time.
std::string connector_download_archive(std::string_view gateway_base_url) {
  return platform::write_zip(quickstart_archive_entries(gateway_base_url),
                             quickstart_archive_stamp());
}

}  // namespace tessaron::relay::http
