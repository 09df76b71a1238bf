/*
 * Gives a test a complete AdminService together with the store, key, clock and fake upstream it
 * works on. Helpers create accounts and channels, build credential requests and read back the
 * operator events, which lets tests compare what the service answered with what it recorded.
 */
#pragma once

// The operator service over a temporary store, with the fake upstream's
// model list reachable as https://api.provider.test through the host-mapping
// transport. Every other name resolves to 10.0.0.9, which the outgoing
// address policy refuses, so a probe that escapes the map is seen blocked.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/random_source.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view kMappedHost = "api.provider.test";
inline constexpr std::string_view kInternalAddress = "10.0.0.9";

// Blocking follows the same is_blocked_address rule as the upstream URL policy; only name
// resolution is replaced, and it ignores the name asked for.
inline platform::AddressPolicy internal_resolving_policy() {
  return platform::AddressPolicy{
      .is_blocked = [](std::string_view address) { return is_blocked_address(address); },
      .resolve =
          [](const std::string&) {
            return std::vector<std::string>{std::string(kInternalAddress)};
          },
  };
}

class AdminFixture : public store::StoreFixture {
 public:
  AdminFixture()
      : store_(open_store()),
        key_(protocol::derive_secretbox_key(protocol::Bytes(32, 0x24))),
        admin_(*store_, key_, transport_, internal_resolving_policy(), clock(), random_) {
    // A known start time lets tests compare issue and expiry times with exact numbers.
    clock().set_unix_seconds(1'800'000'000);
    transport_.map(std::string(kMappedHost), fake_.port());
  }

  store::RelayStore& store() { return *store_; }
  AdminService& admin() { return admin_; }
  const protocol::SecretBoxKey& key() const { return key_; }

  std::string provider_url(std::string_view host = kMappedHost) const {
    return "https://" + std::string(host) + "/v1";
  }

  // Every operator event so far, oldest first.
  std::vector<store::OperatorAuditEventRow> operator_events() {
    // The store returns the newest events first, hence the reversal. Events beyond 10000 would not
    // be seen or counted.
    auto page = store_->operator_audit_events(std::nullopt, std::nullopt, 10000, 0);
    std::reverse(page.items.begin(), page.items.end());
    return page.items;
  }
  std::size_t event_count() { return operator_events().size(); }

  std::string make_account(std::string id) {
    protocol::AdminAccountCreateRequest r;
    r.account_id = std::move(id);
    return admin_.create_account(r).account_id;
  }
  // Writes straight to the store and so leaves no operator event, unlike make_account, which goes
  // through the service.
  std::string make_channel(std::string id) {
    store_->create_channel(id, "sch_fixture-" + id, std::nullopt, std::nullopt, std::nullopt);
    return id;
  }
  protocol::AdminUpstreamCredentialRequest credential_request(std::string url,
                                                              std::string key = "sk-provider") {
    protocol::AdminUpstreamCredentialRequest r;
    r.upstream_base_url = std::move(url);
    r.upstream_api_key = std::move(key);
    r.upstream_model = "deepseek-v4-flash";
    return r;
  }

 protected:
  // Declaration order matters from here on: admin_ is last because it is constructed from the
  // store, key, transport and random source, and it is destroyed before them.
  std::unique_ptr<store::RelayStore> store_;
  protocol::SecretBoxKey key_;
  platform::SystemRandom random_;
  testing::FakeUpstream fake_;
  testing::HostMapTransport transport_;
  AdminService admin_;
};

}  // namespace tessaron::relay::services
