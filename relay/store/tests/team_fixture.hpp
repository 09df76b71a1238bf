#pragma once

// A store with portal users who each own a relay account, for team and
// call-history cases. Accounts, teams and memberships come from the store's
// own operations; audit rows from insert_audit_event at the clock's time.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/api/team_records.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {

// 2026-03-01T00:00:00Z and 2026-02-01T00:00:00Z, worked out by hand.
inline constexpr std::int64_t kMarchStart = 1772323200;
inline constexpr std::int64_t kFebruaryStart = 1769904000;
inline constexpr std::int64_t kDay = 86400;

struct TeamPerson {
  std::int64_t portal_id = 0;
  std::string tenant;
  std::string phone_digest;
};

class TeamStoreTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override {
    clock().set_unix_seconds(kMarchStart + 2 * kDay);
    store_ = open_store();
  }
  RelayStore& store() { return *store_; }

  TeamPerson person(const std::string& name, std::optional<std::string> phone = std::nullopt,
                    std::optional<std::string> display_name = std::nullopt) {
    const std::string tenant = "acct-" + name;
    store().bootstrap_tenant(tenant, "token-" + name, "model-a");
    const auto account =
        store().create_portal_account("user", name + "@example.com", "password-" + name,
                                      display_name.value_or(""), phone, tenant);
    return TeamPerson{account.id, tenant, hash_secret(phone.value_or(name))};
  }

  // Invites and accepts; gives the new member id.
  std::string join(const std::string& team_id, const TeamPerson& inviter, const TeamPerson& joiner,
                   std::string_view role = "member") {
    const auto invite = store().create_team_invitation(team_id, inviter.portal_id,
                                                       joiner.phone_digest, "hint", role);
    const auto view = store().accept_team_invitation(invite.invite_id, joiner.portal_id,
                                                     joiner.tenant, joiner.phone_digest);
    for (const auto& m : view.members) {
      if (m.is_current_user) return m.member_id;
    }
    ADD_FAILURE() << "joined member missing from its view";
    return {};
  }

  // Each document carries its request id, so equal bodies stay distinct.
  void event(const TeamPerson& who, const std::string& request_id, nlohmann::json document) {
    if (!document.contains("request_id")) document["request_id"] = request_id;
    store().insert_audit_event(request_id, who.tenant, document);
  }
  void usage(const TeamPerson& who, const std::string& request_id, std::int64_t tokens) {
    event(who, request_id, {{"token_usage", tokens}});
  }

  std::unique_ptr<RelayStore> store_;
};

}  // namespace tessaron::relay::store
