/*
 * Handles phone sign-in and sign-out against the relay, the opening of the relay's workspace, and
 * copying to the desktop clipboard. Sign-in checks the tool's payload, asks the relay, and only
 * then writes the result into the runtime's settings, so a refused attempt leaves them unchanged.
 * Sign-out works the other way round: local credentials go first, then the relay is told. The
 * workspace routes exchange the stored session token for a hand-off URL. Settings changes run
 * under serialize_changes, while calls to the relay are made outside it.
 */
#include "connector/portal_routes.hpp"

#include <nlohmann/json.hpp>

#include "connector/connector_routes.hpp"
#include "connector/connector_state.hpp"
#include "connector/local_auth.hpp"
#include "connector/portal_gateway.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Each path starts with a slash because post_gateway_json joins it to a base whose trailing
// slashes were removed.
constexpr std::string_view kSmsSendPath = "/v1/auth/sms/send";
constexpr std::string_view kPhoneLoginPath = "/v1/auth/login/phone";
constexpr std::string_view kLogoutPath = "/v1/auth/logout";
constexpr std::string_view kHandoffPath = "/v1/auth/client-handoff";
// Appended to the relay's base to form the distributor address when the tool names none.
constexpr std::string_view kDistributionSuffix = "/v1/distribution";

// What a sign-in did with the account token: not concerned (channel role), replaced by a new one,
// kept, or cleared so that the user must supply one. The tool receives these texts as
// account_token_status, so changing one changes the answer format.
constexpr std::string_view kStatusNotApplicable = "not_applicable";
constexpr std::string_view kStatusDeviceToken = "device_token_received";
constexpr std::string_view kStatusPreserved = "preserved";
constexpr std::string_view kStatusExplicitUpdate = "explicit_update_required";

// The profile fields that may reach the tool. A new relay field stays hidden until it is added
// here.
constexpr const char* kProfileKeys[] = {
    "id", "role", "phone", "status", "display_name", "linked_account_id", "linked_channel_id"};

// Text that does not parse gives a discarded value, which is not an object either, so broken JSON,
// an array and a bare string all end in the same 400.
ordered_json login_payload(const platform::Request& request) {
  auto body = protocol::parse_ordered_json_text(request.body());
  if (!body.is_object()) throw platform::HttpError(400, std::string(kLoginPayloadDetail));
  return body;
}

// string_payload_value: stripped text, or empty for anything that is not text.
std::string string_payload_value(const ordered_json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return strip_text(it->get<std::string>());
}

// Non-empty text of an answer, unchanged; else none.
std::optional<std::string> answer_text(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// A missing, blank or non-text value falls back to the stored address. Nothing is saved here: the
// callers store the result once the relay has answered.
std::string connector_gateway_base_url(const ConnectorSettings& settings,
                                       const ordered_json& payload) {
  auto given = string_payload_value(payload, "gateway_base_url");
  auto base = without_trailing_slashes(given.empty() ? settings.gateway_base_url : given);
  if (!has_http_scheme(base)) throw platform::HttpError(400, std::string(kGatewayBaseUrlDetail));
  return base;
}

// A missing role, and also one that is not text, counts as "user"; other text than the two known
// roles is refused before the relay is called.
std::string login_role(const ordered_json& payload) {
  auto role = string_payload_value(payload, "role");
  if (role.empty()) role = "user";
  if (role != "user" && role != "channel") throw platform::HttpError(400, std::string(kRoleDetail));
  return role;
}

platform::Response ok_answer() { return platform::Response::json(ordered_json{{"ok", true}}); }

platform::Response send_portal_sms(ConnectorRuntime& runtime, const platform::Request& request) {
  auto payload = login_payload(request);
  auto base = connector_gateway_base_url(*runtime.settings(), payload);
  auto phone = string_payload_value(payload, "phone");
  if (phone.empty()) throw platform::HttpError(400, std::string(kLoginAccountRequiredDetail));
  auto role = login_role(payload);
  auto answer =
      post_gateway_json(runtime, base, kSmsSendPath,
                        ordered_json{{"phone", phone}, {"scene", "login"}, {"role", role}});
  {
    // Reached only when the relay accepted the request, since post_gateway_json throws otherwise.
    // A mistyped address therefore does not replace the stored one. The block keeps the change
    // lock no longer than the update needs.
    auto changing = runtime.serialize_changes();
    runtime.update_settings([&](ConnectorSettings& next) { next.gateway_base_url = base; });
  }
  return platform::Response::json(answer);
}

// Filled inside the settings update by keep_channel_key and keep_account_token, then read for the
// answer once the update is over.
struct SignInOutcome {
  std::string status;
  bool channel_key_configured = false;
};

// The channel role is decided first because its status is kStatusNotApplicable, which would
// otherwise fall through to the explicit-update message.
std::string_view connector_login_message(std::string_view role, const SignInOutcome& outcome) {
  if (role == "channel")
    return outcome.channel_key_configured ? kChannelKeyLoginMessage : kChannelLoginMessage;
  if (outcome.status == kStatusDeviceToken) return kDeviceTokenMessage;
  if (outcome.status == kStatusPreserved) return kPreservedTokenMessage;
  return kExplicitUpdateMessage;
}

ordered_json post_phone_login(ConnectorRuntime& runtime, const std::string& base,
                              const std::string& phone, const std::string& code,
                              const std::string& role, const std::string& secure_model) {
  // The relay gets the model under both names, the secure alias and the upstream alias derived
  // from it, so the two cannot disagree.
  ordered_json relay_body{{"phone", phone},
                          {"code", code},
                          {"role", role},
                          {"device_id", runtime.identity().key_id()},
                          {"secure_model", secure_model},
                          {"default_model", protocol::upstream_model_alias(secure_model)}};
  return post_gateway_json(runtime, base, kPhoneLoginPath, relay_body);
}

// The channel key the relay handed out wins over one the tool was given.
void keep_channel_key(ConnectorSettings& next, const std::optional<std::string>& relay_channel_key,
                      const std::string& payload_channel_key, SignInOutcome& outcome) {
  if (relay_channel_key) {
    next.distributor_api_key = relay_channel_key;
  } else if (!payload_channel_key.empty()) {
    next.distributor_api_key = payload_channel_key;
  }
  // The flag speaks of this sign-in alone. When neither source has a key, an already stored key
  // stays in place and the flag is false.
  outcome.channel_key_configured = relay_channel_key.has_value() || !payload_channel_key.empty();
}

// For a user there are three outcomes. A new token replaces the old one. Without one, a stored
// token stays only if the account is unchanged: stored "a1" and linked "a1" keep it, linked "a2"
// clears it. If the relay names no account, the stored id stays, but a token held for "a1" is
// still cleared because "a1" differs from the empty id. The channel role leaves account id and
// token untouched.
void keep_account_token(ConnectorSettings& next, const std::string& role,
                        const std::string& linked_account_id,
                        const std::optional<std::string>& access_token, SignInOutcome& outcome) {
  if (role == "channel") {
    outcome.status = kStatusNotApplicable;
  } else {
    // Whether the token stays is decided against the account it was
    // issued for, i.e. the id from before this sign-in.
    const std::string account_before = next.account_id;
    if (!linked_account_id.empty()) next.account_id = linked_account_id;
    if (access_token) {
      next.account_access_token = *access_token;
      outcome.status = kStatusDeviceToken;
    } else if (!next.account_access_token.empty() && account_before == linked_account_id) {
      outcome.status = kStatusPreserved;
    } else {
      next.account_access_token.clear();
      outcome.status = kStatusExplicitUpdate;
    }
  }
}

// The distribution's own address and first model, where the relay sent them.
void apply_newapi_config(ConnectorSettings& next, const ordered_json& newapi_config) {
  // The value is null when the relay sent no configuration, and then nothing is changed. Each
  // field is applied on its own, so a missing address does not stop the model from being taken.
  if (newapi_config.is_object()) {
    if (auto url = answer_text(newapi_config, "openai_compatible_base_url"))
      next.distributor_base_url = *url;
    if (auto models = newapi_config.find("models"); models != newapi_config.end() &&
                                                    models->is_array() && !models->empty() &&
                                                    (*models)[0].is_string()) {
      next.default_model = protocol::secure_model_alias((*models)[0].get<std::string>());
    }
  }
}

ordered_json login_answer_body(ConnectorRuntime& runtime, const std::string& role,
                               const ordered_json& profile, const ConnectorSettings& next_settings,
                               const ordered_json& newapi_config, const SignInOutcome& outcome) {
  ordered_json body = ordered_json::object();
  body["ok"] = true;
  body["role"] = role;
  // The relay's profile is reduced to the permitted keys here, whereas newapi_config below is
  // passed on as received, or as null.
  body["profile"] = sanitize_portal_profile(profile);
  body["config"] = safe_connector_config(runtime, next_settings);
  body["newapi_config"] = newapi_config;
  body["user_token_rotated"] = false;
  body["account_token_status"] = outcome.status;
  body["requires_explicit_credential_update"] = outcome.status == kStatusExplicitUpdate;
  body["channel_key_configured"] = outcome.channel_key_configured;
  body["message"] = connector_login_message(role, outcome);
  return body;
}

// All payload checks come before the relay call, so bad input costs no request and does not use up
// the code. The relay's optional fields are then read leniently: a missing or wrongly typed one
// becomes none, empty or null instead of an error.
platform::Response login_portal(ConnectorRuntime& runtime, const platform::Request& request) {
  auto payload = login_payload(request);
  auto base = connector_gateway_base_url(*runtime.settings(), payload);
  auto phone = string_payload_value(payload, "phone");
  auto code = string_payload_value(payload, "code");
  if (phone.empty() || code.empty())
    throw platform::HttpError(400, std::string(kLoginFieldsRequiredDetail));
  auto role = login_role(payload);
  auto model = string_payload_value(payload, "model");
  // A model named by the tool wins over the stored default; either is turned into its secure alias
  // before it is sent and saved.
  auto secure_model =
      protocol::secure_model_alias(model.empty() ? runtime.settings()->default_model : model);

  auto answer = post_phone_login(runtime, base, phone, code, role, secure_model);

  // Without a usable token this stays none, and the update below then removes the token of an
  // earlier session instead of keeping it.
  std::optional<std::string> session;
  if (auto it = answer.find("session_token");
      it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    session = it->get<std::string>();
  }
  ordered_json profile = ordered_json::object();
  if (auto it = answer.find("profile"); it != answer.end() && it->is_object()) profile = *it;
  std::string linked_account_id = answer_text(profile, "linked_account_id").value_or("");
  ordered_json newapi_config = nullptr;
  if (auto it = answer.find("newapi_config"); it != answer.end() && it->is_object())
    newapi_config = *it;

  auto payload_channel_key = string_payload_value(payload, "distributor_api_key");
  auto relay_channel_key = answer_text(answer, "one_time_channel_key");
  auto access_token = answer_text(answer, "one_time_access_token");
  auto distributor = string_payload_value(payload, "distributor_base_url");

  SignInOutcome outcome;
  std::shared_ptr<const ConnectorSettings> next_settings;
  {
    // Taken only after the relay has answered, so a slow relay does not hold up other settings
    // changes.
    auto changing = runtime.serialize_changes();
    next_settings = runtime.update_settings([&](ConnectorSettings& next) {
      next.gateway_base_url = base;
      next.portal_session_token = session;
      next.default_model = secure_model;
      // The order matters: this address and the model above are defaults for this sign-in, and
      // apply_newapi_config, which runs last, replaces them with the relay's values where it sent
      // them, even over an address the tool gave.
      next.distributor_base_url =
          distributor.empty() ? base + std::string(kDistributionSuffix) : distributor;

      keep_channel_key(next, relay_channel_key, payload_channel_key, outcome);
      keep_account_token(next, role, linked_account_id, access_token, outcome);
      apply_newapi_config(next, newapi_config);
    });
    // Set while the change lock is still held, so a sign-out, which takes the same lock, cannot
    // slip in between the new settings and the flag.
    runtime.set_portal_authenticated(true);
  }

  // The answer is built from the settings this update returned, not read again from the runtime,
  // where another change may already have taken their place.
  return platform::Response::json(
      login_answer_body(runtime, role, profile, *next_settings, newapi_config, outcome));
}

platform::Response logout_portal(ConnectorRuntime& runtime,
                                 std::chrono::milliseconds logout_timeout) {
  std::optional<std::string> session;
  {
    auto changing = runtime.serialize_changes();
    auto signed_out = runtime.update_settings([&](ConnectorSettings& next) {
      // Copied before the reset below, because the relay call needs the token after the settings
      // have lost it.
      session = next.portal_session_token;
      next.account_id.clear();
      next.account_access_token.clear();
      next.portal_session_token.reset();
      next.distributor_api_key.reset();
    });
    runtime.set_portal_authenticated(false);
    try {
      // The settings in memory are already signed out here; a StateFileError becomes a 500 that
      // tells the tool about the persisted copy.
      clear_persisted_connector_session(*signed_out, UnreadableEnv::kReport);
    } catch (const StateFileError&) {
      throw platform::HttpError(500, std::string(kSignOutEnvDetail));
    }
  }
  reset_connector_session_audit(runtime);
  // Without a stored session there is nothing for the relay to end, so it is not called. The
  // address is still known because sign-out does not clear gateway_base_url, and logout_timeout
  // bounds how long an unresponsive relay can delay the answer.
  if (session) {
    try {
      post_gateway_json(runtime, runtime.settings()->gateway_base_url, kLogoutPath,
                        ordered_json::object(), session, logout_timeout);
    } catch (const platform::HttpError&) {
      // The relay's refusal, a time-out or no answer: the local sign-out stands.
    }
  }
  return ok_answer();
}

platform::Response copy_desktop_clipboard(const platform::DesktopServices& desktop,
                                          const platform::Request& request) {
  auto body = protocol::parse_json_text(request.body());
  // Points into body to avoid copying a long text, so body must live as long as the pointer is
  // used. Null stands for a missing or non-text value.
  const std::string* text = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("text"); it != body.end() && it->is_string())
      text = &it->get_ref<const std::string&>();
  }
  if (!text || text->empty()) throw platform::HttpError(400, std::string(kCopyTextRequiredDetail));
  // The limit counts characters, not bytes: a Chinese character takes three bytes in UTF-8 but
  // counts as one.
  if (protocol::utf8_code_points(*text) > kMaxCopyCharacters)
    throw platform::HttpError(413, std::string(kCopyTextTooLargeDetail));
  if (!desktop.write_clipboard(*text))
    throw platform::HttpError(503, std::string(kClipboardUnavailableDetail));
  return ok_answer();
}

// The check stands apart from url_continues_base: a URL under a plain http relay on another host
// passes that one but is refused here with 400. A permitted URL that the desktop fails to open
// gives 503.
void open_system_url(const platform::DesktopServices& desktop, const std::string& url) {
  if (!is_openable_url(url))
    throw platform::HttpError(400, std::string(kWorkspaceUrlNotAllowedDetail));
  if (!desktop.open_url(url))
    throw platform::HttpError(503, std::string(kBrowserUnavailableDetail));
}

}  // namespace

// The output follows the order of kProfileKeys, not that of the relay. Absent keys are left out,
// and a key holding null is kept as null.
ordered_json sanitize_portal_profile(const ordered_json& profile) {
  ordered_json out = ordered_json::object();
  if (!profile.is_object()) return out;
  for (const char* key : kProfileKeys) {
    if (auto it = profile.find(key); it != profile.end()) out[key] = *it;
  }
  return out;
}

// Without a session, or when the relay call fails in any way that post_gateway_json reports, the
// result is the plain workspace address, so the user can still reach the page.
std::string portal_workspace_handoff_url(const ConnectorRuntime& runtime) {
  auto settings = runtime.settings();
  auto base = without_trailing_slashes(settings->gateway_base_url);
  auto fallback = base + std::string(kWorkspaceRedirectPath);
  if (!settings->portal_session_token) return fallback;
  ordered_json answer;
  try {
    answer = post_gateway_json(runtime, base, kHandoffPath,
                               ordered_json{{"redirect_path", kWorkspaceRedirectPath}},
                               settings->portal_session_token);
  } catch (const platform::HttpError&) {
    return fallback;
  }
  // This stands outside the try block on purpose of its result: an answer whose URL is missing or
  // leaves the relay's base must surface as 502, not turn into the fallback.
  auto url = answer.find("url");
  if (url == answer.end() || !url->is_string() ||
      !url_continues_base(url->get<std::string>(), base)) {
    throw platform::HttpError(502, std::string(kHandoffInvalidDetail));
  }
  return url->get<std::string>();
}

// The options are captured by value, so the module may run after the caller's copy is gone.
// Default desktop services are made when the module runs, and the handlers share that one
// instance.
ConnectorRouteModule portal_route_module(PortalRouteOptions options) {
  return [options](platform::Router& router, const std::shared_ptr<ConnectorRuntime>& runtime) {
    auto desktop = options.desktop;
    if (!desktop) {
      desktop = std::make_shared<const platform::DesktopServices>(
          platform::default_desktop_programs(platform::ProcessEnvironment()));
    }
    auto logout_timeout = options.logout_timeout;
    // Used for the clipboard and workspace routes, which keeps them out of the route descriptions;
    // the SMS, login and logout routes stay listed.
    platform::RouteOptions unlisted;
    unlisted.listed = false;
    router.post("/portal/sms/send",
                guarded(runtime, AuthLevel::kControl,
                        [runtime](platform::Request& r) { return send_portal_sms(*runtime, r); }));
    router.post("/portal/login",
                guarded(runtime, AuthLevel::kControl,
                        [runtime](platform::Request& r) { return login_portal(*runtime, r); }));
    router.post("/portal/logout", guarded(runtime, AuthLevel::kControl,
                                          [runtime, logout_timeout](platform::Request&) {
                                            return logout_portal(*runtime, logout_timeout);
                                          }));
    router.post(
        "/desktop/clipboard",
        guarded(runtime, AuthLevel::kControl,
                [desktop](platform::Request& r) { return copy_desktop_clipboard(*desktop, r); }),
        unlisted);
    // The connector itself opens the system browser here and answers with plain JSON, whereas the
    // GET route below redirects the browser that made the request.
    router.post("/portal/workspace/open",
                guarded(runtime, AuthLevel::kControl,
                        [runtime, desktop](platform::Request&) {
                          open_system_url(*desktop, portal_workspace_handoff_url(*runtime));
                          return ok_answer();
                        }),
                unlisted);
    router.get("/portal/workspace",
               guarded(runtime, AuthLevel::kControl,
                       [runtime](platform::Request&) {
                         return platform::Response::redirect(portal_workspace_handoff_url(*runtime),
                                                             303);
                       }),
               unlisted);
  };
}

// Empty options select the default desktop services, taken from the process environment during
// this call, and the default sign-out time-out.
void register_portal_routes(platform::Router& router,
                            const std::shared_ptr<ConnectorRuntime>& runtime) {
  portal_route_module(PortalRouteOptions{})(router, runtime);
}

}  // namespace tessaron::connector
