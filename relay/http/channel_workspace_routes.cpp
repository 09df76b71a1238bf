/*
 * Serves the portal pages where a channel operator views the workspace, rotates the channel key,
 * manages the upstream credential and edits model routes. Requests go through channel_call, which
 * checks the session, takes the channel id from the signed-in account and records who is acting
 * from where. The handlers then call the admin service with that id, and mostly return its record
 * unchanged. The workspace and key rotation answers are assembled here, including the gateway
 * configuration block.
 */
#include "relay/http/channel_workspace_routes.hpp"

#include "platform/request_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/model_alias.hpp"
#include "relay/http/admin_route_support.hpp"
#include "relay/http/audit_routes.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/refusals.hpp"
#include "relay/services/billing/plan_service.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::AnswerContext;
using services::OperationOrigin;

// The model is optional and falls back to the constant alias. It influences only the configuration
// block in the answer, not the rotation itself.
struct RotateKeyQuery {
  std::string model{FALLBACK_SECURE_MODEL};
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& RotateKeyQuery::descriptor() {
  using R = RotateKeyQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "RotateKeyQuery", {protocol::field<&R::model>("model").max_length(120).has_default()});
  return d;
}

// Holds copies of the account row and the channel id, so handlers can use them without the session
// object. The origin accompanies the changing calls and tells the service who acted and from which
// client.
struct ChannelCaller {
  store::PortalAccountRow account;
  std::string channel_id;
  OperationOrigin origin;
};

// fn(runtime, request, caller) for a signed-in channel operator with a
// linked channel.
template <typename F>
Response channel_call(RuntimeSlot& slot, Request& request, F&& fn) {
  // The runtime is held in a local for the whole call, since fn and the session check both work on
  // a reference into it.
  const auto held = slot.runtime();
  const RelayRuntime& runtime = *held;
  auto session = require_portal_account(runtime, request, PORTAL_ROLE_CHANNEL);
  if (!session.account.linked_channel_id) {
    refuse(Refusal::ChannelNotLinked);
  }
  // The channel id comes from the account and not from a path or query, so these routes offer no
  // parameter for naming another channel. The actor is the portal prefix followed by the account's
  // email.
  ChannelCaller caller{session.account,
                       *session.account.linked_channel_id,
                       {std::string(CHANNEL_PORTAL_ACTOR_PREFIX) + session.account.email,
                        client_source(request, runtime.settings)}};
  return fn(runtime, request, caller);
}

// Adapts a function without a body to a handler. fn is moved into the handler once and called
// again for each request, so it should keep no state between requests.
template <typename F>
platform::Handler plain(RuntimeSlot& slot, F fn) {
  return [&slot, fn = std::move(fn)](Request& request) {
    return channel_call(slot, request,
                        [&](const RelayRuntime& runtime, Request& r, const ChannelCaller& caller) {
                          return fn(runtime, r, caller);
                        });
  };
}

// As plain, but the parsed body is passed between the request and the caller. The body is parsed
// before channel_call runs, so the session check sees only requests whose body could be read.
template <typename Body, typename F>
platform::Handler with_channel_body(RuntimeSlot& slot, F fn) {
  return platform::with_body<Body>([&slot, fn = std::move(fn)](Request& request, Body body) {
    return channel_call(slot, request,
                        [&](const RelayRuntime& runtime, Request& r, const ChannelCaller& caller) {
                          return fn(runtime, r, body, caller);
                        });
  });
}

// Collects the workspace from several service calls. The channel summary is fetched early because
// later fields are taken from it, and a channel that no longer exists ends the request there.
Response workspace(const RelayRuntime& runtime, const Request& request,
                   const ChannelCaller& caller) {
  protocol::PortalChannelWorkspaceResponse out;
  out.profile = portal_profile_from_row(caller.account);
  out.channel = portal_channel_summary(runtime, caller.channel_id);
  // Whether forwarded headers count towards the base URL is a setting; the addresses in the answer
  // and in its configuration block all derive from this one value.
  const std::string base = request_base_url(request, runtime.settings.trust_forwarded_for);
  out.distribution_base_url = base + "/v1/distribution";
  out.recommended_base_url = base;
  out.model_routes = runtime.admin->list_channel_model_routes(caller.channel_id).items;
  ChannelConfigInput config;
  config.gateway_base_url = base;
  // A channel without active routes is shown with the fallback model, so the block still lists one
  // name while model_routes carries what the service returned.
  config.models = active_channel_models(runtime, caller.channel_id, FALLBACK_SECURE_MODEL);
  // Selects the key mode inside the block. No channel key is set on this input, so the block
  // carries the hint about rotating.
  config.upstream_configured = out.channel.upstream_credential_configured;
  out.newapi_config = channel_newapi_config(config);
  // The plan already in the summary is preferred, and the plan service is asked only when it is
  // absent. Entitlements are then copied from the plan chosen, which keeps the two fields in
  // agreement.
  out.plan = out.channel.plan ? *out.channel.plan : runtime.plans->channel_plan(caller.channel_id);
  out.entitlements = out.plan.entitlements;
  return Response::record(out);
}

// The answer carries the new key twice, as channel_key and as api_key inside the configuration
// block, so the operator can copy the block as it stands.
Response rotate_key(const RelayRuntime& runtime, const Request& request,
                    const ChannelCaller& caller, const RotateKeyQuery& query) {
  const auto rotated = runtime.admin->rotate_own_channel_key(caller.channel_id, caller.origin);
  const std::string model = protocol::secure_model_alias(query.model);
  ChannelConfigInput config;
  config.gateway_base_url = request_base_url(request, runtime.settings.trust_forwarded_for);
  config.channel_key = rotated.channel_key;
  config.model = model;
  // The requested model is only a fallback here. If the channel has active routes for models A and
  // B, the block lists their aliases whatever the query said; without active routes it lists the
  // alias of the requested model alone.
  config.models = active_channel_models(runtime, caller.channel_id, model);
  config.upstream_configured = true;
  protocol::PortalChannelKeyResponse out;
  out.channel_id = rotated.channel_id;
  out.channel_key = rotated.channel_key;
  out.updated_at = rotated.updated_at;
  out.newapi_config = channel_newapi_config(config);
  return Response::record(out);
}

void register_channel_and_key_routes(platform::Router& router, RuntimeSlot& slot,
                                     const platform::RouteOptions& channel_answers) {
  router.get("/v1/portal/channel", plain(slot, workspace), channel_answers);
  // Rotation takes a query record, which neither plain nor with_channel_body passes on, so
  // channel_call is wrapped by hand inside with_query. The query is parsed before the session is
  // checked.
  router.post("/v1/portal/channel/rotate-key",
              platform::with_query<RotateKeyQuery>([&slot](Request& request, RotateKeyQuery query) {
                return channel_call(
                    slot, request,
                    [&](const RelayRuntime& runtime, Request& r, const ChannelCaller& caller) {
                      return rotate_key(runtime, r, caller, query);
                    });
              }),
              channel_answers);
}

void register_upstream_credential_routes(platform::Router& router, RuntimeSlot& slot,
                                         const platform::RouteOptions& channel_answers) {
  // Storing and deleting the credential share one path and differ by method. Both pass the origin
  // along, so the service knows the operator behind the change.
  router.put(
      "/v1/portal/channel/upstream-credential",
      with_channel_body<protocol::AdminUpstreamCredentialRequest>(
          slot,
          [](const RelayRuntime& runtime, Request&,
             const protocol::AdminUpstreamCredentialRequest& body, const ChannelCaller& caller) {
            return Response::record(runtime.admin->upsert_channel_upstream_credential(
                caller.channel_id, body, caller.origin));
          }),
      channel_answers);
  router.del("/v1/portal/channel/upstream-credential",
             plain(slot,
                   [](const RelayRuntime& runtime, Request&, const ChannelCaller& caller) {
                     return Response::record(runtime.admin->delete_channel_upstream_credential(
                         caller.channel_id, caller.origin));
                   }),
             channel_answers);
  router.post("/v1/portal/channel/tessaron-key",
              with_channel_body<protocol::TessaronKeyCreateRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&,
                     const protocol::TessaronKeyCreateRequest& body, const ChannelCaller& caller) {
                    return Response::record(
                        runtime.admin->create_tessaron_key(caller.channel_id, body, caller.origin));
                  }),
              channel_answers);
  // This route builds its own answer options because the test may wait on the upstream provider
  // and needs the long-running mark. The body's timeout goes through probe_timeout instead of
  // being passed on as received.
  router.post("/v1/portal/channel/upstream-credential/test",
              with_channel_body<protocol::AdminUpstreamTestRequest>(
                  slot,
                  [](const RelayRuntime& runtime, Request&,
                     const protocol::AdminUpstreamTestRequest& body, const ChannelCaller& caller) {
                    return Response::record(runtime.admin->test_channel_upstream_credential(
                        caller.channel_id, body.model,
                        admin_detail::probe_timeout(body.timeout_seconds), caller.origin));
                  }),
              answers_as(AnswerContext::kPortalChannel, {}, {.long_running = true}));
}

void register_model_route_routes(platform::Router& router, RuntimeSlot& slot,
                                 const platform::RouteOptions& channel_answers) {
  router.get(
      "/v1/portal/channel/model-routes",
      plain(slot,
            [](const RelayRuntime& runtime, Request&, const ChannelCaller& caller) {
              return Response::record(runtime.admin->list_channel_model_routes(caller.channel_id));
            }),
      channel_answers);
  router.post(
      "/v1/portal/channel/model-routes",
      with_channel_body<protocol::ChannelModelRouteCreateRequest>(
          slot,
          [](const RelayRuntime& runtime, Request&,
             const protocol::ChannelModelRouteCreateRequest& body, const ChannelCaller& caller) {
            return Response::record(
                runtime.admin->create_channel_model_route(caller.channel_id, body, caller.origin));
          }),
      channel_answers);
  // The route id comes from the path and the channel id from the session. Both are passed on, so
  // the service can tell whether the route belongs to this channel.
  router.patch(
      "/v1/portal/channel/model-routes/{route_id}",
      with_channel_body<protocol::ChannelModelRouteUpdateRequest>(
          slot,
          [](const RelayRuntime& runtime, Request& request,
             const protocol::ChannelModelRouteUpdateRequest& body, const ChannelCaller& caller) {
            return Response::record(runtime.admin->update_channel_model_route(
                caller.channel_id, request.param("route_id"), body, caller.origin));
          }),
      channel_answers);
  // Although the method is DELETE, the service call disables the route and returns a record, so
  // the answer has a body.
  router.del("/v1/portal/channel/model-routes/{route_id}",
             plain(slot,
                   [](const RelayRuntime& runtime, Request& request, const ChannelCaller& caller) {
                     return Response::record(runtime.admin->disable_channel_model_route(
                         caller.channel_id, request.param("route_id"), caller.origin));
                   }),
             channel_answers);
}

}  // namespace

// The options are built once and shared by the three groups, which read them during registration;
// only the credential test departs from them.
void register_channel_workspace_routes(platform::Router& router, RuntimeSlot& slot) {
  // A vanished channel reads "linked channel not found".
  const auto channel_answers = answers_as(AnswerContext::kPortalChannel);
  register_channel_and_key_routes(router, slot, channel_answers);
  register_upstream_credential_routes(router, slot, channel_answers);
  register_model_route_routes(router, slot, channel_answers);
}

}  // namespace tessaron::relay::http
