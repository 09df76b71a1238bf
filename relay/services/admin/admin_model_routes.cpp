// The operator service's model route family: a channel's routes from secure
// model names to upstream models, each with its own sealed key or the
// channel's.

#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/admin/admin_internal.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/identifiers.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

// Keeps the routes of a channel: lists them, creates and updates them, and disables them by way of
// an update. Activating a route first has to pass the plan check in plans_, while creating one in
// another status or disabling one does not. A route's key is sealed under additional data built
// from the route id, even when the key was taken from the channel's credential, so each route
// holds its own box. Changes reach the store before record_operation is called, and store errors
// are mapped to route or channel errors by the prefix of their key.
constexpr std::string_view kRouteActive = "active";

// A given key that is blank counts as none.
std::optional<std::string> given_key(const std::optional<std::string>& key) {
  // The key is trimmed before the test for emptiness, so "  " gives no key and " k1 " gives "k1".
  // Create then falls back to the channel's credential, and update leaves the key fields unset.
  if (!key) return std::nullopt;
  const auto trimmed = protocol::ascii_trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// An unknown channel gives nullopt where list_channel_model_routes would throw; an existing
// channel without active routes gives an empty vector. Callers have to keep the two apart.
std::optional<std::vector<std::string>> AdminService::active_route_models(
    std::string_view channel_id) {
  std::vector<store::ChannelModelRouteRow> rows;
  try {
    rows = store_.list_channel_model_routes(channel_id);
  } catch (const store::NotFoundError&) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.status == kRouteActive) names.push_back(row.secure_model);
  }
  return names;
}

protocol::ChannelModelRouteListResponse AdminService::list_channel_model_routes(
    std::string_view channel_id) {
  std::vector<store::ChannelModelRouteRow> rows;
  try {
    rows = store_.list_channel_model_routes(channel_id);
  } catch (const store::NotFoundError&) {
    throw ChannelNotFound(std::string(channel_id));
  }
  protocol::ChannelModelRouteListResponse out;
  // The plan is read only after the route list succeeded, so an unknown channel has already ended
  // as ChannelNotFound.
  out.limit = plans::max_active_model_routes(plans_.channel_plan(channel_id));
  out.total = static_cast<std::int64_t>(rows.size());
  out.items.reserve(rows.size());
  for (const auto& row : rows) {
    // Inactive routes are listed and counted in total but not here: of five rows with two
    // disabled, total is 5 and active_count goes up by three.
    if (row.status == kRouteActive) ++out.active_count;
    out.items.push_back(channel_model_route_item(row));
  }
  return out;
}

protocol::ChannelModelRouteItem AdminService::create_channel_model_route(
    std::string_view channel_id, const protocol::ChannelModelRouteCreateRequest& request,
    const OperationOrigin& origin) {
  require_channel(channel_id);
  // Only a route created as active needs room in the plan; one created disabled meets this check
  // later, when an update activates it.
  if (request.status == kRouteActive) plans_.ensure_can_activate_channel_route(channel_id);
  const std::string route_id = generate_channel_model_route_id(random_);
  // A URL the policy refuses fails here, before the channel's credential is read and its key
  // decrypted.
  const std::string chat_url = normalize_chat_url(request.upstream_base_url);
  std::optional<std::string> api_key = given_key(request.upstream_api_key);
  // With no key of its own the route takes the channel's, which must exist and be active. Only the
  // key is borrowed: the URL still comes from the request.
  if (!api_key) {
    const auto credential = store_.get_channel_upstream_credential(channel_id);
    if (!credential || credential->status != "active") {
      throw ChannelUpstreamCredentialNotConfigured(std::string(channel_id));
    }
    api_key = protocol::decrypt_secretbox(
        key_, {credential->api_key_nonce, credential->api_key_ciphertext},
        channel_upstream_credential_aad(channel_id));
  }
  // A borrowed key was opened with the channel's aad and is sealed again with the route's. Storing
  // the channel's box unchanged would leave a box that the route's aad cannot open.
  const auto sealed = seal_upstream(key_, chat_url, *api_key, channel_model_route_aad(route_id));

  auto fields = sealed_credential_fields<store::ChannelModelRouteFields>(sealed, request);
  fields.secure_model = protocol::secure_model_alias(request.secure_model);
  fields.upstream_model = protocol::upstream_model_alias(request.upstream_model);
  fields.provider = std::string(protocol::ascii_trim(request.provider));
  store::ChannelModelRouteRow row;
  try {
    row = store_.create_channel_model_route(route_id, channel_id, fields);
  } catch (const store::NotFoundError& e) {
    // A key starting with "route:" reports a clash on the model name, not something missing;
    // another key is taken to mean the channel is gone.
    if (e.key().starts_with("route:")) throw ChannelModelRouteAlreadyExists(fields.secure_model);
    throw ChannelNotFound(std::string(channel_id));
  } catch (const store::ConstraintError& e) {
    // Another create of the same model won between the store's own steps.
    if (is_taken_key(e)) throw ChannelModelRouteAlreadyExists(fields.secure_model);
    throw;
  }
  record_operation("channel.model_route.create", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"route_id", row.route_id},
                       {"secure_model", row.secure_model},
                       {"upstream_model", row.upstream_model},
                       {"provider", row.provider},
                       {"key_custody_mode", row.key_custody_mode},
                       {"status", row.status},
                   },
                   origin);
  return channel_model_route_item(row);
}

protocol::ChannelModelRouteItem AdminService::update_channel_model_route(
    std::string_view channel_id, std::string_view route_id,
    const protocol::ChannelModelRouteUpdateRequest& request, const OperationOrigin& origin) {
  const auto current = store_.get_channel_model_route(route_id);
  // A route that belongs to another channel is answered exactly like one that does not exist, so a
  // route can be changed only through its own channel.
  if (!current || current->channel_id != channel_id) {
    throw ChannelModelRouteNotFound(std::string(route_id));
  }
  // The plan is asked only when the route turns active. Sending "active" for a route that is
  // active already skips the check, and so does an absent status, which compares unequal.
  if (request.status == kRouteActive && current->status != kRouteActive) {
    plans_.ensure_can_activate_channel_route(channel_id);
  }
  // Only what the request gives is set here, and the other optionals stay empty.
  store::ChannelModelRouteChanges changes;
  if (request.secure_model)
    changes.secure_model = protocol::secure_model_alias(*request.secure_model);
  if (request.upstream_model) {
    changes.upstream_model = protocol::upstream_model_alias(*request.upstream_model);
  }
  if (request.provider) changes.provider = std::string(protocol::ascii_trim(*request.provider));
  if (request.upstream_base_url) {
    changes.upstream_base_url = normalize_chat_url(*request.upstream_base_url);
    // The hash is taken from the normalized URL, not the requested text, and has to change
    // together with it.
    changes.upstream_base_url_hash = id_hash(*changes.upstream_base_url);
  }
  const auto api_key = given_key(request.upstream_api_key);
  if (api_key) {
    // Ciphertext, nonce and hash are replaced as a set, since a new ciphertext cannot be opened
    // with the old nonce. The aad is the one used at creation.
    const auto box = protocol::encrypt_secretbox(key_, *api_key, channel_model_route_aad(route_id));
    changes.api_key_ciphertext = box.ciphertext;
    changes.api_key_nonce = box.nonce;
    changes.api_key_hash = hex_digest(*api_key);
  }
  changes.key_custody_mode = request.key_custody_mode;
  changes.status = request.status;
  store::ChannelModelRouteRow row;
  try {
    row = store_.update_channel_model_route(route_id, changes);
  } catch (const store::NotFoundError& e) {
    // Here the prefix "route-conflict:" marks a clash with another route. The error names the
    // requested model or, when the request gave none, the route id.
    if (e.key().starts_with("route-conflict:")) {
      throw ChannelModelRouteAlreadyExists(changes.secure_model.value_or(std::string(route_id)));
    }
    throw ChannelModelRouteNotFound(std::string(route_id));
  } catch (const store::ConstraintError& e) {
    if (is_taken_key(e)) {
      throw ChannelModelRouteAlreadyExists(changes.secure_model.value_or(std::string(route_id)));
    }
    throw;
  }
  // The record holds the texts as requested, before trimming or alias handling, with null for
  // those not given. URL and key appear only as flags, and a blank key counts as unchanged.
  record_operation("channel.model_route.update", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"route_id", std::string(route_id)},
                       {"secure_model", json_or_null(request.secure_model)},
                       {"upstream_model", json_or_null(request.upstream_model)},
                       {"provider", json_or_null(request.provider)},
                       {"upstream_base_url_changed", request.upstream_base_url.has_value()},
                       {"upstream_api_key_changed", api_key.has_value()},
                       {"key_custody_mode", json_or_null(request.key_custody_mode)},
                       {"status", json_or_null(request.status)},
                   },
                   origin);
  return channel_model_route_item(row);
}

// Going through the update brings its ownership check and its record, so a disabling appears as
// "channel.model_route.update" with status "disabled". Disabling a route twice is not refused here
// and is recorded twice.
protocol::ChannelModelRouteItem AdminService::disable_channel_model_route(
    std::string_view channel_id, std::string_view route_id, const OperationOrigin& origin) {
  protocol::ChannelModelRouteUpdateRequest request;
  request.status = "disabled";
  return update_channel_model_route(channel_id, route_id, request, origin);
}

}  // namespace tessaron::relay::services
