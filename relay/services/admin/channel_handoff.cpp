// The channel integration sheet. Every text below is handed to a channel's
// engineers as is, so each is written once, here, byte for byte.

#include "relay/services/admin/channel_handoff.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/iso_time.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

using protocol::AdminChannelHandoffAcceptanceCheck;
using protocol::AdminChannelHandoffAccessPath;

// Matched exactly and in lower case by `without_secure_prefix`, which derives the command-line
// client's model name from a route's name. The notes and acceptance checks spell out "secure-*"
// themselves, so a change here must be repeated in those texts.
constexpr std::string_view kSecureModelPrefix = "secure-";
// Stands in the distribution path's setup lines and in the gateway config's `api_key`, so both
// show the same text and the sheet carries no real key.
constexpr std::string_view kDistributionKeyPlaceholder =
    "<distribution-channel-api-key-from-rotate-flow>";
// One constant feeds the HMAC path's auth mode, the authentication scheme and the payload's "alg"
// member, so the three can't disagree within a sheet.
constexpr std::string_view kSignatureScheme = "hmac-sha256-v1";

constexpr std::string_view kDistributionCode = "openai_compatible_distribution";
constexpr std::string_view kDistributionTitle = "OpenAI-compatible 分发接入";
constexpr std::string_view kDistributionAudience = "NewAPI / One API / 渠道 API";
constexpr std::string_view kDistributionAuthMode = "bearer_distribution_key_or_hmac_headers";
constexpr std::string_view kDistributionSecretHandling =
    "NewAPI / One API stores only the relay distribution key or signed HMAC headers; do not "
    "configure the upstream provider key in the distribution layer.";

constexpr std::string_view kHmacCode = "hmac_headers";
constexpr std::string_view kHmacTitle = "HMAC Header SDK/CLI 接入";
constexpr std::string_view kHmacAudience = "渠道工程系统";
// A short form for people to read. The full header names are in `kRequiredHeaders`, and the two
// have to be kept in step by hand.
constexpr std::string_view kHmacHeadersLine =
    "Headers: X-Relay-Channel-Id, timestamp, nonce, body hash, signature";
constexpr std::string_view kHmacProofLine = "Proof: keelwire-proof-verify ./proof.json";
constexpr std::string_view kHmacSecretHandling =
    "The channel key is kept locally for HMAC signing and is never placed in business request "
    "headers or bodies.";

constexpr std::string_view kWorkspaceCode = "channel_workspace";
constexpr std::string_view kWorkspaceTitle = "渠道商工作台接入";
constexpr std::string_view kWorkspaceAudience = "渠道运营 / 交付团队";
constexpr std::string_view kWorkspaceAuthMode = "portal_session";
constexpr std::string_view kWorkspaceSetupLogin = "Log in as a channel account.";
constexpr std::string_view kWorkspaceSetupRotate =
    "Rotate the distribution key when a new external gateway is configured.";
constexpr std::string_view kWorkspaceSetupManage =
    "Manage upstream custody, secure model routes, proofs, and reports.";
constexpr std::string_view kWorkspaceSecretHandling =
    "One-time keys are shown only at rotation time; handoff packages contain endpoint metadata "
    "and no raw secrets.";

constexpr std::string_view kGatewayType = "openai-compatible-distribution";
// This path and the chat path are handed out on their own and also appended to the distribution
// base. The leading slash is therefore needed here, and the base must not end in one.
constexpr std::string_view kModelsPath = "/models";
constexpr std::string_view kChatCompletionsPath = "/chat/completions";
constexpr std::string_view kUpstreamKeyRule =
    "Configure the relay as the model provider in NewAPI / One API; use sch_ for "
    "platform-managed DeepSeek or other upstream keys, or tnk_ when the channel wants sealed "
    "runtime custody; do not put raw upstream provider keys in that distribution gateway.";
constexpr std::string_view kNoteSecureNames = "Use secure-* model names for distribution routes.";
constexpr std::string_view kNoteModelsFirst =
    "GET /models must list the configured secure models before chat smoke tests.";
constexpr std::string_view kNoteStreaming =
    "Streaming chat must return OpenAI SSE chunks containing secure-chunk-v1.";

// A row of the key table. `prefix` goes out under the JSON name "api_key_prefix", the other three
// under their own names.
struct KeyMode {
  std::string_view code;
  std::string_view label;
  std::string_view prefix;
  std::string_view custody;
};
// Rows appear in the sheet in this order. The `sch_` and `tnk_` prefixes are also named in
// `kUpstreamKeyRule`, so changing one here means changing that sentence too.
constexpr KeyMode kKeyModes[] = {
    {"platform_managed", "Platform managed Key", "sch_",
     "Tessaron stores the encrypted upstream provider key; NewAPI / One API stores only the sch_ "
     "distribution key."},
    {"tessaron_key", "Tessaron Key", "tnk_",
     "Tessaron does not store the upstream provider key in the database; NewAPI / One API sends "
     "tnk_ and Tessaron decrypts it only at runtime."},
    {"tee_kms_managed", "TEE / KMS managed", "enterprise_attested",
     "Enterprise custody mode for KMS/HSM/TEE integration with remote attestation and audit "
     "evidence."},
};

constexpr std::string_view kKeyHandling =
    "channel_key is issued once, kept by the channel, and used only to compute HMAC locally; do "
    "not send it in business request headers.";
// The header names a signed request has to carry, copied to the sheet in this order. They are sent
// to the reader as text; nothing here reads or checks a header.
constexpr std::string_view kRequiredHeaders[] = {
    "X-Relay-Channel-Id",  "X-Relay-Channel-Timestamp", "X-Relay-Channel-Nonce",
    "X-Relay-Body-SHA256", "X-Relay-Channel-Signature",
};
// The angle-bracketed values mark what the channel computes afresh for a request. They go into the
// sample payload unchanged, unlike the channel id there, which is real.
constexpr std::string_view kBodyHashPlaceholder = "<base64url(sha256(raw_request_body))>";
constexpr std::string_view kNoncePlaceholder = "<random 128-bit hex or uuid>";
constexpr std::string_view kTimestampPlaceholder = "<unix seconds>";
// A description for the reader, not a computation: building the sheet signs nothing and needs no
// channel key. `canonical_payload` in it refers to the object that `describe_authentication`
// fills.
constexpr std::string_view kSignatureFormula =
    "hex(hmac_sha256(channel_key, canonical_json(canonical_payload)))";

constexpr std::string_view kChannelVisibility = "ciphertext_only_request_and_response";
constexpr std::string_view kPlaintextBoundary = "inside_secure_gateway_before_final_model_call";
constexpr std::string_view kUpstreamCredentialModes =
    "browser_encrypted_byok_for_test | account_gateway_token_broker | "
    "channel_gateway_token_broker";
// Field names, not values: the sheet tells the channel which things must stay out of its logs.
constexpr std::string_view kForbiddenInLogs[] = {
    "prompt", "model_response", "account_access_token", "channel_key", "upstream_api_key",
};

constexpr std::string_view kProofContains[] = {
    "request_ciphertext_hash",
    "encrypted_response_hash",
    "channel_visibility",
    "upstream_credential_mode",
    "merkle_root",
    "merkle_proof",
};

constexpr std::string_view kKeyRotation = "Admin console -> 渠道凭证 -> 轮换；新 key 只显示一次。";
constexpr std::string_view kDisableChannel = "Admin console -> 渠道凭证 -> 暂停。";
constexpr std::string_view kAccountBinding = "Admin console -> 选择账号 -> 渠道凭证 -> 绑定。";

// Each row is code, title and expected result, read by index in `describe_contract_and_checks`. A
// row with fewer than three texts would still compile and give empty strings. Long results are
// split into adjacent literals that the compiler joins, so a space at the end of a piece is part
// of the text.
constexpr std::string_view kAcceptanceChecks[][3] = {
    {"auth_probe", "渠道签名自测", "auth-test 返回 ok=true，nonce_accepted=true。"},
    {"no_channel_key_transit", "渠道 Key 不出现在业务请求",
     "业务请求头和请求体只包含 HMAC 签名，不包含旧版静态渠道 Key Header 或 channel_key 明文。"},
    {"ciphertext_only", "渠道只见密文",
     "渠道侧日志只能看到 encrypted payload、请求哈希和响应密文，不能看到 prompt、账号令牌或模型 "
     "Key。"},
    {"distribution_openai_compatible_smoke", "OpenAI-compatible 分发验收",
     "GET /v1/distribution/models 返回 secure-* 模型，POST /v1/distribution/chat/completions "
     "stream=true 返回 OpenAI SSE secure-chunk-v1 密文。"},
    {"newapi_oneapi_distribution_config", "NewAPI / One API 配置边界",
     "NewAPI / One API 只配置安全网关分发入口和分发渠道 Key，不配置 DeepSeek 或其他上游明文 Key。"},
    {"offline_proof", "离线证明验收",
     "keelwire-proof-verify ./proof.json 返回 ok=true，并通过本地 Merkle Proof 校验。"},
};

// Turns a constant table into owned strings. The array's length is deduced, so adding an entry to
// a table needs no other change.
template <std::size_t N>
std::vector<std::string> texts(const std::string_view (&items)[N]) {
  // The two pointers select the vector's range constructor, which builds one string per view and
  // keeps the table's order.
  return {std::begin(items), std::end(items)};
}

// Removes every trailing slash, so "base//" and "base" give the same addresses, and "/" or an
// empty text gives an empty string. Without this, appending "/v1/..." would produce a double
// slash.
std::string strip_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Microseconds are written although the clock gives milliseconds, so the
// text has the width readers of the sheet expect.
std::string iso_with_fraction(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second corrects it: -1 ms becomes second -1 and 999 ms, not second 0 and -1 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  // The remainder is now 0 to 999, so a dot, three digits and the terminator take five of these
  // bytes.
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  // The padded milliseconds plus "000" make six fraction digits: 1500 ms gives
  // 1970-01-01T00:00:01.500000Z, and a remainder of 7 gives ".007000Z".
  return format_utc(seconds, "%Y-%m-%dT%H:%M:%S") + fraction + "000Z";
}

// Removes the prefix once at most: "secure-a" becomes "a", "secure-secure-a" becomes "secure-a",
// and a name without the prefix comes back unchanged.
std::string without_secure_prefix(std::string_view model) {
  if (model.starts_with(kSecureModelPrefix)) model.remove_prefix(kSecureModelPrefix.size());
  return std::string(model);
}

// Fills the members that the three access paths share and leaves the address members at their
// defaults for the caller. Five parameters have the same type, so swapped arguments would compile
// without complaint.
AdminChannelHandoffAccessPath access_path(std::string_view code, std::string_view title,
                                          std::string_view audience, std::string_view auth_mode,
                                          std::vector<std::string> setup,
                                          std::string_view secret_handling) {
  AdminChannelHandoffAccessPath path;
  path.code = code;
  path.title = title;
  path.audience = audience;
  path.auth_mode = auth_mode;
  path.setup = std::move(setup);
  path.secret_handling = secret_handling;
  return path;
}

// The addresses the sheet hands out, all under the relay's own base.
struct HandoffEndpoints {
  std::string base;
  std::string dist;
  std::string secure_endpoint;
  std::string auth_test_endpoint;
  std::string dist_models;
  std::string dist_chat;
};

// Builds all addresses from one cleaned base. With base "B", `dist` is "B/v1/distribution" and
// `dist_models` is "B/v1/distribution/models". The base is not checked for a scheme or a host.
HandoffEndpoints handoff_endpoints(std::string_view gateway_base_url) {
  HandoffEndpoints e;
  e.base = strip_trailing_slashes(gateway_base_url);
  e.dist = e.base + "/v1/distribution";
  e.secure_endpoint = e.base + "/v1/secure/chat/completions/stream";
  e.auth_test_endpoint = e.base + "/v1/channel/auth-test";
  e.dist_models = e.dist + std::string(kModelsPath);
  e.dist_chat = e.dist + std::string(kChatCompletionsPath);
  return e;
}

// Collects the model names of routes whose status is exactly "active", in the order the store
// returns them and without removing duplicates. The result has at least one entry, which
// `channel_handoff_package` relies on when it takes the front one.
std::vector<std::string> active_secure_models(store::RelayStore& store,
                                              std::string_view channel_id) {
  std::vector<std::string> models;
  for (const auto& route : store.list_channel_model_routes(channel_id)) {
    if (route.status == "active") models.push_back(route.secure_model);
  }
  // A channel with no active route still gets a complete sheet, with the fallback name in its
  // setup lines, gateway models and sample command.
  if (models.empty()) models.emplace_back(HANDOFF_FALLBACK_SECURE_MODEL);
  return models;
}

// Fills the sheet's identity, addresses and sample commands. It must run before
// `describe_gateway_config`, which reads the OpenAI-compatible endpoints set here.
void describe_channel_and_endpoints(protocol::AdminChannelHandoffResponse& out,
                                    const HandoffEndpoints& e, const store::ChannelRow& channel,
                                    const protocol::AdminChannelBindingListResponse& bindings,
                                    const std::string& account, const std::string& model_hint,
                                    std::int64_t now_millis) {
  const std::string& base = e.base;
  out.format = CHANNEL_HANDOFF_FORMAT;
  out.generated_at = iso_with_fraction(now_millis);
  out.gateway_base_url = base;
  out.channel_id = channel.channel_id;
  out.display_name = channel.display_name;
  out.status = channel.status;
  // All bindings the list returned are named here, whatever their state, while the commands below
  // use just one account. With no bindings the list stays empty.
  for (const auto& binding : bindings.items) out.bound_accounts.push_back(binding.account_id);
  out.endpoint = e.secure_endpoint;
  out.auth_test_endpoint = e.auth_test_endpoint;
  out.distribution_base_url = e.dist;
  out.distribution_models_endpoint = e.dist_models;
  out.distribution_chat_completions_endpoint = e.dist_chat;
  out.openai_compatible_base_url = e.dist;
  out.openai_compatible_models_endpoint = base + "/v1/models";
  out.openai_compatible_chat_completions_endpoint = base + "/v1/chat/completions";
  // The channel id and account are filled in, but the key stays a placeholder for the reader to
  // replace, since the sheet must not carry secrets.
  out.cli_auth_test_hint = "keelwire-channel-auth-test --base-url " + base + " --channel-id " +
                           channel.channel_id +
                           " --channel-key <one-time-channel-key> --account-id " + account;
  // The model is passed without "secure-", unlike everywhere else in the sheet. The proof file
  // written by the first command is the one the second reads, and "&&" runs the verifier only if
  // the client succeeded.
  out.cli_business_test_hint =
      "keelwire-client --base-url " + base + " --tenant-id " + account +
      " --vendor-token <account-access-token> --channel-id " + channel.channel_id +
      " --channel-key <one-time-channel-key> --model " + without_secure_prefix(model_hint) +
      " --proof-out ./proof.json --prompt \"channel encrypted business smoke test\" && "
      "keelwire-proof-verify ./proof.json";
  out.method = "POST";
  out.request_content_type = "application/json";
}

// Returns the distribution, HMAC and workspace paths, in that order. The distribution path sets a
// base URL with models and chat addresses; the other two set only `endpoint`.
std::vector<AdminChannelHandoffAccessPath> channel_side_access(const HandoffEndpoints& e,
                                                               const std::string& model_hint) {
  // The setup lines repeat as readable text the addresses that are also set as separate members
  // below, both taken from `e` so that they agree.
  auto distribution = access_path(
      kDistributionCode, kDistributionTitle, kDistributionAudience, kDistributionAuthMode,
      {"Base URL: " + e.dist, "Models URL: " + e.dist_models, "Chat URL: " + e.dist_chat,
       "API Key: " + std::string(kDistributionKeyPlaceholder), "Model: " + model_hint},
      kDistributionSecretHandling);
  distribution.base_url = e.dist;
  distribution.models_endpoint = e.dist_models;
  distribution.chat_completions_endpoint = e.dist_chat;
  auto hmac =
      access_path(kHmacCode, kHmacTitle, kHmacAudience, kSignatureScheme,
                  {"Auth test: " + e.auth_test_endpoint, "Business endpoint: " + e.secure_endpoint,
                   std::string(kHmacHeadersLine), std::string(kHmacProofLine)},
                  kHmacSecretHandling);
  hmac.endpoint = e.secure_endpoint;
  auto workspace =
      access_path(kWorkspaceCode, kWorkspaceTitle, kWorkspaceAudience, kWorkspaceAuthMode,
                  {std::string(kWorkspaceSetupLogin), std::string(kWorkspaceSetupRotate),
                   std::string(kWorkspaceSetupManage)},
                  kWorkspaceSecretHandling);
  workspace.endpoint = e.base + "/workspace";
  return {std::move(distribution), std::move(hmac), std::move(workspace)};
}

// The gateway's own settings; its aliases repeat the OpenAI-compatible
// endpoints `out` already names.
void describe_gateway_config(protocol::AdminChannelHandoffResponse& out, const HandoffEndpoints& e,
                             const std::vector<std::string>& models) {
  // A reference into `out`, so these assignments change the sheet itself.
  auto& gateway = out.newapi_oneapi_config;
  gateway.type = kGatewayType;
  gateway.supported_gateways = {"NewAPI", "One API", "OpenAI-compatible channel API"};
  gateway.base_url = e.dist;
  gateway.models_path = kModelsPath;
  gateway.models_endpoint = e.dist_models;
  gateway.chat_completions_path = kChatCompletionsPath;
  gateway.chat_completions_endpoint = e.dist_chat;
  gateway.api_key = kDistributionKeyPlaceholder;
  // The full list goes here, whereas the setup lines and the sample command name only its first
  // model.
  gateway.models = models;
  for (const auto& mode : kKeyModes) {
    // `ordered_json` keeps members in the order written, so the sheet shows code, label, prefix
    // and custody in that order; plain `json` would sort them by name.
    gateway.key_modes.emplace_back(nlohmann::ordered_json{
        {"code", mode.code},
        {"label", mode.label},
        {"api_key_prefix", mode.prefix},
        {"custody", mode.custody},
    });
  }
  gateway.upstream_key_rule = kUpstreamKeyRule;
  // The two endpoints are read back from `out`, so they would be empty if
  // `describe_channel_and_endpoints` had not run yet.
  gateway.compatibility_aliases = nlohmann::ordered_json{
      {"base_url", e.base + "/v1"},
      {"models_endpoint", out.openai_compatible_models_endpoint},
      {"chat_completions_endpoint", out.openai_compatible_chat_completions_endpoint},
  };
  gateway.notes = {std::string(kNoteSecureNames), std::string(kNoteModelsFirst),
                   std::string(kNoteStreaming)};
}

// Tells the channel how to sign a request. The window is copied as given, without a range check,
// and is only reported here, so the caller has to pass the value the relay really applies.
void describe_authentication(protocol::AdminChannelHandoffAuthentication& auth,
                             const std::string& channel_id, std::int64_t replay_window_seconds) {
  auth.scheme = kSignatureScheme;
  auth.key_handling = kKeyHandling;
  auth.required_headers = texts(kRequiredHeaders);
  // Members are listed in alphabetical order and `ordered_json` preserves it, so the sample shows
  // a fixed order to the reader. The channel id is the real one; body hash, nonce and timestamp
  // are placeholders.
  auth.canonical_payload = nlohmann::ordered_json{
      {"alg", kSignatureScheme},
      {"body_sha256", kBodyHashPlaceholder},
      {"channel_id", channel_id},
      {"nonce", kNoncePlaceholder},
      {"timestamp", kTimestampPlaceholder},
  };
  auth.signature = kSignatureFormula;
  auth.replay_window_seconds = replay_window_seconds;
}

// Fills the remaining fixed sections. Apart from the two audit addresses, which use `base`, the
// content is the same for every channel.
void describe_contract_and_checks(protocol::AdminChannelHandoffResponse& out,
                                  const std::string& base) {
  // This and the two assignments after it set members by position, so the order of the values must
  // follow the order in which the record declares its members.
  out.security_contract = {std::string(kChannelVisibility), std::string(kPlaintextBoundary),
                           std::string(kUpstreamCredentialModes), texts(kForbiddenInLogs)};
  // "{request_id}" stays in the address literally; the reader puts in the id of the request whose
  // proof is wanted.
  out.audit = {base + "/v1/audit/proof/{request_id}", base + "/v1/audit/verify",
               texts(kProofContains)};
  out.operations = {std::string(kKeyRotation), std::string(kDisableChannel),
                    std::string(kAccountBinding)};
  for (const auto& check : kAcceptanceChecks) {
    out.acceptance_checks.push_back(AdminChannelHandoffAcceptanceCheck{
        std::string(check[0]), std::string(check[1]), std::string(check[2])});
  }
}

}  // namespace

// Gathers the channel row, its bindings, the active models and the addresses first, then passes
// them to the describing functions, each of which fills its own part of one response. An unknown
// channel is refused at the first step, before any text is built.
protocol::AdminChannelHandoffResponse AdminService::channel_handoff_package(
    std::string_view channel_id, std::string_view gateway_base_url,
    std::int64_t replay_window_seconds) {
  const auto channel = require_channel(channel_id);
  const auto bindings = list_channel_bindings(channel_id);
  const std::vector<std::string> models = active_secure_models(store_, channel_id);
  const HandoffEndpoints endpoints = handoff_endpoints(gateway_base_url);
  // Refers to an element of `models`, so that vector must stay alive and unchanged while the hint
  // is in use; it is const and local to this call.
  const std::string& model_hint = models.front();
  // The sample commands need one account: the first binding's, or the placeholder if none is
  // bound. With bindings "a" and "b" they show "a", while `bound_accounts` lists both.
  const std::string account = bindings.items.empty() ? std::string(HANDOFF_ACCOUNT_PLACEHOLDER)
                                                     : bindings.items.front().account_id;

  protocol::AdminChannelHandoffResponse out;
  // The clock is read once, here, so the sheet carries a single generation time.
  describe_channel_and_endpoints(out, endpoints, channel, bindings, account, model_hint,
                                 clock_.unix_millis());
  out.channel_side_access = channel_side_access(endpoints, model_hint);
  // Has to follow `describe_channel_and_endpoints`, because its aliases are copied from endpoints
  // already stored in `out`.
  describe_gateway_config(out, endpoints, models);
  // Uses the id from the stored row, the same one that the sheet's `channel_id` and the sample
  // commands show.
  describe_authentication(out.authentication, channel.channel_id, replay_window_seconds);
  describe_contract_and_checks(out, endpoints.base);
  return out;
}

}  // namespace tessaron::relay::services
