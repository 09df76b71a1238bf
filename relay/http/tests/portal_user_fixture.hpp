#pragma once

// A relay on loopback for the user workspace routes: the fake upstream
// reachable as https://<name> for every name below through the host-mapping
// transport, and a resolver that gives each name the addresses a DNS answer
// could. Only the names resolving to public addresses may ever reach the
// fake; the others show that the relay refused before it sent anything.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/database.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http::testing {

inline constexpr std::string_view kProviderHost = "api.provider.test";
inline constexpr std::string_view kPublicAddress = "93.184.216.34";

// name -> the addresses its DNS answer holds; a name not listed does not
// resolve.
inline const std::map<std::string, std::vector<std::string>>& dns_answers() {
  static const std::map<std::string, std::vector<std::string>> answers{
      {std::string(kProviderHost), {std::string(kPublicAddress)}},
      {"loopback.test", {"127.0.0.1"}},
      {"metadata.test", {"169.254.169.254"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"private.test", {"10.0.0.5"}},
      {"mixed.test", {std::string(kPublicAddress), "10.0.0.7"}},
  };
  return answers;
}

inline nlohmann::json answer_json(const platform::HttpAnswer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

inline std::string answer_detail(const platform::HttpAnswer& answer) {
  const auto body = answer_json(answer);
  if (!body.is_object() || !body.contains("detail") || !body["detail"].is_string()) return "";
  return body["detail"].get<std::string>();
}

class PortalUserFixture {
 public:
  struct User {
    std::string account_id;
    std::int64_t portal_id = 0;
    std::string email;
    std::string session;
  };

  explicit PortalUserFixture(RelayTestAppOptions options = {})
      : transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(with_seams(std::move(options))) {
    for (const auto& [name, addresses] : dns_answers()) transport_->map(name, fake_.port());
  }

  RelayTestApp& app() { return app_; }
  tessaron::testing::ManualClock& clock() { return app_.clock(); }
  const RelayRuntime& runtime() const { return app_.runtime(); }
  store::RelayStore& store() const { return app_.store(); }
  tessaron::testing::FakeUpstream& fake() { return fake_; }
  tessaron::testing::HostMapTransport& transport() { return *transport_; }

  // A relay account and a user-role portal account linked to it, with a
  // live session.
  User make_user(const std::string& account_id) {
    protocol::AdminAccountCreateRequest create;
    create.account_id = account_id;
    runtime().admin->create_account(create);
    return make_portal("user", account_id + "@example.com", account_id);
  }

  // A portal account of `role`, linked to `account_id` when given.
  User make_portal(const std::string& role, const std::string& email,
                   std::optional<std::string> account_id = std::nullopt) {
    std::optional<std::string_view> linked;
    if (account_id) linked = *account_id;
    const auto row = store().create_portal_account(role, email, "correct-horse-battery", "Someone",
                                                   std::nullopt, linked);
    const std::string session = "tns_session-of-" + std::to_string(row.id);
    store().create_portal_session(row.id, session, "test", 86'400);
    return {account_id.value_or(""), row.id, row.email, session};
  }

  // Removes the account row while the portal account still links it, as an
  // operator's clean-up by hand would leave it.
  void remove_account(const std::string& account_id) {
    auto db = store::Connection::open(app_.dir() / "relay.sqlite3");
    db->execute("PRAGMA foreign_keys = OFF");
    db->execute("DELETE FROM tenants WHERE tenant_id = ?1", {account_id});
  }

  platform::HttpAnswer call(const std::string& method, const std::string& path, const User& user,
                            std::string body = {}) {
    std::vector<platform::Header> headers{{"Authorization", "Bearer " + user.session}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return app_.call(method, path, std::move(headers), std::move(body));
  }

  // Every operator event so far, oldest first.
  std::vector<store::OperatorAuditEventRow> operator_events() {
    auto page = store().operator_audit_events(std::nullopt, std::nullopt, 10'000, 0);
    std::reverse(page.items.begin(), page.items.end());
    return page.items;
  }

 private:
  RelayTestAppOptions with_seams(RelayTestAppOptions options) {
    options.transport = transport_;
    options.resolve = [](const std::string& host) {
      const auto it = dns_answers().find(host);
      return it == dns_answers().end() ? std::vector<std::string>{} : it->second;
    };
    return options;
  }

  tessaron::testing::FakeUpstream fake_;
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
};

}  // namespace tessaron::relay::http::testing
