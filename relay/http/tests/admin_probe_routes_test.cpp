// The operator's two credential tests through the served relay: the probe's
// verdict for each way a provider answers, and quick routes staying quick
// while probes hang.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/http/tests/relay_test_app.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"
#include "test_support/silent_listener.hpp"

namespace tessaron::relay::http {
namespace {

using testing::RelayTestApp;
using testing::RelayTestAppOptions;

// Built before kBearer in this same file, because namespace-scope strings are initialised in the
// order they are written and kBearer copies this one.
const std::string kAdminToken(32, 'p');
const std::string kBearer = "Bearer " + kAdminToken;
constexpr std::string_view kAnsweringHost = "api.provider.test";
constexpr std::string_view kSilentHost = "api.silent.test";

// Each test gets its own relay with two providers behind it: one that answers as told and one that
// accepts a connection and stays silent. The credentials name test hosts, and the transport leads
// those names to the local ports, so a case picks its provider by host alone.
class AdminProbeRoutes : public ::testing::Test {
 protected:
  // Both hosts are mapped before the app is built, and the app is emplaced last because its
  // options need the filled transport. That is why app_ is an optional and not a plain member.
  AdminProbeRoutes() {
    transport_->map(std::string(kAnsweringHost), upstream_.port());
    transport_->map(std::string(kSilentHost), silent_.port());
    RelayTestAppOptions options;
    options.env["RELAY_ADMIN_TOKEN"] = kAdminToken;
    options.transport = transport_;
    app_.emplace(std::move(options));
  }

  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            std::string body = {}) {
    // Touches no fixture member but app_, and only reads it, which lets the hanging-probe test run
    // this from several threads at once.
    return app_->call(method, path,
                      {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                      std::move(body));
  }
  static std::string credential_body(std::string_view host) {
    return R"({"upstream_base_url":"https://)" + std::string(host) +
           R"(/v1","upstream_api_key":"sk-probe-key-1234","upstream_model":"deepseek-v4-flash"})";
  }
  // The owner's credential test route, its credential stored first.
  std::string probe_path(std::string_view owner, std::string_view host) {
    // Each call makes a fresh owner, so no credential or event is carried over from an earlier
    // case. The counter is shared by both kinds: five channels chn-1 to chn-5 are followed by
    // acct-6. The checks here are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    std::string base;
    if (owner == "channel") {
      const std::string id = "chn-" + std::to_string(++made_);
      EXPECT_EQ(call("POST", "/v1/admin/channels", R"({"channel_id":")" + id + R"("})").status,
                200);
      base = "/v1/admin/channels/" + id;
    } else {
      const std::string id = "acct-" + std::to_string(++made_);
      EXPECT_EQ(
          call("POST", "/v1/admin/accounts",
               R"({"account_id":")" + id + R"(","access_token":"tok-)" + id + R"(-xxxxxxxx"})")
              .status,
          200);
      base = "/v1/admin/accounts/" + id;
    }
    const auto stored = call("PUT", base + "/upstream-credential", credential_body(host));
    EXPECT_EQ(stored.status, 200) << stored.body;
    return base + "/upstream-credential/test";
  }
  std::int64_t test_events(std::string_view owner) {
    // Counts over all owners of this kind, not one owner, so callers compare a count before with a
    // count after. Only one page of 500 events is read, far more than these tests make.
    const std::string type =
        owner == "channel" ? "channel_upstream_credential" : "upstream_credential";
    const auto page =
        call("GET", "/v1/admin/operation-audit/events?target_type=" + type + "&limit=500");
    const auto listed = nlohmann::json::parse(page.body);
    std::int64_t n = 0;
    for (const auto& item : listed["items"]) {
      n += item["event_type"].get<std::string>().ends_with(".test");
    }
    return n;
  }

  std::shared_ptr<tessaron::testing::HostMapTransport> transport_ =
      std::make_shared<tessaron::testing::HostMapTransport>();
  // The two listeners are declared before app_, so they are destroyed after it and outlive
  // anything the app still has open to them.
  tessaron::testing::FakeUpstream upstream_;
  tessaron::testing::SilentListener silent_;
  std::optional<RelayTestApp> app_;
  int made_ = 0;
};

TEST_F(AdminProbeRoutes, EachProviderAnswerGivesItsVerdict) {
  struct Case {
    std::string name;
    std::string_view host;
    int models_status;
    bool ok;
    std::string status;
    // Held as JSON so that nullptr compares equal to a null in the answer while the other cases
    // compare as strings.
    nlohmann::json error_code;
  };
  // A 404 on the model list gives not_verified, since it says nothing about the key, while 401 and
  // 503 give rejected. The silent case's 200 is set on the other provider and must have no effect.
  const std::vector<Case> cases{
      {"listed", kAnsweringHost, 200, true, "reachable", nullptr},
      {"no model list", kAnsweringHost, 404, false, "not_verified",
       "metadata_endpoint_unavailable"},
      {"key refused", kAnsweringHost, 401, false, "rejected", "auth_failed"},
      {"provider down", kAnsweringHost, 503, false, "rejected", "upstream_server_error"},
      {"provider silent", kSilentHost, 200, false, "failed", "timeout"},
  };
  for (const std::string_view owner : {"channel", "account"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(owner) + ": " + c.name);
      upstream_.set_models(R"({"object":"list","data":[{"id":"deepseek-v4-flash"}]})",
                           c.models_status);
      const std::string path = probe_path(owner, c.host);
      // Both counts are taken after probe_path, so whatever the setup sent or recorded is left out
      // of the differences below.
      const auto seen_before = upstream_.received().size();
      const auto events_before = test_events(owner);

      const auto answer = call("POST", path, R"({"timeout_seconds":3})");
      // The route answers 200 even when the provider refuses or never replies; the verdict is in
      // the body.
      ASSERT_EQ(answer.status, 200) << answer.body;
      const auto body = nlohmann::json::parse(answer.body);
      EXPECT_EQ(body["ok"], c.ok);
      EXPECT_EQ(body["status"], c.status);
      EXPECT_EQ(body["error_code"], c.error_code);
      EXPECT_EQ(body["probe_type"], "metadata_only");
      EXPECT_EQ(body["plaintext_probe_sent"], false);
      // One event per probe, whatever the verdict.
      EXPECT_EQ(test_events(owner), events_before + 1);

      const auto seen = upstream_.received();
      if (c.host == kAnsweringHost) {
        ASSERT_EQ(seen.size(), seen_before + 1);
        const auto& probe = seen.back();
        EXPECT_EQ(probe.method, "GET");
        EXPECT_EQ(probe.target, "/v1/models");
        EXPECT_TRUE(probe.headers.get("X-Relay-Probe").has_value());
        EXPECT_TRUE(probe.body.empty());
      } else {
        EXPECT_EQ(seen.size(), seen_before);
      }
    }
  }
}

TEST_F(AdminProbeRoutes, QuickRoutesAnswerWhileProbesHang) {
  std::vector<std::string> paths;
  // All owners are set up before any probe starts: even i makes a channel, odd i an account,
  // giving chn-1, acct-2, chn-3, acct-4.
  for (int i = 0; i < 4; ++i)
    paths.push_back(probe_path(i % 2 ? "account" : "channel", kSilentHost));
  std::vector<std::future<platform::HttpAnswer>> hanging;
  for (const auto& path : paths) {
    // The async policy forces a thread per probe; a deferred one would not start until get() and
    // no connection would ever arrive. The path is copied into the lambda so it does not depend on
    // the loop variable.
    hanging.push_back(std::async(std::launch::async, [this, path] {
      return call("POST", path, R"({"timeout_seconds":3})");
    }));
  }
  // Proves that all four probes are in flight before the quick routes are tried.
  ASSERT_TRUE(silent_.wait_for_connections(paths.size()));

  EXPECT_EQ(call("GET", "/v1/admin/billing/prices").status, 200);
  EXPECT_EQ(call("GET", "/v1/admin/channels").status, 200);
  // The quick answers came while every probe was still waiting.
  for (auto& probe : hanging) {
    // A zero wait only asks whether the result is ready. The quick calls must therefore finish
    // within the probes' three seconds.
    EXPECT_EQ(probe.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // Each probe then ends by its own time limit. If an ASSERT returns early, the remaining
  // std::async futures block in their destructors, so no thread outlives the fixture.
  for (auto& probe : hanging) {
    const auto answer = probe.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error_code"], "timeout");
  }
}

}  // namespace
}  // namespace tessaron::relay::http
