/*
 * Turns sign-up, sign-in and handoff requests into accounts, channels and portal sessions. Portal
 * sign-up, phone login and password login all end in signed_in, which opens the session, adds any
 * one-time secrets made on the way and sets the cookie; the plain user and channel registrations
 * create their resource and return its key without a session. A role switch keeps the current
 * session and changes the identity behind it. The client handoff takes two requests: a signed-in
 * user is issued a token, and opening the link trades that token for a new session and a redirect.
 */
#include "relay/http/auth_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/client_handoff.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_identity.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/portal/portal_service.hpp"
#include "relay/services/sms/sms.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

// These prefixes are put before the client source, so the same source yields different keys on
// different routes: source s becomes "channel:s" in register_channel and "portal-channel:s" in
// register_portal. Making two of them equal would merge what is kept under those keys.
constexpr std::string_view kChannelKeyPrefix = "channel:";
constexpr std::string_view kPortalUserKeyPrefix = "portal-user:";
constexpr std::string_view kPortalChannelKeyPrefix = "portal-channel:";
constexpr std::string_view kPortalActorPrefix = "portal:";
// Channel registration has no e-mail to name the caller by, so its operations carry this fixed
// actor; portal sign-up uses the "portal:" prefix plus the e-mail.
constexpr std::string_view kChannelSelfRegistrationActor = "channel-self-registration";
// register_channel takes no provider from its caller and stores upstreams under this one; portal
// sign-up stores the provider named in the body.
constexpr std::string_view kCompatibleProvider = "compatible";

// The token field has no default, so a link without a token is turned away while the query is
// read, before open_handoff runs.
struct ClientHandoffQuery {
  std::string token;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& ClientHandoffQuery::descriptor() {
  using R = ClientHandoffQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ClientHandoffQuery", {protocol::field<&R::token>("token")});
  return d;
}

// The sign-in, then the new session's cookie.
Response signed_in(const RelayRuntime& runtime, const Request& request,
                   const store::PortalAccountRow& row, std::string_view source,
                   protocol::PortalAuthResponse* extras = nullptr) {
  auto answer = runtime.portal->sign_in(row, source);
  // Keys made earlier in the request are not part of what sign_in returns, so they are moved in
  // here, which empties the caller's extras. Password login creates nothing and passes no extras.
  if (extras) {
    answer.one_time_access_token = std::move(extras->one_time_access_token);
    answer.one_time_channel_key = std::move(extras->one_time_channel_key);
    answer.newapi_config = std::move(extras->newapi_config);
  }
  auto response = Response::record(answer);
  // The cookie gets the same token and expiry as the response body, so a client may use either for
  // the same session.
  set_portal_session_cookie(response, request, runtime.settings.trust_forwarded_for,
                            answer.session_token, answer.expires_at, runtime.clock->unix_seconds());
  return response;
}

// Moves just these three values out of the identity. Its account member stays intact, which
// phone_login relies on when it signs that account in afterwards.
void take_one_time_values(protocol::PortalAuthResponse& answer, PhoneIdentity& identity) {
  answer.one_time_access_token = std::move(identity.one_time_access_token);
  answer.one_time_channel_key = std::move(identity.one_time_channel_key);
  answer.newapi_config = std::move(identity.newapi_config);
}

Response register_user(const RelayRuntime& runtime, const Request& request,
                       const protocol::UserRegisterRequest& body) {
  auto answer = runtime.accounts->register_user(body, client_source(request, runtime.settings));
  // Has to follow the registration, since the account id it works on is created there.
  ensure_user_billing(runtime, answer.account_id);
  return Response::record(answer);
}

// The order matters: the self-registration setting, then the reservation for this source, then the
// upstream check, and after those the channel itself. A closed registration, an exhausted
// reservation or a refused upstream thus ends the request before a channel has been created.
Response register_channel(const RelayRuntime& runtime, const Request& request,
                          const protocol::ChannelRegisterRequest& body) {
  require_channel_self_registration(runtime);
  const std::string source = client_source(request, runtime.settings);
  runtime.portal->reserve_channel_registration(std::string(kChannelKeyPrefix) + source);
  const auto upstream = checked_channel_upstream(body.upstream_base_url, body.upstream_api_key);
  const services::OperationOrigin origin{std::string(kChannelSelfRegistrationActor), source};
  protocol::AdminChannelCreateRequest create;
  create.display_name = body.display_name;
  const auto channel = runtime.admin->create_channel(create, origin);
  const std::string model = protocol::secure_model_alias(body.model);

  protocol::ChannelRegisterResponse answer;
  // An upstream is optional. When one is given, the answer carries the hashes of its base URL and
  // key, not the values the caller sent.
  if (upstream) {
    const auto stored = store_channel_upstream(runtime, channel.channel_id, *upstream,
                                               kCompatibleProvider, model, origin.actor, source);
    answer.upstream_base_url_hash = stored.base_url_hash;
    answer.upstream_api_key_hash = stored.api_key_hash;
  }
  // The addresses are built from the request's own base URL. With base B, distribution_base_url is
  // B/v1/distribution and chat_completions_url is B/v1/distribution/chat/completions, so a change
  // to the middle path must be made in one place here.
  const std::string base = request_base_url(request, runtime.settings.trust_forwarded_for);
  answer.channel_id = channel.channel_id;
  answer.channel_key = channel.channel_key;
  answer.gateway_base_url = base;
  answer.distribution_base_url = base + "/v1/distribution";
  answer.chat_completions_url = answer.distribution_base_url + "/chat/completions";
  answer.model = model;
  answer.upstream_configured = upstream.has_value();
  // The model list is read after the upstream has been stored, with this channel's model passed
  // along. The key mode follows from whether an upstream was given: with credential if so, gateway
  // if not.
  answer.newapi_config = channel_newapi_config(
      {.gateway_base_url = base,
       .channel_key = channel.channel_key,
       .model = model,
       .models = active_channel_models(runtime, channel.channel_id, model),
       .upstream_configured = upstream.has_value(),
       .upstream_key_mode = std::string(upstream ? KEY_MODE_WITH_CREDENTIAL : KEY_MODE_GATEWAY)});
  return Response::record(answer);
}

// Creates the account or channel first and the portal account second, because the portal row
// stores the id of what it is linked to. A user row gets an account id and no channel id, a
// channel row the reverse. The normalized e-mail is used for the checks, the actor name and the
// row alike, so they all refer to the same address.
Response register_portal(const RelayRuntime& runtime, const Request& request,
                         const protocol::PortalRegisterRequest& body) {
  const std::string email = normalize_portal_email(body.email);
  // The phone accounts' pseudo-domain is refused: such an address would
  // take the e-mail a phone's first sign-in needs.
  if (!is_valid_portal_email(email) || email.ends_with("@" + std::string(PHONE_EMAIL_DOMAIN))) {
    refuse(Refusal::InvalidEmail);
  }
  // Asked before anything is created, so a sign-up with a taken address ends here without leaving
  // an account or channel that no portal account points to.
  runtime.portal->require_free_email(email);
  const std::string source = client_source(request, runtime.settings);
  const services::OperationOrigin origin{std::string(kPortalActorPrefix) + email, source};
  protocol::PortalAuthResponse extras;
  store::PortalAccountRow row;
  // Every role other than the user role takes the channel branch, so a new role would need a
  // branch of its own.
  if (body.role == PORTAL_ROLE_USER) {
    protocol::UserRegisterRequest registration;
    registration.display_name = body.display_name;
    registration.default_model = protocol::upstream_model_alias(body.default_model);
    registration.max_tokens_per_request = body.max_tokens_per_request;
    registration.daily_token_budget = body.daily_token_budget;
    auto created =
        runtime.accounts->register_user(registration, std::string(kPortalUserKeyPrefix) + source);
    // The token is carried to the client in the sign-in answer; the portal row below receives the
    // account id, not the token.
    extras.one_time_access_token = created.access_token;
    row = runtime.portal->create_account(body.role, email, body.password,
                                         body.display_name.value_or(""), created.account_id,
                                         std::nullopt);
  } else {
    // The same gate as in register_channel, under a separate reservation key. The model and
    // upstream are resolved from the provider preset ahead of create_channel, so a refusal there
    // leaves no channel behind.
    require_channel_self_registration(runtime);
    runtime.portal->reserve_channel_registration(std::string(kPortalChannelKeyPrefix) + source);
    const std::string model = preset_secure_model(body.provider, body.secure_model);
    const auto upstream =
        checked_preset_upstream(body.provider, body.upstream_base_url, body.upstream_api_key);
    protocol::AdminChannelCreateRequest create;
    create.display_name = body.display_name;
    const auto channel = runtime.admin->create_channel(create, origin);
    if (upstream) {
      store_channel_upstream(runtime, channel.channel_id, *upstream, body.provider, model,
                             origin.actor, source);
    }
    extras.one_time_channel_key = channel.channel_key;
    // Built while the plain channel key is at hand from create_channel. No key mode is set here,
    // so the field keeps the default of its struct.
    extras.newapi_config = channel_newapi_config(
        {.gateway_base_url = request_base_url(request, runtime.settings.trust_forwarded_for),
         .channel_key = channel.channel_key,
         .model = model,
         .models = active_channel_models(runtime, channel.channel_id, model),
         .upstream_configured = upstream.has_value()});
    row = runtime.portal->create_account(body.role, email, body.password,
                                         body.display_name.value_or(""), std::nullopt,
                                         channel.channel_id);
  }
  // The new account is signed in at once, and the extras gathered in either branch travel with
  // that answer.
  return signed_in(runtime, request, row, source, &extras);
}

// Checks the source's failure window, then the code, and touches the identity last, since a
// phone's first sign-in can create an account. A wrong code is recorded against the source and
// refused before that point.
Response phone_login(const RelayRuntime& runtime, const Request& request,
                     const protocol::PortalPhoneLoginRequest& body) {
  const std::string phone = services::normalize_phone(body.phone);
  const std::string source = client_source(request, runtime.settings);
  check_auth_failure_window(runtime, source);
  if (!runtime.portal->check_phone_code(phone, body.code)) {
    record_auth_failure(runtime, source, PORTAL_PHONE_LOGIN_FAILURE_LABEL);
    refuse(Refusal::InvalidSmsCode);
  }
  auto identity =
      ensure_phone_portal_identity(runtime, phone_identity_request(body), phone, source,
                                   request_base_url(request, runtime.settings.trust_forwarded_for));
  protocol::PortalAuthResponse extras;
  // The secrets are taken out of the identity first and its account is passed on next; both end up
  // in the one answer that signed_in builds.
  take_one_time_values(extras, identity);
  return signed_in(runtime, request, identity.account, source, &extras);
}

// Changes which identity the caller acts as without opening a new session. The identity is found
// by phone number, so an account registered by e-mail alone is refused.
Response switch_role(const RelayRuntime& runtime, const Request& request,
                     const protocol::PortalSwitchRoleRequest& body) {
  const auto session = require_portal_account(runtime, request);
  if (!session.account.phone) {
    refuse(Refusal::PhoneRequiredForSwitch);
  }
  auto identity =
      ensure_phone_portal_identity(runtime, phone_identity_request(body), *session.account.phone,
                                   client_source(request, runtime.settings),
                                   request_base_url(request, runtime.settings.trust_forwarded_for));
  protocol::PortalAuthResponse answer;
  // Token and expiry are those of the session already in use, while the profile is that of the
  // identity just resolved. Switching therefore does not extend the login: a session with ten
  // minutes left still has ten minutes left.
  answer.session_token = portal_session_token(request).value_or("");
  answer.expires_at = session.session_expires_at;
  answer.profile = portal_profile_from_row(identity.account);
  take_one_time_values(answer, identity);
  auto response = Response::record(answer);
  // Sets the cookie again with the unchanged token and expiry, which also gives a cookie to a
  // client that presented its token by other means.
  set_portal_session_cookie(response, request, runtime.settings.trust_forwarded_for,
                            answer.session_token, answer.expires_at, runtime.clock->unix_seconds());
  return response;
}

Response send_sms(const RelayRuntime& runtime, const Request& request,
                  const protocol::PortalSmsSendRequest& body) {
  const std::string source = client_source(request, runtime.settings);
  // Normalized by the same function as in phone_login, so a code sent to a number is looked up
  // under the same form even if the user types it differently the second time. Changing one side
  // alone would break the match.
  const std::string phone = services::normalize_phone(body.phone);
  const std::string scene = services::normalize_sms_scene(body.scene);
  return Response::record(runtime.portal->send_sms_code(source, phone, scene));
}

Response password_login(const RelayRuntime& runtime, const Request& request,
                        const protocol::PortalLoginRequest& body) {
  const std::string source = client_source(request, runtime.settings);
  // A throttled source learns nothing from a right guess.
  check_auth_failure_window(runtime, source);
  const auto row = runtime.portal->check_password(body.email, body.password);
  // Whatever made check_password return no row, the caller gets one and the same refusal, and the
  // failure is counted against the source, not against the account.
  if (!row) {
    record_auth_failure(runtime, source, PORTAL_LOGIN_FAILURE_LABEL);
    refuse(Refusal::InvalidEmailOrPassword);
  }
  return signed_in(runtime, request, *row, source);
}

// Refuses cross-origin cookie use before anything else, so another site's page cannot end the
// session. Without a token there is nothing to sign out, yet the answer is still ok and the cookie
// is cleared, so repeating a logout does no harm.
Response logout(const RelayRuntime& runtime, const Request& request) {
  refuse_cross_origin_cookie_use(request, runtime.settings.trust_forwarded_for);
  if (const auto token = portal_session_token(request)) runtime.portal->sign_out(*token);
  auto response = Response::json_text(R"({"ok":true})");
  clear_portal_session_cookie(response, request, runtime.settings.trust_forwarded_for);
  return response;
}

// Having no session is a normal result here, not a refusal: the record goes out with its defaults,
// which lets a page ask about its login state without handling an error.
Response me(const RelayRuntime& runtime, const Request& request) {
  protocol::PortalMeResponse answer;
  if (const auto account = optional_portal_account(runtime, request)) {
    answer.authenticated = true;
    answer.profile = portal_profile_from_row(account->account);
    answer.expires_at = account->session_expires_at;
  }
  return Response::record(answer);
}

// Limited to the user role. The route passes the raw request, so the body is parsed here, after
// the session check; on the routes that use with_body the body is read first.
Response create_handoff(const RelayRuntime& runtime, const Request& request) {
  const auto account = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  const auto body = protocol::parse_ordered_json_text(request.body());
  // Valid JSON is not enough: [] or "x" is refused with a validation error located at body, while
  // {} is accepted and means that no redirect was asked for.
  if (!body.is_object()) {
    throw protocol::ValidationError(
        {{"dict_type", {std::string("body")}, "Input should be a valid dictionary"}});
  }
  std::optional<std::string> redirect;
  // A redirect_path of another type, such as 5 or null, is treated like a missing one, and
  // normalize_client_handoff_redirect then receives nullopt.
  if (const auto it = body.find("redirect_path"); it != body.end() && it->is_string()) {
    redirect = it->get<std::string>();
  }
  // The path is normalized before it is bound to the token. open_handoff redirects to the path it
  // gets back without looking at it again, so this step must not be dropped.
  const std::string token = issue_client_handoff_token(runtime, account.account.id,
                                                       normalize_client_handoff_redirect(redirect));
  // The path in this URL must stay equal to the /auth/client route registered below, and its token
  // parameter to the field name in ClientHandoffQuery.
  const nlohmann::ordered_json answer{
      {"ok", true},
      {"url", request_base_url(request, runtime.settings.trust_forwarded_for) +
                  "/auth/client?token=" + token},
      {"expires_in_seconds", CLIENT_HANDOFF_TTL_SECONDS},
  };
  return Response::json(answer);
}

// Consumes the token before issuing a session, so a token that is turned down yields neither a
// session nor a cookie. The session is new and belongs to the account that the token names,
// whoever opens the link.
Response open_handoff(const RelayRuntime& runtime, const Request& request,
                      const ClientHandoffQuery& query) {
  auto handoff = consume_client_handoff_token(runtime, query.token);
  const auto session =
      runtime.portal->issue_session(handoff.account, client_source(request, runtime.settings));
  // A 303 makes the browser fetch the target with GET. A redirect has no record for the client to
  // read, so the cookie set next is what delivers the session.
  auto response = Response::redirect(handoff.redirect_path, 303);
  set_portal_session_cookie(response, request, runtime.settings.trust_forwarded_for,
                            session.session_token, session.expires_at,
                            runtime.clock->unix_seconds());
  return response;
}

Response providers() {
  protocol::ProviderPresetListResponse answer;
  answer.items = provider_presets();
  return Response::record(answer);
}

}  // namespace

// Each lambda refers to the slot, which must outlive the router, and asks it for the runtime per
// request. Where with_body or with_query wraps a lambda, the handler receives an already parsed
// record.
void register_auth_routes(platform::Router& router, RuntimeSlot& slot) {
  // The sign-up, code and switch routes word a vanished account as the
  // portal does.
  const auto portal_answers = answers_as(services::AnswerContext::kPortalUser);
  router.post("/v1/users/register",
              platform::with_body<protocol::UserRegisterRequest>(
                  [&slot](Request& request, protocol::UserRegisterRequest body) {
                    return register_user(*slot.runtime(), request, body);
                  }),
              portal_answers);
  router.post("/v1/channels/register",
              platform::with_body<protocol::ChannelRegisterRequest>(
                  [&slot](Request& request, protocol::ChannelRegisterRequest body) {
                    return register_channel(*slot.runtime(), request, body);
                  }),
              portal_answers);
  router.post("/v1/auth/register",
              platform::with_body<protocol::PortalRegisterRequest>(
                  [&slot](Request& request, protocol::PortalRegisterRequest body) {
                    return register_portal(*slot.runtime(), request, body);
                  }),
              portal_answers);
  router.post("/v1/auth/sms/send",
              platform::with_body<protocol::PortalSmsSendRequest>(
                  [&slot](Request& request, protocol::PortalSmsSendRequest body) {
                    return send_sms(*slot.runtime(), request, body);
                  }),
              portal_answers);
  router.post("/v1/auth/login/phone",
              platform::with_body<protocol::PortalPhoneLoginRequest>(
                  [&slot](Request& request, protocol::PortalPhoneLoginRequest body) {
                    return phone_login(*slot.runtime(), request, body);
                  }),
              portal_answers);
  router.post("/v1/auth/login", platform::with_body<protocol::PortalLoginRequest>(
                                    [&slot](Request& request, protocol::PortalLoginRequest body) {
                                      return password_login(*slot.runtime(), request, body);
                                    }));
  router.post("/v1/auth/logout",
              [&slot](Request& request) { return logout(*slot.runtime(), request); });
  router.get("/v1/auth/me", [&slot](Request& request) { return me(*slot.runtime(), request); });
  router.post("/v1/auth/client-handoff",
              [&slot](Request& request) { return create_handoff(*slot.runtime(), request); });
  // A GET route, since a browser reaches it by following the link from create_handoff. It is
  // marked as not listed, unlike the other routes here.
  router.get(
      "/auth/client",
      platform::with_query<ClientHandoffQuery>([&slot](Request& request, ClientHandoffQuery query) {
        return open_handoff(*slot.runtime(), request, query);
      }),
      platform::RouteOptions{.listed = false});
  router.post("/v1/auth/switch-role",
              platform::with_body<protocol::PortalSwitchRoleRequest>(
                  [&slot](Request& request, protocol::PortalSwitchRoleRequest body) {
                    return switch_role(*slot.runtime(), request, body);
                  }),
              portal_answers);
  // The presets do not depend on the runtime, so this lambda captures nothing and the handler
  // takes no arguments.
  router.get("/v1/portal/providers", [](Request&) { return providers(); });
}

}  // namespace tessaron::relay::http
