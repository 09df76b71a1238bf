/*
 * Checks the configuration block a distribution channel copies into its gateway, and the model
 * names and provider presets that feed it. The first tests call plain functions: one compares the
 * text by hand-written parts, the others vary the input and look at single members. The later ones
 * start an app, because the models a channel offers depend on its stored routes and on the relay's
 * settings, and the preset list is also served over HTTP.
 */
#include "relay/http/channel_config_blocks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/store/channels.hpp"

namespace tessaron::relay::http {
namespace {

using testing::RelayTestApp;
using testing::RelayTestAppOptions;

// Written out by hand in the block's key order; the key-mode texts are
// checked on their own below.
constexpr std::string_view kGoldenHead =
    R"({"type":"openai-compatible","base_url":"https://relay.example",)"
    R"("distribution_base_url":"https://relay.example/v1/distribution",)"
    R"("openai_compatible_base_url":"https://relay.example/v1/distribution",)"
    R"("models":["secure-gpt-4o-mini","secure-deepseek-v4-flash"],)"
    R"("models_path":"/v1/models","models_endpoint":"https://relay.example/v1/models",)"
    R"("distribution_models_endpoint":"https://relay.example/v1/distribution/models",)"
    R"("chat_completions_path":"/v1/chat/completions",)"
    R"("chat_completions_endpoint":"https://relay.example/v1/chat/completions",)"
    R"("distribution_chat_completions_endpoint":"https://relay.example/v1/distribution/chat/completions",)"
    R"("visibility":"ciphertext_only_request_and_response",)"
    R"("upstream_key_mode":"channel_gateway_token_broker","key_modes":)";
// Starts at the comma after the `key_modes` array, where the head stops just before it. The two
// parts therefore fix everything but that array, whose content is checked separately.
constexpr std::string_view kGoldenTail =
    R"(,"api_key_rule":"Use sch_ for platform-managed upstream keys, or tnk_ for sealed runtime upstream keys.",)"
    R"("api_key":"sch_key"})";

TEST(ChannelConfigBlock, MatchesTheHandWrittenBlock) {
  // "gpt-4o-mini" gains the "secure-" prefix, while the second name already has it and stays as it
  // is. `model` must not show up, since a usable list takes precedence.
  const auto block = channel_newapi_config({.gateway_base_url = "https://relay.example",
                                            .channel_key = "sch_key",
                                            .model = "ignored-when-a-list-is-given",
                                            .models = {"gpt-4o-mini", "secure-deepseek-v4-flash"},
                                            .upstream_configured = true});
  // Comparing text rather than parsed JSON makes the order of the keys part of the check.
  const std::string text = protocol::compact_json_text(block.get());
  ASSERT_TRUE(text.starts_with(kGoldenHead)) << text;
  ASSERT_TRUE(text.ends_with(kGoldenTail)) << text;
  const auto modes = block.get()["key_modes"];
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(
      protocol::compact_json_text(modes[1]),
      R"({"code":"tessaron_key","label":"Tessaron Key","api_key_prefix":"tnk_","custody":)"
      R"("Tessaron does not store the upstream provider key in the database; NewAPI / One API )"
      R"(sends tnk_ and Tessaron decrypts it only at runtime."})");
}

TEST(ChannelConfigBlock, KeyModesModelsAndTheKeyOrItsHint) {
  struct Case {
    const char* name;
    ChannelConfigInput input;
    std::string key_mode;
    std::vector<std::string> models;
  };
  // Covers two fallback chains. A given key mode wins; otherwise a configured credential decides
  // between the plain and the pending mode. Models come from the list, then the single model, then
  // the default. A list of one blank counts as empty, so model "x" gives "secure-x".
  const std::vector<Case> cases = {
      {"credential, no mode",
       {.gateway_base_url = "g", .upstream_configured = true},
       "channel_gateway_token_broker",
       {"secure-deepseek-v4-flash"}},
      {"no credential",
       {.gateway_base_url = "g"},
       "channel_gateway_token_broker_pending_key",
       {"secure-deepseek-v4-flash"}},
      {"given mode wins",
       {.gateway_base_url = "g",
        .upstream_configured = true,
        .upstream_key_mode = "gateway_token_broker"},
       "gateway_token_broker",
       {"secure-deepseek-v4-flash"}},
      {"single model",
       {.gateway_base_url = "g", .model = "gpt-4o-mini"},
       "channel_gateway_token_broker_pending_key",
       {"secure-gpt-4o-mini"}},
      {"blank list falls to the model",
       {.gateway_base_url = "g", .model = "x", .models = {" "}},
       "channel_gateway_token_broker_pending_key",
       {"secure-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the JSON out of the returned wrapper, which is gone at the end of this statement.
    const auto block = channel_newapi_config(c.input).get();
    EXPECT_EQ(block["upstream_key_mode"], c.key_mode);
    EXPECT_EQ(block["models"].get<std::vector<std::string>>(), c.models);
    // The key and its hint exclude each other: without a channel key the block explains how to see
    // one again, and with a key the hint is absent.
    EXPECT_FALSE(block.contains("api_key"));
    EXPECT_EQ(block["api_key_hint"], "登录渠道商工作台后轮换渠道 Key 才会再次显示");
  }
  const auto keyed = channel_newapi_config({.gateway_base_url = "g", .channel_key = "sch_k"}).get();
  EXPECT_EQ(keyed["api_key"], "sch_k");
  EXPECT_FALSE(keyed.contains("api_key_hint"));
}

TEST(ChannelConfigBlock, SecureModelsAndPresets) {
  // Five inputs give two names: the first gains the prefix, the second then repeats it and is
  // dropped, the two blanks vanish, and the last gains the prefix. First appearance sets the
  // order.
  EXPECT_EQ(normalize_secure_models(
                {"deepseek-v4-flash", "secure-deepseek-v4-flash", "  ", "", "gpt-4o-mini"}),
            (std::vector<std::string>{"secure-deepseek-v4-flash", "secure-gpt-4o-mini"}));
  // The order of the presets is part of the check; the route test at the end relies on
  // "compatible" being the fifth.
  std::vector<std::string> codes;
  for (const auto& preset : provider_presets()) {
    codes.push_back(preset.provider);
    EXPECT_TRUE(preset.base_url.starts_with("https://")) << preset.provider;
    EXPECT_EQ(preset.secure_model, "secure-" + preset.default_model) << preset.provider;
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"deepseek", "openai", "newapi", "oneapi", "compatible"}));
  EXPECT_EQ(provider_preset_by_id("openai").base_url, "https://api.openai.com/v1");
  // An unknown or empty id does not fail but falls back to the deepseek preset, so callers cannot
  // tell a misspelt provider from that one.
  EXPECT_EQ(provider_preset_by_id("unknown").provider, "deepseek");
  EXPECT_EQ(provider_preset_by_id("").base_url, "https://api.deepseek.com");
  std::vector<std::string> modes;
  // Code and prefix are joined so that a swapped pair fails. The third value,
  // "enterprise_attested", stands in the prefix field without looking like a key prefix.
  for (const auto& mode : channel_distribution_key_modes()) {
    modes.push_back(mode.get()["code"].get<std::string>() + "/" +
                    mode.get()["api_key_prefix"].get<std::string>());
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"platform_managed/sch_", "tessaron_key/tnk_",
                                             "tee_kms_managed/enterprise_attested"}));
}

// Varies what the tests depend on, the offered name and the status; the remaining fields are
// filler.
store::ChannelModelRouteFields route(std::string secure_model, std::string status) {
  store::ChannelModelRouteFields fields;
  fields.secure_model = std::move(secure_model);
  fields.upstream_model = "m";
  fields.provider = "compatible";
  fields.upstream_base_url = "https://llm.example.com/v1";
  fields.status = std::move(status);
  return fields;
}

TEST(ChannelModels, ActiveRoutesElseTheFallbackOrNothing) {
  // Runs the whole scenario twice, each time with a new app, since the setting is passed in when
  // the app is built.
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "routes required" : "routes optional");
    RelayTestApp app({.env = {{"RELAY_REQUIRE_CHANNEL_MODEL_ROUTE", required ? "true" : "false"},
                              {"RELAY_UPSTREAM_DEFAULT_MODEL", "gpt-4o-mini"}}});
    auto& store = app.store();
    store.create_channel("chn_a", "sch_a", std::nullopt, std::nullopt, std::nullopt);
    // Both routes are disabled, so the channel has routes but none that counts. The active one is
    // added last, because the checks before it need the fallback.
    store.create_channel_model_route("cmr_1", "chn_a", route("secure-x", "disabled"));
    store.create_channel_model_route("cmr_2", "chn_a", route("secure-y", "disabled"));
    const auto& runtime = app.runtime();
    // Falls back to the name passed in, with the prefix added, whether or not routes are required.
    EXPECT_EQ(active_channel_models(runtime, "chn_a", "deepseek-v4-flash"),
              (std::vector<std::string>{"secure-deepseek-v4-flash"}));
    // The distribution list falls back to the relay's default model instead, and when routes are
    // required it stays empty.
    EXPECT_EQ(
        distribution_channel_models(runtime, "chn_a"),
        required ? std::vector<std::string>{} : std::vector<std::string>{"secure-gpt-4o-mini"});
    EXPECT_EQ(active_channel_models(runtime, "chn_missing", "m"),
              (std::vector<std::string>{"secure-m"}));
    // For an unknown channel this list is empty under both settings, unlike the one above, which
    // still returns its fallback.
    EXPECT_EQ(distribution_channel_models(runtime, "chn_missing"), std::vector<std::string>{});

    // One active route replaces the fallback in both lists, and the two disabled routes remain
    // hidden.
    store.create_channel_model_route("cmr_3", "chn_a", route("secure-z", "active"));
    EXPECT_EQ(active_channel_models(runtime, "chn_a", "m"), (std::vector<std::string>{"secure-z"}));
    EXPECT_EQ(distribution_channel_models(runtime, "chn_a"),
              (std::vector<std::string>{"secure-z"}));
  }
}

TEST(ProviderRoute, ListsThePresets) {
  RelayTestApp app;
  const auto answer = app.call("GET", "/v1/portal/providers");
  ASSERT_EQ(answer.status, 200);
  const auto body = testing::json_of(answer);
  // Stops before the index below, which is undefined for a const JSON array that is too short.
  ASSERT_EQ(body["items"].size(), 5u);
  // Compares the whole object, so adding or renaming a member of a preset has to be reflected
  // here.
  EXPECT_EQ(body["items"][4],
            nlohmann::json::parse(
                R"({"provider":"compatible","label":"OpenAI-compatible",)"
                R"("base_url":"https://llm.example.com/v1","default_model":"provider-model",)"
                R"("secure_model":"secure-provider-model",)"
                R"("key_hint":"填入兼容 OpenAI 协议的上游 API Key"})"));
}

}  // namespace
}  // namespace tessaron::relay::http
