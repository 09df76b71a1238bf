/*
 * Serves two read-only JSON catalogs: how a client tool connects to the local endpoint, and how a
 * channel gateway connects to the distribution address. Each GET takes the current settings,
 * starts from the shared head of export_head and adds its own sections. The two hint helpers stand
 * in for the keys: they look at whether a key is set and never copy its value. Nothing is cached
 * or changed here, so a new setting shows in the next answer.
 */
#include <nlohmann/json.hpp>

#include "connector/connector_app.hpp"
#include "connector/connector_routes.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/tool_identity.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Tests presence alone, so the key's text never enters the JSON. "value" stays as an explicit null
// to keep the same shape whether or not a key is set.
ordered_json local_api_key_hint(const ConnectorSettings& s) {
  bool required = s.local_api_key.has_value();
  return ordered_json{{"required", required},
                      {"value", nullptr},
                      {"value_hint", required ? "填写本地配置页中的 Local API Key" : "留空"},
                      {"secret_returned", false}};
}

// "required" is fixed at true, unlike in the local hint. The portal session token is reported just
// as a flag, and a configured key changes the flag and the hint text, not "value".
ordered_json distribution_api_key_hint(const ConnectorSettings& s) {
  bool configured = s.distributor_api_key.has_value();
  return ordered_json{
      {"required", true},
      {"configured_locally", configured},
      {"cloud_relay_enabled", s.portal_session_token.has_value()},
      {"value", nullptr},
      {"value_hint", configured ? "填 NewAPI / One API / sch_ 渠道 Key；当前本机已配置但不会回显"
                                : "留空使用云端托管分发，或填 NewAPI / One API / sch_ 渠道 Key"},
      {"secret_returned", false}};
}

// "Cherry Studio" -> "cherry-studio".
std::string compatibility_value(std::string_view tool) {
  // Each blank becomes its own hyphen, so two blanks in a row would give two. Other characters are
  // kept apart from the ASCII lower-casing.
  std::string out = protocol::ascii_lower(tool);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

ordered_json export_head(const ConnectorRuntime& runtime, std::string_view format) {
  // ordered_json keeps insertion order, so these fields stay ahead of whatever the caller adds.
  return ordered_json{{"ok", true},
                      {"format", format},
                      {"runtime_protocol", CONNECTOR_RUNTIME_PROTOCOL},
                      {"runtime_version", CONNECTOR_RUNTIME_VERSION},
                      {"generated_at", runtime.now()}};
}

}  // namespace

ordered_json connector_tool_config_catalog(const ConnectorRuntime& runtime) {
  // The local holds the settings that `s` refers to until the function returns, so one answer is
  // built from one set of values. Binding `s` straight to the temporary could leave it dangling.
  auto settings = runtime.settings();
  const auto& s = *settings;
  auto base_url = local_openai_base_url(s);
  auto model = connector_public_model(s);
  auto hint = local_api_key_hint(s);

  ordered_json out = export_head(runtime, "tessaron-local-tool-configs-v1");
  out["local_openai_compatible"] = ordered_json{
      {"provider", "OpenAI-compatible"},
      {"base_url", base_url},
      {"models_url", base_url + "/models"},
      {"chat_completions_url", base_url + "/chat/completions"},
      {"model", model},
      {"api_key", hint},
      {"streaming",
       {{"enabled", true},
        {"response_mode", is_local_byok(s) ? "native provider OpenAI SSE passthrough"
                                           : "OpenAI SSE plaintext chunks after local decrypt"}}}};
  ordered_json tools = ordered_json::array();
  // Entries differ in the tool name and the header value derived from it; address, key hint and
  // model are shared. A tool added to KNOWN_CLIENT_TOOLS appears here without further changes.
  for (auto tool : protocol::KNOWN_CLIENT_TOOLS) {
    tools.push_back(ordered_json{{"tool", tool},
                                 {"provider", "OpenAI-compatible"},
                                 {"base_url", base_url},
                                 {"api_key", hint},
                                 {"model", model},
                                 {"streaming", true},
                                 {"compatibility_header",
                                  {{"name", "X-Tessaron-Client"},
                                   {"value", compatibility_value(tool)},
                                   {"required", false}}}});
  }
  out["tools"] = std::move(tools);
  out["acceptance"] = ordered_json::array(
      {"GET /v1/models lists the secure model.",
       "POST /v1/chat/completions returns ordinary OpenAI-compatible plaintext.",
       "stream=true returns OpenAI SSE with data: [DONE]."});
  out["secret_handling"] =
      "Local API Key, provider Key, and channel/distribution keys are never returned by this "
      "endpoint.";
  return out;
}

// Describes the distribution side, so it reports default_model and the distributor's base URL,
// where the tool catalog uses connector_public_model and the local address.
ordered_json connector_channel_config_catalog(const ConnectorRuntime& runtime) {
  auto settings = runtime.settings();
  const auto& s = *settings;
  auto mode = connector_distribution_mode(s);
  // Derived once from the configured base URL and used both for the current distribution and for
  // every target, so the two cannot disagree.
  auto chat_url = chat_completions_url(s.distributor_base_url);
  auto hint = distribution_api_key_hint(s);

  ordered_json out = export_head(runtime, "tessaron-local-channel-configs-v1");
  out["distribution_mode"] = mode;
  out["distribution_mode_label"] = connector_distribution_mode_label(mode);
  out["current_distribution"] = ordered_json{{"base_url", s.distributor_base_url},
                                             {"chat_completions_url", chat_url},
                                             {"model", s.default_model},
                                             {"api_key", hint}};
  ordered_json targets = ordered_json::array();
  // The targets are the same configuration under three names; a setting that differs per target
  // would need its own value inside this loop.
  for (std::string_view target : {"NewAPI", "One API", "Channel API"}) {
    targets.push_back(
        ordered_json{{"target", target},
                     {"provider_type", "OpenAI-compatible"},
                     {"base_url", s.distributor_base_url},
                     {"api_key", hint},
                     {"model", s.default_model},
                     {"chat_completions_path", "/chat/completions"},
                     {"chat_completions_url", chat_url},
                     {"request_visibility", "secure-envelope-v1 only"},
                     {"response_visibility", "secure-response-v1 or secure-chunk-v1 only"}});
  }
  out["targets"] = std::move(targets);
  out["visibility"] = "ciphertext_only_request_and_response";
  out["upstream_key_rule"] =
      "NewAPI / One API / channel distribution must not hold DeepSeek or upstream provider keys "
      "for secure models; "
      "upstream credentials stay behind Tessaron.";
  out["secret_handling"] =
      "Distribution API keys and upstream provider keys are never returned by this endpoint.";
  return out;
}

// Each handler captures the shared_ptr by value, which keeps the runtime alive as long as the
// router holds the route. The catalog is built inside the handler, not at registration, so it
// follows later changes to the settings.
void register_setup_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime) {
  platform::RouteOptions unlisted;
  unlisted.listed = false;
  // Both paths share one handler and return the same catalog, so clients may use either.
  router.add(
      "GET", std::vector<std::string>{"/tool-configs", "/setup/tool-configs"},
      [runtime](platform::Request&) {
        return platform::Response::json(connector_tool_config_catalog(*runtime));
      },
      unlisted);
  router.add(
      "GET", std::vector<std::string>{"/channel-configs", "/setup/channel-configs"},
      [runtime](platform::Request&) {
        return platform::Response::json(connector_channel_config_catalog(*runtime));
      },
      unlisted);
}

}  // namespace tessaron::connector
