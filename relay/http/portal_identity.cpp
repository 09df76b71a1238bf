/*
 * Turns a phone login or a role switch into one request shape, finds the phone's portal account
 * and gives it the role asked for. The user role is handed to the portal service. The channel role
 * is set up here: settings and upstream are checked first, then a channel is created or the linked
 * one reused, the upstream stored, the role taken and the gateway configuration built. The
 * upstream checks and the storing step are separate functions so that other set-up code can call
 * them in the same order.
 */
#include "relay/http/portal_identity.hpp"

#include "platform/http.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/utf8.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::http {
namespace {

// The first prefix goes before the phone in the operator's records. The other two start rate or
// reservation keys: the user key ends in the source alone, the channel key in source, ":" and
// phone, so "s" and "p" give "portal-phone-channel:s:p".
constexpr std::string_view kPhoneActorPrefix = "portal-phone:";
constexpr std::string_view kPhoneUserKeyPrefix = "portal-phone-user:";
constexpr std::string_view kPhoneChannelKeyPrefix = "portal-phone-channel:";

// Copies the fields that both request types carry. A field added to PhoneIdentityRequest must be
// copied here too, or it silently keeps its default.
template <typename R>
PhoneIdentityRequest shared_fields(const R& request) {
  PhoneIdentityRequest out;
  out.role = request.role;
  out.display_name = request.display_name;
  out.default_model = request.default_model;
  out.max_tokens_per_request = request.max_tokens_per_request;
  out.daily_token_budget = request.daily_token_budget;
  out.provider = request.provider;
  out.upstream_base_url = request.upstream_base_url;
  out.upstream_api_key = request.upstream_api_key;
  out.secure_model = request.secure_model;
  return out;
}

// Treats blank text like absent text. Text that counts as given is returned untrimmed.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || protocol::ascii_trim(*text).empty()) return std::nullopt;
  return text;
}

PhoneIdentity channel_identity(const RelayRuntime& runtime, const PhoneIdentityRequest& request,
                               const store::PortalAccountRow& account,
                               const std::string& display_name,
                               const services::OperationOrigin& origin, std::string_view phone,
                               std::string_view gateway_base_url) {
  // The switch, the model and the upstream are settled before anything is created. This also means
  // that an account with a linked channel is refused while self-registration is off.
  require_channel_self_registration(runtime);
  const std::string model = preset_secure_model(request.provider, request.secure_model);
  const auto upstream = checked_preset_upstream(request.provider, request.upstream_base_url,
                                                request.upstream_api_key);

  PhoneIdentity out;
  std::string channel_id;
  bool upstream_configured = false;
  if (!account.linked_channel_id) {
    // The reservation comes before the channel is created, so a refused one stops the flow without
    // a new channel.
    runtime.portal->reserve_channel_registration(std::string(kPhoneChannelKeyPrefix) +
                                                 origin.source + ":" + std::string(phone));
    protocol::AdminChannelCreateRequest create;
    create.display_name = display_name;
    auto created = runtime.admin->create_channel(create, origin);
    channel_id = created.channel_id;
    // The key exists here just for a newly created channel; with a linked channel the field stays
    // empty, and so does the key in the configuration below.
    out.one_time_channel_key = std::move(created.channel_key);
  } else {
    channel_id = *account.linked_channel_id;
    // A linked channel may hold a credential from before, which counts even when this request
    // brings no upstream.
    upstream_configured =
        portal_channel_summary(runtime, channel_id).upstream_credential_configured;
  }
  if (upstream) {
    store_channel_upstream(runtime, channel_id, *upstream, request.provider, model, origin.actor,
                           origin.source);
    upstream_configured = true;
  }
  // The account takes the role once the channel id is known and any upstream has been stored, so a
  // failure in those steps leaves the role untaken.
  out.account = runtime.portal->take_channel_role(account, display_name, channel_id);
  out.newapi_config =
      channel_newapi_config({.gateway_base_url = std::string(gateway_base_url),
                             .channel_key = out.one_time_channel_key,
                             .model = model,
                             .models = active_channel_models(runtime, channel_id, model),
                             .upstream_configured = upstream_configured});
  return out;
}

}  // namespace

PhoneIdentityRequest phone_identity_request(const protocol::PortalPhoneLoginRequest& request) {
  auto out = shared_fields(request);
  out.device_id = request.device_id;
  return out;
}

// A role switch carries no device id, so that field keeps its default.
PhoneIdentityRequest phone_identity_request(const protocol::PortalSwitchRoleRequest& request) {
  return shared_fields(request);
}

void require_channel_self_registration(const RelayRuntime& runtime) {
  if (!runtime.settings.enable_channel_self_registration) {
    refuse(Refusal::ChannelRegistrationDisabled);
  }
}

std::optional<ChannelUpstream> checked_channel_upstream(std::optional<std::string> base_url,
                                                        std::optional<std::string> api_key) {
  // Blanks become absent before the pair is compared, so a URL with a key of spaces counts as a
  // URL alone and is refused.
  base_url = given(base_url);
  api_key = given(api_key);
  if (!base_url && !api_key) return std::nullopt;
  if (!base_url || !api_key) refuse(Refusal::UpstreamCredentialsMismatch);
  // Called for its check; the normalized result is dropped and the base URL is kept as it was
  // given.
  services::normalize_chat_url(*base_url);
  return ChannelUpstream{std::move(*base_url), std::move(*api_key)};
}

std::optional<ChannelUpstream> checked_preset_upstream(std::string_view provider,
                                                       std::optional<std::string> base_url,
                                                       std::optional<std::string> api_key) {
  base_url = given(base_url);
  // The preset steps in for a key without a URL. A URL without a key is passed on as it is and
  // refused as a mismatch, and with neither the result is no upstream.
  if (!base_url && given(api_key)) base_url = provider_preset_by_id(provider).base_url;
  return checked_channel_upstream(std::move(base_url), std::move(api_key));
}

// Both branches go through the same alias function, so callers get one form whether the name came
// from the request or the preset.
std::string preset_secure_model(std::string_view provider, std::string_view requested) {
  if (protocol::ascii_trim(requested).empty()) {
    return protocol::secure_model_alias(provider_preset_by_id(provider).secure_model);
  }
  return protocol::secure_model_alias(requested);
}

StoredUpstream store_channel_upstream(const RelayRuntime& runtime, std::string_view channel_id,
                                      const ChannelUpstream& upstream, std::string_view provider,
                                      std::string_view secure_model, std::string_view actor,
                                      std::string_view source) {
  const services::OperationOrigin origin{std::string(actor), std::string(source)};
  protocol::AdminUpstreamCredentialRequest credential;
  credential.provider = std::string(provider);
  credential.upstream_base_url = upstream.base_url;
  credential.upstream_api_key = upstream.api_key;
  // The credential and the route below derive the upstream model from the same secure model, so
  // the two name the same one.
  credential.upstream_model = protocol::upstream_model_alias(secure_model);
  const auto stored =
      runtime.admin->upsert_channel_upstream_credential(channel_id, credential, origin);

  protocol::ChannelModelRouteCreateRequest route;
  route.secure_model = std::string(secure_model);
  route.upstream_model = protocol::upstream_model_alias(secure_model);
  route.provider = std::string(provider);
  route.upstream_base_url = upstream.base_url;
  route.upstream_api_key = upstream.api_key;
  // The credential is stored before the route is tried, so neither of the two tolerated errors
  // undoes it. Other errors pass to the caller.
  try {
    runtime.admin->create_channel_model_route(channel_id, route, origin);
  } catch (const services::PlanLimitExceeded&) {
    // The credential alone still serves the channel.
  } catch (const services::ChannelModelRouteAlreadyExists&) {
  }
  return {stored.upstream_base_url_hash, stored.upstream_api_key_hash};
}

PhoneIdentity ensure_phone_portal_identity(const RelayRuntime& runtime,
                                           const PhoneIdentityRequest& request,
                                           std::string_view phone, std::string_view source,
                                           std::string_view gateway_base_url) {
  // The account is fetched before the role is looked at, because both roles build on the same row.
  const auto account = runtime.portal->phone_account(phone, request.role, request.display_name);
  const services::OperationOrigin origin{std::string(kPhoneActorPrefix) + std::string(phone),
                                         std::string(source)};
  // The name in the request wins, then the stored one, then the empty string.
  const std::string display_name =
      given(request.display_name).value_or(account.display_name.value_or(""));
  // Anything other than the user role goes down the channel path, so a new role needs its own
  // branch here.
  if (request.role == PORTAL_ROLE_USER) {
    return runtime.portal->take_user_role(account, request, display_name, origin,
                                          std::string(kPhoneUserKeyPrefix) + std::string(source));
  }
  return channel_identity(runtime, request, account, display_name, origin, phone, gateway_base_url);
}

}  // namespace tessaron::relay::http
