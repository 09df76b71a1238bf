/*
 * Checks the handoff sheet that the admin service builds for a channel, by rendering it to JSON
 * text and reading it back. One test compares a whole sheet with a hand-written one; the others
 * change a single input, such as the clock, base URL, routes, bindings or replay window, and look
 * at the members that depend on it. Store and clock come from the admin fixture and live for one
 * test, so a channel has to be created before its routes and bindings, and these before the sheet
 * is asked for.
 */
#include "relay/services/admin/channel_handoff.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "protocol/record.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/admin_fixture.hpp"

namespace tessaron::relay::services::channel_handoff_test {
namespace {

using Json = nlohmann::ordered_json;

// Holds the two helpers the tests share: one reads a sheet as its receiver would, the other fills
// in a route of which only the secure model and the status matter.
class ChannelHandoffTest : public ::testing::Test, public AdminFixture {
 protected:
  // Goes through the serialised text instead of the record, so member names, nulls and order are
  // tested as they are written out. The ordered JSON type keeps that order after parsing. The
  // replay window is left at its default; a test that needs another one calls the service itself.
  Json sheet(std::string_view channel_id, std::string_view base = "https://relay.example") {
    return Json::parse(
        protocol::record_json_text(admin().channel_handoff_package(channel_id, base)));
  }
  // The channel must already exist, and the caller supplies a route id of its own for each route.
  void add_route(std::string_view channel_id, std::string route_id, std::string secure_model,
                 std::string status) {
    store::ChannelModelRouteFields fields;
    fields.secure_model = std::move(secure_model);
    // The upstream model is the same for all routes made here, so a model name in the sheet that
    // varies with the route can only come from its secure model.
    fields.upstream_model = "deepseek-v4-flash";
    fields.provider = "deepseek";
    fields.upstream_base_url = "https://api.provider.test/v1/chat/completions";
    fields.status = std::move(status);
    store().create_channel_model_route(route_id, channel_id, fields);
  }
};

// Written out by hand from the sheet's description, in the record's member
// order; only the time is left to the clock.
constexpr std::string_view kGoldenSheet = R"json({
  "format": "keelwire-relay-channel-handoff-v1",
  "generated_at": "<time>",
  "gateway_base_url": "https://relay.example",
  "channel_id": "chn-golden",
  "display_name": null,
  "status": "active",
  "bound_accounts": [],
  "endpoint": "https://relay.example/v1/secure/chat/completions/stream",
  "auth_test_endpoint": "https://relay.example/v1/channel/auth-test",
  "distribution_base_url": "https://relay.example/v1/distribution",
  "distribution_models_endpoint": "https://relay.example/v1/distribution/models",
  "distribution_chat_completions_endpoint": "https://relay.example/v1/distribution/chat/completions",
  "openai_compatible_base_url": "https://relay.example/v1/distribution",
  "openai_compatible_models_endpoint": "https://relay.example/v1/models",
  "openai_compatible_chat_completions_endpoint": "https://relay.example/v1/chat/completions",
  "cli_auth_test_hint": "keelwire-channel-auth-test --base-url https://relay.example --channel-id chn-golden --channel-key <one-time-channel-key> --account-id <bound-account-id>",
  "cli_business_test_hint": "keelwire-client --base-url https://relay.example --tenant-id <bound-account-id> --vendor-token <account-access-token> --channel-id chn-golden --channel-key <one-time-channel-key> --model deepseek-v4-flash --proof-out ./proof.json --prompt \"channel encrypted business smoke test\" && keelwire-proof-verify ./proof.json",
  "method": "POST",
  "request_content_type": "application/json",
  "channel_side_access": [
    {
      "code": "openai_compatible_distribution",
      "title": "OpenAI-compatible 分发接入",
      "audience": "NewAPI / One API / 渠道 API",
      "auth_mode": "bearer_distribution_key_or_hmac_headers",
      "endpoint": null,
      "base_url": "https://relay.example/v1/distribution",
      "models_endpoint": "https://relay.example/v1/distribution/models",
      "chat_completions_endpoint": "https://relay.example/v1/distribution/chat/completions",
      "setup": [
        "Base URL: https://relay.example/v1/distribution",
        "Models URL: https://relay.example/v1/distribution/models",
        "Chat URL: https://relay.example/v1/distribution/chat/completions",
        "API Key: <distribution-channel-api-key-from-rotate-flow>",
        "Model: secure-deepseek-v4-flash"
      ],
      "secret_handling": "NewAPI / One API stores only the relay distribution key or signed HMAC headers; do not configure the upstream provider key in the distribution layer."
    },
    {
      "code": "hmac_headers",
      "title": "HMAC Header SDK/CLI 接入",
      "audience": "渠道工程系统",
      "auth_mode": "hmac-sha256-v1",
      "endpoint": "https://relay.example/v1/secure/chat/completions/stream",
      "base_url": null,
      "models_endpoint": null,
      "chat_completions_endpoint": null,
      "setup": [
        "Auth test: https://relay.example/v1/channel/auth-test",
        "Business endpoint: https://relay.example/v1/secure/chat/completions/stream",
        "Headers: X-Relay-Channel-Id, timestamp, nonce, body hash, signature",
        "Proof: keelwire-proof-verify ./proof.json"
      ],
      "secret_handling": "The channel key is kept locally for HMAC signing and is never placed in business request headers or bodies."
    },
    {
      "code": "channel_workspace",
      "title": "渠道商工作台接入",
      "audience": "渠道运营 / 交付团队",
      "auth_mode": "portal_session",
      "endpoint": "https://relay.example/workspace",
      "base_url": null,
      "models_endpoint": null,
      "chat_completions_endpoint": null,
      "setup": [
        "Log in as a channel account.",
        "Rotate the distribution key when a new external gateway is configured.",
        "Manage upstream custody, secure model routes, proofs, and reports."
      ],
      "secret_handling": "One-time keys are shown only at rotation time; handoff packages contain endpoint metadata and no raw secrets."
    }
  ],
  "newapi_oneapi_config": {
    "type": "openai-compatible-distribution",
    "supported_gateways": ["NewAPI", "One API", "OpenAI-compatible channel API"],
    "base_url": "https://relay.example/v1/distribution",
    "models_path": "/models",
    "models_endpoint": "https://relay.example/v1/distribution/models",
    "chat_completions_path": "/chat/completions",
    "chat_completions_endpoint": "https://relay.example/v1/distribution/chat/completions",
    "api_key": "<distribution-channel-api-key-from-rotate-flow>",
    "models": ["secure-deepseek-v4-flash"],
    "key_modes": [
      {"code": "platform_managed", "label": "Platform managed Key", "api_key_prefix": "sch_",
       "custody": "Tessaron stores the encrypted upstream provider key; NewAPI / One API stores only the sch_ distribution key."},
      {"code": "tessaron_key", "label": "Tessaron Key", "api_key_prefix": "tnk_",
       "custody": "Tessaron does not store the upstream provider key in the database; NewAPI / One API sends tnk_ and Tessaron decrypts it only at runtime."},
      {"code": "tee_kms_managed", "label": "TEE / KMS managed", "api_key_prefix": "enterprise_attested",
       "custody": "Enterprise custody mode for KMS/HSM/TEE integration with remote attestation and audit evidence."}
    ],
    "upstream_key_rule": "Configure the relay as the model provider in NewAPI / One API; use sch_ for platform-managed DeepSeek or other upstream keys, or tnk_ when the channel wants sealed runtime custody; do not put raw upstream provider keys in that distribution gateway.",
    "compatibility_aliases": {
      "base_url": "https://relay.example/v1",
      "models_endpoint": "https://relay.example/v1/models",
      "chat_completions_endpoint": "https://relay.example/v1/chat/completions"
    },
    "notes": [
      "Use secure-* model names for distribution routes.",
      "GET /models must list the configured secure models before chat smoke tests.",
      "Streaming chat must return OpenAI SSE chunks containing secure-chunk-v1."
    ]
  },
  "authentication": {
    "scheme": "hmac-sha256-v1",
    "key_handling": "channel_key is issued once, kept by the channel, and used only to compute HMAC locally; do not send it in business request headers.",
    "required_headers": ["X-Relay-Channel-Id", "X-Relay-Channel-Timestamp", "X-Relay-Channel-Nonce", "X-Relay-Body-SHA256", "X-Relay-Channel-Signature"],
    "canonical_payload": {
      "alg": "hmac-sha256-v1",
      "body_sha256": "<base64url(sha256(raw_request_body))>",
      "channel_id": "chn-golden",
      "nonce": "<random 128-bit hex or uuid>",
      "timestamp": "<unix seconds>"
    },
    "signature": "hex(hmac_sha256(channel_key, canonical_json(canonical_payload)))",
    "replay_window_seconds": 300
  },
  "security_contract": {
    "channel_visibility": "ciphertext_only_request_and_response",
    "plaintext_boundary": "inside_secure_gateway_before_final_model_call",
    "upstream_credential_mode": "browser_encrypted_byok_for_test | account_gateway_token_broker | channel_gateway_token_broker",
    "forbidden_in_logs": ["prompt", "model_response", "account_access_token", "channel_key", "upstream_api_key"]
  },
  "audit": {
    "proof_endpoint_template": "https://relay.example/v1/audit/proof/{request_id}",
    "verify_endpoint": "https://relay.example/v1/audit/verify",
    "proof_contains": ["request_ciphertext_hash", "encrypted_response_hash", "channel_visibility", "upstream_credential_mode", "merkle_root", "merkle_proof"]
  },
  "operations": {
    "key_rotation": "Admin console -> 渠道凭证 -> 轮换；新 key 只显示一次。",
    "disable_channel": "Admin console -> 渠道凭证 -> 暂停。",
    "account_binding": "Admin console -> 选择账号 -> 渠道凭证 -> 绑定。"
  },
  "acceptance_checks": [
    {"code": "auth_probe", "title": "渠道签名自测", "expected": "auth-test 返回 ok=true，nonce_accepted=true。"},
    {"code": "no_channel_key_transit", "title": "渠道 Key 不出现在业务请求", "expected": "业务请求头和请求体只包含 HMAC 签名，不包含旧版静态渠道 Key Header 或 channel_key 明文。"},
    {"code": "ciphertext_only", "title": "渠道只见密文", "expected": "渠道侧日志只能看到 encrypted payload、请求哈希和响应密文，不能看到 prompt、账号令牌或模型 Key。"},
    {"code": "distribution_openai_compatible_smoke", "title": "OpenAI-compatible 分发验收", "expected": "GET /v1/distribution/models 返回 secure-* 模型，POST /v1/distribution/chat/completions stream=true 返回 OpenAI SSE secure-chunk-v1 密文。"},
    {"code": "newapi_oneapi_distribution_config", "title": "NewAPI / One API 配置边界", "expected": "NewAPI / One API 只配置安全网关分发入口和分发渠道 Key，不配置 DeepSeek 或其他上游明文 Key。"},
    {"code": "offline_proof", "title": "离线证明验收", "expected": "keelwire-proof-verify ./proof.json 返回 ok=true，并通过本地 Merkle Proof 校验。"}
  ]
})json";

// With no route the sheet falls back to secure-deepseek-v4-flash, and with no binding the command
// hints keep the <bound-account-id> placeholder. A missing display name is written as null, not
// left out.
TEST_F(ChannelHandoffTest, AChannelWithoutRoutesOrBindingsGivesTheWholeSheet) {
  make_channel("chn-golden");
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15 08:00:00 UTC, and the last three
  // digits give the .123 fraction. Without a fixed clock the time could not be compared exactly.
  clock().set_unix_millis(1'800'000'000'123);
  // Taken after the channel is made, so events from the setup do not count. The comparison at the
  // end then shows that producing a sheet records no event.
  const std::size_t events_before = event_count();

  auto got = sheet("chn-golden");
  EXPECT_EQ(got["generated_at"], "2027-01-15T08:00:00.123000Z");
  // The real time has just been checked, so it is swapped for the placeholder the expected sheet
  // holds. That sheet is also parsed and dumped again, which makes its line breaks and spacing
  // irrelevant.
  got["generated_at"] = "<time>";
  // Compared as text so the member order counts too.
  EXPECT_EQ(got.dump(2), Json::parse(kGoldenSheet).dump(2));
  EXPECT_EQ(event_count(), events_before);
}

// The clock counts milliseconds, so the last three of the six digits are padding, but readers of
// the sheet can rely on a fixed width.
TEST_F(ChannelHandoffTest, TheTimeAlwaysCarriesSixFractionDigits) {
  make_channel("chn-time");
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  // The three times cover a whole second, which must still show .000000, a fraction with leading
  // zeros, .007000, and 59.999 seconds, which must not round up into the next minute.
  for (const std::int64_t millis :
       {1'800'000'000'000LL, 1'800'000'000'007LL, 1'800'000'059'999LL}) {
    clock().set_unix_millis(millis);
    const std::string text = sheet("chn-time")["generated_at"];
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // "2027-01-15T08:00:00." is 20 characters long, so the fraction starts at index 20. Adding
    // 1000 and dropping the first digit keeps leading zeros: 7 becomes 1007 and then "007".
    EXPECT_EQ(text.substr(20, 3), std::to_string(1000 + millis % 1000).substr(1)) << text;
  }
}

// The base URL is the prefix of many members, so one slash left on its end would show up across
// the sheet. One and two trailing slashes must both give the same clean base.
TEST_F(ChannelHandoffTest, TrailingSlashesLeaveNoDoubleSlash) {
  make_channel("chn-slash");
  for (const std::string_view base : {"https://relay.example/", "https://relay.example//"}) {
    const auto got = sheet("chn-slash", base);
    EXPECT_EQ(got["gateway_base_url"], "https://relay.example") << base;
    // Searching the dumped text covers URLs inside hints and setup lines as well as the plain
    // members. The dump leaves slashes unescaped, so a plain search finds them.
    const std::string text = got.dump();
    std::size_t at = text.find("//");
    // The search resumes two characters on, past the pair just examined.
    for (; at != std::string::npos; at = text.find("//", at + 2)) {
      EXPECT_EQ(text.compare(at - 6, 8, "https://"), 0) << text.substr(at - 10, 40);
    }
  }
}

TEST_F(ChannelHandoffTest, OnlyActiveRoutesNameModels) {
  // business_model is the secure model's name without its "secure-" prefix, as the command hint
  // shows it: secure-beta becomes beta.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> routes;  // secure model, status
    Json models;
    std::string business_model;
  };
  // A channel whose only route is disabled must look like one with no route at all and name the
  // default model. In the second case the disabled route comes first, so simply taking the first
  // route would give secure-alpha. The braces around a single name make a one-element array, not a
  // string.
  const std::vector<Case> cases{
      {"only route disabled",
       {{"secure-alpha", "disabled"}},
       Json{"secure-deepseek-v4-flash"},
       "deepseek-v4-flash"},
      {"disabled beside active",
       {{"secure-alpha", "disabled"}, {"secure-beta", "active"}},
       Json{"secure-beta"},
       "beta"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the whole loop, so each case gets its own channel, chn-routes-1 and
    // then chn-routes-2. Otherwise the routes of one case would still be there for the next.
    const std::string channel = make_channel("chn-routes-" + std::to_string(++n));
    int r = 0;
    for (const auto& [model, status] : c.routes) {
      // Route ids are built from the channel's name, for example chn-routes-2-r1 and
      // chn-routes-2-r2, which keeps them distinct across cases too.
      add_route(channel, channel + "-r" + std::to_string(++r), model, status);
    }
    const auto got = sheet(channel);
    EXPECT_EQ(got["newapi_oneapi_config"]["models"], c.models);
    // The fifth setup line of the first access entry repeats the model as text, so it has to agree
    // with the models array.
    EXPECT_EQ(got["channel_side_access"][0]["setup"][4],
              "Model: " + c.models[0].get<std::string>());
    const std::string hint = got["cli_business_test_hint"];
    // The option names on both sides pin the whole value: "--model secure-beta" would not match a
    // search for "--model beta".
    EXPECT_NE(hint.find(" --model " + c.business_model + " --proof-out"), std::string::npos)
        << hint;
  }
}

// The hints have room for one account, while bound_accounts lists them all, newest first. The
// first entry of that list is the one the hints must use.
TEST_F(ChannelHandoffTest, TheNewestBindingNamesTheAccountInBothHints) {
  const std::string channel = make_channel("chn-bound");
  make_account("acct-older");
  make_account("acct-newer");
  store().bind_channel_account(channel, "acct-older");
  // Moves the clock between the two bindings so that their times differ. With equal times "newest"
  // would depend on how a tie is broken.
  clock().advance_seconds(5);
  store().bind_channel_account(channel, "acct-newer");

  const auto got = sheet(channel);
  // The extra parentheses keep the comma inside the braces from being read as a macro argument
  // separator.
  EXPECT_EQ(got["bound_accounts"], (Json{"acct-newer", "acct-older"}));
  const std::string auth_hint = got["cli_auth_test_hint"];
  const std::string business_hint = got["cli_business_test_hint"];
  // The account id is the last argument of this hint, so the end of the text is checked. In the
  // other hint it stands in the middle, and the space after it marks where the id stops.
  EXPECT_TRUE(auth_hint.ends_with(" --account-id acct-newer")) << auth_hint;
  EXPECT_NE(business_hint.find(" --tenant-id acct-newer "), std::string::npos) << business_hint;
  // One search over the whole sheet shows that the placeholder is gone wherever it could have
  // appeared.
  EXPECT_EQ(got.dump().find("<bound-account-id>"), std::string::npos);
}

TEST_F(ChannelHandoffTest, TheReplayWindowAndChannelStateAreCarried) {
  // Written straight to the store to set a display name and a disabled status. There is no sealed
  // key either, and the sheet is still produced: it takes neither an active channel nor a readable
  // key.
  store().create_channel("chn-named", "sch_fixture-named", std::nullopt, std::nullopt,
                         std::string("Channel Named"), "disabled");
  // The third argument is the replay window in seconds, and 120 must replace the 300 seen in the
  // full sheet.
  const auto got = Json::parse(protocol::record_json_text(
      admin().channel_handoff_package("chn-named", "http://relay.example:9000", 120)));
  EXPECT_EQ(got["authentication"]["replay_window_seconds"], 120);
  EXPECT_EQ(got["display_name"], "Channel Named");
  EXPECT_EQ(got["status"], "disabled");
  EXPECT_EQ(got["authentication"]["canonical_payload"]["channel_id"], "chn-named");
}

// The lookup failure must reach the caller as an exception, so no sheet full of placeholders is
// handed out for a mistyped id.
TEST_F(ChannelHandoffTest, AnUnknownChannelIsNotFound) {
  EXPECT_THROW(admin().channel_handoff_package("chn-none", "https://relay.example"),
               ChannelNotFound);
}

}  // namespace
}  // namespace tessaron::relay::services::channel_handoff_test
