#include "relay/http/auth_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/client_handoff.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/errors.hpp"
#include "relay/services/sms.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

constexpr std::string_view kSmsSendKeyPrefix = "portal-sms:";
constexpr std::int64_t kSmsSendWindowSeconds = 3600;

struct ClientHandoffQuery {
  std::string token;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& ClientHandoffQuery::descriptor() {
  using R = ClientHandoffQuery;
  static const protocol::RecordDescriptor d =
      protocol::RecordDescriptor::of<R>("ClientHandoffQuery", {protocol::field<&R::token>("token")});
  return d;
}

// The one place the services' refusals become answers for this family: an
// SMS error keeps its own status and message, a domain error its portal
// text.
template <typename F>
Response answering_errors(F&& body) {
  try {
    return body();
  } catch (const services::SmsError& error) {
    throw platform::HttpError(error.status_code(), error.what());
  } catch (const services::BusinessError& error) {
    const auto answer = services::business_error_answer(error, services::AnswerContext::kPortalUser);
    throw platform::HttpError(answer.status, std::string(answer.detail));
  }
}

// The sign-in time stamped and the row read again (the old one kept when it
// vanished meanwhile), then a new session and its cookie.
Response signed_in(const RelayRuntime& runtime, const Request& request,
                   const store::PortalAccountRow& row, std::string_view source,
                   protocol::PortalAuthResponse* extras = nullptr) {
  runtime.store->touch_portal_login(row.id);
  const auto fresh = runtime.store->get_portal_account(row.id);
  auto answer = issue_portal_session(runtime, fresh ? *fresh : row, source);
  if (extras) {
    answer.one_time_access_token = std::move(extras->one_time_access_token);
    answer.one_time_channel_key = std::move(extras->one_time_channel_key);
    answer.newapi_config = std::move(extras->newapi_config);
  }
  auto response = Response::record(answer);
  set_portal_session_cookie(response, request, answer.session_token, answer.expires_at,
                            runtime.clock->unix_seconds());
  return response;
}

Response send_sms(const RelayRuntime& runtime, const Request& request,
                  const protocol::PortalSmsSendRequest& body) {
  const std::string source = client_source(request, runtime.settings);
  const std::string phone = services::normalize_phone(body.phone);
  const std::string scene = services::normalize_sms_scene(body.scene);
  if (!runtime.store->reserve_registration(std::string(kSmsSendKeyPrefix) + source + ":" + phone,
                                           SMS_SEND_LIMIT_PER_HOUR, kSmsSendWindowSeconds)) {
    throw platform::HttpError(429, std::string(SMS_RATE_LIMIT_DETAIL));
  }
  const std::string code = services::generate_sms_code(*runtime.environment, *runtime.random);
  const int ttl = services::sms_code_ttl_seconds(*runtime.environment);
  const services::SmsSendContext context{*runtime.environment, *runtime.transport, *runtime.clock,
                                         *runtime.random};
  const auto sent = services::send_sms_code(runtime.settings, context, phone, code, scene);
  runtime.store->create_portal_sms_code(phone, scene, code, ttl);
  protocol::PortalSmsSendResponse answer;
  answer.scene = scene;
  answer.expires_in_seconds = ttl;
  answer.provider = sent.provider;
  answer.dry_run_code = sent.dry_run_code;
  return Response::record(answer);
}

Response password_login(const RelayRuntime& runtime, const Request& request,
                        const protocol::PortalLoginRequest& body) {
  const std::string source = client_source(request, runtime.settings);
  // A throttled source learns nothing from a right guess.
  check_auth_failure_window(runtime, source);
  const auto row = runtime.store->get_portal_account_by_email(normalize_portal_email(body.email));
  if (!row || !store::verify_password_hash(row->password_salt, row->password_hash, body.password)) {
    record_auth_failure(runtime, source, PORTAL_LOGIN_FAILURE_LABEL);
    throw platform::HttpError(401, std::string(INVALID_EMAIL_OR_PASSWORD_DETAIL));
  }
  if (row->status != store::PORTAL_STATUS_ACTIVE) {
    throw platform::HttpError(403, std::string(ACCOUNT_DISABLED_DETAIL));
  }
  return signed_in(runtime, request, *row, source);
}

Response logout(const RelayRuntime& runtime, const Request& request) {
  if (const auto token = portal_session_token(request)) runtime.store->revoke_portal_session(*token);
  auto response = Response::json_text(R"({"ok":true})");
  clear_portal_session_cookie(response, request);
  return response;
}

Response me(const RelayRuntime& runtime, const Request& request) {
  protocol::PortalMeResponse answer;
  if (const auto account = optional_portal_account(runtime, request)) {
    answer.authenticated = true;
    answer.profile = portal_profile_from_row(account->account);
    answer.expires_at = account->session_expires_at;
  }
  return Response::record(answer);
}

Response create_handoff(const RelayRuntime& runtime, const Request& request) {
  const auto account = require_portal_account(runtime, request, PORTAL_ROLE_USER);
  const auto body = protocol::parse_ordered_json_text(request.body());
  if (!body.is_object()) {
    throw protocol::ValidationError(
        {{"dict_type", {std::string("body")}, "Input should be a valid dictionary"}});
  }
  std::optional<std::string> redirect;
  if (const auto it = body.find("redirect_path"); it != body.end() && it->is_string()) {
    redirect = it->get<std::string>();
  }
  const std::string token = issue_client_handoff_token(
      runtime, account.account.id, normalize_client_handoff_redirect(redirect));
  const nlohmann::ordered_json answer{
      {"ok", true},
      {"url", request_base_url(request) + "/auth/client?token=" + token},
      {"expires_in_seconds", CLIENT_HANDOFF_TTL_SECONDS},
  };
  return Response::json(answer);
}

Response open_handoff(const RelayRuntime& runtime, const Request& request,
                      const ClientHandoffQuery& query) {
  auto handoff = consume_client_handoff_token(runtime, query.token);
  const auto session =
      issue_portal_session(runtime, handoff.account, client_source(request, runtime.settings));
  auto response = Response::redirect(handoff.redirect_path, 303);
  set_portal_session_cookie(response, request, session.session_token, session.expires_at,
                            runtime.clock->unix_seconds());
  return response;
}

Response providers() {
  protocol::ProviderPresetListResponse answer;
  answer.items = provider_presets();
  return Response::record(answer);
}

}  // namespace

void register_auth_routes(platform::Router& router, RuntimeSlot& slot) {
  router.post("/v1/auth/sms/send",
              platform::with_body<protocol::PortalSmsSendRequest>(
                  [&slot](Request& request, protocol::PortalSmsSendRequest body) {
                    return answering_errors(
                        [&] { return send_sms(*slot.runtime(), request, body); });
                  }));
  router.post("/v1/auth/login", platform::with_body<protocol::PortalLoginRequest>(
                                    [&slot](Request& request, protocol::PortalLoginRequest body) {
                                      return password_login(*slot.runtime(), request, body);
                                    }));
  router.post("/v1/auth/logout",
              [&slot](Request& request) { return logout(*slot.runtime(), request); });
  router.get("/v1/auth/me", [&slot](Request& request) { return me(*slot.runtime(), request); });
  router.post("/v1/auth/client-handoff",
              [&slot](Request& request) { return create_handoff(*slot.runtime(), request); });
  router.get("/auth/client",
             platform::with_query<ClientHandoffQuery>(
                 [&slot](Request& request, ClientHandoffQuery query) {
                   return open_handoff(*slot.runtime(), request, query);
                 }),
             platform::RouteOptions{.listed = false});
  router.get("/v1/portal/providers", [](Request&) { return providers(); });
}

}  // namespace tessaron::relay::http
