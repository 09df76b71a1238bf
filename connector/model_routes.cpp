/*
 * Builds the list of models a local tool can choose from and serves it, whole or one model at a
 * time, over two guarded routes. With a local own-key provider the list is its single model and
 * the relay is not asked. Otherwise the account's own model is looked up first, because both the
 * check of the saved default and the filter on the marketplace catalogue depend on it. Catalogue
 * items are then reduced to unique ids, sorted with the default first, and replaced by a lone
 * default entry if none remain. Building the list can also write settings, so a read of either
 * route may change the saved default.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "connector/chat_call.hpp"
#include "connector/connector_routes.hpp"
#include "connector/local_auth.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kRelayOwner = "keelwire-relay";
constexpr std::string_view kByokModelPath = "/v1/portal/user/byok-model";
constexpr std::string_view kMarketplacePath = "/v1/marketplace/models?locale=zh-CN";

ordered_json model_entry(std::string id, std::string_view owned_by, std::string name,
                         std::string provider, std::string upstream) {
  return ordered_json{{"id", std::move(id)},
                      {"object", "model"},
                      {"created", 0},
                      {"owned_by", owned_by},
                      {"name", std::move(name)},
                      {"provider", std::move(provider)},
                      {"upstream_model", std::move(upstream)}};
}

// A relay read: a parsed body for a 2xx answer, none for anything else.
std::optional<nlohmann::json> relay_get(const ConnectorRuntime& runtime, const std::string& url,
                                        const std::optional<std::string>& bearer) {
  // Exceptions end here as an empty result, so a relay that cannot be reached shortens the model
  // list instead of failing the tool's request.
  try {
    auto call = runtime.http_call("GET", url);
    call.headers.push_back({"Accept", "application/json"});
    if (bearer) call.headers.push_back({"Authorization", "Bearer " + *bearer});
    auto answer = runtime.transport().send(call);
    if (answer.status < 200 || answer.status >= 300) return std::nullopt;
    auto body = protocol::parse_json_text(answer.body);
    if (body.is_discarded()) return std::nullopt;
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text comes back untrimmed: " a " passes as " a ", while "  " counts as absent.
std::optional<std::string> nonblank_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (strip_text(text).empty()) return std::nullopt;
  return text;
}

// Gives a value only when the reply has a boolean true under "configured" and a non-blank alias.
// The alias is normalised the same way as catalogue codes, so the two can be compared directly.
std::optional<std::string> connector_account_byok_model(const ConnectorRuntime& runtime,
                                                        const ConnectorSettings& s) {
  if (!s.portal_session_token) return std::nullopt;
  auto body =
      relay_get(runtime, without_trailing_slashes(s.gateway_base_url) + std::string(kByokModelPath),
                s.portal_session_token);
  if (!body || !body->is_object()) return std::nullopt;
  auto configured = body->find("configured");
  if (configured == body->end() || !configured->is_boolean() || !configured->get<bool>())
    return std::nullopt;
  auto alias = nonblank_text(*body, "alias");
  if (!alias) return std::nullopt;
  return protocol::secure_model_alias(*alias);
}

// Unlike nonblank_text, this accepts a string of spaces; only a missing, non-string or empty value
// gives none.
std::optional<std::string> nonempty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_byok_id(const std::string& id) {
  return protocol::catalog_model_alias(id).starts_with("byok-");
}

std::string lower(std::string_view s) { return protocol::ascii_lower(s); }

}  // namespace

ordered_json connector_supported_models(ConnectorRuntime& runtime) {
  auto settings = runtime.settings();
  const auto& s = *settings;
  if (is_local_byok(s)) {
    return ordered_json::array({model_entry(s.provider_model, "local-provider", s.provider_model,
                                            "Local BYOK", s.provider_model)});
  }

  auto own_model = connector_account_byok_model(runtime, s);
  std::string default_model = protocol::secure_model_alias(s.default_model);
  // An empty own_model differs from every string, so without an own model any "byok-" default is
  // replaced.
  if (is_byok_id(default_model) && default_model != own_model) {
    default_model = std::string(kDefaultSecureModel);
    // Held to the end of this block, so it covers the settings update. The local default_model was
    // changed too, since the sort and the fallback entry below read it.
    auto changing = runtime.serialize_changes();
    runtime.update_settings([&](ConnectorSettings& next) { next.default_model = default_model; });
  }

  std::vector<ordered_json> entries;
  auto catalogue = relay_get(
      runtime, without_trailing_slashes(s.gateway_base_url) + std::string(kMarketplacePath),
      std::nullopt);
  if (catalogue && catalogue->is_object()) {
    auto models = catalogue->find("models");
    if (models != catalogue->end() && models->is_array()) {
      for (const auto& item : *models) {
        if (!item.is_object()) continue;
        auto availability = item.find("availability");
        if (availability == item.end() || !availability->is_object()) continue;
        auto selectable = availability->find("selectable");
        // The type is checked before get<bool>(), which throws on other types; a 1 or "true" here
        // leaves the item out.
        if (selectable == availability->end() || !selectable->is_boolean() ||
            !selectable->get<bool>())
          continue;
        auto code = nonblank_text(item, "code");
        if (!code) continue;
        auto id = protocol::secure_model_alias(*code);
        // Of the "byok-" ids, only the account's own is listed; with no own model all of them are
        // dropped.
        if (is_byok_id(id) && id != own_model) continue;
        auto name = nonempty_text(item, "name").value_or(*code);
        auto provider = nonempty_text(item, "provider").value_or("Tessaron");
        auto entry =
            model_entry(id, kRelayOwner, name, provider, protocol::upstream_model_alias(id));
        // Different codes can normalise to one id. Codes giving ids x, y, x leave two entries: x
        // with the third item's values, then y.
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e["id"] == id; });
        if (same != entries.end()) {
          *same = std::move(entry);  // later values, first position
        } else {
          entries.push_back(std::move(entry));
        }
      }
    }
  }

  // The default comes first, the rest by name without regard to ASCII case, and equal names keep
  // catalogue order. With a default named "Zed", the names "Beta", "Zed", "alpha" become "Zed",
  // "alpha", "Beta".
  std::stable_sort(
      entries.begin(), entries.end(), [&](const ordered_json& a, const ordered_json& b) {
        bool a_default = a["id"] == default_model;
        bool b_default = b["id"] == default_model;
        if (a_default != b_default) return a_default;
        return lower(a["name"].get<std::string>()) < lower(b["name"].get<std::string>());
      });
  // Reached when the catalogue could not be read or no item passed the filters, so the tool still
  // gets one model to pick.
  if (entries.empty()) {
    auto upstream = protocol::upstream_model_alias(default_model);
    entries.push_back(model_entry(default_model, kRelayOwner, upstream, "Tessaron", upstream));
  }
  ordered_json out = ordered_json::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

namespace {

platform::Response model_list(ConnectorRuntime& runtime) {
  ordered_json body = {{"object", "list"}, {"data", connector_supported_models(runtime)}};
  return platform::Response::json(body);
}

}  // namespace

void register_model_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime) {
  router.get(kModelsPath, guarded(runtime, AuthLevel::kTool,
                                  [runtime](platform::Request&) { return model_list(*runtime); }));
  // The single model is picked out of a freshly built full list, so it passes the same filters and
  // costs the same relay reads as the list route.
  router.get(kModelPath, guarded(runtime, AuthLevel::kTool, [runtime](platform::Request& request) {
               return platform::openai_model_of_list(model_list(*runtime),
                                                     request.param("model_id"));
             }));
}

}  // namespace tessaron::connector
