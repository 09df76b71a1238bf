/*
 * Picks the stored key box, if any, that serves a call and derives the key, the base URL and the
 * two labels from that choice. The order is the channel route's own box, then the account
 * credential if its scope fits the model, then the channel's active credential; the relay's
 * configured key comes after these. The key and both labels go through stored_key_for, while the
 * base URL walks the same order by itself, so a change to the order has to be made in both places.
 * Rows are read from the store anew on each call.
 */
#include "relay/services/upstream/token_broker.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

bool is_own_key_model(std::optional<std::string_view> model_alias) {
  return protocol::is_byok_model_alias(model_alias, protocol::ByokCase::folded);
}

// Both halves must be present and not empty. A route with only one of them counts as having no key
// of its own, and the search goes on to the account credential.
bool has_key_box(const store::ChannelModelRouteRow& route) {
  return route.api_key_ciphertext && !route.api_key_ciphertext->empty() && route.api_key_nonce &&
         !route.api_key_nonce->empty();
}

}  // namespace

// The account id is written under the member name tenant_id. That name is part of the
// authenticated bytes, so renaming it would leave the stored account boxes unable to open.
protocol::Bytes upstream_credential_aad(std::string_view account_id) {
  return protocol::canonical_json_bytes(
      nlohmann::json{{"purpose", "upstream-credential"}, {"tenant_id", account_id}});
}

// The purpose differs from the account's, so a box sealed for a channel does not open as an
// account's, even if the two ids are equal.
protocol::Bytes channel_upstream_credential_aad(std::string_view channel_id) {
  return protocol::canonical_json_bytes(
      nlohmann::json{{"channel_id", channel_id}, {"purpose", "channel-upstream-credential"}});
}

// Bound to the route's id, not to its channel or model: a box copied to another route does not
// open there.
protocol::Bytes channel_model_route_aad(std::string_view route_id) {
  return protocol::canonical_json_bytes(
      nlohmann::json{{"purpose", "channel-model-route"}, {"route_id", route_id}});
}

TokenBroker::TokenBroker(const settings::Settings& settings, store::RelayStore& store,
                         const protocol::SecretBoxKey& secretbox_key)
    : settings_(settings), store_(store), key_(secretbox_key) {}

bool TokenBroker::account_credential_applies(
    const std::optional<store::UpstreamCredentialRow>& credential,
    std::optional<std::string_view> model_alias) {
  if (!credential || credential->status != "active") return false;
  // A credential with an empty scope is treated as all_models, so it serves ordinary models but
  // not own-key ones.
  const std::string_view scope = credential->credential_scope.empty()
                                     ? CREDENTIAL_SCOPE_ALL_MODELS
                                     : credential->credential_scope;
  if (scope == CREDENTIAL_SCOPE_BYOK_ONLY) return is_own_key_model(model_alias);
  if (scope == CREDENTIAL_SCOPE_ALL_MODELS) return !is_own_key_model(model_alias);
  return false;
}

std::optional<store::ChannelModelRouteRow> TokenBroker::resolve_channel_model_route(
    std::string_view channel_id, std::string_view model_alias) {
  std::vector<std::string> candidates{protocol::secure_model_alias(model_alias)};
  // The name as given is a second try, made only if it starts with "secure-" and differs from the
  // first candidate, which avoids asking the store twice for one name. The first active route
  // found wins.
  if (model_alias.starts_with("secure-") && candidates.front() != model_alias) {
    candidates.emplace_back(model_alias);
  }
  for (const auto& secure_model : candidates) {
    if (auto route = store_.get_active_channel_model_route(channel_id, secure_model)) return route;
  }
  return std::nullopt;
}

std::optional<store::UpstreamCredentialRow> TokenBroker::account_upstream_credential(
    std::string_view account_id) {
  return store_.get_upstream_credential(account_id);
}

// Each branch pairs the box with the associated data of its own kind of owner, as the box opens
// only with the data it was sealed under. Nothing is decrypted here, so the label methods can use
// the result without touching a plain key.
std::optional<TokenBroker::StoredKey> TokenBroker::stored_key_for(
    std::string_view account_id, std::optional<std::string_view> channel_id,
    std::optional<std::string_view> model_alias) {
  if (channel_id && model_alias) {
    auto route = resolve_channel_model_route(*channel_id, *model_alias);
    if (route && has_key_box(*route)) {
      return StoredKey{StoredKey::Source::kRoute, std::move(*route->api_key_ciphertext),
                       std::move(*route->api_key_nonce), std::move(route->key_custody_mode),
                       channel_model_route_aad(route->route_id)};
    }
  }
  // Also reached when a route exists but holds no key box: such a route still sets the URL in
  // resolve_upstream_base_url, while the key comes from a credential below.
  auto credential = store_.get_upstream_credential(account_id);
  if (account_credential_applies(credential, model_alias)) {
    return StoredKey{StoredKey::Source::kAccount, std::move(credential->api_key_ciphertext),
                     std::move(credential->api_key_nonce), std::move(credential->key_custody_mode),
                     upstream_credential_aad(account_id)};
  }
  // The channel credential is tested for its status only, not for the model, so an own-key model
  // can end up here; resolve_upstream_key turns that case down by looking at the source.
  if (channel_id) {
    auto channel_credential = store_.get_channel_upstream_credential(*channel_id);
    if (channel_credential && channel_credential->status == "active") {
      return StoredKey{StoredKey::Source::kChannel,
                       std::move(channel_credential->api_key_ciphertext),
                       std::move(channel_credential->api_key_nonce),
                       std::move(channel_credential->key_custody_mode),
                       channel_upstream_credential_aad(*channel_id)};
    }
  }
  return std::nullopt;
}

std::string TokenBroker::resolve_upstream_key(std::string_view account_id,
                                              std::string_view model_alias,
                                              std::optional<std::string_view> channel_id) {
  // Tested before the store is read, so with the fake upstream on, even an own-key model without a
  // credential gets the placeholder.
  if (settings_.fake_upstream) return std::string(FAKE_UPSTREAM_API_KEY);
  const auto stored = stored_key_for(account_id, channel_id, model_alias);
  // An own-key model is served only by its route or the account's own
  // credential, never by the channel's or the relay's key.
  if (is_own_key_model(model_alias) && (!stored || stored->source == StoredKey::Source::kChannel)) {
    throw ByokModelNotConfigured(std::string(model_alias));
  }
  if (stored) {
    // SecretBox takes the nonce first, while StoredKey lists the ciphertext first. Both are
    // strings, so swapped arguments would compile and fail only on opening.
    return protocol::decrypt_secretbox(key_, protocol::SecretBox{stored->nonce, stored->ciphertext},
                                       stored->aad);
  }
  if (!settings_.upstream_api_key) {
    throw GatewayUpstreamKeyNotConfigured();
  }
  return *settings_.upstream_api_key;
}

std::optional<std::string> TokenBroker::resolve_upstream_base_url(
    std::string_view account_id, std::optional<std::string_view> model_alias,
    std::optional<std::string_view> channel_id) {
  // A route's URL goes out only with a stored key. Without one the call
  // carries the relay's own key, and that key belongs to the upstream the
  // operator configured: a route names its URL by itself (the route seeded
  // at start names a public provider's), so pairing the two would send the
  // operator's secret to a host the operator never named.
  std::optional<std::string> route_url;
  if (channel_id && model_alias) {
    auto route = resolve_channel_model_route(*channel_id, *model_alias);
    if (route && !route->upstream_base_url.empty()) {
      if (has_key_box(*route)) return std::move(route->upstream_base_url);
      // Held back until a credential below is found to apply. For example, a route naming URL A
      // without a box, plus a fitting account credential naming URL B, gives A; with no active
      // credential at all, A is dropped and the result is empty.
      route_url = std::move(route->upstream_base_url);
    }
  }
  auto credential = store_.get_upstream_credential(account_id);
  if (account_credential_applies(credential, model_alias)) {
    if (route_url) return route_url;
    if (!credential->upstream_base_url.empty()) return std::move(credential->upstream_base_url);
  }
  if (channel_id) {
    auto channel_credential = store_.get_channel_upstream_credential(*channel_id);
    if (channel_credential && channel_credential->status == "active") {
      if (route_url) return route_url;
      if (!channel_credential->upstream_base_url.empty()) {
        return std::move(channel_credential->upstream_base_url);
      }
    }
  }
  return std::nullopt;
}

std::string_view TokenBroker::credential_mode_for_request(
    std::string_view account_id, std::optional<std::string_view> channel_id,
    std::optional<std::string_view> model_alias, bool has_client_upstream) {
  if (has_client_upstream) return CREDENTIAL_MODE_CLIENT_BYOK;
  // A stored key decides the label before the settings are looked at, so a call with a fitting
  // account credential is labelled as the account's even while the fake upstream is on. Route and
  // channel keys share one label.
  if (const auto stored = stored_key_for(account_id, channel_id, model_alias)) {
    return stored->source == StoredKey::Source::kAccount ? CREDENTIAL_MODE_ACCOUNT
                                                         : CREDENTIAL_MODE_CHANNEL;
  }
  if (settings_.fake_upstream) return CREDENTIAL_MODE_GATEWAY;
  if (settings_.upstream_api_key) return CREDENTIAL_MODE_GLOBAL;
  return CREDENTIAL_MODE_UNCONFIGURED;
}

std::string TokenBroker::key_custody_mode_for_request(std::string_view account_id,
                                                      std::optional<std::string_view> channel_id,
                                                      std::optional<std::string_view> model_alias,
                                                      bool has_client_upstream) {
  if (has_client_upstream) return std::string(KEY_CUSTODY_CLIENT_BYOK);
  const auto stored = stored_key_for(account_id, channel_id, model_alias);
  // The platform label covers two cases: no stored key serves the call, or the one that does has
  // no custody mode recorded.
  if (!stored || stored->key_custody_mode.empty()) return std::string(KEY_CUSTODY_PLATFORM_MANAGED);
  return stored->key_custody_mode;
}

}  // namespace tessaron::relay::services
