/*
 * Checks the runtime record on its own, without a router or server. Each test builds a
 * ConnectorRuntime from settings, most with default seams, and looks at what it derives at the
 * start: device identity, admin token and sign-in flag. The rest covers settings under change,
 * where readers hold a record that stays as it was while writers put a new one in its place, and
 * the limits that outgoing calls take from those settings.
 */
#include "connector/connector_runtime.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace tessaron::connector {
namespace {

TEST(ConnectorRuntime, EveryStartMakesANewDeviceIdentityAndAdminToken) {
  ConnectorRuntime a(ConnectorSettings{}, "development", nullptr, std::nullopt);
  ConnectorRuntime b(ConnectorSettings{}, "development", nullptr, std::nullopt);
  // regex_match must cover the whole id: "device-" and exactly twelve lower-case hex digits.
  EXPECT_TRUE(std::regex_match(a.identity().key_id(), std::regex("device-[0-9a-f]{12}")))
      << a.identity().key_id();
  EXPECT_NE(a.identity().key_id(), b.identity().key_id());
  EXPECT_NE(a.identity().signing_public_key(), b.identity().signing_public_key());
  EXPECT_TRUE(std::regex_match(a.local_admin_token(), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_NE(a.local_admin_token(), b.local_admin_token());
}

TEST(ConnectorRuntime, SeamsProvideTimeIdentityAndToken) {
  RuntimeSeams seams;
  seams.now = [] { return std::int64_t{1700000123}; };
  seams.make_identity = [] { return protocol::generate_client_identity("device-000000000001"); };
  seams.make_admin_token = [] { return std::string(43, 'a'); };
  ConnectorRuntime runtime(ConnectorSettings{}, "b1", nullptr, std::nullopt, seams);
  EXPECT_EQ(runtime.now(), 1700000123);
  EXPECT_EQ(runtime.identity().key_id(), "device-000000000001");
  EXPECT_EQ(runtime.local_admin_token(), std::string(43, 'a'));
  EXPECT_EQ(runtime.build_id(), "b1");
}

TEST(ConnectorRuntime, SignInFlagStartsAsTheWorkspaceReadiness) {
  ConnectorSettings ready;
  ready.account_id = "acct_1";
  ready.account_access_token = "sat_x";
  // A portal session token completes the workspace here; the /config test reaches the same state
  // with a distributor key instead.
  ready.portal_session_token = "tns_x";
  EXPECT_TRUE(ConnectorRuntime(ready, "d", nullptr, std::nullopt).portal_authenticated());
  ConnectorRuntime locked(ConnectorSettings{}, "d", nullptr, std::nullopt);
  EXPECT_FALSE(locked.portal_authenticated());
  EXPECT_FALSE(connector_workspace_unlocked(locked));
  // The settings are still empty, so the flag alone unlocks the workspace.
  locked.set_portal_authenticated(true);
  EXPECT_TRUE(connector_workspace_unlocked(locked));
}

TEST(ConnectorRuntime, AHeldSettingsRecordNeverChangesUnderItsReader) {
  ConnectorRuntime runtime(ConnectorSettings{}, "d", nullptr, std::nullopt);
  auto held = runtime.settings();
  // Edits a copy; `held` keeps pointing at the old record after the swap.
  ConnectorSettings next = *held;
  next.account_id = "acct_new";
  next.max_tokens = 7;
  runtime.replace_settings(next);
  EXPECT_EQ(held->account_id, "");
  EXPECT_EQ(held->max_tokens, 1024);
  EXPECT_EQ(runtime.settings()->account_id, "acct_new");
}

TEST(ConnectorRuntime, ConcurrentChangesNeverLoseEachOther) {
  ConnectorRuntime runtime(ConnectorSettings{}, "d", nullptr, std::nullopt);
  // Starts the counter at 0 instead of the default 1024, so the final value is the number of
  // increments that survived.
  runtime.replace_settings([] {
    ConnectorSettings s;
    s.max_tokens = 0;
    s.account_id = "";
    return s;
  }());
  // The threads change different fields of one record. If both could start from the same old copy,
  // the later store would undo the other's change and a total would fall below 1000.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i)
      runtime.update_settings([](ConnectorSettings& s) { ++s.max_tokens; });
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i)
      runtime.update_settings([](ConnectorSettings& s) { s.account_id += "x"; });
  });
  a.join();
  b.join();
  EXPECT_EQ(runtime.settings()->max_tokens, 1000);
  EXPECT_EQ(runtime.settings()->account_id.size(), 1000u);
}

TEST(ConnectorRuntime, OutgoingCallsUseTheSettingsTimeOutAndAllowPlainHttp) {
  ConnectorSettings s;
  s.timeout_seconds = 2.5;
  ConnectorRuntime runtime(s, "d", nullptr, std::nullopt);
  auto call = runtime.http_call("GET", "http://127.0.0.1:8097/v1/public-key");
  // 2.5 seconds is 2500 ms: the fraction must not be cut to 2000.
  EXPECT_EQ(call.connect_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(call.idle_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(call.protocols, platform::AllowedProtocols::kHttpAndHttps);
}

}  // namespace
}  // namespace tessaron::connector
