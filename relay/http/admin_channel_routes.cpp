/*
 * Binds the operator's channel endpoints to calls on runtime.admin and wraps each result as a
 * record response. The handlers go through plain or with_admin_body, so admin_call fetches the
 * runtime, checks the operator and builds the origin before a lambda here runs. The lambdas keep
 * no state of their own: ids come from the path, changes from the decoded body. GET handlers leave
 * the origin unnamed, while the others pass it to the service with the change.
 */
#include "relay/http/admin_channel_routes.hpp"

#include "protocol/api/audit_plan_records.hpp"
#include "protocol/api/channel_records.hpp"
#include "relay/http/admin_route_support.hpp"
#include "relay/http/portal_session.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using services::OperationOrigin;
using namespace admin_detail;

// The wrapped handlers capture `slot` by reference, so it must outlive the router. The runtime is
// fetched from the slot on each request, not at registration, and a handler must not keep the
// reference it is given past its own call.
void register_channel_routes(platform::Router& router, RuntimeSlot& slot) {
  router.post(
      "/v1/admin/channels",
      with_admin_body<protocol::AdminChannelCreateRequest>(
          slot, [](const RelayRuntime& runtime, Request&,
                   const protocol::AdminChannelCreateRequest& body, const OperationOrigin& origin) {
            // No id is in the path here, so the request parameter stays unnamed and the service
            // gets only the body and the origin.
            return Response::record(runtime.admin->create_channel(body, origin));
          }));
  router.get("/v1/admin/channels",
             plain(slot, [](const RelayRuntime& runtime, Request&, const OperationOrigin&) {
               return Response::record(runtime.admin->list_channels());
             }));
  router.patch(
      "/v1/admin/channels/{channel_id}",
      with_admin_body<protocol::AdminChannelUpdateRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::AdminChannelUpdateRequest& body, const OperationOrigin& origin) {
            return Response::record(
                runtime.admin->update_channel(request.param("channel_id"), body, origin));
          }));
  router.patch(
      "/v1/admin/channels/{channel_id}/plan",
      with_admin_body<protocol::PlanUpdateRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::PlanUpdateRequest& body, const OperationOrigin& origin) {
            // Takes the same PlanUpdateRequest body as the account plan route; only the service
            // operation and the path id differ, so a change to that record affects both.
            return Response::record(
                runtime.admin->update_channel_plan(request.param("channel_id"), body, origin));
          }));
  router.get("/v1/admin/channels/{channel_id}/handoff",
             plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin&) {
               // The base URL is worked out from this very request, with trust_forwarded_for
               // passed along as the setting that governs it. That setting and the signature
               // lifetime are read from the same runtime that serves the call, so one package
               // never mixes two configurations.
               return Response::record(runtime.admin->channel_handoff_package(
                   request.param("channel_id"),
                   request_base_url(request, runtime.settings.trust_forwarded_for),
                   runtime.settings.channel_signature_ttl_seconds));
             }));
  router.post("/v1/admin/channels/{channel_id}/accounts",
              with_admin_body<protocol::AdminChannelBindingRequest>(
                  slot, [](const RelayRuntime& runtime, Request& request,
                           const protocol::AdminChannelBindingRequest& body,
                           const OperationOrigin& origin) {
                    return Response::record(runtime.admin->bind_channel_account(
                        request.param("channel_id"), body, origin));
                  }));
  router.get(
      "/v1/admin/channels/{channel_id}/accounts",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin&) {
        return Response::record(runtime.admin->list_channel_bindings(request.param("channel_id")));
      }));
  router.del(
      "/v1/admin/channels/{channel_id}/accounts/{account_id}",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
        // Channel first, account second: both values come from request.param, so the compiler
        // would not notice a swap.
        return Response::record(runtime.admin->unbind_channel_account(
            request.param("channel_id"), request.param("account_id"), origin));
      }));
  router.post(
      "/v1/admin/channels/{channel_id}/rotate-key",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
        // Rotation needs nothing but the path id, hence plain rather than a body wrapper.
        return Response::record(
            runtime.admin->rotate_channel_key(request.param("channel_id"), origin));
      }));
}

void register_channel_credential_routes(platform::Router& router, RuntimeSlot& slot) {
  // The helper binds the three operations by position to PUT, DELETE and POST on "/test". The last
  // argument must spell the placeholder in the path exactly, because the handlers look the id up
  // by that name. The test route is registered as long running and turns its timeout from seconds
  // to whole milliseconds, so 2.5 becomes 2500.
  register_upstream_credential_routes<&services::AdminService::upsert_channel_upstream_credential,
                                      &services::AdminService::delete_channel_upstream_credential,
                                      &services::AdminService::test_channel_upstream_credential>(
      router, slot, "/v1/admin/channels/{channel_id}", "channel_id");
  router.post(
      "/v1/admin/channels/{channel_id}/tessaron-key",
      with_admin_body<protocol::TessaronKeyCreateRequest>(
          slot, [](const RelayRuntime& runtime, Request& request,
                   const protocol::TessaronKeyCreateRequest& body, const OperationOrigin& origin) {
            return Response::record(
                runtime.admin->create_tessaron_key(request.param("channel_id"), body, origin));
          }));
}

void register_model_route_routes(platform::Router& router, RuntimeSlot& slot) {
  router.get("/v1/admin/channels/{channel_id}/model-routes",
             plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin&) {
               return Response::record(
                   runtime.admin->list_channel_model_routes(request.param("channel_id")));
             }));
  router.post("/v1/admin/channels/{channel_id}/model-routes",
              with_admin_body<protocol::ChannelModelRouteCreateRequest>(
                  slot, [](const RelayRuntime& runtime, Request& request,
                           const protocol::ChannelModelRouteCreateRequest& body,
                           const OperationOrigin& origin) {
                    // The new route belongs to the channel in the path; the route id is absent
                    // because it does not exist yet, unlike in the update below.
                    return Response::record(runtime.admin->create_channel_model_route(
                        request.param("channel_id"), body, origin));
                  }));
  router.patch("/v1/admin/channels/{channel_id}/model-routes/{route_id}",
               with_admin_body<protocol::ChannelModelRouteUpdateRequest>(
                   slot, [](const RelayRuntime& runtime, Request& request,
                            const protocol::ChannelModelRouteUpdateRequest& body,
                            const OperationOrigin& origin) {
                     // Both ids go to the service, channel before route, so it has the owning
                     // channel at hand as well as the route itself.
                     return Response::record(runtime.admin->update_channel_model_route(
                         request.param("channel_id"), request.param("route_id"), body, origin));
                   }));
  // Disabled, not removed: the route's history stays readable.
  router.del(
      "/v1/admin/channels/{channel_id}/model-routes/{route_id}",
      plain(slot, [](const RelayRuntime& runtime, Request& request, const OperationOrigin& origin) {
        return Response::record(runtime.admin->disable_channel_model_route(
            request.param("channel_id"), request.param("route_id"), origin));
      }));
}

}  // namespace

// The three groups share no method and path pair, so their order carries no meaning. A new group
// takes effect only once it is called from here.
void register_admin_channel_routes(platform::Router& router, RuntimeSlot& slot) {
  register_channel_routes(router, slot);
  register_channel_credential_routes(router, slot);
  register_model_route_routes(router, slot);
}

}  // namespace tessaron::relay::http
