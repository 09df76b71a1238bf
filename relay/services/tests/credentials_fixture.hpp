/*
 * Opens a store, seeds it and derives one key when the fixture is constructed, so a test starts
 * with the account and channel that the helpers write to. Each store_ helper encrypts a plain
 * provider key with that shared key and with associated data naming the owner, copies ciphertext
 * and nonce into a fields record, and hands the record to the store. A test can then read through
 * store() and open the boxes with key().
 */
#pragma once

// A temporary store holding one account and one channel, the relay's secret
// box key, and helpers that seal and store provider keys the way the
// operator service does.

#include <memory>
#include <optional>
#include <string>

#include "protocol/secretbox.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view kAccount = "acct_broker";
inline constexpr std::string_view kChannel = "chn_broker";

class CredentialsFixture : public store::StoreFixture {
 public:
  // open_store() is reached through the StoreFixture base, which is fully built before these
  // initialisers run. The key comes from a constant seed, not a random one, so it does not vary
  // between tests.
  CredentialsFixture()
      : store_(open_store()), key_(protocol::derive_secretbox_key(protocol::Bytes(32, 0x42))) {
    store_->bootstrap_tenant(kAccount, "vendor-token", "deepseek-v4-flash");
    store_->create_channel(kChannel, "sch_channel-key", std::nullopt, std::nullopt, std::nullopt);
  }

  store::RelayStore& store() { return *store_; }
  const protocol::SecretBoxKey& key() const { return key_; }

  // A route whose key (when given) is sealed for the route, unless `aad`
  // names another owner.
  void store_route(std::string route_id, std::string secure_model, std::string upstream_model,
                   std::string url, std::optional<std::string> api_key,
                   std::string status = "active", std::string custody = "platform_managed",
                   std::optional<protocol::Bytes> aad = std::nullopt) {
    store::ChannelModelRouteFields f;
    f.secure_model = std::move(secure_model);
    f.upstream_model = std::move(upstream_model);
    f.provider = "compatible";
    f.upstream_base_url = std::move(url);
    f.key_custody_mode = std::move(custody);
    f.status = std::move(status);
    // Without a key the ciphertext, nonce and hash keep their defaults, which gives a test a route
    // that has no key of its own.
    if (api_key) {
      const auto box = protocol::encrypt_secretbox(key_, *api_key,
                                                   aad.value_or(channel_model_route_aad(route_id)));
      f.api_key_ciphertext = box.ciphertext;
      f.api_key_nonce = box.nonce;
      // A fixed text, not a digest of the key, so routes stored with different keys carry the same
      // hash.
      f.api_key_hash = "route-key-hash";
    }
    store_->create_channel_model_route(route_id, kChannel, f);
  }

  // The parameters before aad are all strings, and status sits between scope and model, so a
  // misplaced argument still compiles.
  void store_account_credential(std::string api_key, std::string url, std::string scope,
                                std::string status = "active", std::string model = "",
                                std::string custody = "platform_managed",
                                std::optional<protocol::Bytes> aad = std::nullopt) {
    const auto box =
        protocol::encrypt_secretbox(key_, api_key, aad.value_or(upstream_credential_aad(kAccount)));
    store::UpstreamCredentialFields f;
    f.upstream_base_url = std::move(url);
    f.upstream_base_url_hash = "url-hash";
    f.upstream_model = std::move(model);
    f.api_key_ciphertext = box.ciphertext;
    f.api_key_nonce = box.nonce;
    f.api_key_hash = "key-hash";
    f.key_custody_mode = std::move(custody);
    f.credential_scope = std::move(scope);
    f.status = std::move(status);
    store_->upsert_upstream_credential(kAccount, f);
  }

  // Takes no aad, so the box is always bound to kChannel.
  void store_channel_credential(std::string api_key, std::string url, std::string status = "active",
                                std::string custody = "platform_managed") {
    const auto box =
        protocol::encrypt_secretbox(key_, api_key, channel_upstream_credential_aad(kChannel));
    store::ChannelUpstreamCredentialFields f;
    f.upstream_base_url = std::move(url);
    f.upstream_base_url_hash = "url-hash";
    f.api_key_ciphertext = box.ciphertext;
    f.api_key_nonce = box.nonce;
    f.api_key_hash = "key-hash";
    f.key_custody_mode = std::move(custody);
    f.status = std::move(status);
    store_->upsert_channel_upstream_credential(kChannel, f);
  }

 private:
  std::unique_ptr<store::RelayStore> store_;
  protocol::SecretBoxKey key_;
};

}  // namespace tessaron::relay::services
